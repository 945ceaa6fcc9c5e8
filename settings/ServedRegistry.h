// What the three files of the served registry functions share; only they include it.
// ServedRegistry.cpp serves the keys (opening, making, closing and deleting them) and keeps
// their handles and places, ServedRegistryValues.cpp the values, and
// ServedRegistryListings.cpp the listings of a key's subkeys and values and what a key holds.
//
// Keys: a DSP that opens or creates a key under HKEY_CURRENT_USER gets a handle of this
// module's own (the address of a ServedKey with its lowest bit set, a value no registry
// handle has), naming the key's path and its effect's store. The keys' own places:
//
//   the root (HKEY_CURRENT_USER, and HKEY_CURRENT_USER\Software): this module's handles, so
//     that keys opened under them are served too; their values are the shared place's, and
//     their subkeys the store's and the shared place's merged;
//   served (HKEY_CURRENT_USER\Software\<vendor>\..., but for the vendors in kSharedVendors):
//     the store's, as ServedSettings.h says;
//   everywhere else: the shared place's alone: the DSP gets a real handle from the start.
//
// A served key exists when the store holds it, or holds a key below it, or else when the
// shared place has it and no key above it in the store was deleted or made anew (`fresh`).
#pragma once

#include <windows.h>

#include "base/ProbeWatch.h"
#include "base/TextBuffer.h"
#include "settings/ServedSettings.h"
#include "settings/SettingsStore.h"

namespace registry {

struct ServedKey;

// Where a call's key is. `served` false: the real function answers, with the handle given.
struct Target {
    ServedKey* key = nullptr;  // referenced for the call
    SettingsStore* store = nullptr;
    const void* owner = nullptr;
    const wchar_t* path = L"";
    bool served = false;

    Target(const ServedLibrary* lib, HKEY h);
    ~Target();
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
};

enum class Place { kRoot, kServed, kShared };

// Where `path` (under HKEY_CURRENT_USER) lies.
Place Classify(const wchar_t* path);

// The store's record of the key `path`; null when it holds none. Under the store's lock.
SettingsSection* Record(SettingsTable& table, const wchar_t* path);

// Makes sure the store holds the served key `path` with its values, copying them from the
// shared place the first time. ERROR_KEY_DELETED when the key was deleted meanwhile.
LSTATUS EnsureRecord(SettingsStore& store, const wchar_t* path);

// The subkeys of `path`: the store's, then the shared place's others, each with its
// terminator.
void Subkeys(SettingsStore& store, const wchar_t* path, Buffer<wchar_t>& names);

// Whether a call with `key` is this module's to answer.
bool Serves(const ServedLibrary* lib, HKEY key);

// Runs `call(h)` on the shared key at `path` (HKEY_CURRENT_USER itself for ""), opened
// with `sam`, or made when `create`.
template <class Call>
LSTATUS OnShared(const wchar_t* path, REGSAM sam, bool create, Call call) {
    if (!*path) return call(HKEY_CURRENT_USER);
    HKEY h = nullptr;
    const LSTATUS opened = create ? ::RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, sam,
                                                      nullptr, &h, nullptr)
                                  : ::RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, sam, &h);
    if (opened != ERROR_SUCCESS) return opened;
    const LSTATUS r = call(h);
    ::RegCloseKey(h);
    return r;
}

// ---- handing values over (ServedRegistryValues.cpp) ----

// REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ: what the A functions hand over in ANSI.
bool IsString(DWORD type);

// A value as found: its type and bytes, copied.
struct Found {
    DWORD type = 0;
    Buffer<uint8_t> data;
};

// Fills a caller's (type, data, size) as RegQueryValueEx does.
LSTATUS Hand(const uint8_t* bytes, DWORD n, DWORD type, LPDWORD typeOut, LPBYTE data, LPDWORD size);

// A string value's bytes in ANSI, as the A functions give them.
void ToAnsiData(const Found& found, Buffer<uint8_t>& out);

}  // namespace registry
