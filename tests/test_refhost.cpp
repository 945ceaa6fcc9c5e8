// The reference host: its WAV reader and writer, `render` as a user runs it, and `editor`
// in a real window (under the virtual X display), driven from outside through window
// messages.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "abi/HostFakes.h"
#include "abi/HostProcess.h"
#include "fixtures/FixtureProtocol.h"
#include "hostview/Module.h"
#include "refhost/OutputFile.h"
#include "refhost/Wav.h"
#include "stb_image.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hv::HostProcess;
using hv::HostRun;
using hv::ReadOutput;
using hv::ReadText;

// The hosts this program starts keep their DSPs' settings stores in an APPDATA of this
// program's own, removed after: nothing of them is left in the prefix's.
class PrivateAppData : public testing::Environment {
public:
    void SetUp() override {
        folder_ = hv::BesideExe((L"refhost-appdata-" + std::to_wstring(GetCurrentProcessId())).c_str());
        CreateDirectoryW(folder_.c_str(), nullptr);
        SetEnvironmentVariableW(L"APPDATA", folder_.c_str());
    }
    void TearDown() override { hv::RemoveTree(folder_); }

private:
    std::wstring folder_;
};
const auto* const kPrivateAppData = testing::AddGlobalTestEnvironment(new PrivateAppData);

void Put(Bytes& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void Tag(Bytes& b, const char* t) {
    b.insert(b.end(), t, t + 4);
}

// A WAV file's bytes: `fmtTag` (1 PCM, 3 float, 0xFFFE extensible with that subformat).
Bytes MakeWav(int fmtTag, int channels, int bits, int rate, const Bytes& data, int subFormat = 0) {
    Bytes fmt;
    Put(fmt, fmtTag, 2);
    Put(fmt, channels, 2);
    Put(fmt, rate, 4);
    Put(fmt, rate * channels * bits / 8, 4);
    Put(fmt, channels * bits / 8, 2);
    Put(fmt, bits, 2);
    if (fmtTag == 0xFFFE) {
        Put(fmt, 22, 2);
        Put(fmt, bits, 2);
        Put(fmt, channels == 2 ? 3 : 4, 4);
        Put(fmt, subFormat, 4);  // GUID: Data1, then the standard tail
        const uint8_t tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                  0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        fmt.insert(fmt.end(), tail, tail + 12);
    }
    Bytes b;
    Tag(b, "RIFF");
    Put(b, uint32_t(4 + 8 + fmt.size() + 8 + data.size()), 4);
    Tag(b, "WAVE");
    Tag(b, "fmt ");
    Put(b, uint32_t(fmt.size()), 4);
    b.insert(b.end(), fmt.begin(), fmt.end());
    Tag(b, "data");
    Put(b, uint32_t(data.size()), 4);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

std::wstring TempPath(const wchar_t* name) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    return std::wstring(dir) + name;
}

void WriteFileBytes(const std::wstring& path, const Bytes& b) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD wrote = 0;
    WriteFile(f, b.data(), DWORD(b.size()), &wrote, nullptr);
    CloseHandle(f);
}

using hv::Exists;

// The file the host writes for these samples (interleaved, left first): 32-bit float stereo,
// a WAVEFORMATEX format chunk of 18 bytes, no other chunk.
std::string FloatWavFile(int rate, const std::vector<float>& samples) {
    const uint32_t data = uint32_t(samples.size() * 4);
    Bytes b;
    Tag(b, "RIFF");
    Put(b, 4 + 26 + 8 + data, 4);
    Tag(b, "WAVE");
    Tag(b, "fmt ");
    for (uint32_t v : {18u, 0x00020003u, uint32_t(rate), uint32_t(rate) * 8, 0x00200008u}) Put(b, v, 4);
    Put(b, 0, 2);
    Tag(b, "data");
    Put(b, data, 4);
    std::string file(b.begin(), b.end());
    file.append(reinterpret_cast<const char*>(samples.data()), data);
    return file;
}

struct WavCase {
    const char* name;
    Bytes file;
    std::vector<float> left, right;  // expected; empty with `error` set
    const char* error;
};

TEST(WavTest, ReadsTheSupportedFormatsAndRefusesTheRest) {
    Bytes pcm16;  // two stereo frames
    for (int16_t s : {16384, -16384, 32767, -32768}) Put(pcm16, uint16_t(s), 2);
    Bytes pcm24;  // two mono frames
    for (int32_t s : {0x400000, -0x800000}) Put(pcm24, uint32_t(s) & 0xFFFFFF, 3);
    Bytes f32;  // one stereo frame
    for (float f : {0.25f, -2.0f}) {
        uint32_t u;
        memcpy(&u, &f, 4);
        Put(f32, u, 4);
    }
    Bytes truncated = MakeWav(1, 2, 16, 44100, pcm16);
    truncated.resize(truncated.size() - 3);
    Bytes noData = MakeWav(1, 2, 16, 44100, {});
    noData.resize(noData.size() - 8);
    const WavCase cases[] = {
        {"16-bit stereo",
         MakeWav(1, 2, 16, 48000, pcm16),
         {0.5f, 32767 / 32768.0f},
         {-0.5f, -1.0f},
         nullptr},
        {"24-bit mono", MakeWav(1, 1, 24, 44100, pcm24), {0.5f, -1.0f}, {0.5f, -1.0f}, nullptr},
        {"float stereo", MakeWav(3, 2, 32, 44100, f32), {0.25f}, {-2.0f}, nullptr},
        {"extensible float", MakeWav(0xFFFE, 2, 32, 44100, f32, 3), {0.25f}, {-2.0f}, nullptr},
        {"8-bit", MakeWav(1, 1, 8, 44100, {1, 2}), {}, {}, "unsupported WAV format"},
        {"three channels", MakeWav(1, 3, 16, 44100, Bytes(6)), {}, {}, "3 channels"},
        {"truncated data", truncated, {}, {}, "shorter than it says"},
        {"no data chunk", noData, {}, {}, "no data chunk"},
        {"not RIFF", Bytes(64, 'x'), {}, {}, "not a WAV file"},
    };
    const std::wstring path = TempPath(L"quillon-wav-test.wav");
    for (const WavCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(path, c.file);
        qh::Audio audio;
        std::string error;
        const bool ok = qh::ReadWav(path, audio, error);
        if (c.error) {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        } else {
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(audio.left, c.left);
            EXPECT_EQ(audio.right, c.right);
        }
    }
    qh::Audio audio;
    std::string error;
    EXPECT_FALSE(qh::ReadWav(TempPath(L"no-such-file.wav"), audio, error));
    DeleteFileW(path.c_str());
}

TEST(WavTest, WriterRoundTripsAndLeavesNothingWhenAbandoned) {
    const std::wstring path = TempPath(L"quillon-writer-test.wav");
    DeleteFileW(path.c_str());
    std::string error;
    {
        qh::FloatWavWriter w;
        ASSERT_TRUE(w.Begin(path, 96000, error));
        const float l[3] = {0.1f, -0.2f, 0.3f}, r[3] = {1.5f, -1.5f, 0.0f};
        ASSERT_TRUE(w.Append(l, r, 3, error));
        EXPECT_FALSE(Exists(path)) << "the name appears only when the file is complete";
        ASSERT_TRUE(w.Finish(error));
    }
    qh::Audio a;
    ASSERT_TRUE(qh::ReadWav(path, a, error)) << error;
    EXPECT_EQ(a.rate, 96000);
    EXPECT_EQ(a.left, std::vector<float>({0.1f, -0.2f, 0.3f}));
    EXPECT_EQ(a.right, std::vector<float>({1.5f, -1.5f, 0.0f}));
    DeleteFileW(path.c_str());
    {
        qh::FloatWavWriter w;
        ASSERT_TRUE(w.Begin(path, 44100, error));
        // Destroyed without Finish.
    }
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(Exists(path + L".partial"));
}

TEST(WavTest, TheReaderStreamsLongFilesInBlocksOfAnySize) {
    // Far more frames than the reader holds at a time, read in blocks of 1, 777 and 65536
    // frames in turn; a 24-bit stereo frame of 6 bytes divides no power of two. Each format
    // plainly, after an odd-sized chunk of another kind (padded to an even size), and as RF64.
    constexpr int kFrames = 100003;
    const struct {
        const char* name;
        int tag, channels, bits;
        bool junk, rf64;
    } cases[] = {
        {"16-bit stereo", 1, 2, 16, false, false}, {"24-bit stereo", 1, 2, 24, true, false},
        {"24-bit mono", 1, 1, 24, false, true},    {"float stereo", 3, 2, 32, false, false},
        {"16-bit stereo, RF64", 1, 2, 16, true, true},
    };
    const std::wstring path = TempPath(L"quillon-stream-test.wav");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes data;
        std::vector<float> want[2] = {std::vector<float>(kFrames), std::vector<float>(kFrames)};
        for (int i = 0; i < kFrames; ++i) {
            for (int ch = 0; ch < c.channels; ++ch) {
                const int32_t k = (i * 7919 + ch * 104729) % 65521;
                float v;
                if (c.bits == 16) {
                    const int16_t s = int16_t(k - 32760);
                    Put(data, uint16_t(s), 2);
                    v = s / 32768.0f;
                } else if (c.bits == 24) {
                    const int32_t s = k * 255 - 8388000;
                    Put(data, uint32_t(s) & 0xFFFFFF, 3);
                    v = s / 8388608.0f;
                } else {
                    v = (k - 32760) / 16384.0f;
                    uint32_t u;
                    memcpy(&u, &v, 4);
                    Put(data, u, 4);
                }
                want[ch][i] = v;
                if (c.channels == 1) want[1][i] = v;
            }
        }
        Bytes file = MakeWav(c.tag, c.channels, c.bits, 48000, data);
        const size_t dataTag = 12 + 8 + 16;  // MakeWav's format chunk is 16 bytes
        if (c.junk) {
            const uint8_t chunk[] = {'j', 'u', 'n', 'k', 3, 0, 0, 0, 'x', 'y', 'z', 0};
            file.insert(file.begin() + dataTag, chunk, chunk + sizeof chunk);
        }
        if (c.rf64) {
            // The sizes move to a ds64 chunk after the header; RIFF's and data's say 0xFFFFFFFF.
            const size_t dataSize = file.size() - data.size() - 4;
            for (size_t at : {size_t(4), dataSize}) memset(&file[at], 0xFF, 4);
            Bytes ds64;
            Tag(ds64, "ds64");
            Put(ds64, 28, 4);
            const uint64_t riff = file.size() + 36 - 8;
            for (uint64_t v : {riff, uint64_t(data.size()), uint64_t(kFrames)}) {
                Put(ds64, uint32_t(v), 4);
                Put(ds64, uint32_t(v >> 32), 4);
            }
            Put(ds64, 0, 4);
            memcpy(&file[0], "RF64", 4);
            file.insert(file.begin() + 12, ds64.begin(), ds64.end());
        }
        WriteFileBytes(path, file);
        qh::WavReader reader;
        std::string error;
        ASSERT_TRUE(reader.Open(path, error)) << error;
        EXPECT_EQ(reader.rate(), 48000);
        ASSERT_EQ(reader.frames(), uint64_t(kFrames));
        std::vector<float> l(65536), r(65536);
        const size_t sizes[] = {1, 777, 65536};
        size_t wrong = 0, firstWrong = 0;
        for (size_t at = 0, turn = 0; at < size_t(kFrames); ++turn) {
            const size_t n = std::min(sizes[turn % 3], size_t(kFrames) - at);
            ASSERT_TRUE(reader.Read(l.data(), r.data(), n, error)) << error << " at " << at;
            for (size_t i = 0; i < n; ++i) {
                if (l[i] == want[0][at + i] && r[i] == want[1][at + i]) continue;
                if (wrong++ == 0) firstWrong = at + i;
            }
            at += n;
        }
        EXPECT_EQ(wrong, 0u) << "first at frame " << firstWrong;
        // Nothing is left to read.
        EXPECT_FALSE(reader.Read(l.data(), r.data(), 1, error));
    }
    DeleteFileW(path.c_str());
}

TEST(WavTest, TheWriterTurnsToRf64OnlyPastWhatAWavFileHolds) {
    // A WAV file's sizes are 32-bit: with its 38 bytes of header after the size field, it
    // holds 536870907 float stereo frames at most. The writer told that the file will hold
    // more writes RF64; told that it will hold no more, a plain WAV file, as before.
    const std::wstring path = TempPath(L"quillon-rf64-test.wav");
    const std::vector<float> samples = {0.5f, -0.25f, 1.5f, -2.0f, 0.0f, 1e-3f};
    for (const uint64_t frames : {uint64_t(536870907), uint64_t(536870908)}) {
        SCOPED_TRACE(frames);
        std::string error;
        qh::FloatWavWriter w;
        ASSERT_TRUE(w.Begin(path, 48000, error, frames)) << error;
        const float l[3] = {samples[0], samples[2], samples[4]};
        const float r[3] = {samples[1], samples[3], samples[5]};
        ASSERT_TRUE(w.Append(l, r, 3, error)) << error;
        ASSERT_TRUE(w.Finish(error)) << error;
        const std::string file = ReadText(path);
        const std::string plain = FloatWavFile(48000, samples);
        if (frames == 536870907) {
            EXPECT_FALSE(w.rf64());
            EXPECT_TRUE(file == plain);
        } else {
            // EBU Tech 3306: "RF64", a ds64 chunk (file size - 8, data size and frames, each
            // 64-bit, and an empty table), the format and the data as in the plain file, the
            // 32-bit sizes all ones.
            EXPECT_TRUE(w.rf64());
            Bytes head;
            Tag(head, "RF64");
            Put(head, 0xFFFFFFFFu, 4);
            Tag(head, "WAVE");
            Tag(head, "ds64");
            for (uint32_t v : {28u, uint32_t(file.size() - 8), 0u, 24u, 0u, 3u, 0u, 0u}) {
                Put(head, v, 4);
            }
            ASSERT_EQ(file.size(), plain.size() + 36);
            EXPECT_EQ(file.substr(0, 48), std::string(head.begin(), head.end()));
            EXPECT_EQ(file.substr(48, 26), plain.substr(12, 26));
            EXPECT_EQ(file.substr(74, 4), "data");
            EXPECT_EQ(file.substr(78, 4), std::string(4, '\xFF'));
            EXPECT_EQ(file.substr(82), plain.substr(46));
        }
        qh::Audio a;
        ASSERT_TRUE(qh::ReadWav(path, a, error)) << error;
        EXPECT_EQ(a.rate, 48000);
        EXPECT_EQ(a.left, std::vector<float>(l, l + 3));
        EXPECT_EQ(a.right, std::vector<float>(r, r + 3));
    }
    // A plain file refuses what would pass its limit before any of it is written (the count
    // is checked first: the samples are never read), and leaves nothing.
    DeleteFileW(path.c_str());
    std::string error;
    qh::FloatWavWriter w;
    ASSERT_TRUE(w.Begin(path, 44100, error));
    const float one = 0;
    EXPECT_FALSE(w.Append(&one, &one, size_t(536870908), error));
    EXPECT_NE(error.find("4 GiB"), std::string::npos) << error;
    EXPECT_FALSE(w.Finish(error));
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(Exists(path + L".partial"));
}

TEST(OutputFileTest, TheNameShowsOnlyACompleteFileAndAFailureLeavesNone) {
    const std::wstring path = TempPath(L"quillon-output-test.bin");
    const std::wstring partial = path + L".partial";
    DeleteFileW(path.c_str());
    std::string error;
    // Written whole, then replaced whole.
    ASSERT_TRUE(qh::WriteWholeFile(path, "first", 5, error)) << error;
    EXPECT_EQ(ReadText(path), "first");
    ASSERT_TRUE(qh::WriteWholeFile(path, "second", 6, error)) << error;
    EXPECT_EQ(ReadText(path), "second");
    EXPECT_FALSE(Exists(partial));
    {
        // Not committed: the older file stays as it was, and nothing else is left.
        qh::OutputFile out(path);
        WriteFileBytes(out.temporary(), Bytes(100, 'x'));
        EXPECT_EQ(ReadText(path), "second");
    }
    EXPECT_EQ(ReadText(path), "second");
    EXPECT_FALSE(Exists(partial));
    DeleteFileW(path.c_str());
    // A name that cannot be replaced (a folder): Commit fails and removes what was written.
    const std::wstring folder = TempPath(L"quillon-output-folder");
    CreateDirectoryW(folder.c_str(), nullptr);
    EXPECT_FALSE(qh::WriteWholeFile(folder, "data", 4, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(Exists(folder + L".partial"));
    RemoveDirectoryW(folder.c_str());
    // A folder that does not exist: nothing is made.
    const std::wstring nowhere = TempPath(L"quillon-no-such-folder\\file.bin");
    EXPECT_FALSE(qh::WriteWholeFile(nowhere, "data", 4, error));
    EXPECT_FALSE(Exists(nowhere + L".partial"));
}

// ---- quillon-host as a user runs it ----

HostRun Host(const std::wstring& args, DWORD ms = 60000) {
    const std::wstring o = TempPath(L"quillon-host.out"), e = TempPath(L"quillon-host.err");
    return HostProcess(args, o, e).Finish(ms);
}

// The same, with QUILLON_KERNEL set to `kernel` in the host's environment.
HostRun HostWithKernel(const std::wstring& args, const wchar_t* kernel) {
    SetEnvironmentVariableW(L"QUILLON_KERNEL", kernel);
    HostRun r = Host(args);
    SetEnvironmentVariableW(L"QUILLON_KERNEL", nullptr);
    return r;
}

// The same, with the environment variable `name` set to `value` in the host's environment.
HostRun HostWith(const wchar_t* name, const wchar_t* value, const std::wstring& args) {
    SetEnvironmentVariableW(name, value);
    HostRun r = Host(args);
    SetEnvironmentVariableW(name, nullptr);
    return r;
}

// The value of a summary line ("Kernel:       avx2" gives "avx2").
std::string SummaryValue(const std::string& out, const std::string& label) {
    const size_t at = out.find(label);
    if (at == std::string::npos) return "";
    size_t from = out.find_first_not_of(' ', at + label.size());
    const size_t to = out.find_first_of("\r\n", from);
    return out.substr(from, to - from);
}

using hv::Quote;

TEST(RenderTest, DefaultSignalThroughTheSampleDsp) {
    const std::wstring out = TempPath(L"quillon-render.wav");
    DeleteFileW(out.c_str());
    const HostRun r = Host(L"render --dsp " + Quote(hv::BesideExe(L"stereo_width.dll")) +
                           L" --seconds 1 --out " + Quote(out));
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    for (const char* line : {"Effect:       Stereo Width \xe2\x80\x94 Quillon example",
                             "Frames:       44100 (1.000 s)", "Block size:   512",
                             "Sample rate:  44100 Hz", "real time", "  input ", "  output "}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    qh::Audio a;
    std::string error;
    ASSERT_TRUE(qh::ReadWav(out, a, error)) << error;
    EXPECT_EQ(a.frames(), 44100u);
    // The DSP widened the image: the output differs from the (mono-free) input.
    float diff = 0;
    for (size_t i = 0; i < a.frames(); ++i)
        diff = std::fmax(diff, std::fabs(a.left[i] - a.right[i]));
    EXPECT_GT(diff, 0.5f);
    DeleteFileW(out.c_str());
}

TEST(RenderTest, TheSampleDspReadsItsSavedSettings) {
    // Width 0 % folds the image to mono: both output channels carry the mid signal.
    const std::wstring ini = hv::BesideExe(L"stereo_width.ini");
    WritePrivateProfileStringW(L"StereoWidth", L"WidthPercent", L"0", ini.c_str());
    WritePrivateProfileStringW(L"StereoWidth", L"GainTenthsDb", L"0", ini.c_str());
    const std::wstring out = TempPath(L"quillon-mono.wav");
    const HostRun r = Host(L"render --dsp " + Quote(hv::BesideExe(L"stereo_width.dll")) +
                           L" --seconds 1 --out " + Quote(out));
    DeleteFileW(ini.c_str());
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    qh::Audio a;
    std::string error;
    ASSERT_TRUE(qh::ReadWav(out, a, error)) << error;
    EXPECT_EQ(a.left, a.right);
    DeleteFileW(out.c_str());
}

TEST(RenderTest, LongRendersShowProgress) {
    const std::wstring out = TempPath(L"quillon-long.wav");
    const HostRun r = Host(L"render --seconds 30 --out " + Quote(out));
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_NE(r.err.find("rendering: 100%"), std::string::npos) << r.err;
    // Its output a file, not a console: the log it has always had, steps of ten per cent
    // each after a carriage return, and nothing else.
    std::string log;
    for (int percent = 10; percent <= 100; percent += 10) {
        log += (percent < 100 ? "\rrendering:  " : "\rrendering: ") + std::to_string(percent) + "%";
    }
    EXPECT_EQ(r.err, log + "\n");
    EXPECT_NE(r.out.find("Frames:       1323000 (30.000 s)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DSP:          none"), std::string::npos) << r.out;
    DeleteFileW(out.c_str());
}

TEST(RenderTest, A16BitFileThroughAPassThroughDspComesBackExactly) {
    // 16-bit samples survive the module's conversions exactly; mono becomes two channels.
    Bytes data;
    std::vector<float> want;
    for (int i = 0; i < 3000; ++i) {
        const int16_t s = int16_t((i * 7919) % 65536 - 32768);
        Put(data, uint16_t(s), 2);
        want.push_back(s / 32768.0f);
    }
    const std::wstring in = TempPath(L"quillon-in16.wav"), out = TempPath(L"quillon-out16.wav");
    WriteFileBytes(in, MakeWav(1, 1, 16, 22050, data));
    const HostRun r = Host(L"render --dsp " + Quote(hv::BesideExe(L"dsp_a.dll")) +
                           L" --block 300 --in " + Quote(in) + L" --out " + Quote(out));
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_NE(r.out.find("Sample rate:  22050 Hz"), std::string::npos) << r.out;
    qh::Audio a;
    std::string error;
    ASSERT_TRUE(qh::ReadWav(out, a, error)) << error;
    EXPECT_EQ(a.left, want);
    EXPECT_EQ(a.right, want);
    DeleteFileW(in.c_str());
    DeleteFileW(out.c_str());
}

TEST(RenderTest, ADspWithLookAheadIsHeardLateAndItsTailReachesTheFile) {
    // 1 s of 16-bit audio that starts at once, through a DSP that holds 7680 frames back.
    Bytes data;
    for (int i = 0; i < 44100; ++i) {
        Put(data, uint16_t(int16_t(1000 + i % 5000)), 2);
        Put(data, uint16_t(int16_t(-1000 - i % 3000)), 2);
    }
    const std::wstring in = TempPath(L"quillon-la-in.wav"), out = TempPath(L"quillon-la-out.wav");
    WriteFileBytes(in, MakeWav(1, 2, 16, 44100, data));
    const std::wstring dsp = Quote(hv::BesideExe(L"dsp_lookahead.dll"));
    for (const wchar_t* tail : {L"", L" --tail 0.5"}) {
        SCOPED_TRACE(hv::Utf8(tail));
        const HostRun r =
            Host(L"render --dsp " + dsp + L" --in " + Quote(in) + L" --out " + Quote(out) + tail);
        ASSERT_EQ(r.exitCode, 0u) << r.err;
        EXPECT_NE(r.out.find("Delay:        7680 frames (174 ms)"), std::string::npos) << r.out;
        qh::Audio a;
        std::string error;
        ASSERT_TRUE(qh::ReadWav(out, a, error)) << error;
        // Silence first, then the input exactly, late by the look-ahead: never the dry input.
        // Without a tail the last look-ahead's worth (rounded to the DSP's 256-frame hop)
        // never comes out.
        const size_t heard = *tail ? 44100 : (44100 - 7680) / 256 * 256;
        ASSERT_EQ(a.frames(), *tail ? 44100u + 22050u : 44100u);
        for (size_t i = 0; i < 7680; ++i) ASSERT_EQ(a.left[i], 0.0f) << i;
        for (size_t i = 0; i < heard; ++i) {
            ASSERT_EQ(a.left[7680 + i], int16_t(1000 + i % 5000) / 32768.0f) << i;
            ASSERT_EQ(a.right[7680 + i], int16_t(-1000 - i % 3000) / 32768.0f) << i;
        }
    }
    // Without the DSP there is no delay.
    const HostRun plain = Host(L"render --in " + Quote(in) + L" --out " + Quote(out));
    EXPECT_NE(plain.out.find("Delay:        0 frames (0 ms)"), std::string::npos) << plain.out;
    DeleteFileW(in.c_str());
    DeleteFileW(out.c_str());
}

TEST(RenderTest, ADspThatFaultsMidRenderIsReportedAndTheFileFinished) {
    const std::wstring out = TempPath(L"quillon-crash.wav");
    DeleteFileW(out.c_str());
    // dsp_crash faults in its 101st block: frame 51200 at 512-frame blocks.
    const HostRun r = Host(L"render --dsp " + Quote(hv::BesideExe(L"dsp_crash.dll")) +
                           L" --seconds 2 --out " + Quote(out));
    EXPECT_EQ(r.exitCode, 3u) << r.err;
    EXPECT_NE(r.err.find("Crasher: stopped after a fault, in the block at frame 51200"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.out.find("Effect:       Crasher: stopped after a fault"), std::string::npos)
        << r.out;
    qh::Audio a;
    std::string error;
    ASSERT_TRUE(qh::ReadWav(out, a, error)) << error;
    EXPECT_EQ(a.frames(), 88200u) << "the whole file was written";
    DeleteFileW(out.c_str());
}

TEST(RenderTest, EveryKernelRendersTheSameFileBitForBit) {
    // Samples of every kind: full scale, beyond it, NaN and infinities, denormals, and the
    // steps of a 16-bit file, in a length that leaves every kernel a tail.
    Bytes data;
    const uint32_t specials[] = {0x7FC00000u, 0xFF800000u, 0x7F800000u, 0x00000001u,
                                 0x3F800000u, 0xBF800000u, 0x47800000u, 0xC7800000u};
    for (int i = 0; i < 44100 + 13; ++i) {
        float l = std::sin(i * 0.01f) * (1.0f + (i % 7) * 0.1f), r = (i % 65536 - 32768) / 32768.0f;
        uint32_t lb, rb;
        memcpy(&lb, &l, 4);
        memcpy(&rb, &r, 4);
        if (i % 97 == 0) lb = specials[(i / 97) % 8];
        Put(data, lb, 4);
        Put(data, rb, 4);
    }
    const std::wstring in = TempPath(L"quillon-kernels-in.wav");
    WriteFileBytes(in, MakeWav(3, 2, 32, 44100, data));
    const std::wstring dsp = Quote(hv::BesideExe(L"dsp_a.dll"));
    auto render = [&](const wchar_t* kernel, const wchar_t* name, Bytes& wav) {
        const std::wstring out = TempPath(name);
        const HostRun r = HostWithKernel(
            L"render --dsp " + dsp + L" --block 1000 --in " + Quote(in) + L" --out " + Quote(out),
            kernel);
        EXPECT_EQ(r.exitCode, 0u) << r.err;
        const std::string text = ReadText(out);
        wav.assign(text.begin(), text.end());
        DeleteFileW(out.c_str());
        return SummaryValue(r.out, "Kernel:");
    };
    Bytes best, forced;
    const std::string chosen = render(nullptr, L"quillon-kernel-best.wav", best);
    ASSERT_TRUE(chosen == "sse2" || chosen == "avx2" || chosen == "avx512") << chosen;
    ASSERT_GT(best.size(), 44100u * 8);
    // What this CPU runs, by the host's own look at it (GCC's checks include the OS's
    // saving of the wider registers).
    __builtin_cpu_init();
    auto runs = [](const std::string& kernel) {
        if (kernel == "avx2") return __builtin_cpu_supports("avx2") != 0;
        if (kernel == "avx512") {
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
        }
        return true;
    };
    const struct {
        const wchar_t* value;
        const char* expect;  // empty: the default for this CPU
    } cases[] = {{L"sse2", "sse2"}, {L"avx2", "avx2"},     {L"avx512", "avx512"},
                 {L"AVX2", "avx2"}, {L"turbo", ""},        {L"", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(hv::Utf8(c.value));
        std::string want = *c.expect ? c.expect : chosen;
        // Any kernel the CPU runs can be named, above the default or below it; one it does
        // not run leaves the default.
        if (!runs(want)) want = chosen;
        EXPECT_EQ(render(c.value, L"quillon-kernel-forced.wav", forced), want);
        EXPECT_TRUE(forced == best) << "the output differs from the default kernel's";
    }
    DeleteFileW(in.c_str());
}

// 16-bit stereo PCM with every kind of sample, as a file and as the samples themselves.
struct Pcm16 {
    std::vector<int16_t> samples;  // interleaved
    Bytes file;
    explicit Pcm16(int frames) {
        Bytes data;
        for (int i = 0; i < 2 * frames; ++i) {
            const int16_t s = int16_t((i * 7919 + i / 3 * 104729) % 65536 - 32768);
            samples.push_back(s);
            Put(data, uint16_t(s), 2);
        }
        file = MakeWav(1, 2, 16, 44100, data);
    }
};

TEST(RenderTest, ModuleChoosesWhichOfALibrarysModulesRuns) {
    const Pcm16 pcm(3000);
    const std::wstring in = TempPath(L"quillon-mod-in.wav"), out = TempPath(L"quillon-mod-out.wav");
    WriteFileBytes(in, pcm.file);
    const std::wstring dsp = Quote(hv::BesideExe(L"dsp_multi.dll"));
    const struct {
        const wchar_t* module;
        const char* name;
        int16_t (*transform)(int16_t);
    } cases[] = {
        {L"", "Multi 1", [](int16_t s) { return s; }},
        {L" --module 0", "Multi 1", [](int16_t s) { return s; }},
        {L" --module 1", "Multi 2", [](int16_t s) { return s == -32768 ? int16_t(32767) : int16_t(-s); }},
        {L" --module 2", "Multi 3", [](int16_t s) { return int16_t(s >> 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hv::Utf8(c.module));
        const HostRun r =
            Host(L"render --dsp " + dsp + c.module + L" --in " + Quote(in) + L" --out " + Quote(out));
        ASSERT_EQ(r.exitCode, 0u) << r.err;
        EXPECT_NE(r.out.find(std::string("Effect:       ") + c.name + "\n"), std::string::npos) << r.out;
        qh::Audio a;
        std::string error;
        ASSERT_TRUE(qh::ReadWav(out, a, error)) << error;
        ASSERT_EQ(a.frames(), 3000u);
        for (size_t i = 0; i < a.frames(); ++i) {
            ASSERT_EQ(a.left[i], c.transform(pcm.samples[2 * i]) / 32768.0f) << i;
            ASSERT_EQ(a.right[i], c.transform(pcm.samples[2 * i + 1]) / 32768.0f) << i;
        }
    }
    // A module the library does not have, and a --module with no --dsp before it.
    const HostRun missing = Host(L"render --dsp " + dsp + L" --module 3 --out " + Quote(out));
    EXPECT_EQ(missing.exitCode, 1u);
    EXPECT_EQ(missing.err, "quillon-host: " + hv::Utf8(hv::BesideExe(L"dsp_multi.dll").c_str()) +
                               ": has no module 3 (it has 3)\n");
    const HostRun alone = Host(L"render --module 1");
    EXPECT_EQ(alone.exitCode, 2u);
    EXPECT_EQ(alone.err.rfind("quillon-host: --module chooses a module of the --dsp before it\n", 0), 0u)
        << alone.err;
    DeleteFileW(in.c_str());
    DeleteFileW(out.c_str());
}

TEST(RenderTest, EveryDspOfAChainIsAnInstanceOfItsOwn) {
    // The same DSP twice, as two effects in series: each hashes what it heard into its
    // output, so one instance shared by both would sound different from two.
    const Pcm16 pcm(5000);
    const std::wstring in = TempPath(L"quillon-chain-in.wav"), out = TempPath(L"quillon-chain-out.wav");
    WriteFileBytes(in, pcm.file);
    const std::wstring dsp = Quote(hv::BesideExe(L"dsp_history.dll"));
    const HostRun r = Host(L"render --dsp " + dsp + L" --dsp " + dsp + L" --block 333 --in " +
                           Quote(in) + L" --out " + Quote(out));
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    for (const char* line : {"Effect 1:     History\n", "Effect 2:     History\n",
                             "DSP 2:        ", "Delay:        0 frames (0 ms), the whole chain\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    std::vector<int16_t> want = pcm.samples;
    for (int instance = 0; instance < 2; ++instance) {
        unsigned h = 2166136261u;
        for (int16_t& s : want) {
            const int16_t heard = s;
            s = FixtureHistoryApply(h, heard);
            h = FixtureHistoryStep(h, heard);
        }
    }
    qh::Audio a;
    std::string error;
    ASSERT_TRUE(qh::ReadWav(out, a, error)) << error;
    ASSERT_EQ(a.frames(), 5000u);
    for (size_t i = 0; i < a.frames(); ++i) {
        ASSERT_EQ(a.left[i], want[2 * i] / 32768.0f) << i;
        ASSERT_EQ(a.right[i], want[2 * i + 1] / 32768.0f) << i;
    }
    DeleteFileW(in.c_str());
    DeleteFileW(out.c_str());
}

TEST(RenderTest, AChainWithLookAheadAndATailComesOutBitForBit) {
    // What the render must keep however it reads and writes: 512-frame blocks to the last,
    // short one; the input's end mid-block with the tail's silence after it in the same
    // block; a DSP that holds 7680 frames back, then one whose output depends on all it
    // heard (the look-ahead's silence first). The file, header and all, is what the host has
    // always written for those samples.
    const Pcm16 pcm(50000);
    const std::wstring in = TempPath(L"quillon-exact-in.wav"), out = TempPath(L"quillon-exact-out.wav");
    WriteFileBytes(in, pcm.file);
    const HostRun r = Host(L"render --dsp " + Quote(hv::BesideExe(L"dsp_lookahead.dll")) +
                           L" --dsp " + Quote(hv::BesideExe(L"dsp_history.dll")) + L" --in " +
                           Quote(in) + L" --out " + Quote(out) + L" --tail 0.25");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    const size_t frames = 50000 + 11025;
    EXPECT_NE(r.out.find("Frames:       61025 (1.384 s)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" + 0.250 s of silence\n"), std::string::npos) << r.out;
    // The look-ahead's output: the input late by 7680 frames, all of it heard within the tail.
    std::vector<int16_t> heard(2 * frames, 0);
    std::copy(pcm.samples.begin(), pcm.samples.end(), heard.begin() + 2 * 7680);
    std::vector<float> want;
    unsigned h = 2166136261u;
    for (int16_t s : heard) {
        want.push_back(FixtureHistoryApply(h, s) / 32768.0f);
        h = FixtureHistoryStep(h, s);
    }
    const std::string file = ReadText(out);
    const std::string expected = FloatWavFile(44100, want);
    ASSERT_EQ(file.size(), expected.size());
    EXPECT_TRUE(file == expected) << "first difference at byte "
                                  << std::mismatch(file.begin(), file.end(), expected.begin()).first -
                                         file.begin();
    DeleteFileW(in.c_str());
    DeleteFileW(out.c_str());
}

// Writes a 16-bit stereo file of `frames` frames a piece at a time, so that this program
// does not hold it whole either.
void WriteLongPcm16(const std::wstring& path, uint32_t frames) {
    Bytes head = MakeWav(1, 2, 16, 44100, {});
    const uint32_t bytes = frames * 4;
    for (int i = 0; i < 4; ++i) {
        head[4 + i] = uint8_t((36 + bytes) >> (8 * i));
        head[40 + i] = uint8_t(bytes >> (8 * i));
    }
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD wrote = 0;
    WriteFile(f, head.data(), DWORD(head.size()), &wrote, nullptr);
    std::vector<int16_t> piece(2 * 65536);
    for (uint32_t at = 0; at < frames; at += 65536) {
        const uint32_t n = std::min<uint32_t>(65536, frames - at);
        for (uint32_t i = 0; i < 2 * n; ++i) piece[i] = int16_t((at * 2 + i) * 7919u);
        WriteFile(f, piece.data(), n * 4, &wrote, nullptr);
    }
    CloseHandle(f);
}

TEST(RenderTest, ALongRenderTakesNoMoreMemoryThanAShortOne) {
    // Five minutes, from a file made here and as the test signal, against one second of the
    // same. The host gives its own peak working set after the render. Five minutes of float
    // stereo are 101 MiB: a render that held its input or output whole would pass the short
    // one's figure by far more than the margin, which is what the block buffers and the heap's
    // slack may add.
    const std::wstring shortIn = TempPath(L"quillon-mem-short.wav"), longIn = TempPath(L"quillon-mem-long.wav");
    const std::wstring out = TempPath(L"quillon-mem-out.wav");
    WriteLongPcm16(shortIn, 44100);
    WriteLongPcm16(longIn, 300 * 44100);
    const std::wstring dsp = L"render --dsp " + Quote(hv::BesideExe(L"dsp_a.dll"));
    const struct {
        const char* name;
        std::wstring brief, long_;
    } cases[] = {
        {"a file", L" --in " + Quote(shortIn), L" --in " + Quote(longIn)},
        {"the test signal", L" --seconds 1", L" --seconds 300"},
    };
    constexpr double kMarginMiB = 24;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double peak[2] = {};
        for (int i = 0; i < 2; ++i) {
            const HostRun r =
                Host(dsp + (i ? c.long_ : c.brief) + L" --out " + Quote(out) + L" --peak-memory",
                     240000);
            ASSERT_EQ(r.exitCode, 0u) << r.err;
            EXPECT_NE(r.out.find(i ? "Frames:       13230000 (300.000 s)" : "Frames:       44100 (1.000 s)"),
                      std::string::npos)
                << r.out;
            const std::string memory = SummaryValue(r.out, "Peak memory:");
            ASSERT_NE(memory.find(" MiB working set, "), std::string::npos) << r.out;
            peak[i] = atof(memory.c_str());
            ASSERT_GT(peak[i], 0) << memory;
        }
        EXPECT_LT(peak[1], peak[0] + kMarginMiB) << "one second: " << peak[0] << " MiB, five minutes: "
                                                 << peak[1] << " MiB";
    }
    DeleteFileW(shortIn.c_str());
    DeleteFileW(longIn.c_str());
    DeleteFileW(out.c_str());
}

TEST(RenderTest, ARenderThatCannotFinishLeavesNothingUnderItsName) {
    // A folder no one may write in (sysfs, through Wine's Z: drive: the tests may run as root,
    // whom a read-only folder does not stop); a disk that fills midway (the host's test
    // setting: its output has room for 1000000 bytes of the 1764046 it needs, several of its
    // writes succeed first); an input whose data chunk says 100000 frames and holds 60000.
    // Each: one line that says what and where, exit code 1, no summary, and no file under
    // the output's name or beside it.
    Bytes cut = MakeWav(1, 2, 16, 44100, Bytes(100000 * 4, 0x11));
    cut.resize(cut.size() - 40000 * 4);
    const std::wstring in = TempPath(L"quillon-cut.wav");
    WriteFileBytes(in, cut);
    const std::wstring out = TempPath(L"quillon-unfinished.wav");
    const std::wstring readOnly = L"Z:\\sys\\quillon-out.wav";
    const struct {
        const char* name;
        std::wstring args, out;
        const wchar_t* room;
        std::string says;  // how the line starts
    } cases[] = {
        {"a read-only place", L"render --seconds 1", readOnly, nullptr,
         hv::Utf8(readOnly.c_str()) + ": cannot create the output file ("},
        {"a full disk", L"render --seconds 5", out, L"1000000",
         hv::Utf8(out.c_str()) + ": cannot write the output file (the disk is full)\n"},
        {"an input cut short", L"render --in " + Quote(in), out, nullptr,
         hv::Utf8(in.c_str()) +
             ": malformed WAV file (data chunk shorter than it says: 240000 of 400000 bytes)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFileW(c.out.c_str());
        const HostRun r =
            HostWith(L"QUILLON_HOST_DISK_ROOM", c.room, c.args + L" --out " + Quote(c.out));
        EXPECT_EQ(r.exitCode, 1u) << r.err;
        EXPECT_EQ(r.err.rfind("quillon-host: " + c.says, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_FALSE(Exists(c.out));
        EXPECT_FALSE(Exists(c.out + L".partial"));
    }
    DeleteFileW(in.c_str());
}

TEST(RenderTest, ADspThatTalksToWinampRendersUnattended) {
    // It insists on a Winamp version in a message box, and reads its settings folder
    // through the window it found by class name while loading: with a window that answers
    // as Winamp's, no box comes and nothing faults.
    const std::wstring out = TempPath(L"quillon-winamp.wav");
    const HostRun r = Host(L"render --dsp " + Quote(hv::BesideExe(L"dsp_winamp.dll")) +
                           L" --seconds 1 --out " + Quote(out));
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_NE(r.out.find("Effect:       Winamp Fixture\n"), std::string::npos) << r.out;
    DeleteFileW(out.c_str());
}

TEST(RenderTest, AChainSlowerThanRealTimeGivesItsSpeedInTwoFigures) {
    // 20 ms of sleep in each 11.6 ms block: slower than real time on any machine, which the
    // summary once printed as "0x".
    const std::wstring out = TempPath(L"quillon-slow.wav");
    const HostRun r = Host(L"render --dsp " + Quote(hv::BesideExe(L"dsp_slow.dll")) +
                           L" --seconds 0.25 --out " + Quote(out));
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    const std::string speed = SummaryValue(r.out, "Speed:");
    EXPECT_TRUE(std::regex_match(speed, std::regex("0\\.0*[1-9][0-9]x real time"))) << speed;
    DeleteFileW(out.c_str());
}

TEST(HostCommandLineTest, ModulesListsALibrarysModules) {
    const HostRun multi = Host(L"modules " + Quote(hv::BesideExe(L"dsp_multi.dll")));
    EXPECT_EQ(multi.exitCode, 0u) << multi.err;
    EXPECT_EQ(multi.out,
              "Library:   Multi\nModule 0:  Multi 1\nModule 1:  Multi 2\nModule 2:  Multi 3\n");
    const HostRun one = Host(L"modules " + Quote(hv::BesideExe(L"dsp_a.dll")));
    EXPECT_EQ(one.out, "Library:   Fixture A\nModule 0:  Fixture A\n");
    for (const wchar_t* file : {L"not_a_library.dll", L"dsp_no_export.dll", L"dsp_null_module.dll",
                                L"missing.dll"}) {
        SCOPED_TRACE(hv::Utf8(file));
        const HostRun r = Host(L"modules " + Quote(hv::BesideExe(file)));
        EXPECT_EQ(r.exitCode, 1u);
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(Host(L"modules").exitCode, 2u);
}

TEST(HostCommandLineTest, VersionHelpAndUsage) {
    const HostRun version = Host(L"--version");
    EXPECT_EQ(version.exitCode, 0u);
    // The version project() gives, for the host and for the module it loads.
    EXPECT_EQ(version.out, "quillon-host " QUILLON_PROJECT_VERSION " (Quillon " QUILLON_PROJECT_VERSION
                           ")\n");
    const HostRun help = Host(L"--help");
    EXPECT_EQ(help.exitCode, 0u);
    for (const char* part : {"usage: quillon-host render", "quillon-host editor", "--tail S",
                             "RF64", "--peak-memory", "Exit codes"}) {
        EXPECT_NE(help.out.find(part), std::string::npos) << part << "\n" << help.out;
    }
    EXPECT_TRUE(help.err.empty());
    // Not understood: what was wrong, then the usage, and exit code 2.
    const struct {
        const wchar_t* args;
        const char* says;
    } cases[] = {{L"", "no command given"},
                 {L"frobnicate", "unknown command frobnicate (render, editor, modules or scan)"},
                 {L"render --loud", "unknown option --loud"},
                 {L"editor --version", "unknown option --version"},
                 // An option of the other command: refused, not taken and ignored.
                 {L"render --screenshot shot.png", "render does not take --screenshot (an option of editor)"},
                 {L"editor --tail 1", "editor does not take --tail (an option of render)"},
                 {L"editor --peak-memory", "editor does not take --peak-memory (an option of render)"},
                 {L"render --click-config", "render does not take --click-config (an option of editor)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(hv::Utf8(c.args));
        const HostRun r = Host(c.args);
        EXPECT_EQ(r.exitCode, 2u);
        EXPECT_EQ(r.err.rfind("quillon-host: " + std::string(c.says) + "\nusage: ", 0), 0u) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST(RenderTest, BadInputGetsOneLineAndNoOutputFile) {
    const std::wstring bad = TempPath(L"quillon-bad.wav"), out = TempPath(L"quillon-never.wav");
    WriteFileBytes(bad, Bytes(100, 'z'));
    const std::wstring pcm8 = TempPath(L"quillon-pcm8.wav");
    WriteFileBytes(pcm8, MakeWav(1, 1, 8, 44100, {1, 2, 3}));
    struct Case {
        std::wstring args;
        const char* says;
    } cases[] = {
        {L"render --in " + Quote(TempPath(L"missing.wav")), "cannot open"},
        {L"render --in " + Quote(bad), "not a WAV file"},
        {L"render --in " + Quote(pcm8), "unsupported WAV format"},
        {L"render --dsp " + Quote(hv::BesideExe(L"dsp_no_export.dll")), "not a Winamp DSP"},
        {L"render --dsp " + Quote(hv::BesideExe(L"not_a_library.dll")), "not a Winamp DSP"},
        {L"render --dsp " + Quote(TempPath(L"missing.dll")), "no such file"},
        {L"render --block 0", "bad or missing value"},
        {L"render --tail -1", "bad or missing value"},
        {L"render --tail soon", "bad or missing value"},
        {L"render --seconds 86401", "bad or missing value for --seconds"},
        // Two hours of test signal are a length it takes: what stops this one is the DSP.
        {L"render --seconds 7200 --dsp " + Quote(TempPath(L"missing.dll")), "no such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hv::Utf8(c.args.c_str()));
        DeleteFileW(out.c_str());
        const HostRun r = Host(c.args + L" --out " + Quote(out));
        EXPECT_NE(r.exitCode, 0u);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_FALSE(Exists(out));
        EXPECT_FALSE(Exists(out + L".partial"));
    }
    DeleteFileW(bad.c_str());
    DeleteFileW(pcm8.c_str());
}

// ---- the editor window ----

// A top-level window of process `pid` (other test programs may show the same dialogs).
HWND WaitForWindow(DWORD pid, const wchar_t* cls, const wchar_t* title, DWORD ms = 20000) {
    for (DWORD waited = 0; waited < ms; waited += 50) {
        for (HWND w = FindWindowExW(nullptr, nullptr, cls, title); w;
             w = FindWindowExW(nullptr, w, cls, title)) {
            DWORD owner = 0;
            GetWindowThreadProcessId(w, &owner);
            if (owner == pid) return w;
        }
        Sleep(50);
    }
    return nullptr;
}

std::wstring TextOf(HWND w) {
    wchar_t buf[512] = {};
    GetWindowTextW(w, buf, 512);
    return buf;
}

// The host window's child with this class whose text satisfies `match`.
HWND Child(HWND parent, const wchar_t* cls, const std::wstring& text) {
    for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        wchar_t name[64] = {};
        GetClassNameW(c, name, 64);
        if (_wcsicmp(name, cls) == 0 && TextOf(c) == text) return c;
    }
    return nullptr;
}

// A screenshot, decoded: its size, its pixels of one colour, and those of the name label's
// green text.
struct Picture {
    bool decoded = false;
    int w = 0, h = 0;
    long ofColour = 0, green = 0;
};
Picture Decode(const std::string& png, COLORREF colour) {
    Picture p;
    int channels = 0;
    unsigned char* pixels =
        stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                              static_cast<int>(png.size()), &p.w, &p.h, &channels, 3);
    if (!pixels) {
        ADD_FAILURE() << stbi_failure_reason();
        return p;
    }
    p.decoded = true;
    for (int i = 0; i < p.w * p.h; ++i) {
        const unsigned char* px = pixels + 3 * i;
        p.ofColour += px[0] == GetRValue(colour) && px[1] == GetGValue(colour) &&
                      px[2] == GetBValue(colour);
        p.green += px[0] < 64 && px[1] > 160 && px[2] < 64;
    }
    stbi_image_free(pixels);
    return p;
}

class EditorWindowTest : public testing::Test {
protected:
    void SetUp() override {
        state = TempPath(L"quillon-editor.state");
        shot = hv::BesideExe(L"editor-screenshot.png");
        DeleteFileW(shot.c_str());
        DeleteFileW(state.c_str());
    }
    std::wstring state, shot;
};

TEST_F(EditorWindowTest, ShowsTheRestoredDspAndAnswersRealClicks) {
    const std::wstring o = TempPath(L"quillon-ed.out"), e = TempPath(L"quillon-ed.err");
    for (int start = 0; start < 2; ++start) {
        // The first start restores the sample DSP the way a project does; the second has
        // only what closing the first window saved.
        SCOPED_TRACE(start == 0 ? "first start" : "second start, state saved on close");
        const std::wstring first = L" --dsp " + Quote(hv::BesideExe(L"stereo_width.dll")) +
                                   L" --screenshot " + Quote(shot);
        HostProcess host(L"editor --state " + Quote(state) + (start == 0 ? first : L""), o, e);
        HWND main = WaitForWindow(host.id(), L"QuillonHostWindow", nullptr);
        ASSERT_NE(main, nullptr) << host.err();
        // The window shows once the editor is built and the title set (up to 20 s on a busy
        // machine).
        for (int i = 0; i < 400 && !IsWindowVisible(main); ++i) Sleep(50);
        ASSERT_TRUE(IsWindowVisible(main)) << host.err();
        const std::wstring description = L"Stereo Width \u2014 Quillon example";
        HWND label = Child(main, L"Static", description);
        EXPECT_NE(label, nullptr) << "no name label showing the DSP's description";
        EXPECT_NE(Child(main, L"Static", L"Plug-In Name: "), nullptr);
        EXPECT_EQ(TextOf(main), L"Quillon host \u2014 " + description);
        HWND browse = Child(main, L"Button", L"Browse");
        HWND config = Child(main, L"Button", L"Config");
        ASSERT_NE(browse, nullptr);
        ASSERT_NE(config, nullptr);

        // The screenshot is taken before anything is clicked. The host says when the file is
        // complete under its name; until then only a temporary file beside it exists.
        if (start == 0) {
            ASSERT_TRUE(host.WaitForOutput("Screenshot:   " + hv::Utf8(shot.c_str()) + "\n", 60000))
                << host.err();
            EXPECT_FALSE(Exists(shot + L".partial"));
            const std::string png = ReadText(shot);
            ASSERT_GT(png.size(), 33u);
            EXPECT_EQ(png.substr(1, 3), "PNG");
            // Decoded: the window's size, its button face around the controls, and the name
            // label's green text.
            const Picture p = Decode(png, GetSysColor(COLOR_BTNFACE));
            ASSERT_TRUE(p.decoded);
            RECT r;
            GetWindowRect(main, &r);
            EXPECT_EQ(p.w, r.right - r.left);
            EXPECT_EQ(p.h, r.bottom - r.top);
            EXPECT_GT(p.ofColour, p.w * p.h / 3) << "the editor's background";
            EXPECT_GT(p.green, 20) << "the name label's green text";
            EXPECT_FALSE(Exists(state)) << "saved before the window closed";
        }

        // Browse opens the real file dialog; cancel it.
        PostMessageW(browse, BM_CLICK, 0, 0);
        HWND dialog = WaitForWindow(host.id(), nullptr, L"Browse Winamp DSP Plug-In");
        ASSERT_NE(dialog, nullptr) << "Browse opened no file dialog";
        PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        for (int i = 0; i < 400 && IsWindow(dialog); ++i) Sleep(50);
        EXPECT_FALSE(IsWindow(dialog));

        // Config opens the DSP's own dialog; cancel it too.
        PostMessageW(config, BM_CLICK, 0, 0);
        HWND settings = WaitForWindow(host.id(), nullptr, L"Stereo Width settings");
        ASSERT_NE(settings, nullptr) << "Config opened no DSP dialog";
        PostMessageW(settings, WM_COMMAND, IDCANCEL, 0);
        for (int i = 0; i < 400 && IsWindow(settings); ++i) Sleep(50);
        EXPECT_FALSE(IsWindow(settings));

        PostMessageW(main, WM_CLOSE, 0, 0);
        const HostRun r = host.Finish(20000);
        EXPECT_EQ(r.exitCode, 0u) << r.err;
        const std::string saved = ReadText(state);
        ASSERT_EQ(saved.size(), 1040u);
        EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(saved.data())),
                  hv::BesideExe(L"stereo_width.dll"));
    }
}

TEST_F(EditorWindowTest, BrowseOffersTheModulesOfALibraryInAMenu) {
    const std::wstring o = TempPath(L"quillon-menu.out"), e = TempPath(L"quillon-menu.err");
    const std::wstring multi = hv::BesideExe(L"dsp_multi.dll");
    HostProcess host(L"editor --state " + Quote(state), o, e);
    HWND main = WaitForWindow(host.id(), L"QuillonHostWindow", nullptr);
    ASSERT_NE(main, nullptr) << host.err();
    for (int i = 0; i < 400 && !IsWindowVisible(main); ++i) Sleep(50);
    HWND browse = Child(main, L"Button", L"Browse");
    ASSERT_NE(browse, nullptr);
    PostMessageW(browse, BM_CLICK, 0, 0);
    HWND dialog = WaitForWindow(host.id(), nullptr, L"Browse Winamp DSP Plug-In");
    ASSERT_NE(dialog, nullptr) << "Browse opened no file dialog";
    for (int id : {0x47c, 0x480}) {  // the file name combo box or edit field
        if (GetDlgItem(dialog, id)) SetDlgItemTextW(dialog, id, multi.c_str());
    }
    PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    // The library has three modules: a menu of them comes up. The second is picked by
    // keyboard, as a user would: Down selects the first entry, Down again the second.
    HWND menu = WaitForWindow(host.id(), L"#32768", nullptr);
    ASSERT_NE(menu, nullptr) << "no module menu";
    for (UINT key : {UINT(VK_DOWN), UINT(VK_DOWN), UINT(VK_RETURN)}) {
        PostMessageW(menu, WM_KEYDOWN, key, 0);
        PostMessageW(menu, WM_KEYUP, key, 0xC0000000);
    }
    HWND label = nullptr;
    for (int i = 0; i < 400 && !label; ++i, Sleep(50)) label = Child(main, L"Static", L"Multi 2");
    EXPECT_NE(label, nullptr) << "the label does not name the module picked";
    EXPECT_EQ(TextOf(main), L"Quillon host \u2014 Multi 2");
    PostMessageW(main, WM_CLOSE, 0, 0);
    const HostRun r = host.Finish(20000);
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    // Saved with the module's mark after the path's terminator.
    const std::string saved = ReadText(state);
    ASSERT_EQ(saved.size(), 1040u);
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(saved.data())), multi);
    EXPECT_EQ(saved.substr(2 * multi.size() + 2, 8), std::string("QMOD\x01\x00\xfe\xff", 8));
}

TEST_F(EditorWindowTest, ClickConfigPicturesTheRestartMenuOfAStoppedDsp) {
    // The fixture faults in its initialise entry in any host: restored, it is stopped.
    const std::wstring o = TempPath(L"quillon-restart.out"), e = TempPath(L"quillon-restart.err");
    const std::wstring dsp = hv::BesideExe(L"dsp_fault_init.dll");
    HostProcess host(L"editor --state " + Quote(state) + L" --dsp " + Quote(dsp) +
                         L" --click-config --screenshot " + Quote(shot),
                     o, e);
    HWND main = WaitForWindow(host.id(), L"QuillonHostWindow", nullptr);
    ASSERT_NE(main, nullptr) << host.err();
    ASSERT_TRUE(host.WaitForOutput("Screenshot:   " + hv::Utf8(shot.c_str()) + "\n", 60000))
        << host.err();
    const std::wstring stopped = L"Fault: stopped after a fault";
    EXPECT_EQ(TextOf(main), L"Quillon host \u2014 " + stopped);
    // The picture holds the window and the menu that opened at Config, reaching past the
    // window's edge: wider than the window, its desktop showing around the two.
    const Picture p = Decode(ReadText(shot), GetSysColor(COLOR_DESKTOP));
    ASSERT_TRUE(p.decoded);
    RECT r;
    GetWindowRect(main, &r);
    EXPECT_GE(p.w, r.right - r.left);
    EXPECT_GE(p.h, r.bottom - r.top);
    EXPECT_GT(long(p.w) * p.h, long(r.right - r.left) * (r.bottom - r.top));
    EXPECT_GT(p.ofColour, 0) << "no desktop around the window and the menu";
    EXPECT_GT(p.green, 20) << "the name label's green text";
    // Then the menu is closed with Escape: the DSP stays stopped, and the host runs on.
    bool menuGone = false;
    for (int i = 0; i < 400 && !menuGone; ++i, Sleep(50)) {
        HWND menu = WaitForWindow(host.id(), L"#32768", nullptr, 50);
        menuGone = !menu || !IsWindowVisible(menu);
    }
    EXPECT_TRUE(menuGone) << "the menu stayed open";
    EXPECT_NE(Child(main, L"Static", stopped), nullptr);
    PostMessageW(main, WM_CLOSE, 0, 0);
    const HostRun run = host.Finish(20000);
    EXPECT_EQ(run.exitCode, 0u) << run.err;
    const std::string saved = ReadText(state);
    ASSERT_EQ(saved.size(), 1040u);
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(saved.data())), dsp);
}

}  // namespace
