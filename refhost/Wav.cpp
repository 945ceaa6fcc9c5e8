#include "refhost/Wav.h"

#include <windows.h>
#include <mmreg.h>
#include <mmsystem.h>

#include <cstring>

namespace qh {

namespace {

static_assert(sizeof(MMCKINFO) <= 64, "chunk records fit their storage");

// Largest data chunk accepted: 1 GiB, far beyond any sensible render, well within the
// 32-bit address space.
constexpr DWORD kMaxData = 1u << 30;

struct Mmio {
    HMMIO h = nullptr;
    ~Mmio() {
        if (h) mmioClose(h, 0);
    }
};

float Sample16(const unsigned char* p) {
    return static_cast<int16_t>(p[0] | (p[1] << 8)) * (1.0f / 32768.0f);
}

float Sample24(const unsigned char* p) {
    const int32_t v = static_cast<int32_t>((uint32_t(p[0]) << 8) | (uint32_t(p[1]) << 16) |
                                           (uint32_t(p[2]) << 24)) >>
                      8;
    return v * (1.0f / 8388608.0f);
}

float Sample32f(const unsigned char* p) {
    float f;
    memcpy(&f, p, 4);
    return f;
}

}  // namespace

bool ReadWav(const std::wstring& path, Audio& audio, std::string& error) {
    Mmio file;
    std::wstring name = path;  // mmioOpenW may write into its argument
    file.h = mmioOpenW(&name[0], nullptr, MMIO_READ | MMIO_ALLOCBUF | MMIO_DENYWRITE);
    if (!file.h) {
        error = "cannot open the input file";
        return false;
    }
    MMCKINFO riff = {};
    riff.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    if (mmioDescend(file.h, &riff, nullptr, MMIO_FINDRIFF) != MMSYSERR_NOERROR) {
        error = "not a WAV file (no RIFF WAVE header)";
        return false;
    }
    MMCKINFO fmt = {};
    fmt.ckid = mmioFOURCC('f', 'm', 't', ' ');
    if (mmioDescend(file.h, &fmt, &riff, MMIO_FINDCHUNK) != MMSYSERR_NOERROR || fmt.cksize < 16) {
        error = "malformed WAV file (no format chunk)";
        return false;
    }
    WAVEFORMATEXTENSIBLE wf = {};
    const LONG want = fmt.cksize < sizeof wf ? LONG(fmt.cksize) : LONG(sizeof wf);
    if (mmioRead(file.h, reinterpret_cast<HPSTR>(&wf), want) != want) {
        error = "malformed WAV file (short format chunk)";
        return false;
    }
    mmioAscend(file.h, &fmt, 0);

    WORD tag = wf.Format.wFormatTag;
    if (tag == WAVE_FORMAT_EXTENSIBLE) {
        if (fmt.cksize < 40) {
            error = "malformed WAV file (short extensible format)";
            return false;
        }
        tag = static_cast<WORD>(wf.SubFormat.Data1);
    }
    const int channels = wf.Format.nChannels;
    const int bits = wf.Format.wBitsPerSample;
    const bool pcm16 = tag == WAVE_FORMAT_PCM && bits == 16;
    const bool pcm24 = tag == WAVE_FORMAT_PCM && bits == 24;
    const bool float32 = tag == WAVE_FORMAT_IEEE_FLOAT && bits == 32;
    if (!pcm16 && !pcm24 && !float32) {
        error = "unsupported WAV format (format " + std::to_string(tag) + ", " +
                std::to_string(bits) + " bits): use 16-bit or 24-bit PCM or 32-bit float";
        return false;
    }
    if (channels != 1 && channels != 2) {
        error = "unsupported WAV file with " + std::to_string(channels) +
                " channels: use mono or stereo";
        return false;
    }
    const int frameBytes = channels * bits / 8;
    if (wf.Format.nBlockAlign != frameBytes || wf.Format.nSamplesPerSec == 0 ||
        wf.Format.nSamplesPerSec > 768000) {
        error = "malformed WAV file (inconsistent format)";
        return false;
    }

    MMCKINFO data = {};
    data.ckid = mmioFOURCC('d', 'a', 't', 'a');
    if (mmioDescend(file.h, &data, &riff, MMIO_FINDCHUNK) != MMSYSERR_NOERROR) {
        error = "malformed WAV file (no data chunk)";
        return false;
    }
    if (data.cksize > kMaxData) {
        error = "WAV data too large (over 1 GiB)";
        return false;
    }
    std::vector<unsigned char> bytes(data.cksize);
    const LONG got =
        bytes.empty() ? 0
                      : mmioRead(file.h, reinterpret_cast<HPSTR>(bytes.data()), LONG(bytes.size()));
    if (got != LONG(bytes.size())) {
        error = "malformed WAV file (data chunk shorter than it says)";
        return false;
    }
    const size_t frames = bytes.size() / frameBytes;
    audio.rate = static_cast<int>(wf.Format.nSamplesPerSec);
    audio.left.resize(frames);
    audio.right.resize(frames);
    const int sampleBytes = bits / 8;
    for (size_t i = 0; i < frames; ++i) {
        const unsigned char* p = bytes.data() + i * frameBytes;
        for (int c = 0; c < 2; ++c) {
            const unsigned char* s = p + (channels == 2 ? c * sampleBytes : 0);
            const float v = pcm16 ? Sample16(s) : pcm24 ? Sample24(s) : Sample32f(s);
            (c == 0 ? audio.left : audio.right)[i] = v;
        }
    }
    return true;
}

FloatWavWriter::~FloatWavWriter() {
    Abandon();
}

bool FloatWavWriter::Begin(const std::wstring& path, int rate, std::string& error) {
    Abandon();
    file_.Begin(path);
    std::wstring name = file_.temporary();  // mmioOpenW may write into its argument
    HMMIO h = mmioOpenW(&name[0], nullptr, MMIO_CREATE | MMIO_WRITE | MMIO_ALLOCBUF);
    if (!h) {
        error = "cannot create the output file";
        return false;
    }
    mmio_ = h;
    MMCKINFO* riff = reinterpret_cast<MMCKINFO*>(riff_);
    MMCKINFO* data = reinterpret_cast<MMCKINFO*>(data_);
    memset(riff_, 0, sizeof riff_);
    memset(data_, 0, sizeof data_);
    riff->fccType = mmioFOURCC('W', 'A', 'V', 'E');
    MMCKINFO fmt = {};
    fmt.ckid = mmioFOURCC('f', 'm', 't', ' ');
    WAVEFORMATEX wf = {};
    wf.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    wf.nChannels = 2;
    wf.nSamplesPerSec = static_cast<DWORD>(rate);
    wf.wBitsPerSample = 32;
    wf.nBlockAlign = 8;
    wf.nAvgBytesPerSec = wf.nSamplesPerSec * 8;
    data->ckid = mmioFOURCC('d', 'a', 't', 'a');
    const bool ok = mmioCreateChunk(h, riff, MMIO_CREATERIFF) == MMSYSERR_NOERROR &&
                    mmioCreateChunk(h, &fmt, 0) == MMSYSERR_NOERROR &&
                    mmioWrite(h, reinterpret_cast<const char*>(&wf), sizeof wf) == sizeof wf &&
                    mmioAscend(h, &fmt, 0) == MMSYSERR_NOERROR &&
                    mmioCreateChunk(h, data, 0) == MMSYSERR_NOERROR;
    if (!ok) {
        error = "cannot write the output file";
        Abandon();
    }
    return ok;
}

bool FloatWavWriter::Append(const float* left, const float* right, size_t frames,
                            std::string& error) {
    if (!mmio_) return false;
    interleaved_.resize(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        interleaved_[2 * i] = left[i];
        interleaved_[2 * i + 1] = right[i];
    }
    const LONG bytes = static_cast<LONG>(frames * 8);
    if (mmioWrite(static_cast<HMMIO>(mmio_), reinterpret_cast<const char*>(interleaved_.data()),
                  bytes) != bytes) {
        error = "cannot write the output file (disk full?)";
        Abandon();
        return false;
    }
    return true;
}

bool FloatWavWriter::Finish(std::string& error) {
    if (!mmio_) return false;
    HMMIO h = static_cast<HMMIO>(mmio_);
    const bool ok = mmioAscend(h, reinterpret_cast<MMCKINFO*>(data_), 0) == MMSYSERR_NOERROR &&
                    mmioAscend(h, reinterpret_cast<MMCKINFO*>(riff_), 0) == MMSYSERR_NOERROR &&
                    mmioClose(h, 0) == MMSYSERR_NOERROR;
    mmio_ = nullptr;
    std::string why;
    if (!ok || !file_.Commit(why)) {
        error = "cannot finish the output file";
        file_.Abandon();
        return false;
    }
    return true;
}

void FloatWavWriter::Abandon() {
    if (mmio_) mmioClose(static_cast<HMMIO>(mmio_), 0);
    mmio_ = nullptr;
    file_.Abandon();
}

}  // namespace qh
