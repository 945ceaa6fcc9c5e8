// The registry functions of ServedSettings.h.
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
#include <cwchar>

#include "settings/ServedSettings.h"
#include "settings/SettingsStore.h"

namespace {

// Vendors under HKEY_CURRENT_USER\Software whose keys are the system's, the desktop's or
// the compatibility layer's: a DSP that reads them (a folder, a locale) must see this
// machine's, never a copy another machine's project carried.
const wchar_t* const kSharedVendors[] = {L"Microsoft", L"Classes", L"Policies", L"Wine",
                                         L"Wow6432Node"};

struct ServedKey {
    volatile LONG refs;    // the table's, and one for each call using it
    SettingsStore* store;  // one reference
    const void* owner;     // the library it was opened for
    wchar_t* path;         // under HKEY_CURRENT_USER, "" for the key itself
    HKEY shared;           // the shared key, for the functions only forwarded; under gKeysLock
    ServedKey* next;
};

// The keys open now. Guarded by gKeysLock, held for list work only.
SRWLOCK gKeysLock = SRWLOCK_INIT;
ServedKey* gKeys = nullptr;

class KeysLock : public ExclusiveLock {
public:
    KeysLock() : ExclusiveLock(gKeysLock) {}
};

HKEY HandleOf(ServedKey* k) {
    return reinterpret_cast<HKEY>(reinterpret_cast<uintptr_t>(k) | 1);
}

void ReleaseKey(ServedKey* k) {
    if (InterlockedDecrement(&k->refs) != 0) return;
    if (k->shared && k->shared != HKEY_CURRENT_USER) ::RegCloseKey(k->shared);
    k->store->Release();
    delete[] k->path;
    delete k;
}

// The key of handle `h`, with a reference for the caller; null when it is none of ours.
ServedKey* Acquire(HKEY h) {
    if (!(reinterpret_cast<uintptr_t>(h) & 1)) return nullptr;
    KeysLock hold;
    for (ServedKey* k = gKeys; k; k = k->next) {
        if (HandleOf(k) == h) {
            InterlockedIncrement(&k->refs);
            return k;
        }
    }
    return nullptr;
}

HKEY NewKey(SettingsStore* store, const void* owner, const wchar_t* path) {
    ServedKey* k = new (std::nothrow) ServedKey{1, store, owner, CopyText(path), nullptr, nullptr};
    if (!k) return nullptr;
    if (!k->path) {
        delete k;
        return nullptr;
    }
    store->AddRef();
    KeysLock hold;
    k->next = gKeys;
    gKeys = k;
    return HandleOf(k);
}

// Where a call's key is. `served` false: the real function answers, with the handle given.
struct Target {
    ServedKey* key = nullptr;  // referenced for the call
    SettingsStore* store = nullptr;
    const void* owner = nullptr;
    const wchar_t* path = L"";
    bool served = false;

    Target(const ServedLibrary* lib, HKEY h) {
        if ((key = Acquire(h))) {
            store = key->store;
            owner = key->owner;
            path = key->path;
            served = true;
        } else if (h == HKEY_CURRENT_USER && lib) {
            store = lib->store;
            owner = lib->owner;
            served = true;
        }
    }
    ~Target() {
        if (key) ReleaseKey(key);
    }
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
};

// `base` and `sub` joined, without empty components.
bool Join(const wchar_t* base, const wchar_t* sub, WideText& out) {
    const wchar_t* parts[2] = {base, sub ? sub : L""};
    for (const wchar_t* p : parts) {
        while (*p) {
            while (*p == L'\\') ++p;
            const wchar_t* end = p;
            while (*end && *end != L'\\') ++end;
            if (end > p) {
                if (out.size()) out.Add(L'\\');
                out.Add(p, static_cast<size_t>(end - p));
            }
            p = end;
        }
    }
    return out.ok();
}

enum class Place { kRoot, kServed, kShared };

// The component `index` of `path` (from 0), its length in `n`; null past the last.
const wchar_t* Component(const wchar_t* path, int index, size_t* n) {
    const wchar_t* p = path;
    for (int i = 0; *p; ++i) {
        const wchar_t* end = p;
        while (*end && *end != L'\\') ++end;
        if (i == index) {
            *n = static_cast<size_t>(end - p);
            return p;
        }
        p = *end ? end + 1 : end;
    }
    return nullptr;
}

Place Classify(const wchar_t* path) {
    size_t n = 0;
    const wchar_t* first = Component(path, 0, &n);
    if (!first) return Place::kRoot;
    if (!SameText(first, n, L"Software", 8)) return Place::kShared;
    const wchar_t* vendor = Component(path, 1, &n);
    if (!vendor) return Place::kRoot;
    for (const wchar_t* shared : kSharedVendors) {
        if (SameText(vendor, n, shared, wcslen(shared))) return Place::kShared;
    }
    return Place::kServed;
}

// Whether `path` lies below `above` (`above` "" is above everything); where its rest starts.
bool Below(const wchar_t* path, const wchar_t* above, size_t* rest) {
    const size_t n = wcslen(above);
    if (n == 0) {
        *rest = 0;
        return *path != 0;
    }
    if (wcslen(path) <= n || path[n] != L'\\' || !SameText(path, n, above, n)) return false;
    *rest = n + 1;
    return true;
}

SettingsSection* Record(SettingsTable& table, const wchar_t* path) {
    return table.Find(SettingsKind::kRegistry, nullptr, path);
}

// Under the store's lock: whether a served key above `path` was deleted or made anew, so
// that the shared place's keys below it do not show.
bool Shielded(SettingsTable& table, const wchar_t* path) {
    for (SettingsSection* s = table.first(); s; s = s->next) {
        size_t rest;
        if (s->kind == SettingsKind::kRegistry && (s->gone || s->fresh) &&
            Classify(s->name) == Place::kServed && Below(path, s->name, &rest)) {
            return true;
        }
    }
    return false;
}

// Under the store's lock: whether the store holds a key below `path`.
bool HeldBelow(SettingsTable& table, const wchar_t* path) {
    for (SettingsSection* s = table.first(); s; s = s->next) {
        size_t rest;
        if (s->kind == SettingsKind::kRegistry && !s->gone && Below(s->name, path, &rest)) {
            return true;
        }
    }
    return false;
}

bool SharedKeyExists(const wchar_t* path) {
    HKEY h = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    ::RegCloseKey(h);
    return true;
}

bool Exists(SettingsStore& store, const wchar_t* path) {
    if (Classify(path) == Place::kRoot) return true;
    {
        StoreLock hold(store);
        SettingsTable& table = store.table();
        if (SettingsSection* r = Record(table, path)) return !r->gone;
        if (HeldBelow(table, path)) return true;
        if (Shielded(table, path)) return false;
    }
    return SharedKeyExists(path);
}

// The shared key's values, in its order, into `into` (a section of a scratch table).
void ReadSharedValues(const wchar_t* path, SettingsSection* into) {
    HKEY h = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &h) != ERROR_SUCCESS) return;
    DWORD nameMax = 0, dataMax = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (::RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               &nameMax, &dataMax, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        Buffer<wchar_t> name;
        Buffer<uint8_t> data;
        if (!name.Extend(nameMax + 2) || !data.Extend(dataMax + 2)) break;
        bool grew = false;
        SettingsTable::ClearValues(into);
        for (DWORD i = 0;; ++i) {
            DWORD chars = nameMax + 2, bytes = dataMax + 2, type = 0;
            const LSTATUS r =
                ::RegEnumValueW(h, i, name.data(), &chars, nullptr, &type, data.data(), &bytes);
            if (r == ERROR_NO_MORE_ITEMS) break;
            if (r == ERROR_MORE_DATA) {
                grew = true;  // it changed meanwhile: again, with the new sizes
                break;
            }
            if (r != ERROR_SUCCESS) break;
            name.data()[chars] = 0;
            SettingsTable::SetValue(into, name.data(), type, data.data(), bytes);
        }
        if (!grew) break;
    }
    ::RegCloseKey(h);
}

// Makes sure the store holds the served key `path` with its values, copying them from the
// shared place the first time. ERROR_KEY_DELETED when the key was deleted meanwhile.
LSTATUS EnsureRecord(SettingsStore& store, const wchar_t* path) {
    bool shielded;
    {
        StoreLock hold(store);
        if (SettingsSection* r = Record(store.table(), path)) {
            return r->gone ? ERROR_KEY_DELETED : ERROR_SUCCESS;
        }
        shielded = Shielded(store.table(), path);
    }
    SettingsTable scratch;
    SettingsSection* values = scratch.Add(SettingsKind::kRegistry, nullptr, path);
    if (!values) return ERROR_OUTOFMEMORY;
    if (!shielded) ReadSharedValues(path, values);
    StoreLock hold(store);
    SettingsTable& table = store.table();
    SettingsSection* r = Record(table, path);
    if (!r) {
        r = table.Add(SettingsKind::kRegistry, nullptr, path);
        if (!r) return ERROR_OUTOFMEMORY;
        r->values = values->values;
        values->values = nullptr;
        store.Changed();
    }
    return r->gone ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

void AddName(Buffer<wchar_t>& list, const wchar_t* name, size_t n) {
    list.Append(name, n);
    list.Push(0);
}

bool Listed(const Buffer<wchar_t>& list, const wchar_t* name, size_t n) {
    for (size_t at = 0; at < list.size();) {
        const wchar_t* item = list.data() + at;
        const size_t k = wcslen(item);
        if (SameText(item, k, name, n)) return true;
        at += k + 1;
    }
    return false;
}

// The subkeys of `path`: the store's, then the shared place's others, each with its
// terminator.
void Subkeys(SettingsStore& store, const wchar_t* path, Buffer<wchar_t>& names) {
    Buffer<wchar_t> gone;
    bool shield;
    {
        StoreLock hold(store);
        SettingsTable& table = store.table();
        for (const SettingsSection* s = table.first(); s; s = s->next) {
            size_t rest;
            if (s->kind != SettingsKind::kRegistry || !Below(s->name, path, &rest)) continue;
            const wchar_t* child = s->name + rest;
            size_t n = 0;
            while (child[n] && child[n] != L'\\') ++n;
            const bool direct = child[n] == 0;
            if (s->gone) {
                if (direct && !Listed(gone, child, n)) AddName(gone, child, n);
            } else if (!Listed(names, child, n)) {
                AddName(names, child, n);
            }
        }
        const SettingsSection* own = Record(table, path);
        shield = Classify(path) == Place::kServed &&
                 ((own && (own->fresh || own->gone)) || Shielded(table, path));
    }
    if (shield) return;
    HKEY h = HKEY_CURRENT_USER;
    if (*path && ::RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &h) != ERROR_SUCCESS) return;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        DWORD chars = 256;
        const LSTATUS r = ::RegEnumKeyExW(h, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_MORE_DATA) continue;  // past a key name's limit: not a key a DSP made
        if (r != ERROR_SUCCESS) break;
        if (!Listed(names, name, chars) && !Listed(gone, name, chars)) AddName(names, name, chars);
    }
    if (h != HKEY_CURRENT_USER) ::RegCloseKey(h);
}

// Sorts a name list as the registry lists subkeys: by name, without case.
void SortNames(Buffer<wchar_t>& names) {
    Buffer<const wchar_t*> items;
    for (size_t at = 0; at < names.size(); at += wcslen(names.data() + at) + 1) {
        items.Push(names.data() + at);
    }
    if (!items.ok()) return;
    const size_t n = items.size();
    for (size_t i = 1; i < n; ++i) {
        for (size_t j = i; j > 0; --j) {
            const wchar_t* a = items.data()[j - 1];
            const wchar_t* b = items.data()[j];
            if (CompareStringOrdinal(a, -1, b, -1, TRUE) != CSTR_GREATER_THAN) break;
            items.data()[j - 1] = b;
            items.data()[j] = a;
        }
    }
    Buffer<wchar_t> sorted;
    for (size_t i = 0; i < n; ++i) sorted.Append(items.data()[i], wcslen(items.data()[i]) + 1);
    if (!sorted.ok()) return;
    names.Clear();
    names.Append(sorted.data(), sorted.size());
}

// The item `index` of a name list; null past the end.
const wchar_t* Item(const Buffer<wchar_t>& list, DWORD index) {
    DWORD i = 0;
    for (size_t at = 0; at < list.size(); ++i) {
        const wchar_t* item = list.data() + at;
        if (i == index) return item;
        at += wcslen(item) + 1;
    }
    return nullptr;
}

DWORD Count(const Buffer<wchar_t>& list, DWORD* longest) {
    DWORD n = 0, most = 0;
    for (size_t at = 0; at < list.size(); ++n) {
        const size_t k = wcslen(list.data() + at);
        if (k > most) most = static_cast<DWORD>(k);
        at += k + 1;
    }
    if (longest) *longest = most;
    return n;
}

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

bool IsString(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// A value as found: its type and bytes, copied.
struct Found {
    DWORD type = 0;
    Buffer<uint8_t> data;
};

// The value `name` of the key: ERROR_SUCCESS with `found` filled, ERROR_FILE_NOT_FOUND,
// or another error.
LSTATUS GetValue(const Target& t, const wchar_t* name, Found& found) {
    // The DSP's name, copied before any lock.
    WideText copy;
    copy.Add(name ? name : L"");
    if (!copy.ok()) return ERROR_OUTOFMEMORY;
    const wchar_t* n = copy.c_str();
    if (Classify(t.path) != Place::kServed) {
        return OnShared(t.path, KEY_QUERY_VALUE, false, [&](HKEY h) {
            DWORD type = 0, size = 0;
            LSTATUS r = ::RegQueryValueExW(h, n, nullptr, &type, nullptr, &size);
            for (int attempt = 0; r == ERROR_SUCCESS && attempt < 4; ++attempt) {
                found.data.Clear();
                uint8_t* at = found.data.Extend(size ? size : 1);
                if (!at) return static_cast<LSTATUS>(ERROR_OUTOFMEMORY);
                DWORD got = size;
                r = ::RegQueryValueExW(h, n, nullptr, &type, at, &got);
                if (r == ERROR_MORE_DATA) {
                    size = got;
                    r = ERROR_SUCCESS;
                    continue;
                }
                found.data.Truncate(got);
                found.type = type;
                return r;
            }
            return r;
        });
    }
    const LSTATUS ensured = EnsureRecord(*t.store, t.path);
    if (ensured != ERROR_SUCCESS) return ensured;
    StoreLock hold(*t.store);
    SettingsSection* r = Record(t.store->table(), t.path);
    const SettingsValue* v = r ? SettingsTable::FindValue(r, n) : nullptr;
    if (!v) return ERROR_FILE_NOT_FOUND;
    found.type = v->type;
    found.data.Append(v->data, v->size);
    return found.data.ok() ? ERROR_SUCCESS : ERROR_OUTOFMEMORY;
}

// Fills a caller's (type, data, size) as RegQueryValueEx does.
LSTATUS Hand(const uint8_t* bytes, DWORD n, DWORD type, LPDWORD typeOut, LPBYTE data,
             LPDWORD size) {
    if (data && !size) return ERROR_INVALID_PARAMETER;
    if (typeOut) *typeOut = type;
    if (!data) {
        if (size) *size = n;
        return ERROR_SUCCESS;
    }
    if (*size < n) {
        *size = n;
        return ERROR_MORE_DATA;
    }
    if (n) memcpy(data, bytes, n);
    *size = n;
    return ERROR_SUCCESS;
}

// A string value's bytes in ANSI, as the A functions give them.
void ToAnsiData(const Found& found, Buffer<uint8_t>& out) {
    Buffer<char> ansi;
    WideToAnsi(reinterpret_cast<const wchar_t*>(found.data.data()), found.data.size() / 2, ansi);
    out.Append(reinterpret_cast<const uint8_t*>(ansi.data()), ansi.size());
}

LSTATUS SetValue(const Target& t, const wchar_t* name, DWORD type, const BYTE* data, DWORD size) {
    if (!data && size) return ERROR_NOACCESS;
    // The DSP's name and bytes, copied before any lock.
    WideText nameCopy;
    nameCopy.Add(name ? name : L"");
    if (!nameCopy.ok()) return ERROR_OUTOFMEMORY;
    const wchar_t* n = nameCopy.c_str();
    if (Classify(t.path) != Place::kServed) {
        return OnShared(t.path, KEY_SET_VALUE, false,
                        [&](HKEY h) { return ::RegSetValueExW(h, n, 0, type, data, size); });
    }
    Buffer<uint8_t> copy;
    if (size && !copy.Append(data, size)) return ERROR_OUTOFMEMORY;
    const LSTATUS ensured = EnsureRecord(*t.store, t.path);
    if (ensured != ERROR_SUCCESS) return ensured;
    {
        StoreLock hold(*t.store);
        SettingsSection* r = Record(t.store->table(), t.path);
        if (!r || !SettingsTable::SetValue(r, n, type, copy.data(), size)) return ERROR_OUTOFMEMORY;
        t.store->Changed();
    }
    OnShared(t.path, KEY_SET_VALUE, true,
             [&](HKEY h) { return ::RegSetValueExW(h, n, 0, type, copy.data(), size); });
    return ERROR_SUCCESS;
}

LSTATUS DeleteValue(const Target& t, const wchar_t* name) {
    const wchar_t* n = name ? name : L"";
    if (Classify(t.path) != Place::kServed) {
        return OnShared(t.path, KEY_SET_VALUE, false,
                        [&](HKEY h) { return ::RegDeleteValueW(h, n); });
    }
    WideText copy;
    copy.Add(n);
    const LSTATUS ensured = EnsureRecord(*t.store, t.path);
    if (ensured != ERROR_SUCCESS) return ensured;
    bool removed;
    {
        StoreLock hold(*t.store);
        SettingsSection* r = Record(t.store->table(), t.path);
        removed = r && SettingsTable::RemoveValue(r, copy.c_str());
        if (removed) t.store->Changed();
    }
    OnShared(t.path, KEY_SET_VALUE, false,
             [&](HKEY h) { return ::RegDeleteValueW(h, copy.c_str()); });
    return removed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// Opens (or makes, when `create`) `sub` below the target as one of this module's keys, or
// as a real key where the shared place alone answers.
LSTATUS OpenBelow(const Target& t, const wchar_t* sub, bool create, REGSAM sam, DWORD options,
                  PHKEY out, LPDWORD disposition) {
    if (!out) return ERROR_INVALID_PARAMETER;
    *out = nullptr;
    WideText full;
    if (!Join(t.path, sub, full)) return ERROR_OUTOFMEMORY;
    const Place place = Classify(full.c_str());
    if (place == Place::kShared) {
        return create ? ::RegCreateKeyExW(HKEY_CURRENT_USER, full.c_str(), 0, nullptr, options, sam,
                                          nullptr, out, disposition)
                      : ::RegOpenKeyExW(HKEY_CURRENT_USER, full.c_str(), options, sam, out);
    }
    DWORD made = REG_OPENED_EXISTING_KEY;
    if (!Exists(*t.store, full.c_str())) {
        if (!create) return ERROR_FILE_NOT_FOUND;
        // The key and each served key above it that does not exist are made anew: nothing
        // of the shared place's shows below them.
        Buffer<size_t> cuts;  // lengths of the paths to make, the key's first
        cuts.Push(full.size());
        WideText above;
        above.Add(full.c_str());
        for (;;) {
            size_t cut = above.size();
            while (cut > 0 && above.c_str()[cut - 1] != L'\\') --cut;
            if (cut == 0) break;
            above.Truncate(cut - 1);
            if (Classify(above.c_str()) != Place::kServed || Exists(*t.store, above.c_str())) break;
            cuts.Push(above.size());
        }
        if (!cuts.ok()) return ERROR_OUTOFMEMORY;
        {
            StoreLock hold(*t.store);
            SettingsTable& table = t.store->table();
            for (size_t i = cuts.size(); i-- > 0;) {
                WideText path;
                path.Add(full.c_str(), cuts.data()[i]);
                SettingsSection* r = Record(table, path.c_str());
                if (!r) r = table.Add(SettingsKind::kRegistry, nullptr, path.c_str());
                if (!r) return ERROR_OUTOFMEMORY;
                r->gone = false;
                r->fresh = true;
                SettingsTable::ClearValues(r);
            }
            t.store->Changed();
        }
        HKEY shared = nullptr;
        if (::RegCreateKeyExW(HKEY_CURRENT_USER, full.c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                              &shared, nullptr) == ERROR_SUCCESS) {
            ::RegCloseKey(shared);
        }
        made = REG_CREATED_NEW_KEY;
    }
    HKEY k = NewKey(t.store, t.owner, full.c_str());
    if (!k) return ERROR_OUTOFMEMORY;
    *out = k;
    if (disposition) *disposition = made;
    return ERROR_SUCCESS;
}

// Deletes the served key `path` (or, `contentsOnly`, its values and subkeys); `tree`
// deletes its subkeys too, else a key with subkeys is refused as Windows refuses it.
LSTATUS DeleteKeyAt(SettingsStore& store, const wchar_t* path, bool tree, bool contentsOnly) {
    if (!Exists(store, path)) return ERROR_FILE_NOT_FOUND;
    if (!tree) {
        Buffer<wchar_t> subkeys;
        Subkeys(store, path, subkeys);
        if (subkeys.size()) return ERROR_ACCESS_DENIED;
    }
    {
        StoreLock hold(store);
        SettingsTable& table = store.table();
        for (SettingsSection* s = table.first(); s;) {
            SettingsSection* next = s->next;
            size_t rest;
            if (s->kind == SettingsKind::kRegistry && Below(s->name, path, &rest)) table.Remove(s);
            s = next;
        }
        SettingsSection* r = Record(table, path);
        if (!r) r = table.Add(SettingsKind::kRegistry, nullptr, path);
        if (!r) return ERROR_OUTOFMEMORY;
        SettingsTable::ClearValues(r);
        r->gone = !contentsOnly;
        r->fresh = contentsOnly;
        store.Changed();
    }
    if (contentsOnly) {
        OnShared(path, KEY_ALL_ACCESS, false, [](HKEY h) { return ::RegDeleteTreeW(h, nullptr); });
    } else if (tree) {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, path);
    } else {
        ::RegDeleteKeyW(HKEY_CURRENT_USER, path);
    }
    return ERROR_SUCCESS;
}

// Copies a name into a caller's buffer of `*chars` units (room for the terminator
// included), as the enumerations do.
template <class T>
LSTATUS HandName(const T* name, size_t n, T* out, LPDWORD chars) {
    if (!out || !chars) return ERROR_INVALID_PARAMETER;
    if (*chars <= n) return ERROR_MORE_DATA;
    memcpy(out, name, n * sizeof(T));
    out[n] = 0;
    *chars = static_cast<DWORD>(n);
    return ERROR_SUCCESS;
}

LSTATUS EnumKey(const Target& t, DWORD index, WideText& name) {
    Buffer<wchar_t> names;
    Subkeys(*t.store, t.path, names);
    SortNames(names);
    const wchar_t* item = Item(names, index);
    if (!item) return ERROR_NO_MORE_ITEMS;
    name.Add(item);
    return name.ok() ? ERROR_SUCCESS : ERROR_OUTOFMEMORY;
}

void NoClass(LPVOID cls, LPDWORD classChars, bool wide, PFILETIME written) {
    if (cls && classChars && *classChars) {
        if (wide)
            *static_cast<wchar_t*>(cls) = 0;
        else
            *static_cast<char*>(cls) = 0;
    }
    if (classChars) *classChars = 0;
    if (written) *written = FILETIME{0, 0};
}

// The value `index` of a served key, or of the shared key at a root path.
LSTATUS EnumValue(const Target& t, DWORD index, WideText& name, Found& found) {
    if (Classify(t.path) != Place::kServed) {
        return OnShared(t.path, KEY_QUERY_VALUE, false, [&](HKEY h) {
            DWORD nameMax = 0, dataMax = 0;
            LSTATUS r = ::RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, &nameMax, &dataMax, nullptr, nullptr);
            if (r != ERROR_SUCCESS) return r;
            Buffer<wchar_t> n;
            uint8_t* at = found.data.Extend(dataMax + 2);
            if (!n.Extend(nameMax + 2) || !at) return static_cast<LSTATUS>(ERROR_OUTOFMEMORY);
            DWORD chars = nameMax + 2, bytes = dataMax + 2;
            r = ::RegEnumValueW(h, index, n.data(), &chars, nullptr, &found.type, at, &bytes);
            if (r == ERROR_SUCCESS) {
                name.Add(n.data(), chars);
                found.data.Truncate(bytes);
            }
            return r;
        });
    }
    const LSTATUS ensured = EnsureRecord(*t.store, t.path);
    if (ensured != ERROR_SUCCESS) return ensured;
    StoreLock hold(*t.store);
    SettingsSection* r = Record(t.store->table(), t.path);
    const SettingsValue* v = r ? r->values : nullptr;
    for (DWORD i = 0; v && i < index; ++i) v = v->next;
    if (!v) return ERROR_NO_MORE_ITEMS;
    name.Add(v->name);
    found.type = v->type;
    found.data.Append(v->data, v->size);
    return name.ok() && found.data.ok() ? ERROR_SUCCESS : ERROR_OUTOFMEMORY;
}

struct KeyInfo {
    DWORD subkeys = 0, subkeyChars = 0, values = 0, valueNameChars = 0, valueBytes = 0;
};

LSTATUS Info(const Target& t, KeyInfo& info) {
    Buffer<wchar_t> names;
    Subkeys(*t.store, t.path, names);
    info.subkeys = Count(names, &info.subkeyChars);
    if (Classify(t.path) != Place::kServed) {
        return OnShared(t.path, KEY_QUERY_VALUE, false, [&](HKEY h) {
            return ::RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      &info.values, &info.valueNameChars, &info.valueBytes, nullptr,
                                      nullptr);
        });
    }
    const LSTATUS ensured = EnsureRecord(*t.store, t.path);
    if (ensured != ERROR_SUCCESS) return ensured;
    StoreLock hold(*t.store);
    SettingsSection* r = Record(t.store->table(), t.path);
    for (const SettingsValue* v = r ? r->values : nullptr; v; v = v->next) {
        ++info.values;
        const DWORD chars = static_cast<DWORD>(wcslen(v->name));
        if (chars > info.valueNameChars) info.valueNameChars = chars;
        if (v->size > info.valueBytes) info.valueBytes = v->size;
    }
    return ERROR_SUCCESS;
}

// A served key `sub` below the target, opened for one call and closed after it.
class SubkeyScope {
public:
    // `sam` for a key opened; one made gets every right.
    SubkeyScope(const ServedLibrary* lib, HKEY key, const wchar_t* sub, bool create, REGSAM sam)
        : key_(key) {
        if (!sub || !*sub) return;
        status_ = create ? served::RegCreateKeyExW(lib, key, sub, 0, nullptr, 0, KEY_ALL_ACCESS,
                                                   nullptr, &opened_, nullptr)
                         : served::RegOpenKeyExW(lib, key, sub, 0, sam, &opened_);
        if (status_ == ERROR_SUCCESS) key_ = opened_;
    }
    ~SubkeyScope() {
        if (opened_) served::RegCloseKey(opened_);
    }
    SubkeyScope(const SubkeyScope&) = delete;
    SubkeyScope& operator=(const SubkeyScope&) = delete;
    LSTATUS status() const { return status_; }
    HKEY key() const { return key_; }

private:
    HKEY key_;
    HKEY opened_ = nullptr;
    LSTATUS status_ = ERROR_SUCCESS;
};

// RegGetValue's type filter: which RRF_RT_ bit a type answers to.
DWORD TypeFlag(DWORD type) {
    switch (type) {
        case REG_NONE:
            return RRF_RT_REG_NONE;
        case REG_SZ:
            return RRF_RT_REG_SZ;
        case REG_EXPAND_SZ:
            return RRF_RT_REG_EXPAND_SZ;
        case REG_BINARY:
            return RRF_RT_REG_BINARY;
        case REG_DWORD:
            return RRF_RT_REG_DWORD;
        case REG_MULTI_SZ:
            return RRF_RT_REG_MULTI_SZ;
        case REG_QWORD:
            return RRF_RT_REG_QWORD;
        default:
            return 0;
    }
}

// RegGetValue on a found value: the type filter, expansion and terminators, into `found`.
LSTATUS Shape(DWORD flags, Found& found) {
    DWORD type = found.type;
    if (type == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND)) {
        WideText text;
        text.Add(reinterpret_cast<const wchar_t*>(found.data.data()), found.data.size() / 2);
        const DWORD need = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
        Buffer<wchar_t> expanded;
        wchar_t* at = expanded.Extend(need ? need : 1);
        if (!at) return ERROR_OUTOFMEMORY;
        const DWORD got = need ? ExpandEnvironmentStringsW(text.c_str(), at, need) : 0;
        found.data.Clear();
        if (got == 0) {
            found.data.Append(reinterpret_cast<const uint8_t*>(L""), 2);
        } else {
            found.data.Append(reinterpret_cast<const uint8_t*>(at), got * 2);
        }
        type = REG_SZ;
        if ((flags & RRF_RT_ANY) == RRF_RT_REG_EXPAND_SZ) return ERROR_INVALID_PARAMETER;
        if (!(flags & (RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ))) return ERROR_UNSUPPORTED_TYPE;
    } else if (!(flags & TypeFlag(type)) && (flags & RRF_RT_ANY) != RRF_RT_ANY) {
        return ERROR_UNSUPPORTED_TYPE;
    }
    if ((type == REG_DWORD && found.data.size() != 4) ||
        (type == REG_QWORD && found.data.size() != 8)) {
        if ((flags & RRF_RT_ANY) != RRF_RT_ANY) return ERROR_DATATYPE_MISMATCH;
    }
    if (IsString(type)) {
        // A string the DSP gets is always terminated (a list twice).
        if (found.data.size() % 2) found.data.Truncate(found.data.size() - 1);
        const wchar_t* w = reinterpret_cast<const wchar_t*>(found.data.data());
        const size_t n = found.data.size() / 2;
        if (n == 0 || w[n - 1] != 0) found.data.Append(reinterpret_cast<const uint8_t*>(L""), 2);
        if (type == REG_MULTI_SZ) {
            const size_t m = found.data.size() / 2;
            const wchar_t* v = reinterpret_cast<const wchar_t*>(found.data.data());
            if (m < 2 || v[m - 2] != 0) found.data.Append(reinterpret_cast<const uint8_t*>(L""), 2);
        }
    }
    found.type = type;
    return found.data.ok() ? ERROR_SUCCESS : ERROR_OUTOFMEMORY;
}

LSTATUS GetValueShaped(const ServedLibrary* lib, HKEY key, const wchar_t* sub, const wchar_t* name,
                       DWORD flags, Found& found) {
    if (!(flags & RRF_RT_ANY)) return ERROR_INVALID_PARAMETER;
    SubkeyScope scope(lib, key, sub, false, KEY_READ);
    if (scope.status() != ERROR_SUCCESS) return scope.status();
    Target t(lib, scope.key());
    LSTATUS r = ERROR_INVALID_HANDLE;
    if (t.served) {
        r = GetValue(t, name, found);
    } else {
        // A real key: the real function, asked for the raw value and shaped the same way.
        DWORD type = 0, size = 0;
        r = ::RegQueryValueExW(scope.key(), name, nullptr, &type, nullptr, &size);
        if (r == ERROR_SUCCESS) {
            uint8_t* at = found.data.Extend(size ? size : 1);
            r = at ? ::RegQueryValueExW(scope.key(), name, nullptr, &type, at, &size)
                   : ERROR_OUTOFMEMORY;
            found.data.Truncate(size);
            found.type = type;
        }
    }
    return r == ERROR_SUCCESS ? Shape(flags, found) : r;
}

LSTATUS HandShaped(LSTATUS r, const Found& found, DWORD flags, LPDWORD type, PVOID data,
                   LPDWORD size) {
    if (r == ERROR_SUCCESS) {
        r = Hand(found.data.data(), static_cast<DWORD>(found.data.size()), found.type, type,
                 static_cast<LPBYTE>(data), size);
    }
    if (r == ERROR_UNSUPPORTED_TYPE) {
        // What the value is, though it is not handed over.
        if (type) *type = found.type;
        if (size) *size = static_cast<DWORD>(found.data.size());
    }
    if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA && (flags & RRF_ZEROONFAILURE) && data && size) {
        memset(data, 0, *size);
    }
    return r;
}

// Whether a call with `key` is this module's to answer.
bool Serves(const ServedLibrary* lib, HKEY key) {
    return (key == HKEY_CURRENT_USER && lib) || served::IsServedKey(key);
}

}  // namespace

namespace served {

bool IsServedKey(HKEY key) {
    ServedKey* k = Acquire(key);
    if (k) ReleaseKey(k);
    return k != nullptr;
}

LSTATUS RegOpenKeyExW(const ServedLibrary* lib, HKEY key, LPCWSTR sub, DWORD options, REGSAM sam,
                      PHKEY out) {
    Target t(lib, key);
    if (!t.served) return ::RegOpenKeyExW(key, sub, options, sam, out);
    return OpenBelow(t, sub, false, sam, options, out, nullptr);
}

LSTATUS RegOpenKeyExA(const ServedLibrary* lib, HKEY key, LPCSTR sub, DWORD options, REGSAM sam,
                      PHKEY out) {
    WideArgument wSub(sub);
    return served::RegOpenKeyExW(lib, key, wSub.get(), options, sam, out);
}

LSTATUS RegOpenKeyW(const ServedLibrary* lib, HKEY key, LPCWSTR sub, PHKEY out) {
    if (!out) return ERROR_INVALID_PARAMETER;
    if (!sub || !*sub) {
        *out = key;  // the same handle, as the old form answers
        return ERROR_SUCCESS;
    }
    return served::RegOpenKeyExW(lib, key, sub, 0, MAXIMUM_ALLOWED, out);
}

LSTATUS RegOpenKeyA(const ServedLibrary* lib, HKEY key, LPCSTR sub, PHKEY out) {
    WideArgument wSub(sub);
    return served::RegOpenKeyW(lib, key, wSub.get(), out);
}

LSTATUS RegCreateKeyExW(const ServedLibrary* lib, HKEY key, LPCWSTR sub, DWORD reserved, LPWSTR cls,
                        DWORD options, REGSAM sam, const SECURITY_ATTRIBUTES* security, PHKEY out,
                        LPDWORD disposition) {
    Target t(lib, key);
    if (!t.served) {
        return ::RegCreateKeyExW(key, sub, reserved, cls, options, sam,
                                 const_cast<SECURITY_ATTRIBUTES*>(security), out, disposition);
    }
    return OpenBelow(t, sub, true, sam, options, out, disposition);
}

LSTATUS RegCreateKeyExA(const ServedLibrary* lib, HKEY key, LPCSTR sub, DWORD reserved, LPSTR cls,
                        DWORD options, REGSAM sam, const SECURITY_ATTRIBUTES* security, PHKEY out,
                        LPDWORD disposition) {
    (void)cls;  // classes are not kept
    WideArgument wSub(sub);
    return served::RegCreateKeyExW(lib, key, wSub.get(), reserved, nullptr, options, sam, security,
                                   out, disposition);
}

LSTATUS RegCreateKeyW(const ServedLibrary* lib, HKEY key, LPCWSTR sub, PHKEY out) {
    if (!out) return ERROR_INVALID_PARAMETER;
    if (!sub || !*sub) {
        *out = key;
        return ERROR_SUCCESS;
    }
    return served::RegCreateKeyExW(lib, key, sub, 0, nullptr, 0, MAXIMUM_ALLOWED, nullptr, out,
                                   nullptr);
}

LSTATUS RegCreateKeyA(const ServedLibrary* lib, HKEY key, LPCSTR sub, PHKEY out) {
    WideArgument wSub(sub);
    return served::RegCreateKeyW(lib, key, wSub.get(), out);
}

LSTATUS RegCloseKey(HKEY key) {
    ServedKey* found = nullptr;
    if (reinterpret_cast<uintptr_t>(key) & 1) {
        KeysLock hold;
        for (ServedKey** p = &gKeys; *p; p = &(*p)->next) {
            if (HandleOf(*p) == key) {
                found = *p;
                *p = found->next;
                break;
            }
        }
    }
    if (!found) return ::RegCloseKey(key);
    ReleaseKey(found);
    return ERROR_SUCCESS;
}

LSTATUS RegFlushKey(HKEY key) {
    // The store's file is brought up to date by its effect; the shared place flushes itself.
    return IsServedKey(key) ? ERROR_SUCCESS : ::RegFlushKey(key);
}

LSTATUS RegDeleteKeyW(const ServedLibrary* lib, HKEY key, LPCWSTR sub) {
    Target t(lib, key);
    if (!t.served) return ::RegDeleteKeyW(key, sub);
    if (!sub) return ERROR_INVALID_PARAMETER;
    WideText full;
    if (!Join(t.path, sub, full)) return ERROR_OUTOFMEMORY;
    if (Classify(full.c_str()) != Place::kServed) {
        return ::RegDeleteKeyW(HKEY_CURRENT_USER, full.c_str());
    }
    return DeleteKeyAt(*t.store, full.c_str(), false, false);
}

LSTATUS RegDeleteKeyA(const ServedLibrary* lib, HKEY key, LPCSTR sub) {
    WideArgument wSub(sub);
    return served::RegDeleteKeyW(lib, key, wSub.get());
}

LSTATUS RegDeleteKeyExW(const ServedLibrary* lib, HKEY key, LPCWSTR sub, REGSAM sam,
                        DWORD reserved) {
    if (!Serves(lib, key)) {
        return ::RegDeleteKeyExW(key, sub, sam, reserved);
    }
    return served::RegDeleteKeyW(lib, key, sub);
}

LSTATUS RegDeleteKeyExA(const ServedLibrary* lib, HKEY key, LPCSTR sub, REGSAM sam,
                        DWORD reserved) {
    WideArgument wSub(sub);
    return served::RegDeleteKeyExW(lib, key, wSub.get(), sam, reserved);
}

LSTATUS RegDeleteTreeW(const ServedLibrary* lib, HKEY key, LPCWSTR sub) {
    Target t(lib, key);
    if (!t.served) return ::RegDeleteTreeW(key, sub);
    WideText full;
    if (!Join(t.path, sub, full)) return ERROR_OUTOFMEMORY;
    if (Classify(full.c_str()) != Place::kServed) {
        return OnShared(full.c_str(), KEY_ALL_ACCESS, false,
                        [&](HKEY h) { return ::RegDeleteTreeW(h, nullptr); });
    }
    return DeleteKeyAt(*t.store, full.c_str(), true, !sub || !*sub);
}

LSTATUS RegDeleteTreeA(const ServedLibrary* lib, HKEY key, LPCSTR sub) {
    WideArgument wSub(sub);
    return served::RegDeleteTreeW(lib, key, wSub.get());
}

LSTATUS RegDeleteValueW(const ServedLibrary* lib, HKEY key, LPCWSTR name) {
    Target t(lib, key);
    if (!t.served) return ::RegDeleteValueW(key, name);
    return DeleteValue(t, name);
}

LSTATUS RegDeleteValueA(const ServedLibrary* lib, HKEY key, LPCSTR name) {
    WideArgument wName(name);
    return served::RegDeleteValueW(lib, key, wName.get());
}

LSTATUS RegDeleteKeyValueW(const ServedLibrary* lib, HKEY key, LPCWSTR sub, LPCWSTR name) {
    if (!Serves(lib, key)) {
        return ::RegDeleteKeyValueW(key, sub, name);
    }
    SubkeyScope scope(lib, key, sub, false, KEY_SET_VALUE);
    if (scope.status() != ERROR_SUCCESS) return scope.status();
    return served::RegDeleteValueW(lib, scope.key(), name);
}

LSTATUS RegDeleteKeyValueA(const ServedLibrary* lib, HKEY key, LPCSTR sub, LPCSTR name) {
    WideArgument wSub(sub), wName(name);
    return served::RegDeleteKeyValueW(lib, key, wSub.get(), wName.get());
}

LSTATUS RegQueryValueExW(const ServedLibrary* lib, HKEY key, LPCWSTR name, LPDWORD reserved,
                         LPDWORD type, LPBYTE data, LPDWORD size) {
    Target t(lib, key);
    if (!t.served) return ::RegQueryValueExW(key, name, reserved, type, data, size);
    if (data && !size) return ERROR_INVALID_PARAMETER;
    Found found;
    const LSTATUS r = GetValue(t, name, found);
    if (r != ERROR_SUCCESS) return r;
    return Hand(found.data.data(), static_cast<DWORD>(found.data.size()), found.type, type, data,
                size);
}

LSTATUS RegQueryValueExA(const ServedLibrary* lib, HKEY key, LPCSTR name, LPDWORD reserved,
                         LPDWORD type, LPBYTE data, LPDWORD size) {
    Target t(lib, key);
    if (!t.served) return ::RegQueryValueExA(key, name, reserved, type, data, size);
    if (data && !size) return ERROR_INVALID_PARAMETER;
    WideArgument wName(name);
    Found found;
    const LSTATUS r = GetValue(t, wName.get(), found);
    if (r != ERROR_SUCCESS) return r;
    if (!IsString(found.type)) {
        return Hand(found.data.data(), static_cast<DWORD>(found.data.size()), found.type, type,
                    data, size);
    }
    Buffer<uint8_t> ansi;
    ToAnsiData(found, ansi);
    return Hand(ansi.data(), static_cast<DWORD>(ansi.size()), found.type, type, data, size);
}

namespace {

// What the old RegQueryValue forms answer: the default value of the key `sub` names (an
// empty string when it has none), handed in the caller's bytes, as wide text or ANSI.
LSTATUS QueryDefaultValue(const ServedLibrary* lib, HKEY key, LPCWSTR sub, bool ansi,
                          LPBYTE data, PLONG size) {
    SubkeyScope scope(lib, key, sub, false, KEY_QUERY_VALUE);
    if (scope.status() != ERROR_SUCCESS) return scope.status();
    Target t(lib, scope.key());
    Found found;
    LSTATUS r = t.served ? GetValue(t, L"", found) : ERROR_INVALID_HANDLE;
    if (r == ERROR_FILE_NOT_FOUND) {
        // No default value: an empty string, as the old form answers.
        found.data.Clear();
        found.data.Append(reinterpret_cast<const uint8_t*>(L""), 2);
        r = ERROR_SUCCESS;
    }
    if (r != ERROR_SUCCESS) return r;
    Buffer<uint8_t> converted;
    if (ansi) ToAnsiData(found, converted);
    const Buffer<uint8_t>& bytes = ansi ? converted : found.data;
    DWORD room = size ? static_cast<DWORD>(*size) : 0;
    r = Hand(bytes.data(), static_cast<DWORD>(bytes.size()), found.type, nullptr, data,
             size ? &room : nullptr);
    if (size) *size = static_cast<LONG>(room);
    return r;
}

}  // namespace

LSTATUS RegQueryValueW(const ServedLibrary* lib, HKEY key, LPCWSTR sub, LPWSTR data, PLONG size) {
    if (!Serves(lib, key)) {
        return ::RegQueryValueW(key, sub, data, size);
    }
    return QueryDefaultValue(lib, key, sub, false, reinterpret_cast<LPBYTE>(data), size);
}

LSTATUS RegQueryValueA(const ServedLibrary* lib, HKEY key, LPCSTR sub, LPSTR data, PLONG size) {
    if (!Serves(lib, key)) {
        return ::RegQueryValueA(key, sub, data, size);
    }
    WideArgument wSub(sub);
    return QueryDefaultValue(lib, key, wSub.get(), true, reinterpret_cast<LPBYTE>(data), size);
}

LSTATUS RegGetValueW(const ServedLibrary* lib, HKEY key, LPCWSTR sub, LPCWSTR name, DWORD flags,
                     LPDWORD type, PVOID data, LPDWORD size) {
    if (!Serves(lib, key)) {
        return ::RegGetValueW(key, sub, name, flags, type, data, size);
    }
    if (data && !size) return ERROR_INVALID_PARAMETER;
    Found found;
    const LSTATUS r = GetValueShaped(lib, key, sub, name, flags, found);
    return HandShaped(r, found, flags, type, data, size);
}

LSTATUS RegGetValueA(const ServedLibrary* lib, HKEY key, LPCSTR sub, LPCSTR name, DWORD flags,
                     LPDWORD type, PVOID data, LPDWORD size) {
    if (!Serves(lib, key)) {
        return ::RegGetValueA(key, sub, name, flags, type, data, size);
    }
    if (data && !size) return ERROR_INVALID_PARAMETER;
    WideArgument wSub(sub), wName(name);
    Found found;
    LSTATUS r = GetValueShaped(lib, key, wSub.get(), wName.get(), flags, found);
    if (r == ERROR_SUCCESS && IsString(found.type)) {
        Buffer<uint8_t> ansi;
        ToAnsiData(found, ansi);
        found.data.Clear();
        found.data.Append(ansi.data(), ansi.size());
    }
    return HandShaped(r, found, flags, type, data, size);
}

LSTATUS RegQueryMultipleValuesW(const ServedLibrary* lib, HKEY key, PVALENTW list, DWORD count,
                                LPWSTR buffer, LPDWORD size) {
    Target t(lib, key);
    if (!t.served) return ::RegQueryMultipleValuesW(key, list, count, buffer, size);
    if (!list || !size) return ERROR_INVALID_PARAMETER;
    DWORD total = 0;
    for (DWORD pass = 0; pass < 2; ++pass) {
        uint8_t* at = reinterpret_cast<uint8_t*>(buffer);
        for (DWORD i = 0; i < count; ++i) {
            Found found;
            if (GetValue(t, list[i].ve_valuename, found) != ERROR_SUCCESS) return ERROR_CANTREAD;
            const DWORD n = static_cast<DWORD>(found.data.size());
            if (pass == 0) {
                total += n;
                continue;
            }
            list[i].ve_valuelen = n;
            list[i].ve_type = found.type;
            list[i].ve_valueptr = reinterpret_cast<DWORD_PTR>(at);
            if (n) memcpy(at, found.data.data(), n);
            at += n;
        }
        if (pass == 0 && (!buffer || *size < total)) {
            *size = total;
            return ERROR_MORE_DATA;
        }
    }
    *size = total;
    return ERROR_SUCCESS;
}

LSTATUS RegQueryMultipleValuesA(const ServedLibrary* lib, HKEY key, PVALENTA list, DWORD count,
                                LPSTR buffer, LPDWORD size) {
    Target t(lib, key);
    if (!t.served) return ::RegQueryMultipleValuesA(key, list, count, buffer, size);
    if (!list || !size) return ERROR_INVALID_PARAMETER;
    DWORD total = 0;
    for (DWORD pass = 0; pass < 2; ++pass) {
        uint8_t* at = reinterpret_cast<uint8_t*>(buffer);
        for (DWORD i = 0; i < count; ++i) {
            WideArgument name(list[i].ve_valuename);
            Found found;
            if (GetValue(t, name.get(), found) != ERROR_SUCCESS) return ERROR_CANTREAD;
            Buffer<uint8_t> ansi;
            if (IsString(found.type)) ToAnsiData(found, ansi);
            const Buffer<uint8_t>& bytes = IsString(found.type) ? ansi : found.data;
            const DWORD n = static_cast<DWORD>(bytes.size());
            if (pass == 0) {
                total += n;
                continue;
            }
            list[i].ve_valuelen = n;
            list[i].ve_type = found.type;
            list[i].ve_valueptr = reinterpret_cast<DWORD_PTR>(at);
            if (n) memcpy(at, bytes.data(), n);
            at += n;
        }
        if (pass == 0 && (!buffer || *size < total)) {
            *size = total;
            return ERROR_MORE_DATA;
        }
    }
    *size = total;
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(const ServedLibrary* lib, HKEY key, LPCWSTR name, DWORD reserved, DWORD type,
                       const BYTE* data, DWORD size) {
    Target t(lib, key);
    if (!t.served) return ::RegSetValueExW(key, name, reserved, type, data, size);
    return SetValue(t, name, type, data, size);
}

LSTATUS RegSetValueExA(const ServedLibrary* lib, HKEY key, LPCSTR name, DWORD reserved, DWORD type,
                       const BYTE* data, DWORD size) {
    Target t(lib, key);
    if (!t.served) return ::RegSetValueExA(key, name, reserved, type, data, size);
    WideArgument wName(name);
    if (!IsString(type) || !data) return SetValue(t, wName.get(), type, data, size);
    // Strings are kept wide, as Windows keeps them.
    WideText wide;
    if (!AnsiToWide(reinterpret_cast<const char*>(data), size, wide)) wide.Clear();
    const DWORD bytes = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
    return SetValue(t, wName.get(), type, reinterpret_cast<const BYTE*>(wide.c_str()), bytes);
}

LSTATUS RegSetValueW(const ServedLibrary* lib, HKEY key, LPCWSTR sub, DWORD type, LPCWSTR data,
                     DWORD size) {
    if (!Serves(lib, key)) {
        return ::RegSetValueW(key, sub, type, data, size);
    }
    if (type != REG_SZ || !data) return ERROR_INVALID_PARAMETER;
    SubkeyScope scope(lib, key, sub, true, 0);
    if (scope.status() != ERROR_SUCCESS) return scope.status();
    const DWORD bytes = static_cast<DWORD>((wcslen(data) + 1) * sizeof(wchar_t));
    return served::RegSetValueExW(lib, scope.key(), L"", 0, REG_SZ,
                                  reinterpret_cast<const BYTE*>(data), bytes);
}

LSTATUS RegSetValueA(const ServedLibrary* lib, HKEY key, LPCSTR sub, DWORD type, LPCSTR data,
                     DWORD size) {
    if (!Serves(lib, key)) {
        return ::RegSetValueA(key, sub, type, data, size);
    }
    WideArgument wSub(sub), wData(data);
    return served::RegSetValueW(lib, key, wSub.get(), type, wData.get(), size);
}

LSTATUS RegSetKeyValueW(const ServedLibrary* lib, HKEY key, LPCWSTR sub, LPCWSTR name, DWORD type,
                        LPCVOID data, DWORD size) {
    if (!Serves(lib, key)) {
        return ::RegSetKeyValueW(key, sub, name, type, data, size);
    }
    SubkeyScope scope(lib, key, sub, true, 0);
    if (scope.status() != ERROR_SUCCESS) return scope.status();
    return served::RegSetValueExW(lib, scope.key(), name, 0, type, static_cast<const BYTE*>(data),
                                  size);
}

LSTATUS RegSetKeyValueA(const ServedLibrary* lib, HKEY key, LPCSTR sub, LPCSTR name, DWORD type,
                        LPCVOID data, DWORD size) {
    if (!Serves(lib, key)) {
        return ::RegSetKeyValueA(key, sub, name, type, data, size);
    }
    WideArgument wSub(sub);
    SubkeyScope scope(lib, key, wSub.get(), true, 0);
    if (scope.status() != ERROR_SUCCESS) return scope.status();
    return served::RegSetValueExA(lib, scope.key(), name, 0, type, static_cast<const BYTE*>(data),
                                  size);
}

LSTATUS RegEnumKeyExW(const ServedLibrary* lib, HKEY key, DWORD index, LPWSTR name, LPDWORD chars,
                      LPDWORD reserved, LPWSTR cls, LPDWORD classChars, PFILETIME written) {
    Target t(lib, key);
    if (!t.served) {
        return ::RegEnumKeyExW(key, index, name, chars, reserved, cls, classChars, written);
    }
    WideText found;
    const LSTATUS r = EnumKey(t, index, found);
    if (r != ERROR_SUCCESS) return r;
    NoClass(cls, classChars, true, written);
    return HandName(found.c_str(), found.size(), name, chars);
}

LSTATUS RegEnumKeyExA(const ServedLibrary* lib, HKEY key, DWORD index, LPSTR name, LPDWORD chars,
                      LPDWORD reserved, LPSTR cls, LPDWORD classChars, PFILETIME written) {
    Target t(lib, key);
    if (!t.served) {
        return ::RegEnumKeyExA(key, index, name, chars, reserved, cls, classChars, written);
    }
    WideText found;
    const LSTATUS r = EnumKey(t, index, found);
    if (r != ERROR_SUCCESS) return r;
    Buffer<char> ansi;
    WideToAnsi(found.c_str(), found.size(), ansi);
    NoClass(cls, classChars, false, written);
    return HandName(ansi.data() ? ansi.data() : "", ansi.size(), name, chars);
}

LSTATUS RegEnumKeyW(const ServedLibrary* lib, HKEY key, DWORD index, LPWSTR name, DWORD chars) {
    return served::RegEnumKeyExW(lib, key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS RegEnumKeyA(const ServedLibrary* lib, HKEY key, DWORD index, LPSTR name, DWORD chars) {
    return served::RegEnumKeyExA(lib, key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS RegEnumValueW(const ServedLibrary* lib, HKEY key, DWORD index, LPWSTR name, LPDWORD chars,
                      LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
    Target t(lib, key);
    if (!t.served) return ::RegEnumValueW(key, index, name, chars, reserved, type, data, size);
    if (data && !size) return ERROR_INVALID_PARAMETER;
    WideText found;
    Found value;
    const LSTATUS r = EnumValue(t, index, found, value);
    if (r != ERROR_SUCCESS) return r;
    const LSTATUS named = HandName(found.c_str(), found.size(), name, chars);
    if (named != ERROR_SUCCESS) return named;
    return Hand(value.data.data(), static_cast<DWORD>(value.data.size()), value.type, type, data,
                size);
}

LSTATUS RegEnumValueA(const ServedLibrary* lib, HKEY key, DWORD index, LPSTR name, LPDWORD chars,
                      LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size) {
    Target t(lib, key);
    if (!t.served) return ::RegEnumValueA(key, index, name, chars, reserved, type, data, size);
    if (data && !size) return ERROR_INVALID_PARAMETER;
    WideText found;
    Found value;
    const LSTATUS r = EnumValue(t, index, found, value);
    if (r != ERROR_SUCCESS) return r;
    Buffer<char> ansiName;
    WideToAnsi(found.c_str(), found.size(), ansiName);
    const LSTATUS named =
        HandName(ansiName.data() ? ansiName.data() : "", ansiName.size(), name, chars);
    if (named != ERROR_SUCCESS) return named;
    if (!IsString(value.type)) {
        return Hand(value.data.data(), static_cast<DWORD>(value.data.size()), value.type, type,
                    data, size);
    }
    Buffer<uint8_t> ansi;
    ToAnsiData(value, ansi);
    return Hand(ansi.data(), static_cast<DWORD>(ansi.size()), value.type, type, data, size);
}

LSTATUS RegQueryInfoKeyW(const ServedLibrary* lib, HKEY key, LPWSTR cls, LPDWORD classChars,
                         LPDWORD reserved, LPDWORD subkeys, LPDWORD subkeyChars, LPDWORD classMax,
                         LPDWORD values, LPDWORD valueNameChars, LPDWORD valueBytes,
                         LPDWORD security, PFILETIME written) {
    Target t(lib, key);
    if (!t.served) {
        return ::RegQueryInfoKeyW(key, cls, classChars, reserved, subkeys, subkeyChars, classMax,
                                  values, valueNameChars, valueBytes, security, written);
    }
    KeyInfo info;
    const LSTATUS r = Info(t, info);
    if (r != ERROR_SUCCESS) return r;
    NoClass(cls, classChars, true, written);
    if (subkeys) *subkeys = info.subkeys;
    if (subkeyChars) *subkeyChars = info.subkeyChars;
    if (classMax) *classMax = 0;
    if (values) *values = info.values;
    if (valueNameChars) *valueNameChars = info.valueNameChars;
    if (valueBytes) *valueBytes = info.valueBytes;
    if (security) *security = 0;
    return ERROR_SUCCESS;
}

LSTATUS RegQueryInfoKeyA(const ServedLibrary* lib, HKEY key, LPSTR cls, LPDWORD classChars,
                         LPDWORD reserved, LPDWORD subkeys, LPDWORD subkeyChars, LPDWORD classMax,
                         LPDWORD values, LPDWORD valueNameChars, LPDWORD valueBytes,
                         LPDWORD security, PFILETIME written) {
    Target t(lib, key);
    if (!t.served) {
        return ::RegQueryInfoKeyA(key, cls, classChars, reserved, subkeys, subkeyChars, classMax,
                                  values, valueNameChars, valueBytes, security, written);
    }
    if (cls && classChars && *classChars) *cls = 0;
    return served::RegQueryInfoKeyW(lib, key, nullptr, classChars, reserved, subkeys, subkeyChars,
                                    classMax, values, valueNameChars, valueBytes, security,
                                    written);
}

HKEY SharedHandle(HKEY key) {
    ServedKey* k = Acquire(key);
    if (!k) return key;
    HKEY shared;
    {
        KeysLock hold;
        shared = k->shared;
    }
    if (!shared) {
        HKEY opened = HKEY_CURRENT_USER;
        if (*k->path && ::RegOpenKeyExW(HKEY_CURRENT_USER, k->path, 0, MAXIMUM_ALLOWED, &opened) !=
                            ERROR_SUCCESS) {
            opened = nullptr;
        }
        KeysLock hold;
        if (!k->shared) {
            k->shared = opened;
        } else if (opened && opened != HKEY_CURRENT_USER) {
            ::RegCloseKey(opened);  // another call opened it meanwhile
        }
        shared = k->shared;
    }
    ReleaseKey(k);
    return shared;
}

void DropKeysOf(const void* owner) {
    ServedKey* dropped = nullptr;
    {
        KeysLock hold;
        for (ServedKey** p = &gKeys; *p;) {
            ServedKey* k = *p;
            if (k->owner == owner) {
                *p = k->next;
                k->next = dropped;
                dropped = k;
            } else {
                p = &k->next;
            }
        }
    }
    while (dropped) {
        ServedKey* next = dropped->next;
        ReleaseKey(dropped);
        dropped = next;
    }
}

}  // namespace served
