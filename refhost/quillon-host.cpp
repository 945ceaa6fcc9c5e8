// quillon-host: a small real host for Quillon.ae. It drives the module exactly as the
// audio host does: GetEffect, Init with interface version 9980 and its own RPluginHost
// and RHostUI, sample rate and block size, SetState to restore a DSP, Process per block,
// and at the end DestroyEditor, Close and the last Release.
//
//   quillon-host render [--dsp DSP.dll [--module N] [--own-process] [--bits 24] | --state FILE]...
//                       [--save-state FILE]
//                       [--in IN.wav] [--out OUT.wav] [--block N] [--seconds S] [--tail S]
//                       [--ae Quillon.ae] [--peak-memory]
//   quillon-host editor [--state FILE] [--dsp DSP.dll [--module N] [--own-process] [--bits 24]]
//                       [--click-config] [--screenshot FILE.png]
//                       [--ae Quillon.ae]
//   quillon-host modules DSP.dll
//   quillon-host scan FOLDER [--json FILE] [--seconds S]
//   quillon-host --version | --help
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostview/KernelName.h"
#include "hostview/Module.h"
#include "QuillonVersion.h"
#include "depth/DepthCheck.h"
#include "refhost/DspInfo.h"
#include "refhost/HostObjects.h"
#include "refhost/OutputFile.h"
#include "refhost/PngWriter.h"
#include "refhost/Scan.h"
#include "refhost/SpeedText.h"
#include "refhost/Wav.h"

namespace hv {
void ReportFault(const char* what, int32_t value) {
    fprintf(stderr, "quillon-host: interface fault: %s (%d)\n", what, static_cast<int>(value));
}
}  // namespace hv

namespace {

constexpr int kInterfaceVersion = 9980;

int Fail(const std::string& message) {
    fprintf(stderr, "quillon-host: %s\n", message.c_str());
    return 1;
}

std::string Utf8(const std::wstring& s) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, &out[0], n, nullptr, nullptr);
    return out;
}

std::wstring FullPath(const std::wstring& path) {
    wchar_t buf[MAX_PATH * 2];
    const DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH * 2, buf, nullptr);
    return n > 0 && n < MAX_PATH * 2 ? std::wstring(buf, n) : path;
}

// A DSP the user named, and which of its library's modules; or, for render, a saved state
// record to restore instead (`state` set).
struct DspChoice {
    std::wstring path;
    int module = 0;
    bool ownProcess = false;  // the DSP runs in a process of its own
    int bits = 16;            // 24: handed 24-bit samples, once the check allows it
    bool unproven = false;    // ... though the check saw it change nothing at either depth
    std::wstring state;
};

struct Options {
    std::wstring command, in, out = L"quillon-out.wav", state, screenshot, ae, saveState;
    std::wstring folder, json;  // scan
    std::vector<DspChoice> dsps;  // render: effects in series, in this order
    int block = 512;
    double seconds = 5.0;
    bool secondsGiven = false;
    double tail = 0.0;  // seconds of silence fed after the input
    bool peakMemory = false;
    bool clickConfig = false;  // editor: Config is clicked once the window is up
};

constexpr char kUsage[] =
    "usage: quillon-host render [--dsp DSP.dll [--module N] [--own-process] [--bits 24]\n"
    "                           | --state FILE]...\n"
    "                           [--save-state FILE] [--in IN.wav] [--out OUT.wav] [--block N]\n"
    "                           [--seconds S] [--tail S] [--ae Quillon.ae] [--peak-memory]\n"
    "       quillon-host editor [--state FILE] [--dsp DSP.dll [--module N] [--own-process]\n"
    "                           [--bits 24]] [--click-config] [--screenshot FILE.png]\n"
    "                           [--ae Quillon.ae]\n"
    "       quillon-host modules DSP.dll\n"
    "       quillon-host scan FOLDER [--json FILE] [--seconds S]\n"
    "       quillon-host --version | --help\n";

constexpr char kHelp[] =
    "Runs Quillon.ae, which hosts one Winamp DSP plug-in, the way an audio host does.\n"
    "\n"
    "render   Renders a WAV file (or a test signal) through the module and its DSPs.\n"
    "  --dsp DSP.dll       a Winamp DSP plug-in, restored as a saved project would; each\n"
    "                      --dsp is an effect of its own, run in series in that order\n"
    "  --module N          the module of the --dsp before it to run (default: 0)\n"
    "  --own-process       runs the --dsp before it in a process of its own\n"
    "  --bits 24           hands the --dsp before it 24-bit samples, once a check in a\n"
    "                      process of its own has shown that it takes them\n"
    "  --state FILE        an effect restored from a saved 1040-byte state record (its DSP,\n"
    "                      module and settings), in the chain among the --dsp effects\n"
    "  --save-state FILE   after the render, writes each effect's state record: FILE for\n"
    "                      the first, FILE.2, FILE.3, ... for the others\n"
    "  --in IN.wav         16/24-bit PCM or 32-bit float, mono or stereo, WAV or RF64\n"
    "                      (default: a stereo test signal)\n"
    "  --out OUT.wav       32-bit float stereo WAV (default: quillon-out.wav); RF64 when\n"
    "                      it would pass the 4 GiB a WAV file holds\n"
    "  --block N           frames per block, 1 to 65536 (default: 512)\n"
    "  --seconds S         length of the test signal, up to 86400 (default: 5)\n"
    "  --tail S            seconds of silence fed after the input, for DSPs that hold\n"
    "                      audio back\n"
    "  --peak-memory       ends the summary with the process's peak memory\n"
    "  The input is read and the output written a block at a time, so memory does not\n"
    "  grow with the length; the output stays beside its name until it is complete. On a\n"
    "  console a long render shows its progress on one line; Ctrl+C stops it, leaving no\n"
    "  output.\n"
    "editor   Opens the module's editor in a window; closing it saves the state.\n"
    "  --state FILE        the 1040-byte state, restored at start and saved at close\n"
    "  --dsp DSP.dll       a DSP to restore when there is no state file (and --module N)\n"
    "  --screenshot F.png  writes a picture of the window once it has painted, then\n"
    "                      prints \"Screenshot:\" and the file name\n"
    "  --click-config      clicks Config once the window is up, the pointer on it: for a\n"
    "                      stopped DSP this opens the restart menu, which --screenshot\n"
    "                      then pictures with the window before closing it (Escape)\n"
    "modules  Lists a DSP library's description and its modules, one a line.\n"
    "scan     Looks at every .dll in FOLDER and its subfolders and tells which are DSPs\n"
    "         and what each module does: each library runs in a process of its own,\n"
    "         with deadlines, so one that hangs, ends its process or shows a message\n"
    "         box is reported and the scan goes on.\n"
    "  --json FILE         also writes the results for machines (see the README)\n"
    "  --seconds S         of test signal through each module (default: 1)\n"
    "render and editor:\n"
    "  --ae PATH           the effect module to load (default: Quillon.ae beside this\n"
    "                      program)\n"
    "\n"
    "Exit codes: 0 done; 1 bad input, a DSP that cannot be loaded, or a render that could\n"
    "not finish (a failed write, an input that breaks off, out of memory, Ctrl+C), which\n"
    "leaves no output; 2 usage; 3 the DSP stopped after a fault during a render (the file\n"
    "is still complete). scan: 0 when it finished, whatever the libraries did; 2 usage\n"
    "(no such folder); 1 when the scan itself failed.\n";

// A command line that is not understood: the usage, exit code 2.
int Usage(const std::string& problem) {
    fprintf(stderr, "quillon-host: %s\n%s", problem.c_str(), kUsage);
    return 2;
}

enum class ParseResult { kRun, kBadValue, kUsage };

// Each command's options, between spaces. An option of another command is a usage error:
// taken and ignored, it would make the user believe it had done something.
constexpr struct {
    const char* command;
    const wchar_t* options;
} kOptionsOf[] = {
    {"render", L" --dsp --module --own-process --bits --state --save-state --in --out --block"
               L" --seconds --tail --ae --peak-memory "},
    {"editor", L" --state --dsp --module --own-process --bits --click-config --screenshot --ae "},
    {"scan", L" --json --seconds "},
};

bool Takes(const wchar_t* options, const std::wstring& option) {
    return wcsstr(options, (L" " + option + L" ").c_str()) != nullptr;
}

// The command that takes `option` when `command` does not; null when `command` takes it, or
// no command does.
const char* OwnerOf(const std::wstring& option, const std::wstring& command) {
    const char* owner = nullptr;
    for (const auto& c : kOptionsOf) {
        if (!Takes(c.options, option)) continue;
        if (Utf8(command) == c.command) return nullptr;
        if (!owner) owner = c.command;
    }
    return owner;
}

ParseResult Parse(int argc, wchar_t** argv, Options& o, std::string& error) {
    if (argc < 2) {
        error = "no command given";
        return ParseResult::kUsage;
    }
    o.command = argv[1];
    if (o.command == L"modules") {
        if (argc != 3) {
            error = "modules takes one DSP library";
            return ParseResult::kUsage;
        }
        o.dsps.push_back({});
        o.dsps.back().path = argv[2];
        return ParseResult::kRun;
    }
    if (o.command != L"render" && o.command != L"editor" && o.command != L"scan") {
        error = "unknown command " + Utf8(o.command) + " (render, editor, modules or scan)";
        return ParseResult::kUsage;
    }
    for (int i = 2; i < argc; ++i) {
        const std::wstring a = argv[i];
        if (const char* owner = OwnerOf(a, o.command)) {
            error = Utf8(o.command) + " does not take " + Utf8(a) + " (an option of " + owner + ")";
            return ParseResult::kUsage;
        }
        auto value = [&](std::wstring& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        std::wstring number;
        bool ok = true;
        if (o.command == L"scan" && a.compare(0, 2, L"--") != 0) {
            if (!o.folder.empty()) {
                error = "scan takes one folder";
                return ParseResult::kUsage;
            }
            o.folder = a;
        } else if (a == L"--json") {
            ok = value(o.json);
        } else if (a == L"--dsp") {
            o.dsps.push_back({});
            ok = value(o.dsps.back().path);
        } else if (a == L"--state" && o.command == L"render") {
            // A link of the chain; the editor's --state is the one file it restores and saves.
            o.dsps.push_back({});
            ok = value(o.dsps.back().state);
        } else if (a == L"--save-state") {
            ok = value(o.saveState);
        } else if (a == L"--own-process") {
            if (o.dsps.empty() || !o.dsps.back().state.empty()) {
                error = "--own-process runs the --dsp before it in a process of its own";
                return ParseResult::kUsage;
            }
            o.dsps.back().ownProcess = true;
        } else if (a == L"--bits") {
            if (o.dsps.empty() || !o.dsps.back().state.empty()) {
                error = "--bits 24 hands the --dsp before it 24-bit samples";
                return ParseResult::kUsage;
            }
            ok = value(number) && (number == L"24" || number == L"16");
            o.dsps.back().bits = number == L"24" ? 24 : 16;
        } else if (a == L"--module") {
            if (o.dsps.empty() || !o.dsps.back().state.empty()) {
                error = "--module chooses a module of the --dsp before it";
                return ParseResult::kUsage;
            }
            ok = value(number);
            wchar_t* end = nullptr;
            const long n = ok ? wcstol(number.c_str(), &end, 10) : -1;
            ok = ok && end && *end == 0 && !number.empty() && n >= 0 && n <= 65535;
            o.dsps.back().module = static_cast<int>(n);
        } else if (a == L"--in")
            ok = value(o.in);
        else if (a == L"--out")
            ok = value(o.out);
        else if (a == L"--state")
            ok = value(o.state);
        else if (a == L"--screenshot")
            ok = value(o.screenshot);
        else if (a == L"--ae")
            ok = value(o.ae);
        else if (a == L"--block") {
            ok = value(number);
            o.block = ok ? _wtoi(number.c_str()) : 0;
            ok = ok && o.block >= 1 && o.block <= 65536;
        } else if (a == L"--seconds") {
            ok = value(number);
            o.seconds = ok ? _wtof(number.c_str()) : 0;
            ok = ok && o.seconds > 0 && o.seconds <= 86400;
            o.secondsGiven = true;
        } else if (a == L"--tail") {
            ok = value(number);
            wchar_t* end = nullptr;
            o.tail = ok ? wcstod(number.c_str(), &end) : -1;
            ok = ok && end && *end == 0 && o.tail >= 0 && o.tail <= 3600;
        } else if (a == L"--peak-memory") {
            o.peakMemory = true;
        } else if (a == L"--click-config") {
            o.clickConfig = true;
        } else {
            error = "unknown option " + Utf8(a);
            return ParseResult::kUsage;
        }
        if (!ok) {
            error = "bad or missing value for " + Utf8(a);
            return ParseResult::kBadValue;
        }
    }
    if (o.command == L"editor" && o.dsps.size() > 1) {
        error = "the editor shows one effect: one --dsp at most";
        return ParseResult::kUsage;
    }
    if (o.command == L"scan" && o.folder.empty()) {
        error = "scan takes the folder to look in";
        return ParseResult::kUsage;
    }
    return ParseResult::kRun;
}

// The module, its effects (one each for a chain of DSPs), and the host objects they were
// initialised with.
struct Session {
    hv::Module module;
    qh::HostUI ui;
    qh::PluginHost host{&ui};
    std::vector<hv::AudioEffect*> effects;
    hv::AudioEffect* fx = nullptr;  // the first

    bool Open(const Options& o, HWND mainWindow, size_t count, std::string& error) {
        const bool loaded = o.ae.empty() ? module.Load() : LoadFrom(FullPath(o.ae));
        if (!loaded) {
            error = "cannot load Quillon.ae" +
                    (o.ae.empty() ? std::string(" beside this program") : " from " + Utf8(o.ae));
            return false;
        }
        ui.mainWindow = mainWindow;
        for (size_t i = 0; i < count; ++i) {
            hv::AudioEffect* e;
            {
                hv::KernelNameWatch watch;  // the first effect names the module's kernel
                e = module.NewEffect();
            }
            if (!e) {
                error = "GetEffect made no effect";
                return false;
            }
            effects.push_back(e);
            if (HV(e, Init, 0, kInterfaceVersion, static_cast<hv::PluginHost*>(&host)) != 1) {
                error = "the effect refused Init";
                return false;
            }
        }
        fx = effects.empty() ? nullptr : effects[0];
        return true;
    }
    bool LoadFrom(const std::wstring& path) {
        module.dll = LoadLibraryW(path.c_str());
        if (!module.dll) return false;
        module.getEffect = reinterpret_cast<hv::GetEffectFn>(
            reinterpret_cast<void*>(GetProcAddress(module.dll, "_GetEffect@4")));
        return module.getEffect != nullptr;
    }
    // Restores a DSP the way a saved project does: its path, and its module's mark; an
    // empty path: no DSP.
    static void Restore(hv::AudioEffect* e, const DspChoice& dsp) {
        const hv::Chunk c = hv::ChunkFor(dsp.path.empty() ? dsp.path : FullPath(dsp.path),
                                         dsp.module, dsp.ownProcess, dsp.bits, dsp.unproven);
        HV(e, SetState, static_cast<const void*>(&c), 1040);
    }
    // Restores a saved state record as the host hands it back: the file's bytes, which must
    // be a whole record. `named` is the DSP path the record holds.
    static bool RestoreFile(hv::AudioEffect* e, const std::wstring& file, std::wstring& named,
                            std::string& error) {
        HANDLE f = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               0, nullptr);
        if (f == INVALID_HANDLE_VALUE) {
            error = "cannot open the state";
            return false;
        }
        std::vector<char> bytes(1041);
        DWORD got = 0;
        ReadFile(f, bytes.data(), DWORD(bytes.size()), &got, nullptr);
        CloseHandle(f);
        const wchar_t* units = reinterpret_cast<const wchar_t*>(bytes.data());
        size_t n = 0;
        while (n < 520 && units[n]) ++n;
        if (got != 1040 || n == 520) {
            error = "not a state record (a record is 1040 bytes, a path and its terminator first)";
            return false;
        }
        named.assign(units, n);
        HV(e, SetState, static_cast<const void*>(bytes.data()), 1040);
        return true;
    }
    // The module a record's mark names (0 without a valid mark), as the module reads it.
    static int MarkedModule(hv::AudioEffect* e) {
        void* state = nullptr;
        if (HV(e, GetState, &state) != 1040 || !state) return 0;
        const wchar_t* units = static_cast<const wchar_t*>(state);
        size_t n = 0;
        while (n < 520 && units[n]) ++n;
        const unsigned char* mark = static_cast<const unsigned char*>(state) + 2 * n + 2;
        if (n > 515 || memcmp(mark, "QMOD", 4) != 0) return 0;
        const unsigned index = mark[4] | (mark[5] << 8), check = mark[6] | (mark[7] << 8);
        return (index ^ 0xFFFFu) == check ? static_cast<int>(index) : 0;
    }
    static std::wstring StatePath(hv::AudioEffect* e) {
        void* state = nullptr;
        if (HV(e, GetState, &state) != 1040 || !state) return L"";
        return std::wstring(static_cast<const wchar_t*>(state));
    }
    static std::wstring Name(hv::AudioEffect* e) {
        hv::String* s = nullptr;
        HV(e, GetName, &s);
        std::wstring name = qh::TextOf(s);
        if (s) HV(s, Release);
        return name;
    }
    std::wstring Name() { return Name(fx); }
    ~Session() {
        for (hv::AudioEffect* e : effects) {
            HV(e, DestroyEditor);
            HV(e, Close);
            HV(e, Release);
        }
        module.Unload();
    }
};

// ---- render ----

struct Level {
    float peak = 0;
    double sumSquares = 0;
    void Add(const float* x, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            peak = std::fmax(peak, std::fabs(x[i]));
            sumSquares += double(x[i]) * x[i];
        }
    }
    static std::string Db(double v) {
        if (!(v > 0)) return "   -inf";
        char buf[16];
        snprintf(buf, sizeof buf, "%7.2f", 20 * std::log10(v));
        return buf;
    }
};

// The first frame at which either channel is not silent, or `frames` if none is.
size_t FirstSound(const float* left, const float* right, size_t frames) {
    for (size_t i = 0; i < frames; ++i) {
        if (left[i] != 0.0f || right[i] != 0.0f) return i;
    }
    return frames;
}

// What the listener hears of a DSP's look-ahead: the silence between the input's first
// sound and the output's.
std::string DelayText(uint64_t inFirst, uint64_t outFirst, uint64_t frames, int rate) {
    char buf[96];
    if (inFirst >= frames) return "none measured (the input is silent)";
    if (outFirst >= frames) return "none measured (the output is silent)";
    if (outFirst < inFirst) return "none (the output sounds before the input)";
    const uint64_t d = outFirst - inFirst;
    snprintf(buf, sizeof buf, "%" PRIu64 " frames (%.0f ms)", d,
             rate > 0 ? d * 1000.0 / rate : 0.0);
    return buf;
}

constexpr int kTestRate = 44100;

// `n` frames of the test signal from frame `first` on. Two notes a fifth apart, one per
// side, with a slow swell: audibly stereo, so a DSP that works on the stereo image is heard.
void TestSignal(uint64_t first, size_t n, float* left, float* right) {
    const double twoPi = 6.283185307179586;
    for (size_t k = 0; k < n; ++k) {
        const double t = double(first + k) / kTestRate;
        const double swell = 0.35 + 0.15 * std::sin(twoPi * 0.5 * t);
        left[k] = float(swell * std::sin(twoPi * 220.0 * t));
        right[k] = float(swell * std::sin(twoPi * 330.0 * t));
    }
}

// How far a render has come, on stderr. On a console, one line redrawn in place a few times
// a second once the render has run half a second: percent done, speed against real time and
// time left. Anywhere else (a file, a pipe) what a log has always had: for a render of over
// 20 s, the percentage in steps of ten, so that scripts read the same as before.
class Progress {
public:
    Progress(uint64_t frames, int rate) : frames_(frames), rate_(rate) {
        DWORD mode = 0;
        console_ = GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
        log_ = !console_ && frames > uint64_t(rate) * 20;
        QueryPerformanceFrequency(&frequency_);
        QueryPerformanceCounter(&start_);
    }
    // `done` of the render's frames are in the file.
    void Update(uint64_t done) {
        if (frames_ == 0) return;
        const int percent = static_cast<int>(done * 100 / frames_);
        if (log_ && percent / 10 != logged_ / 10) {
            fprintf(stderr, "\rrendering: %3d%%", percent);
            logged_ = percent;
        }
        if (!console_) return;
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        const double elapsed = double(now.QuadPart - start_.QuadPart) / frequency_.QuadPart;
        if (elapsed < 0.5 || elapsed < drawnAt_ + 0.25 || done == 0) return;
        drawnAt_ = elapsed;
        const double speed = double(done) / rate_ / elapsed;
        const double left = elapsed * double(frames_ - done) / double(done);
        char line[96];
        width_ = snprintf(line, sizeof line, "\rrendering %3d%%  %7s real time  %s left ",
                          percent, qh::SpeedText(speed).c_str(), Clock(left).c_str()) - 1;
        fputs(line, stderr);
        fflush(stderr);
    }
    // Before another line on stderr; the progress comes back at the next update.
    void Interrupt() {
        if (log_) {
            fprintf(stderr, "\n");
            logged_ = -1;
        }
        Erase();
    }
    void End() {
        if (log_) fprintf(stderr, "\n");
        Erase();
    }

private:
    static std::string Clock(double seconds) {
        const long s = seconds < 0 ? 0 : seconds > 359999 ? 359999 : long(seconds + 0.5);
        char buf[32];
        if (s >= 3600) {
            snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
        } else {
            snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
        }
        return buf;
    }
    void Erase() {
        if (width_ > 0) fprintf(stderr, "\r%*s\r", width_, "");
        width_ = 0;
    }

    uint64_t frames_;
    int rate_;
    bool console_ = false, log_ = false;
    int logged_ = -1;  // the last percentage logged
    int width_ = 0;    // of the line on the console
    double drawnAt_ = 0;
    LARGE_INTEGER frequency_, start_;
};

// Set when the user stops a render from its console (Ctrl+C, Ctrl+Break): it ends after the
// block it is in, and its output file is removed. A second press, for a render stuck in a
// DSP, ends the process at once (what it wrote stays beside the output's name).
volatile LONG gStopAsked = 0;

BOOL WINAPI OnStop(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    return InterlockedExchange(&gStopAsked, 1) == 0;
}

// QUILLON_HOST_DISK_ROOM=BYTES: the output's disk behaves as full once the file holds that
// many bytes, so that the tests can see a render meet a full disk. 0 when unset.
uint64_t DiskRoomForTests() {
    wchar_t value[32];
    const DWORD n = GetEnvironmentVariableW(L"QUILLON_HOST_DISK_ROOM", value, 32);
    return n > 0 && n < 32 ? _wcstoui64(value, nullptr, 10) : 0;
}

// A DSP to be handed 24-bit samples is checked first, in a probe process, as the module's
// editor checks it: one that does not take them is refused (false, `error` says why), one
// that changes nothing at either depth runs at 24 bits with a note on stderr.
bool CheckBits(DspChoice& dsp, std::string& error) {
    if (dsp.bits != 24) return true;
    const std::wstring program = qh::ProgramFolder() + L"\\quillon-dsp.exe";
    const depth::Finding f =
        CheckDepth(program.c_str(), FullPath(dsp.path).c_str(), dsp.module, nullptr, 0);
    const std::string said = Utf8(dsp.path) + ": " + depth::InfoOf(f).text;
    if (!depth::Allows(f)) {
        error = said;
        return false;
    }
    if (f == depth::Finding::kSame) {
        fprintf(stderr, "quillon-host: %s\n", said.c_str());
        dsp.unproven = true;
    }
    return true;
}

int Render(const Options& o) {
    std::string error;
    // The input, a block at a time: a WAV file, or the test signal.
    qh::WavReader reader;
    int rate = kTestRate;
    uint64_t inputFrames = 0;
    std::string source;
    if (!o.in.empty()) {
        if (!reader.Open(o.in, error)) return Fail(Utf8(o.in) + ": " + error);
        rate = reader.rate();
        inputFrames = reader.frames();
        source = Utf8(o.in);
    } else {
        inputFrames = static_cast<uint64_t>(o.seconds * kTestRate);
        char buf[64];
        snprintf(buf, sizeof buf, "test signal (%.3f s)", o.seconds);
        source = buf;
    }
    uint64_t frames = inputFrames;
    if (o.tail > 0) {
        // Silence after the input, so that a DSP's held-back output reaches the file.
        frames += static_cast<uint64_t>(o.tail * rate);
        char buf[64];
        snprintf(buf, sizeof buf, " + %.3f s of silence", o.tail);
        source += buf;
    }

    // One effect for each DSP, chained as a host chains effects on a track; one without a
    // DSP when none is named.
    Session s;
    const size_t chain = std::max<size_t>(1, o.dsps.size());
    if (!s.Open(o, nullptr, chain, error)) return Fail(error);
    for (size_t i = 0; i < chain; ++i) {
        hv::AudioEffect* e = s.effects[i];
        HV(e, SetSampleRate, float(rate));
        HV(e, SetBlockSize, o.block);
        if (o.dsps.empty()) break;
        const DspChoice& dsp = o.dsps[i];
        if (!dsp.state.empty()) {
            // A project's saved effect: its DSP, its module and its settings. A record that
            // names no DSP is an effect without one.
            std::wstring named;
            if (!Session::RestoreFile(e, FullPath(dsp.state), named, error)) {
                return Fail(Utf8(dsp.state) + ": " + error);
            }
            if (!named.empty() && Session::StatePath(e).empty()) {
                return Fail(Utf8(dsp.state) + ": names " + Utf8(named) +
                            ", which this module cannot load");
            }
            continue;
        }
        if (GetFileAttributesW(FullPath(dsp.path).c_str()) == INVALID_FILE_ATTRIBUTES) {
            return Fail(Utf8(dsp.path) + ": no such file");
        }
        DspChoice checked = dsp;
        if (!CheckBits(checked, error)) return Fail(error);
        Session::Restore(e, checked);
        if (Session::StatePath(e).empty()) {
            qh::DspInfo info;
            std::string why;
            if (dsp.module > 0 && qh::ReadDspInfo(FullPath(dsp.path), info, why) &&
                size_t(dsp.module) >= info.modules.size()) {
                return Fail(Utf8(dsp.path) + ": has no module " + std::to_string(dsp.module) +
                            " (it has " + std::to_string(info.modules.size()) + ")");
            }
            return Fail(Utf8(dsp.path) + ": not a Winamp DSP plug-in this module can load");
        }
    }

    // Written as the render goes, beside its name until it is complete. Its length is
    // known now, and with it whether it must be RF64.
    qh::FloatWavWriter writer;
    if (!writer.Begin(o.out, rate, error, frames)) return Fail(Utf8(o.out) + ": " + error);
    if (const uint64_t room = DiskRoomForTests()) writer.LimitRoom(room);

    // The block of input, then each effect's output in a buffer pair of its own turn, which
    // the next one reads: all the audio held, whatever the length.
    std::vector<float> inputL(o.block), inputR(o.block);
    std::vector<float> bufL[2] = {std::vector<float>(o.block), std::vector<float>(o.block)};
    std::vector<float> bufR[2] = {std::vector<float>(o.block), std::vector<float>(o.block)};
    Level inL, inR, outLevelL, outLevelR;
    uint64_t inFirst = frames, outFirst = frames;
    Progress progress(frames, rate);
    SetConsoleCtrlHandler(OnStop, TRUE);
    LARGE_INTEGER f, t0, t1;
    QueryPerformanceFrequency(&f);
    double processSeconds = 0;
    // The module renames an effect when its DSP faults and is stopped.
    std::vector<std::wstring> startNames;
    for (hv::AudioEffect* e : s.effects) startNames.push_back(Session::Name(e));
    std::vector<bool> stoppedAt(chain, false);
    bool stopped = false;
    for (uint64_t pos = 0; pos < frames; pos += o.block) {
        if (gStopAsked) {
            progress.Interrupt();
            return Fail("stopped at frame " + std::to_string(pos) + "; " + Utf8(o.out) +
                        " was not written");
        }
        const int n = static_cast<int>(std::min<uint64_t>(o.block, frames - pos));
        const size_t fromInput =
            pos < inputFrames ? static_cast<size_t>(std::min<uint64_t>(n, inputFrames - pos)) : 0;
        if (o.in.empty()) {
            TestSignal(pos, fromInput, inputL.data(), inputR.data());
        } else if (fromInput > 0 && !reader.Read(inputL.data(), inputR.data(), fromInput, error)) {
            progress.Interrupt();
            return Fail(Utf8(o.in) + ": " + error);
        }
        std::fill(inputL.begin() + fromInput, inputL.begin() + n, 0.0f);
        std::fill(inputR.begin() + fromInput, inputR.begin() + n, 0.0f);
        float* in[2] = {inputL.data(), inputR.data()};
        QueryPerformanceCounter(&t0);
        for (size_t i = 0; i < chain; ++i) {
            float* out[2] = {bufL[i % 2].data(), bufR[i % 2].data()};
            HV(s.effects[i], Process, in, out, n);
            in[0] = out[0];
            in[1] = out[1];
        }
        QueryPerformanceCounter(&t1);
        processSeconds += double(t1.QuadPart - t0.QuadPart) / f.QuadPart;
        const float* outL = in[0];
        const float* outR = in[1];
        for (size_t i = 0; i < chain && !o.dsps.empty(); ++i) {
            if (stoppedAt[i] || Session::Name(s.effects[i]) == startNames[i]) continue;
            stoppedAt[i] = stopped = true;
            progress.Interrupt();
            fprintf(stderr,
                    "quillon-host: %s, in the block at frame %" PRIu64 "; from there %s passes "
                    "its input unchanged\n",
                    Utf8(Session::Name(s.effects[i])).c_str(), pos,
                    chain == 1 ? "the file" : ("effect " + std::to_string(i + 1)).c_str());
        }
        inL.Add(inputL.data(), n);
        inR.Add(inputR.data(), n);
        outLevelL.Add(outL, n);
        outLevelR.Add(outR, n);
        if (inFirst == frames) {
            const size_t at = FirstSound(inputL.data(), inputR.data(), n);
            if (at < size_t(n)) inFirst = pos + at;
        }
        if (outFirst == frames) {
            const size_t at = FirstSound(outL, outR, n);
            if (at < size_t(n)) outFirst = pos + at;
        }
        if (!writer.Append(outL, outR, n, error)) {
            progress.Interrupt();
            return Fail(Utf8(o.out) + ": " + error);
        }
        progress.Update(pos + n);
    }
    progress.End();
    reader.Close();  // before the rename: the output may take the input's name
    if (!writer.Finish(error)) return Fail(Utf8(o.out) + ": " + error);

    // Each effect's record, as a host saves its project after the render: FILE, FILE.2, ...
    std::vector<std::wstring> saved;
    for (size_t i = 0; i < chain && !o.saveState.empty(); ++i) {
        const std::wstring file =
            i == 0 ? o.saveState : o.saveState + L"." + std::to_wstring(i + 1);
        void* state = nullptr;
        if (HV(s.effects[i], GetState, &state) != 1040 || !state) {
            return Fail(Utf8(file) + ": the effect gave no 1040-byte state");
        }
        if (!qh::WriteWholeFile(file, state, 1040, error)) return Fail(Utf8(file) + ": " + error);
        saved.push_back(file);
    }

    const double seconds = double(frames) / rate;
    for (size_t i = 0; i < chain; ++i) {
        // One effect: "Effect:" and "DSP:"; a chain: numbered, in the order they run.
        char label[16];
        const std::string n = chain == 1 ? "" : " " + std::to_string(i + 1);
        const std::wstring dsp = Session::StatePath(s.effects[i]);
        snprintf(label, sizeof label, "Effect%s:", n.c_str());
        printf("%-14s%s\n", label, Utf8(Session::Name(s.effects[i])).c_str());
        snprintf(label, sizeof label, "DSP%s:", n.c_str());
        std::string text = dsp.empty() ? "none (audio passes through)" : Utf8(dsp);
        const bool restored = !o.dsps.empty() && !o.dsps[i].state.empty();
        int module = o.dsps.empty() ? 0 : o.dsps[i].module;
        if (restored) module = Session::MarkedModule(s.effects[i]);
        if (!dsp.empty() && module > 0) text += " (module " + std::to_string(module) + ")";
        if (restored) text += ", restored from " + Utf8(o.dsps[i].state);
        printf("%-14s%s\n", label, text.c_str());
    }
    printf("Input:        %s\n", source.c_str());
    printf("Frames:       %" PRIu64 " (%.3f s)\n", frames, seconds);
    printf("Block size:   %d\n", o.block);
    printf("Sample rate:  %d Hz\n", rate);
    printf("Kernel:       %s\n", hv::ChosenKernelName().c_str());
    if (processSeconds > 0) {
        printf("Speed:        %s real time\n", qh::SpeedText(seconds / processSeconds).c_str());
    }
    printf("Delay:        %s%s\n", DelayText(inFirst, outFirst, frames, rate).c_str(),
           chain > 1 ? ", the whole chain" : "");
    auto rms = [&](const Level& l) { return frames ? std::sqrt(l.sumSquares / frames) : 0.0; };
    printf("Levels (dBFS)  peak L  peak R   RMS L   RMS R\n");
    printf("  input       %s %s %s %s\n", Level::Db(inL.peak).c_str(), Level::Db(inR.peak).c_str(),
           Level::Db(rms(inL)).c_str(), Level::Db(rms(inR)).c_str());
    printf("  output      %s %s %s %s\n", Level::Db(outLevelL.peak).c_str(),
           Level::Db(outLevelR.peak).c_str(), Level::Db(rms(outLevelL)).c_str(),
           Level::Db(rms(outLevelR)).c_str());
    printf("Wrote:        %s (32-bit float stereo %s)\n", Utf8(o.out).c_str(),
           writer.rf64() ? "RF64, a WAV file past 4 GiB" : "WAV");
    for (const std::wstring& file : saved) printf("Saved state:  %s\n", Utf8(file).c_str());
    if (o.peakMemory) {
        // The process's own account of its memory, the render done.
        PROCESS_MEMORY_COUNTERS m = {};
        m.cb = sizeof m;
        if (GetProcessMemoryInfo(GetCurrentProcess(), &m, sizeof m)) {
            printf("Peak memory:  %.1f MiB working set, %.1f MiB committed\n",
                   m.PeakWorkingSetSize / 1048576.0, m.PeakPagefileUsage / 1048576.0);
        }
    }
    return stopped ? 3 : 0;
}

// ---- modules ----

int Modules(const Options& o) {
    const std::wstring& path = o.dsps[0].path;
    if (GetFileAttributesW(FullPath(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
        return Fail(Utf8(path) + ": no such file");
    }
    qh::DspInfo info;
    std::string error;
    if (!qh::ReadDspInfo(FullPath(path), info, error)) return Fail(Utf8(path) + ": " + error);
    printf("Library:   %s\n", info.header.c_str());
    for (size_t i = 0; i < info.modules.size(); ++i) {
        printf("Module %zu:%s%s\n", i, i < 10 ? "  " : " ", info.modules[i].c_str());
    }
    return 0;
}

// ---- editor ----

constexpr wchar_t kWindowClass[] = L"QuillonHostWindow";
constexpr UINT kTakeScreenshot = WM_APP + 1;
constexpr UINT kClickConfig = WM_APP + 2;
// After --click-config with a screenshot to take, a timer looks for the popup menu Config
// opened; the menu's own loop runs it. It gives up after 20 s.
constexpr UINT_PTR kMenuWatch = 1;
constexpr UINT kMenuWatchMs = 50;
constexpr int kMenuWatchTicks = 400;

// This process's popup menu that is showing, or none.
HWND OpenMenu() {
    for (HWND w = FindWindowExW(nullptr, nullptr, L"#32768", nullptr); w;
         w = FindWindowExW(nullptr, w, L"#32768", nullptr)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid == GetCurrentProcessId() && IsWindowVisible(w)) return w;
    }
    return nullptr;
}

struct EditorApp {
    Session session;
    Options options;
    HWND window = nullptr;
    int exitCode = 0;

    void UpdateTitle() {
        SetWindowTextW(window, (L"Quillon host \u2014 " + session.Name()).c_str());
    }

    bool SaveState(std::string& error) {
        if (options.state.empty()) return true;
        void* state = nullptr;
        if (HV(session.fx, GetState, &state) != 1040 || !state) {
            error = "the effect gave no 1040-byte state";
            return false;
        }
        return qh::WriteWholeFile(options.state, state, 1040, error);
    }

    void RestoreState() {
        if (!options.dsps.empty()) {
            // A DSP the check refuses 24 bits runs at 16, as the editor's Browse leaves it.
            DspChoice dsp = options.dsps[0];
            std::string why;
            if (!CheckBits(dsp, why)) {
                fprintf(stderr, "quillon-host: %s\n", why.c_str());
                dsp.bits = 16;
            }
            Session::Restore(session.fx, dsp);
            return;
        }
        if (options.state.empty()) return;
        HANDLE f = CreateFileW(options.state.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (f == INVALID_HANDLE_VALUE) return;  // first start: nothing saved yet
        std::vector<char> bytes(1041);
        DWORD got = 0;
        ReadFile(f, bytes.data(), DWORD(bytes.size()), &got, nullptr);
        CloseHandle(f);
        // The module ignores any other size; so does the host.
        HV(session.fx, SetState, static_cast<const void*>(bytes.data()), static_cast<int32_t>(got));
    }

    // Writes a PNG of the whole window as it stands, controls included, and of `menu` when
    // given (a popup menu open on it), drawn over the window where it shows, on the
    // desktop's colour. Every part of the window paints first, now, so the picture is the
    // finished window however slowly this start goes. The pixels come from each window's
    // own DC, not the screen's: a window of another program on top cannot spoil them.
    // (Under Wine this is, bit for bit, the picture a copy from the screen gives;
    // PrintWindow there draws only the background.)
    bool Screenshot(const std::wstring& path, std::string& error, HWND menu = nullptr) {
        RedrawWindow(window, nullptr, nullptr,
                     RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_UPDATENOW | RDW_ALLCHILDREN);
        RECT r, m = {}, all;
        GetWindowRect(window, &r);
        all = r;
        if (menu) {
            RedrawWindow(menu, nullptr, nullptr, RDW_UPDATENOW);
            GetWindowRect(menu, &m);
            UnionRect(&all, &r, &m);
        }
        const int w = all.right - all.left, h = all.bottom - all.top;
        if (r.right <= r.left || r.bottom <= r.top) {
            error = "the window has no size";
            return false;
        }
        HDC source = GetWindowDC(window);
        HDC mem = CreateCompatibleDC(source);
        BITMAPINFO bi = {};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = w;
        bi.bmiHeader.biHeight = -h;  // top-down rows
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        void* bits = nullptr;
        HBITMAP bmp = CreateDIBSection(source, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
        bool ok = false;
        if (!bmp || !mem || !source) {
            error = "cannot make a bitmap of the window";
        } else {
            HGDIOBJ old = SelectObject(mem, bmp);
            const RECT whole = {0, 0, w, h};
            FillRect(mem, &whole, GetSysColorBrush(COLOR_DESKTOP));
            bool copied = BitBlt(mem, r.left - all.left, r.top - all.top, r.right - r.left,
                                 r.bottom - r.top, source, 0, 0, SRCCOPY);
            if (copied && menu) {
                HDC menuDc = GetWindowDC(menu);
                copied = menuDc && BitBlt(mem, m.left - all.left, m.top - all.top,
                                          m.right - m.left, m.bottom - m.top, menuDc, 0, 0,
                                          SRCCOPY);
                if (menuDc) ReleaseDC(menu, menuDc);
            }
            if (!copied) {
                error = "cannot copy the window's pixels";
            } else {
                GdiFlush();
                ok = qh::WritePng(path, static_cast<const uint8_t*>(bits), w, h, error);
            }
            SelectObject(mem, old);
        }
        if (bmp) DeleteObject(bmp);
        if (mem) DeleteDC(mem);
        if (source) ReleaseDC(window, source);
        return ok;
    }

    // The screenshot, and its line for whoever waits for the picture: the file is complete
    // under its name once the line is out.
    void TakeScreenshot(HWND menu = nullptr) {
        std::string error;
        if (Screenshot(options.screenshot, error, menu)) {
            printf("Screenshot:   %s\n", Utf8(options.screenshot).c_str());
            fflush(stdout);
        } else {
            fprintf(stderr, "quillon-host: %s: %s\n", Utf8(options.screenshot).c_str(),
                    error.c_str());
            exitCode = 1;
        }
    }

    // Clicks Config as the user does, the pointer moved onto it first, so that a popup menu
    // it opens comes up at the button. The click is posted: the menu's loop, or a dialog's,
    // then runs inside this program's own loop, and the screenshot's timer with it.
    void ClickConfig() {
        HWND config = FindWindowExW(window, nullptr, L"Button", L"Config");
        if (!config) {
            fprintf(stderr, "quillon-host: the editor has no Config button\n");
            exitCode = 1;
            return;
        }
        RECT r;
        GetWindowRect(config, &r);
        SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
        if (!options.screenshot.empty()) SetTimer(window, kMenuWatch, kMenuWatchMs, nullptr);
        PostMessageW(config, BM_CLICK, 0, 0);
    }

    // A tick of the screenshot's timer: once Config's menu shows, the picture with it, then
    // the menu closed with Escape, which restarts nothing.
    void WatchForMenu() {
        HWND menu = OpenMenu();
        if (!menu && ++menuTicks < kMenuWatchTicks) return;
        KillTimer(window, kMenuWatch);
        if (!menu) {
            fprintf(stderr, "quillon-host: Config opened no menu (it does for a stopped DSP)\n");
            exitCode = 1;
            return;
        }
        TakeScreenshot(menu);
        PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
        PostMessageW(menu, WM_KEYUP, VK_ESCAPE, 0xC0000000);
    }

    int menuTicks = 0;
};

EditorApp* gApp = nullptr;

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    LRESULT result = 0;
    if (gApp && gApp->session.ui.HandleMessage(hwnd, msg, wp, lp, &result)) return result;
    switch (msg) {
        case kTakeScreenshot:
            gApp->TakeScreenshot();
            return 0;
        case kClickConfig:
            gApp->ClickConfig();
            return 0;
        case WM_TIMER:
            if (wp != kMenuWatch) break;
            gApp->WatchForMenu();
            return 0;
        case WM_CLOSE: {
            std::string error;
            if (!gApp->SaveState(error)) {
                fprintf(stderr, "quillon-host: cannot save the state to %s: %s\n",
                        Utf8(gApp->options.state).c_str(), error.c_str());
                gApp->exitCode = 1;
            }
            HV(gApp->session.fx, DestroyEditor);
            DestroyWindow(hwnd);
            return 0;
        }
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

int Editor(const Options& o) {
    EditorApp app;
    app.options = o;
    if (!o.state.empty()) app.options.state = FullPath(o.state);
    gApp = &app;

    WNDCLASSW wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kWindowClass;
    RegisterClassW(&wc);

    // The window exists before Init, so the module and its DSPs get it as main window.
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    app.window = CreateWindowExW(0, kWindowClass, L"Quillon host", style, 100, 100, 300, 200,
                                 nullptr, nullptr, wc.hInstance, nullptr);
    if (!app.window) return Fail("cannot create a window (is there a display?)");

    std::string error;
    if (!app.session.Open(o, app.window, 1, error)) return Fail(error);
    HV(app.session.fx, SetSampleRate, 44100.0f);
    HV(app.session.fx, SetBlockSize, 512);
    app.RestoreState();
    app.session.ui.onChanged = [&] { app.UpdateTitle(); };

    // Size the client area to the editor, then let the effect build its controls on it.
    int32_t w = 0, h = 0;
    HV(app.session.fx, GetEditorSize, &w, &h);
    RECT r = {0, 0, w, h};
    AdjustWindowRect(&r, style, FALSE);
    SetWindowPos(app.window, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER);
    HV(app.session.fx, CreateEditor, static_cast<void*>(app.window));
    app.UpdateTitle();
    ShowWindow(app.window, SW_SHOW);
    UpdateWindow(app.window);
    // Taken from the message loop, once what the window's creation posted has been handled;
    // after Config's click, once its menu shows.
    if (o.clickConfig) {
        PostMessageW(app.window, kClickConfig, 0, 0);
    } else if (!o.screenshot.empty()) {
        PostMessageW(app.window, kTakeScreenshot, 0, 0);
    }

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    gApp = nullptr;
    return app.exitCode;
}

// The product version text of a module file, from its version resource; "not found" when
// the file or its resource is missing.
std::string ModuleVersion(const std::wstring& path) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    std::vector<char> info(size);
    wchar_t* text = nullptr;
    UINT len = 0;
    if (size == 0 || !GetFileVersionInfoW(path.c_str(), 0, size, info.data()) ||
        !VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\ProductVersion",
                        reinterpret_cast<void**>(&text), &len) ||
        len == 0) {
        return "not found";
    }
    return Utf8(std::wstring(text, wcsnlen(text, len)));
}

int Run(int argc, wchar_t** argv) {
    if (argc == 2 && (wcscmp(argv[1], L"--version") == 0 || wcscmp(argv[1], L"-V") == 0)) {
        // The host's own version, and the one the module beside it carries: a user who
        // replaced one file and not the other sees it here.
        printf("quillon-host %s (Quillon %s)\n", QUILLON_VERSION_TEXT,
               ModuleVersion(hv::BesideExe(L"Quillon.ae")).c_str());
        return 0;
    }
    if (argc == 2 && (wcscmp(argv[1], L"--help") == 0 || wcscmp(argv[1], L"-h") == 0)) {
        printf("%s\n%s", kUsage, kHelp);
        return 0;
    }
    Options o;
    std::string error;
    switch (Parse(argc, argv, o, error)) {
        case ParseResult::kUsage:
            return Usage(error);
        case ParseResult::kBadValue:
            // A scan's results are its exit code 0; 1 is kept for a scan that failed.
            return o.command == L"scan" ? Usage(error) : Fail(error);
        case ParseResult::kRun:
            break;
    }
    if (o.command == L"modules") return Modules(o);
    if (o.command == L"scan") {
        qh::ScanOptions scan;
        scan.folder = FullPath(o.folder);
        scan.json = o.json.empty() ? o.json : FullPath(o.json);
        if (o.secondsGiven) scan.seconds = o.seconds;
        return qh::Scan(scan);
    }
    return o.command == L"render" ? Render(o) : Editor(o);
}

}  // namespace

// No exception ends the host with `terminate`: one line, exit code 1, and on the way out
// each object's destructor has run (an unfinished output file is removed).
int wmain(int argc, wchar_t** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::bad_alloc&) {
        fputs("quillon-host: out of memory\n", stderr);
    } catch (const std::exception& e) {
        fprintf(stderr, "quillon-host: %s\n", e.what());
    }
    return 1;
}
