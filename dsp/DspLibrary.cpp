#include "dsp/DspLibrary.h"

#include <cwchar>
#include <new>

#include "base/DspCall.h"
#include "base/ExclusiveLock.h"
#include "winamp/WinampWindow.h"

namespace {

// Room for every path built here. Paths the loader cannot take (past MAX_PATH) fail to load
// anyway, so a copy whose path would not fit is simply not made.
constexpr size_t kPathRoom = 2 * MAX_PATH;

// A path built piece by piece in fixed room; `ok` turns false for good once a piece did not
// fit, so callers test it once at the end.
struct PathText {
    wchar_t text[kPathRoom];
    size_t length = 0;
    bool ok = true;

    PathText() { text[0] = 0; }
    PathText& Add(const wchar_t* piece, size_t n) {
        if (!ok || n >= kPathRoom - length) {
            ok = false;
            return *this;
        }
        wmemcpy(text + length, piece, n);
        length += n;
        text[length] = 0;
        return *this;
    }
    PathText& Add(const wchar_t* piece) { return Add(piece, wcslen(piece)); }
    PathText& AddNumber(DWORD n) {
        wchar_t digits[16];
        swprintf(digits, 16, L"%lu", static_cast<unsigned long>(n));
        return Add(digits);
    }
    // Cuts back to `n` units (a folder this text was built from).
    void Cut(size_t n) {
        if (n < length) {
            length = n;
            text[n] = 0;
        }
    }
};

// Volume serial number and file index: what tells one file from another whatever its path
// is spelt like.
struct FileIdentity {
    DWORD volume = 0, high = 0, low = 0;
    bool valid = false;

    bool Same(const FileIdentity& o) const {
        return valid && o.valid && volume == o.volume && high == o.high && low == o.low;
    }
};

FileIdentity IdentifyFile(const wchar_t* path) {
    FileIdentity id;
    HANDLE f = CreateFileW(path, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return id;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(f, &info)) {
        id.volume = info.dwVolumeSerialNumber;
        id.high = info.nFileIndexHigh;
        id.low = info.nFileIndexLow;
        id.valid = true;
    }
    CloseHandle(f);
    return id;
}

// Sets SEM_FAILCRITICALERRORS for the calling thread while a DSP library is loaded or
// freed, and puts the thread's own mode back after. A saved project may name a DSP on a
// removable drive that is now empty, or a damaged file; Windows would otherwise ask the
// user in a system box, blocking the host's project load until it is clicked away.
class QuietErrorMode {
public:
    QuietErrorMode() {
        if (!SetThreadErrorMode(GetThreadErrorMode() | SEM_FAILCRITICALERRORS, &previous_)) {
            restore_ = false;
        }
    }
    ~QuietErrorMode() {
        if (restore_) SetThreadErrorMode(previous_, nullptr);
    }
    QuietErrorMode(const QuietErrorMode&) = delete;
    QuietErrorMode& operator=(const QuietErrorMode&) = delete;

private:
    DWORD previous_ = 0;
    bool restore_ = true;
};

// The library's start-up code runs inside; the loader catches most of its faults.
HMODULE LoadQuietly(const wchar_t* path, DWORD flags) {
    QuietErrorMode quiet;
    HMODULE library = nullptr;
    CallIntoDsp([&] { library = flags ? LoadLibraryExW(path, nullptr, flags) : LoadLibraryW(path); });
    return library;
}

// Its shut-down code runs inside.
void FreeQuietly(HMODULE library) {
    QuietErrorMode quiet;
    CallIntoDsp([&] { FreeLibrary(library); });
}

}  // namespace

// One mapped instance, in the process-wide record from its claim until it is freed; one
// that is never freed stays there for good.
struct DspLibrary {
    HMODULE handle = nullptr;  // none while the original is being loaded (a claim)
    FileIdentity original;     // the file the user chose
    bool copy = false;
    PathText copyFile;           // a copy's file ...
    size_t copyFolderLength = 0;  // ... and its <n> folder: copyFile.text[0..length)
    size_t pidFolderLength = 0;   // ... and this process's folder
    DspLibrary* next = nullptr;
};

namespace {

// The record of every instance this module mapped, and the numbering of copy folders.
// Guarded by gRecordLock, which is never held while a library's code runs.
SRWLOCK gRecordLock = SRWLOCK_INIT;
DspLibrary* gRecord = nullptr;
DWORD gLastFolder = 0;

class RecordLock : public ExclusiveLock {
public:
    RecordLock() : ExclusiveLock(gRecordLock) {}
};

// Under the record lock.
void Link(DspLibrary* library) {
    library->next = gRecord;
    gRecord = library;
}
void Unlink(DspLibrary* library) {
    for (DspLibrary** p = &gRecord; *p; p = &(*p)->next) {
        if (*p == library) {
            *p = library->next;
            return;
        }
    }
}
// Another instance, claimed or mapped or kept for good, of the original itself.
bool OriginalHeld(const FileIdentity& file, const DspLibrary* except) {
    for (const DspLibrary* l = gRecord; l; l = l->next) {
        if (l != except && !l->copy && l->original.Same(file)) return true;
    }
    return false;
}
bool HandleHeld(HMODULE handle, const DspLibrary* except) {
    for (const DspLibrary* l = gRecord; l; l = l->next) {
        if (l != except && l->handle == handle) return true;
    }
    return false;
}

// <GetTempPathW>Quillon, without a trailing backslash.
bool CopiesRoot(PathText& root) {
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) return false;
    root.Add(temp, n);
    if (root.length > 0 && root.text[root.length - 1] != L'\\') root.Add(L"\\");
    root.Add(L"Quillon");
    return root.ok;
}

bool MadeOrThere(const wchar_t* folder) {
    return CreateDirectoryW(folder, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// The original's long file name: a DSP may read its own name.
void AddLongFileName(PathText& into, const wchar_t* original) {
    wchar_t full[kPathRoom];
    DWORD n = GetLongPathNameW(original, full, kPathRoom);
    if (n == 0 || n >= kPathRoom) {
        n = GetFullPathNameW(original, kPathRoom, full, nullptr);
        if (n == 0 || n >= kPathRoom) {
            into.ok = false;
            return;
        }
    }
    const wchar_t* name = full;
    for (const wchar_t* p = full; *p; ++p) {
        if (*p == L'\\' || *p == L'/') name = p + 1;
    }
    if (!*name) {
        into.ok = false;
        return;
    }
    into.Add(name);
}

// Removes a copy's <n> folder, and this process's folder once it is empty. Under the
// record lock, so that no other effect's copy loses the process's folder between its making
// and its copy's.
void RemoveCopyFolders(DspLibrary* library) {
    PathText& path = library->copyFile;
    RecordLock hold;
    path.Cut(library->copyFolderLength);
    RemoveDirectoryW(path.text);
    path.Cut(library->pidFolderLength);
    RemoveDirectoryW(path.text);  // only when empty
}

// Makes <root>\<pid>\<n>\ for a new copy and copies the original into it, read-only flag
// dropped so that it can be deleted. The folders are made under the record lock, as they
// are removed.
bool MakePrivateCopy(const wchar_t* original, DspLibrary* library) {
    PathText& path = library->copyFile;
    if (!CopiesRoot(path)) return false;
    {
        RecordLock hold;
        if (!MadeOrThere(path.text)) return false;
        path.Add(L"\\").AddNumber(GetCurrentProcessId());
        if (!path.ok || !MadeOrThere(path.text)) return false;
        library->pidFolderLength = path.length;
        // The first number no folder there has yet.
        bool made = false;
        for (int tries = 0; tries < 100000 && !made; ++tries) {
            path.Cut(library->pidFolderLength);
            path.Add(L"\\").AddNumber(++gLastFolder);
            if (!path.ok) return false;
            made = CreateDirectoryW(path.text, nullptr) != 0;
            if (!made && GetLastError() != ERROR_ALREADY_EXISTS) return false;
        }
        if (!made) return false;
    }
    library->copyFolderLength = path.length;
    path.Add(L"\\");
    AddLongFileName(path, original);
    if (path.ok && CopyFileW(original, path.text, TRUE)) {
        SetFileAttributesW(path.text, FILE_ATTRIBUTE_NORMAL);
        return true;
    }
    // Nothing of it is left behind.
    if (path.ok) DeleteFileW(path.text);
    RemoveCopyFolders(library);
    library->copyFolderLength = 0;
    return false;
}

// Deletes a copy's file and folders. A copy that is still mapped cannot be deleted; the
// next process's first effect removes it.
void DeleteCopy(DspLibrary* library) {
    if (library->copyFolderLength == 0) return;
    if (DeleteFileW(library->copyFile.text)) RemoveCopyFolders(library);
}

// The folder of `file`, without the trailing backslash.
bool FolderOf(const wchar_t* file, PathText& folder) {
    wchar_t full[kPathRoom];
    wchar_t* name = nullptr;
    const DWORD n = GetFullPathNameW(file, kPathRoom, full, &name);
    if (n == 0 || n >= kPathRoom || !name || name == full) return false;
    folder.Add(full, static_cast<size_t>(name - full - 1));
    return folder.ok && folder.length > 0;
}

// Maps the copy, its side libraries found in its own folder, the original's and the usual
// places. The original's folder is added to the process's list only for this load, and
// nothing else of the host's search path changes.
HMODULE LoadCopy(const DspLibrary* library, const wchar_t* original) {
    PathText folder;
    DLL_DIRECTORY_COOKIE cookie = nullptr;
    if (FolderOf(original, folder)) cookie = AddDllDirectory(folder.text);
    const HMODULE handle = LoadQuietly(
        library->copyFile.text, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (cookie) RemoveDllDirectory(cookie);
    return handle;
}

// The file the loader mapped for `handle`.
bool ModuleFile(HMODULE handle, PathText& file) {
    const DWORD n = GetModuleFileNameW(handle, file.text, kPathRoom);
    if (n == 0 || n >= kPathRoom) return false;
    file.length = n;
    return true;
}

// Loads a private copy of `original` into `library` (in the record already, or not).
bool LoadPrivateCopy(const wchar_t* original, DspLibrary* library) {
    library->copy = true;
    if (!MakePrivateCopy(original, library)) return false;
    const HMODULE handle = LoadCopy(library, original);
    bool shared = false;
    if (handle) {
        RecordLock hold;
        // A new file maps anew; should the loader ever hand out a held instance instead,
        // it is given back rather than shared.
        shared = HandleHeld(handle, library);
        if (!shared) {
            library->handle = handle;
            Link(library);
        }
    }
    if (handle && !shared) return true;
    if (handle) FreeQuietly(handle);
    DeleteCopy(library);
    return false;
}

bool ProcessIsGone(DWORD pid) {
    HANDLE p = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!p) return GetLastError() != ERROR_ACCESS_DENIED;  // no such process
    const bool gone = WaitForSingleObject(p, 0) == WAIT_OBJECT_0;
    CloseHandle(p);
    return gone;
}

// Removes `folder` and everything in it. A link inside is removed itself, never followed.
void RemoveTree(PathText& folder, int depth) {
    const size_t length = folder.length;
    folder.Add(L"\\*");
    WIN32_FIND_DATAW found;
    HANDLE find = folder.ok ? FindFirstFileW(folder.text, &found) : INVALID_HANDLE_VALUE;
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const wchar_t* name = found.cFileName;
            if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) continue;
            folder.Cut(length);
            folder.Add(L"\\").Add(name);
            if (!folder.ok) break;
            const DWORD a = found.dwFileAttributes;
            if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
                if (depth < 8) RemoveTree(folder, depth + 1);
            } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveDirectoryW(folder.text);
            } else {
                if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(folder.text, FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(folder.text);  // a copy another process still maps stays
            }
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    folder.ok = true;
    folder.Cut(length);
    RemoveDirectoryW(folder.text);
}

// A folder name that is a process id: decimal digits only, no leading zero.
bool ParseProcessId(const wchar_t* name, DWORD* pid) {
    if (name[0] < L'1' || name[0] > L'9') return false;
    unsigned long long v = 0;
    for (const wchar_t* p = name; *p; ++p) {
        if (*p < L'0' || *p > L'9') return false;
        v = v * 10 + static_cast<unsigned>(*p - L'0');
        if (v > 0xFFFFFFFFull) return false;
    }
    *pid = static_cast<DWORD>(v);
    return true;
}

}  // namespace

DspLibrary* LoadDspLibrary(const wchar_t* path) {
    DspLibrary* library = new (std::nothrow) DspLibrary();
    if (!library) return nullptr;
    library->original = IdentifyFile(path);
    bool copy;
    {
        RecordLock hold;
        copy = library->original.valid && OriginalHeld(library->original, nullptr);
        if (!copy) Link(library);  // claims the original while it is loaded
    }
    const wchar_t* source = path;  // what a private copy is made of
    PathText mapped;
    if (!copy) {
        const HMODULE handle = LoadQuietly(path, 0);
        bool shared = false;
        {
            RecordLock hold;
            // A spelling the identity could not be read for, yet the loader found an
            // instance another slot runs: that one is never shared.
            shared = handle && HandleHeld(handle, library);
            if (handle && !shared) {
                library->handle = handle;
            } else {
                Unlink(library);
            }
        }
        if (handle && !shared) return library;
        // Copy the very file the loader chose.
        const bool known = handle && ModuleFile(handle, mapped);
        if (handle) FreeQuietly(handle);
        source = known ? mapped.text : nullptr;
    }
    if (source && LoadPrivateCopy(source, library)) return library;
    delete library;
    return nullptr;
}

bool DspSameFile(const wchar_t* a, const wchar_t* b) {
    return IdentifyFile(a).Same(IdentifyFile(b));
}

bool DspLibraryFound(const wchar_t* path) {
    QuietErrorMode quiet;
    const HMODULE data = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!data) return false;
    FreeLibrary(data);
    return true;
}

HMODULE DspLibraryHandle(const DspLibrary* library) {
    return library ? library->handle : nullptr;
}

void FreeDspLibrary(DspLibrary* library) {
    if (!library) return;
    // Freed before it leaves the record: until its shut-down code is done, a load of the
    // same original still counts it as held.
    FreeQuietly(library->handle);
    if (library->copy) DeleteCopy(library);
    {
        RecordLock hold;
        Unlink(library);
    }
    delete library;
}

bool CloseWinampWindowAndFree(WinampWindow* window, DspLibrary* library) {
    if (!CloseWinampWindow(window, DspLibraryHandle(library))) return false;
    FreeDspLibrary(library);
    return true;
}

void RemoveStaleCopies() {
    PathText root;
    if (!CopiesRoot(root)) return;
    const DWORD attributes = GetFileAttributesW(root.text);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return;
    }
    const size_t length = root.length;
    root.Add(L"\\*");
    WIN32_FIND_DATAW found;
    HANDLE find = root.ok ? FindFirstFileW(root.text, &found) : INVALID_HANDLE_VALUE;
    if (find == INVALID_HANDLE_VALUE) return;
    const DWORD self = GetCurrentProcessId();
    RecordLock hold;
    do {
        DWORD pid = 0;
        const DWORD a = found.dwFileAttributes;
        if (!(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        if (!ParseProcessId(found.cFileName, &pid)) continue;
        if (pid != self && !ProcessIsGone(pid)) continue;
        PathText folder;
        folder.Add(root.text, length).Add(L"\\").Add(found.cFileName);
        if (folder.ok) RemoveTree(folder, 0);
    } while (FindNextFileW(find, &found));
    FindClose(find);
}
