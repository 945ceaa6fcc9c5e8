// The registry functions of ServedSettings.h that read, write and delete values, on the
// keys of ServedRegistry.cpp (see ServedRegistry.h).
#include <cwchar>

#include "settings/ServedRegistry.h"

namespace registry {

namespace {

// The value `name` of the key: ERROR_SUCCESS with `found` filled, ERROR_FILE_NOT_FOUND,
// or another error.
LSTATUS GetValue(const Target& t, const wchar_t* name, Found& found) {
    // The DSP's name, copied before any lock.
    WideText copy;
    // A null name is replaced before the copy, so the table lookup and the Windows calls below get
    // a string in either case.
    copy.Add(name ? name : L"");
    if (!copy.ok()) return ERROR_OUTOFMEMORY;
    const wchar_t* n = copy.c_str();
    // A path that is not served goes to the shared place alone: no record is made for it and the
    // store's lock is not taken.
    if (Classify(t.path) != Place::kServed) {
        return OnShared(t.path, KEY_QUERY_VALUE, false, [&](HKEY h) {
            DWORD type = 0, size = 0;
            LSTATUS r = ::RegQueryValueExW(h, n, nullptr, &type, nullptr, &size);
            for (int attempt = 0; r == ERROR_SUCCESS && attempt < 4; ++attempt) {
                found.data.Clear();
                // An empty value still asks for one byte, so that a null `at` means only that
                // memory ran out. A null data pointer would also turn the read below into a mere
                // size query. Truncate then cuts the buffer back to what was read.
                uint8_t* at = found.data.Extend(size ? size : 1);
                if (!at) return static_cast<LSTATUS>(ERROR_OUTOFMEMORY);
                DWORD got = size;
                r = ::RegQueryValueExW(h, n, nullptr, &type, at, &got);
                // The value grew between the size query and the read. `got` now holds the size
                // needed, and resetting `r` lets the loop go round again with it. A value sized at
                // 10 bytes that has become 24 fails the first read with `got` at 24, and the
                // second round reads into 24 bytes.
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
    // The record has to be in place before the lookup. From here the store alone answers: a value
    // missing from the record is reported as not found, without asking the shared place for it.
    const LSTATUS ensured = EnsureRecord(*t.store, t.path);
    if (ensured != ERROR_SUCCESS) return ensured;
    StoreLock hold(*t.store);
    SettingsSection* r = Record(t.store->table(), t.path);
    const SettingsValue* v = r ? SettingsTable::FindValue(r, n) : nullptr;
    if (!v) return ERROR_FILE_NOT_FOUND;
    found.type = v->type;
    // Copied out while the lock is held, because `v` points into the store's table, which another
    // thread may change once the lock is released.
    found.data.Append(v->data, v->size);
    return found.data.ok() ? ERROR_SUCCESS : ERROR_OUTOFMEMORY;
}

LSTATUS SetValue(const Target& t, const wchar_t* name, DWORD type, const BYTE* data, DWORD size) {
    // Refused before anything is copied or changed. Null data with a size of zero passes, as an
    // empty value.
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
    // The store and the shared place are both written from this one copy, so they get the same
    // bytes even if the DSP changes its buffer during the call.
    Buffer<uint8_t> copy;
    if (size && !copy.Append(data, size)) return ERROR_OUTOFMEMORY;
    const LSTATUS ensured = EnsureRecord(*t.store, t.path);
    if (ensured != ERROR_SUCCESS) return ensured;
    {
        // The lock covers only the change to the table. Its scope ends before the shared write, so
        // other threads do not wait for the store while Windows is at work.
        StoreLock hold(*t.store);
        SettingsSection* r = Record(t.store->table(), t.path);
        if (!r || !SettingsTable::SetValue(r, n, type, copy.data(), size)) return ERROR_OUTOFMEMORY;
        // Reached only when the table took the value, and still under the lock, so the change and
        // its mark are seen together.
        t.store->Changed();
    }
    // The result of the shared write is dropped on purpose: the store holds the value by now, and
    // that is what the DSP is told.
    if (SharedSettingsWritable()) {
        OnShared(t.path, KEY_SET_VALUE, true,
                 [&](HKEY h) { return ::RegSetValueExW(h, n, 0, type, copy.data(), size); });
    }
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
    // Carried out of the lock's scope because it decides the answer at the end: the caller learns
    // whether the store had the value, whatever the shared place says.
    bool removed;
    {
        StoreLock hold(*t.store);
        SettingsSection* r = Record(t.store->table(), t.path);
        removed = r && SettingsTable::RemoveValue(r, copy.c_str());
        if (removed) t.store->Changed();
    }
    // Tried even when the store had no such value, so one that is still in the shared key goes as
    // well.
    if (SharedSettingsWritable()) {
        OnShared(t.path, KEY_SET_VALUE, false,
                 [&](HKEY h) { return ::RegDeleteValueW(h, copy.c_str()); });
    }
    return removed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// A served key `sub` below the target, opened for one call and closed after it.
class SubkeyScope {
public:
    // `sam` for a key opened; one made gets every right.
    SubkeyScope(const ServedLibrary* lib, HKEY key, const wchar_t* sub, bool create, REGSAM sam)
        : key_(key) {
        // A null or empty `sub` means the key itself. `opened_` then stays null and the destructor
        // closes nothing, so the caller's own key is left open.
        if (!sub || !*sub) return;
        status_ = create ? served::RegCreateKeyExW(lib, key, sub, 0, nullptr, 0, KEY_ALL_ACCESS,
                                                   nullptr, &opened_, nullptr)
                         : served::RegOpenKeyExW(lib, key, sub, 0, sam, &opened_);
        if (status_ == ERROR_SUCCESS) key_ = opened_;
    }
    ~SubkeyScope() {
        if (opened_) served::RegCloseKey(opened_);
    }
    // A copy would hold the same `opened_`, and the handle would be closed twice.
    SubkeyScope(const SubkeyScope&) = delete;
    SubkeyScope& operator=(const SubkeyScope&) = delete;
    // To be checked before key() is used: after a failed open, key() still gives the caller's key,
    // and a read, write or delete would land on the parent instead of the subkey.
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
            // A type with no bit of its own passes only when the filter is the whole of
            // RRF_RT_ANY. REG_LINK, for one, gives 0 here, so Shape refuses it under RRF_RT_REG_SZ
            // but lets it through under RRF_RT_ANY.
            return 0;
    }
}

// RegGetValue on a found value: the type filter, expansion and terminators, into `found`.
LSTATUS Shape(DWORD flags, Found& found) {
    DWORD type = found.type;
    if (type == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND)) {
        WideText text;
        // Added by length, since a stored string may lack its terminator and
        // ExpandEnvironmentStringsW needs one. The size is in bytes, hence the division by two.
        text.Add(reinterpret_cast<const wchar_t*>(found.data.data()), found.data.size() / 2);
        const DWORD need = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
        Buffer<wchar_t> expanded;
        wchar_t* at = expanded.Extend(need ? need : 1);
        if (!at) return ERROR_OUTOFMEMORY;
        const DWORD got = need ? ExpandEnvironmentStringsW(text.c_str(), at, need) : 0;
        found.data.Clear();
        // Zero means the expansion failed, and the value becomes an empty string. Otherwise `got`
        // counts characters with the terminator: a result of 7 characters gives 8, stored as 16
        // bytes.
        if (got == 0) {
            found.data.Append(reinterpret_cast<const uint8_t*>(L""), 2);
        } else {
            found.data.Append(reinterpret_cast<const uint8_t*>(at), got * 2);
        }
        type = REG_SZ;
        // An expanded value counts as REG_SZ from here on. A filter of REG_EXPAND_SZ alone
        // therefore contradicts the missing RRF_NOEXPAND and is a bad parameter, while a filter
        // that has either string bit among others accepts the value.
        if ((flags & RRF_RT_ANY) == RRF_RT_REG_EXPAND_SZ) return ERROR_INVALID_PARAMETER;
        if (!(flags & (RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ))) return ERROR_UNSUPPORTED_TYPE;
    } else if (!(flags & TypeFlag(type)) && (flags & RRF_RT_ANY) != RRF_RT_ANY) {
        return ERROR_UNSUPPORTED_TYPE;
    }
    if ((type == REG_DWORD && found.data.size() != 4) ||
        (type == REG_QWORD && found.data.size() != 8)) {
        // A wrong size matters only to a caller that restricts the type. A REG_DWORD of 3 bytes
        // fails under RRF_RT_REG_DWORD, but under RRF_RT_ANY its 3 bytes are handed over as they
        // are.
        if ((flags & RRF_RT_ANY) != RRF_RT_ANY) return ERROR_DATATYPE_MISMATCH;
    }
    if (IsString(type)) {
        // A string the DSP gets is always terminated (a list twice).
        if (found.data.size() % 2) found.data.Truncate(found.data.size() - 1);
        const wchar_t* w = reinterpret_cast<const wchar_t*>(found.data.data());
        const size_t n = found.data.size() / 2;
        // "ab" stored without a terminator is 4 bytes, so `n` is 2 and the last character is not
        // zero: it grows to 6 bytes. A value with no bytes becomes a lone terminator.
        if (n == 0 || w[n - 1] != 0) found.data.Append(reinterpret_cast<const uint8_t*>(L""), 2);
        if (type == REG_MULTI_SZ) {
            // Size and pointer are taken again because the append above may have moved the buffer.
            // A list holding "a" and one terminator has `m` at 2 and `v[0]` not zero, so it gets
            // the second terminator. An empty list gets one terminator above and one here, 4 bytes
            // in all.
            const size_t m = found.data.size() / 2;
            const wchar_t* v = reinterpret_cast<const wchar_t*>(found.data.data());
            if (m < 2 || v[m - 2] != 0) found.data.Append(reinterpret_cast<const uint8_t*>(L""), 2);
        }
    }
    found.type = type;
    // The appends above are not tested one by one; this single check answers for them.
    return found.data.ok() ? ERROR_SUCCESS : ERROR_OUTOFMEMORY;
}

LSTATUS GetValueShaped(const ServedLibrary* lib, HKEY key, const wchar_t* sub, const wchar_t* name,
                       DWORD flags, Found& found) {
    // A filter without a type bit could match no value, so it is refused before any key is opened.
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
    // Only a value that was found is shaped. Any other error goes back as it is, for HandShaped to
    // deal with.
    return r == ERROR_SUCCESS ? Shape(flags, found) : r;
}

LSTATUS HandShaped(LSTATUS r, const Found& found, DWORD flags, LPDWORD type, PVOID data,
                   LPDWORD size) {
    // Hand can turn success into ERROR_MORE_DATA, with the size needed in `*size`, so its answer
    // replaces `r` and the tests below work on that.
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

}  // namespace

// These types hold text, so they are the ones the A functions convert between ANSI and wide. Data
// of other types passes through as raw bytes.
bool IsString(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Fills a caller's (type, data, size) as RegQueryValueEx does.
LSTATUS Hand(const uint8_t* bytes, DWORD n, DWORD type, LPDWORD typeOut, LPBYTE data,
             LPDWORD size) {
    // Without a size there is no telling how much room `data` has.
    if (data && !size) return ERROR_INVALID_PARAMETER;
    if (typeOut) *typeOut = type;
    // A null buffer is a size query: it succeeds and reports the type and the length, each only if
    // the caller asked for it.
    if (!data) {
        if (size) *size = n;
        return ERROR_SUCCESS;
    }
    // With 12 bytes to give and room for 8, the type is already written, `*size` becomes 12, and
    // `data` is left untouched.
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
    // The length is passed, not left to a terminator, because a REG_MULTI_SZ has zeros between its
    // strings and would otherwise end at the first one.
    WideToAnsi(reinterpret_cast<const wchar_t*>(found.data.data()), found.data.size() / 2, ansi);
    out.Append(reinterpret_cast<const uint8_t*>(ansi.data()), ansi.size());
}

}  // namespace registry

namespace served {

using namespace registry;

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
    // Tested before a subkey is opened: for any other key, Windows gets the caller's arguments
    // unchanged, `sub` included.
    if (!Serves(lib, key)) {
        return ::RegDeleteKeyValueW(key, sub, name);
    }
    SubkeyScope scope(lib, key, sub, false, KEY_SET_VALUE);
    if (scope.status() != ERROR_SUCCESS) return scope.status();
    // Goes through the served function, which builds a new Target for the key just opened; the
    // check above was made on the parent.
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
    // Hand makes the same check, but making it here refuses the call before the store is touched.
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
    // Numbers and binary data are the same for both forms, so only strings take the way through
    // ANSI.
    if (!IsString(found.type)) {
        return Hand(found.data.data(), static_cast<DWORD>(found.data.size()), found.type, type,
                    data, size);
    }
    Buffer<uint8_t> ansi;
    ToAnsiData(found, ansi);
    // The caller's room is compared with the converted length. The text "ab" with its terminator
    // is 6 bytes in the store but 3 here, so a buffer of 3 is enough.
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
    // Comes after the missing value has been replaced, so the empty string is converted too, and
    // an ANSI caller gets one byte rather than two.
    if (ansi) ToAnsiData(found, converted);
    const Buffer<uint8_t>& bytes = ansi ? converted : found.data;
    // The old forms count in LONG and Hand in DWORD, so the size goes in and out through `room`.
    // It is written back on ERROR_MORE_DATA too: "ab" asked for in ANSI with a size of 2 returns
    // that error with `*size` at 3.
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
    // Shape has already added missing terminators to the wide text, so the ANSI bytes carry them.
    // The bytes in `found` are replaced so that HandShaped measures and reports ANSI lengths.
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
    // The first pass only adds up the sizes; the second fills the list and the buffer. Values of 4
    // and 10 bytes with room for 8 end after the first pass with `*size` at 14, and neither list
    // nor buffer has been written.
    for (DWORD pass = 0; pass < 2; ++pass) {
        uint8_t* at = reinterpret_cast<uint8_t*>(buffer);
        for (DWORD i = 0; i < count; ++i) {
            Found found;
            // One value that cannot be read fails the whole call, whatever its own error was.
            if (GetValue(t, list[i].ve_valuename, found) != ERROR_SUCCESS) return ERROR_CANTREAD;
            const DWORD n = static_cast<DWORD>(found.data.size());
            if (pass == 0) {
                total += n;
                continue;
            }
            list[i].ve_valuelen = n;
            list[i].ve_type = found.type;
            // The values lie end to end in the caller's buffer with no padding: after one of 3
            // bytes, the next starts at offset 3, even if it is a DWORD.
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
            // Converted in both passes, so that the total of the first is counted in the same ANSI
            // bytes the second copies.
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
    // Null data is passed on even for a string type, so that SetValue decides: an empty value for
    // size 0, ERROR_NOACCESS for any other.
    if (!IsString(type) || !data) return SetValue(t, wName.get(), type, data, size);
    // Strings are kept wide, as Windows keeps them.
    WideText wide;
    if (!AnsiToWide(reinterpret_cast<const char*>(data), size, wide)) wide.Clear();
    // Taken from the converted text, as the caller's size counts ANSI bytes. Doubling that would
    // be wrong where one character takes two bytes in the ANSI code page.
    const DWORD bytes = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
    return SetValue(t, wName.get(), type, reinterpret_cast<const BYTE*>(wide.c_str()), bytes);
}

LSTATUS RegSetValueW(const ServedLibrary* lib, HKEY key, LPCWSTR sub, DWORD type, LPCWSTR data,
                     DWORD size) {
    if (!Serves(lib, key)) {
        return ::RegSetValueW(key, sub, type, data, size);
    }
    if (type != REG_SZ || !data) return ERROR_INVALID_PARAMETER;
    // A write makes the subkey if it is missing, where the reads and deletes above only open it.
    // The access argument plays no part when creating.
    SubkeyScope scope(lib, key, sub, true, 0);
    if (scope.status() != ERROR_SUCCESS) return scope.status();
    // The caller's `size` is not used for a served key: the length comes from the text and takes
    // in the terminator, so "ab" gives (2 + 1) * 2 = 6 bytes.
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
    // `size` still counts ANSI bytes here, which does no harm: the wide form measures the
    // converted text itself.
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
    // Only `sub` was converted. Name and data go on in ANSI, because RegSetValueExA converts the
    // name, and the data when the type is a string.
    return served::RegSetValueExA(lib, scope.key(), name, 0, type, static_cast<const BYTE*>(data),
                                  size);
}

}  // namespace served
