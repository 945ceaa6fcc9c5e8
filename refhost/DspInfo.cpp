/*
 * Loads a DSP library, asks its header for module after module and copies the descriptions before
 * the library is freed. The library's own functions run inside GuardedCall, so a fault in them
 * becomes an error text. The caller gets true only when a header, its getter and at least one
 * module were found.
 */
#include "refhost/DspInfo.h"

#include <windows.h>

#include "base/GuardedCall.h"

namespace qh {

namespace {

// The host's own view of the records, laid out for 32-bit x86; only the descriptions and
// the getter are read.
struct ModuleView {
    const char* description;
};
extern "C" {
typedef ModuleView*(__cdecl* GetModule)(int index);
}
struct HeaderView {
    int version;
    const char* description;
    GetModule getModule;
};
extern "C" {
typedef HeaderView*(__cdecl* GetHeader)();
}

// A null description becomes an empty string, so the module still takes its place in the list and
// later indices hold.
std::string Text(const char* s) {
    return s ? std::string(s) : std::string();
}

}  // namespace

bool ReadDspInfo(const std::wstring& path, DspInfo& info, std::string& error) {
    info = DspInfo();
    // The error mode is process-wide, so it is put back right after the load.
    const UINT mode = SetErrorMode(SEM_FAILCRITICALERRORS);
    HMODULE library = LoadLibraryW(path.c_str());
    SetErrorMode(mode);
    if (!library) {
        error = "not a library this program can load";
        return false;
    }
    GetHeader getHeader = reinterpret_cast<GetHeader>(
        reinterpret_cast<void*>(GetProcAddress(library, "winampDSPGetHeader2")));
    bool faulted = false, header = false;
    if (getHeader) {
        // Copied inside the frame: the texts are the library's, and may be anything.
        std::string headerText;
        std::vector<std::string> names;
        faulted = !GuardedCall([&] {
            HeaderView* h = getHeader();
            if (!h || !h->getModule) return;
            header = true;
            headerText = Text(h->description);
            for (int i = 0; i < 256; ++i) {
                ModuleView* m = h->getModule(i);
                if (!m) break;
                names.push_back(Text(m->description));
            }
        });
        // After a fault this still hands over what was read before it, although the result is
        // false.
        info.header = headerText;
        info.modules = names;
    }
    // A library that faulted stays loaded, since freeing it would run more of its code.
    if (!faulted) FreeLibrary(library);
    if (faulted) {
        error = "faulted while its modules were asked for";
        return false;
    }
    if (!getHeader || !header || info.modules.empty()) {
        error = "not a Winamp DSP plug-in (no winampDSPGetHeader2, or no module)";
        return false;
    }
    return true;
}

}  // namespace qh
