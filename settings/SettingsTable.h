// The settings one effect's DSP keeps: INI sections, keyed by the INI file's own name (not
// its folder, which differs between machines) and the section; registry keys under
// HKEY_CURRENT_USER, keyed by their path; and the files and folders it keeps itself, keyed
// by their place and path (OwnFileKey.h). Names compare without case, as Windows compares
// them; sections and values keep the order they came in.
//
// A section or key that is here is the whole of it for this effect: it was copied whole
// from the shared place when the DSP first touched it, or made by the DSP. One marked
// `gone` is known not to exist (deleted by the DSP, or absent when it was first looked for),
// so the shared place is not read for it either. A registry key marked `fresh` was made by
// this effect where none was: no subkey of the shared place's shows under it.
//
// The same text serves the store's file and the state record's settings block (UTF-8):
//
//   [ini:<file name>:<section>]        an INI section
//   <key>=<value>
//   <key>                              a line without '=' (as GetPrivateProfileSection gives)
//   [reg:<path>]                       a registry key; its values:
//   <name>=sz:<text>                   REG_SZ (text and one terminator)
//   <name>=expand:<text>               REG_EXPAND_SZ
//   <name>=dword:<8 hex digits>        REG_DWORD
//   <name>=qword:<16 hex digits>       REG_QWORD
//   <name>=hex(<type>):<aa,bb,...>     any other type or size; hex: for REG_BINARY
//   [file:<key>]                       a file of the DSP's own; its bytes:
//   size=<decimal>                     how many (at most kLargestOwnFile)
//   hex=<two hex digits a byte>        the bytes, 64 a line, as many lines as they need
//   [folder:<key>]                     a folder the DSP made (or, !gone, removed)
//   !gone  !fresh                      the flags above, first in their section
//   ; ...                              a comment
//
// Names and values are written as they are, with % and a byte's two hex digits for '%',
// control characters, and the characters that would be read otherwise ('=' and ']' in
// names, ':' in a file name, a leading '[', ';', '!', '@' or space, a trailing space). A
// registry key's default value (the empty name) is written "@".
//
// A file's section holds one value, named "", of type REG_BINARY, with its bytes (none when
// it is gone); a folder's holds none. Keys that are not valid (ValidOwnFileKey), a size
// over the limit or bytes that do not match it make the text malformed.
//
// Not thread-safe: the owner (SettingsStore) serialises every use. [any thread]
#pragma once

#include <windows.h>

#include <cstdint>

#include "base/TextBuffer.h"

enum class SettingsKind : uint8_t { kIni = 1, kRegistry = 2, kFile = 3, kFolder = 4 };

// An INI entry without '=' has type kIniBare and no data; an INI value has type REG_SZ and
// its text, with a terminator, as data.
constexpr uint32_t kIniBare = REG_NONE;

struct SettingsValue {
    wchar_t* name;  // owned
    uint32_t type;
    uint8_t* data;  // owned; may be null when size is 0
    uint32_t size;  // bytes
    SettingsValue* next;
};

struct SettingsSection {
    SettingsKind kind;
    bool gone;
    bool fresh;
    wchar_t* file;  // INI: the file's own name; registry: null
    wchar_t* name;  // INI: the section; registry: the key's path under HKEY_CURRENT_USER;
                    // file, folder: its key
    SettingsValue* values;
    SettingsSection* next;
};

class SettingsTable {
public:
    SettingsTable() = default;
    ~SettingsTable() { Clear(); }
    SettingsTable(const SettingsTable&) = delete;
    SettingsTable& operator=(const SettingsTable&) = delete;

    void Clear();
    bool empty() const { return !first_; }
    SettingsSection* first() const { return first_; }
    void Swap(SettingsTable& other);
    // A copy of `from`'s sections replaces this table's; false (this table empty) when
    // memory ran out.
    bool CopyFrom(const SettingsTable& from);

    // `file` is ignored for registry keys.
    SettingsSection* Find(SettingsKind kind, const wchar_t* file, const wchar_t* name) const;
    // A new empty section at the end; null when memory ran out.
    SettingsSection* Add(SettingsKind kind, const wchar_t* file, const wchar_t* name);
    void Remove(SettingsSection* section);

    static SettingsValue* FindValue(const SettingsSection* section, const wchar_t* name);
    // Replaces the value of that name, or appends one; false when memory ran out (the old
    // value then stays).
    static bool SetValue(SettingsSection* section, const wchar_t* name, uint32_t type,
                         const void* data, uint32_t size);
    // False when there was none.
    static bool RemoveValue(SettingsSection* section, const wchar_t* name);
    static void ClearValues(SettingsSection* section);

    // The text above; `comment` first when given. `items` counts sections and values.
    bool Write(Buffer<char>& out, const char* comment, uint32_t* items) const;
    // Reads the text into this table (emptied first). False, with the table empty, when
    // the text is malformed in any way.
    bool Read(const char* text, size_t length, uint32_t* items);

private:
    SettingsSection* first_ = nullptr;
};
