#include "dsp/FileImports.h"

#include <type_traits>

#include "dsp/ServedCall.h"
#include "files/OwnFiles.h"
#include "files/ServedFiles.h"

namespace {

// A function served on the calling library's own files, else Windows' own.
#define SERVE_FILES(Ret, Name, Params, Args)                \
    Ret WINAPI Served##Name Params {                        \
        ServedCall call(QUILLON_CALLER);                    \
        OwnFiles* files = call.files();                     \
        if (!files) return ::Name Args;                     \
        return served::Name(*files, QUILLON_ARGS Args);     \
    }                                                       \
    static_assert(std::is_same<decltype(&Served##Name), decltype(&::Name)>::value, #Name);

// One whose handle may be this module's own whoever calls: FindFirstFile's listings.
#define SERVE_FIND(Ret, Name, Params, Args)                 \
    Ret WINAPI Served##Name Params {                        \
        ServedCall call(QUILLON_CALLER);                    \
        return served::Name(call.files(), QUILLON_ARGS Args); \
    }                                                       \
    static_assert(std::is_same<decltype(&Served##Name), decltype(&::Name)>::value, #Name);

SERVE_FILES(HANDLE, CreateFileA,
            (LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
             DWORD disposition, DWORD flags, HANDLE model),
            (path, access, share, security, disposition, flags, model))
SERVE_FILES(HANDLE, CreateFileW,
            (LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
             DWORD disposition, DWORD flags, HANDLE model),
            (path, access, share, security, disposition, flags, model))
SERVE_FILES(WINBOOL, CloseHandle, (HANDLE handle), (handle))
SERVE_FILES(DWORD, GetFileAttributesA, (LPCSTR path), (path))
SERVE_FILES(DWORD, GetFileAttributesW, (LPCWSTR path), (path))
SERVE_FILES(WINBOOL, GetFileAttributesExA, (LPCSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID out),
            (path, level, out))
SERVE_FILES(WINBOOL, GetFileAttributesExW,
            (LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID out), (path, level, out))
SERVE_FILES(WINBOOL, DeleteFileA, (LPCSTR path), (path))
SERVE_FILES(WINBOOL, DeleteFileW, (LPCWSTR path), (path))
SERVE_FILES(WINBOOL, CreateDirectoryA, (LPCSTR path, LPSECURITY_ATTRIBUTES security),
            (path, security))
SERVE_FILES(WINBOOL, CreateDirectoryW, (LPCWSTR path, LPSECURITY_ATTRIBUTES security),
            (path, security))
SERVE_FILES(WINBOOL, RemoveDirectoryA, (LPCSTR path), (path))
SERVE_FILES(WINBOOL, RemoveDirectoryW, (LPCWSTR path), (path))
SERVE_FILES(WINBOOL, MoveFileA, (LPCSTR from, LPCSTR to), (from, to))
SERVE_FILES(WINBOOL, MoveFileW, (LPCWSTR from, LPCWSTR to), (from, to))
SERVE_FILES(WINBOOL, MoveFileExA, (LPCSTR from, LPCSTR to, DWORD flags), (from, to, flags))
SERVE_FILES(WINBOOL, MoveFileExW, (LPCWSTR from, LPCWSTR to, DWORD flags), (from, to, flags))
SERVE_FILES(WINBOOL, CopyFileA, (LPCSTR from, LPCSTR to, WINBOOL failIfExists),
            (from, to, failIfExists))
SERVE_FILES(WINBOOL, CopyFileW, (LPCWSTR from, LPCWSTR to, WINBOOL failIfExists),
            (from, to, failIfExists))
SERVE_FILES(HANDLE, FindFirstFileA, (LPCSTR path, LPWIN32_FIND_DATAA data), (path, data))
SERVE_FILES(HANDLE, FindFirstFileW, (LPCWSTR path, LPWIN32_FIND_DATAW data), (path, data))
SERVE_FILES(HANDLE, FindFirstFileExA,
            (LPCSTR path, FINDEX_INFO_LEVELS level, LPVOID data, FINDEX_SEARCH_OPS search,
             LPVOID filter, DWORD flags),
            (path, level, data, search, filter, flags))
SERVE_FILES(HANDLE, FindFirstFileExW,
            (LPCWSTR path, FINDEX_INFO_LEVELS level, LPVOID data, FINDEX_SEARCH_OPS search,
             LPVOID filter, DWORD flags),
            (path, level, data, search, filter, flags))
SERVE_FIND(WINBOOL, FindNextFileA, (HANDLE find, LPWIN32_FIND_DATAA data), (find, data))
SERVE_FIND(WINBOOL, FindNextFileW, (HANDLE find, LPWIN32_FIND_DATAW data), (find, data))
SERVE_FIND(WINBOOL, FindClose, (HANDLE find), (find))

#define SERVED(Name) \
    { #Name, reinterpret_cast < void*>(&Served##Name) }
const ServedImport kFileImports[] = {
    SERVED(CreateFileA),          SERVED(CreateFileW),       SERVED(CloseHandle),
    SERVED(GetFileAttributesA),   SERVED(GetFileAttributesW), SERVED(GetFileAttributesExA),
    SERVED(GetFileAttributesExW), SERVED(DeleteFileA),       SERVED(DeleteFileW),
    SERVED(CreateDirectoryA),     SERVED(CreateDirectoryW),  SERVED(RemoveDirectoryA),
    SERVED(RemoveDirectoryW),     SERVED(MoveFileA),         SERVED(MoveFileW),
    SERVED(MoveFileExA),          SERVED(MoveFileExW),       SERVED(CopyFileA),
    SERVED(CopyFileW),            SERVED(FindFirstFileA),    SERVED(FindFirstFileW),
    SERVED(FindFirstFileExA),     SERVED(FindFirstFileExW),  SERVED(FindNextFileA),
    SERVED(FindNextFileW),        SERVED(FindClose),
};
#undef SERVED
static_assert(sizeof kFileImports / sizeof kFileImports[0] == kFileImportCount, "");

}  // namespace

const ServedImport* FileImports(size_t* count) {
    *count = sizeof kFileImports / sizeof kFileImports[0];
    return kFileImports;
}
