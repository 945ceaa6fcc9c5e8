// White-box: an effect's settings store, its text, the state record's id and settings
// blocks, and the INI and registry functions served to DSPs, called directly with a store
// of the test's own. The served functions are held to the real ones: the same calls on a
// file or key of the same contents must answer alike. Files live in a folder of this
// program's own, keys under HKEY_CURRENT_USER\Software\Quillon Tests\Store, removed after.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "abi/HostFakes.h"
#include "abi/HostProcess.h"
#include "effect/StateChunk.h"
#include "hostview/Module.h"
#include "settings/OwnFileKey.h"
#include "settings/ServedSettings.h"
#include "settings/SettingsStore.h"
#include "settings/SettingsTable.h"

namespace {

// Every registry test builds its keys below this path, which is relative to HKEY_CURRENT_USER.
// Scratch deletes the whole tree before the first test and after the last, so nothing that should
// survive a run may be put here.
const wchar_t kKeys[] = L"Software\\Quillon Tests\\Store";

// Empty until Scratch::SetUp runs, so anything built from it has to be constructed inside a test,
// as IniTwins is, and not as a global.
std::wstring gFolder;  // this program's scratch folder, with a trailing backslash

class Scratch : public testing::Environment {
public:
    // The process id in the folder's name keeps two runs of this program at once out of each
    // other's files.
    void SetUp() override {
        gFolder = hv::BesideExe(
            (L"store-test-" + std::to_wstring(GetCurrentProcessId()) + L"\\").c_str());
        // CreateDirectoryW makes one level at a time, so this folder has to exist before the
        // appdata folder inside it can be made.
        CreateDirectoryW(gFolder.c_str(), nullptr);
        // Changes the variable for this process alone. It has to happen before the first store is
        // made, so that whatever looks APPDATA up finds the scratch folder and not the user's own.
        SetEnvironmentVariableW(L"APPDATA", (gFolder + L"appdata").c_str());
        CreateDirectoryW((gFolder + L"appdata").c_str(), nullptr);
        // A run that was stopped before TearDown can have left keys behind. Old values would
        // change what the served functions copy at their first touch, so the tree goes before any
        // test too.
        RegDeleteTreeW(HKEY_CURRENT_USER, kKeys);
    }
    void TearDown() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, kKeys);
        // The tests' own key goes once no other test program's is in it.
        RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Quillon Tests");
        // RemoveDirectoryW removes only empty folders, so the files go first. A test that creates
        // a file under a new name has to delete it itself or add it to this list, or the folder
        // stays behind.
        for (const wchar_t* f :
             {L"real.ini", L"served.ini", L"other.ini", L"copy\\m.ini", L"original\\m.ini"}) {
            DeleteFileW((gFolder + f).c_str());
        }
        // Innermost folders first, since each parent can go only once it is empty. The results are
        // not looked at: a folder that was not made in this run simply fails to be removed.
        RemoveDirectoryW((gFolder + L"copy").c_str());
        RemoveDirectoryW((gFolder + L"original").c_str());
        RemoveDirectoryW((gFolder + L"appdata\\Quillon\\Plugins").c_str());
        RemoveDirectoryW((gFolder + L"appdata\\Quillon\\Settings").c_str());
        RemoveDirectoryW((gFolder + L"appdata\\Quillon").c_str());
        RemoveDirectoryW((gFolder + L"appdata").c_str());
        RemoveDirectoryW(gFolder.c_str());
    }
};
// The variable exists only to run the registration during static initialisation, before the tests
// start. GoogleTest takes ownership of the environment and deletes it, so nothing here may.
const auto* const kScratch = testing::AddGlobalTestEnvironment(new Scratch);

// A store of the test's own and the library view the served functions get.
struct Served {
    // Has to stay declared before `lib`: members are initialised in the order of declaration, and
    // `lib` is built from this pointer. The object holds one reference to the store, which the
    // destructor gives back, so a Served is used where it was built and never copied.
    SettingsStore* store = SettingsStore::CreateFresh();
    // The last member is the owner under which keys opened through this library are filed. It is
    // the address of this Served, the same pointer the destructor and the tests hand to
    // DropKeysOf.
    ServedLibrary lib{store, nullptr, L"", L"", this};
    // Keys a test left open are dropped first, while the store is still held, and only then is the
    // reference given up.
    ~Served() {
        served::DropKeysOf(this);
        store->Release();
    }
    std::string Text() {
        Buffer<char> text;
        uint32_t items = 0;
        store->Snapshot(text, &items);
        return std::string(text.data() ? text.data() : "", text.size());
    }
};

// Makes an answer printable and comparable as one line: a NUL becomes '|', so the ends of strings
// in a list stay visible, and a unit of 128 or more becomes '?'. The three units a, NUL, b come
// out as "a|b". Two different units outside ASCII look alike here, so text that depends on them
// has to be compared in another way.
std::string Narrow(const wchar_t* w, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += w[i] ? char(w[i] < 128 ? w[i] : '?') : '|';
    return out;
}

// Replaces whatever the file held with the bytes of `text` up to its first NUL, with line ends
// just as given. The handle is opened without sharing, so it has to be closed before any other
// function can open the file.
void WriteText(const std::wstring& path, const char* text) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD wrote = 0;
    WriteFile(f, text, DWORD(strlen(text)), &wrote, nullptr);
    CloseHandle(f);
}


// ---- the table's text ----

TEST(SettingsTableTest, TextRoundTripsEveryNameValueAndType) {
    SettingsTable t;
    // The section's name holds a bracket, a semicolon and blanks, which also have a meaning in the
    // text form. It has to come back whole, not end at its first ']'.
    SettingsSection* ini = t.Add(SettingsKind::kIni, L"plugin.ini", L"Sec ] tion; [x]");
    // Names and values pair up by index, twelve of each, so an entry added to one list needs a
    // partner in the other. Most of the names begin with or contain a character that the text form
    // uses itself, and the last has units outside ASCII, among them a surrogate pair.
    const wchar_t* names[] = {L"plain",    L"=equals", L"a=b",     L"[bracket",
                              L";semi",    L"!bang",   L"@",       L"",
                              L" spaced ", L"100%",    L"tab\tin", L"\u00e9\u4e2d\U0001F3B8"};
    const wchar_t* values[] = {L"v",          L"",  L" lead",  L"trail ", L"a%20b", L"line\nbreak",
                               L"\"quoted\"", L"=", L"\u00e9", L"x",      L"%",     L"y"};
    // Sizes are in bytes and count the terminator: L"v" is stored as 4 bytes and L"" as 2. The
    // loop near the end of this test relies on that when it reads the data back as C strings.
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        SettingsTable::SetValue(ini, names[i], REG_SZ, values[i],
                                uint32_t((wcslen(values[i]) + 1) * 2));
    }
    // A key that stands on its line without an equals sign. It has a type of its own because it
    // must stay distinct from a key whose value is the empty string, like "=equals" above.
    SettingsTable::SetValue(ini, L"bare", kIniBare, nullptr, 0);
    SettingsSection* gone = t.Add(SettingsKind::kIni, L"odd:name.ini", L"Gone");
    gone->gone = true;
    SettingsSection* reg = t.Add(SettingsKind::kRegistry, nullptr, L"Software\\Vendor\\Key");
    reg->fresh = true;
    const uint32_t dword = 0x12345678;
    const uint64_t qword = 0x1122334455667788ull;
    const uint8_t bytes[] = {0, 1, 0xFF, 0x80};
    // Two units and no NUL, stored below with a size of 4. A plain string form could not tell this
    // from a terminated "ab", so it has to be written as bytes.
    const wchar_t noTerminator[] = {L'a', L'b'};
    // A high surrogate followed by an ordinary letter. It has no valid UTF-8 form, so it too can
    // survive only if it is not written as plain text.
    const wchar_t lone[] = {0xD800, L'x', 0};
    // The literal's own terminator supplies the second NUL that ends a list, and `sizeof` counts
    // it: 9 units, 18 bytes.
    const wchar_t multi[] = L"one\0two\0";
    SettingsTable::SetValue(reg, L"", REG_SZ, L"default", 16);
    SettingsTable::SetValue(reg, L"dw", REG_DWORD, &dword, 4);
    // Three bytes under a type that normally has four. The registry allows such values, so type
    // and size have to be kept separately and not derived from each other. The value "odd" below
    // does the same with a string of one and a half units.
    SettingsTable::SetValue(reg, L"short dword", REG_DWORD, bytes, 3);
    SettingsTable::SetValue(reg, L"qw", REG_QWORD, &qword, 8);
    SettingsTable::SetValue(reg, L"bin", REG_BINARY, bytes, 4);
    SettingsTable::SetValue(reg, L"empty", REG_BINARY, nullptr, 0);
    SettingsTable::SetValue(reg, L"none", REG_NONE, bytes, 2);
    SettingsTable::SetValue(reg, L"expand", REG_EXPAND_SZ, L"%WINDIR%", 18);
    SettingsTable::SetValue(reg, L"unterminated", REG_SZ, noTerminator, 4);
    SettingsTable::SetValue(reg, L"odd", REG_SZ, bytes, 3);
    SettingsTable::SetValue(reg, L"lone surrogate", REG_SZ, lone, 6);
    SettingsTable::SetValue(reg, L"multi", REG_MULTI_SZ, multi, sizeof multi);
    SettingsTable::SetValue(reg, L"type 0x1234", 0x1234, bytes, 4);

    Buffer<char> text;
    uint32_t items = 0;
    ASSERT_TRUE(t.Write(text, "; a comment", &items));
    // A section counts as one item and so does each value: 3 sections, 13 INI keys (the twelve and
    // the bare one) and 13 registry values make 29. The flags gone and fresh are not counted.
    EXPECT_EQ(items, 3u + 13u + 13u);
    SettingsTable back;
    uint32_t read = 0;
    ASSERT_TRUE(back.Read(text.data(), text.size(), &read))
        << std::string(text.data(), text.size());
    EXPECT_EQ(read, items);
    Buffer<char> again;
    // Written with the same comment line, so the two texts can be equal byte for byte. That also
    // holds the order of sections and values, which lookups by name would not notice.
    back.Write(again, "; a comment", nullptr);
    EXPECT_EQ(std::string(again.data(), again.size()), std::string(text.data(), text.size()));
    // Every value's bytes and type came back, and the flags.
    const SettingsSection* s =
        back.Find(SettingsKind::kRegistry, nullptr, L"SOFTWARE\\vendor\\key");
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->fresh);
    // Walks the values that went in, so one that was lost fails here. A value too many would
    // already have failed the comparison of the item counts.
    for (const SettingsValue* v = reg->values; v; v = v->next) {
        const SettingsValue* w = SettingsTable::FindValue(s, v->name);
        ASSERT_NE(w, nullptr) << Narrow(v->name, wcslen(v->name));
        EXPECT_EQ(w->type, v->type);
        ASSERT_EQ(w->size, v->size);
        EXPECT_EQ(memcmp(w->data, v->data, v->size), 0) << Narrow(v->name, wcslen(v->name));
    }
    // Found by names in another case: file and section names match without regard to case, as they
    // do for the real INI functions.
    EXPECT_TRUE(back.Find(SettingsKind::kIni, L"ODD:NAME.INI", L"gone")->gone);
    const SettingsSection* i2 = back.Find(SettingsKind::kIni, L"plugin.ini", L"Sec ] tion; [x]");
    ASSERT_NE(i2, nullptr);
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        const SettingsValue* w = SettingsTable::FindValue(i2, names[i]);
        ASSERT_NE(w, nullptr) << i;
        EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(w->data)), values[i]) << i;
    }
    EXPECT_EQ(SettingsTable::FindValue(i2, L"bare")->type, kIniBare);
    // What a person reads.
    const std::string shown(text.data(), text.size());
    // A literal "@" as a name is written %40 because a bare @ stands for the empty name. A dword
    // is shown as a number, most significant digit first, while hex lists bytes in memory order:
    // "ab" without its terminator is 61,00,62,00, and the 1 in hex(1) is REG_SZ. Only the blank at
    // a value's end is escaped in "trail%20", since it would otherwise be invisible.
    for (const char* part :
         {"[reg:Software\\Vendor\\Key]\n!fresh\n", "@=sz:default\n", "dw=dword:12345678\n",
          "qw=qword:1122334455667788\n", "bin=hex:00,01,ff,80\n",
          "unterminated=hex(1):61,00,62,00\n", "%5Bbracket=trail%20\n", "100%25=x\n",
          "%3Dequals=\n", "%40=\"quoted\"\n"}) {
        EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
    }
}

TEST(SettingsTableTest, MalformedTextIsRefusedWhole) {
    const char* cases[] = {
        "key=value\n",                      // before any section
        "[ini:x.ini:S]\nk=1\nk=2\n",        // a name twice
        "[ini:x.ini:S]\n[ini:X.INI:s]\n",   // a section twice
        "[ini:x.ini:S\n",                   // unclosed
        "[ini::S]\n",                       // no file
        "[ini:x.iniS]\n",                   // no section
        "[zip:x]\n",                        // no such kind
        "[reg:K]\nv\n",                     // a registry value without data
        "[reg:K]\nv=dword:123456789\n",     // too long
        "[reg:K]\nv=word:1\n",              // no such type
        "[reg:K]\nv=hex:1,02\n",            // a byte of one digit
        "[reg:K]\nv=hex:01,\n",             // a trailing comma
        "[reg:K]\nv=hex(zz):01\n",          // a bad type
        "[ini:x.ini:S]\nk=%4\n",            // a short escape
        "[ini:x.ini:S]\nk=%ZZ\n",           // not hex
        "[ini:x.ini:S]\nk=\xC3\n",          // a cut character
        "[ini:x.ini:S]\nk=%C0%80\n",        // an overlong form
        "[ini:x.ini:S]\nk=\xED\xA0\x80\n",  // a surrogate in UTF-8
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        SettingsTable t;
        // The table starts with contents, so the check below shows two things: a refused text
        // leaves none of the sections read before the error, and what the table held earlier is
        // gone as well.
        t.Add(SettingsKind::kIni, L"left.ini", L"over");
        EXPECT_FALSE(t.Read(c, strlen(c), nullptr));
        EXPECT_TRUE(t.empty());
    }
    // Comments, blank lines and CRLF are fine; so is nothing at all.
    SettingsTable t;
    // An INI section marked gone may still be followed by keys. For a file section the same
    // combination is refused, as a later test shows.
    const char ok[] = "; comment\r\n\r\n[ini:x.ini:S]\r\n!gone\r\nk=1\r\n";
    uint32_t items = 0;
    EXPECT_TRUE(t.Read(ok, strlen(ok), &items));
    // One section and one key. The comment, the blank line and the !gone flag add nothing to the
    // count.
    EXPECT_EQ(items, 2u);
    // The table still holds the section read just before. An empty text is a valid one and
    // replaces it with nothing.
    EXPECT_TRUE(t.Read("", 0, &items));
    EXPECT_EQ(items, 0u);
}

// A DSP's own files: their bytes in hex, 64 a line, after their size; a deleted one and a
// folder by their flags alone.
TEST(SettingsTableTest, FilesRoundTripAsSizeAndHexLines) {
    SettingsTable t;
    std::vector<uint8_t> bytes(200);
    // Multiples of 7 kept to one byte, so the contents start 00 07 0e 15, which is the beginning
    // looked for in the text below. Neighbouring bytes differ, so a shifted or swapped one shows.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
    const struct {
        const wchar_t* key;
        size_t size;
    } files[] = {{L"current\\equalizer.cfg", 88},
                 {L"appdata\\My DSP\\settings.conf", 14},
                 {L"library\\presets\\empty.bin", 0},
                 {L"localappdata\\x]y%z.bin", 200}};
    // A file's contents are held as the one value of its section, with an empty name and the type
    // REG_BINARY. The section's key is the file's place: a named root, then the path below it.
    for (const auto& f : files) {
        SettingsSection* s = t.Add(SettingsKind::kFile, nullptr, f.key);
        SettingsTable::SetValue(s, L"", REG_BINARY, bytes.data(), uint32_t(f.size));
    }
    t.Add(SettingsKind::kFile, nullptr, L"inidir\\gone.cfg")->gone = true;
    t.Add(SettingsKind::kFolder, nullptr, L"appdata\\My DSP");
    t.Add(SettingsKind::kFolder, nullptr, L"library\\old")->gone = true;
    Buffer<char> text;
    uint32_t items = 0;
    ASSERT_TRUE(t.Write(text, nullptr, &items));
    // Each of the four files counts twice, once for its section and once for its contents, the
    // empty one included. The deleted file and the two folders have no contents and count once: 8
    // + 3 = 11.
    EXPECT_EQ(items, 4u * 2u + 3u);
    const std::string shown(text.data(), text.size());
    // The parts that end in "[" show that the next section follows at once: an empty file has a
    // size but no hex line, and a folder that exists has no line of its own. Backslashes stay
    // readable in a key, while ']' and '%' are escaped.
    for (const char* part :
         {"[file:current\\equalizer.cfg]\nsize=88\nhex=00070e15", "[file:inidir\\gone.cfg]\n!gone\n",
          "[file:library\\presets\\empty.bin]\nsize=0\n[", "[folder:appdata\\My DSP]\n[",
          "[folder:library\\old]\n!gone\n", "[file:localappdata\\x%5Dy%25z.bin]\n"}) {
        EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
    }
    // 200 bytes: three full lines of 64 and one of 8.
    EXPECT_NE(shown.find("size=200\nhex="), std::string::npos);
    SettingsTable back;
    uint32_t read = 0;
    ASSERT_TRUE(back.Read(text.data(), text.size(), &read)) << shown;
    EXPECT_EQ(read, items);
    for (const auto& f : files) {
        const SettingsSection* s = back.Find(SettingsKind::kFile, nullptr, f.key);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(s->values, nullptr);
        ASSERT_EQ(s->values->size, f.size);
        // The empty file may have no data pointer at all, and memcmp must not be given a null one
        // even for zero bytes.
        EXPECT_EQ(f.size ? memcmp(s->values->data, bytes.data(), f.size) : 0, 0);
    }
    EXPECT_TRUE(back.Find(SettingsKind::kFile, nullptr, L"INIDIR\\GONE.CFG")->gone);
    EXPECT_FALSE(back.Find(SettingsKind::kFolder, nullptr, L"appdata\\my dsp")->gone);
    // The largest file kept reads back; one byte more is refused.
    SettingsTable large;
    // One byte longer than the limit, so both calls below can take their contents from the same
    // buffer.
    std::vector<uint8_t> most(kLargestOwnFile + 1, 0x5A);
    SettingsTable::SetValue(large.Add(SettingsKind::kFile, nullptr, L"library\\big.bin"), L"",
                            REG_BINARY, most.data(), kLargestOwnFile);
    Buffer<char> largeText;
    // Write puts out a file of either size without complaint. The limit is enforced by Read, which
    // is where text from outside comes in.
    ASSERT_TRUE(large.Write(largeText, nullptr, nullptr));
    EXPECT_TRUE(back.Read(largeText.data(), largeText.size(), nullptr));
    // Setting the same empty name again replaces the contents, so the section still has a single
    // value and only its size differs from the text accepted above.
    SettingsTable::SetValue(large.first(), L"", REG_BINARY, most.data(), kLargestOwnFile + 1);
    largeText.Clear();
    ASSERT_TRUE(large.Write(largeText, nullptr, nullptr));
    EXPECT_FALSE(back.Read(largeText.data(), largeText.size(), nullptr));
}

// A record or settings file is only data: a name that no served call could have made, or
// bytes that do not match their size, refuse the whole text.
TEST(SettingsTableTest, FileNamesThatAreNoKeyAndWrongSizesAreRefusedWhole) {
    // A correct body of two bytes, so that a refusal in the loop below can only come from the key.
    const std::string bytes = "size=2\nhex=0102\n";
    // A key has to start with a known root and then name plain components below it. Refused are
    // dot components, drives, shares, empty components, forward slashes, wildcards and control
    // characters. So are names that Windows treats specially: devices such as CON, even with an
    // extension, and a final dot or blank, which Windows drops, so that the name would reach a
    // different file.
    const char* keys[] = {
        "library\\..\\evil.bin",  "library\\.\\x.bin",     "..\\evil.bin",
        "C:\\evil.bin",           "library\\C:\\evil.bin", "\\\\server\\share\\evil.bin",
        "\\evil.bin",             "library\\",             "library\\a\\\\b",
        "library/evil.bin",       "library\\CON",          "appdata\\nul.txt",
        "current\\COM1",          "current\\lpt9.cfg",     "current\\conin$",
        "elsewhere\\x.bin",       "",                      "library\\trailing.",
        "library\\trailing ",     "library\\a*b",          "library\\a?b",
        "library\\a|b",           "library\\a%01b",        "library\\a:stream",
    };
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        const std::string text = std::string("[file:") + key + "]\n" + bytes;
        SettingsTable t;
        EXPECT_FALSE(t.Read(text.data(), text.size(), nullptr));
        EXPECT_TRUE(t.empty());
        // Folder keys follow the same rules, with no body to supply another reason for a refusal.
        const std::string folder = std::string("[folder:") + key + "]\n";
        EXPECT_FALSE(t.Read(folder.data(), folder.size(), nullptr));
    }
    // 300 characters are more than a Windows file name can have, which is 255. The string has to
    // outlive `contents`, which holds a pointer into it.
    const std::string longName = "[file:library\\" + std::string(300, 'a') + "]\n" + bytes;
    const char* contents[] = {
        "[file:library\\x.bin]\n",                            // no size
        "[file:library\\x.bin]\nsize=3\nhex=0102\n",          // fewer bytes than its size
        "[file:library\\x.bin]\nsize=1\nhex=0102\n",          // more
        "[file:library\\x.bin]\nsize=2\nhex=010\n",           // half a byte
        "[file:library\\x.bin]\nsize=2\nhex=01zz\n",          // not hex
        "[file:library\\x.bin]\nsize=02\nhex=0102\n",         // a leading zero
        "[file:library\\x.bin]\nsize=-2\n",                   // a sign
        "[file:library\\x.bin]\nsize=65537\n",                // over the limit
        "[file:library\\x.bin]\nsize=99999999999\n",          // far over it
        "[file:library\\x.bin]\nhex=0102\nsize=2\n",          // bytes before the size
        "[file:library\\x.bin]\nsize=2\nsize=2\nhex=0102\n",  // two sizes
        "[file:library\\x.bin]\n!gone\nsize=2\nhex=0102\n",   // bytes of a file that is gone
        "[file:library\\x.bin]\nname=value\n",                // a value
        "[folder:library\\x]\nsize=0\n",                      // a folder's bytes
        "[file:library\\x.bin]\nsize=0\n[file:LIBRARY\\X.BIN]\nsize=0\n",  // twice
        longName.c_str(),
    };
    for (const char* text : contents) {
        SCOPED_TRACE(text);
        SettingsTable t;
        EXPECT_FALSE(t.Read(text, strlen(text), nullptr));
        EXPECT_TRUE(t.empty());
    }
    // The same with names and sizes that are right read.
    for (const char* text : {"[file:library\\x.bin]\nsize=2\nhex=0102\n",
                             "[file:current\\a b\\c.d.e]\nsize=0\n[folder:appdata\\A]\n!gone\n",
                             "[file:LocalAppData\\com10.cfg]\n!gone\n"}) {
        // These lie just inside the rules: a blank or several dots within a name, a root in
        // another case, and com10, which is no device name since the reserved numbers have one
        // digit.
        SCOPED_TRACE(text);
        SettingsTable t;
        EXPECT_TRUE(t.Read(text, strlen(text), nullptr));
    }
}

// ---- the record's blocks ----

std::vector<uint8_t> MarkedRecord(int units, int module = 0) {
    // Starts from zeros, so writing only the low byte of each unit gives a UTF-16 path of `units`
    // letters with its terminator already in place. For 3 units, bytes 0, 2 and 4 are set and
    // bytes 6 and 7 end the path. The blocks under test go behind that terminator, so a longer
    // path leaves them less room.
    std::vector<uint8_t> r(kStateBytes, 0);
    for (int i = 0; i < units; ++i) r[2 * i] = 'a';
    MarkModule(r.data(), units, module);
    return r;
}

TEST(StateChunkTest, BlocksRoundTripWhereTheyFitAndNowhereElse) {
    const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::string repetitive;
    // 33 bytes a round, 1980 in all: far too long to store plainly, but so repetitive that it
    // deflates to a small part of that. The other text, of 10 bytes, gains nothing from deflating.
    for (int i = 0; i < 60; ++i) repetitive += "[ini:winamp.ini:Section]\nValue=1\n";
    const std::string tiny = "[ini:a:b]\n";
    // The lengths close in on the limit of the id block: 507 units still leave room for it and 508
    // do not. At 515 the module mark has to fit all the same.
    for (int units : {0, 1, 100, 400, 470, 500, 507, 508, 515}) {
        SCOPED_TRACE(units);
        std::vector<uint8_t> r = MarkedRecord(units, 3);
        const bool idFits = units <= 507;
        EXPECT_EQ(WriteIdBlock(r.data(), units, id), idFits);
        uint8_t back[8] = {};
        // Reading has to agree with writing. Where no id could be written, the reader must report
        // none and not take other bytes for one.
        EXPECT_EQ(ReadIdBlock(r.data(), units, back), idFits);
        if (idFits) {
            EXPECT_EQ(memcmp(back, id, 8), 0);
        }
        EXPECT_EQ(MarkedModule(r.data(), units), 3) << "the blocks left the mark alone";
        // Both texts are written to the same record one after the other, so the second call also
        // meets whatever the first one left.
        for (const std::string* entries : std::vector<const std::string*>{&tiny, &repetitive}) {
            int32_t end = -1;
            const bool wrote =
                WriteSettingsBlock(r.data(), units, entries->data(), entries->size(), 7, &end);
            Buffer<char> got;
            uint32_t items = 0;
            const bool read = ReadSettingsBlock(r.data(), units, got, &items);
            // Either answer is accepted from the writer at this point, but the two must match: a
            // block reported as written can be read, and one reported as not fitting leaves
            // nothing to be read.
            EXPECT_EQ(read, wrote);
            if (!wrote) continue;
            EXPECT_LE(end, kStateBytes);
            EXPECT_EQ(items, 7u);
            EXPECT_EQ(std::string(got.data(), got.size()), *entries);
            // The byte after the block's four-letter tag says how the entries are stored: 0 as
            // they are, 1 deflated. The comparison is by address, which tells which of the two
            // texts this round wrote.
            const uint8_t method = r[SettingsBlockAt(units) + 4];
            EXPECT_EQ(method, entries == &tiny ? 0 : 1) << "deflated only when that is shorter";
        }
        // 1980 bytes of repeated text fit deflated in what the shorter paths leave.
        if (units <= 400) {
            // The loop above lets a write fail as long as the reader agrees. Here success itself
            // is required, or a writer that always refused would pass.
            int32_t end = 0;
            EXPECT_TRUE(
                WriteSettingsBlock(r.data(), units, repetitive.data(), repetitive.size(), 1, &end));
        }
    }
    // What cannot fit is not written at all.
    std::vector<uint8_t> r = MarkedRecord(10);
    // Done before the copy is taken, so the comparison at the end covers the path, the mark and
    // the id as well as the empty space behind them.
    WriteIdBlock(r.data(), 10, id);
    // Random letters carry about 4.7 bits each, so 3000 of them cannot shrink much below 1760
    // bytes, and neither storage method makes them fit. The fixed seed gives the same text on
    // every run.
    std::string noise;
    std::mt19937 rng(5);
    for (int i = 0; i < 3000; ++i) noise += char('a' + rng() % 26);
    const std::vector<uint8_t> before = r;
    int32_t end = 0;
    // The refusal has to come before the record is touched: a header written first and given up
    // later would show in the comparison below.
    EXPECT_FALSE(WriteSettingsBlock(r.data(), 10, noise.data(), noise.size(), 1, &end));
    EXPECT_EQ(r, before);
}

TEST(StateChunkTest, ReadingNeverLeavesTheRecord) {
    // The record ends where a page that cannot be read begins: a read past it faults.
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    // Two pages in one allocation, so they are certain to be neighbours. The record is laid
    // against the end of the first, and the second is closed to access.
    uint8_t* pages = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, 2 * si.dwPageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(pages, nullptr);
    DWORD old;
    ASSERT_TRUE(VirtualProtect(pages + si.dwPageSize, si.dwPageSize, PAGE_NOACCESS, &old));
    // The record's last byte is the last one of the readable page, so reading one byte too many
    // stops the test at once. This needs a record no larger than a page.
    uint8_t* record = pages + si.dwPageSize - kStateBytes;
    std::mt19937 rng(99);
    long checked = 0;
    for (int round = 0; round < 40; ++round) {
        // Fresh random bytes each round. Where no header is planted below, the readers meet
        // arbitrary contents.
        for (int i = 0; i < kStateBytes; ++i) record[i] = uint8_t(rng());
        for (int units = 0; units < kStateUnits; ++units) {
            // A mark, an id block and a settings header with the longest lengths, where
            // each would start.
            const int32_t at = 2 * units + 2;
            // The bounds checks here and below keep the test's own writes inside the record. When
            // a header would not fit, it is left out but the readers are still called, since
            // lengths close to the end are the ones most likely to run over.
            if (at + 8 <= kStateBytes) memcpy(record + at, "QMOD\x00\x00\xff\xff", 8);
            if (IdBlockAt(units) + 4 <= kStateBytes) memcpy(record + IdBlockAt(units), "QSID", 4);
            if (SettingsBlockAt(units) + 10 <= kStateBytes) {
                uint8_t* s = record + SettingsBlockAt(units);
                memcpy(s, "QSET", 4);
                // Alternate rounds claim stored and deflated entries, so both ways of decoding are
                // tried against lengths that the record cannot hold.
                s[4] = uint8_t(round % 2);
                s[5] = 0;
                // Sets every byte of the length fields to its highest value. A reader that trusted
                // them, or added them to an offset without care, would walk into the closed page.
                memset(s + 6, 0xFF, 4);
            }
            uint8_t id[8];
            Buffer<char> entries;
            uint32_t items;
            // What the three return is not checked, since random bytes may or may not look like a
            // block. The test passes by getting through the calls without a fault.
            MarkedModule(record, units);
            ReadIdBlock(record, units, id);
            ReadSettingsBlock(record, units, entries, &items);
            ++checked;
        }
    }
    // Shows that every path length was tried in every round, 40 times kStateUnits calls of each
    // reader, so the loops cannot have ended early unnoticed.
    EXPECT_EQ(checked, 40L * kStateUnits);
    VirtualFree(pages, 0, MEM_RELEASE);
}

// ---- the served INI functions ----

const char kIni[] =
    "[S]\r\nkey=value\r\nquoted=\"q v\"\r\nsingle='s'\r\nnum=  42  \r\nneg=-7\r\nhex=0x1F\r\n"
    "text=abc\r\nbare\r\n; a comment\r\n[T]\r\na=1\r\nb=2\r\n[Empty]\r\n";

// The units of an INI function's answer that are defined: the `n` it answered and its
// terminator (a list's second one ends it only when it was not cut).
size_t Defined(DWORD n, DWORD size, bool list) {
    (void)list;
    // For a value that fits, "value" in a buffer of 64, n is 5 and 6 units are compared. For one
    // cut to a buffer of 3, n is 2 and all 3 are. The limit keeps the comparison inside what the
    // function was told it could use.
    const size_t want = size_t(n) + 1;
    return want < size ? want : size;
}

// Runs `call` on the real functions and on the served ones (with an empty store), on two
// files of the same contents, and compares what each answered.
class IniTwins {
public:
    // Both files get the same bytes for each test, so a difference in the answers can come only
    // from the functions.
    IniTwins() {
        WriteText(real_, kIni);
        WriteText(served_, kIni);
    }
    ~IniTwins() {
        DeleteFileW(real_.c_str());
        DeleteFileW(served_.c_str());
    }
    // `call(servedSide, file)` describes what it got.
    void Same(const char* what, const std::function<std::string(bool, const wchar_t*)>& call) {
        // C++ does not fix which of the two calls runs first. It makes no difference, since each
        // works on its own file, and a `call` passed in must not carry anything over from one side
        // to the other.
        EXPECT_EQ(call(false, real_.c_str()), call(true, served_.c_str())) << what;
    }
    std::string RealFile() { return hv::ReadText(real_); }
    std::string ServedFile() { return hv::ReadText(served_); }
    Served s;

private:
    std::wstring real_ = gFolder + L"real.ini", served_ = gFolder + L"served.ini";
};

TEST(ServedIniTest, AnEmptyStoreAnswersAsTheRealFunctions) {
    IniTwins t;
    const ServedLibrary& lib = t.s.lib;
    // Each of these helpers takes the arguments once and returns a closure that Same runs for both
    // sides. The closure outlives the helper's parameters, so it copies them, and refers only to
    // `lib`, which lives as long as the test. The pointers copied must stay valid too, and here
    // they are literals.
    auto getString = [&](const wchar_t* app, const wchar_t* key, const wchar_t* def, DWORD size) {
        return [=, &lib](bool served, const wchar_t* file) {
            wchar_t buf[256];
            // The filler makes a unit the function never wrote show up as '#' in the comparison
            // instead of as a chance leftover.
            wmemset(buf, L'#', 256);
            const DWORD n =
                served ? served::GetPrivateProfileStringW(lib, app, key, def, buf, size, file)
                       : GetPrivateProfileStringW(app, key, def, buf, size, file);
            // The count and the text are compared together, as in "5:value|". A null section or
            // key asks for a list of names, in which '|' marks the end of each name.
            return std::to_string(n) + ":" + Narrow(buf, Defined(n, size, !app || !key));
        };
    };
    auto getStringA = [&](const char* app, const char* key, const char* def, DWORD size) {
        return [=, &lib](bool served, const wchar_t* file) {
            char name[MAX_PATH * 2];
            // The ANSI functions take the file's name in the process's code page as well, so it is
            // converted on each call.
            WideCharToMultiByte(CP_ACP, 0, file, -1, name, sizeof name, nullptr, nullptr);
            char buf[256];
            memset(buf, '#', 256);
            const DWORD n =
                served ? served::GetPrivateProfileStringA(lib, app, key, def, buf, size, name)
                       : GetPrivateProfileStringA(app, key, def, buf, size, name);
            std::string out = std::to_string(n) + ":";
            for (DWORD i = 0; i < Defined(n, size, !app || !key); ++i) out += buf[i] ? buf[i] : '|';
            return out;
        };
    };
    auto getInt = [&](const wchar_t* key, int def) {
        return [=, &lib](bool served, const wchar_t* file) {
            // The section is always S, the one with the numbers in several notations.
            return std::to_string(served ? served::GetPrivateProfileIntW(lib, L"S", key, def, file)
                                         : GetPrivateProfileIntW(L"S", key, def, file));
        };
    };
    auto section = [&](const wchar_t* app, DWORD size) {
        return [=, &lib](bool served, const wchar_t* file) {
            wchar_t buf[256];
            wmemset(buf, L'#', 256);
            const DWORD n = served ? served::GetPrivateProfileSectionW(lib, app, buf, size, file)
                                   : GetPrivateProfileSectionW(app, buf, size, file);
            return std::to_string(n) + ":" + Narrow(buf, Defined(n, size, true));
        };
    };
    auto names = [&](DWORD size) {
        return [=, &lib](bool served, const wchar_t* file) {
            wchar_t buf[256];
            wmemset(buf, L'#', 256);
            const DWORD n = served ? served::GetPrivateProfileSectionNamesW(lib, buf, size, file)
                                   : GetPrivateProfileSectionNamesW(buf, size, file);
            return std::to_string(n) + ":" + Narrow(buf, Defined(n, size, true));
        };
    };
    auto write = [&](const wchar_t* app, const wchar_t* key, const wchar_t* value) {
        return [=, &lib](bool served, const wchar_t* file) {
            // The BOOL is compared as text, so a write that one side refuses and the other accepts
            // shows here, before any read.
            return std::to_string(
                served ? served::WritePrivateProfileStringW(lib, app, key, value, file)
                       : WritePrivateProfileStringW(app, key, value, file));
        };
    };
    t.Same("a value", getString(L"S", L"key", L"d", 64));
    t.Same("a key of another case", getString(L"s", L"KEY", L"d", 64));
    t.Same("names with blanks around", getString(L" S ", L" key ", L"d", 64));
    t.Same("a missing key's default loses its trailing blanks",
           getString(L"S", L"no", L"dflt   ", 64));
    t.Same("no default", getString(L"S", L"no", nullptr, 64));
    t.Same("a missing section", getString(L"Nope", L"key", L"d", 64));
    t.Same("quotes", getString(L"S", L"quoted", L"d", 64));
    t.Same("single quotes", getString(L"S", L"single", L"d", 64));
    t.Same("blanks around a value", getString(L"S", L"num", L"d", 64));
    t.Same("a key without a value", getString(L"S", L"bare", L"d", 64));
    // Room for two characters and the terminator: the real function answers 2 and "va".
    t.Same("a value cut", getString(L"S", L"key", L"d", 3));
    t.Same("a buffer of one", getString(L"S", L"key", L"d", 1));
    t.Same("the keys", getString(L"S", nullptr, L"d", 128));
    // A list that does not fit ends in two NULs, so a buffer of 9 leaves 7 units: "key", its NUL
    // and "quo". The count is then the size less two, where a cut value gives the size less one.
    t.Same("the keys cut", getString(L"S", nullptr, L"d", 9));
    t.Same("the sections", getString(nullptr, nullptr, L"d", 64));
    t.Same("the sections cut", getString(nullptr, nullptr, L"d", 5));
    t.Same("ANSI: a value", getStringA("S", "key", "d", 64));
    t.Same("ANSI: a value cut", getStringA("S", "text", "d", 3));
    t.Same("ANSI: the keys", getStringA("T", nullptr, "d", 32));
    // The default, 99, is not in the file, so an answer that fell back to it cannot be taken for a
    // parsed one. The keys cover padding, a sign, a hex prefix, plain text, a missing key and a
    // key without a value.
    for (const wchar_t* key : {L"num", L"neg", L"hex", L"text", L"no", L"key", L"bare"}) {
        t.Same(hv::Utf8(key).c_str(), getInt(key, 99));
    }
    t.Same("a section", section(L"S", 256));
    t.Same("a section cut", section(L"T", 6));
    t.Same("a missing section's lines", section(L"Nope", 16));
    t.Same("the section names", names(64));
    t.Same("the section names cut", names(4));
    // Writes, and what reads see after them.
    t.Same("a new value", write(L"S", L"key", L"  new  "));
    // From here on the order matters. Each step changes its side's file or store, and the lines
    // that start with "..." read what the writes before them left.
    t.Same("... read", getString(L"S", L"key", L"d", 64));
    t.Same("a new key in a new section", write(L"New", L"k", L"v"));
    t.Same("... the sections", getString(nullptr, nullptr, L"d", 64));
    t.Same("a key deleted", write(L"S", L"neg", nullptr));
    t.Same("... the keys", getString(L"S", nullptr, L"d", 128));
    t.Same("a section deleted", write(L"T", nullptr, nullptr));
    // Section T was still there when its lines were read above. Now the default has to come back,
    // so the deletion is visible through the store and not only in the file.
    t.Same("... read", getString(L"T", L"a", L"gone", 64));
    t.Same("... the sections", getString(nullptr, nullptr, L"d", 64));
    t.Same("a section written whole", [&](bool served, const wchar_t* file) {
        // Three lines separated by NULs, with the literal's own terminator as the second NUL that
        // ends the list. The blanks around the second name and value and the line without an
        // equals sign show how each side stores lines it is given whole.
        const wchar_t lines[] = L"x=1\0 y = 2 \0z\0";
        return std::to_string(served
                                  ? served::WritePrivateProfileSectionW(lib, L"Empty", lines, file)
                                  : WritePrivateProfileSectionW(L"Empty", lines, file));
    });
    t.Same("... its lines", section(L"Empty", 64));
    t.Same("a struct", [&](bool served, const wchar_t* file) {
        // Includes 0xFF and a zero byte, so the data cannot be handled as text on the way. The INI
        // file holds it as hex digits with a checksum after them.
        const uint8_t data[5] = {1, 0x20, 0xFF, 0, 7};
        return std::to_string(
            served ? served::WritePrivateProfileStructW(lib, L"S", L"st", (LPVOID)data, 5, file)
                   : WritePrivateProfileStructW(L"S", L"st", (LPVOID)data, 5, file));
    });
    // 5 is the size that was written. 4 and 6 have to be refused, as the real function wants the
    // exact size; the buffer of 8 has room for any of them.
    for (UINT size : {5u, 4u, 6u}) {
        t.Same("... read back", [&, size](bool served, const wchar_t* file) {
            uint8_t data[8] = {};
            const BOOL ok =
                served ? served::GetPrivateProfileStructW(lib, L"S", L"st", data, size, file)
                       : GetPrivateProfileStructW(L"S", L"st", data, size, file);
            // After a refusal the buffer's contents mean nothing, so only the refusal itself is
            // compared.
            if (!ok) return std::string("refused");
            return std::to_string(ok) + ":" + std::to_string(data[0]) + "," +
                   std::to_string(data[2]);
        });
    }
    // Compares the digits and checksum as stored, so a struct written by one side can be read by
    // the other.
    t.Same("... its text", getString(L"S", L"st", L"d", 64));
    // The served writes reached the shared file as the real ones reached theirs.
    EXPECT_EQ(t.ServedFile(), t.RealFile());
}

TEST(ServedIniTest, EachStoreKeepsItsOwnWhileWritesReachTheSharedPlace) {
    const std::wstring file = gFolder + L"other.ini";
    WriteText(file, "[S]\r\nk=shared\r\nj=1\r\n");
    Served one, two;
    wchar_t buf[64];
    // The default "-" stands for a missing key and is never used as a value here. All reads share
    // `buf`, and each returns a copy, so a later read cannot change an earlier result.
    auto read = [&](Served& s, const wchar_t* key) {
        served::GetPrivateProfileStringW(s.lib, L"S", key, L"-", buf, 64, file.c_str());
        return std::wstring(buf);
    };
    // This first read is what makes store `one` take its copy of section S. The checks further
    // down on "late" and "j" depend on its coming before the changes made directly to the file.
    EXPECT_EQ(read(one, L"k"), L"shared");
    served::WritePrivateProfileStringW(one.lib, L"S", L"k", L"one", file.c_str());
    // Read with the real function: the write put one key into the file and left its neighbour
    // alone.
    EXPECT_EQ(GetPrivateProfileIntW(L"S", L"j", 0, file.c_str()), 1);
    EXPECT_EQ(read(two, L"k"), L"one")
        << "a store that had not read it starts from the shared place";
    served::WritePrivateProfileStringW(two.lib, L"S", L"k", L"two", file.c_str());
    // The file now says "two", but `one` had its own value already and goes on answering with it.
    EXPECT_EQ(read(one, L"k"), L"one");
    EXPECT_EQ(read(two, L"k"), L"two");
    // The whole section was copied at the first touch: a key another program adds later is
    // not seen, nor one deleted there.
    WritePrivateProfileStringW(L"S", L"late", L"x", file.c_str());
    WritePrivateProfileStringW(L"S", L"j", nullptr, file.c_str());
    EXPECT_EQ(read(one, L"late"), L"-");
    EXPECT_EQ(read(one, L"j"), L"1");
    // A section one store deleted stays deleted for it, whatever the file holds.
    served::WritePrivateProfileStringW(one.lib, L"S", nullptr, nullptr, file.c_str());
    // The key is put back in the file itself, where the real functions would find it again. For
    // `one` the deletion has to outlast that.
    WritePrivateProfileStringW(L"S", L"k", L"back", file.c_str());
    EXPECT_EQ(read(one, L"k"), L"-");
    EXPECT_EQ(read(two, L"k"), L"two");
    // The deletion is kept as a section with the !gone flag, which sets it apart from a section
    // the store has never touched. The file appears by name alone, without its folder.
    EXPECT_NE(one.Text().find("[ini:other.ini:S]\n!gone\n"), std::string::npos) << one.Text();
    DeleteFileW(file.c_str());
}

TEST(ServedIniTest, APrivateCopysFilesAreTheOriginalsForTheSharedPlace) {
    const std::wstring copy = gFolder + L"copy", original = gFolder + L"original";
    CreateDirectoryW(copy.c_str(), nullptr);
    CreateDirectoryW(original.c_str(), nullptr);
    // Only the original folder gets a file. The copy folder stays empty, so whatever the served
    // read returns can only have come from the original.
    WriteText(original + L"\\m.ini", "[S]\r\nk=original\r\n");
    Served s;
    // The library view is given plain pointers, so both strings are declared before `s` and
    // outlive it.
    s.lib.copyFolder = copy.c_str();
    s.lib.originalFolder = original.c_str();
    wchar_t buf[64];
    served::GetPrivateProfileStringW(s.lib, L"S", L"k", L"-", buf, 64, (copy + L"\\m.ini").c_str());
    EXPECT_STREQ(buf, L"original");
    served::WritePrivateProfileStringW(s.lib, L"S", L"k", L"new", (copy + L"\\m.ini").c_str());
    // The write was addressed to the copy folder, yet it must not create a file there.
    EXPECT_EQ(GetFileAttributesW((copy + L"\\m.ini").c_str()), INVALID_FILE_ATTRIBUTES);
    // The real function reads the original's file, which shows that the write ended up there and
    // not just in the store.
    GetPrivateProfileStringW(L"S", L"k", L"-", buf, 64, (original + L"\\m.ini").c_str());
    EXPECT_STREQ(buf, L"new");
}

// ---- the served registry functions ----

std::wstring KeyPath(const wchar_t* side) {
    return std::wstring(kKeys) + L"\\" + side;
}

void FillKey(const std::wstring& path) {
    HKEY k = nullptr;
    // An ASSERT can only return from the function it stands in, which must return void. A failure
    // here therefore ends FillKey and is recorded, but the calling test goes on.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const DWORD dw = 5;
    const uint8_t bin[3] = {1, 2, 3};
    const wchar_t multi[] = L"a\0bc\0";
    // Sizes are in bytes and count the terminator: "def" is 4 units and 8 bytes, "hello" 6 and 12.
    // Whoever changes a string has to change its number too.
    RegSetValueExW(k, L"", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"def"), 8);
    RegSetValueExW(k, L"dw", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dw), 4);
    RegSetValueExW(k, L"bin", 0, REG_BINARY, bin, 3);
    RegSetValueExW(k, L"str", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"hello"), 12);
    RegSetValueExW(k, L"ex", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(L"%WINDIR%\\x"), 22);
    RegSetValueExW(k, L"multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi),
                   sizeof multi);
    HKEY sub = nullptr;
    RegCreateKeyExW(k, L"Sub1", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
    RegSetValueExW(sub, L"", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"sub default"), 24);
    RegCloseKey(sub);
    // Creates Sub2 on the way to Deep. That gives the tests one subkey with a child, which a plain
    // delete must refuse, beside Sub1 without any.
    RegCreateKeyExW(k, L"Sub2\\Deep", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
    RegCloseKey(sub);
    RegCloseKey(k);
}

// The bytes 1, 2, 3 come out as "1,2,3,". No more than 128 are shown, so anything beyond that
// would go uncompared.
std::string Bytes(const void* p, DWORD n) {
    std::string out;
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (DWORD i = 0; i < n && i < 128; ++i) out += std::to_string(b[i]) + ",";
    return out;
}

TEST(ServedRegistryTest, AnEmptyStoreAnswersAsTheRealFunctions) {
    const std::wstring realPath = KeyPath(L"Real"), servedPath = KeyPath(L"Served");
    FillKey(realPath);
    FillKey(servedPath);
    Served s;
    const ServedLibrary* lib = &s.lib;
    HKEY real = nullptr, own = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, realPath.c_str(), 0, KEY_ALL_ACCESS, &real), 0);
    ASSERT_EQ(
        served::RegOpenKeyExW(lib, HKEY_CURRENT_USER, servedPath.c_str(), 0, KEY_ALL_ACCESS, &own),
        0);
    EXPECT_TRUE(served::IsServedKey(own));
    // Each side gets the handle its own functions opened. A served handle means nothing to the
    // real functions, so a `call` must never mix the two.
    auto same = [&](const char* what, const std::function<std::string(bool, HKEY)>& call) {
        EXPECT_EQ(call(false, real), call(true, own)) << what;
    };
    auto query = [&](const wchar_t* name, DWORD room, bool withData) {
        return [=](bool served, HKEY k) {
            // Starting from a type that no value here has shows whether a failed call leaves the
            // caller's variable alone or writes to it.
            DWORD type = 77, size = room;
            uint8_t data[256];
            memset(data, 0xEE, sizeof data);
            const LONG r = served ? served::RegQueryValueExW(lib, k, name, nullptr, &type,
                                                             withData ? data : nullptr, &size)
                                  : RegQueryValueExW(k, name, nullptr, &type,
                                                     withData ? data : nullptr, &size);
            // The code, type and size are compared after a failure too, since callers use the size
            // to learn how much room they need. The data counts only after success.
            return std::to_string(r) + " t" + std::to_string(type) + " n" + std::to_string(size) +
                   " " + (withData && r == 0 ? Bytes(data, size) : "");
        };
    };
    auto queryA = [&](const char* name, DWORD room) {
        return [=](bool served, HKEY k) {
            DWORD type = 0, size = room;
            uint8_t data[256];
            memset(data, 0xEE, sizeof data);
            const LONG r = served
                               ? served::RegQueryValueExA(lib, k, name, nullptr, &type, data, &size)
                               : RegQueryValueExA(k, name, nullptr, &type, data, &size);
            return std::to_string(r) + " t" + std::to_string(type) + " n" + std::to_string(size) +
                   " " + (r == 0 ? Bytes(data, size) : "");
        };
    };
    auto get = [&](const wchar_t* sub, const wchar_t* name, DWORD flags) {
        return [=](bool served, HKEY k) {
            DWORD type = 0, size = 256;
            uint8_t data[256] = {};
            const LONG r = served
                               ? served::RegGetValueW(lib, k, sub, name, flags, &type, data, &size)
                               : RegGetValueW(k, sub, name, flags, &type, data, &size);
            return std::to_string(r) + " t" + std::to_string(type) + " n" + std::to_string(size) +
                   " " + (r == 0 ? Bytes(data, size) : "");
        };
    };
    auto enumValues = [&](bool served, HKEY k) {
        // The registry promises no order for a key's values, so they are sorted through the set
        // before the comparison. Ten tries are more than the key ever has values, so the loop ends
        // at the function's own code, which is compared as well.
        std::set<std::string> seen;
        std::string out;
        for (DWORD i = 0; i < 10; ++i) {
            wchar_t name[64];
            DWORD chars = 64, type = 0, size = 256;
            uint8_t data[256];
            const LONG r =
                served ? served::RegEnumValueW(lib, k, i, name, &chars, nullptr, &type, data, &size)
                       : RegEnumValueW(k, i, name, &chars, nullptr, &type, data, &size);
            if (r != 0) {
                out = std::to_string(r);
                break;
            }
            seen.insert(Narrow(name, chars) + "/" + std::to_string(type) + "/" + Bytes(data, size));
        }
        for (const std::string& v : seen) out += ";" + v;
        return out;
    };
    auto enumKeys = [&](bool served, HKEY k) {
        std::string out;
        // Unlike the values, the subkeys are compared in the order they were given, so the served
        // function has to list them as the real one does.
        for (DWORD i = 0; i < 10; ++i) {
            wchar_t name[64];
            DWORD chars = 64;
            const LONG r =
                served ? served::RegEnumKeyExW(lib, k, i, name, &chars, nullptr, nullptr, nullptr,
                                               nullptr)
                       : RegEnumKeyExW(k, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
            out += std::to_string(r) + ":";
            if (r != 0) break;
            out += Narrow(name, chars) + ";";
        }
        // Too small for "Sub1" with its terminator, so the old function has to answer with its
        // error for a short buffer.
        wchar_t small[3];
        const LONG r =
            served ? served::RegEnumKeyW(lib, k, 0, small, 3) : RegEnumKeyW(k, 0, small, 3);
        return out + " small " + std::to_string(r);
    };
    auto info = [&](bool served, HKEY k) {
        DWORD subkeys = 0, subkeyChars = 0, values = 0, nameChars = 0, valueBytes = 0;
        // The class, the security descriptor and the time of the last write are not asked for. The
        // times belong to two different keys and would not match.
        const LONG r =
            served ? served::RegQueryInfoKeyW(lib, k, nullptr, nullptr, nullptr, &subkeys,
                                              &subkeyChars, nullptr, &values, &nameChars,
                                              &valueBytes, nullptr, nullptr)
                   : RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, &subkeyChars, nullptr,
                                      &values, &nameChars, &valueBytes, nullptr, nullptr);
        return std::to_string(r) + " " + std::to_string(subkeys) + " " +
               std::to_string(subkeyChars) + " " + std::to_string(values) + " " +
               std::to_string(nameChars) + " " + std::to_string(valueBytes);
    };
    same("a string", query(L"str", 256, true));
    same("its size only", query(L"str", 0, false));
    // 4 bytes of room for a value of 12: the call fails, but type and size are still reported.
    same("too small", query(L"str", 4, true));
    same("the default value", query(L"", 256, true));
    same("a null name is the default value", query(nullptr, 256, true));
    same("a dword", query(L"dw", 256, true));
    same("a missing value", query(L"none", 256, true));
    same("ANSI: a string", queryA("str", 256));
    same("ANSI: a list", queryA("multi", 256));
    same("ANSI: binary", queryA("bin", 256));
    // RegGetValue expands the string by itself and gives its type as REG_SZ, so a request for
    // REG_SZ finds a value stored as REG_EXPAND_SZ. The next line asks for the stored form, which
    // needs RRF_NOEXPAND.
    same("RegGetValue, expanded", get(nullptr, L"ex", RRF_RT_REG_SZ));
    same("RegGetValue, not expanded", get(nullptr, L"ex", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND));
    same("RegGetValue, the wrong type", get(nullptr, L"str", RRF_RT_REG_DWORD));
    same("RegGetValue, a dword", get(nullptr, L"dw", RRF_RT_DWORD));
    same("RegGetValue, of a subkey", get(L"Sub1", L"", RRF_RT_ANY));
    same("RegGetValue, of a missing subkey", get(L"Nope", L"", RRF_RT_ANY));
    same("the values", enumValues);
    same("the subkeys", enumKeys);
    same("the counts", info);
    // RegQueryValueW names a subkey, not a value, and returns that subkey's default value. Its
    // size is in bytes, so half of it is the number of units.
    same("the old query", [&](bool served, HKEY k) {
        wchar_t data[64] = {};
        LONG size = sizeof data;
        const LONG r = served ? served::RegQueryValueW(lib, k, L"Sub1", data, &size)
                              : RegQueryValueW(k, L"Sub1", data, &size);
        return std::to_string(r) + " " + std::to_string(size) + " " + Narrow(data, size / 2);
    });
    // Changes, and what is seen after them.
    same("a value set", [&](bool served, HKEY k) {
        const BYTE* data = reinterpret_cast<const BYTE*>(L"x");
        return std::to_string(served ? served::RegSetValueExW(lib, k, L"new", 0, REG_SZ, data, 4)
                                     : RegSetValueExW(k, L"new", 0, REG_SZ, data, 4));
    });
    same("an ANSI string set", [&](bool served, HKEY k) {
        const BYTE* data = reinterpret_cast<const BYTE*>("ansi");
        return std::to_string(served ? served::RegSetValueExA(lib, k, "a", 0, REG_SZ, data, 5)
                                     : RegSetValueExA(k, "a", 0, REG_SZ, data, 5));
    });
    // Set through the ANSI function with 5 bytes, it has to read back as 10, five UTF-16 units
    // with the terminator.
    same("... read wide", query(L"a", 256, true));
    same("a value deleted", [&](bool served, HKEY k) {
        return std::to_string(served ? served::RegDeleteValueW(lib, k, L"dw")
                                     : RegDeleteValueW(k, L"dw"));
    });
    // The second deletion finds nothing. The served function has to remember that the value is
    // gone and not find it again elsewhere.
    same("... again", [&](bool served, HKEY k) {
        return std::to_string(served ? served::RegDeleteValueW(lib, k, L"dw")
                                     : RegDeleteValueW(k, L"dw"));
    });
    same("... the values", enumValues);
    same("a subkey made", [&](bool served, HKEY k) {
        std::string out;
        // Twice the same call: the first creates the key and reports disposition 1, the second
        // opens it and reports 2.
        for (int i = 0; i < 2; ++i) {
            HKEY sub = nullptr;
            DWORD disposition = 0;
            const LONG r =
                served ? served::RegCreateKeyExW(lib, k, L"Sub3\\Inner", 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &sub, &disposition)
                       : RegCreateKeyExW(k, L"Sub3\\Inner", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                         &sub, &disposition);
            out += std::to_string(r) + "/" + std::to_string(disposition) + ";";
            served ? served::RegCloseKey(sub) : RegCloseKey(sub);
        }
        return out;
    });
    same("a key with subkeys deleted", [&](bool served, HKEY k) {
        return std::to_string(served ? served::RegDeleteKeyW(lib, k, L"Sub2")
                                     : RegDeleteKeyW(k, L"Sub2"));
    });
    // Deep has no subkeys, so it can go where its parent was refused just before.
    same("a key without", [&](bool served, HKEY k) {
        return std::to_string(served ? served::RegDeleteKeyW(lib, k, L"Sub2\\Deep")
                                     : RegDeleteKeyW(k, L"Sub2\\Deep"));
    });
    same("a tree deleted", [&](bool served, HKEY k) {
        return std::to_string(served ? served::RegDeleteTreeW(lib, k, L"Sub3")
                                     : RegDeleteTreeW(k, L"Sub3"));
    });
    same("... the subkeys", enumKeys);
    same("a missing key opened", [&](bool served, HKEY k) {
        HKEY sub = reinterpret_cast<HKEY>(0x1234);
        const LONG r = served ? served::RegOpenKeyExW(lib, k, L"Sub3", 0, KEY_READ, &sub)
                              : RegOpenKeyExW(k, L"Sub3", 0, KEY_READ, &sub);
        return std::to_string(r);
    });
    // RegSetValueW also names a subkey: it creates Old and sets its default value, which the ANSI
    // query below then reads.
    same("the old set", [&](bool served, HKEY k) {
        return std::to_string(served ? served::RegSetValueW(lib, k, L"Old", REG_SZ, L"o", 4)
                                     : RegSetValueW(k, L"Old", REG_SZ, L"o", 4));
    });
    same("... and query", [&](bool served, HKEY k) {
        char data[16] = {};
        LONG size = sizeof data;
        const LONG r = served ? served::RegQueryValueA(lib, k, "Old", data, &size)
                              : RegQueryValueA(k, "Old", data, &size);
        return std::to_string(r) + " " + std::to_string(size) + " " + data;
    });
    same("... the counts", info);
    RegCloseKey(real);
    // A closed handle has to be forgotten at once: it is no longer recognised, and closing it
    // again is an error instead of a second release.
    EXPECT_EQ(served::RegCloseKey(own), ERROR_SUCCESS);
    EXPECT_FALSE(served::IsServedKey(own));
    EXPECT_EQ(served::RegCloseKey(own), ERROR_INVALID_HANDLE);
}

TEST(ServedRegistryTest, EachStoreKeepsItsOwnKeysWhileWritesReachTheSharedPlace) {
    const std::wstring path = KeyPath(L"Isolated");
    FillKey(path);
    Served one, two;
    auto open = [&](Served& s, const wchar_t* sub) {
        HKEY k = nullptr;
        const LONG r =
            served::RegOpenKeyExW(&s.lib, HKEY_CURRENT_USER, (path + sub).c_str(), 0, KEY_READ, &k);
        return r == ERROR_SUCCESS ? k : nullptr;
    };
    // Returns -1 when the value is missing, which no test value uses. Each call goes through the
    // store, so it also decides when a store takes its first copy.
    auto dword = [&](Served& s, HKEY k) {
        DWORD v = 0, size = 4;
        return served::RegQueryValueExW(&s.lib, k, L"dw", nullptr, nullptr,
                                        reinterpret_cast<BYTE*>(&v), &size) == 0
                   ? int(v)
                   : -1;
    };
    // Only `one` reads a value here. `two` has its key open but has read nothing, and opening
    // alone must not fix its values, or it would answer 5 further down.
    HKEY k1 = open(one, L""), k2 = open(two, L"");
    ASSERT_NE(k1, nullptr);
    EXPECT_EQ(dword(one, k1), 5);
    const DWORD six = 6;
    served::RegSetValueExW(&one.lib, k1, L"dw", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&six),
                           4);
    DWORD shared = 0, size = 4;
    // Asks the real registry directly, past both stores.
    RegGetValueW(HKEY_CURRENT_USER, path.c_str(), L"dw", RRF_RT_DWORD, nullptr, &shared, &size);
    EXPECT_EQ(shared, 6u) << "the write reached the shared place";
    EXPECT_EQ(dword(two, k2), 6) << "a store that had not read it starts from the shared place";
    const DWORD seven = 7;
    served::RegSetValueExW(&two.lib, k2, L"dw", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven),
                           4);
    EXPECT_EQ(dword(one, k1), 6);
    EXPECT_EQ(dword(two, k2), 7);
    // A key one store deleted stays deleted for it; the other keeps what it read.
    EXPECT_EQ(served::RegDeleteTreeW(&one.lib, HKEY_CURRENT_USER, path.c_str()), ERROR_SUCCESS);
    // The key cannot be opened through `one` any more, while the handle `two` holds still answers
    // from what that store had read.
    EXPECT_EQ(open(one, L""), nullptr);
    EXPECT_EQ(dword(two, k2), 7);
    // Made anew, it has none of the shared place's subkeys, though another program makes them.
    FillKey(path);
    HKEY made = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(served::RegCreateKeyExW(&one.lib, HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, &made, &disposition),
              ERROR_SUCCESS);
    // The real key exists again by now, but for this store it was deleted, so the call has to
    // report a new key and not an opened one.
    EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
    wchar_t name[64];
    DWORD chars = 64;
    EXPECT_EQ(
        served::RegEnumKeyExW(&one.lib, made, 0, name, &chars, nullptr, nullptr, nullptr, nullptr),
        ERROR_NO_MORE_ITEMS);
    // FillKey has just put dw back into the real key with 5. The new key must not show it.
    EXPECT_EQ(dword(one, made), -1);
    // The flag is how a key made anew is told apart from one that still takes what it lacks from
    // the shared place. It is part of the text, so it survives being saved.
    EXPECT_NE(one.Text().find("!fresh"), std::string::npos) << one.Text();
    // Keys of the system's vendors are the shared place's alone: a real handle.
    HKEY system = nullptr;
    ASSERT_EQ(served::RegOpenKeyExW(&one.lib, HKEY_CURRENT_USER, L"Software\\Microsoft", 0,
                                    KEY_READ, &system),
              ERROR_SUCCESS);
    EXPECT_FALSE(served::IsServedKey(system));
    // A real handle goes back through the real function.
    RegCloseKey(system);
    // Its keys left open go with the library that opened them.
    served::DropKeysOf(&one);
    // Both keys of `one` are gone, the one opened before the deletion and the one made after it.
    // The key of `two` stays, since keys are dropped by owner and not all together.
    EXPECT_FALSE(served::IsServedKey(k1));
    EXPECT_FALSE(served::IsServedKey(made));
    EXPECT_TRUE(served::IsServedKey(k2));
    served::RegCloseKey(k2);
}

// ---- the store ----

TEST(SettingsStoreTest, AnIdIsLiveInOneStoreAtATime) {
    SettingsStore* a = SettingsStore::CreateFresh();
    {
        // The table is read and changed only while the store's lock is held. The braces release it
        // before Flush is called.
        StoreLock hold(*a);
        SettingsSection* s = a->table().Add(SettingsKind::kIni, L"f.ini", L"S");
        SettingsTable::SetValue(s, L"k", REG_SZ, L"a", 4);
        // The table was changed directly and not through a served function, so the store has to be
        // told before it is flushed.
        a->Changed();
    }
    a->Flush();
    WideText file;
    ASSERT_TRUE(SettingsStore::FilePath(a->id(), file));
    EXPECT_NE(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
    // Its own record keeps it; another effect restoring the same id gets a copy.
    SettingsStore* same = SettingsStore::ForRecord(a->id(), nullptr, a);
    // Passing the store the effect already has makes this the same effect restoring its own
    // record, so it gets the same object. The call still adds a reference, which the next line
    // gives back.
    EXPECT_EQ(same, a);
    same->Release();
    // With no store of its own the caller counts as another effect. The id is in use, so it gets a
    // new id with the same settings, as the checks below show.
    SettingsStore* copy = SettingsStore::ForRecord(a->id(), nullptr, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_FALSE(copy->id() == a->id());
    {
        StoreLock hold(*copy);
        EXPECT_NE(copy->table().Find(SettingsKind::kIni, L"F.INI", L"s"), nullptr);
    }
    // Once the first is gone, the id is free again: its file comes back.
    const SettingsId id = a->id();
    a->Release();
    SettingsTable other;
    other.Add(SettingsKind::kIni, L"other.ini", L"X");
    // The record offers different settings from those in the file, so the next lookup tells which
    // of the two was loaded.
    SettingsStore* back = SettingsStore::ForRecord(id, &other, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->id() == id);
    {
        StoreLock hold(*back);
        EXPECT_NE(back->table().Find(SettingsKind::kIni, L"f.ini", L"S"), nullptr)
            << "the file wins over the record";
    }
    back->Release();
    copy->Release();
    // Deleted only after the stores are released, so none of them still uses the file's id.
    DeleteFileW(file.c_str());
}

}  // namespace
