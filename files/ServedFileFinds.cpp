// FindFirstFile and what follows it, of ServedFiles.h. A search for one name works on that
// name's working copy, with Windows' own handle; a search with wildcards in a folder of the
// effect's own lists what the effect has there (OwnFiles::FindFirst), with a handle of this
// module's own, which FindNextFile and FindClose know.
#include <cwchar>

#include "files/OwnFiles.h"
#include "files/ServedFiles.h"

namespace {

bool HasWildcards(const wchar_t* pattern) {
    return wcspbrk(pattern, L"*?<>\"") != nullptr;
}

// A wide entry as the A functions give it.
void ToAnsi(const WIN32_FIND_DATAW& w, WIN32_FIND_DATAA* a) {
    a->dwFileAttributes = w.dwFileAttributes;
    a->ftCreationTime = w.ftCreationTime;
    a->ftLastAccessTime = w.ftLastAccessTime;
    a->ftLastWriteTime = w.ftLastWriteTime;
    a->nFileSizeHigh = w.nFileSizeHigh;
    a->nFileSizeLow = w.nFileSizeLow;
    a->dwReserved0 = w.dwReserved0;
    a->dwReserved1 = w.dwReserved1;
    if (!WideCharToMultiByte(CP_ACP, 0, w.cFileName, -1, a->cFileName, MAX_PATH, nullptr,
                             nullptr)) {
        a->cFileName[0] = 0;
    }
    if (!WideCharToMultiByte(CP_ACP, 0, w.cAlternateFileName, -1, a->cAlternateFileName, 14,
                             nullptr, nullptr)) {
        a->cAlternateFileName[0] = 0;
    }
}

}  // namespace

namespace served {

HANDLE FindFirstFileExW(OwnFiles& files, LPCWSTR path, FINDEX_INFO_LEVELS level, LPVOID data,
                        FINDEX_SEARCH_OPS search, LPVOID filter, DWORD flags) {
    const wchar_t* pattern = path;
    for (const wchar_t* p = path; p && *p; ++p) {
        if (*p == L'\\' || *p == L'/') pattern = p + 1;
    }
    if (!path || !HasWildcards(pattern) || wcschr(path, L':') > pattern) {
        OwnFiles::Use use(files, path);
        return ::FindFirstFileExW(use.path(), level, data, search, filter, flags);
    }
    // The folder the wildcards list: the part before them, or the current folder; a drive's
    // root keeps its backslash.
    WideText folder;
    size_t n = static_cast<size_t>(pattern - path);
    if (n > 1 && !(n == 3 && path[1] == L':')) --n;
    if (n) {
        folder.Add(path, n);
    } else {
        folder.Add(L".");
    }
    if (!folder.ok()) return ::FindFirstFileExW(path, level, data, search, filter, flags);
    OwnFiles::Use use(files, folder.c_str(), true);
    if (!use.own()) return ::FindFirstFileExW(path, level, data, search, filter, flags);
    HANDLE h = files.FindFirst(use, pattern, level, search, flags,
                               static_cast<WIN32_FIND_DATAW*>(data));
    return h ? h : INVALID_HANDLE_VALUE;
}

HANDLE FindFirstFileExA(OwnFiles& files, LPCSTR path, FINDEX_INFO_LEVELS level, LPVOID data,
                        FINDEX_SEARCH_OPS search, LPVOID filter, DWORD flags) {
    WideArgument wide(path);
    if (!wide.ok()) return ::FindFirstFileExA(path, level, data, search, filter, flags);
    WIN32_FIND_DATAW w;
    HANDLE h = FindFirstFileExW(files, wide.get(), level, &w, search, filter, flags);
    if (h != INVALID_HANDLE_VALUE) ToAnsi(w, static_cast<WIN32_FIND_DATAA*>(data));
    return h;
}

HANDLE FindFirstFileW(OwnFiles& files, LPCWSTR path, LPWIN32_FIND_DATAW data) {
    return FindFirstFileExW(files, path, FindExInfoStandard, data, FindExSearchNameMatch, nullptr,
                            0);
}

HANDLE FindFirstFileA(OwnFiles& files, LPCSTR path, LPWIN32_FIND_DATAA data) {
    return FindFirstFileExA(files, path, FindExInfoStandard, data, FindExSearchNameMatch, nullptr,
                            0);
}

BOOL FindNextFileW(OwnFiles* files, HANDLE find, LPWIN32_FIND_DATAW data) {
    if (!OwnFiles::IsFind(find)) return ::FindNextFileW(find, data);
    if (files) return files->FindNext(find, data);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

BOOL FindNextFileA(OwnFiles* files, HANDLE find, LPWIN32_FIND_DATAA data) {
    if (!OwnFiles::IsFind(find)) return ::FindNextFileA(find, data);
    WIN32_FIND_DATAW w;
    if (!FindNextFileW(files, find, &w)) return FALSE;
    ToAnsi(w, data);
    return TRUE;
}

BOOL FindClose(OwnFiles* files, HANDLE find) {
    if (!OwnFiles::IsFind(find)) return ::FindClose(find);
    if (files) return files->FindClose(find);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

}  // namespace served
