// The INI functions of ServedSettings.h.
#include <cwchar>
#include <cwctype>

#include "base/ProbeWatch.h"
#include "settings/ServedSettings.h"
#include "settings/SettingsStore.h"

namespace {

// The most a section or a listing read from the shared place may hold, in units.
constexpr DWORD kLargestSharedText = 1u << 22;

bool IsBlank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

// `text` without the blanks around it, as the INI functions read names and values.
void Trimmed(const wchar_t* text, size_t n, const wchar_t** from, size_t* count) {
    while (n && IsBlank(*text)) {
        ++text;
        --n;
    }
    while (n && IsBlank(text[n - 1])) --n;
    *from = text;
    *count = n;
}

// A copy of a DSP's argument, trimmed when it is a name; null stays null.
class Argument {
public:
    Argument(const wchar_t* text, bool trim) : present_(text != nullptr) {
        if (!text) return;
        const wchar_t* from = text;
        size_t n = wcslen(text);
        if (trim) Trimmed(text, n, &from, &n);
        text_.Add(from, n);
    }
    const wchar_t* get() const { return present_ ? text_.c_str() : nullptr; }
    bool ok() const { return text_.ok(); }

private:
    WideText text_;
    bool present_;
};

// The file an INI call names: its own name (the store's key) and the path of the shared
// place; `windows` for Windows' own files, which are only the shared place's.
struct IniFile {
    WideText name;
    WideText shared;
    bool windows = false;
    const wchar_t* sharedPath() const {
        return windows && !shared.size() ? nullptr : shared.c_str();
    }
};

bool StartsWithFolder(const wchar_t* path, const wchar_t* folder, size_t* rest) {
    const size_t n = wcslen(folder);
    if (n == 0 || wcslen(path) <= n || path[n] != L'\\') return false;
    if (!SameText(path, n, folder, n)) return false;
    *rest = n;
    return true;
}

bool FindIniFile(const ServedLibrary& lib, const wchar_t* file, IniFile& f) {
    if (!file) {
        f.name.Add(L"win.ini");
        f.windows = true;
        return f.name.ok();
    }
    const wchar_t* name = file;
    bool hasFolder = false;
    for (const wchar_t* p = file; *p; ++p) {
        if (*p == L'\\' || *p == L'/' || *p == L':') {
            name = p + 1;
            hasFolder = true;
        }
    }
    f.name.Add(name);
    f.windows = !*name || SameText(name, L"win.ini") || SameText(name, L"system.ini");
    // A file in the private copy's folder is the original's, for the shared place.
    if (hasFolder && lib.copyFolder && *lib.copyFolder) {
        wchar_t full[2 * MAX_PATH];
        const DWORD n = GetFullPathNameW(file, 2 * MAX_PATH, full, nullptr);
        size_t rest = 0;
        if (n > 0 && n < 2 * MAX_PATH && StartsWithFolder(full, lib.copyFolder, &rest)) {
            f.shared.Add(lib.originalFolder).Add(full + rest);
            return f.name.ok() && f.shared.ok();
        }
    }
    f.shared.Add(file);
    return f.name.ok() && f.shared.ok();
}

// The file an INI call names, as FindIniFile finds it; a probe notes each.
bool ResolveIniFile(const ServedLibrary& lib, const wchar_t* file, IniFile& f) {
    const bool resolved = FindIniFile(lib, file, f);
    if (const ProbeWatch* watch = CurrentProbeWatch()) {
        if (watch->iniFile && resolved) watch->iniFile(file, f.sharedPath());
    }
    return resolved;
}

// Calls `read(buffer, size)`, a function of the GetPrivateProfile family that answers
// size - 2 (or size - 1 for one value) when its buffer is too small, with growing buffers.
// The answer's units go to `out`.
template <class Read>
bool ReadAll(Buffer<wchar_t>& out, bool list, Read read) {
    for (DWORD size = 1024; size <= kLargestSharedText; size *= 2) {
        out.Clear();
        wchar_t* at = out.Extend(size);
        if (!at) return false;
        at[0] = 0;
        const DWORD got = read(at, size);
        if (got < size - (list ? 2 : 1)) {
            out.Truncate(got);
            return true;
        }
    }
    out.Clear();
    return false;
}

// One "key=value" line, or a bare key, into the section: from a file (the first of a name
// wins, as the INI functions read it), or written (the last wins, and a line without '='
// writes nothing).
void AddLine(SettingsSection* s, const wchar_t* line, size_t n, bool replace) {
    const wchar_t* from;
    size_t count;
    Trimmed(line, n, &from, &count);
    if (count == 0 || from[0] == L';') return;
    size_t eq = 0;
    while (eq < count && from[eq] != L'=') ++eq;
    const wchar_t* keyAt;
    size_t keyLength;
    Trimmed(from, eq, &keyAt, &keyLength);
    WideText key;
    key.Add(keyAt, keyLength);
    if (!key.ok() || (!replace && SettingsTable::FindValue(s, key.c_str()))) return;
    if (eq == count) {
        if (!replace) SettingsTable::SetValue(s, key.c_str(), kIniBare, nullptr, 0);
        return;
    }
    const wchar_t* valueAt;
    size_t valueLength;
    Trimmed(from + eq + 1, count - eq - 1, &valueAt, &valueLength);
    WideText value;
    value.Add(valueAt, valueLength);
    if (value.ok()) {
        SettingsTable::SetValue(s, key.c_str(), REG_SZ, value.c_str(),
                                static_cast<uint32_t>((value.size() + 1) * sizeof(wchar_t)));
    }
}

// A list of names in the INI functions' form: each with its terminator.
void AddToList(Buffer<wchar_t>& list, const wchar_t* name) {
    list.Append(name, wcslen(name) + 1);
}

bool ListHas(const Buffer<wchar_t>& list, const wchar_t* name) {
    for (size_t at = 0; at < list.size();) {
        const wchar_t* item = list.data() + at;
        if (SameText(item, name)) return true;
        at += wcslen(item) + 1;
    }
    return false;
}

// Makes sure the store holds the section, copying it whole from the shared place when it
// does not (or noting it absent there). The file is read with no lock held.
void EnsureSection(const ServedLibrary& lib, const IniFile& f, const wchar_t* section) {
    SettingsStore& store = *lib.store;
    {
        StoreLock hold(store);
        if (store.table().Find(SettingsKind::kIni, f.name.c_str(), section)) return;
    }
    Buffer<wchar_t> lines, names;
    const bool read = ReadAll(lines, true, [&](wchar_t* at, DWORD size) {
        return ::GetPrivateProfileSectionW(section, at, size, f.sharedPath());
    });
    // A section with no lines may still be there, empty.
    bool there = read && lines.size() > 0;
    if (!there) {
        ReadAll(names, true, [&](wchar_t* at, DWORD size) {
            return ::GetPrivateProfileSectionNamesW(at, size, f.sharedPath());
        });
        there = ListHas(names, section);
    }
    StoreLock hold(store);
    if (store.table().Find(SettingsKind::kIni, f.name.c_str(), section)) return;
    SettingsSection* s = store.table().Add(SettingsKind::kIni, f.name.c_str(), section);
    if (!s) return;
    if (!there) {
        s->gone = true;
    } else {
        for (size_t at = 0; at < lines.size();) {
            size_t end = at;
            while (end < lines.size() && lines.data()[end]) ++end;
            AddLine(s, lines.data() + at, end - at, false);
            at = end + 1;
        }
    }
    store.Changed();
}

// What GetPrivateProfileString gives, whole: a value (`list` false) or a list of names.
bool ProfileText(const ServedLibrary& lib, const wchar_t* app, const wchar_t* key,
                 const wchar_t* def, const wchar_t* file, Buffer<wchar_t>& out, bool* list) {
    *list = !app || !key;
    Argument section(app, true), name(key, true), fallback(def, false);
    IniFile f;
    if (!section.ok() || !name.ok() || !fallback.ok() || !ResolveIniFile(lib, file, f)) {
        return false;
    }
    if (f.windows) {
        return ReadAll(out, *list, [&](wchar_t* at, DWORD size) {
            return ::GetPrivateProfileStringW(section.get(), name.get(), fallback.get(), at, size,
                                              f.sharedPath());
        });
    }
    SettingsStore& store = *lib.store;
    if (!app) {
        // The shared place's sections, in its order, but those this effect deleted, then the
        // store's others.
        Buffer<wchar_t> shared, own, gone;
        ReadAll(shared, true, [&](wchar_t* at, DWORD size) {
            return ::GetPrivateProfileSectionNamesW(at, size, f.sharedPath());
        });
        {
            StoreLock hold(store);
            for (const SettingsSection* s = store.table().first(); s; s = s->next) {
                if (s->kind != SettingsKind::kIni || !SameText(s->file, f.name.c_str())) continue;
                AddToList(s->gone ? gone : own, s->name);
            }
        }
        for (size_t at = 0; at < shared.size();) {
            const wchar_t* item = shared.data() + at;
            at += wcslen(item) + 1;
            if (*item && !ListHas(out, item) && !ListHas(gone, item)) AddToList(out, item);
        }
        for (size_t at = 0; at < own.size();) {
            const wchar_t* item = own.data() + at;
            at += wcslen(item) + 1;
            if (!ListHas(out, item)) AddToList(out, item);
        }
        return out.ok();
    }
    EnsureSection(lib, f, section.get());
    bool found = false;
    {
        StoreLock hold(store);
        const SettingsSection* s =
            store.table().Find(SettingsKind::kIni, f.name.c_str(), section.get());
        if (s && !s->gone) {
            if (!key) {
                // Keys without a value are not listed, as the INI functions list them.
                for (const SettingsValue* v = s->values; v; v = v->next) {
                    if (v->type != kIniBare) AddToList(out, v->name);
                }
                return out.ok();
            }
            const SettingsValue* v = SettingsTable::FindValue(s, name.get());
            // A key without a value reads as a missing one.
            if (v && v->type != kIniBare) {
                found = true;
                if (v->size >= 2) {
                    const wchar_t* text = reinterpret_cast<const wchar_t*>(v->data);
                    size_t n = v->size / 2 - 1;
                    // Quotes around a value are not part of it.
                    if (n > 1 && (text[0] == L'"' || text[0] == L'\'') && text[n - 1] == text[0]) {
                        ++text;
                        n -= 2;
                    }
                    out.Append(text, n);
                }
            }
        }
    }
    if (!key) return out.ok();
    if (!found && def) {
        // The default loses its trailing blanks, as Windows reads it.
        const wchar_t* text = fallback.get();
        size_t n = wcslen(text);
        while (n && IsBlank(text[n - 1])) --n;
        out.Append(text, n);
    }
    return out.ok();
}

// The INI functions' ways of filling the caller's buffer, in units of T.
template <class T>
DWORD CopyValue(const T* text, size_t n, T* out, DWORD size) {
    if (!out || size == 0) return 0;
    const size_t m = n < size - 1 ? n : size - 1;
    memcpy(out, text, m * sizeof(T));
    out[m] = 0;
    return static_cast<DWORD>(m);
}

// A list (each name with its terminator) and the final terminator; size - 2 when cut.
template <class T>
DWORD CopyList(const T* list, size_t n, T* out, DWORD size) {
    if (!out || size == 0) return 0;
    if (size == 1) {
        out[0] = 0;
        return 0;
    }
    if (n + 1 <= size) {
        memcpy(out, list, n * sizeof(T));
        out[n] = 0;
        if (n == 0) out[1] = 0;  // an empty list is two terminators too
        return static_cast<DWORD>(n);
    }
    memcpy(out, list, (size - 2) * sizeof(T));
    out[size - 2] = 0;
    out[size - 1] = 0;
    return size - 2;
}

// The section's lines, "key=value" (or the bare key) each with its terminator.
bool SectionLines(const ServedLibrary& lib, const wchar_t* app, const wchar_t* file,
                  Buffer<wchar_t>& out) {
    Argument section(app, true);
    IniFile f;
    if (!section.ok() || !ResolveIniFile(lib, file, f)) return false;
    if (f.windows) {
        return ReadAll(out, true, [&](wchar_t* at, DWORD size) {
            return ::GetPrivateProfileSectionW(section.get(), at, size, f.sharedPath());
        });
    }
    EnsureSection(lib, f, section.get());
    StoreLock hold(*lib.store);
    const SettingsSection* s =
        lib.store->table().Find(SettingsKind::kIni, f.name.c_str(), section.get());
    if (!s || s->gone) return out.ok();
    for (const SettingsValue* v = s->values; v; v = v->next) {
        out.Append(v->name, wcslen(v->name));
        if (v->type != kIniBare) {
            out.Push(L'=');
            if (v->size >= 2)
                out.Append(reinterpret_cast<const wchar_t*>(v->data), v->size / 2 - 1);
        }
        out.Push(0);
    }
    return out.ok();
}

// Changes one section of the store, then the shared place. `change` runs under the store's
// lock with the section (made when missing); `shared` writes the shared place after.
template <class Change, class Shared>
BOOL WriteSection(const ServedLibrary& lib, const IniFile& f, const wchar_t* section,
                  bool copyFirst, Change change, Shared shared) {
    if (copyFirst) EnsureSection(lib, f, section);
    {
        StoreLock hold(*lib.store);
        SettingsTable& table = lib.store->table();
        SettingsSection* s = table.Find(SettingsKind::kIni, f.name.c_str(), section);
        if (!s) s = table.Add(SettingsKind::kIni, f.name.c_str(), section);
        if (s) {
            change(s);
            lib.store->Changed();
        }
    }
    // A probe keeps the DSP's writes in the store alone (see ProbeWatch.h).
    if (SharedSettingsWritable()) shared();
    return TRUE;
}

// The value text GetPrivateProfileInt reads, as Windows converts it: blanks, a sign, then
// decimal digits, or hexadecimal after 0x (octal after 0o, binary after 0b).
UINT ParseProfileInt(const wchar_t* text) {
    while (*text == L' ' || *text == L'\t' || *text == L'\n' || *text == L'\r') ++text;
    bool negative = false;
    if (*text == L'+' || *text == L'-') negative = *text++ == L'-';
    unsigned base = 10;
    if (text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
        base = 16;
        text += 2;
    } else if (text[0] == L'0' && (text[1] == L'o' || text[1] == L'O')) {
        base = 8;
        text += 2;
    } else if (text[0] == L'0' && (text[1] == L'b' || text[1] == L'B')) {
        base = 2;
        text += 2;
    }
    uint32_t v = 0;
    for (;; ++text) {
        unsigned d;
        if (*text >= L'0' && *text <= L'9') {
            d = static_cast<unsigned>(*text - L'0');
        } else if (*text >= L'a' && *text <= L'f') {
            d = static_cast<unsigned>(*text - L'a' + 10);
        } else if (*text >= L'A' && *text <= L'F') {
            d = static_cast<unsigned>(*text - L'A' + 10);
        } else {
            break;
        }
        if (d >= base) break;
        v = v * base + d;
    }
    return negative ? 0u - v : v;
}

// The A functions' way: the wide answer, in ANSI, copied by the same rule.
DWORD CopyAnsi(const Buffer<wchar_t>& wide, bool list, LPSTR out, DWORD size) {
    Buffer<char> ansi;
    if (!WideToAnsi(wide.data(), wide.size(), ansi)) ansi.Clear();
    return list ? CopyList(ansi.data() ? ansi.data() : "", ansi.size(), out, size)
                : CopyValue(ansi.data() ? ansi.data() : "", ansi.size(), out, size);
}

// A double-zero list of ANSI strings as wide text (null stays null).
class WideList {
public:
    explicit WideList(const char* list) : present_(list != nullptr) {
        if (!list) return;
        size_t n = 0;
        while (list[n] || list[n + 1]) ++n;
        if (list[0]) ++n;  // the last string's terminator
        AnsiToWide(list, n, text_);
        text_.Add(L'\0');
    }
    const wchar_t* get() const { return present_ ? text_.c_str() : nullptr; }

private:
    WideText text_;
    bool present_;
};

}  // namespace

namespace served {

DWORD GetPrivateProfileStringW(const ServedLibrary& lib, LPCWSTR app, LPCWSTR key, LPCWSTR def,
                               LPWSTR out, DWORD size, LPCWSTR file) {
    Buffer<wchar_t> text;
    bool list = false;
    if (!ProfileText(lib, app, key, def, file, text, &list)) text.Clear();
    const wchar_t* units = text.data() ? text.data() : L"";
    return list ? CopyList(units, text.size(), out, size)
                : CopyValue(units, text.size(), out, size);
}

DWORD GetPrivateProfileStringA(const ServedLibrary& lib, LPCSTR app, LPCSTR key, LPCSTR def,
                               LPSTR out, DWORD size, LPCSTR file) {
    WideArgument wApp(app), wKey(key), wDef(def), wFile(file);
    Buffer<wchar_t> text;
    bool list = false;
    if (!ProfileText(lib, wApp.get(), wKey.get(), wDef.get(), wFile.get(), text, &list)) {
        text.Clear();
    }
    return CopyAnsi(text, list, out, size);
}

UINT GetPrivateProfileIntW(const ServedLibrary& lib, LPCWSTR app, LPCWSTR key, INT def,
                           LPCWSTR file) {
    wchar_t text[30];
    if (served::GetPrivateProfileStringW(lib, app, key, L"", text, 30, file) == 0) {
        return static_cast<UINT>(def);
    }
    return ParseProfileInt(text);
}

UINT GetPrivateProfileIntA(const ServedLibrary& lib, LPCSTR app, LPCSTR key, INT def, LPCSTR file) {
    WideArgument wApp(app), wKey(key), wFile(file);
    return served::GetPrivateProfileIntW(lib, wApp.get(), wKey.get(), def, wFile.get());
}

DWORD GetPrivateProfileSectionW(const ServedLibrary& lib, LPCWSTR app, LPWSTR out, DWORD size,
                                LPCWSTR file) {
    Buffer<wchar_t> lines;
    if (!SectionLines(lib, app, file, lines)) lines.Clear();
    return CopyList(lines.data() ? lines.data() : L"", lines.size(), out, size);
}

DWORD GetPrivateProfileSectionA(const ServedLibrary& lib, LPCSTR app, LPSTR out, DWORD size,
                                LPCSTR file) {
    WideArgument wApp(app), wFile(file);
    Buffer<wchar_t> lines;
    if (!SectionLines(lib, wApp.get(), wFile.get(), lines)) lines.Clear();
    return CopyAnsi(lines, true, out, size);
}

DWORD GetPrivateProfileSectionNamesW(const ServedLibrary& lib, LPWSTR out, DWORD size,
                                     LPCWSTR file) {
    return served::GetPrivateProfileStringW(lib, nullptr, nullptr, nullptr, out, size, file);
}

DWORD GetPrivateProfileSectionNamesA(const ServedLibrary& lib, LPSTR out, DWORD size, LPCSTR file) {
    return served::GetPrivateProfileStringA(lib, nullptr, nullptr, nullptr, out, size, file);
}

BOOL GetPrivateProfileStructW(const ServedLibrary& lib, LPCWSTR section, LPCWSTR key, LPVOID data,
                              UINT size, LPCWSTR file) {
    if (!key || !data) return FALSE;
    Buffer<wchar_t> text;
    bool list = false;
    if (!ProfileText(lib, section, key, L"", file, text, &list) ||
        text.size() != 2 * static_cast<size_t>(size) + 2) {
        return FALSE;
    }
    // Two hex digits a byte, then the low byte of the bytes' sum.
    auto digit = [](wchar_t c) -> int {
        if (c >= L'0' && c <= L'9') return c - L'0';
        if (c >= L'a' && c <= L'f') return c - L'a' + 10;
        if (c >= L'A' && c <= L'F') return c - L'A' + 10;
        return -1;
    };
    Buffer<uint8_t> bytes;
    unsigned sum = 0;
    for (size_t i = 0; i <= size; ++i) {
        const int hi = digit(text.data()[2 * i]), lo = digit(text.data()[2 * i + 1]);
        if (hi < 0 || lo < 0) return FALSE;
        const uint8_t b = static_cast<uint8_t>(hi * 16 + lo);
        if (i < size) {
            bytes.Push(b);
            sum += b;
        } else if ((sum & 0xFF) != b) {
            return FALSE;
        }
    }
    if (!bytes.ok()) return FALSE;
    if (size) memcpy(data, bytes.data(), size);
    return TRUE;
}

BOOL GetPrivateProfileStructA(const ServedLibrary& lib, LPCSTR section, LPCSTR key, LPVOID data,
                              UINT size, LPCSTR file) {
    WideArgument wSection(section), wKey(key), wFile(file);
    return served::GetPrivateProfileStructW(lib, wSection.get(), wKey.get(), data, size,
                                            wFile.get());
}

BOOL WritePrivateProfileStringW(const ServedLibrary& lib, LPCWSTR app, LPCWSTR key, LPCWSTR value,
                                LPCWSTR file) {
    IniFile f;
    const bool resolved = ResolveIniFile(lib, file, f);
    if (!app || !resolved || f.windows) {
        // The flush of the cache (all three null), a call without a section, Windows' own
        // files: the shared place's alone.
        return ::WritePrivateProfileStringW(app, key, value, resolved ? f.sharedPath() : file);
    }
    Argument section(app, true), name(key, true), text(value, true);
    if (!section.ok() || !name.ok() || !text.ok()) return FALSE;
    return WriteSection(
        lib, f, section.get(), key != nullptr,
        [&](SettingsSection* s) {
            if (!key) {
                // The section goes: this effect no longer reads the shared place's either.
                s->gone = true;
                SettingsTable::ClearValues(s);
            } else if (!value) {
                SettingsTable::RemoveValue(s, name.get());
            } else {
                s->gone = false;
                const wchar_t* v = text.get();
                SettingsTable::SetValue(s, name.get(), REG_SZ, v,
                                        static_cast<uint32_t>((wcslen(v) + 1) * sizeof(wchar_t)));
            }
        },
        [&] {
            ::WritePrivateProfileStringW(section.get(), name.get(), text.get(), f.sharedPath());
        });
}

BOOL WritePrivateProfileStringA(const ServedLibrary& lib, LPCSTR app, LPCSTR key, LPCSTR value,
                                LPCSTR file) {
    WideArgument wApp(app), wKey(key), wValue(value), wFile(file);
    return served::WritePrivateProfileStringW(lib, wApp.get(), wKey.get(), wValue.get(),
                                              wFile.get());
}

BOOL WritePrivateProfileSectionW(const ServedLibrary& lib, LPCWSTR app, LPCWSTR lines,
                                 LPCWSTR file) {
    IniFile f;
    const bool resolved = ResolveIniFile(lib, file, f);
    if (!app || !resolved || f.windows) {
        return ::WritePrivateProfileSectionW(app, lines, resolved ? f.sharedPath() : file);
    }
    Argument section(app, true);
    if (!section.ok()) return FALSE;
    // The DSP's lines, copied before any lock: "key=value\0...\0\0".
    Buffer<wchar_t> copy;
    if (lines) {
        size_t n = 0;
        while (lines[n] || lines[n + 1]) ++n;
        copy.Append(lines, n + 2);
        if (!copy.ok()) return FALSE;
    }
    return WriteSection(
        lib, f, section.get(), false,
        [&](SettingsSection* s) {
            SettingsTable::ClearValues(s);
            s->gone = lines == nullptr;
            for (size_t at = 0; lines && at < copy.size() && copy.data()[at];) {
                const size_t n = wcslen(copy.data() + at);
                AddLine(s, copy.data() + at, n, true);
                at += n + 1;
            }
        },
        [&] {
            ::WritePrivateProfileSectionW(section.get(), lines ? copy.data() : nullptr,
                                          f.sharedPath());
        });
}

BOOL WritePrivateProfileSectionA(const ServedLibrary& lib, LPCSTR app, LPCSTR lines, LPCSTR file) {
    WideArgument wApp(app), wFile(file);
    WideList wLines(lines);
    return served::WritePrivateProfileSectionW(lib, wApp.get(), wLines.get(), wFile.get());
}

BOOL WritePrivateProfileStructW(const ServedLibrary& lib, LPCWSTR section, LPCWSTR key, LPVOID data,
                                UINT size, LPCWSTR file) {
    if (!data) return served::WritePrivateProfileStringW(lib, section, key, nullptr, file);
    // Two hex digits a byte, then the low byte of the bytes' sum, as Windows writes it.
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    WideText text;
    unsigned sum = 0;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    for (UINT i = 0; i < size; ++i) {
        text.Add(kHex[bytes[i] >> 4]).Add(kHex[bytes[i] & 15]);
        sum += bytes[i];
    }
    text.Add(kHex[(sum >> 4) & 15]).Add(kHex[sum & 15]);
    if (!text.ok()) return FALSE;
    return served::WritePrivateProfileStringW(lib, section, key, text.c_str(), file);
}

BOOL WritePrivateProfileStructA(const ServedLibrary& lib, LPCSTR section, LPCSTR key, LPVOID data,
                                UINT size, LPCSTR file) {
    WideArgument wSection(section), wKey(key), wFile(file);
    return served::WritePrivateProfileStructW(lib, wSection.get(), wKey.get(), data, size,
                                              wFile.get());
}

}  // namespace served
