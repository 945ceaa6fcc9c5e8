// The Windows file functions and a C runtime's file opens as a DSP library's own code gets
// them: on a path of the effect's own (FilePlaces.h), Windows' own function on its working
// copy (OwnFiles.h); on any other path, Windows' own function on the DSP's path, exactly
// as without this module. Each answers as its Windows namesake, last error included; the A
// forms convert their paths (the system's ANSI code page) and do as the W forms.
//
// Folder moves between paths of the effect's own are refused (ERROR_ACCESS_DENIED): no
// DSP's settings need them, and a folder's files would each need their own copy.
//
// [any thread the DSP uses] Takes the files' lock (OwnFiles.h), never a slot lock.
#pragma once

#include <windows.h>

#include "files/CrtFunctions.h"

class OwnFiles;

namespace served {

HANDLE CreateFileW(OwnFiles& files, LPCWSTR path, DWORD access, DWORD share,
                   LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags, HANDLE model);
HANDLE CreateFileA(OwnFiles& files, LPCSTR path, DWORD access, DWORD share,
                   LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags, HANDLE model);
// Closes the handle, and a working copy's bytes go where OwnFiles says.
BOOL CloseHandle(OwnFiles& files, HANDLE handle);

DWORD GetFileAttributesW(OwnFiles& files, LPCWSTR path);
DWORD GetFileAttributesA(OwnFiles& files, LPCSTR path);
BOOL GetFileAttributesExW(OwnFiles& files, LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID out);
BOOL GetFileAttributesExA(OwnFiles& files, LPCSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID out);
BOOL DeleteFileW(OwnFiles& files, LPCWSTR path);
BOOL DeleteFileA(OwnFiles& files, LPCSTR path);
BOOL CreateDirectoryW(OwnFiles& files, LPCWSTR path, LPSECURITY_ATTRIBUTES security);
BOOL CreateDirectoryA(OwnFiles& files, LPCSTR path, LPSECURITY_ATTRIBUTES security);
BOOL RemoveDirectoryW(OwnFiles& files, LPCWSTR path);
BOOL RemoveDirectoryA(OwnFiles& files, LPCSTR path);
BOOL MoveFileExW(OwnFiles& files, LPCWSTR from, LPCWSTR to, DWORD flags);
BOOL MoveFileExA(OwnFiles& files, LPCSTR from, LPCSTR to, DWORD flags);
BOOL MoveFileW(OwnFiles& files, LPCWSTR from, LPCWSTR to);
BOOL MoveFileA(OwnFiles& files, LPCSTR from, LPCSTR to);
BOOL CopyFileW(OwnFiles& files, LPCWSTR from, LPCWSTR to, BOOL failIfExists);
BOOL CopyFileA(OwnFiles& files, LPCSTR from, LPCSTR to, BOOL failIfExists);

HANDLE FindFirstFileExW(OwnFiles& files, LPCWSTR path, FINDEX_INFO_LEVELS level, LPVOID data,
                        FINDEX_SEARCH_OPS search, LPVOID filter, DWORD flags);
HANDLE FindFirstFileExA(OwnFiles& files, LPCSTR path, FINDEX_INFO_LEVELS level, LPVOID data,
                        FINDEX_SEARCH_OPS search, LPVOID filter, DWORD flags);
HANDLE FindFirstFileW(OwnFiles& files, LPCWSTR path, LPWIN32_FIND_DATAW data);
HANDLE FindFirstFileA(OwnFiles& files, LPCSTR path, LPWIN32_FIND_DATAA data);
// For this module's listings and Windows' own alike: `files` may be null (a call from code
// this module does not serve, with a handle of its own that outlived its library: then the
// handle is not valid).
BOOL FindNextFileW(OwnFiles* files, HANDLE find, LPWIN32_FIND_DATAW data);
BOOL FindNextFileA(OwnFiles* files, HANDLE find, LPWIN32_FIND_DATAA data);
BOOL FindClose(OwnFiles* files, HANDLE find);

// A C runtime's functions, for the runtime `crt` (its number `runtime`). Paths in the narrow
// forms are in the system's ANSI code page, as the runtimes read them; each function's
// answer and errno are the runtime's own.
void* Fopen(OwnFiles& files, const CrtFunctions& crt, int runtime, const char* path,
            const char* mode);
void* Wfopen(OwnFiles& files, const CrtFunctions& crt, int runtime, const wchar_t* path,
             const wchar_t* mode);
void* Fsopen(OwnFiles& files, const CrtFunctions& crt, int runtime, const char* path,
             const char* mode, int share);
void* Wfsopen(OwnFiles& files, const CrtFunctions& crt, int runtime, const wchar_t* path,
              const wchar_t* mode, int share);
int Open(OwnFiles& files, const CrtFunctions& crt, int runtime, const char* path, int flags,
         int permissions);
int Wopen(OwnFiles& files, const CrtFunctions& crt, int runtime, const wchar_t* path, int flags,
          int permissions);
int Sopen(OwnFiles& files, const CrtFunctions& crt, int runtime, const char* path, int flags,
          int share, int permissions);
int Wsopen(OwnFiles& files, const CrtFunctions& crt, int runtime, const wchar_t* path, int flags,
           int share, int permissions);
int Access(OwnFiles& files, const CrtFunctions& crt, const char* path, int mode);
int Waccess(OwnFiles& files, const CrtFunctions& crt, const wchar_t* path, int mode);
int Stat(OwnFiles& files, const CrtFunctions& crt, CrtStat form, const char* path, void* out);
int Wstat(OwnFiles& files, const CrtFunctions& crt, CrtStat form, const wchar_t* path, void* out);
int Remove(OwnFiles& files, const CrtFunctions& crt, const char* path);
int Wremove(OwnFiles& files, const CrtFunctions& crt, const wchar_t* path);
int Rename(OwnFiles& files, const CrtFunctions& crt, const char* from, const char* to);
int Wrename(OwnFiles& files, const CrtFunctions& crt, const wchar_t* from, const wchar_t* to);
// Close, and a working copy's bytes go where OwnFiles says.
int Fclose(OwnFiles& files, const CrtFunctions& crt, int runtime, void* stream);
int Close(OwnFiles& files, const CrtFunctions& crt, int runtime, int descriptor);

}  // namespace served
