/*
 * Keeps a table of settings as a linked list of sections, each with a linked list of values, and
 * turns it into UTF-8 text and back. Write puts out one bracketed header per section, then its
 * flags, then its values or a file's bytes, escaping whatever Read would take for syntax. Read is
 * strict: one malformed line refuses the whole text and leaves the table empty. Both count
 * sections and values alike, which lets SettingsStore::Replace notice a text with lines missing.
 * Nothing here locks; a table shared between threads is used under its store's lock.
 */
#include "settings/SettingsTable.h"

#include <cstdio>
#include <cwchar>

#include "settings/OwnFileKey.h"

namespace {

// Copes with a half-built value: the name is null when its copy failed, the data null when the
// size is 0. The value must already be out of its list.
void FreeValue(SettingsValue* v) {
    delete[] v->name;
    delete[] v->data;
    delete v;
}

// Does not unlink the section; Remove and Clear do that. Add also calls it on a section whose name
// or file could not be copied, so either may be null.
void FreeSection(SettingsSection* s) {
    SettingsTable::ClearValues(s);
    delete[] s->file;
    delete[] s->name;
    delete s;
}

// ---- writing ----

enum class Field { kName, kFile, kHeaderName, kValue };

// Judges one UTF-8 byte at position `at` of `n`. '%' starts an escape and a line feed would end
// the line, so both are escaped in each field; bytes from 0x80 up pass as they are.
bool NeedsEscape(Field field, unsigned char c, size_t at, size_t n) {
    if (c == '%' || c < 0x20 || c == 0x7F) return true;
    if ((at == 0 || at == n - 1) && c == ' ') return true;
    switch (field) {
        // '=' would end the name early. The others matter only at the start, where Read would see
        // a header, a comment, a flag or the empty name.
        case Field::kName:
            return c == '=' || (at == 0 && (c == '[' || c == ';' || c == '!' || c == '@'));
        // Read ends the file part at the first ':', so a file "a:b" has to be written "a%3Ab".
        case Field::kFile:
            return c == ':' || c == ']';
        case Field::kHeaderName:
            return c == ']';
        case Field::kValue:
            return false;
    }
    return false;
}

// An empty name becomes a lone "@", and a name that really is "@" becomes "%40", so the two stay
// apart. False when the text does not convert or the buffer failed.
bool AppendEscaped(Buffer<char>& out, Field field, const wchar_t* text, size_t n) {
    if (field == Field::kName && n == 0) return out.Push('@');
    Buffer<char> utf8;
    if (!AppendUtf8(utf8, text, n)) return false;
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8.data()[i]);
        if (NeedsEscape(field, c, i, utf8.size())) {
            // '=' is 0x3D, so it comes out as "%3D".
            const char e[3] = {'%', kHex[c >> 4], kHex[c & 15]};
            out.Append(e, 3);
        } else {
            out.Push(static_cast<char>(c));
        }
    }
    return out.ok();
}

bool AppendText(Buffer<char>& out, const char* text) {
    return out.Append(text, strlen(text));
}

// A string value's text when it is exactly UTF-16 with one terminator at its end.
bool PlainString(const SettingsValue* v, size_t* units) {
    // Needs an even size with room for at least the terminator. Whatever this function refuses is
    // written as hex bytes instead, which keeps it exactly.
    if (v->size < 2 || v->size % 2) return false;
    const wchar_t* w = reinterpret_cast<const wchar_t*>(v->data);
    const size_t n = v->size / 2 - 1;
    if (w[n] != 0) return false;
    for (size_t i = 0; i < n; ++i) {
        if (w[i] == 0) return false;
    }
    if (!ValidUtf16(w, n)) return false;
    *units = n;
    return true;
}

// Uses a readable form only when it reads back to the same bytes. A REG_SZ "ab" with its
// terminator (6 bytes) gives "sz:ab"; without it (4 bytes) it gives "hex(1):61,00,62,00". Likewise
// a REG_DWORD that is not 4 bytes long falls through to "hex(4):".
bool AppendRegistryData(Buffer<char>& out, const SettingsValue* v) {
    char number[40];
    size_t units = 0;
    if ((v->type == REG_SZ || v->type == REG_EXPAND_SZ) && PlainString(v, &units)) {
        AppendText(out, v->type == REG_SZ ? "sz:" : "expand:");
        return AppendEscaped(out, Field::kValue, reinterpret_cast<const wchar_t*>(v->data), units);
    }
    if (v->type == REG_DWORD && v->size == 4) {
        uint32_t d;
        memcpy(&d, v->data, 4);
        snprintf(number, sizeof number, "dword:%08lx", static_cast<unsigned long>(d));
        return AppendText(out, number);
    }
    if (v->type == REG_QWORD && v->size == 8) {
        uint64_t q;
        memcpy(&q, v->data, 8);
        snprintf(number, sizeof number, "qword:%016llx", static_cast<unsigned long long>(q));
        return AppendText(out, number);
    }
    if (v->type == REG_BINARY) {
        AppendText(out, "hex:");
    } else {
        snprintf(number, sizeof number, "hex(%lx):", static_cast<unsigned long>(v->type));
        AppendText(out, number);
    }
    static const char kHex[] = "0123456789abcdef";
    for (uint32_t i = 0; i < v->size; ++i) {
        // The first byte skips the comma by starting at b + 1, so the list has commas between
        // bytes and none at its ends.
        const char b[3] = {',', kHex[v->data[i] >> 4], kHex[v->data[i] & 15]};
        out.Append(i ? b : b + 1, i ? 3 : 2);
    }
    return out.ok();
}

// Must stay above zero, or the loop below would not advance. Read accepts any whole number of
// bytes on a line, so it does not depend on this figure.
constexpr uint32_t kFileBytesPerLine = 64;

// A file's "size=" line and its "hex=" lines.
bool AppendFileBytes(Buffer<char>& out, const SettingsValue* v) {
    // 150 bytes give "size=150" and lines of 64, 64 and 22 bytes; an empty file gives "size=0" and
    // no "hex=" line.
    char number[24];
    snprintf(number, sizeof number, "size=%lu\n", static_cast<unsigned long>(v->size));
    AppendText(out, number);
    static const char kHex[] = "0123456789abcdef";
    for (uint32_t at = 0; at < v->size; at += kFileBytesPerLine) {
        AppendText(out, "hex=");
        // Compares what is left rather than at + 64, so the sum is formed only when it stays
        // within the size.
        const uint32_t end = v->size - at < kFileBytesPerLine ? v->size : at + kFileBytesPerLine;
        for (uint32_t i = at; i < end; ++i) {
            const char b[2] = {kHex[v->data[i] >> 4], kHex[v->data[i] & 15]};
            out.Append(b, 2);
        }
        out.Push('\n');
    }
    return out.ok();
}

// ---- reading ----

int HexDigit(char c) {
    // Takes both cases, since escapes are written with capital digits and data with small ones.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes AppendEscaped; false for a stray '%' or text that is not UTF-8.
bool Unescape(const char* text, size_t n, WideText& out) {
    // Collects bytes first and decodes UTF-8 only at the end, because one character may be spread
    // over several escapes, as in "%C3%A9".
    Buffer<char> bytes;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] != '%') {
            bytes.Push(text[i]);
            continue;
        }
        // An escape needs its '%' and two digits, three bytes in all, before the text ends.
        if (n - i < 3) return false;
        const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        bytes.Push(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return bytes.ok() && AppendUtf16(out, bytes.data(), bytes.size());
}

// For "@" `out` is left as it came, so the caller must pass it empty.
bool UnescapeName(const char* text, size_t n, WideText& out) {
    if (n == 1 && text[0] == '@') return out.ok();  // the default value
    return Unescape(text, n, out);
}

// The digit limit is what prevents overflow: callers pass 8 for a 32-bit number and 16 for a
// 64-bit one. Fewer digits are fine, none is refused, and `value` is set only on success.
bool ParseHexNumber(const char* text, size_t n, size_t maxDigits, uint64_t* value) {
    if (n == 0 || n > maxDigits) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        const int d = HexDigit(text[i]);
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    *value = v;
    return true;
}

// `text` is a stretch of a longer buffer with no terminator of its own, so the length is checked
// before comparing.
bool StartsWith(const char* text, size_t n, const char* prefix) {
    const size_t k = strlen(prefix);
    return n >= k && memcmp(text, prefix, k) == 0;
}

// A registry value's "type:data" into `type` and `data`.
bool ParseRegistryData(const char* text, size_t n, uint32_t* type, Buffer<uint8_t>& data) {
    // The prefix has already matched, so its first letter tells the two types apart.
    if (StartsWith(text, n, "sz:") || StartsWith(text, n, "expand:")) {
        const bool sz = text[0] == 's';
        const size_t skip = sz ? 3 : 7;
        WideText value;
        if (!Unescape(text + skip, n - skip, value)) return false;
        *type = sz ? REG_SZ : REG_EXPAND_SZ;
        // The extra unit puts back the terminator that PlainString left out: "sz:ab" becomes 6
        // bytes again.
        return data.Append(reinterpret_cast<const uint8_t*>(value.c_str()),
                           (value.size() + 1) * sizeof(wchar_t));
    }
    uint64_t v = 0;
    if (StartsWith(text, n, "dword:")) {
        if (!ParseHexNumber(text + 6, n - 6, 8, &v)) return false;
        const uint32_t d = static_cast<uint32_t>(v);
        *type = REG_DWORD;
        return data.Append(reinterpret_cast<const uint8_t*>(&d), 4);
    }
    if (StartsWith(text, n, "qword:")) {
        if (!ParseHexNumber(text + 6, n - 6, 16, &v)) return false;
        *type = REG_QWORD;
        return data.Append(reinterpret_cast<const uint8_t*>(&v), 8);
    }
    size_t at;
    if (StartsWith(text, n, "hex:")) {
        *type = REG_BINARY;
        at = 4;
    } else if (StartsWith(text, n, "hex(")) {
        size_t close = 4;
        while (close < n && text[close] != ')') ++close;
        // Covers both a missing ')' and one that ends the text. In "hex(1):61,00" `close` is 5 and
        // the bytes start at 7.
        if (close + 1 >= n || text[close + 1] != ':') return false;
        if (!ParseHexNumber(text + 4, close - 4, 8, &v)) return false;
        *type = static_cast<uint32_t>(v);
        at = close + 2;
    } else {
        return false;
    }
    // "aa,bb,cc", or nothing.
    if (at == n) return data.ok();
    // Each round takes two digits, then either the end or a comma. After a trailing comma nothing
    // is left, so the first check refuses it.
    for (;;) {
        if (n - at < 2) return false;
        const int hi = HexDigit(text[at]), lo = HexDigit(text[at + 1]);
        if (hi < 0 || lo < 0) return false;
        data.Push(static_cast<uint8_t>(hi * 16 + lo));
        at += 2;
        if (at == n) return data.ok();
        if (text[at] != ',') return false;
        ++at;
    }
}

}  // namespace

void SettingsTable::Clear() {
    while (first_) {
        SettingsSection* next = first_->next;
        FreeSection(first_);
        first_ = next;
    }
}

// Only the list heads change places, so it cannot fail for lack of memory. Replace relies on this:
// it parses into a table of its own and holds the lock just for the exchange.
void SettingsTable::Swap(SettingsTable& other) {
    SettingsSection* mine = first_;
    first_ = other.first_;
    other.first_ = mine;
}

// A deep copy in the same order, or an empty table when memory runs out. This table is cleared
// first, so `from` must be a different one.
bool SettingsTable::CopyFrom(const SettingsTable& from) {
    Clear();
    for (const SettingsSection* s = from.first_; s; s = s->next) {
        SettingsSection* copy = Add(s->kind, s->file, s->name);
        if (!copy) {
            Clear();
            return false;
        }
        // Add makes a section with neither flag set, so both have to be carried over.
        copy->gone = s->gone;
        copy->fresh = s->fresh;
        for (const SettingsValue* v = s->values; v; v = v->next) {
            if (!SetValue(copy, v->name, v->type, v->data, v->size)) {
                Clear();
                return false;
            }
        }
    }
    return true;
}

// `file` is compared for INI sections only and may be null for the other kinds. Sections marked
// `gone` are found too, so the caller has to look at that flag.
SettingsSection* SettingsTable::Find(SettingsKind kind, const wchar_t* file,
                                     const wchar_t* name) const {
    for (SettingsSection* s = first_; s; s = s->next) {
        if (s->kind != kind || !SameText(s->name, name)) continue;
        if (kind == SettingsKind::kIni && !SameText(s->file, file)) continue;
        return s;
    }
    return nullptr;
}

// Does not look for an existing section: the caller asks Find first, since Read refuses a text
// that names one section twice. New sections go last, which is the order Write follows.
SettingsSection* SettingsTable::Add(SettingsKind kind, const wchar_t* file, const wchar_t* name) {
    SettingsSection* s =
        new (std::nothrow) SettingsSection{kind, false, false, nullptr, nullptr, nullptr, nullptr};
    if (!s) return nullptr;
    s->name = CopyText(name);
    s->file = kind == SettingsKind::kIni ? CopyText(file) : nullptr;
    // The section is not in the list yet, so a failure frees it and leaves the table as it was.
    if (!s->name || (kind == SettingsKind::kIni && !s->file)) {
        FreeSection(s);
        return nullptr;
    }
    SettingsSection** end = &first_;
    while (*end) end = &(*end)->next;
    *end = s;
    return s;
}

// Finds the section by its address, not its name, and does nothing when it is not in this table.
// The pointer is dead afterwards.
void SettingsTable::Remove(SettingsSection* section) {
    for (SettingsSection** p = &first_; *p; p = &(*p)->next) {
        if (*p == section) {
            *p = section->next;
            FreeSection(section);
            return;
        }
    }
}

SettingsValue* SettingsTable::FindValue(const SettingsSection* section, const wchar_t* name) {
    for (SettingsValue* v = section->values; v; v = v->next) {
        if (SameText(v->name, name)) return v;
    }
    return nullptr;
}

// Copies the bytes before touching the old value. When memory runs out the old value therefore
// stays, and `data` may even point into the value being replaced. With a size of 0 `data` is not
// read.
bool SettingsTable::SetValue(SettingsSection* section, const wchar_t* name, uint32_t type,
                             const void* data, uint32_t size) {
    uint8_t* bytes = nullptr;
    if (size) {
        bytes = new (std::nothrow) uint8_t[size];
        if (!bytes) return false;
        memcpy(bytes, data, size);
    }
    // An existing value keeps its place in the list and the spelling of its name.
    if (SettingsValue* v = FindValue(section, name)) {
        delete[] v->data;
        v->data = bytes;
        v->size = size;
        v->type = type;
        return true;
    }
    SettingsValue* v = new (std::nothrow) SettingsValue{CopyText(name), type, bytes, size, nullptr};
    // Once the value exists it owns `bytes`, and FreeValue frees both; when it was not made,
    // `bytes` still has to be freed here.
    if (!v || !v->name) {
        if (v)
            FreeValue(v);
        else
            delete[] bytes;
        return false;
    }
    SettingsValue** end = &section->values;
    while (*end) end = &(*end)->next;
    *end = v;
    return true;
}

bool SettingsTable::RemoveValue(SettingsSection* section, const wchar_t* name) {
    for (SettingsValue** p = &section->values; *p; p = &(*p)->next) {
        if (SameText((*p)->name, name)) {
            SettingsValue* v = *p;
            *p = v->next;
            FreeValue(v);
            return true;
        }
    }
    return false;
}

// The section itself stays in the table with its flags unchanged.
void SettingsTable::ClearValues(SettingsSection* section) {
    while (section->values) {
        SettingsValue* next = section->values->next;
        FreeValue(section->values);
        section->values = next;
    }
}

// `comment` is written as given, so it must bring its own ';'. `items` counts sections and values
// but neither comment nor flags: an INI section with two keys makes 3.
bool SettingsTable::Write(Buffer<char>& out, const char* comment, uint32_t* items) const {
    uint32_t count = 0;
    if (comment) {
        AppendText(out, comment);
        out.Push('\n');
    }
    for (const SettingsSection* s = first_; s; s = s->next) {
        ++count;
        if (s->kind == SettingsKind::kIni) {
            AppendText(out, "[ini:");
            AppendEscaped(out, Field::kFile, s->file, wcslen(s->file));
            out.Push(':');
        } else if (s->kind == SettingsKind::kFile) {
            AppendText(out, "[file:");
        } else if (s->kind == SettingsKind::kFolder) {
            AppendText(out, "[folder:");
        } else {
            AppendText(out, "[reg:");
        }
        AppendEscaped(out, Field::kHeaderName, s->name, wcslen(s->name));
        AppendText(out, "]\n");
        // Flags go before the values because Read accepts them only there.
        if (s->gone) AppendText(out, "!gone\n");
        if (s->fresh) AppendText(out, "!fresh\n");
        if (s->kind == SettingsKind::kFile || s->kind == SettingsKind::kFolder) {
            // A file's bytes are its first value and count as one item, however many lines they
            // take.
            if (s->kind == SettingsKind::kFile && !s->gone && s->values) {
                ++count;
                AppendFileBytes(out, s->values);
            }
            continue;
        }
        for (const SettingsValue* v = s->values; v; v = v->next) {
            ++count;
            AppendEscaped(out, Field::kName, v->name, wcslen(v->name));
            if (s->kind == SettingsKind::kIni) {
                // A bare entry is written without '=', which keeps it apart from a key with an
                // empty value, written "key=".
                if (v->type != kIniBare) {
                    out.Push('=');
                    // Leaves out the terminator: "ab" is stored in 6 bytes, which gives 2 units.
                    const size_t units = v->size >= 2 ? v->size / 2 - 1 : 0;
                    AppendEscaped(out, Field::kValue, reinterpret_cast<const wchar_t*>(v->data),
                                  units);
                }
            } else {
                out.Push('=');
                AppendRegistryData(out, v);
            }
            out.Push('\n');
        }
    }
    if (items) *items = count;
    return out.ok();
}

// Replaces whatever the table held, even when it then fails. An empty text succeeds with an empty
// table, and `items` is set only on success.
bool SettingsTable::Read(const char* text, size_t length, uint32_t* items) {
    Clear();
    uint32_t count = 0;
    SettingsSection* section = nullptr;
    // Starts anew with each section; in a file's section it means that the "size=" line has been
    // read.
    bool valuesSeen = false;
    bool good = true;
    // A file's bytes: the size its "size=" line gave, and those its "hex=" lines gave so far.
    Buffer<uint8_t> bytes;
    uint64_t fileSize = 0;
    // Whether the file's section before this line holds its size and every byte.
    auto fileComplete = [&] {
        // No line marks the end of a file's bytes, so this runs at the next header and at the end
        // of the text. Only when the count matches do the bytes become the file's single value,
        // under an empty name.
        if (!section || section->kind != SettingsKind::kFile || section->gone) return true;
        return valuesSeen && bytes.size() == fileSize &&
               SetValue(section, L"", REG_BINARY, bytes.data(), static_cast<uint32_t>(fileSize));
    };
    for (size_t at = 0; good && at < length;) {
        size_t end = at;
        while (end < length && text[end] != '\n') ++end;
        const char* line = text + at;
        size_t n = end - at;
        // Steps over the line feed; a last line without one is read too, as this then passes
        // `length` and ends the loop.
        at = end + 1;
        if (n && line[n - 1] == '\r') --n;
        if (n == 0 || line[0] == ';') continue;
        if (line[0] == '[') {
            // A lone "[" fails here, since its last character is not ']'. So n is at least 2
            // below, and n - 2 cannot wrap.
            if (!fileComplete() || line[n - 1] != ']') {
                good = false;
                break;
            }
            const char* inside = line + 1;
            const size_t k = n - 2;
            WideText file, name;
            SettingsKind kind;
            if (StartsWith(inside, k, "ini:")) {
                // In "[ini:a.ini:Main]" the search starts at 4 and stops at 9, giving "a.ini" and
                // "Main". Later colons belong to the section's name, where Write leaves them
                // unescaped.
                size_t colon = 4;
                while (colon < k && inside[colon] != ':') ++colon;
                kind = SettingsKind::kIni;
                good = colon < k && colon > 4 && Unescape(inside + 4, colon - 4, file) &&
                       Unescape(inside + colon + 1, k - colon - 1, name);
            } else if (StartsWith(inside, k, "reg:")) {
                kind = SettingsKind::kRegistry;
                good = Unescape(inside + 4, k - 4, name);
            } else if (StartsWith(inside, k, "file:") || StartsWith(inside, k, "folder:")) {
                kind = inside[1] == 'i' ? SettingsKind::kFile : SettingsKind::kFolder;
                const size_t skip = kind == SettingsKind::kFile ? 5 : 7;
                good = Unescape(inside + skip, k - skip, name) &&
                       ValidOwnFileKey(name.c_str(), name.size());
            } else {
                good = false;
            }
            // `good` is tested first because `kind` is unset after an unknown header. A section
            // that appears twice is refused.
            if (!good || Find(kind, file.c_str(), name.c_str())) {
                good = false;
                break;
            }
            section = Add(kind, file.c_str(), name.c_str());
            good = section != nullptr;
            valuesSeen = false;
            bytes.Clear();
            fileSize = 0;
            ++count;
            continue;
        }
        if (!section) {
            good = false;
            break;
        }
        // Cannot be confused with a value of that name, which Write gives as "%21gone".
        if (!valuesSeen && n == 5 && memcmp(line, "!gone", 5) == 0) {
            section->gone = true;
            continue;
        }
        if (!valuesSeen && n == 6 && memcmp(line, "!fresh", 6) == 0 &&
            section->kind == SettingsKind::kRegistry) {
            section->fresh = true;
            continue;
        }
        if (section->kind == SettingsKind::kFolder ||
            (section->kind == SettingsKind::kFile && section->gone)) {
            good = false;  // a folder has no values, a gone file no bytes
            break;
        }
        if (section->kind == SettingsKind::kFile) {
            // "size=" once, first; then "hex=" lines up to that many bytes.
            if (!valuesSeen) {
                valuesSeen = true;
                ++count;
                // At most six digits, so the sum below cannot overflow, and no leading zero except
                // in "size=0" itself.
                good = StartsWith(line, n, "size=") && n > 5 && n <= 5 + 6 &&
                       (line[5] != '0' || n == 6);
                for (size_t i = 5; good && i < n; ++i) {
                    good = line[i] >= '0' && line[i] <= '9';
                    fileSize = fileSize * 10 + static_cast<unsigned>(line[i] - '0');
                }
                good = good && fileSize <= kLargestOwnFile && bytes.Reserve(fileSize);
                continue;
            }
            // `bytes` never exceeds `fileSize`, so the subtraction cannot wrap. With a size of 150
            // and 128 bytes read, a line may bring 22 more at most.
            good = StartsWith(line, n, "hex=") && n > 4 && (n - 4) % 2 == 0 &&
                   (n - 4) / 2 <= fileSize - bytes.size();
            for (size_t i = 4; good && i < n; i += 2) {
                const int hi = HexDigit(line[i]), lo = HexDigit(line[i + 1]);
                good = hi >= 0 && lo >= 0 && bytes.Push(static_cast<uint8_t>(hi * 16 + lo));
            }
            continue;
        }
        valuesSeen = true;
        // The first '=' ends the name, as one inside it is escaped: "a%3Db=c=d" is the name "a=b"
        // with the value "c=d".
        size_t eq = 0;
        while (eq < n && line[eq] != '=') ++eq;
        WideText name;
        if (!UnescapeName(line, eq, name) || FindValue(section, name.c_str())) {
            good = false;
            break;
        }
        ++count;
        if (section->kind == SettingsKind::kIni) {
            if (eq == n) {
                good = SetValue(section, name.c_str(), kIniBare, nullptr, 0);
                continue;
            }
            WideText value;
            good = Unescape(line + eq + 1, n - eq - 1, value) &&
                   SetValue(section, name.c_str(), REG_SZ, value.c_str(),
                            static_cast<uint32_t>((value.size() + 1) * sizeof(wchar_t)));
        } else {
            Buffer<uint8_t> data;
            uint32_t type = 0;
            // A registry value must have its '='; testing that first keeps eq + 1 within the line.
            good = eq < n && ParseRegistryData(line + eq + 1, n - eq - 1, &type, data) &&
                   data.size() <= 0xFFFFFFFFu &&
                   SetValue(section, name.c_str(), type, data.data(),
                            static_cast<uint32_t>(data.size()));
        }
    }
    // The last section has no header after it, so a file there is checked here.
    if (!good || !fileComplete()) {
        Clear();
        return false;
    }
    if (items) *items = count;
    return true;
}
