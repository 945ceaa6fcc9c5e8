// 24-bit samples, through the real Quillon.ae and the reference host: a DSP that takes them
// runs bit for bit as a direct 24-bit run of it, in the host's process and in its own; the
// ones the check refuses are refused with their reasons; the choice in the record; and the
// file dialog's box, its check, its message and the check again after Config.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "abi/DialogUser.h"
#include "abi/EditedEffect.h"
#include "abi/HostedEffect.h"
#include "abi/HostProcess.h"
#include "abi/OwnWindow.h"
#include "abi/ScopedThread.h"
#include "fixtures/FixtureProtocol.h"
#include "hostview/Module.h"

namespace {

constexpr int kFrames = 512;
constexpr int kBlocks = 40;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::wstring Beside(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1) + name;
}
std::wstring Fixture(const std::string& kind) {
    return Beside((L"dsp_depth_" + std::wstring(kind.begin(), kind.end()) + L".dll").c_str());
}

// This test's own view of the conversions at 24 bits: times 2^23, truncated, limited, NaN 0.
int32_t To24(float x) {
    const float p = x * 8388608.0f;
    if (p != p) return 0;
    if (p >= 8388607.0f) return 8388607;
    if (p <= -8388608.0f) return -8388608;
    return static_cast<int32_t>(p);
}
float From24(const uint8_t* at) {
    const uint32_t u = uint32_t(at[0]) << 8 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 24;
    return static_cast<float>(static_cast<int32_t>(u) >> 8) * (1.0f / 8388608.0f);
}

// The host's input: two tones, with the worked values among them.
void Input(int block, std::vector<float>& l, std::vector<float>& r) {
    const float specials[] = {1.0f, -1.0f, 2.0f, -2.0f, kNaN, kInf, -kInf, -0.0f, 1.1920929e-07f};
    for (int i = 0; i < kFrames; ++i) {
        const double t = (block * kFrames + i) / 44100.0;
        l[i] = float(0.6 * std::sin(6.283185307 * 440 * t));
        r[i] = float(0.45 * std::sin(6.283185307 * 660 * t));
        if (i % 37 == 5) l[i] = specials[(block + i) % 9];
        if (i % 41 == 7) r[i] = specials[(block + 2 * i) % 9];
    }
}

struct Output {
    std::vector<float> l, r;
};

// The fixture run directly at 24 bits, with the rule of what the host hears of the frames it
// returns: exactly those, in order, silence while it fills its look-ahead.
Output RunDirectly(const std::wstring& path) {
    Output out;
    HMODULE lib = LoadLibraryW(path.c_str());
    EXPECT_NE(lib, nullptr);
    if (!lib) return out;
    auto header = reinterpret_cast<FixtureHeader* (*)()>(
        reinterpret_cast<void*>(GetProcAddress(lib, "winampDSPGetHeader2")))();
    FixtureModule* m = header->getModule(0);
    m->initialise(m);
    std::vector<float> l(kFrames), r(kFrames);
    std::vector<uint8_t> data(6 * 2 * kFrames);
    std::deque<std::pair<float, float>> queue;
    for (int b = 0; b < kBlocks; ++b) {
        Input(b, l, r);
        for (int i = 0; i < kFrames; ++i) {
            const int32_t v[2] = {To24(l[i]), To24(r[i])};
            for (int c = 0; c < 2; ++c) {
                for (int k = 0; k < 3; ++k) data[6 * i + 3 * c + k] = uint8_t(v[c] >> (8 * k));
            }
        }
        int n = m->samples(m, reinterpret_cast<short*>(data.data()), kFrames, 24, 2, 44100);
        n = n < 0 ? 0 : n > 2 * kFrames ? 2 * kFrames : n;
        for (int i = 0; i < n; ++i) queue.push_back({From24(&data[6 * i]), From24(&data[6 * i + 3])});
        const size_t silence = queue.size() < size_t(kFrames) ? kFrames - queue.size() : 0;
        for (size_t i = 0; i < silence; ++i) {
            out.l.push_back(0.0f);
            out.r.push_back(0.0f);
        }
        for (size_t i = silence; i < size_t(kFrames); ++i) {
            out.l.push_back(queue.front().first);
            out.r.push_back(queue.front().second);
            queue.pop_front();
        }
    }
    m->quit(m);
    FreeLibrary(lib);
    return out;
}

class DepthTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!module.dll) {
            ASSERT_TRUE(module.Load());
        }
        // The off fixture's switch, in its shared place: a run of this test before may have
        // turned it on there.
        wchar_t windows[MAX_PATH];
        GetWindowsDirectoryW(windows, MAX_PATH);
        DeleteFileW((std::wstring(windows) + L"\\depth.ini").c_str());
    }
    static void TearDownTestSuite() { SetUpTestSuite(); }
    static hv::Module module;
};
hv::Module DepthTest::module;

// One effect of the module, with an editor on `owner`, and its output over kBlocks blocks.
struct Effect : hv::EditedEffect {
    explicit Effect(hv::Module& module, HWND owner = reinterpret_cast<HWND>(0x10))
        : EditedEffect(module, kFrames, owner) {}
    Output Run() {
        Output out;
        std::vector<float> l(kFrames), r(kFrames), ol(kFrames), orr(kFrames);
        for (int b = 0; b < kBlocks; ++b) {
            Input(b, l, r);
            float* in[2] = {l.data(), r.data()};
            float* o[2] = {ol.data(), orr.data()};
            HV(fx, Process, in, o, kFrames);
            out.l.insert(out.l.end(), ol.begin(), ol.end());
            out.r.insert(out.r.end(), orr.begin(), orr.end());
        }
        return out;
    }
};

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), 4 * a.size()) == 0;
}

// Whether every sample of the output lies on a 16-bit step: what a DSP at 16 bits gives.
bool On16BitSteps(const Output& o) {
    for (const std::vector<float>* c : {&o.l, &o.r}) {
        for (float x : *c) {
            if (std::fabs(x * 32768.0f - std::round(x * 32768.0f)) != 0.0f) return false;
        }
    }
    return true;
}

// Where the record's depth block starts, or -1.
int DepthBlockAt(const std::vector<uint8_t>& r) {
    for (size_t i = 0; i + 12 <= r.size(); ++i) {
        if (memcmp(&r[i], "QB24", 4) == 0 && r[i + 4] == 24) return static_cast<int>(i);
    }
    return -1;
}

TEST_F(DepthTest, ADspThatTakes24BitsRunsBitForBitAsADirectRunInTheHostAndInItsOwnProcess) {
    for (const char* kind : {"takes", "jitter", "lookahead"}) {
        const Output direct = RunDirectly(Fixture(kind));
        for (bool ownProcess : {false, true}) {
            SCOPED_TRACE(std::string(kind) + (ownProcess ? " in its own process" : " in the host"));
            Effect e(module);
            e.Restore(hv::ChunkFor(Fixture(kind), 0, ownProcess, 24));
            const Output heard = e.Run();
            EXPECT_TRUE(SameBits(heard.l, direct.l));
            EXPECT_TRUE(SameBits(heard.r, direct.r));
            EXPECT_FALSE(On16BitSteps(heard));
        }
    }
}

TEST_F(DepthTest, TheChoiceRoundTripsThroughTheRecordAndADamagedBlockReadsAsAbsent) {
    const std::wstring takes = Fixture("takes");
    std::vector<uint8_t> saved;
    {
        Effect e(module);
        e.Restore(hv::ChunkFor(takes, 0, false, 24));
        EXPECT_FALSE(On16BitSteps(e.Run()));
        saved = e.Saved();
        ASSERT_GE(DepthBlockAt(saved), 0) << "the depth block was not saved";
    }
    {
        Effect e(module);
        e.Restore(saved);
        EXPECT_FALSE(On16BitSteps(e.Run())) << "the saved record plays 24 bits again";
        EXPECT_EQ(e.Saved(), saved);
    }
    // A record without the block, and one whose block does not check, play 16 bits.
    std::vector<uint8_t> damaged = saved;
    damaged[DepthBlockAt(saved) + 9] ^= 0x40;  // its CRC
    const hv::Chunk without = hv::ChunkFor(takes, 0, false, 16);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&without);
    for (const std::vector<uint8_t>& record : {std::vector<uint8_t>(bytes, bytes + 1040), damaged}) {
        Effect e(module);
        e.Restore(record);
        EXPECT_TRUE(On16BitSteps(e.Run()));
        EXPECT_EQ(DepthBlockAt(e.Saved()), -1);
    }
    // With the own-process block: the depth block comes right after it, both kept.
    Effect e(module);
    e.Restore(hv::ChunkFor(takes, 0, true, 24));
    EXPECT_FALSE(On16BitSteps(e.Run()));
    const std::vector<uint8_t> r = e.Saved();
    const int at = DepthBlockAt(r);
    ASSERT_GE(at, 12);
    EXPECT_EQ(memcmp(&r[at - 12], "QPRC", 4), 0);
}

// quillon-host render --bits 24: the same check as the editor's, before anything is played.
TEST_F(DepthTest, TheReferenceHostRefusesWhatTheCheckRefusesAndTheHostLives) {
    const struct {
        const char* kind;
        DWORD code;
        const char* says;
    } cases[] = {
        {"takes", 0, nullptr},
        {"off", 0, "it changes nothing at either depth, so it was not shown to take 24-bit samples"},
        {"ignores", 1, "it changes 16-bit audio but hands 24-bit audio back untouched"},
        {"as16", 1, "it makes noise of 24-bit samples"},
        {"box", 1, "it shows a dialog when handed 24-bit samples"},
        {"fault", 1, "it faults when handed 24-bit samples"},
        {"hang", 1, "it hangs when handed 24-bit samples"},
    };
    const std::wstring folder = hv::ProcessFolder(L"depth-", GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::wstring name(c.kind, c.kind + strlen(c.kind));
        const std::wstring wav = folder + L"\\" + name + L".wav";
        hv::HostProcess host(L"render --dsp \"" + Fixture(c.kind) + L"\" --bits 24 --seconds 1 --out \"" +
                                 wav + L"\"",
                             folder + L"\\" + name + L".out", folder + L"\\" + name + L".err");
        const hv::HostRun run = host.Finish(90000);
        EXPECT_EQ(run.exitCode, c.code) << run.err;
        EXPECT_EQ(GetFileAttributesW(wav.c_str()) != INVALID_FILE_ATTRIBUTES, c.code == 0);
        if (c.says) {
            EXPECT_NE(run.err.find("dsp_depth_" + std::string(c.kind) + ".dll: " + c.says),
                      std::string::npos)
                << run.err;
        } else {
            EXPECT_EQ(run.err, "");
        }
    }
    hv::RemoveTree(folder);
}

// Closes the module's message box of this process when it comes, noting its text.
struct MessageWatch {
    std::string text;
    std::atomic<bool> seen{false};
    hv::ScopedThread Start(std::atomic<bool>* stop) {
        return hv::ScopedThread(
            [this, stop] {
                for (int i = 0; i < 3000 && !*stop; ++i) {
                    HWND box = hv::OwnWindow(L"#32770", L"Quillon", true);
                    if (box) {
                        wchar_t t[1024] = {};
                        GetDlgItemTextW(box, 0xFFFF, t, 1024);
                        char utf8[2048] = {};
                        WideCharToMultiByte(CP_UTF8, 0, t, -1, utf8, sizeof utf8, nullptr, nullptr);
                        text = utf8;
                        seen = true;
                        PostMessageW(box, WM_COMMAND, IDOK, 0);
                        return;
                    }
                    Sleep(20);
                }
            },
            stop);
    }
};

class DepthInWindow : public DepthTest {
protected:
    void SetUp() override { ASSERT_NE(owner, nullptr) << "no X display?"; }
    // Browse for `kind` with the 24-bit box ticked; the message the module showed, if any.
    std::string Choose(Effect& e, const char* kind, bool* boxWasTicked = nullptr) {
        hv::DialogUser pick;
        pick.choice = Fixture(kind);
        pick.bits24 = 1;
        std::atomic<bool> stop{false};
        MessageWatch watch;
        hv::ScopedThread t = watch.Start(&stop);
        e.Browse(pick);
        EXPECT_EQ(pick.bits24Text, L"24-bit samples");
        if (boxWasTicked) *boxWasTicked = pick.bits24Ticked;
        stop = true;
        t.join();
        return watch.seen ? watch.text : "";
    }
    hv::HostWindow window;
    HWND owner = window.hwnd;
};

TEST_F(DepthInWindow, TheBoxChecksTheDspAndSaysWhyItRefuses) {
    Effect e(module, owner);
    // Refused: the option stays off, and the message says why in one line.
    EXPECT_EQ(Choose(e, "as16"), "Depth: it makes noise of 24-bit samples");
    EXPECT_EQ(DepthBlockAt(e.Saved()), -1);
    EXPECT_TRUE(On16BitSteps(e.Run()));
    // Shown to take them: no message, and the choice is kept.
    bool ticked = true;
    EXPECT_EQ(Choose(e, "takes", &ticked), "");
    EXPECT_FALSE(ticked) << "the box starts as the DSP runs now";
    EXPECT_GE(DepthBlockAt(e.Saved()), 0);
    EXPECT_FALSE(On16BitSteps(e.Run()));
    EXPECT_EQ(Choose(e, "takes", &ticked), "");
    EXPECT_TRUE(ticked);
}

TEST_F(DepthInWindow, ADspNotShownToTakeThemIsCheckedAgainWhenItsConfigCloses) {
    Effect e(module, owner);
    const std::string said = Choose(e, "off");
    EXPECT_EQ(said.rfind("Depth: it changes nothing at either depth", 0), 0u) << said;
    std::vector<uint8_t> r = e.Saved();
    ASSERT_GE(DepthBlockAt(r), 0) << "allowed, though not shown";
    EXPECT_EQ(r[DepthBlockAt(r) + 5], 1) << "marked as not shown";
    // Its Config turns it on, and then it reads 24 bits as 16: the check after the dialog
    // turns the option off, with the message.
    std::atomic<bool> stop{false};
    MessageWatch watch;
    hv::ScopedThread t = watch.Start(&stop);
    e.ClickConfig();
    stop = true;
    t.join();
    EXPECT_EQ(watch.text, "Depth: it makes noise of 24-bit samples");
    EXPECT_EQ(DepthBlockAt(e.Saved()), -1);
    EXPECT_TRUE(On16BitSteps(e.Run()));
}

}  // namespace
