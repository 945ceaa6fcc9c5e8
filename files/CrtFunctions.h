// A C runtime library's file functions, as a DSP imports them (msvcrt.dll, msvcr*.dll,
// ucrtbase.dll and its api-ms-win-crt-* names): the real functions of one runtime, found by
// name in the library that holds them. Any of them may be null (a runtime without it).
// Filled once per runtime before any library's table is pointed at this module's versions,
// read-only after. [any thread]
#pragma once

// The forms of _stat, each with its own record: _stat, _stati64, _stat64, _stat32,
// _stat32i64, _stat64i32 (and the _wstat ones).
enum class CrtStat { kStat, kStati64, kStat64, kStat32, kStat32i64, kStat64i32 };
constexpr int kCrtStats = 6;

struct CrtFunctions {
    // The narrow forms, for calls on paths that are not the effect's own.
    void*(__cdecl* fopen)(const char*, const char*);
    void*(__cdecl* fsopen)(const char*, const char*, int);
    int(__cdecl* open)(const char*, int, int);  // variadic in the runtime; the third is read
    int(__cdecl* sopen)(const char*, int, int, int);
    int(__cdecl* access)(const char*, int);
    int(__cdecl* stat[kCrtStats])(const char*, void*);
    int(__cdecl* remove)(const char*);
    int(__cdecl* rename)(const char*, const char*);
    // The wide forms.
    void*(__cdecl* wfopen)(const wchar_t*, const wchar_t*);
    void*(__cdecl* wfsopen)(const wchar_t*, const wchar_t*, int);
    int(__cdecl* wopen)(const wchar_t*, int, int);
    int(__cdecl* wsopen)(const wchar_t*, int, int, int);
    int(__cdecl* waccess)(const wchar_t*, int);
    int(__cdecl* wstat[kCrtStats])(const wchar_t*, void*);
    int(__cdecl* wremove)(const wchar_t*);
    int(__cdecl* wrename)(const wchar_t*, const wchar_t*);
    // Closing, and the runtime's errno.
    int(__cdecl* fclose)(void*);
    int(__cdecl* close)(int);
    int*(__cdecl* errnoAt)();
};
