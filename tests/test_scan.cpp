// `quillon-host scan FOLDER`: a folder of libraries made here (the sample DSP, fixtures that
// hang, end their process or fault in each entry, one that shows a message box, one that
// asks Winamp what it cannot answer, files that are no DSP), scanned as a user scans one,
// its table and its JSON read back, and nothing of the scan left behind.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "abi/CompanionProcesses.h"
#include "abi/HostProcess.h"
#include "hostview/Module.h"

namespace {

using hv::HostProcess;
using hv::HostRun;

using hv::Quote;

// A name beside the test program that no other program's run uses.
std::wstring Unique(const wchar_t* name, const wchar_t* extension = L"") {
    return hv::BesideExe(
        (std::wstring(name) + L"-" + std::to_wstring(GetCurrentProcessId()) + extension).c_str());
}

std::wstring TempFolder() {
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    std::wstring t(temp, n);
    if (!t.empty() && t.back() == L'\\') t.pop_back();
    return t;
}

using hv::Exists;

void WriteBytes(const std::wstring& path, const std::string& bytes) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD wrote = 0;
    WriteFile(f, bytes.data(), DWORD(bytes.size()), &wrote, nullptr);
    CloseHandle(f);
}

// The headers of a 64-bit Windows library, and nothing after them: what the scan reads of
// one before anything runs.
std::string Pe64Headers() {
    std::string b(0x200, '\0');
    b[0] = 'M', b[1] = 'Z';
    b[0x3C] = char(0x80);  // e_lfanew
    memcpy(&b[0x80], "PE\0\0", 4);
    b[0x84] = char(0x64), b[0x85] = char(0x86);  // IMAGE_FILE_MACHINE_AMD64
    b[0x94] = char(0xF0);                        // SizeOfOptionalHeader
    b[0x96] = char(0x22), b[0x97] = char(0x20);  // executable, large-address aware, DLL
    b[0x98] = char(0x0B), b[0x99] = char(0x02);  // IMAGE_NT_OPTIONAL_HDR64_MAGIC
    return b;
}

// Every file below `folder`, as paths relative to it, sorted.
void ListFiles(const std::wstring& folder, const std::wstring& relative,
               std::vector<std::wstring>& out) {
    WIN32_FIND_DATAW f;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &f);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = f.cFileName;
        if (name == L"." || name == L"..") continue;
        if (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            ListFiles(folder + L"\\" + name, relative + name + L"\\", out);
        } else {
            out.push_back(relative + name);
        }
    } while (FindNextFileW(find, &f));
    FindClose(find);
    std::sort(out.begin(), out.end());
}

// The processes whose parent is `pid` that still run.
std::vector<DWORD> LiveChildrenOf(DWORD pid) {
    std::vector<DWORD> alive;
    for (DWORD id : hv::ChildrenOf(pid)) {
        HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, id);
        if (p && WaitForSingleObject(p, 0) == WAIT_TIMEOUT) alive.push_back(id);
        if (p) CloseHandle(p);
    }
    return alive;
}

// A folder of this test's, removed on every way out.
class Folder {
public:
    explicit Folder(const std::wstring& path) : path_(path) {
        hv::RemoveTree(path_);
        CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~Folder() { hv::RemoveTree(path_); }
    const std::wstring& path() const { return path_; }
    std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

// ---- JSON, read back ----

struct Json {
    enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> fields;

    const Json& operator[](const std::string& key) const {
        static const Json none;
        for (const auto& f : fields) {
            if (f.first == key) return f.second;
        }
        return none;
    }
    bool has(const std::string& key) const {
        return std::any_of(fields.begin(), fields.end(),
                           [&](const auto& f) { return f.first == key; });
    }
    bool null() const { return kind == kNull; }
};

class JsonReader {
public:
    explicit JsonReader(const std::string& text) : s_(text) {}

    bool Read(Json& out) {
        if (!Value(out, 0)) return false;
        Blank();
        return at_ == s_.size();
    }

private:
    void Blank() {
        while (at_ < s_.size() && strchr(" \t\r\n", s_[at_])) ++at_;
    }
    bool Take(char c) {
        Blank();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool Word(const char* w) {
        const size_t n = strlen(w);
        if (s_.compare(at_, n, w) != 0) return false;
        at_ += n;
        return true;
    }
    bool String(std::string& out) {
        if (!Take('"')) return false;
        while (at_ < s_.size() && s_[at_] != '"') {
            char c = s_[at_++];
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= s_.size()) return false;
            c = s_[at_++];
            switch (c) {
                case '"':
                case '\\':
                case '/':
                    out += c;
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    if (at_ + 4 > s_.size()) return false;
                    const unsigned v = std::stoul(s_.substr(at_, 4), nullptr, 16);
                    at_ += 4;
                    if (v >= 0x80) return false;  // the scan escapes control characters only
                    out += char(v);
                    break;
                }
                default:
                    return false;
            }
        }
        return Take('"');
    }
    bool Value(Json& v, int depth) {
        if (depth > 32) return false;
        Blank();
        if (at_ >= s_.size()) return false;
        const char c = s_[at_];
        if (c == '{') {
            ++at_;
            v.kind = Json::kObject;
            if (Take('}')) return true;
            do {
                std::pair<std::string, Json> f;
                if (!String(f.first) || !Take(':') || !Value(f.second, depth + 1)) return false;
                v.fields.push_back(std::move(f));
            } while (Take(','));
            return Take('}');
        }
        if (c == '[') {
            ++at_;
            v.kind = Json::kArray;
            if (Take(']')) return true;
            do {
                v.items.emplace_back();
                if (!Value(v.items.back(), depth + 1)) return false;
            } while (Take(','));
            return Take(']');
        }
        if (c == '"') {
            v.kind = Json::kString;
            return String(v.text);
        }
        if (Word("null")) return true;
        if (Word("true") || Word("false")) {
            v.kind = Json::kBool;
            v.boolean = s_[at_ - 1] == 'e' && s_[at_ - 2] == 'u';
            return true;
        }
        char* end = nullptr;
        v.number = strtod(s_.c_str() + at_, &end);
        if (end == s_.c_str() + at_) return false;
        v.kind = Json::kNumber;
        at_ = end - s_.c_str();
        return true;
    }

    const std::string& s_;
    size_t at_ = 0;
};

// ---- the folder and its scan ----

// What a library of the folder is, and what the scan must find of it.
struct Expected {
    const wchar_t* file;            // in the folder (a subfolder's: "sub\\...")
    const wchar_t* from;            // the build's file it is a copy of; null: made here
    const char* why;                // no DSP: the reason; null for a DSP
    const char* outcome = nullptr;  // module 0's
    const char* entry = nullptr;    // ... where it stopped; null when it did not
    int block = -1;                 // ... in the sample entry; -1 for none
    const char* audio = nullptr;    // ... the test signal's verdict; null when not played
    const char* quit = nullptr;     // ... its quit
};

const Expected kFolder[] = {
    // The sample DSP: it widens, and keeps its settings beside itself.
    {L"stereo_width.dll", L"stereo_width.dll", nullptr, "ok", nullptr, -1, "changed", "returned"},
    // Three modules (pass, negate, halve); checked apart below.
    {L"dsp_multi.dll", L"dsp_multi.dll", nullptr, "ok", nullptr, -1, "unchanged", "returned"},
    // Loops for ever: in init, in its 21st block, in quit. Config is never called by a scan.
    {L"dsp_deed_hang_init.dll", L"dsp_deed_hang_init.dll", nullptr, "hung", "init", -1, nullptr,
     "not-called"},
    {L"dsp_deed_hang_sample.dll", L"dsp_deed_hang_sample.dll", nullptr, "hung", "sample", 20,
     nullptr, "not-called"},
    {L"dsp_deed_hang_quit.dll", L"dsp_deed_hang_quit.dll", nullptr, "hung", "quit", -1, "changed",
     "hung"},
    // Its second module works: the scan goes on with it in a probe of its own.
    {L"dsp_deed_hang_init_spared.dll", L"dsp_deed_hang_init_spared.dll", nullptr, "hung", "init",
     -1, nullptr, "not-called"},
    {L"dsp_deed_hang_config.dll", L"dsp_deed_hang_config.dll", nullptr, "ok", nullptr, -1,
     "changed", "returned"},
    // ExitProcess(3), abort() and __fastfail in each entry.
    {L"dsp_deed_exit_init.dll", L"dsp_deed_exit_init.dll", nullptr, "ended", "init", -1, nullptr,
     "not-called"},
    {L"sub\\dsp_deed_exit_sample.dll", L"dsp_deed_exit_sample.dll", nullptr, "ended", "sample", 20,
     nullptr, "not-called"},
    {L"dsp_deed_exit_quit.dll", L"dsp_deed_exit_quit.dll", nullptr, "ended", "quit", -1, "changed",
     "ended"},
    {L"dsp_deed_abort_init.dll", L"dsp_deed_abort_init.dll", nullptr, "ended", "init", -1, nullptr,
     "not-called"},
    {L"dsp_deed_fastfail_quit.dll", L"dsp_deed_fastfail_quit.dll", nullptr, "ended", "quit", -1,
     "changed", "ended"},
    // Faults the guard catches: a null pointer written in each entry, and a stack overflow
    // on the audio thread.
    {L"dsp_fault_init.dll", L"dsp_fault_init.dll", nullptr, "faulted", "init", -1, nullptr,
     "not-called"},
    {L"dsp_fault_sample.dll", L"dsp_fault_sample.dll", nullptr, "faulted", "sample", 10, nullptr,
     "not-called"},
    {L"dsp_fault_quit.dll", L"dsp_fault_quit.dll", nullptr, "faulted", "quit", -1, "unchanged",
     "faulted"},
    {L"dsp_deed_overflow_sample.dll", L"dsp_deed_overflow_sample.dll", nullptr, "faulted", "sample",
     20, nullptr, "not-called"},
    // A message box in init, cancelled by the probe: its init then answers 0.
    {L"dsp_deed_box_init.dll", L"dsp_deed_box_init.dll", nullptr, "ok", nullptr, -1, "changed",
     "returned"},
    // Asks Winamp 9999, which nothing answers, and looks for its window.
    {L"dsp_winamp_find.dll", L"dsp_winamp_find.dll", nullptr, "ok", nullptr, -1, "unchanged",
     "returned"},
    // Keeps its settings in all four places; two folders down, with its name in capitals.
    {L"sub\\deeper\\DSP_SETTINGS.DLL", L"dsp_settings.dll", nullptr, "ok", nullptr, -1, "changed",
     "returned"},
    // Keeps its settings in a file of its own beside itself.
    {L"dsp_files_w.dll", L"dsp_files_w.dll", nullptr, "ok", nullptr, -1, "changed", "returned"},
    // Holds audio back: fewer frames than asked at first.
    {L"dsp_lookahead.dll", L"dsp_lookahead.dll", nullptr, "ok", nullptr, -1, "changed", "returned"},
    // Slower than real time.
    {L"dsp_slow.dll", L"dsp_slow.dll", nullptr, "ok", nullptr, -1, "unchanged", "returned"},
    // 8 s in its initialise entry: slow, but within that entry's deadline.
    {L"dsp_slow_init.dll", L"dsp_slow_init.dll", nullptr, "ok", nullptr, -1, "unchanged",
     "returned"},
    // Works at 16 bits and hangs when handed 24: its probe is ended in the check of 24 bits.
    {L"dsp_depth_hang.dll", L"dsp_depth_hang.dll", nullptr, "ok", nullptr, -1, "changed",
     "returned"},
    // No DSPs.
    {L"not_a_library.dll", nullptr, "not-pe"},
    {L"sixty_four.dll", nullptr, "64-bit"},
    {L"dsp_no_export.dll", L"dsp_no_export.dll", "no-export"},
    {L"dsp_fault_header.dll", L"dsp_fault_header.dll", "header-faulted"},
    {L"dsp_fault_module.dll", L"dsp_fault_module.dll", "module-faulted"},
    {L"dsp_dllmain_fails.dll", L"dsp_dllmain_fails.dll", "cannot-load"},
};

std::string Utf8(const std::wstring& s) {
    std::string out;
    for (wchar_t c : s) out += static_cast<char>(c);  // the names here are ASCII
    return out;
}

const Json* LibraryOf(const Json& results, const std::wstring& file) {
    for (const Json& l : results["libraries"].items) {
        if (l["file"].text == Utf8(file)) return &l;
    }
    return nullptr;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(ScanTest, EveryLibraryOfAFolderIsReportedAsItIsAndNothingIsLeftBehind) {
    Folder folder(Unique(L"scan"));
    CreateDirectoryW((folder / L"sub").c_str(), nullptr);
    CreateDirectoryW((folder / L"sub\\deeper").c_str(), nullptr);
    for (const Expected& e : kFolder) {
        if (e.from) {
            ASSERT_TRUE(CopyFileW(hv::BesideExe(e.from).c_str(), (folder / e.file).c_str(), FALSE))
                << Utf8(e.file);
        }
    }
    WriteBytes(folder / L"not_a_library.dll", "This is a text file, not a Windows library.\n");
    WriteBytes(folder / L"sixty_four.dll", Pe64Headers());
    WriteBytes(folder / L"sub\\readme.txt", "Not a library by its name: not looked at.\n");
    std::vector<std::wstring> before;
    ListFiles(folder.path(), L"", before);

    const std::wstring json = Unique(L"scan", L".json");
    DeleteFileW(json.c_str());
    HostProcess scan(L"scan " + Quote(folder.path()) + L" --json " + Quote(json),
                     Unique(L"scan", L".out"), Unique(L"scan", L".err"));
    ASSERT_TRUE(scan.started());
    const DWORD scanner = scan.id();
    // A bound for a scan that hangs, not a speed check: the hangs' deadlines (15 s each for
    // init and quit) dominate it.
    const HostRun r = scan.Finish(240000);
    DeleteFileW(Unique(L"scan", L".out").c_str());
    DeleteFileW(Unique(L"scan", L".err").c_str());
    ASSERT_EQ(r.exitCode, 0u) << r.err << r.out;

    // Nothing is left: no process the scan started, no file of its own in the folder (the
    // DSPs' settings stayed in their probes' stores: no INI beside the libraries), no folder
    // of it under TEMP.
    EXPECT_TRUE(LiveChildrenOf(scanner).empty());
    std::vector<std::wstring> after;
    ListFiles(folder.path(), L"", after);
    EXPECT_EQ(after, before);
    EXPECT_FALSE(Exists(TempFolder() + L"\\Quillon-scan-" + std::to_wstring(scanner)));

    // One progress line per library, then the table, in 99 columns or fewer.
    const size_t n = sizeof kFolder / sizeof kFolder[0];
    const std::string total = "/" + std::to_string(n) + " ";
    size_t progress = 0;
    for (const std::string& line : Lines(r.err)) progress += line.find(total) != std::string::npos;
    EXPECT_EQ(progress, n) << r.err;
    for (const std::string& line : Lines(r.out)) EXPECT_LE(line.size(), 99u) << line;
    EXPECT_NE(r.out.find("hung in init"), std::string::npos);
    EXPECT_NE(r.out.find("sixty_four.dll: a 64-bit DLL"), std::string::npos);
    EXPECT_NE(r.out.find("Closed a dialog in init: \"Deed Fixture\""), std::string::npos);

    // The JSON: every library in it, each as it is.
    Json results;
    ASSERT_TRUE(JsonReader(hv::ReadText(json)).Read(results)) << hv::ReadText(json);
    DeleteFileW(json.c_str());
    EXPECT_EQ(results["seconds"].number, 1);
    EXPECT_EQ(results["libraries"].items.size(), n);
    for (const Expected& e : kFolder) {
        SCOPED_TRACE(Utf8(e.file));
        const Json* found = LibraryOf(results, e.file);
        ASSERT_TRUE(found);
        const Json& l = *found;
        if (e.why) {
            EXPECT_FALSE(l["dsp"].boolean);
            EXPECT_EQ(l["why"]["reason"].text, e.why);
            EXPECT_TRUE(l["modules"].items.empty());
            continue;
        }
        EXPECT_TRUE(l["dsp"].boolean);
        EXPECT_TRUE(l["why"].null());
        ASSERT_FALSE(l["modules"].items.empty());
        const Json& m = l["modules"].items[0];
        EXPECT_EQ(m["outcome"].text, e.outcome);
        if (e.entry) {
            EXPECT_EQ(m["entry"].text, e.entry);
        } else {
            EXPECT_TRUE(m["entry"].null());
        }
        if (e.block >= 0) {
            EXPECT_EQ(m["block"].number, e.block);
        } else {
            EXPECT_TRUE(m["block"].null());
        }
        if (e.audio) {
            EXPECT_EQ(m["audio"].text, e.audio);
            EXPECT_FALSE(m["microsecondsPerBlock"].null());
            EXPECT_EQ(m["blocks"]["count"].number, 87);  // 1 s at 44.1 kHz in 512-frame blocks
        } else {
            EXPECT_TRUE(m["audio"].null());
        }
        EXPECT_EQ(m["quit"].text, e.quit);
        const std::string outcome = e.outcome;
        // Init's answer, for every module whose init returned.
        if (outcome == "ok" || std::string(e.entry ? e.entry : "") != "init") {
            EXPECT_EQ(m["init"].number, 0);
        } else {
            EXPECT_TRUE(m["init"].null());
        }
        EXPECT_EQ(m["exception"].null(), outcome != "faulted");
        EXPECT_EQ(m["exitCode"].null(), outcome != "ended");
    }

    // What each told of itself, and what the probes saw.
    const Json& sample = *LibraryOf(results, L"stereo_width.dll");
    EXPECT_EQ(sample["description"].text, "Stereo Width \xe2\x80\x94 Quillon example");
    EXPECT_EQ(sample["version"].number, 0x20);
    ASSERT_EQ(sample["settings"].items.size(), 1u);
    EXPECT_EQ(sample["settings"].items[0]["place"].text, "beside");
    EXPECT_EQ(sample["settings"].items[0]["file"].text, "stereo_width.ini");
    EXPECT_TRUE(sample["winamp"]["unansweredQueries"].items.empty());
    EXPECT_FALSE(sample["winamp"]["searchedForWindow"].boolean);
    EXPECT_TRUE(sample["dialogs"].items.empty());

    const Json& multi = *LibraryOf(results, L"dsp_multi.dll");
    ASSERT_EQ(multi["modules"].items.size(), 3u);
    const char* const audio[] = {"unchanged", "changed", "changed"};  // pass, negate, halve
    for (int i = 0; i < 3; ++i) {
        const Json& m = multi["modules"].items[i];
        EXPECT_EQ(m["index"].number, i);
        EXPECT_EQ(m["description"].text, "Multi " + std::to_string(i + 1));
        EXPECT_EQ(m["outcome"].text, "ok");
        EXPECT_EQ(m["audio"].text, audio[i]);
    }

    // Whether each takes 24-bit samples, by the check after a module's run that went through;
    // none for one whose run did not.
    EXPECT_NE(r.out.find(" 24-bit "), std::string::npos);
    const struct {
        const wchar_t* file;
        int module;
        const char* verdict;  // null: not checked
        const char* reason;
    } depths[] = {
        {L"stereo_width.dll", 0, "takes", nullptr},
        {L"dsp_multi.dll", 0, "same", nullptr},      // passes audio through
        {L"dsp_multi.dll", 1, "refuses", "noise"},   // negates the bytes as 16-bit samples
        {L"dsp_deed_hang_config.dll", 0, "refuses", "noise"},
        {L"dsp_depth_hang.dll", 0, "refuses", "hangs"},
        {L"dsp_fault_sample.dll", 0, nullptr, nullptr},
        {L"dsp_deed_hang_quit.dll", 0, nullptr, nullptr},
    };
    for (const auto& d : depths) {
        SCOPED_TRACE(Utf8(d.file) + " " + std::to_string(d.module));
        const Json& m = LibraryOf(results, d.file)->operator[]("modules").items.at(d.module);
        if (!d.verdict) {
            EXPECT_TRUE(m["bits24"].null());
            continue;
        }
        EXPECT_EQ(m["bits24"]["verdict"].text, d.verdict);
        if (d.reason) {
            EXPECT_EQ(m["bits24"]["reason"].text, d.reason);
        } else {
            EXPECT_TRUE(m["bits24"]["reason"].null());
        }
    }

    const Json& spared = *LibraryOf(results, L"dsp_deed_hang_init_spared.dll");
    ASSERT_EQ(spared["modules"].items.size(), 2u);
    EXPECT_EQ(spared["modules"].items[1]["description"].text, "Deed spared");
    EXPECT_EQ(spared["modules"].items[1]["outcome"].text, "ok");
    EXPECT_EQ(spared["modules"].items[1]["audio"].text, "changed");
    EXPECT_EQ(spared["probes"].number, 2);

    const Json& box = *LibraryOf(results, L"dsp_deed_box_init.dll");
    ASSERT_EQ(box["dialogs"].items.size(), 1u);
    EXPECT_EQ(box["dialogs"].items[0]["title"].text, "Deed Fixture");
    EXPECT_EQ(box["dialogs"].items[0]["entry"].text, "init");
    EXPECT_EQ(box["dialogs"].items[0]["module"].number, 0);

    const Json& winamp = *LibraryOf(results, L"dsp_winamp_find.dll");
    ASSERT_EQ(winamp["winamp"]["unansweredQueries"].items.size(), 1u);
    EXPECT_EQ(winamp["winamp"]["unansweredQueries"].items[0].number, 9999);
    EXPECT_TRUE(winamp["winamp"]["searchedForWindow"].boolean);

    const Json& settings = *LibraryOf(results, L"sub\\deeper\\DSP_SETTINGS.DLL");
    std::map<std::string, std::string> places;
    for (const Json& s : settings["settings"].items) {
        places[s["place"].text] = s.has("key") ? s["key"].text : s["file"].text;
    }
    EXPECT_EQ(places["winamp-ini"], "winamp.ini");
    EXPECT_EQ(places["plugins-ini"], "settings_fixture.ini");
    EXPECT_EQ(places["beside"], "dsp_settings.ini");
    EXPECT_EQ(places["registry"].rfind("Software\\Quillon Tests", 0), 0u) << places["registry"];

    const Json& files = *LibraryOf(results, L"dsp_files_w.dll");
    ASSERT_EQ(files["settings"].items.size(), 1u);
    EXPECT_EQ(files["settings"].items[0]["place"].text, "file");
    EXPECT_EQ(files["settings"].items[0]["file"].text, "library\\files_fixture.bin");

    const Json& lookahead =
        LibraryOf(results, L"dsp_lookahead.dll")->operator[]("modules").items[0];
    EXPECT_GT(lookahead["frames"]["fewer"].number, 0);
    EXPECT_EQ(lookahead["frames"]["more"].number, 0);
    const Json& width = sample["modules"].items[0];
    EXPECT_EQ(width["frames"]["asked"].number, 87);
    // 20 ms of sleep in each 11.6 ms block: slower than real time on any machine.
    const Json& slow = LibraryOf(results, L"dsp_slow.dll")->operator[]("modules").items[0];
    EXPECT_LT(slow["realTime"].number, 1);
    EXPECT_GT(slow["realTime"].number, 0);
    // The table gives it in two significant figures ("0.58x"), never "0x".
    bool shown = false;
    for (const std::string& line : Lines(r.out)) {
        if (line.find("  0 Slow ") != 0) continue;
        shown = std::regex_search(line, std::regex(" 0\\.0*[1-9][0-9]x "));
        EXPECT_TRUE(shown) << line;
    }
    EXPECT_TRUE(shown) << r.out;

    const Json& stack =
        LibraryOf(results, L"dsp_deed_overflow_sample.dll")->operator[]("modules").items[0];
    EXPECT_EQ(stack["exception"].text, "0xC00000FD");
    const Json& exit =
        LibraryOf(results, L"dsp_deed_exit_init.dll")->operator[]("modules").items[0];
    EXPECT_EQ(exit["exitCode"].number, 3);
}

TEST(ScanTest, UsageErrorsAndAScanThatCannotRun) {
    Folder empty(Unique(L"scan-empty"));
    const std::wstring out = Unique(L"scan-usage", L".out"), err = Unique(L"scan-usage", L".err");
    struct Case {
        std::wstring args;
        DWORD code;
        const char* says;  // on stderr
    } cases[] = {
        {L"scan", 2, "scan takes the folder"},
        {L"scan " + Quote(empty / L"no such folder"), 2, "no such folder"},
        {L"scan " + Quote(empty.path()) + L" " + Quote(empty.path()), 2, "one folder"},
        {L"scan " + Quote(empty.path()) + L" --seconds 0", 2, "bad or missing value"},
        {L"scan " + Quote(empty.path()) + L" --dsp x.dll", 2, "an option of render"},
        {L"render --json x.json", 2, "an option of scan"},
        // A JSON file that cannot be made: the scan failed.
        {L"scan " + Quote(empty.path()) + L" --json " + Quote(empty / L"none\\x.json"), 1,
         "x.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.args));
        const HostRun r = HostProcess(c.args, out, err).Finish(60000);
        EXPECT_EQ(r.exitCode, c.code) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // A folder with nothing in it is a finished scan.
    const std::wstring json = empty / L"empty.json";
    const HostRun none =
        HostProcess(L"scan " + Quote(empty.path()) + L" --json " + Quote(json), out, err)
            .Finish(60000);
    EXPECT_EQ(none.exitCode, 0u) << none.err;
    EXPECT_NE(none.out.find("0 libraries"), std::string::npos) << none.out;
    Json results;
    ASSERT_TRUE(JsonReader(hv::ReadText(json)).Read(results));
    EXPECT_TRUE(results["libraries"].items.empty());
    DeleteFileW(json.c_str());

    // Without quillon-dsp.exe beside it, the scan of a DSP cannot run.
    Folder alone(Unique(L"scan-alone"));
    ASSERT_TRUE(CopyFileW(hv::BesideExe(L"quillon-host.exe").c_str(),
                          (alone / L"quillon-host.exe").c_str(), FALSE));
    ASSERT_TRUE(
        CopyFileW(hv::BesideExe(L"dsp_a.dll").c_str(), (alone / L"dsp_a.dll").c_str(), FALSE));
    const HostRun failed =
        HostProcess(L"scan " + Quote(alone.path()), out, err, alone / L"quillon-host.exe")
            .Finish(60000);
    EXPECT_EQ(failed.exitCode, 1u) << failed.err;
    EXPECT_NE(failed.err.find("no quillon-dsp.exe"), std::string::npos) << failed.err;
    DeleteFileW(out.c_str());
    DeleteFileW(err.c_str());
}

}  // namespace
