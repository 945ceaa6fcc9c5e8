#include "dsp/ImportRedirect.h"

#include <cwchar>
#include <type_traits>

#include "base/ExclusiveLock.h"
#include "base/GuardedCall.h"
#include "base/ProbeWatch.h"
#include "dsp/CrtImports.h"
#include "dsp/FileImports.h"
#include "dsp/ServedCall.h"
#include "files/OwnFiles.h"
#include "settings/ServedSettings.h"
#include "settings/SettingsStore.h"
#include "winamp/WinampIpc.h"

namespace {

// The libraries served now; gServedLock guards the list, held for list work only.
SRWLOCK gServedLock = SRWLOCK_INIT;
// Newest first. Being listed is worth one reference, which RestoreImports gives up after unlinking
// the record.
RedirectedLibrary* gLibraries = nullptr;
// Threads inside a served function now.
volatile LONG gCallsInside = 0;
// Guards gEffects. The last effect's destruction keeps it through its wait for served calls, so an
// effect made meanwhile waits in ServedEffectMade until that is over.
SRWLOCK gEffectsLock = SRWLOCK_INIT;
// Effects alive now; the step to 0 starts the wait in ServedEffectDestroyed.
int gEffects = 0;

// The longest the last effect waits for served calls to return, counted in sleeps of 5 ms: 5000 /
// 5 = 1000 turns. A sleep can last longer than asked, so the real time may exceed it.
constexpr DWORD kCallsEndMs = 5000;

void ReleaseLibrary(RedirectedLibrary* r) {
    if (InterlockedDecrement(&r->refs) != 0) return;
    if (r->files) r->files->Destroy();
    r->served.store->Release();
    delete r;
}

}  // namespace

ServedCall::ServedCall(const void* returnAddress) {
    InterlockedIncrement(&gCallsInside);
    const BYTE* at = static_cast<const BYTE*>(returnAddress);
    ExclusiveLock hold(gServedLock);
    for (RedirectedLibrary* r = gLibraries; r; r = r->next) {
        if (at >= r->base && at < r->base + r->size) {
            InterlockedIncrement(&r->refs);
            library_ = r;
            break;
        }
    }
}

ServedCall::~ServedCall() {
    if (library_) ReleaseLibrary(library_);
    InterlockedDecrement(&gCallsInside);
}

namespace {

// A function served from the store when a served library calls it, else Windows' own.
#define SERVE_FOR_LIBRARY(Ret, Name, Params, Args)              \
    Ret WINAPI Served##Name Params {                            \
        ServedCall call(QUILLON_CALLER);                        \
        if (!call) return ::Name Args;                          \
        return served::Name(call.library(), QUILLON_ARGS Args); \
    }                                                           \
    static_assert(std::is_same<decltype(&Served##Name), decltype(&::Name)>::value, #Name);

// A registry function: served for this module's keys whoever calls, and for
// HKEY_CURRENT_USER when a served library calls.
#define SERVE_REGISTRY(Ret, Name, Params, Args)                       \
    Ret WINAPI Served##Name Params {                                  \
        ServedCall call(QUILLON_CALLER);                              \
        return served::Name(call.libraryOrNone(), QUILLON_ARGS Args); \
    }                                                                 \
    static_assert(std::is_same<decltype(&Served##Name), decltype(&::Name)>::value, #Name);

// A registry function that is not served: this module's keys become the shared key's handle.
#define FORWARD_REGISTRY(Name, Params, Rest)                        \
    LONG WINAPI Served##Name Params {                               \
        ServedCall call(QUILLON_CALLER);                            \
        return ::Name(served::SharedHandle(key) QUILLON_ARGS Rest); \
    }                                                               \
    static_assert(std::is_same<decltype(&Served##Name), decltype(&::Name)>::value, #Name);

// ---- the INI functions ----

SERVE_FOR_LIBRARY(DWORD, GetPrivateProfileStringA,
                  (LPCSTR app, LPCSTR key, LPCSTR def, LPSTR out, DWORD size, LPCSTR file),
                  (app, key, def, out, size, file))
SERVE_FOR_LIBRARY(DWORD, GetPrivateProfileStringW,
                  (LPCWSTR app, LPCWSTR key, LPCWSTR def, LPWSTR out, DWORD size, LPCWSTR file),
                  (app, key, def, out, size, file))
SERVE_FOR_LIBRARY(UINT, GetPrivateProfileIntA, (LPCSTR app, LPCSTR key, INT def, LPCSTR file),
                  (app, key, def, file))
SERVE_FOR_LIBRARY(UINT, GetPrivateProfileIntW, (LPCWSTR app, LPCWSTR key, INT def, LPCWSTR file),
                  (app, key, def, file))
SERVE_FOR_LIBRARY(DWORD, GetPrivateProfileSectionA,
                  (LPCSTR app, LPSTR out, DWORD size, LPCSTR file), (app, out, size, file))
SERVE_FOR_LIBRARY(DWORD, GetPrivateProfileSectionW,
                  (LPCWSTR app, LPWSTR out, DWORD size, LPCWSTR file), (app, out, size, file))
SERVE_FOR_LIBRARY(DWORD, GetPrivateProfileSectionNamesA, (LPSTR out, DWORD size, LPCSTR file),
                  (out, size, file))
SERVE_FOR_LIBRARY(DWORD, GetPrivateProfileSectionNamesW, (LPWSTR out, DWORD size, LPCWSTR file),
                  (out, size, file))
SERVE_FOR_LIBRARY(WINBOOL, GetPrivateProfileStructA,
                  (LPCSTR section, LPCSTR key, LPVOID data, UINT size, LPCSTR file),
                  (section, key, data, size, file))
SERVE_FOR_LIBRARY(WINBOOL, GetPrivateProfileStructW,
                  (LPCWSTR section, LPCWSTR key, LPVOID data, UINT size, LPCWSTR file),
                  (section, key, data, size, file))
SERVE_FOR_LIBRARY(WINBOOL, WritePrivateProfileStringA,
                  (LPCSTR app, LPCSTR key, LPCSTR value, LPCSTR file), (app, key, value, file))
SERVE_FOR_LIBRARY(WINBOOL, WritePrivateProfileStringW,
                  (LPCWSTR app, LPCWSTR key, LPCWSTR value, LPCWSTR file), (app, key, value, file))
SERVE_FOR_LIBRARY(WINBOOL, WritePrivateProfileSectionA, (LPCSTR app, LPCSTR lines, LPCSTR file),
                  (app, lines, file))
SERVE_FOR_LIBRARY(WINBOOL, WritePrivateProfileSectionW, (LPCWSTR app, LPCWSTR lines, LPCWSTR file),
                  (app, lines, file))
SERVE_FOR_LIBRARY(WINBOOL, WritePrivateProfileStructA,
                  (LPCSTR section, LPCSTR key, LPVOID data, UINT size, LPCSTR file),
                  (section, key, data, size, file))
SERVE_FOR_LIBRARY(WINBOOL, WritePrivateProfileStructW,
                  (LPCWSTR section, LPCWSTR key, LPVOID data, UINT size, LPCWSTR file),
                  (section, key, data, size, file))

// ---- the registry functions ----

SERVE_REGISTRY(LONG, RegOpenKeyA, (HKEY key, LPCSTR sub, PHKEY out), (key, sub, out))
SERVE_REGISTRY(LONG, RegOpenKeyW, (HKEY key, LPCWSTR sub, PHKEY out), (key, sub, out))
SERVE_REGISTRY(LONG, RegOpenKeyExA, (HKEY key, LPCSTR sub, DWORD options, REGSAM sam, PHKEY out),
               (key, sub, options, sam, out))
SERVE_REGISTRY(LONG, RegOpenKeyExW, (HKEY key, LPCWSTR sub, DWORD options, REGSAM sam, PHKEY out),
               (key, sub, options, sam, out))
SERVE_REGISTRY(LONG, RegCreateKeyA, (HKEY key, LPCSTR sub, PHKEY out), (key, sub, out))
SERVE_REGISTRY(LONG, RegCreateKeyW, (HKEY key, LPCWSTR sub, PHKEY out), (key, sub, out))
SERVE_REGISTRY(LONG, RegCreateKeyExA,
               (HKEY key, LPCSTR sub, DWORD reserved, LPSTR cls, DWORD options, REGSAM sam,
                LPSECURITY_ATTRIBUTES security, PHKEY out, LPDWORD disposition),
               (key, sub, reserved, cls, options, sam, security, out, disposition))
SERVE_REGISTRY(LONG, RegCreateKeyExW,
               (HKEY key, LPCWSTR sub, DWORD reserved, LPWSTR cls, DWORD options, REGSAM sam,
                LPSECURITY_ATTRIBUTES security, PHKEY out, LPDWORD disposition),
               (key, sub, reserved, cls, options, sam, security, out, disposition))
SERVE_REGISTRY(LONG, RegDeleteKeyA, (HKEY key, LPCSTR sub), (key, sub))
SERVE_REGISTRY(LONG, RegDeleteKeyW, (HKEY key, LPCWSTR sub), (key, sub))
SERVE_REGISTRY(LONG, RegDeleteKeyExA, (HKEY key, LPCSTR sub, REGSAM sam, DWORD reserved),
               (key, sub, sam, reserved))
SERVE_REGISTRY(LONG, RegDeleteKeyExW, (HKEY key, LPCWSTR sub, REGSAM sam, DWORD reserved),
               (key, sub, sam, reserved))
SERVE_REGISTRY(LONG, RegDeleteTreeA, (HKEY key, LPCSTR sub), (key, sub))
SERVE_REGISTRY(LONG, RegDeleteTreeW, (HKEY key, LPCWSTR sub), (key, sub))
SERVE_REGISTRY(LONG, RegDeleteValueA, (HKEY key, LPCSTR name), (key, name))
SERVE_REGISTRY(LONG, RegDeleteValueW, (HKEY key, LPCWSTR name), (key, name))
SERVE_REGISTRY(LONG, RegDeleteKeyValueA, (HKEY key, LPCSTR sub, LPCSTR name), (key, sub, name))
SERVE_REGISTRY(LONG, RegDeleteKeyValueW, (HKEY key, LPCWSTR sub, LPCWSTR name), (key, sub, name))
SERVE_REGISTRY(LONG, RegQueryValueA, (HKEY key, LPCSTR sub, LPSTR data, PLONG size),
               (key, sub, data, size))
SERVE_REGISTRY(LONG, RegQueryValueW, (HKEY key, LPCWSTR sub, LPWSTR data, PLONG size),
               (key, sub, data, size))
SERVE_REGISTRY(LONG, RegQueryValueExA,
               (HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size),
               (key, name, reserved, type, data, size))
SERVE_REGISTRY(LONG, RegQueryValueExW,
               (HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size),
               (key, name, reserved, type, data, size))
SERVE_REGISTRY(LONG, RegGetValueA,
               (HKEY key, LPCSTR sub, LPCSTR name, DWORD flags, LPDWORD type, PVOID data,
                LPDWORD size),
               (key, sub, name, flags, type, data, size))
SERVE_REGISTRY(LONG, RegGetValueW,
               (HKEY key, LPCWSTR sub, LPCWSTR name, DWORD flags, LPDWORD type, PVOID data,
                LPDWORD size),
               (key, sub, name, flags, type, data, size))
SERVE_REGISTRY(LONG, RegQueryMultipleValuesA,
               (HKEY key, PVALENTA list, DWORD count, LPSTR buffer, LPDWORD size),
               (key, list, count, buffer, size))
SERVE_REGISTRY(LONG, RegQueryMultipleValuesW,
               (HKEY key, PVALENTW list, DWORD count, LPWSTR buffer, LPDWORD size),
               (key, list, count, buffer, size))
SERVE_REGISTRY(LONG, RegSetValueA, (HKEY key, LPCSTR sub, DWORD type, LPCSTR data, DWORD size),
               (key, sub, type, data, size))
SERVE_REGISTRY(LONG, RegSetValueW, (HKEY key, LPCWSTR sub, DWORD type, LPCWSTR data, DWORD size),
               (key, sub, type, data, size))
SERVE_REGISTRY(LONG, RegSetValueExA,
               (HKEY key, LPCSTR name, DWORD reserved, DWORD type, CONST BYTE* data, DWORD size),
               (key, name, reserved, type, data, size))
SERVE_REGISTRY(LONG, RegSetValueExW,
               (HKEY key, LPCWSTR name, DWORD reserved, DWORD type, CONST BYTE* data, DWORD size),
               (key, name, reserved, type, data, size))
SERVE_REGISTRY(LONG, RegSetKeyValueA,
               (HKEY key, LPCSTR sub, LPCSTR name, DWORD type, LPCVOID data, DWORD size),
               (key, sub, name, type, data, size))
SERVE_REGISTRY(LONG, RegSetKeyValueW,
               (HKEY key, LPCWSTR sub, LPCWSTR name, DWORD type, LPCVOID data, DWORD size),
               (key, sub, name, type, data, size))
SERVE_REGISTRY(LONG, RegEnumKeyA, (HKEY key, DWORD index, LPSTR name, DWORD chars),
               (key, index, name, chars))
SERVE_REGISTRY(LONG, RegEnumKeyW, (HKEY key, DWORD index, LPWSTR name, DWORD chars),
               (key, index, name, chars))
SERVE_REGISTRY(LONG, RegEnumKeyExA,
               (HKEY key, DWORD index, LPSTR name, LPDWORD chars, LPDWORD reserved, LPSTR cls,
                LPDWORD classChars, PFILETIME written),
               (key, index, name, chars, reserved, cls, classChars, written))
SERVE_REGISTRY(LONG, RegEnumKeyExW,
               (HKEY key, DWORD index, LPWSTR name, LPDWORD chars, LPDWORD reserved, LPWSTR cls,
                LPDWORD classChars, PFILETIME written),
               (key, index, name, chars, reserved, cls, classChars, written))
SERVE_REGISTRY(LONG, RegEnumValueA,
               (HKEY key, DWORD index, LPSTR name, LPDWORD chars, LPDWORD reserved, LPDWORD type,
                LPBYTE data, LPDWORD size),
               (key, index, name, chars, reserved, type, data, size))
SERVE_REGISTRY(LONG, RegEnumValueW,
               (HKEY key, DWORD index, LPWSTR name, LPDWORD chars, LPDWORD reserved, LPDWORD type,
                LPBYTE data, LPDWORD size),
               (key, index, name, chars, reserved, type, data, size))
SERVE_REGISTRY(LONG, RegQueryInfoKeyA,
               (HKEY key, LPSTR cls, LPDWORD classChars, LPDWORD reserved, LPDWORD subkeys,
                LPDWORD subkeyChars, LPDWORD classMax, LPDWORD values, LPDWORD valueNameChars,
                LPDWORD valueBytes, LPDWORD security, PFILETIME written),
               (key, cls, classChars, reserved, subkeys, subkeyChars, classMax, values,
                valueNameChars, valueBytes, security, written))
SERVE_REGISTRY(LONG, RegQueryInfoKeyW,
               (HKEY key, LPWSTR cls, LPDWORD classChars, LPDWORD reserved, LPDWORD subkeys,
                LPDWORD subkeyChars, LPDWORD classMax, LPDWORD values, LPDWORD valueNameChars,
                LPDWORD valueBytes, LPDWORD security, PFILETIME written),
               (key, cls, classChars, reserved, subkeys, subkeyChars, classMax, values,
                valueNameChars, valueBytes, security, written))

LONG WINAPI ServedRegCloseKey(HKEY key) {
    // Written out because served::RegCloseKey takes the key alone, which SERVE_REGISTRY's call
    // form does not fit. `call` is not read, but while it lives the thread is counted as inside
    // this module.
    ServedCall call(QUILLON_CALLER);
    return served::RegCloseKey(key);
}
// The table holds plain addresses, so the compiler cannot check the DSP's call against this
// function. A difference in parameters or calling convention would upset the stack at run time;
// here it stops the build.
static_assert(std::is_same<decltype(&ServedRegCloseKey), decltype(&::RegCloseKey)>::value, "");

LONG WINAPI ServedRegFlushKey(HKEY key) {
    // As in ServedRegCloseKey, kept for the count alone.
    ServedCall call(QUILLON_CALLER);
    return served::RegFlushKey(key);
}
static_assert(std::is_same<decltype(&ServedRegFlushKey), decltype(&::RegFlushKey)>::value, "");

// Each Rest list starts with an empty argument, so that stripping its parentheses leaves a leading
// comma: (, sub, file) becomes `, sub, file` right after SharedHandle(key). The first parameter
// must be named `key`, since the macro refers to it by that name.
FORWARD_REGISTRY(RegNotifyChangeKeyValue,
                 (HKEY key, WINBOOL subtree, DWORD filter, HANDLE event, WINBOOL async),
                 (, subtree, filter, event, async))
FORWARD_REGISTRY(RegGetKeySecurity,
                 (HKEY key, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd, LPDWORD size),
                 (, what, sd, size))
FORWARD_REGISTRY(RegSetKeySecurity, (HKEY key, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd),
                 (, what, sd))
FORWARD_REGISTRY(RegSaveKeyA, (HKEY key, LPCSTR file, LPSECURITY_ATTRIBUTES security),
                 (, file, security))
FORWARD_REGISTRY(RegSaveKeyW, (HKEY key, LPCWSTR file, LPSECURITY_ATTRIBUTES security),
                 (, file, security))
FORWARD_REGISTRY(RegSaveKeyExA,
                 (HKEY key, LPCSTR file, LPSECURITY_ATTRIBUTES security, DWORD flags),
                 (, file, security, flags))
FORWARD_REGISTRY(RegSaveKeyExW,
                 (HKEY key, LPCWSTR file, LPSECURITY_ATTRIBUTES security, DWORD flags),
                 (, file, security, flags))
FORWARD_REGISTRY(RegLoadKeyA, (HKEY key, LPCSTR sub, LPCSTR file), (, sub, file))
FORWARD_REGISTRY(RegLoadKeyW, (HKEY key, LPCWSTR sub, LPCWSTR file), (, sub, file))
FORWARD_REGISTRY(RegUnLoadKeyA, (HKEY key, LPCSTR sub), (, sub))
FORWARD_REGISTRY(RegUnLoadKeyW, (HKEY key, LPCWSTR sub), (, sub))
FORWARD_REGISTRY(RegRestoreKeyA, (HKEY key, LPCSTR file, DWORD flags), (, file, flags))
FORWARD_REGISTRY(RegRestoreKeyW, (HKEY key, LPCWSTR file, DWORD flags), (, file, flags))
FORWARD_REGISTRY(RegReplaceKeyA, (HKEY key, LPCSTR sub, LPCSTR newFile, LPCSTR oldFile),
                 (, sub, newFile, oldFile))
FORWARD_REGISTRY(RegReplaceKeyW, (HKEY key, LPCWSTR sub, LPCWSTR newFile, LPCWSTR oldFile),
                 (, sub, newFile, oldFile))

// ---- the Winamp window ----

// Compares a DSP's ASCII text with `expected` without case; a class given as an atom is
// never Winamp's name.
template <class T>
bool NamedLike(const T* text, const char* expected) {
    // An atom is a small number in place of a pointer, so it must be turned away before the first
    // read through `text`. Null answers false as well, which sends a search without a class to
    // Windows.
    if (!text || IS_INTRESOURCE(text)) return false;
    for (;; ++text, ++expected) {
        T a = *text;
        char b = *expected;
        // Folds A to Z alone, on both sides, whatever the user's locale. Other characters have to
        // match exactly.
        if (a >= 'A' && a <= 'Z') a = static_cast<T>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        // By way of unsigned char, so that a byte of 0x80 or more is not sign-extended when T is
        // wide: 0xE9 becomes 0x00E9 and not 0xFFE9.
        if (a != static_cast<T>(static_cast<unsigned char>(b))) return false;
        // The two characters are equal here, so a zero means both texts end together. "WINAMP"
        // matches "Winamp"; "Winamp2" fails on '2' against the zero; "Winam" fails on its own
        // zero, so nothing past its end is read.
        if (!b) return true;
    }
}

// The effect's own Winamp window for a search by its class, whatever else is open on the
// desktop: other effects' windows, or a real Winamp. Its title is "Winamp".
template <class T>
HWND OwnWinamp(const ServedCall& call, const T* title, HWND after) {
    // The probe watch hears of the search before the answer is known, so searches that end with no
    // window count too.
    if (const ProbeWatch* watch = CurrentProbeWatch()) {
        if (watch->winampSearch) watch->winampSearch();
    }
    const HWND own = call.library().winamp;
    // There is one window to find. A DSP that walks the matches by passing the last one as `after`
    // gets it once and then null, which ends its loop. A null title matches; another title than
    // "Winamp" does not.
    if (!own || after == own || (title && !NamedLike(title, "Winamp"))) {
        // Set by hand because Windows was not asked, and the last error would otherwise be
        // whatever an earlier call left.
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return own;
}

// Top-level windows are the desktop's children, and a null parent means the desktop to
// FindWindowEx. A search under another parent is passed to Windows unchanged.
bool SearchesTheDesktop(HWND parent) {
    return !parent || parent == GetDesktopWindow();
}

// Answers a served library's search for Winamp's class with the effect's own window; searches by
// title alone, for another class or from another caller go to Windows. The null `after` stands for
// a search from the start.
HWND WINAPI ServedFindWindowA(LPCSTR cls, LPCSTR title) {
    ServedCall call(QUILLON_CALLER);
    if (!call || !NamedLike(cls, kWinampWindowClass)) return ::FindWindowA(cls, title);
    return OwnWinamp(call, title, nullptr);
}
HWND WINAPI ServedFindWindowW(LPCWSTR cls, LPCWSTR title) {
    ServedCall call(QUILLON_CALLER);
    if (!call || !NamedLike(cls, kWinampWindowClass)) return ::FindWindowW(cls, title);
    return OwnWinamp(call, title, nullptr);
}
// Like ServedFindWindowA, but it also needs the desktop as parent, and hands on `after` so that a
// repeated search comes to an end.
HWND WINAPI ServedFindWindowExA(HWND parent, HWND after, LPCSTR cls, LPCSTR title) {
    ServedCall call(QUILLON_CALLER);
    if (!call || !SearchesTheDesktop(parent) || !NamedLike(cls, kWinampWindowClass)) {
        return ::FindWindowExA(parent, after, cls, title);
    }
    return OwnWinamp(call, title, after);
}
HWND WINAPI ServedFindWindowExW(HWND parent, HWND after, LPCWSTR cls, LPCWSTR title) {
    ServedCall call(QUILLON_CALLER);
    if (!call || !SearchesTheDesktop(parent) || !NamedLike(cls, kWinampWindowClass)) {
        return ::FindWindowExW(parent, after, cls, title);
    }
    return OwnWinamp(call, title, after);
}
// These four are written by hand, so the signature check that the macros include is repeated for
// them.
static_assert(std::is_same<decltype(&ServedFindWindowA), decltype(&::FindWindowA)>::value, "");
static_assert(std::is_same<decltype(&ServedFindWindowW), decltype(&::FindWindowW)>::value, "");
static_assert(std::is_same<decltype(&ServedFindWindowExA), decltype(&::FindWindowExA)>::value, "");
static_assert(std::is_same<decltype(&ServedFindWindowExW), decltype(&::FindWindowExW)>::value, "");

FARPROC WINAPI ServedGetProcAddress(HMODULE module, LPCSTR name);

// ---- the table of what is served ----

#define SERVED(Name) \
    { #Name, reinterpret_cast < void*>(&Served##Name) }
const ServedImport kServed[] = {
    SERVED(GetPrivateProfileStringA),
    SERVED(GetPrivateProfileStringW),
    SERVED(GetPrivateProfileIntA),
    SERVED(GetPrivateProfileIntW),
    SERVED(GetPrivateProfileSectionA),
    SERVED(GetPrivateProfileSectionW),
    SERVED(GetPrivateProfileSectionNamesA),
    SERVED(GetPrivateProfileSectionNamesW),
    SERVED(GetPrivateProfileStructA),
    SERVED(GetPrivateProfileStructW),
    SERVED(WritePrivateProfileStringA),
    SERVED(WritePrivateProfileStringW),
    SERVED(WritePrivateProfileSectionA),
    SERVED(WritePrivateProfileSectionW),
    SERVED(WritePrivateProfileStructA),
    SERVED(WritePrivateProfileStructW),
    SERVED(RegOpenKeyA),
    SERVED(RegOpenKeyW),
    SERVED(RegOpenKeyExA),
    SERVED(RegOpenKeyExW),
    SERVED(RegCreateKeyA),
    SERVED(RegCreateKeyW),
    SERVED(RegCreateKeyExA),
    SERVED(RegCreateKeyExW),
    SERVED(RegCloseKey),
    SERVED(RegFlushKey),
    SERVED(RegDeleteKeyA),
    SERVED(RegDeleteKeyW),
    SERVED(RegDeleteKeyExA),
    SERVED(RegDeleteKeyExW),
    SERVED(RegDeleteTreeA),
    SERVED(RegDeleteTreeW),
    SERVED(RegDeleteValueA),
    SERVED(RegDeleteValueW),
    SERVED(RegDeleteKeyValueA),
    SERVED(RegDeleteKeyValueW),
    SERVED(RegQueryValueA),
    SERVED(RegQueryValueW),
    SERVED(RegQueryValueExA),
    SERVED(RegQueryValueExW),
    SERVED(RegGetValueA),
    SERVED(RegGetValueW),
    SERVED(RegQueryMultipleValuesA),
    SERVED(RegQueryMultipleValuesW),
    SERVED(RegSetValueA),
    SERVED(RegSetValueW),
    SERVED(RegSetValueExA),
    SERVED(RegSetValueExW),
    SERVED(RegSetKeyValueA),
    SERVED(RegSetKeyValueW),
    SERVED(RegEnumKeyA),
    SERVED(RegEnumKeyW),
    SERVED(RegEnumKeyExA),
    SERVED(RegEnumKeyExW),
    SERVED(RegEnumValueA),
    SERVED(RegEnumValueW),
    SERVED(RegQueryInfoKeyA),
    SERVED(RegQueryInfoKeyW),
    SERVED(RegNotifyChangeKeyValue),
    SERVED(RegGetKeySecurity),
    SERVED(RegSetKeySecurity),
    SERVED(RegSaveKeyA),
    SERVED(RegSaveKeyW),
    SERVED(RegSaveKeyExA),
    SERVED(RegSaveKeyExW),
    SERVED(RegLoadKeyA),
    SERVED(RegLoadKeyW),
    SERVED(RegUnLoadKeyA),
    SERVED(RegUnLoadKeyW),
    SERVED(RegRestoreKeyA),
    SERVED(RegRestoreKeyW),
    SERVED(RegReplaceKeyA),
    SERVED(RegReplaceKeyW),
    SERVED(FindWindowA),
    SERVED(FindWindowW),
    SERVED(FindWindowExA),
    SERVED(FindWindowExW),
    SERVED(GetProcAddress),
};
#undef SERVED
constexpr size_t kServedCount = sizeof kServed / sizeof kServed[0];

// The system libraries whose exports a DSP's table may hold; the loader resolves forwarded
// exports to the same final address, whichever of them a DSP imports from.
const wchar_t* const kSystemLibraries[] = {L"kernel32.dll", L"kernelbase.dll", L"advapi32.dll",
                                           L"user32.dll"};
// With kServedCount it gives gReal room for every name at a different address in every library, so
// adding rows needs no bounds check.
constexpr size_t kSystemCount = sizeof kSystemLibraries / sizeof kSystemLibraries[0];

// Each served function's real addresses and this module's version of each: Windows' found
// once, before the first library is listed, and a C runtime's added the first time a library
// that imports from it is served; all under gRealLock. An entry is written before the count
// that shows it, and never changes after, so the served functions read them with no lock.
// Finding them asks the loader, whose lock a DSP's thread may hold while it calls a served
// function: so no lock the served functions take is held meanwhile.
struct RealAddress {
    // An address the loader may have put in a DSP's table. One function can have several rows, one
    // for each distinct address found.
    const void* real;
    void* ours;
};
constexpr size_t kMostReal =
    (kServedCount + kFileImportCount) * kSystemCount + kCrtRuntimes * kCrtImports;
SRWLOCK gRealLock = SRWLOCK_INIT;
RealAddress gReal[kMostReal];
volatile LONG gRealCount = 0;
// Set by the first search and never cleared: a system library mapped later is not looked at.
bool gRealFound = false;

// Under gRealLock.
void AddReal(const void* real, void* ours) {
    const LONG n = gRealCount;
    for (LONG i = 0; i < n; ++i) {
        if (gReal[i].real == real) return;
    }
    if (static_cast<size_t>(n) == kMostReal) return;
    gReal[n] = {real, ours};
    InterlockedExchange(&gRealCount, n + 1);
}

void FindRealAddresses() {
    ExclusiveLock hold(gRealLock);
    if (gRealFound) return;
    gRealFound = true;
    size_t fileCount = 0;
    const ServedImport* files = FileImports(&fileCount);
    for (const wchar_t* system : kSystemLibraries) {
        const HMODULE m = GetModuleHandleW(system);  // never loaded for this: only those mapped
        if (!m) continue;
        auto add = [&](const ServedImport& s) {
            const void* real = reinterpret_cast<const void*>(GetProcAddress(m, s.name));
            if (real) AddReal(real, s.ours);
        };
        for (const ServedImport& s : kServed) add(s);
        for (size_t i = 0; i < fileCount; ++i) add(files[i]);
    }
}

template <class EachLibrary, class EachEntry>
void ForEachImport(const BYTE* base, size_t size, EachLibrary eachLibrary, EachEntry eachEntry);

// The C runtimes `base`'s image imports from, served from now on.
void AddCrtRuntimes(const BYTE* base, size_t size) {
    ExclusiveLock hold(gRealLock);
    ForEachImport(
        base, size,
        [&](const char* name) {
            if (!IsCrtLibraryName(name)) return;
            CrtImport found[kCrtImports];
            const size_t n = CrtImportsOf(GetModuleHandleA(name), found);
            for (size_t i = 0; i < n; ++i) AddReal(found[i].real, found[i].ours);
        },
        [](void**) {});
}

// This module's version of the real function at `real`; null when it serves none there.
void* OursFor(const void* real) {
    const LONG n = gRealCount;
    for (LONG i = 0; i < n; ++i) {
        if (gReal[i].real == real) return gReal[i].ours;
    }
    return nullptr;
}

// The real function one of this module's versions stands for.
const void* RealFor(const void* ours) {
    const LONG n = gRealCount;
    for (LONG i = 0; i < n; ++i) {
        if (gReal[i].ours == ours) return gReal[i].real;
    }
    return nullptr;
}

// Resolves the name with Windows first and then swaps the result by address, so a lookup by
// ordinal is served like one by name, and a failed lookup stays failed. Delay-loaded imports that
// are resolved through this function end up served as well.
FARPROC WINAPI ServedGetProcAddress(HMODULE module, LPCSTR name) {
    ServedCall call(QUILLON_CALLER);
    const FARPROC real = ::GetProcAddress(module, name);
    // Callers outside the served libraries get the real function.
    if (!call || !real) return real;
    void* ours = OursFor(reinterpret_cast<const void*>(real));
    if (!ours) return real;
    // A pointer the table cannot take back: see KeepModuleLoaded.
    InterlockedExchange(&call.record()->handedOut, 1);
    return reinterpret_cast<FARPROC>(ours);
}
static_assert(std::is_same<decltype(&ServedGetProcAddress), decltype(&::GetProcAddress)>::value,
              "");

// ---- the library's tables ----

// Writes one entry of a table, whatever its page allows, and puts the page's protection
// back. False when the page cannot be written.
bool WriteEntry(void** at, void* value) {
    MEMORY_BASIC_INFORMATION info;
    // An address that is not committed memory is refused here, before the write could fault.
    if (VirtualQuery(at, &info, sizeof info) != sizeof info || info.State != MEM_COMMIT)
        return false;
    // The low byte is the access kind; modifier bits above it are masked off for the comparisons:
    // 0x204, read-write without caching, gives 0x04, PAGE_READWRITE.
    const DWORD protect = info.Protect & 0xFF;
    const bool writable = protect == PAGE_READWRITE || protect == PAGE_WRITECOPY ||
                          protect == PAGE_EXECUTE_READWRITE || protect == PAGE_EXECUTE_WRITECOPY;
    // A page that holds code as well must stay executable while it is open for writing, or another
    // thread running on it would fault.
    const bool executable = protect == PAGE_EXECUTE || protect == PAGE_EXECUTE_READ ||
                            protect == PAGE_EXECUTE_READWRITE || protect == PAGE_EXECUTE_WRITECOPY;
    DWORD old = 0;
    // Protection changes by whole pages, so the entry's neighbours become writable for this moment
    // too.
    if (!writable && !VirtualProtect(at, sizeof(void*),
                                     executable ? PAGE_EXECUTE_READWRITE : PAGE_READWRITE, &old)) {
        return false;
    }
    // One indivisible store: a DSP thread calling through the entry meanwhile gets the old pointer
    // or the new one, never a mixture.
    InterlockedExchangePointer(at, value);
    if (!writable) {
        DWORD ignored;
        // Puts back the full old value, modifier bits included. `ignored` is needed because
        // VirtualProtect fails without a place for the previous protection.
        VirtualProtect(at, sizeof(void*), old, &ignored);
    }
    return true;
}

// The delay-load descriptor, as the linker lays it out.
struct DelayDescriptor {
    DWORD attributes;  // bit 0: the fields below are RVAs, else addresses
    // The walk reads `name`, `table` and `attributes`; the others keep the layout, since the size
    // of the whole, 8 * 4 = 32 bytes, is the step from one descriptor to the next.
    DWORD name, module, table, names, bound, unload, stamp;
};

// Calls `eachLibrary(name)` for every library the image imports from, with the name as its
// table gives it (checked to end inside the image), and `eachEntry(entry)` for every entry of
// its import address table and of its delay-load tables. The headers are checked against the
// image's size.
template <class EachLibrary, class EachEntry>
void ForEachImport(const BYTE* base, size_t size, EachLibrary eachLibrary, EachEntry eachEntry) {
    auto inside = [&](uintptr_t rva, size_t n) { return rva < size && n <= size - rva; };
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE ||
        !inside(static_cast<uintptr_t>(dos->e_lfanew), sizeof(IMAGE_NT_HEADERS32))) {
        return;
    }
    const IMAGE_NT_HEADERS32* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE ||
        nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC ||
        nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT) {
        return;
    }
    auto walk = [&](uintptr_t rva) {
        for (; inside(rva, sizeof(void*)); rva += sizeof(void*)) {
            void** entry = reinterpret_cast<void**>(const_cast<BYTE*>(base) + rva);
            if (!*entry) break;
            eachEntry(entry);
        }
    };
    auto name = [&](uintptr_t rva) {
        for (uintptr_t at = rva; at && at < size; ++at) {
            if (!base[at]) {
                eachLibrary(reinterpret_cast<const char*>(base + rva));
                return;
            }
        }
    };
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (uintptr_t at = imports.VirtualAddress;
         imports.VirtualAddress && inside(at, sizeof(IMAGE_IMPORT_DESCRIPTOR));
         at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const IMAGE_IMPORT_DESCRIPTOR* d =
            reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + at);
        if (!d->Name && !d->FirstThunk) break;
        name(d->Name);
        walk(d->FirstThunk);
    }
    const IMAGE_DATA_DIRECTORY& delayed =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT];
    for (uintptr_t at = delayed.VirtualAddress;
         delayed.VirtualAddress && inside(at, sizeof(DelayDescriptor));
         at += sizeof(DelayDescriptor)) {
        const DelayDescriptor* d = reinterpret_cast<const DelayDescriptor*>(base + at);
        if (!d->name && !d->table) break;
        const uintptr_t table =
            (d->attributes & 1) ? d->table : d->table - reinterpret_cast<uintptr_t>(base);
        name((d->attributes & 1) ? d->name : d->name - reinterpret_cast<uintptr_t>(base));
        walk(table);
    }
}

template <class Each>
void ForEachEntry(const BYTE* base, size_t size, Each each) {
    ForEachImport(base, size, [](const char*) {}, each);
}

// Whether the library's own writable data holds one of this module's functions: a pointer
// it kept from the served GetProcAddress, or copied out of its table. (One it keeps on the
// heap cannot be seen.)
bool DataHoldsOurs(const BYTE* base, size_t size) {
    uintptr_t lowest = ~uintptr_t(0), highest = 0;
    size_t fileCount = 0;
    const ServedImport* files = FileImports(&fileCount);
    auto widen = [&](const ServedImport& s) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(s.ours);
        if (at < lowest) lowest = at;
        if (at > highest) highest = at;
    };
    for (const ServedImport& s : kServed) widen(s);
    for (size_t i = 0; i < fileCount; ++i) widen(files[i]);
    CrtImportRange(&lowest, &highest);
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const IMAGE_NT_HEADERS32* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        if (!(section->Characteristics & IMAGE_SCN_MEM_WRITE)) continue;
        size_t from = section->VirtualAddress;
        size_t n = section->Misc.VirtualSize > section->SizeOfRawData ? section->Misc.VirtualSize
                                                                      : section->SizeOfRawData;
        if (from >= size) continue;
        if (n > size - from) n = size - from;
        const uintptr_t* word = reinterpret_cast<const uintptr_t*>(base + from);
        for (size_t k = 0; k < n / sizeof(uintptr_t); ++k) {
            const uintptr_t v = word[k];
            if (v < lowest || v > highest) continue;
            if (RealFor(reinterpret_cast<const void*>(v))) return true;
        }
    }
    return false;
}

// Caller holds gServedLock. Walks the links rather than the records, so the head needs no case of
// its own; a record that is not listed changes nothing. The record itself is not freed here.
void Unlink(RedirectedLibrary* r) {
    for (RedirectedLibrary** p = &gLibraries; *p; p = &(*p)->next) {
        if (*p == r) {
            *p = r->next;
            return;
        }
    }
}

// The folder of `path`, without the trailing backslash, as a full path.
bool FolderOf(const wchar_t* path, wchar_t* folder, size_t room) {
    // For C:\Dsp\a.dll, `name` is set to the "a.dll" inside `folder`, and writing a zero over the
    // backslash before it leaves C:\Dsp.
    wchar_t* name = nullptr;
    const DWORD n = GetFullPathNameW(path, static_cast<DWORD>(room), folder, &name);
    // A result of `room` or more is the size needed, not a path. `name` is null for a path that
    // ends in a backslash, and the last test keeps name[-1] inside the buffer.
    if (n == 0 || n >= room || !name || name == folder) return false;
    name[-1] = 0;
    return true;
}

}  // namespace

RedirectedLibrary* RedirectImports(HMODULE library, const wchar_t* chosen, SettingsStore* store,
                                   HWND winamp) {
    if (!library || !store) return nullptr;
    RedirectedLibrary* r = new (std::nothrow) RedirectedLibrary();
    if (!r) return nullptr;
    r->base = reinterpret_cast<const BYTE*>(library);
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(r->base);
    r->size = reinterpret_cast<const IMAGE_NT_HEADERS32*>(r->base + dos->e_lfanew)
                  ->OptionalHeader.SizeOfImage;
    store->AddRef();
    r->served.store = store;
    r->served.winamp = winamp;
    r->served.owner = r;
    r->served.copyFolder = r->copyFolder;
    r->served.originalFolder = r->originalFolder;
    // A library mapped from elsewhere than the file the user chose is a private copy: its
    // folder is, for INI files, the original's.
    wchar_t mapped[2 * MAX_PATH], mappedFolder[2 * MAX_PATH];
    const DWORD n = GetModuleFileNameW(library, mapped, 2 * MAX_PATH);
    if (n > 0 && n < 2 * MAX_PATH && FolderOf(chosen, r->originalFolder, 2 * MAX_PATH) &&
        FolderOf(mapped, mappedFolder, 2 * MAX_PATH) &&
        !SameText(mappedFolder, r->originalFolder)) {
        wcscpy(r->copyFolder, mappedFolder);
    }
    // Its own files: where they lie is found now, on the thread that loads it.
    r->files = OwnFiles::Create(store, chosen, n > 0 && n < 2 * MAX_PATH ? mapped : chosen);
    FindRealAddresses();
    GuardedCall([&] { AddCrtRuntimes(r->base, r->size); });
    {
        // Listed before the table changes, so that a thread of the DSP's own that calls
        // through a new entry at once is already served.
        ExclusiveLock hold(gServedLock);
        r->next = gLibraries;
        gLibraries = r;
    }
    GuardedCall([&] {
        ForEachEntry(r->base, r->size, [&](void** entry) {
            void* real = *entry;
            void* ours = OursFor(real);
            if (!ours) return;
            RedirectedLibrary::Entry* kept = r->entries.Extend(1);
            if (!kept) return;
            if (WriteEntry(entry, ours)) {
                *kept = {entry, real};
            } else {
                r->entries.Truncate(r->entries.size() - 1);
            }
        });
    });
    return r;
}

bool RestoreImports(RedirectedLibrary* r) {
    if (!r) return false;
    {
        ExclusiveLock hold(gServedLock);
        Unlink(r);
    }
    for (size_t i = 0; i < r->entries.size(); ++i) {
        const RedirectedLibrary::Entry& e = r->entries.data()[i];
        // An entry the DSP changed itself since stays as the DSP left it.
        if (*e.at == OursFor(e.real)) WriteEntry(e.at, e.real);
    }
    // Delay-load entries resolved since, through the served GetProcAddress.
    GuardedCall([&] {
        ForEachEntry(r->base, r->size, [&](void** entry) {
            if (const void* real = RealFor(*entry)) WriteEntry(entry, const_cast<void*>(real));
        });
    });
    served::DropKeysOf(r);
    // What the DSP left open of its own files goes to the store; calls still in flight work
    // on the shared place from now on.
    if (r->files) r->files->End();
    const bool handedOut = r->handedOut != 0;
    ReleaseLibrary(r);
    return handedOut;
}

// For a library that will not be unloaded: its code may go on calling pointers it kept, so the
// module they lead into must not go away either. `handedOut` is RestoreImports's answer, and
// settles the matter without a scan.
void LibraryStaysMapped(HMODULE library, bool handedOut) {
    if (!library) return;
    bool kept = handedOut;
    if (!kept) {
        const BYTE* base = reinterpret_cast<const BYTE*>(library);
        const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        const size_t size = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew)
                                ->OptionalHeader.SizeOfImage;
        // Under the guard, as the scan reads straight through the DSP's memory.
        GuardedCall([&] { kept = DataHoldsOurs(base, size); });
    }
    if (kept) KeepModuleLoaded();
}

// Finds the module by an address inside it, so it pins this module and not the host's program. A
// pinned module stays until the process ends, however often it is freed; this cannot be undone,
// and repeating it does no harm.
void KeepModuleLoaded() {
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&KeepModuleLoaded), &self);
}

// Pairs with ServedEffectDestroyed, one call of each for an effect, or the count would not reach 0
// with the last one.
void ServedEffectMade() {
    ExclusiveLock hold(gEffectsLock);
    ++gEffects;
}

void ServedEffectDestroyed() {
    ExclusiveLock hold(gEffectsLock);
    // From 2 effects to 1 returns here; from 1 to 0 goes on to the wait, since the host may unload
    // this module once no effect is left.
    if (--gEffects > 0) return;
    // A thread of a DSP still inside a served function returns into this module's code.
    for (DWORD waited = 0; gCallsInside > 0 && waited < kCallsEndMs; waited += 5) Sleep(5);
    // A call that has not returned in time, such as one blocked in Windows, would come back to
    // unmapped code, so the module stays instead.
    if (gCallsInside > 0) KeepModuleLoaded();
}
