// WAV files for the reference host, through Windows' own RIFF services (mmio).
#pragma once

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
// or stereo, plain or WAVE_FORMAT_EXTENSIBLE. On failure returns false and says why in
// `error`, one line without a trailing period.
bool ReadWav(const std::wstring& path, Audio& audio, std::string& error);

// Writes 32-bit float stereo, streaming: Begin, Append any number of times, Finish. The
// file appears under its name only when Finish succeeds (see OutputFile); until then only
// a temporary file beside it exists, and a failure or Abandon removes it.
class FloatWavWriter {
public:
    ~FloatWavWriter();
    bool Begin(const std::wstring& path, int rate, std::string& error);
    bool Append(const float* left, const float* right, size_t frames, std::string& error);
    bool Finish(std::string& error);
    void Abandon();

private:
    void* mmio_ = nullptr;
    OutputFile file_;
    unsigned char riff_[64], data_[64];  // MMCKINFO records, kept opaque here
    std::vector<float> interleaved_;
};

}  // namespace qh
