// The Windows file functions of ServedFiles.h.
#include "files/ServedFiles.h"

#include <cwchar>

#include "files/OwnFiles.h"

namespace {

// What an open with `access` may do that its close must look at.
bool Writes(DWORD access) {
    return (access & (GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_WRITE_DATA |
                      FILE_APPEND_DATA | DELETE)) != 0;
}

// Whether an open with `disposition` made or truncated the file (`error`: its last error).
bool Creates(DWORD disposition, DWORD error) {
    return disposition == CREATE_ALWAYS || disposition == CREATE_NEW ||
           disposition == TRUNCATE_EXISTING ||
           (disposition == OPEN_ALWAYS && error != ERROR_ALREADY_EXISTS);
}

bool IsFolder(const wchar_t* path) {
    const DWORD a = ::GetFileAttributesW(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The A forms' paths; a path that cannot be converted (memory ran out) goes to Windows'
// A function as it is.
#define WITH_WIDE(path, wide, fallback) \
    WideArgument wide(path);            \
    if (!wide.ok()) return fallback;

}  // namespace

namespace served {

HANDLE CreateFileW(OwnFiles& files, LPCWSTR path, DWORD access, DWORD share,
                   LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags, HANDLE model) {
    OwnFiles::Use use(files, path);
    const FileStamp before = use.Stamp();
    HANDLE h = ::CreateFileW(use.path(), access, share, security, disposition, flags, model);
    if (h != INVALID_HANDLE_VALUE && use.own()) {
        const DWORD error = GetLastError();
        use.Opened(OpenKind::kHandle, reinterpret_cast<uintptr_t>(h), 0, Writes(access),
                   Creates(disposition, error), before);
        SetLastError(error);
    }
    return h;
}

HANDLE CreateFileA(OwnFiles& files, LPCSTR path, DWORD access, DWORD share,
                   LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags, HANDLE model) {
    WITH_WIDE(path, wide,
              ::CreateFileA(path, access, share, security, disposition, flags, model))
    return CreateFileW(files, wide.get(), access, share, security, disposition, flags, model);
}

BOOL CloseHandle(OwnFiles& files, HANDLE handle) {
    OwnOpen* open = files.TakeOpen(OpenKind::kHandle, reinterpret_cast<uintptr_t>(handle), 0);
    const BOOL closed = ::CloseHandle(handle);
    const DWORD error = GetLastError();
    files.Closed(open);
    SetLastError(error);
    return closed;
}

DWORD GetFileAttributesW(OwnFiles& files, LPCWSTR path) {
    OwnFiles::Use use(files, path);
    return ::GetFileAttributesW(use.path());
}

DWORD GetFileAttributesA(OwnFiles& files, LPCSTR path) {
    WITH_WIDE(path, wide, ::GetFileAttributesA(path))
    return GetFileAttributesW(files, wide.get());
}

BOOL GetFileAttributesExW(OwnFiles& files, LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID out) {
    OwnFiles::Use use(files, path);
    return ::GetFileAttributesExW(use.path(), level, out);
}

BOOL GetFileAttributesExA(OwnFiles& files, LPCSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID out) {
    WITH_WIDE(path, wide, ::GetFileAttributesExA(path, level, out))
    return GetFileAttributesExW(files, wide.get(), level, out);
}

BOOL DeleteFileW(OwnFiles& files, LPCWSTR path) {
    OwnFiles::Use use(files, path);
    const BOOL deleted = ::DeleteFileW(use.path());
    if (deleted) use.Deleted();
    return deleted;
}

BOOL DeleteFileA(OwnFiles& files, LPCSTR path) {
    WITH_WIDE(path, wide, ::DeleteFileA(path))
    return DeleteFileW(files, wide.get());
}

BOOL CreateDirectoryW(OwnFiles& files, LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
    OwnFiles::Use use(files, path, true);
    const BOOL made = ::CreateDirectoryW(use.path(), security);
    if (made) use.FolderMade();
    return made;
}

BOOL CreateDirectoryA(OwnFiles& files, LPCSTR path, LPSECURITY_ATTRIBUTES security) {
    WITH_WIDE(path, wide, ::CreateDirectoryA(path, security))
    return CreateDirectoryW(files, wide.get(), security);
}

BOOL RemoveDirectoryW(OwnFiles& files, LPCWSTR path) {
    OwnFiles::Use use(files, path, true);
    // The shared folder's files the effect never touched are in it for this effect too.
    if (use.own() && IsFolder(use.path()) && !use.FolderEmpty()) {
        SetLastError(ERROR_DIR_NOT_EMPTY);
        return FALSE;
    }
    const BOOL removed = ::RemoveDirectoryW(use.path());
    if (removed) use.FolderRemoved();
    return removed;
}

BOOL RemoveDirectoryA(OwnFiles& files, LPCSTR path) {
    WITH_WIDE(path, wide, ::RemoveDirectoryA(path))
    return RemoveDirectoryW(files, wide.get());
}

// A move or copy with either end the effect's own works on its working copy; the source of
// a move is gone for this effect alone, and the destination is written (as at a close).
template <class Transfer>
BOOL MoveOrCopy(OwnFiles& files, LPCWSTR from, LPCWSTR to, bool move, Transfer transfer) {
    OwnFiles::Use source(files, from), target(files, to);
    if (!source.own() && !target.own()) return transfer(source.path(), target.path(), false);
    if (source.own() && IsFolder(source.path())) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The working copies lie in the temporary folder: another volume, maybe.
    const BOOL done = transfer(source.path(), target.path(), true);
    if (done) {
        const DWORD error = GetLastError();
        if (move) source.Deleted();
        target.Written();
        SetLastError(error);
    }
    return done;
}

BOOL MoveFileExW(OwnFiles& files, LPCWSTR from, LPCWSTR to, DWORD flags) {
    return MoveOrCopy(files, from, to, true, [&](LPCWSTR a, LPCWSTR b, bool own) {
        // A move of one's own at the next start would outlive the working copy.
        const DWORD f = own ? (flags & ~MOVEFILE_DELAY_UNTIL_REBOOT) | MOVEFILE_COPY_ALLOWED
                            : flags;
        return ::MoveFileExW(a, b, f);
    });
}

BOOL MoveFileExA(OwnFiles& files, LPCSTR from, LPCSTR to, DWORD flags) {
    WITH_WIDE(from, wideFrom, ::MoveFileExA(from, to, flags))
    WITH_WIDE(to, wideTo, ::MoveFileExA(from, to, flags))
    return MoveFileExW(files, wideFrom.get(), wideTo.get(), flags);
}

BOOL MoveFileW(OwnFiles& files, LPCWSTR from, LPCWSTR to) {
    return MoveFileExW(files, from, to, MOVEFILE_COPY_ALLOWED);
}

BOOL MoveFileA(OwnFiles& files, LPCSTR from, LPCSTR to) {
    return MoveFileExA(files, from, to, MOVEFILE_COPY_ALLOWED);
}

BOOL CopyFileW(OwnFiles& files, LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
    return MoveOrCopy(files, from, to, false,
                      [&](LPCWSTR a, LPCWSTR b, bool) { return ::CopyFileW(a, b, failIfExists); });
}

BOOL CopyFileA(OwnFiles& files, LPCSTR from, LPCSTR to, BOOL failIfExists) {
    WITH_WIDE(from, wideFrom, ::CopyFileA(from, to, failIfExists))
    WITH_WIDE(to, wideTo, ::CopyFileA(from, to, failIfExists))
    return CopyFileW(files, wideFrom.get(), wideTo.get(), failIfExists);
}

}  // namespace served
