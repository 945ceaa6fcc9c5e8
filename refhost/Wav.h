// WAV files for the reference host, read and written a block at a time: what either holds in
// memory does not grow with the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "refhost/OutputFile.h"

namespace qh {

// Stereo audio, planar float at full scale +-1.0.
struct Audio {
    int rate = 44100;
    std::vector<float> left, right;
    size_t frames() const { return left.size(); }
};

// Reads 16-bit or 24-bit integer PCM or 32-bit float PCM, mono (expanded to both channels)
// or stereo, plain or WAVE_FORMAT_EXTENSIBLE, from a RIFF file or an RF64 one (the form of
// a WAV file past 4 GiB), in blocks of any size. Open reads the header and checks that the
// file holds the whole data chunk, so a file cut short is refused before any of it is read.
// On failure each call returns false and says why in `error`, one line without a trailing
// period.
class WavReader {
public:
    WavReader() = default;
    ~WavReader() { Close(); }
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;

    bool Open(const std::wstring& path, std::string& error);
    int rate() const { return rate_; }
    uint64_t frames() const { return frames_; }
    // The next `n` frames (no more than are left). False when the file breaks off or cannot
    // be read on the way, which Open could not see.
    bool Read(float* left, float* right, size_t n, std::string& error);
    void Close();

private:
    enum class Kind { kPcm16, kPcm24, kFloat32 };
    bool Fill(std::string& error);

    void* file_ = nullptr;  // HANDLE
    int rate_ = 0, channels_ = 0, frameBytes_ = 0;
    Kind kind_ = Kind::kPcm16;
    uint64_t frames_ = 0, unread_ = 0;  // frames in the file, and those not yet buffered
    std::vector<unsigned char> buffer_;  // whole frames
    size_t at_ = 0, end_ = 0;
};

// The whole of a WAV file in memory, as WavReader reads it, up to 1 GiB of data: how the
// tests look at a render's output.
bool ReadWav(const std::wstring& path, Audio& audio, std::string& error);

// Writes 32-bit float stereo, streaming: Begin, Append any number of times, Finish. The
// file appears under its name only when Finish succeeds (see OutputFile); until then only
// a temporary file beside it exists, and a failure or Abandon removes it.
//
// A RIFF file's sizes are 32-bit: it holds at most kMaxRiffFrames. Told at Begin that the
// file will hold more, the writer makes it RF64 instead (EBU Tech 3306: the same chunks, the
// sizes in a ds64 chunk after the header); otherwise it is a plain WAV file, and an Append
// past that limit fails.
class FloatWavWriter {
public:
    static constexpr uint64_t kMaxRiffFrames = (0xFFFFFFFFull - 38) / 8;

    ~FloatWavWriter();
    // `frames`: how many the file will hold, when known.
    bool Begin(const std::wstring& path, int rate, std::string& error, uint64_t frames = 0);
    bool Append(const float* left, const float* right, size_t frames, std::string& error);
    bool Finish(std::string& error);
    void Abandon();
    bool rf64() const { return rf64_; }
    // As if the disk had only `bytes` free: a write past them fails as on a full disk. For
    // the tests of what a render does then.
    void LimitRoom(uint64_t bytes) { room_ = bytes; }

private:
    bool Flush(std::string& error);
    static constexpr size_t kMaxHeader = 82;
    size_t Header(unsigned char (&header)[kMaxHeader]) const;

    void* file_ = nullptr;  // HANDLE
    OutputFile out_;
    bool rf64_ = false;
    int rate_ = 0;
    uint64_t frames_ = 0;                // appended so far
    uint64_t written_ = 0;               // bytes handed to the file so far
    uint64_t room_ = ~uint64_t(0);
    std::vector<unsigned char> pending_;  // room for bytes not yet written
    size_t used_ = 0;                     // how much of it they fill
};

}  // namespace qh
