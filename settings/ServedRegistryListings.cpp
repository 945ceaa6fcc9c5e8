// The registry functions of ServedSettings.h that list a key's subkeys and values and tell
// what it holds, on the keys of ServedRegistry.cpp (see ServedRegistry.h).
#include <cwchar>

#include "settings/ServedRegistry.h"

namespace registry {

namespace {

// Sorts a name list as the registry lists subkeys: by name, without case.
void SortNames(Buffer<wchar_t>& names) {
    // The items point into `names` itself, so the list must stay as it is until the sorted copy is
    // finished.
    Buffer<const wchar_t*> items;
    for (size_t at = 0; at < names.size(); at += wcslen(names.data() + at) + 1) {
        items.Push(names.data() + at);
    }
    // When the pointers could not all be stored, the names keep the order they came in and the
    // caller is not told.
    if (!items.ok()) return;
    const size_t n = items.size();
    // An insertion sort: each item moves left while its left neighbour is greater, so "b", "A",
    // "c" becomes "A", "b", "c". Equal names stay in place. The comparison is ordinal, so the
    // order does not depend on the user's locale.
    for (size_t i = 1; i < n; ++i) {
        for (size_t j = i; j > 0; --j) {
            const wchar_t* a = items.data()[j - 1];
            const wchar_t* b = items.data()[j];
            if (CompareStringOrdinal(a, -1, b, -1, TRUE) != CSTR_GREATER_THAN) break;
            items.data()[j - 1] = b;
            items.data()[j] = a;
        }
    }
    // The result is built aside because clearing `names` first would destroy the text the items
    // point to. The extra unit in each length carries the terminator along.
    Buffer<wchar_t> sorted;
    for (size_t i = 0; i < n; ++i) sorted.Append(items.data()[i], wcslen(items.data()[i]) + 1);
    if (!sorted.ok()) return;
    names.Clear();
    names.Append(sorted.data(), sorted.size());
}

// The item `index` of a name list; null past the end.
const wchar_t* Item(const Buffer<wchar_t>& list, DWORD index) {
    // The list is packed and has no table of offsets, so it is walked from the start: in "ab", "c"
    // the index 1 is reached by stepping from 0 to 3. The pointer returned lies in `list` and
    // lasts only while that is unchanged.
    DWORD i = 0;
    for (size_t at = 0; at < list.size(); ++i) {
        const wchar_t* item = list.data() + at;
        if (i == index) return item;
        at += wcslen(item) + 1;
    }
    return nullptr;
}

// The number of names, with the length of the longest, without its terminator, in `longest` when
// that is given. "ab", "c" gives 2 and 2; an empty list gives 0 and 0.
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

// Copies a name into a caller's buffer of `*chars` units (room for the terminator
// included), as the enumerations do.
template <class T>
LSTATUS HandName(const T* name, size_t n, T* out, LPDWORD chars) {
    if (!out || !chars) return ERROR_INVALID_PARAMETER;
    // A name of 3 units needs `*chars` of at least 4. A buffer too small is left untouched, and so
    // is `*chars`; on success `*chars` becomes the length without the terminator.
    if (*chars <= n) return ERROR_MORE_DATA;
    memcpy(out, name, n * sizeof(T));
    out[n] = 0;
    *chars = static_cast<DWORD>(n);
    return ERROR_SUCCESS;
}

// The merged list is built and sorted anew for each index, so nothing is kept between calls. A
// subkey made or deleted during a caller's loop therefore shifts the indexes after it. Sorting is
// what mixes the store's names with the shared place's, which Subkeys puts last.
LSTATUS EnumKey(const Target& t, DWORD index, WideText& name) {
    Buffer<wchar_t> names;
    Subkeys(*t.store, t.path, names);
    SortNames(names);
    const wchar_t* item = Item(names, index);
    if (!item) return ERROR_NO_MORE_ITEMS;
    name.Add(item);
    return name.ok() ? ERROR_SUCCESS : ERROR_OUTOFMEMORY;
}

// No class or write time is kept for these keys, so callers get an empty class and a zero time.
// `wide` tells whether the terminator written to `cls` is two bytes or one.
void NoClass(LPVOID cls, LPDWORD classChars, bool wide, PFILETIME written) {
    // The caller's capacity is tested here, before `*classChars` is overwritten with the length 0.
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
            // `found.data` takes the largest size any value of the key needs, and is cut to the
            // bytes really read once the value is in.
            uint8_t* at = found.data.Extend(dataMax + 2);
            // The cast gives the lambda's returns one type, as its deduced return type requires.
            // `nameMax` does not count a terminator, hence the extra room in `n`.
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
    // EnsureRecord takes the store's lock itself, so it runs before the lock below. The record is
    // then looked up afresh, since another call may have changed the table in between; a record no
    // longer there lists as having no values.
    const LSTATUS ensured = EnsureRecord(*t.store, t.path);
    if (ensured != ERROR_SUCCESS) return ensured;
    StoreLock hold(*t.store);
    SettingsSection* r = Record(t.store->table(), t.path);
    const SettingsValue* v = r ? r->values : nullptr;
    // Values are numbered in the order of the record's list, without sorting.
    for (DWORD i = 0; v && i < index; ++i) v = v->next;
    if (!v) return ERROR_NO_MORE_ITEMS;
    // Name and data are copied while the lock is held, because the value belongs to the store and
    // may go once it is released.
    name.Add(v->name);
    found.type = v->type;
    found.data.Append(v->data, v->size);
    return name.ok() && found.data.ok() ? ERROR_SUCCESS : ERROR_OUTOFMEMORY;
}

// The lengths are maxima in wide characters without terminators, and `valueBytes` is the largest
// data size. They must start at zero, as Info counts and compares upwards from there.
struct KeyInfo {
    DWORD subkeys = 0, subkeyChars = 0, values = 0, valueNameChars = 0, valueBytes = 0;
};

// Subkeys are counted from the merged list, unsorted because order changes neither figure. They
// and the values are read under separate holds of the store's lock, so a change by another thread
// may show in one and not the other.
LSTATUS Info(const Target& t, KeyInfo& info) {
    Buffer<wchar_t> names;
    Subkeys(*t.store, t.path, names);
    info.subkeys = Count(names, &info.subkeyChars);
    if (Classify(t.path) != Place::kServed) {
        // Only the value figures are asked of the shared key: its own subkey count would leave out
        // keys that only the store holds.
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

}  // namespace

}  // namespace registry

namespace served {

using namespace registry;

// `t` keeps a reference to the key until the return, so a close on another thread cannot free the
// path in use. The class and time are filled before the name, so they are set even when the name
// does not fit.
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

// The name is measured after conversion, so `*chars` counts bytes: one double-byte character has
// length 2 and needs room for 3.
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
    // An empty conversion may have no buffer at all, so "" stands in for it.
    return HandName(ansi.data() ? ansi.data() : "", ansi.size(), name, chars);
}

// `chars` is this function's own copy, so the length written back is dropped and the caller has
// only the terminator to go by.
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
    // Listing a served key's values has a side effect: the first time, EnumValue copies the shared
    // key's values into the store.
    const LSTATUS r = EnumValue(t, index, found, value);
    if (r != ERROR_SUCCESS) return r;
    // The name goes first: if it does not fit, type, data and size are not touched. If the data
    // then does not fit, the name and its length have already been handed over.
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
    // Only strings are converted. The bytes of other types, such as REG_DWORD, would be corrupted
    // by it and go out as they are.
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
    // The caller's outputs are written only from here on, so a failed query leaves them all as
    // they were.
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
    // The class is emptied here, as one byte, and null is passed on in its place, because the W
    // function would write a two-byte terminator. This has to come before that call, which sets
    // `*classChars` to 0.
    if (cls && classChars && *classChars) *cls = 0;
    return served::RegQueryInfoKeyW(lib, key, nullptr, classChars, reserved, subkeys, subkeyChars,
                                    classMax, values, valueNameChars, valueBytes, security,
                                    written);
}

}  // namespace served
