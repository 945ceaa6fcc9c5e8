// The registry functions of ServedSettings.h that open, make, close and delete keys, and
// the keys' handles, places and records that the values and listings are served on (see
// ServedRegistry.h).
#include <cwchar>

#include "settings/ServedRegistry.h"

namespace registry {

struct ServedKey {
    volatile LONG refs;    // the table's, and one for each call using it
    SettingsStore* store;  // one reference
    const void* owner;     // the library it was opened for
    wchar_t* path;         // under HKEY_CURRENT_USER, "" for the key itself
    HKEY shared;           // the shared key, for the functions only forwarded; under gKeysLock
    ServedKey* next;
};

namespace {

// Vendors under HKEY_CURRENT_USER\Software whose keys are the system's, the desktop's or
// the compatibility layer's: a DSP that reads them (a folder, a locale) must see this
// machine's, never a copy another machine's project carried.
const wchar_t* const kSharedVendors[] = {L"Microsoft", L"Classes", L"Policies", L"Wine",
                                         L"Wow6432Node"};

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
        if (SharedSettingsWritable() &&
            ::RegCreateKeyExW(HKEY_CURRENT_USER, full.c_str(), 0, nullptr, 0, KEY_READ, nullptr,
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
    // A probe keeps the DSP's deletions in the store alone (see ProbeWatch.h).
    if (!SharedSettingsWritable()) return ERROR_SUCCESS;
    if (contentsOnly) {
        OnShared(path, KEY_ALL_ACCESS, false, [](HKEY h) { return ::RegDeleteTreeW(h, nullptr); });
    } else if (tree) {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, path);
    } else {
        ::RegDeleteKeyW(HKEY_CURRENT_USER, path);
    }
    return ERROR_SUCCESS;
}

}  // namespace

Target::Target(const ServedLibrary* lib, HKEY h) {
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

Target::~Target() {
    if (key) ReleaseKey(key);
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

SettingsSection* Record(SettingsTable& table, const wchar_t* path) {
    return table.Find(SettingsKind::kRegistry, nullptr, path);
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

// Whether a call with `key` is this module's to answer.
bool Serves(const ServedLibrary* lib, HKEY key) {
    return (key == HKEY_CURRENT_USER && lib) || served::IsServedKey(key);
}

}  // namespace registry

namespace served {

using namespace registry;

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
