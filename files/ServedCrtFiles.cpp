// A C runtime's file functions, of ServedFiles.h. On a path of the effect's own, the
// runtime's wide function on the working copy: the stream or descriptor it gives is the
// runtime's own, and so are its errno and every function that works on it.
#include <cwchar>

#include "files/OwnFiles.h"
#include "files/ServedFiles.h"

namespace {

// The C runtimes' open flags and error numbers (the same in every Microsoft runtime).
constexpr int kWriteOnly = 0x0001, kReadWrite = 0x0002, kCreate = 0x0100, kTruncate = 0x0200,
              kExclusive = 0x0400;
constexpr int kNoSuchFile = 2, kAccessDenied = 13, kExists = 17;

// A mode ("r+b", "w, ccs=UTF-8") as wide text: its characters are ASCII.
struct WideMode {
    wchar_t text[32];
    bool ok = false;
    explicit WideMode(const char* mode) {
        if (!mode) return;
        size_t i = 0;
        for (; mode[i] && i < 31; ++i) text[i] = static_cast<unsigned char>(mode[i]);
        text[i] = 0;
        ok = !mode[i];
    }
};

template <class C>
bool ModeWrites(const C* mode) {
    for (; mode && *mode && *mode != ','; ++mode) {
        if (*mode == 'w' || *mode == 'a' || *mode == '+') return true;
    }
    return false;
}

template <class C>
bool ModeTruncates(const C* mode) {
    return mode && *mode == 'w';
}

bool FlagsWrite(int flags) {
    return (flags & (kWriteOnly | kReadWrite)) != 0;
}

bool FlagsCreate(int flags) {
    return (flags & kTruncate) || ((flags & kCreate) && (flags & kExclusive));
}

void SetErrno(const CrtFunctions& crt, int value) {
    if (crt.errnoAt) *crt.errnoAt() = value;
}

bool IsFolder(const wchar_t* path) {
    const DWORD a = ::GetFileAttributesW(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Whether a call on `use` goes to the runtime's narrow function with the DSP's own path
// (as without this module), or to its wide one with use.path().
bool AsItIs(const OwnFiles::Use& use) {
    return !use.own() && !use.moved();
}

}  // namespace

namespace served {

void* Wfopen(OwnFiles& files, const CrtFunctions& crt, int runtime, const wchar_t* path,
             const wchar_t* mode) {
    OwnFiles::Use use(files, path);
    const FileStamp before = use.Stamp();
    void* f = crt.wfopen(use.path(), mode);
    if (f) use.Opened(OpenKind::kStream, reinterpret_cast<uintptr_t>(f), runtime,
                      ModeWrites(mode), ModeTruncates(mode), before);
    return f;
}

void* Fopen(OwnFiles& files, const CrtFunctions& crt, int runtime, const char* path,
            const char* mode) {
    WideArgument wide(path);
    const WideMode wideMode(mode);
    if (!wide.ok() || !wideMode.ok || !crt.wfopen) return crt.fopen(path, mode);
    {
        OwnFiles::Use use(files, wide.get());
        if (AsItIs(use)) return crt.fopen(path, mode);
    }
    return Wfopen(files, crt, runtime, wide.get(), wideMode.text);
}

void* Wfsopen(OwnFiles& files, const CrtFunctions& crt, int runtime, const wchar_t* path,
              const wchar_t* mode, int share) {
    OwnFiles::Use use(files, path);
    const FileStamp before = use.Stamp();
    void* f = crt.wfsopen(use.path(), mode, share);
    if (f) use.Opened(OpenKind::kStream, reinterpret_cast<uintptr_t>(f), runtime,
                      ModeWrites(mode), ModeTruncates(mode), before);
    return f;
}

void* Fsopen(OwnFiles& files, const CrtFunctions& crt, int runtime, const char* path,
             const char* mode, int share) {
    WideArgument wide(path);
    const WideMode wideMode(mode);
    if (!wide.ok() || !wideMode.ok || !crt.wfsopen) return crt.fsopen(path, mode, share);
    {
        OwnFiles::Use use(files, wide.get());
        if (AsItIs(use)) return crt.fsopen(path, mode, share);
    }
    return Wfsopen(files, crt, runtime, wide.get(), wideMode.text, share);
}

int Wsopen(OwnFiles& files, const CrtFunctions& crt, int runtime, const wchar_t* path, int flags,
           int share, int permissions) {
    OwnFiles::Use use(files, path);
    const FileStamp before = use.Stamp();
    const int fd = crt.wsopen(use.path(), flags, share, permissions);
    if (fd >= 0) use.Opened(OpenKind::kDescriptor, static_cast<uintptr_t>(fd), runtime,
                            FlagsWrite(flags), FlagsCreate(flags), before);
    return fd;
}

int Wopen(OwnFiles& files, const CrtFunctions& crt, int runtime, const wchar_t* path, int flags,
          int permissions) {
    OwnFiles::Use use(files, path);
    const FileStamp before = use.Stamp();
    const int fd = crt.wopen(use.path(), flags, permissions);
    if (fd >= 0) use.Opened(OpenKind::kDescriptor, static_cast<uintptr_t>(fd), runtime,
                            FlagsWrite(flags), FlagsCreate(flags), before);
    return fd;
}

int Open(OwnFiles& files, const CrtFunctions& crt, int runtime, const char* path, int flags,
         int permissions) {
    WideArgument wide(path);
    if (!wide.ok() || !crt.wopen) return crt.open(path, flags, permissions);
    {
        OwnFiles::Use use(files, wide.get());
        if (AsItIs(use)) return crt.open(path, flags, permissions);
    }
    return Wopen(files, crt, runtime, wide.get(), flags, permissions);
}

int Sopen(OwnFiles& files, const CrtFunctions& crt, int runtime, const char* path, int flags,
          int share, int permissions) {
    WideArgument wide(path);
    if (!wide.ok() || !crt.wsopen) return crt.sopen(path, flags, share, permissions);
    {
        OwnFiles::Use use(files, wide.get());
        if (AsItIs(use)) return crt.sopen(path, flags, share, permissions);
    }
    return Wsopen(files, crt, runtime, wide.get(), flags, share, permissions);
}

int Waccess(OwnFiles& files, const CrtFunctions& crt, const wchar_t* path, int mode) {
    OwnFiles::Use use(files, path);
    return crt.waccess(use.path(), mode);
}

int Access(OwnFiles& files, const CrtFunctions& crt, const char* path, int mode) {
    WideArgument wide(path);
    if (!wide.ok() || !crt.waccess) return crt.access(path, mode);
    OwnFiles::Use use(files, wide.get());
    return AsItIs(use) ? crt.access(path, mode) : crt.waccess(use.path(), mode);
}

int Wstat(OwnFiles& files, const CrtFunctions& crt, CrtStat form, const wchar_t* path, void* out) {
    OwnFiles::Use use(files, path);
    return crt.wstat[static_cast<int>(form)](use.path(), out);
}

int Stat(OwnFiles& files, const CrtFunctions& crt, CrtStat form, const char* path, void* out) {
    const int i = static_cast<int>(form);
    WideArgument wide(path);
    if (!wide.ok() || !crt.wstat[i]) return crt.stat[i](path, out);
    OwnFiles::Use use(files, wide.get());
    return AsItIs(use) ? crt.stat[i](path, out) : crt.wstat[i](use.path(), out);
}

int Wremove(OwnFiles& files, const CrtFunctions& crt, const wchar_t* path) {
    OwnFiles::Use use(files, path);
    const int r = crt.wremove(use.path());
    if (r == 0) use.Deleted();
    return r;
}

int Remove(OwnFiles& files, const CrtFunctions& crt, const char* path) {
    WideArgument wide(path);
    if (!wide.ok() || !crt.wremove) return crt.remove(path);
    {
        OwnFiles::Use use(files, wide.get());
        if (AsItIs(use)) return crt.remove(path);
    }
    return Wremove(files, crt, wide.get());
}

int Wrename(OwnFiles& files, const CrtFunctions& crt, const wchar_t* from, const wchar_t* to) {
    OwnFiles::Use source(files, from), target(files, to);
    if (!source.own() && !target.own()) return crt.wrename(source.path(), target.path());
    if (source.own() && IsFolder(source.path())) {
        SetErrno(crt, kAccessDenied);
        return -1;
    }
    // The working copies lie in the temporary folder, maybe on another volume than the
    // other end: moved as MoveFileEx moves, which rename's answers follow.
    if (!::MoveFileExW(source.path(), target.path(), MOVEFILE_COPY_ALLOWED)) {
        const DWORD e = GetLastError();
        SetErrno(crt, e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? kNoSuchFile
                      : e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS ? kExists
                                                                            : kAccessDenied);
        return -1;
    }
    source.Deleted();
    target.Written();
    return 0;
}

int Rename(OwnFiles& files, const CrtFunctions& crt, const char* from, const char* to) {
    WideArgument wideFrom(from), wideTo(to);
    if (!wideFrom.ok() || !wideTo.ok() || !crt.wrename) return crt.rename(from, to);
    {
        OwnFiles::Use source(files, wideFrom.get()), target(files, wideTo.get());
        if (AsItIs(source) && AsItIs(target)) return crt.rename(from, to);
    }
    return Wrename(files, crt, wideFrom.get(), wideTo.get());
}

int Fclose(OwnFiles& files, const CrtFunctions& crt, int runtime, void* stream) {
    OwnOpen* open = files.TakeOpen(OpenKind::kStream, reinterpret_cast<uintptr_t>(stream), runtime);
    const int r = crt.fclose(stream);
    const DWORD error = GetLastError();
    files.Closed(open);
    SetLastError(error);
    return r;
}

int Close(OwnFiles& files, const CrtFunctions& crt, int runtime, int descriptor) {
    OwnOpen* open =
        files.TakeOpen(OpenKind::kDescriptor, static_cast<uintptr_t>(descriptor), runtime);
    const int r = crt.close(descriptor);
    const DWORD error = GetLastError();
    files.Closed(open);
    SetLastError(error);
    return r;
}

}  // namespace served
