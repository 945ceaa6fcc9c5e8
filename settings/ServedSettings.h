// The Windows INI and registry functions as a DSP library's own code gets them: served from
// its effect's settings store first and the shared place (the real file or key) second.
//
//  - Reads: a section or key the store holds answers from the store. One it does not hold
//    is copied whole from the shared place the first time the DSP touches it (a read, a
//    write, a listing of its entries), so the record carries what this instance runs with
//    even before the DSP writes anything; one the shared place lacks is noted as absent.
//    Listings of sections and of subkeys merge the store's with the shared place's.
//  - Writes go to the store and also to the shared place, so that the last settings used
//    are the next new effect's start, as in Winamp. A write the shared place refuses (a
//    read-only folder) still counts: the store has it.
//  - INI files are keyed by their own name. A file in a private copy's folder is, for the
//    shared place, the file of that name in the original's folder. win.ini and system.ini
//    are Windows' own and go to the shared place only.
//  - Registry keys are served under HKEY_CURRENT_USER\Software, except Microsoft's,
//    Classes, Policies, Wine and Wow6432Node, which hold the system's and the desktop's own
//    settings and go to the shared place only, as does everything else under
//    HKEY_CURRENT_USER. Keys the store serves are handles of this module's own (see
//    ServedRegistry.h); the registry functions that are not served take them too, given
//    the shared key's handle instead.
//
// Every function here takes what it needs of the DSP's arguments before it takes the
// store's lock and writes the DSP's buffers after releasing it, so a DSP that hands bad
// memory faults with no lock of this module's held. None takes or waits for a slot lock,
// and none writes the store's file. [any thread the DSP uses: its dialog, a timer, its
// sample entry]
#pragma once

#include <windows.h>

class SettingsStore;

// What the served functions know of the library they serve.
struct ServedLibrary {
    SettingsStore* store;           // its effect's store; borrowed for the call
    HWND winamp;                    // its effect's Winamp window
    const wchar_t* copyFolder;      // the folder a private copy runs from; "" for the original
    const wchar_t* originalFolder;  // the folder of the library the user chose
    const void* owner;              // what registry keys it opens belong to (see DropKeysOf)
};

namespace served {

DWORD GetPrivateProfileStringW(const ServedLibrary& lib, LPCWSTR app, LPCWSTR key, LPCWSTR def,
                               LPWSTR out, DWORD size, LPCWSTR file);
DWORD GetPrivateProfileStringA(const ServedLibrary& lib, LPCSTR app, LPCSTR key, LPCSTR def,
                               LPSTR out, DWORD size, LPCSTR file);
UINT GetPrivateProfileIntW(const ServedLibrary& lib, LPCWSTR app, LPCWSTR key, INT def,
                           LPCWSTR file);
UINT GetPrivateProfileIntA(const ServedLibrary& lib, LPCSTR app, LPCSTR key, INT def, LPCSTR file);
DWORD GetPrivateProfileSectionW(const ServedLibrary& lib, LPCWSTR app, LPWSTR out, DWORD size,
                                LPCWSTR file);
DWORD GetPrivateProfileSectionA(const ServedLibrary& lib, LPCSTR app, LPSTR out, DWORD size,
                                LPCSTR file);
DWORD GetPrivateProfileSectionNamesW(const ServedLibrary& lib, LPWSTR out, DWORD size,
                                     LPCWSTR file);
DWORD GetPrivateProfileSectionNamesA(const ServedLibrary& lib, LPSTR out, DWORD size, LPCSTR file);
BOOL GetPrivateProfileStructW(const ServedLibrary& lib, LPCWSTR section, LPCWSTR key, LPVOID data,
                              UINT size, LPCWSTR file);
BOOL GetPrivateProfileStructA(const ServedLibrary& lib, LPCSTR section, LPCSTR key, LPVOID data,
                              UINT size, LPCSTR file);
BOOL WritePrivateProfileStringW(const ServedLibrary& lib, LPCWSTR app, LPCWSTR key, LPCWSTR value,
                                LPCWSTR file);
BOOL WritePrivateProfileStringA(const ServedLibrary& lib, LPCSTR app, LPCSTR key, LPCSTR value,
                                LPCSTR file);
BOOL WritePrivateProfileSectionW(const ServedLibrary& lib, LPCWSTR app, LPCWSTR lines,
                                 LPCWSTR file);
BOOL WritePrivateProfileSectionA(const ServedLibrary& lib, LPCSTR app, LPCSTR lines, LPCSTR file);
BOOL WritePrivateProfileStructW(const ServedLibrary& lib, LPCWSTR section, LPCWSTR key, LPVOID data,
                                UINT size, LPCWSTR file);
BOOL WritePrivateProfileStructA(const ServedLibrary& lib, LPCSTR section, LPCSTR key, LPVOID data,
                                UINT size, LPCSTR file);

// Registry keys: `lib` is the caller's library, or null when the call came from code this
// module does not serve (then only keys already this module's are served; HKEY_CURRENT_USER
// itself goes to the shared place). Every function answers as its Windows namesake.
bool IsServedKey(HKEY key);
LSTATUS RegOpenKeyExW(const ServedLibrary* lib, HKEY key, LPCWSTR sub, DWORD options, REGSAM sam,
                      PHKEY out);
LSTATUS RegOpenKeyExA(const ServedLibrary* lib, HKEY key, LPCSTR sub, DWORD options, REGSAM sam,
                      PHKEY out);
LSTATUS RegOpenKeyW(const ServedLibrary* lib, HKEY key, LPCWSTR sub, PHKEY out);
LSTATUS RegOpenKeyA(const ServedLibrary* lib, HKEY key, LPCSTR sub, PHKEY out);
LSTATUS RegCreateKeyExW(const ServedLibrary* lib, HKEY key, LPCWSTR sub, DWORD reserved, LPWSTR cls,
                        DWORD options, REGSAM sam, const SECURITY_ATTRIBUTES* security, PHKEY out,
                        LPDWORD disposition);
LSTATUS RegCreateKeyExA(const ServedLibrary* lib, HKEY key, LPCSTR sub, DWORD reserved, LPSTR cls,
                        DWORD options, REGSAM sam, const SECURITY_ATTRIBUTES* security, PHKEY out,
                        LPDWORD disposition);
LSTATUS RegCreateKeyW(const ServedLibrary* lib, HKEY key, LPCWSTR sub, PHKEY out);
LSTATUS RegCreateKeyA(const ServedLibrary* lib, HKEY key, LPCSTR sub, PHKEY out);
LSTATUS RegCloseKey(HKEY key);
LSTATUS RegFlushKey(HKEY key);
LSTATUS RegDeleteKeyW(const ServedLibrary* lib, HKEY key, LPCWSTR sub);
LSTATUS RegDeleteKeyA(const ServedLibrary* lib, HKEY key, LPCSTR sub);
LSTATUS RegDeleteKeyExW(const ServedLibrary* lib, HKEY key, LPCWSTR sub, REGSAM sam,
                        DWORD reserved);
LSTATUS RegDeleteKeyExA(const ServedLibrary* lib, HKEY key, LPCSTR sub, REGSAM sam, DWORD reserved);
LSTATUS RegDeleteTreeW(const ServedLibrary* lib, HKEY key, LPCWSTR sub);
LSTATUS RegDeleteTreeA(const ServedLibrary* lib, HKEY key, LPCSTR sub);
LSTATUS RegDeleteValueW(const ServedLibrary* lib, HKEY key, LPCWSTR name);
LSTATUS RegDeleteValueA(const ServedLibrary* lib, HKEY key, LPCSTR name);
LSTATUS RegDeleteKeyValueW(const ServedLibrary* lib, HKEY key, LPCWSTR sub, LPCWSTR name);
LSTATUS RegDeleteKeyValueA(const ServedLibrary* lib, HKEY key, LPCSTR sub, LPCSTR name);
LSTATUS RegQueryValueExW(const ServedLibrary* lib, HKEY key, LPCWSTR name, LPDWORD reserved,
                         LPDWORD type, LPBYTE data, LPDWORD size);
LSTATUS RegQueryValueExA(const ServedLibrary* lib, HKEY key, LPCSTR name, LPDWORD reserved,
                         LPDWORD type, LPBYTE data, LPDWORD size);
LSTATUS RegQueryValueW(const ServedLibrary* lib, HKEY key, LPCWSTR sub, LPWSTR data, PLONG size);
LSTATUS RegQueryValueA(const ServedLibrary* lib, HKEY key, LPCSTR sub, LPSTR data, PLONG size);
LSTATUS RegGetValueW(const ServedLibrary* lib, HKEY key, LPCWSTR sub, LPCWSTR name, DWORD flags,
                     LPDWORD type, PVOID data, LPDWORD size);
LSTATUS RegGetValueA(const ServedLibrary* lib, HKEY key, LPCSTR sub, LPCSTR name, DWORD flags,
                     LPDWORD type, PVOID data, LPDWORD size);
LSTATUS RegQueryMultipleValuesW(const ServedLibrary* lib, HKEY key, PVALENTW list, DWORD count,
                                LPWSTR buffer, LPDWORD size);
LSTATUS RegQueryMultipleValuesA(const ServedLibrary* lib, HKEY key, PVALENTA list, DWORD count,
                                LPSTR buffer, LPDWORD size);
LSTATUS RegSetValueExW(const ServedLibrary* lib, HKEY key, LPCWSTR name, DWORD reserved, DWORD type,
                       const BYTE* data, DWORD size);
LSTATUS RegSetValueExA(const ServedLibrary* lib, HKEY key, LPCSTR name, DWORD reserved, DWORD type,
                       const BYTE* data, DWORD size);
LSTATUS RegSetValueW(const ServedLibrary* lib, HKEY key, LPCWSTR sub, DWORD type, LPCWSTR data,
                     DWORD size);
LSTATUS RegSetValueA(const ServedLibrary* lib, HKEY key, LPCSTR sub, DWORD type, LPCSTR data,
                     DWORD size);
LSTATUS RegSetKeyValueW(const ServedLibrary* lib, HKEY key, LPCWSTR sub, LPCWSTR name, DWORD type,
                        LPCVOID data, DWORD size);
LSTATUS RegSetKeyValueA(const ServedLibrary* lib, HKEY key, LPCSTR sub, LPCSTR name, DWORD type,
                        LPCVOID data, DWORD size);
LSTATUS RegEnumKeyExW(const ServedLibrary* lib, HKEY key, DWORD index, LPWSTR name, LPDWORD chars,
                      LPDWORD reserved, LPWSTR cls, LPDWORD classChars, PFILETIME written);
LSTATUS RegEnumKeyExA(const ServedLibrary* lib, HKEY key, DWORD index, LPSTR name, LPDWORD chars,
                      LPDWORD reserved, LPSTR cls, LPDWORD classChars, PFILETIME written);
LSTATUS RegEnumKeyW(const ServedLibrary* lib, HKEY key, DWORD index, LPWSTR name, DWORD chars);
LSTATUS RegEnumKeyA(const ServedLibrary* lib, HKEY key, DWORD index, LPSTR name, DWORD chars);
LSTATUS RegEnumValueW(const ServedLibrary* lib, HKEY key, DWORD index, LPWSTR name, LPDWORD chars,
                      LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
LSTATUS RegEnumValueA(const ServedLibrary* lib, HKEY key, DWORD index, LPSTR name, LPDWORD chars,
                      LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
LSTATUS RegQueryInfoKeyW(const ServedLibrary* lib, HKEY key, LPWSTR cls, LPDWORD classChars,
                         LPDWORD reserved, LPDWORD subkeys, LPDWORD subkeyChars, LPDWORD classMax,
                         LPDWORD values, LPDWORD valueNameChars, LPDWORD valueBytes,
                         LPDWORD security, PFILETIME written);
LSTATUS RegQueryInfoKeyA(const ServedLibrary* lib, HKEY key, LPSTR cls, LPDWORD classChars,
                         LPDWORD reserved, LPDWORD subkeys, LPDWORD subkeyChars, LPDWORD classMax,
                         LPDWORD values, LPDWORD valueNameChars, LPDWORD valueBytes,
                         LPDWORD security, PFILETIME written);

// For the registry functions that are not served: the shared key's handle for one of this
// module's keys (opened once, closed with the key), `key` itself for any other. A key this
// module serves that the shared place lacks gives null (the call then fails as for a
// handle that is not valid).
HKEY SharedHandle(HKEY key);

// Frees the keys opened for `owner` that the DSP never closed: its library is let go. Later
// calls with them get ERROR_INVALID_HANDLE. [any thread]
void DropKeysOf(const void* owner);

}  // namespace served
