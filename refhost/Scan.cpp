/*
 * Tries the 32-bit x86 DLLs found below a folder in child processes, so that a library that faults
 * or hangs costs a probe and not the scan. Scan lists and sorts the libraries and hands the list
 * to a Scanner, which refers to them by index: the list must keep its size and order while Run
 * works. Run starts probes and polls the lines they write; Take files each line under its library
 * or module, and Finish puts an early end down to a module and queues the modules after it.
 * PrintTable and JsonOf then only read what was gathered.
 */
#include "refhost/Scan.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bridge/ProbeProcess.h"
#include "bridge/ProbeReport.h"
#include "depth/DepthVerdict.h"
#include "refhost/OutputFile.h"
#include "refhost/SpeedText.h"
#include "runner/Deadlines.h"

namespace qh {

namespace {

// An upper bound: Run starts fewer when the process may use fewer processors. It also keeps the
// handles Run waits for far below the 64 that WaitForMultipleObjects takes.
constexpr int kMostProbesAtOnce = 4;
// Counted over the whole tree: further .dll files are passed over without a message.
constexpr size_t kMostLibraries = 100000;
// The folder given is level 0, so one at level 32 is still read and one at level 33 is not.
constexpr int kDeepestFolder = 32;
constexpr int kMostModules = 256;           // as a module list
// Holds for each of the three lists by itself. What comes after a list is full is dropped, so a
// library that repeats itself without end cannot grow the results without end.
constexpr size_t kMostNotes = 256;          // queries, settings places or dialogs of a library
// The longest Run waits between two looks at what the probes wrote. A process handle only signals
// the end of a probe, so new lines and passed deadlines are found by looking again.
constexpr DWORD kPollMs = 10;
// The table fits a console 100 columns wide: no line takes the last column, where the
// cursor would wrap into an empty line.
constexpr int kWidth = 99;
// The process id follows in decimal. RemoveStaleFolders reads it back to learn whether the scan
// that made a folder still runs, so the two must keep the same form.
constexpr wchar_t kRootPrefix[] = L"Quillon-scan-";

// Set when the user stops the scan from its console (Ctrl+C, Ctrl+Break): it ends its probes,
// removes its folder and exits 1, leaving nothing behind.
volatile LONG gStopAsked = 0;

// The system calls this on a thread of its own while Run works on the main one, so it only sets
// the flag, which Run reads at the start of each pass. TRUE keeps the default handler from ending
// the process before Run has cleaned up; other events are left to that handler.
BOOL WINAPI OnStop(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    InterlockedExchange(&gStopAsked, 1);
    return TRUE;
}

std::string Utf8(const std::wstring& s) {
    // With a length of -1 the count takes in the closing zero, so the string is made one shorter:
    // six bytes of text give n = 7. The second call writes that zero over the string's own
    // terminator. A failed conversion gives n = 0 and an empty string.
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, &out[0], n, nullptr, nullptr);
    return out;
}

std::string Hex(uint32_t v) {
    char text[16];
    // At least eight digits, so a machine type of 0x14C reads 0x0000014C.
    snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(v));
    return text;
}

// ---- what is found ----

enum class Outcome { kPending, kOk, kNotLoaded, kFaulted, kHung, kEnded };

// The words for the JSON, both for a module's outcome and for a quit that did not return;
// ResultText has the ones for the table. A module still pending falls out of the switch and reads
// "not-run".
const char* OutcomeName(Outcome o) {
    switch (o) {
        case Outcome::kOk:
            return "ok";
        case Outcome::kNotLoaded:
            return "not-loaded";
        case Outcome::kFaulted:
            return "faulted";
        case Outcome::kHung:
            return "hung";
        case Outcome::kEnded:
            return "ended";
        case Outcome::kPending:
            break;
    }
    return "not-run";
}

struct ModuleResult {
    int index = 0;
    std::string description;
    bool loaded = false;
    // Kept apart from the answer, since 0 is an answer too: without this flag an init that never
    // came back would look like one that returned 0.
    bool initReturned = false;
    long long initAnswer = 0;
    // Set only when all the counts of a "blocks" line could be read. The table and the JSON show
    // the counts and times only under this flag.
    bool played = false;  // the test signal went through
    long long blocks = 0, asked = 0, fewer = 0, more = 0, changed = 0, unchanged = 0, silent = 0;
    double meanUs = 0, maxUs = 0;
    // The first is set on entering quit, the second on the line after it. Called but not returned
    // means that the module stopped there or that the probe ended before it could say more.
    bool quitCalled = false, quitReturned = false;
    Outcome outcome = Outcome::kPending;
    std::string entry;     // where it faulted, hung or ended
    long long block = -1;  // ... in the sample entry: the block
    bool haveException = false;
    uint32_t exception = 0;  // the exception that ended the entry (or a thread of its own)
    bool threadFault = false;
    bool haveExit = false;
    uint32_t exitCode = 0;
    // Whether it takes 24-bit samples: the check's finding, when it ran.
    bool checked = false;
    // Means something only when `checked` is set; the default alone would read as a module that
    // takes 24-bit samples.
    depth::Finding depth = depth::Finding::kTakes;
    // How many times faster than playback a module works: the length of a block in microseconds
    // over the mean time spent on one. A block of 12000 us handled in 120 us gives 100. A mean of
    // 0 gives 0 instead of a division by zero.
    double realTime() const {
        return meanUs > 0 ? (1e6 * kProbeBlockFrames / kProbeSampleRate) / meanUs : 0;
    }
};

struct Setting {
    std::string place, where, section;
};

struct DialogNote {
    int module;
    std::string entry, title;
};

struct Library {
    std::wstring path, relative;
    // A fixed word, from Kind, from a probe's "nodsp" line or from Finish, which the JSON gives as
    // the reason. Any text here also turns the library into a single line of the table.
    std::string why;      // no DSP: its reason, empty otherwise
    std::string whyText;  // ... for a person
    bool haveHeader = false;
    uint32_t version = 0;
    std::string description;
    std::vector<ModuleResult> modules;
    std::vector<long long> queries;
    bool searched = false;
    std::vector<Setting> settings;
    std::vector<DialogNote> dialogs;
    int probes = 0;
    // A library's probes run one after another, as the next is queued only when the last has
    // finished, so this sum holds no time twice.
    double seconds = 0;  // probing, all its probes together
    int running = 0;     // probes now
    // Set by Report, so that a library is counted and announced once.
    bool reported = false;

    // An empty `why` is not enough: it is empty too before the library has been listed.
    bool dsp() const { return why.empty() && !modules.empty(); }
};

// ---- the files ----

bool EndsWithDll(const wchar_t* name) {
    // The length is tested first, so that the pointer to the last four characters cannot fall
    // before the name. Letter case does not matter: "A.DLL" counts.
    const size_t n = wcslen(name);
    return n >= 4 && _wcsicmp(name + n - 4, L".dll") == 0;
}

// Every .dll below `folder`, links to folders not followed.
void FindLibraries(const std::wstring& folder, const std::wstring& relative, int depth,
                   std::vector<Library>& out) {
    if (depth > kDeepestFolder) return;
    WIN32_FIND_DATAW f;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &f);
    // A folder that cannot be opened is passed over, and the scan goes on with the rest.
    if (find == INVALID_HANDLE_VALUE) return;
    // Subfolders are gathered first and searched after FindClose, so one search handle is open at
    // a time however deep the tree goes.
    std::vector<std::wstring> folders;
    do {
        const std::wstring name = f.cFileName;
        if (name == L"." || name == L"..") continue;
        if (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // A junction or a folder link may lead back to a folder above it, which would list the
            // same files again at every level.
            if (!(f.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) folders.push_back(name);
        } else if (EndsWithDll(f.cFileName) && out.size() < kMostLibraries) {
            Library l;
            l.path = folder + L"\\" + name;
            l.relative = relative + name;
            out.push_back(l);
        }
    } while (FindNextFileW(find, &f));
    FindClose(find);
    for (const std::wstring& name : folders) {
        FindLibraries(folder + L"\\" + name, relative + name + L"\\", depth + 1, out);
    }
}

// What the file's headers say it is, before anything runs: empty for a 32-bit x86 DLL.
std::string Kind(const std::wstring& path, std::string& text) {
    // Sharing leaves out writing: a file that another program holds open for writing fails to open
    // here and is listed as unreadable. The handle is closed again before any probe loads the
    // file.
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        text = "cannot be read";
        return "unreadable";
    }
    // Reads exactly `n` bytes at `at`. A short read counts as a failure, so a file cut off within
    // its headers is called no PE file.
    auto read = [&](LONG at, void* into, DWORD n) {
        DWORD got = 0;
        return SetFilePointer(f, at, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
               ReadFile(f, into, n, &got, nullptr) && got == n;
    };
    IMAGE_DOS_HEADER dos = {};
    DWORD signature = 0;
    IMAGE_FILE_HEADER file = {};
    WORD magic = 0;
    // Each read rests on the one before, and && stops at the first that fails. With e_lfanew = 128
    // the signature is at 128, the file header at 132 and, that header being 20 bytes long, the
    // optional header's magic at 152.
    const bool pe = read(0, &dos, sizeof dos) && dos.e_magic == IMAGE_DOS_SIGNATURE &&
                    dos.e_lfanew > 0 && read(dos.e_lfanew, &signature, 4) &&
                    signature == IMAGE_NT_SIGNATURE && read(dos.e_lfanew + 4, &file, sizeof file) &&
                    read(dos.e_lfanew + 4 + sizeof file, &magic, 2);
    CloseHandle(f);
    if (!pe) {
        text = "not a PE file";
        return "not-pe";
    }
    // Tested before the general machine test, so that a 64-bit library gets the more telling
    // reason. The magic catches a 64-bit optional header under some other machine type.
    if (file.Machine == IMAGE_FILE_MACHINE_AMD64 || file.Machine == 0xAA64 /* ARM64 */ ||
        file.Machine == IMAGE_FILE_MACHINE_IA64 || magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        text = "a 64-bit DLL (Quillon runs 32-bit DSPs)";
        return "64-bit";
    }
    if (file.Machine != IMAGE_FILE_MACHINE_I386) {
        text = "not an x86 library (machine " + Hex(file.Machine) + ")";
        return "not-x86";
    }
    if (!(file.Characteristics & IMAGE_FILE_DLL)) {
        text = "a program, not a library";
        return "not-dll";
    }
    return "";
}

std::string Quoted(const std::string& s) {
    return "\"" + s + "\"";
}

// An exit code as a person reads it: a program's own in decimal (3), a status in hex.
std::string ExitCodeText(uint32_t code) {
    // The border is 65536: 65535 is printed in decimal, 65536 as 0x00010000.
    return code < 0x10000 ? std::to_string(code) : Hex(code);
}

// The text for an exception code, for a person.
std::string ExceptionText(uint32_t code) {
    const char* name = nullptr;
    switch (code) {
        case 0xC0000005:
            name = "access violation";
            break;
        case 0xC00000FD:
            name = "stack overflow";
            break;
        case 0xC0000094:
            name = "integer division by zero";
            break;
        case 0xC0000095:
            name = "integer overflow";
            break;
        case 0xC000001D:
            name = "illegal instruction";
            break;
        case 0xC0000096:
            name = "privileged instruction";
            break;
        case 0xC000008E:
            name = "float division by zero";
            break;
        case 0xC0000090:
            name = "float invalid operation";
            break;
        case 0xC0000091:
            name = "float overflow";
            break;
        case 0xC0000374:
            name = "heap corruption";
            break;
        case 0xC0000409:
            name = "fast fail";
            break;
        case 0x80000003:
            name = "breakpoint";
            break;
        case 0xE06D7363:
            name = "C++ exception";
            break;
        case 0x20474343:
            name = "C++ exception";
            break;
        default:
            break;
    }
    // A known code gives its name and number, as in "access violation 0xC0000005"; an unknown one
    // gives the number alone.
    return name ? std::string(name) + " " + Hex(code) : Hex(code);
}

// ---- a probe ----

// The folders scans left that were ended before they could remove them (their process is
// gone); never a running scan's.
void RemoveStaleFolders(const std::wstring& temp) {
    WIN32_FIND_DATAW f;
    HANDLE find = FindFirstFileW((temp + L"\\" + kRootPrefix + L"*").c_str(), &f);
    if (find == INVALID_HANDLE_VALUE) return;
    const size_t prefix = wcslen(kRootPrefix);
    do {
        // Only real folders qualify: a link under such a name could make the removal reach files
        // outside the temporary folder.
        if (!(f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            (f.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            continue;
        }
        const wchar_t* digits = f.cFileName + prefix;
        wchar_t* end = nullptr;
        const unsigned long pid = wcstoul(digits, &end, 10);
        // The rest of the name must be a number and nothing else. "Quillon-scan-41" qualifies; a
        // name with no digits, or with text after them, is left alone.
        if (!*digits || !end || *end) continue;
        HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, pid);
        // Access denied means that a process with this id exists, so its folder stays. Any other
        // failure to open counts as gone. An opened process may have ended while someone still
        // holds a handle to it, which the wait of zero tells.
        const bool gone =
            !p ? GetLastError() != ERROR_ACCESS_DENIED : WaitForSingleObject(p, 0) == WAIT_OBJECT_0;
        if (p) CloseHandle(p);
        // A folder with this process's own id is left from an earlier process that had the same
        // id: Run makes its own only after this call.
        if (gone || pid == GetCurrentProcessId()) RemoveFolderTree((temp + L"\\" + f.cFileName).c_str());
    } while (FindNextFileW(find, &f));
    FindClose(find);
}

// One probe, from its start until it has ended and what it wrote is read.
struct Probe {
    size_t library = 0;
    int first = 0, count = 0;  // modules first..count-1; 0 0: list first
    ProbeProcess run;
    // Set once, for the time spent on the library; `since` restarts with each line that shows
    // progress and is what the deadline is measured from.
    ULONGLONG started = 0;
    // Where the probe is, from its last line that says so, and since when.
    bool served = false, ended = false, noDsp = false;
    bool inEntry = false;
    int module = -1;
    std::string entry;
    long long block = -1;
    ULONGLONG since = 0;
    // Modules can be done without a later one having been entered, so Finish starts the next probe
    // after the greater of this and `module`.
    int lastDone = -1;
    int checkBits = 0;  // the depth of the check's run it is in; 0 outside the check
    bool unhandled = false;
    uint32_t unhandledCode = 0;

    // How long the probe may stay silent in its present stage. The order matters: a probe that has
    // said it is done gets the time for ending, whatever entry it was in last, and the entry is
    // looked at only while the probe is inside one.
    DWORD Deadline() const {
        if (!served) return deadline::kStart;
        if (ended || noDsp) return deadline::kEnd;
        if (!inEntry) return deadline::kBetweenEntries;
        return deadline::OfEntry(entry.c_str(), block);
    }
};

class Scanner {
public:
    Scanner(const ScanOptions& o, std::vector<Library>& libraries)
        : options_(o), libraries_(libraries) {}

    // False when the scan itself failed (`error` says why).
    bool Run(std::string& error);

private:
    // `count` is the end of the range and not its length: {7, 3, 5} asks for modules 3 and 4 of
    // library 7. The first task of a library is 0 0, as the number of its modules is not yet
    // known.
    struct Task {
        size_t library;
        int first, count;
    };

    bool Start(const Task& t, std::string& error);
    void Read(Probe& p);
    void Take(Probe& p, char* line);
    void Finish(Probe& p, bool overdue);
    ModuleResult* ModuleOf(Library& l, int index);
    void Report(Library& l);

    const ScanOptions& options_;
    // Belongs to Scan and is filled in place. Tasks and probes hold indexes into it.
    std::vector<Library>& libraries_;
    std::deque<Task> tasks_;
    // Held by pointer, so that a Probe stays at its address when another one is added or erased.
    std::vector<std::unique_ptr<Probe>> running_;
    std::wstring program_, root_;
    int made_ = 0;  // probe folders
    size_t reported_ = 0;
};

bool Scanner::Run(std::string& error) {
    // The check up front turns a missing program into one clear message, before a folder is made
    // or a library is reported.
    program_ = ProgramFolder() + L"\\quillon-dsp.exe";
    if (GetFileAttributesW(program_.c_str()) == INVALID_FILE_ATTRIBUTES) {
        error = "no quillon-dsp.exe beside this program";
        return false;
    }
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) {
        error = "no folder for temporary files";
        return false;
    }
    root_ = std::wstring(temp, n);
    if (!root_.empty() && root_.back() == L'\\') root_.pop_back();
    // Runs while root_ is still the plain temporary folder; the scan's own name is added only
    // after it.
    RemoveStaleFolders(root_);
    root_ += L"\\" + std::wstring(kRootPrefix) + std::to_wstring(GetCurrentProcessId());
    // A folder that is already there is accepted, as the cleanup above may not have managed to
    // remove it.
    if (!CreateDirectoryW(root_.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        error = "cannot make the scan's folder " + Utf8(root_);
        return false;
    }

    for (size_t i = 0; i < libraries_.size(); ++i) {
        Library& l = libraries_[i];
        // The headers settle what they can without starting a process: such a library is reported
        // at once and gets no task, so its `probes` stays 0.
        l.why = Kind(l.path, l.whyText);
        if (l.why.empty()) {
            tasks_.push_back({i, 0, 0});
        } else {
            Report(l);
        }
    }
    DWORD_PTR mine = 0, system = 0;
    int processors = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &mine, &system)) {
        // mine & (mine - 1) clears the lowest set bit, so the loop runs once per processor: 1011,
        // 1010, 1000, 0 makes three. If the mask cannot be read the count stays 0, and the line
        // below makes that one probe at a time.
        for (; mine; mine &= mine - 1) ++processors;
    }
    const int atOnce = std::max(1, std::min(kMostProbesAtOnce, processors));

    SetConsoleCtrlHandler(OnStop, TRUE);
    bool ok = true;
    // Goes on while either is left: with no task waiting, a probe that is still running may yet
    // queue one when Finish handles its end.
    while (ok && (!tasks_.empty() || !running_.empty())) {
        if (gStopAsked) {
            error = "stopped; nothing of the scan was kept";
            ok = false;
            break;
        }
        // A failed start ends the scan and not just this library: the program that would not start
        // is the same for all of them.
        while (ok && !tasks_.empty() && static_cast<int>(running_.size()) < atOnce) {
            const Task t = tasks_.front();
            tasks_.pop_front();
            ok = Start(t, error);
        }
        std::vector<HANDLE> waits;
        for (size_t i = 0; i < running_.size();) {
            Probe& p = *running_[i];
            // Read first, then judge: a line that has just come in restarts the deadline, so a
            // probe is not called overdue for progress it has already written down.
            Read(p);
            const bool exited = p.run.Exited();
            // A probe that has exited is not overdue however long ago its last line came, so its
            // end is recorded as an end and not as a hang.
            const bool overdue = !exited && GetTickCount64() - p.since > p.Deadline();
            if (exited || overdue) {
                Finish(p, overdue);
                // The index stays where it is, because the next probe has moved into this place.
                running_.erase(running_.begin() + i);
                continue;
            }
            waits.push_back(p.run.process());
            ++i;
        }
        if (!waits.empty()) {
            // Returns as soon as one of the probes ends, or after the poll time. The list is made
            // anew on each pass, since Finish closes the processes it has dealt with.
            WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, kPollMs);
        }
    }
    running_.clear();  // a scan that failed ends what it started
    RemoveFolderTree(root_.c_str());
    return ok;
}

bool Scanner::Start(const Task& t, std::string& error) {
    Library& l = libraries_[t.library];
    auto p = std::make_unique<Probe>();
    p->library = t.library;
    p->first = t.first;
    p->count = t.count;
    // A number of its own for each start, so the probe that continues a library does not find the
    // lines of the one before it.
    const std::wstring folder = root_ + L"\\" + std::to_wstring(++made_);
    wchar_t seconds[32];
    // The text is one argument of the probe's command line; nine digits keep a value such as 0.25
    // exact.
    swprintf(seconds, 32, L"%.9g", options_.seconds);
    // For a first probe this gives, say, 0 0 5 "C:\DSP\a.dll". The quotes keep a path with spaces
    // in one piece; a Windows file name cannot hold a quote itself.
    const std::wstring arguments = std::to_wstring(t.first) + L" " + std::to_wstring(t.count) +
                                   L" " + seconds + L" \"" + l.path + L"\"";
    if (!p->run.Start(program_.c_str(), L"--probe", folder.c_str(), arguments.c_str())) {
        error = "cannot start " + Utf8(program_);
        return false;
    }
    p->started = p->since = GetTickCount64();
    // Counted only once the process runs. Finish takes `running` down again, so every probe
    // counted here has to pass through it before its library can be reported.
    ++l.probes;
    ++l.running;
    running_.push_back(std::move(p));
    return true;
}

void Scanner::Read(Probe& p) {
    struct Reading {
        Scanner* scanner;
        Probe* probe;
    } reading{this, &p};
    // The lambda captures nothing; the scanner and the probe reach it through the context pointer.
    p.run.Read(
        [](void* context, char* line) {
            Reading& r = *static_cast<Reading*>(context);
            r.scanner->Take(*r.probe, line);
        },
        &reading);
}

// Finds the module with this index or adds it. Null for an index outside 0..255, which every
// caller tests for. The pointer holds only until another module is added, as that may move the
// list, so callers use it at once and do not keep it.
ModuleResult* Scanner::ModuleOf(Library& l, int index) {
    if (index < 0 || index >= kMostModules) return nullptr;
    for (ModuleResult& m : l.modules) {
        if (m.index == index) return &m;
    }
    // A module the listing did not give (a probe that continues one): added in order.
    if (static_cast<int>(l.modules.size()) >= kMostModules) return nullptr;
    ModuleResult m;
    m.index = index;
    l.modules.push_back(m);
    // Keeps the table and the JSON in module order: with 0, 1 and 3 present, a new 2 goes from the
    // end to the third place. The search below is needed because sorting has moved it.
    std::sort(l.modules.begin(), l.modules.end(),
              [](const ModuleResult& a, const ModuleResult& b) { return a.index < b.index; });
    for (ModuleResult& r : l.modules) {
        if (r.index == index) return &r;
    }
    return nullptr;
}

bool ToNumber(const std::string& s, long long& v, int base = 10) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = strtoll(s.c_str(), &end, base);
    // The whole text must be a number: "12x" is refused. A value too large for the type is not
    // refused; strtoll gives the nearest limit.
    return end && *end == 0;
}

void Scanner::Take(Probe& p, char* line) {
    // Tab-separated fields, each unescaped; a field that does not read drops the line.
    std::vector<std::string> f;
    // Splits first and unescapes afterwards, so a tab that comes out of an escape stays inside its
    // field. The line is changed in place. At least one field is stored, so f[0] exists even for
    // an empty line.
    for (char* at = line;;) {
        char* tab = strchr(at, '\t');
        if (tab) *tab = 0;
        if (!probe_report::Unescape(at)) return;
        f.push_back(at);
        if (!tab) break;
        at = tab + 1;
    }
    Library& l = libraries_[p.library];
    const std::string& kind = f[0];
    long long a = 0, b = 0;
    // False for a field that is missing as well as for one that is no number, so the conditions
    // below test both at once. A line of unknown kind, or one short of fields, matches no branch
    // and changes nothing.
    auto number = [&](size_t i, long long& v) { return i < f.size() && ToNumber(f[i], v); };
    auto hex = [&](size_t i, long long& v) { return i < f.size() && ToNumber(f[i], v, 16); };
    // Progress: where the probe is now, and since when.
    auto progress = [&](bool entering) {
        p.inEntry = entering;
        // The time of reading and not of writing: it can be late by about one poll, which is in
        // the probe's favour.
        p.since = GetTickCount64();
    };

    if (kind == "probe") {
        // A probe of another version stays unserved: its deadline remains the one for starting,
        // and an early end is told as one at the start.
        p.served = number(1, a) && a == kProbeVersion;
        progress(false);
    } else if (kind == "check" && number(1, a) && number(2, b) && f.size() >= 4) {
        // An entry of the check of 24-bit samples, in a fresh instance of the module.
        p.module = static_cast<int>(a);
        p.checkBits = static_cast<int>(b);
        p.entry = f[3];
        long long block = -1;
        p.block = number(4, block) ? block : -1;
        progress(true);
    } else if (kind == "depth" && number(1, a) && f.size() >= 3) {
        if (ModuleResult* m = ModuleOf(l, static_cast<int>(a))) {
            m->checked = depth::FindingOf(f[2].c_str(), &m->depth);
        }
        // Out of the check again: were this left set, a later stop would be put down to the 24-bit
        // samples and not to the entry.
        p.checkBits = 0;
        progress(false);
    } else if (kind == "enter" && number(1, a) && f.size() >= 3) {
        p.checkBits = 0;
        p.module = static_cast<int>(a);
        p.entry = f[2];
        p.block = number(3, b) ? b : -1;
        if (p.entry == "quit") {
            // Noted on entering, so that a quit that hangs or ends the process can be told from
            // one that was never reached.
            if (ModuleResult* m = ModuleOf(l, p.module)) m->quitCalled = true;
        }
        progress(true);
    } else if (kind == "library" && hex(1, a) && f.size() >= 3) {
        l.haveHeader = true;
        l.version = static_cast<uint32_t>(a);
        l.description = f[2];
        // The rest of the listing still calls into the library, so silence from here on is
        // measured as within an entry.
        progress(true);  // still listing
    } else if (kind == "module" && number(1, a) && f.size() >= 3) {
        if (ModuleResult* m = ModuleOf(l, static_cast<int>(a))) m->description = f[2];
        progress(true);
    } else if (kind == "listed" && number(1, a)) {
        // A probe sent with 0 0 learns its end here. Finish needs it to know whether modules are
        // left for another probe.
        p.count = static_cast<int>(std::min<long long>(a, kMostModules));
        progress(false);
    } else if (kind == "nodsp" && f.size() >= 2) {
        // The reason is a fixed word, kept as it came for the JSON; the branches below put it in
        // words for the table. Finish then leaves the library as it is and starts no further probe
        // for it.
        p.noDsp = true;
        l.why = f[1];
        long long error = 0, code = 0;
        if (l.why == "cannot-load") {
            l.whyText = "cannot be loaded";
            if (number(2, error)) {
                l.whyText += error == ERROR_MOD_NOT_FOUND ? " (a library it needs is missing)"
                             : error == ERROR_DLL_INIT_FAILED
                                 ? " (its start-up code refused)"
                                 : " (error " + std::to_string(error) + ")";
            }
        } else if (l.why == "no-export") {
            l.whyText = "no winampDSPGetHeader2";
        } else if (l.why == "no-header") {
            l.whyText = "winampDSPGetHeader2 gives no header";
        } else if (l.why == "header-faulted") {
            l.whyText = "winampDSPGetHeader2 faulted";
            if (hex(3, code)) l.whyText += " (" + ExceptionText(uint32_t(code)) + ")";
        } else if (l.why == "no-module") {
            l.whyText = "its header gives no module";
        } else if (l.why == "module-faulted") {
            l.whyText = "the module getter faulted";
            if (number(2, error)) l.whyText += " at module " + std::to_string(error);
            if (hex(3, code)) l.whyText += " (" + ExceptionText(uint32_t(code)) + ")";
        } else {
            // A reason not known here is shown as the probe wrote it.
            l.whyText = l.why;
        }
        progress(false);
    } else if (kind == "loaded" && number(1, a)) {
        if (ModuleResult* m = ModuleOf(l, static_cast<int>(a))) m->loaded = true;
        progress(false);
    } else if (kind == "notloaded" && number(1, a)) {
        if (ModuleResult* m = ModuleOf(l, static_cast<int>(a))) m->outcome = Outcome::kNotLoaded;
        progress(false);
    } else if (kind == "init" && number(1, a) && number(2, b)) {
        if (ModuleResult* m = ModuleOf(l, static_cast<int>(a))) {
            m->initReturned = true;
            m->initAnswer = b;
        }
        progress(false);
    } else if (kind == "faulted" && number(1, a) && f.size() >= 3) {
        if (ModuleResult* m = ModuleOf(l, static_cast<int>(a))) {
            m->outcome = Outcome::kFaulted;
            m->entry = f[2];
            long long code = 0;
            if (hex(3, code)) {
                // A code of 0 says that no exception is known, so the table has none to show.
                m->haveException = code != 0;
                m->exception = static_cast<uint32_t>(code);
            }
            if (number(4, b)) m->block = b;
        }
        progress(false);
    } else if (kind == "blocks" && number(1, a) && f.size() >= 11) {
        if (ModuleResult* m = ModuleOf(l, static_cast<int>(a))) {
            // In the order of the line's fields 2 to 8; the mean and the longest time follow in 9
            // and 10, which makes the eleven fields asked for.
            long long* into[] = {&m->blocks,  &m->asked,     &m->fewer, &m->more,
                                 &m->changed, &m->unchanged, &m->silent};
            bool read = true;
            for (size_t i = 0; i < 7; ++i) read = read && number(2 + i, *into[i]);
            m->meanUs = atof(f[9].c_str());
            m->maxUs = atof(f[10].c_str());
            // One count that cannot be read leaves the module as not played, so that counts filled
            // in only in part are not shown.
            m->played = read;
        }
        progress(false);
    } else if (kind == "quit" && number(1, a)) {
        if (ModuleResult* m = ModuleOf(l, static_cast<int>(a))) m->quitReturned = true;
        progress(false);
    } else if (kind == "done" && number(1, a)) {
        if (ModuleResult* m = ModuleOf(l, static_cast<int>(a))) {
            // A "done" line also ends modules that faulted or were not loaded; only one with no
            // outcome yet becomes ok.
            if (m->outcome == Outcome::kPending) m->outcome = Outcome::kOk;
        }
        p.lastDone = std::max(p.lastDone, static_cast<int>(a));
        progress(false);
    } else if (kind == "end") {
        p.ended = true;
        progress(false);
    } else if (kind == "query" && number(1, a)) {
        // This kind and the ones after it are notes. They do not call progress, so a library that
        // keeps asking inside an entry still runs into that entry's deadline.
        if (std::find(l.queries.begin(), l.queries.end(), a) == l.queries.end() &&
            l.queries.size() < kMostNotes) {
            l.queries.push_back(a);
        }
    } else if (kind == "search") {
        l.searched = true;
    } else if (kind == "setting" && f.size() >= 3) {
        Setting s{f[1], f[2], f.size() >= 4 ? f[3] : ""};
        // The same place is often opened many times; all three parts have to match for it to count
        // as known.
        const bool known = std::any_of(l.settings.begin(), l.settings.end(), [&](const Setting& k) {
            return k.place == s.place && k.where == s.where && k.section == s.section;
        });
        if (!known && l.settings.size() < kMostNotes) l.settings.push_back(s);
    } else if (kind == "dialog" && number(1, a) && f.size() >= 4) {
        if (l.dialogs.size() < kMostNotes) l.dialogs.push_back({static_cast<int>(a), f[2], f[3]});
    } else if (kind == "unhandled" && hex(1, a)) {
        p.unhandled = true;
        // Kept with the probe and not yet with a module: Finish uses it only if the probe then
        // ends early.
        p.unhandledCode = static_cast<uint32_t>(a);
    }
}

// The last step for a probe, whether it exited or ran past its deadline. Killing, waiting and the
// last reading come in this order, because only a process that has ended writes no more lines.
// Those lines may still say that it was done, and they decide what follows.
void Scanner::Finish(Probe& p, bool overdue) {
    Library& l = libraries_[p.library];
    if (overdue) p.run.Kill();
    // Bounded, so that a process slow to go even after being killed cannot hold up the whole scan.
    WaitForSingleObject(p.run.process(), 5000);
    Read(p);  // everything it wrote before it ended
    const DWORD exitCode = p.run.ExitCode();
    // A probe that said it was done and was then slow to go is done.
    if (!p.ended && !p.noDsp) {
        const Outcome how = overdue ? Outcome::kHung : Outcome::kEnded;
        // The module it was in; a probe that never served was to start with its first.
        const int at = p.module >= 0 ? p.module : p.first > 0 ? p.first : -1;
        if (ModuleResult* m = at >= 0 ? ModuleOf(l, at) : nullptr) {
            if (p.checkBits != 0) {
                // It stopped in the check of 24-bit samples, after its own run went through.
                m->checked = true;
                m->depth = p.checkBits != 24            ? depth::Finding::kFailsAt16
                           : how == Outcome::kHung ? depth::Finding::kHangs
                                                   : depth::Finding::kEnds;
                if (m->outcome == Outcome::kPending) m->outcome = Outcome::kOk;
            } else if (m->outcome == Outcome::kPending || m->outcome == Outcome::kOk) {
                // A module that faulted stays so; one done with, or not yet done, is what
                // the probe's end is put down to (a thread of its own may end it after its
                // quit).
                m->outcome = how;
                // Three cases: "start" when it never served, the entry's name when it stopped
                // inside one, and "after init" when it stopped between init and the next entry.
                // Where turns these into words.
                m->entry = !p.served ? "start" : p.inEntry ? p.entry : "after " + p.entry;
                m->block = p.served && p.inEntry && p.entry == "sample" ? p.block : -1;
                if (how == Outcome::kEnded) {
                    m->haveExit = true;
                    m->exitCode = exitCode;
                    // An exception reported before the end, outside the "faulted" lines, is shown
                    // as one on a thread of the library's own. The exit code is kept too, but only
                    // the JSON gives both.
                    if (p.unhandled) {
                        m->threadFault = true;
                        m->haveException = true;
                        m->exception = p.unhandledCode;
                    }
                }
            }
            // The library's other modules, in a probe of their own from the next on.
            const int next = std::max(at, p.lastDone) + 1;
            // With five modules and an end in module 2, the next probe gets {library, 3, 5}. It
            // starts past the module that stopped this one, so the same module cannot stop it
            // again. Put at the front, it finishes this library before a new one is begun.
            if (next < p.count) tasks_.push_front({p.library, next, p.count});
        } else {
            // It stopped before it was asked, or while listing: no DSP to Quillon.
            l.modules.clear();
            l.why = how == Outcome::kHung ? "hung" : "ended";
            l.whyText =
                std::string(how == Outcome::kHung ? "hung" : "ended its process") +
                (p.served ? " while its modules were listed" : " before it was asked") +
                (how == Outcome::kEnded ? " (exit code " + ExitCodeText(exitCode) + ")" : "");
        }
    }
    l.seconds += double(GetTickCount64() - p.started) / 1000;
    --l.running;
    p.run.Close();
    const bool more = std::any_of(tasks_.begin(), tasks_.end(),
                                  [&](const Task& t) { return t.library == p.library; });
    // Reported only when no probe of it runs and none is queued, as a queued one may still change
    // the verdict.
    if (l.running == 0 && !more) Report(l);
}

// The verdict of a library in a few words.
// `text` cut or padded to `width` characters (UTF-8: a character is its lead byte).
std::string Fit(const std::string& text, int width, bool pad = true) {
    std::string out;
    int shown = 0;
    size_t i = 0;
    auto chars = [](const std::string& s, size_t from) {
        int n = 0;
        for (size_t k = from; k < s.size(); ++k)
            n += (static_cast<unsigned char>(s[k]) & 0xC0) != 0x80;
        return n;
    };
    const bool cut = chars(text, 0) > width;
    const int room = cut ? width - 3 : width;
    for (; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80) {
            // Stops only at a lead byte, so the bytes that continue a character are copied with it
            // and no character is cut in half.
            if (shown == room) break;
            ++shown;
        }
        // Control characters of a DSP's text would break the table.
        out += c < 0x20 ? ' ' : static_cast<char>(c);
    }
    if (cut) {
        out += "...";
        shown += 3;
    }
    if (pad) out.append(static_cast<size_t>(std::max(0, width - shown)), ' ');
    return out;
}

// Where a module stopped: "in init", "after init" (between entries), "at start".
std::string Where(const std::string& entry) {
    // Finish has already put "after " before the entry, so such text reads well as it stands.
    if (entry.compare(0, 6, "after ") == 0) return entry;
    if (entry == "start") return "at start";
    return "in " + entry;
}

std::string Verdict(const Library& l) {
    if (!l.why.empty()) return l.whyText;
    if (l.modules.empty()) return "no modules";
    int ok = 0;
    std::string first;
    for (const ModuleResult& m : l.modules) {
        if (m.outcome == Outcome::kOk) {
            ++ok;
            continue;
        }
        // Only the first module that failed is described, but the loop goes on, since the ones
        // that work are still being counted.
        if (!first.empty()) continue;
        first = "module " + std::to_string(m.index) + " ";
        switch (m.outcome) {
            case Outcome::kFaulted:
                first += "faulted " + Where(m.entry);
                break;
            case Outcome::kHung:
                first += "hung " + Where(m.entry);
                break;
            case Outcome::kEnded:
                first += m.threadFault ? "faulted on a thread of its own"
                                       : "ended its process " + Where(m.entry);
                break;
            case Outcome::kNotLoaded:
                first += "could not be loaded";
                break;
            default:
                first += "was not run";
                break;
        }
    }
    const size_t n = l.modules.size();
    std::string text = std::to_string(n) + (n == 1 ? " module" : " modules");
    if (first.empty()) return text + ", " + (n == 1 ? "works" : "all work");
    // With three modules of which module 1 hung in init: "3 modules, 2 work; module 1 hung in
    // init".
    return text + ", " + std::to_string(ok) + " work; " + first;
}

void Scanner::Report(Library& l) {
    if (l.reported) return;
    l.reported = true;
    ++reported_;
    // The digits of the total, so that the counts line up: with 120 libraries the seventh is "
    // 7/120".
    const int width = static_cast<int>(std::to_string(libraries_.size()).size());
    char count[48];
    snprintf(count, sizeof count, "%*zu/%zu ", width, reported_, libraries_.size());
    // Goes to stderr, so that the table on stdout can be sent to a file without these lines.
    fprintf(stderr, "%s\n",
            Fit(count + Utf8(l.relative) + " ... " + Verdict(l), kWidth, false).c_str());
    fflush(stderr);
}

// ---- the table ----

// A column of the table: its text in one character less than `width`, and a space.
std::string Column(const std::string& text, int width) {
    // The space lies outside the cut, so two columns stay apart even when the text fills the
    // first.
    return Fit(text, width - 1) + " ";
}

std::string FramesText(const ModuleResult& m) {
    std::string s;
    // Names the kinds that occurred and leaves out their numbers, which only the JSON has: 3
    // asked, 0 fewer and 2 more give "asked/more". Nothing to name gives an empty text, for which
    // the table prints a dash.
    for (auto [n, name] : {std::pair<long long, const char*>{m.asked, "asked"},
                           {m.fewer, "fewer"},
                           {m.more, "more"}}) {
        if (n == 0) continue;
        if (!s.empty()) s += "/";
        s += name;
    }
    return s;
}

std::string AudioText(const ModuleResult& m) {
    if (!m.played) return "-";
    // Silent or unchanged only when that holds for all the blocks; one block that differs makes it
    // "changed".
    if (m.blocks > 0 && m.silent == m.blocks) return "silent";
    if (m.blocks > 0 && m.unchanged == m.blocks) return "unchanged";
    return "changed";
}

std::string ResultText(const ModuleResult& m) {
    switch (m.outcome) {
        case Outcome::kOk:
            return "ok";
        case Outcome::kNotLoaded:
            return "not loaded";
        case Outcome::kFaulted:
            return "faulted " + Where(m.entry);
        case Outcome::kHung:
            return "hung " + Where(m.entry);
        case Outcome::kEnded:
            return m.threadFault ? "thread faulted" : "ended " + Where(m.entry);
        case Outcome::kPending:
            break;
    }
    return "not run";
}

std::string PlaceText(const Setting& s) {
    if (s.place == "winamp-ini") return "winamp.ini [" + s.section + "]";
    if (s.place == "plugins-ini") return "Plugins\\" + s.where + " [" + s.section + "]";
    if (s.place == "winamp-folder") return "Winamp folder\\" + s.where + " [" + s.section + "]";
    if (s.place == "beside") return s.where + " beside itself [" + s.section + "]";
    if (s.place == "other-ini") return s.where + " [" + s.section + "]";
    if (s.place == "registry") return "HKCU\\" + s.where;
    if (s.place == "file") return "file " + s.where;
    // A place not known here is shown by its own word, so a new kind of setting still appears.
    return s.place + " " + s.where;
}

// Whether it takes 24-bit samples, in a word: takes, refuses, or the same at both depths.
std::string DepthText(const ModuleResult& m) {
    // A dash for a check that gave no finding, so that the default finding is not shown as a
    // result.
    if (!m.checked) return "-";
    if (m.depth == depth::Finding::kTakes) return "takes";
    return m.depth == depth::Finding::kSame ? "same" : "refuses";
}

void PrintTable(const std::vector<Library>& libraries) {
    // 26 + 6 + 10 + 12 + 9 + 8 + 9 + 19 = kWidth
    printf("%s%s%s%s%s%s%s%s\n", Column("Library / module", 26).c_str(),
           Column("Init", 6).c_str(), Column("Audio", 10).c_str(), Column("Frames", 12).c_str(),
           Column("Speed", 9).c_str(), Column("24-bit", 8).c_str(), Column("Quit", 9).c_str(),
           Fit("Result", 19, false).c_str());
    printf("%s\n", std::string(kWidth, '-').c_str());
    auto detail = [](const std::string& text) {
        printf("%s\n", Fit("    " + text, kWidth, false).c_str());
    };
    for (const Library& l : libraries) {
        std::string head = Utf8(l.relative);
        // A library with a reason gets that one line in place of its description.
        if (!l.why.empty()) {
            printf("%s\n", Fit(head + ": " + l.whyText, kWidth, false).c_str());
        } else {
            if (l.haveHeader) {
                char version[16];
                snprintf(version, sizeof version, "0x%X", l.version);
                head += ": " + Quoted(l.description) + " (header " + version + ")";
            }
            printf("%s\n", Fit(head, kWidth, false).c_str());
        }
        for (const ModuleResult& m : l.modules) {
            const std::string init = m.initReturned ? std::to_string(m.initAnswer) : "-";
            const std::string speed = m.played ? SpeedText(m.realTime()) : "-";
            const std::string quit = m.quitReturned ? "ok" : m.quitCalled ? "no" : "-";
            const std::string frames = m.played ? FramesText(m) : "-";
            printf("%s%s%s%s%s%s%s%s\n",
                   Column("  " + std::to_string(m.index) + " " + m.description, 26).c_str(),
                   Column(init, 6).c_str(), Column(AudioText(m), 10).c_str(),
                   Column(frames.empty() ? "-" : frames, 12).c_str(), Column(speed, 9).c_str(),
                   Column(DepthText(m), 8).c_str(), Column(quit, 9).c_str(),
                   Fit(ResultText(m), 19, false).c_str());
            // A second line only where there is more to say, as in "in block 12, access violation
            // 0xC0000005". A thread's fault leaves out the exit code, as the exception already
            // tells why the process ended.
            if (m.haveException || m.haveExit || (m.block >= 0 && m.outcome != Outcome::kOk)) {
                std::string d;
                if (m.block >= 0) d += "in block " + std::to_string(m.block);
                if (m.haveException) {
                    d += (d.empty() ? "" : ", ") + ExceptionText(m.exception);
                }
                if (m.haveExit && !m.threadFault) {
                    d += std::string(d.empty() ? "" : ", ") + "exit code " +
                         ExitCodeText(m.exitCode);
                }
                detail("  " + d);
            }
            if (m.checked && m.depth != depth::Finding::kTakes) {
                detail("  24-bit: " + std::string(depth::InfoOf(m.depth).text));
            }
        }
        if (!l.queries.empty() || l.searched) {
            std::string d = "Winamp:";
            if (!l.queries.empty()) {
                d += " asks";
                for (long long q : l.queries) d += " " + std::to_string(q);
                d += " (no answer: 0)";
                // With both kinds of note the line reads "Winamp: asks 7 9 (no answer: 0); looks
                // for its window".
                if (l.searched) d += ";";
            }
            if (l.searched) d += " looks for its window";
            detail(d);
        }
        for (const Setting& s : l.settings) {
            // A key with a listed key below it was only passed through (made on the way,
            // or opened to reach the other): the table shows the keys the values are in.
            const bool above =
                s.place == "registry" &&
                std::any_of(l.settings.begin(), l.settings.end(), [&](const Setting& o) {
                    // The longer key must go on with a backslash right after the shorter one:
                    // Software\Foo is above Software\Foo\Bar but not above Software\Foobar. Case
                    // is ignored, as it is in registry key names. The length test keeps the index
                    // inside the text.
                    return o.place == "registry" && o.where.size() > s.where.size() &&
                           _strnicmp(o.where.c_str(), s.where.c_str(), s.where.size()) == 0 &&
                           o.where[s.where.size()] == '\\';
                });
            if (!above) detail("Settings: " + PlaceText(s));
        }
        for (const DialogNote& d : l.dialogs) {
            detail("Closed a dialog in " + d.entry + ": " + Quoted(d.title));
        }
    }
    size_t dsps = 0, working = 0;
    for (const Library& l : libraries) {
        if (!l.dsp()) continue;
        ++dsps;
        // Adds 1 for a library whose modules are all ok. dsp() has already ruled out an empty
        // list, for which all_of would be true.
        working += std::all_of(l.modules.begin(), l.modules.end(),
                               [](const ModuleResult& m) { return m.outcome == Outcome::kOk; });
    }
    printf("%s\n", std::string(kWidth, '-').c_str());
    printf("%zu %s, %zu DSP %s, %zu of them with every module working\n", libraries.size(),
           libraries.size() == 1 ? "library" : "libraries", dsps,
           dsps == 1 ? "library" : "libraries", working);
}

// ---- the JSON ----

// JSON text, written as it goes: two spaces a level, a value per line.
class Json {
public:
    std::string text;

    // Must be followed by exactly one value, Open or Null, which then goes on the same line. For a
    // key "a" with the number 1 inside an object, Item places the comma and the line, and the
    // result is "a": 1.
    void Key(const char* k) {
        Item();
        Quote(k);
        text += ": ";
        keyed_ = true;
    }
    void Open(char c) {
        Item();
        text += c;
        first_.push_back(true);
    }
    void Close(char c) {
        // A level with nothing in it closes on the same line, as []. The level is popped before
        // the new line, so that the bracket stands as far in as the line that opened it. Each
        // Close needs its Open.
        const bool empty = first_.back();
        first_.pop_back();
        if (!empty) Newline();
        text += c;
    }
    void Value(const std::string& s) {
        Item();
        Quote(s);
    }
    // There are two overloads, one for whole numbers and one for fractions, so an int or a
    // uint32_t would be ambiguous: callers cast those to long long.
    void Number(long long v) {
        Item();
        text += std::to_string(v);
    }
    void Number(double v) {
        char t[32];
        // Six digits are enough for times and speeds; a large value comes out as 1.23457e+06,
        // which JSON allows.
        snprintf(t, sizeof t, "%.6g", v);
        Item();
        text += t;
    }
    // Has a name of its own, as an overload of Value for bool would also catch string literals.
    void Bool(bool b) {
        Item();
        text += b ? "true" : "false";
    }
    void Null() {
        Item();
        text += "null";
    }

private:
    // Before an item: its comma and line, unless it is the value of a key.
    void Item() {
        if (keyed_) {
            keyed_ = false;
            return;
        }
        // The outermost value has no level around it and so gets neither comma nor line.
        if (first_.empty()) return;
        if (!first_.back()) text += ',';
        first_.back() = false;
        Newline();
    }
    void Newline() {
        text += '\n';
        text.append(2 * first_.size(), ' ');
    }
    void Quote(const std::string& s) {
        text += '"';
        for (unsigned char c : s) {
            if (c == '"' || c == '\\') {
                text += '\\';
                text += static_cast<char>(c);
            } else if (c < 0x20) {
                char e[8];
                snprintf(e, sizeof e, "\\u%04x", c);
                text += e;
            } else {
                text += static_cast<char>(c);
            }
        }
        text += '"';
    }

    std::vector<bool> first_;  // per open level: nothing in it yet
    bool keyed_ = false;
};

// Facts that were not observed are written as null and not as 0 or an empty text, so that a reader
// can tell an init that answered 0 from one that never returned. The keys stay the same for every
// library and module, whatever was found.
std::string JsonOf(const ScanOptions& o, const std::vector<Library>& libraries) {
    Json j;
    j.Open('{');
    j.Key("folder");
    j.Value(Utf8(o.folder));
    j.Key("seconds");
    j.Number(o.seconds);
    j.Key("sampleRate");
    j.Number(static_cast<long long>(kProbeSampleRate));
    j.Key("blockFrames");
    j.Number(static_cast<long long>(kProbeBlockFrames));
    j.Key("libraries");
    j.Open('[');
    for (const Library& l : libraries) {
        j.Open('{');
        j.Key("file");
        j.Value(Utf8(l.relative));
        j.Key("path");
        j.Value(Utf8(l.path));
        j.Key("dsp");
        j.Bool(l.dsp());
        j.Key("why");
        if (l.why.empty()) {
            j.Null();
        } else {
            j.Open('{');
            j.Key("reason");
            j.Value(l.why);
            j.Key("text");
            j.Value(l.whyText);
            j.Close('}');
        }
        j.Key("version");
        l.haveHeader ? j.Number(static_cast<long long>(l.version)) : j.Null();
        j.Key("description");
        l.haveHeader ? j.Value(l.description) : j.Null();
        j.Key("modules");
        j.Open('[');
        for (const ModuleResult& m : l.modules) {
            j.Open('{');
            j.Key("index");
            j.Number(static_cast<long long>(m.index));
            j.Key("description");
            j.Value(m.description);
            j.Key("outcome");
            j.Value(OutcomeName(m.outcome));
            j.Key("entry");
            m.entry.empty() ? j.Null() : j.Value(m.entry);
            j.Key("block");
            m.block >= 0 ? j.Number(m.block) : j.Null();
            j.Key("exception");
            m.haveException ? j.Value(Hex(m.exception)) : j.Null();
            j.Key("threadFault");
            j.Bool(m.threadFault);
            j.Key("exitCode");
            m.haveExit ? j.Number(static_cast<long long>(m.exitCode)) : j.Null();
            j.Key("loaded");
            j.Bool(m.loaded);
            j.Key("init");
            m.initReturned ? j.Number(m.initAnswer) : j.Null();
            j.Key("audio");
            m.played ? j.Value(AudioText(m)) : j.Null();
            j.Key("blocks");
            if (m.played) {
                j.Open('{');
                j.Key("count");
                j.Number(m.blocks);
                j.Key("changed");
                j.Number(m.changed);
                j.Key("unchanged");
                j.Number(m.unchanged);
                j.Key("silent");
                j.Number(m.silent);
                j.Close('}');
            } else {
                j.Null();
            }
            j.Key("frames");
            if (m.played) {
                j.Open('{');
                j.Key("asked");
                j.Number(m.asked);
                j.Key("fewer");
                j.Number(m.fewer);
                j.Key("more");
                j.Number(m.more);
                j.Close('}');
            } else {
                j.Null();
            }
            j.Key("microsecondsPerBlock");
            m.played ? j.Number(m.meanUs) : j.Null();
            j.Key("slowestBlockMicroseconds");
            m.played ? j.Number(m.maxUs) : j.Null();
            j.Key("realTime");
            // A mean of 0 gives no speed, and realTime() would answer 0, which would read as
            // infinitely slow.
            m.played&& m.meanUs > 0 ? j.Number(m.realTime()) : j.Null();
            j.Key("bits24");
            if (m.checked) {
                j.Open('{');
                j.Key("verdict");
                j.Value(DepthText(m));
                j.Key("reason");
                depth::Allows(m.depth) ? j.Null() : j.Value(depth::InfoOf(m.depth).word);
                j.Key("text");
                j.Value(depth::InfoOf(m.depth).text);
                j.Close('}');
            } else {
                j.Null();
            }
            j.Key("quit");
            // Tested in this order: a quit that returned counts as such even if the process ended
            // afterwards. One that stopped inside quit is given by how it stopped, such as "hung";
            // otherwise it was entered and nothing more is known.
            j.Value(m.quitReturned      ? "returned"
                    : !m.quitCalled     ? "not-called"
                    : m.entry == "quit" ? OutcomeName(m.outcome)
                                        : "not-returned");
            j.Close('}');
        }
        j.Close(']');
        j.Key("winamp");
        j.Open('{');
        j.Key("unansweredQueries");
        j.Open('[');
        for (long long q : l.queries) j.Number(q);
        j.Close(']');
        j.Key("searchedForWindow");
        j.Bool(l.searched);
        j.Close('}');
        j.Key("settings");
        j.Open('[');
        for (const Setting& s : l.settings) {
            j.Open('{');
            j.Key("place");
            j.Value(s.place);
            // The names depend on the place: a registry key has "key", a plain file only "file",
            // and the rest are ini files, which have a section as well.
            if (s.place == "registry") {
                j.Key("key");
                j.Value(s.where);
            } else if (s.place == "file") {
                j.Key("file");
                j.Value(s.where);
            } else {
                j.Key("file");
                j.Value(s.where);
                j.Key("section");
                j.Value(s.section);
            }
            j.Close('}');
        }
        j.Close(']');
        j.Key("dialogs");
        j.Open('[');
        for (const DialogNote& d : l.dialogs) {
            j.Open('{');
            j.Key("module");
            // A negative number means that the dialog belongs to no module, and the JSON says so
            // with null.
            d.module >= 0 ? j.Number(static_cast<long long>(d.module)) : j.Null();
            j.Key("entry");
            j.Value(d.entry);
            j.Key("title");
            j.Value(d.title);
            j.Close('}');
        }
        j.Close(']');
        j.Key("probes");
        j.Number(static_cast<long long>(l.probes));
        j.Key("probeSeconds");
        j.Number(l.seconds);
        j.Close('}');
    }
    j.Close(']');
    j.Close('}');
    j.text += '\n';
    return j.text;
}

}  // namespace

std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH * 2];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
    // GetModuleFileNameW gives back the full size of the buffer when the path did not fit, so that
    // case is treated as a failure: a path cut short would name another folder.
    if (n == 0 || n >= MAX_PATH * 2) return L"";
    std::wstring p(path, n);
    const size_t slash = p.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : p.substr(0, slash);
}

// Gives the exit code: 2 for a folder that is not there, 1 when the scan or the JSON file failed,
// 0 otherwise. DSPs that fault or hang do not change it, as finding them is the scan's result.
int Scan(const ScanOptions& o) {
    const DWORD a = GetFileAttributesW(o.folder.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) {
        fprintf(stderr, "quillon-host: scan: no such folder: %s\n", Utf8(o.folder).c_str());
        return 2;
    }
    std::vector<Library> libraries;
    FindLibraries(o.folder, L"", 0, libraries);
    // Done before the Scanner is made, because its tasks hold positions in this list. It also
    // gives the table an order that does not depend on the file system.
    std::sort(libraries.begin(), libraries.end(), [](const Library& x, const Library& y) {
        return _wcsicmp(x.relative.c_str(), y.relative.c_str()) < 0;
    });
    fprintf(stderr, "Scanning %zu %s in %s\n", libraries.size(),
            libraries.size() == 1 ? "library" : "libraries", Utf8(o.folder).c_str());
    Scanner scanner(o, libraries);
    std::string error;
    if (!scanner.Run(error)) {
        fprintf(stderr, "quillon-host: scan: %s\n", error.c_str());
        return 1;
    }
    // Printed before the JSON is written, so a file that cannot be written does not cost the user
    // the results.
    PrintTable(libraries);
    if (!o.json.empty()) {
        const std::string json = JsonOf(o, libraries);
        if (!WriteWholeFile(o.json, json.data(), json.size(), error)) {
            fprintf(stderr, "quillon-host: %s: %s\n", Utf8(o.json).c_str(), error.c_str());
            return 1;
        }
        printf("Wrote:        %s\n", Utf8(o.json).c_str());
    }
    return 0;
}

}  // namespace qh
