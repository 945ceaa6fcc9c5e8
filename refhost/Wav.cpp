/*
 * Reads 16-bit and 24-bit PCM and 32-bit float WAV files, mono or stereo, as pairs of floats, and
 * writes stereo 32-bit float WAV files. Opening a reader checks the headers and leaves the file
 * pointer on the first audio byte; reads then go forward only, through a buffer that Fill reloads.
 * The writer runs Begin, then Append as often as needed, then Finish. Its bytes gather in pending_
 * and go to a temporary file, which is committed only once Finish has rewritten the header with
 * the real sizes. A failed Append or Finish gives the output up, and a new Begin is needed.
 */
#include "refhost/Wav.h"

#include <windows.h>
#include <mmreg.h>

#include <algorithm>
#include <cstring>

namespace qh {

namespace {

// Most ReadWav holds of a file's audio, as floats: 1 GiB, far beyond any file a test makes,
// well within the 32-bit address space.
constexpr uint64_t kMaxWholeData = 1u << 30;

// What a reader or writer keeps of the file at a time.
constexpr size_t kBufferBytes = 256 * 1024;

// A stored handle is null while no file is open. CreateFileW reports failure as
// INVALID_HANDLE_VALUE instead, so its result is checked before it is stored.
HANDLE H(void* file) {
    return static_cast<HANDLE>(file);
}

// Built byte by byte, so `p` needs no alignment. Each byte is widened to unsigned first: as an
// int, a top byte of 0x80 or more would be shifted into the sign bit.
uint32_t Get32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint64_t Get64(const unsigned char* p) {
    return Get32(p) | (uint64_t(Get32(p + 4)) << 32);
}

// Little-endian fields, one after another.
struct Fields {
    unsigned char* at;
    // Writes the low `bytes` bytes of `v`, lowest first, and drops the rest: Put(0x1234, 2) gives
    // 34 12. The caller's buffer must have the room, since nothing is checked here.
    void Put(uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) *at++ = static_cast<unsigned char>(v >> (8 * i));
    }
    void Tag(const char* tag) {
        memcpy(at, tag, 4);
        at += 4;
    }
};

// Why a file call failed, for the end of a line.
std::string Reason(DWORD code) {
    switch (code) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return "the disk is full";
        case ERROR_ACCESS_DENIED:
            return "access denied";
        case ERROR_WRITE_PROTECT:
            return "the disk is write-protected";
        // Reason is used for the output file only. Creating a file does not need it to exist, so a
        // "not found" there means that the folder is missing.
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return "no such folder";
        case ERROR_SHARING_VIOLATION:
            return "another program has the file open";
        default:
            return "Windows error " + std::to_string(code);
    }
}

// Moves the file pointer, so whoever reads on in sequence must set it again. ReadFile succeeds
// with fewer bytes at the end of a file, hence the comparison: a partial read counts as a failure.
bool ReadAt(HANDLE f, uint64_t at, void* into, DWORD bytes) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(at);
    DWORD got = 0;
    return SetFilePointerEx(f, to, nullptr, FILE_BEGIN) && ReadFile(f, into, bytes, &got, nullptr) &&
           got == bytes;
}

// The cast to int16_t brings the sign back: bytes FF FF make 65535, then -1, then -1/32768. The
// range is -1.0 up to just under 1.0.
float Sample16(const unsigned char* p) {
    return static_cast<int16_t>(p[0] | (p[1] << 8)) * (1.0f / 32768.0f);
}

// The three bytes go into the top of a 32-bit word so that the sample's sign bit becomes the
// word's; the shift back by 8 then extends it. Bytes 00 00 80 give 0x80000000, then -8388608, then
// -1.0.
float Sample24(const unsigned char* p) {
    const int32_t v = static_cast<int32_t>((uint32_t(p[0]) << 8) | (uint32_t(p[1]) << 16) |
                                           (uint32_t(p[2]) << 24)) >>
                      8;
    return v * (1.0f / 8388608.0f);
}

// Values are taken as they are, without clamping, so samples beyond 1.0 come through. The copy
// avoids an unaligned float access.
float Sample32f(const unsigned char* p) {
    float f;
    memcpy(&f, p, 4);
    return f;
}

}  // namespace

// ---- reading ----

bool WavReader::Open(const std::wstring& path, std::string& error) {
    // Lets one reader be opened again: the earlier file is closed first. Every failure below
    // closes the new one too, so file_ is set after Open only if it succeeded.
    Close();
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        error = "cannot open the input file";
        return false;
    }
    file_ = f;
    LARGE_INTEGER size = {};
    GetFileSizeEx(f, &size);
    const uint64_t fileBytes = static_cast<uint64_t>(size.QuadPart);

    unsigned char head[12 + 8 + 28];  // the RIFF header, and RF64's ds64 chunk after it
    const bool riff = ReadAt(f, 0, head, 12) && memcmp(head + 8, "WAVE", 4) == 0 &&
                      (memcmp(head, "RIFF", 4) == 0 || memcmp(head, "RF64", 4) == 0);
    if (!riff) {
        error = "not a WAV file (no RIFF WAVE header)";
        Close();
        return false;
    }
    uint64_t at = 12;  // the next chunk
    uint64_t bigData = 0;
    if (memcmp(head, "RF64", 4) == 0) {
        if (!ReadAt(f, 12, head + 12, 8 + 28) || memcmp(head + 12, "ds64", 4) != 0 ||
            Get32(head + 16) < 28) {
            error = "malformed RF64 file (no ds64 chunk)";
            Close();
            return false;
        }
        // ds64 begins at byte 12: its tag and size take 8 bytes, the RIFF size the next 8, so the
        // data size stands at byte 28.
        bigData = Get64(head + 28);
        // Steps over the chunk by its stated size, which exceeds 28 when a table follows. With
        // exactly 28, `at` goes from 12 to 48.
        at += 8 + ((uint64_t(Get32(head + 16)) + 1) & ~uint64_t(1));
    }

    // Finds the chunk `id` from `at` on, as RIFF readers do: chunks of other kinds are
    // skipped, each padded to an even size. `at` ends past the chunk's header.
    auto find = [&](const char* id, uint32_t& bytes) {
        unsigned char h[8];
        while (at + 8 <= fileBytes && ReadAt(f, at, h, 8)) {
            bytes = Get32(h + 4);
            at += 8;
            if (memcmp(h, id, 4) == 0) return true;
            // An odd size is rounded up: 5 bytes of content skip 6. The sum is done in 64 bits,
            // since in 32 bits a size of 0xFFFFFFFF would wrap to 0. Each pass moves at least 8
            // bytes on, so the search ends.
            at += (uint64_t(bytes) + 1) & ~uint64_t(1);
        }
        return false;
    };
    uint32_t fmtBytes = 0;
    // The search only goes forward, so the format chunk has to come before the data chunk. 16
    // bytes is the shortest form that includes the bits per sample.
    if (!find("fmt ", fmtBytes) || fmtBytes < 16) {
        error = "malformed WAV file (no format chunk)";
        Close();
        return false;
    }
    WAVEFORMATEXTENSIBLE wf = {};
    // Reads no more than the structure holds. What a shorter chunk leaves out stays zero from the
    // initialisation.
    const DWORD want = fmtBytes < sizeof wf ? fmtBytes : DWORD(sizeof wf);
    if (!ReadAt(f, at, &wf, want)) {
        error = "malformed WAV file (short format chunk)";
        Close();
        return false;
    }
    at += (uint64_t(fmtBytes) + 1) & ~uint64_t(1);

    WORD tag = wf.Format.wFormatTag;
    if (tag == WAVE_FORMAT_EXTENSIBLE) {
        if (fmtBytes < 40) {
            error = "malformed WAV file (short extensible format)";
            Close();
            return false;
        }
        // The extensible form carries the real format in its subformat GUID, whose first field is
        // the plain format tag for PCM and float. From here both forms are treated alike.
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
        Close();
        return false;
    }
    if (channels != 1 && channels != 2) {
        error = "unsupported WAV file with " + std::to_string(channels) +
                " channels: use mono or stereo";
        Close();
        return false;
    }
    // Stereo 24-bit gives 2 * 24 / 8 = 6. The file's own block size must agree, because Read steps
    // by this value.
    const int frameBytes = channels * bits / 8;
    if (wf.Format.nBlockAlign != frameBytes || wf.Format.nSamplesPerSec == 0 ||
        wf.Format.nSamplesPerSec > 768000) {
        error = "malformed WAV file (inconsistent format)";
        Close();
        return false;
    }

    uint32_t dataBytes32 = 0;
    if (!find("data", dataBytes32)) {
        error = "malformed WAV file (no data chunk)";
        Close();
        return false;
    }
    // In RF64 the data chunk's own size is a placeholder; ds64 holds the real one.
    const uint64_t dataBytes = bigData && dataBytes32 == 0xFFFFFFFFu ? bigData : dataBytes32;
    // `find` returns with `at` no greater than fileBytes, so the subtraction cannot wrap. A data
    // chunk of 0 bytes passes and opens as a file of 0 frames.
    if (dataBytes > fileBytes - at) {
        error = "malformed WAV file (data chunk shorter than it says: " +
                std::to_string(fileBytes - at) + " of " + std::to_string(dataBytes) + " bytes)";
        Close();
        return false;
    }
    // Fill reads from wherever the file pointer stands and never seeks, so it has to be on the
    // first audio byte here.
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(at);
    if (!SetFilePointerEx(f, to, nullptr, FILE_BEGIN)) {
        error = "cannot read the input file";
        Close();
        return false;
    }
    rate_ = static_cast<int>(wf.Format.nSamplesPerSec);
    channels_ = channels;
    frameBytes_ = frameBytes;
    kind_ = pcm16 ? Kind::kPcm16 : pcm24 ? Kind::kPcm24 : Kind::kFloat32;
    // Rounds down, so an incomplete last frame is ignored: 10 bytes at 4 a frame are 2 frames.
    frames_ = unread_ = dataBytes / frameBytes;
    // A whole number of frames, so that none is split between two fills. At 6 bytes a frame,
    // 262144 becomes 43690 * 6 = 262140.
    buffer_.resize(kBufferBytes / frameBytes * frameBytes);
    at_ = end_ = 0;
    return true;
}

// Loads the next stretch of audio once Read has used up the buffer. With no frames left `bytes` is
// 0, which fails like a broken file: asking for more than frames() is an error, not a short read.
bool WavReader::Fill(std::string& error) {
    const uint64_t room = buffer_.size() / frameBytes_;
    const DWORD bytes = static_cast<DWORD>((unread_ < room ? unread_ : room) * frameBytes_);
    DWORD got = 0;
    if (!file_ || bytes == 0 || !ReadFile(H(file_), buffer_.data(), bytes, &got, nullptr) ||
        got != bytes) {
        // Frames consumed by earlier fills plus the whole frames this read still delivered.
        const uint64_t atFrame = frames_ - unread_ + got / frameBytes_;
        error = "the input breaks off at frame " + std::to_string(atFrame) + " of " +
                std::to_string(frames_) + " (it could not be read further)";
        return false;
    }
    unread_ -= bytes / frameBytes_;
    at_ = 0;
    end_ = bytes;
    return true;
}

// Fills exactly `n` frames or fails; on failure the frames before the break have already been
// stored. Successive calls carry on where the last one stopped.
bool WavReader::Read(float* left, float* right, size_t n, std::string& error) {
    const int sampleBytes = frameBytes_ / (channels_ ? channels_ : 1);
    // The offset of the right sample within a frame. For mono it is 0, so both outputs get the
    // same sample.
    const size_t second = channels_ == 2 ? size_t(sampleBytes) : 0;
    for (size_t i = 0; i < n; ++i) {
        if (at_ == end_ && !Fill(error)) return false;
        const unsigned char* p = buffer_.data() + at_;
        switch (kind_) {
            case Kind::kPcm16:
                left[i] = Sample16(p);
                right[i] = Sample16(p + second);
                break;
            case Kind::kPcm24:
                left[i] = Sample24(p);
                right[i] = Sample24(p + second);
                break;
            case Kind::kFloat32:
                left[i] = Sample32f(p);
                right[i] = Sample32f(p + second);
                break;
        }
        at_ += frameBytes_;
    }
    return true;
}

void WavReader::Close() {
    if (file_) CloseHandle(H(file_));
    file_ = nullptr;
    frames_ = unread_ = 0;
    at_ = end_ = 0;
}

bool ReadWav(const std::wstring& path, Audio& audio, std::string& error) {
    WavReader r;
    if (!r.Open(path, error)) return false;
    // Counted as the floats take it, 4 bytes for each of two channels, whatever the file's own
    // format: the limit is 134217728 frames. It is checked before the vectors are sized.
    if (r.frames() > kMaxWholeData / 8) {
        error = "WAV data too large (over 1 GiB)";
        return false;
    }
    const size_t frames = static_cast<size_t>(r.frames());
    audio.rate = r.rate();
    audio.left.resize(frames);
    audio.right.resize(frames);
    return r.Read(audio.left.data(), audio.right.data(), frames, error);
}

// ---- writing ----

FloatWavWriter::~FloatWavWriter() {
    Abandon();
}

// The header as it stands: a RIFF file's 46 bytes, or an RF64 file's 82 with its ds64
// chunk. Returns its length.
size_t FloatWavWriter::Header(unsigned char (&header)[kMaxHeader]) const {
    const uint64_t data = frames_ * 8;
    Fields h{header};
    h.Tag(rf64_ ? "RF64" : "RIFF");
    // The RIFF size leaves out the first 8 bytes of the file: 38 + data, where the whole file is
    // 46 + data. In RF64 the field is all ones and ds64 has the size.
    h.Put(rf64_ ? 0xFFFFFFFFu : 4 + 26 + 8 + data, 4);
    h.Tag("WAVE");
    if (rf64_) {
        h.Tag("ds64");
        h.Put(28, 4);
        // Again the file's length less 8: 82 + data - 8 = 74 + data.
        h.Put(4 + 36 + 26 + 8 + data, 8);  // the RF64 chunk's size
        h.Put(data, 8);
        h.Put(frames_, 8);  // sample count
        h.Put(0, 4);        // no table of other chunks' sizes
    }
    h.Tag("fmt ");
    h.Put(18, 4);
    h.Put(WAVE_FORMAT_IEEE_FLOAT, 2);
    h.Put(2, 2);  // channels
    h.Put(static_cast<uint32_t>(rate_), 4);
    h.Put(static_cast<uint32_t>(rate_) * 8, 4);  // bytes a second
    h.Put(8, 2);                                  // bytes a frame
    h.Put(32, 2);                                 // bits a sample
    h.Put(0, 2);                                  // no extension
    h.Tag("data");
    h.Put(rf64_ ? 0xFFFFFFFFu : data, 4);
    return static_cast<size_t>(h.at - header);
}

bool FloatWavWriter::Begin(const std::wstring& path, int rate, std::string& error,
                           uint64_t frames) {
    Abandon();
    out_.Begin(path);
    HANDLE f = CreateFileW(out_.temporary().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        // The message is made before out_.Abandon(), whose own system calls could replace the last
        // error.
        error = "cannot create the output file (" + Reason(GetLastError()) + ")";
        out_.Abandon();  // nothing was made
        return false;
    }
    file_ = f;
    // Decided once, from the expected frame count. The two headers differ in length and the audio
    // follows directly, so the form cannot change later.
    rf64_ = frames > kMaxRiffFrames;
    rate_ = rate;
    frames_ = written_ = 0;
    // The header with no audio yet, first of the pending bytes; Finish writes it again with
    // the sizes.
    pending_.resize(kBufferBytes);
    unsigned char h[kMaxHeader];
    used_ = Header(h);
    memcpy(pending_.data(), h, used_);
    return true;
}

// Writes out the pending bytes, but never lets the file grow past room_. When less room than that
// is left, the part that fits is written and the call fails as a full disk. used_ is reset only on
// success.
bool FloatWavWriter::Flush(std::string& error) {
    if (used_ == 0) return true;
    const uint64_t left = room_ > written_ ? room_ - written_ : 0;
    const DWORD bytes = static_cast<DWORD>(used_ < left ? used_ : left);
    DWORD wrote = 0;
    const bool ok = WriteFile(H(file_), pending_.data(), bytes, &wrote, nullptr) && wrote == bytes;
    const DWORD code = ok ? DWORD(ERROR_DISK_FULL) : GetLastError();  // short of room, or failed
    written_ += wrote;
    if (!ok || bytes < used_) {
        error = "cannot write the output file (" + Reason(code) + ")";
        return false;
    }
    used_ = 0;
    return true;
}

bool FloatWavWriter::Append(const float* left, const float* right, size_t frames,
                            std::string& error) {
    if (!file_) {
        error = "the output file is not open";
        return false;
    }
    // frames_ never exceeds kMaxRiffFrames in a plain RIFF file, because this check precedes every
    // addition, so the subtraction cannot wrap. An RF64 file has no such limit here.
    if (!rf64_ && frames > kMaxRiffFrames - frames_) {
        error = "the output passes the 4 GiB a WAV file holds";
        Abandon();
        return false;
    }
    // Interleaved into the pending bytes, written out each time they fill.
    for (size_t done = 0; done < frames;) {
        // Flushes when less than one frame fits. The first buffer also holds the header: 262144 -
        // 46 leaves 32762 frames and 2 spare bytes. Later ones take 32768 frames each.
        if (pending_.size() - used_ < 8 && !Flush(error)) {
            Abandon();
            return false;
        }
        const size_t take = std::min(frames - done, (pending_.size() - used_) / 8);
        unsigned char* to = pending_.data() + used_;
        for (size_t i = 0; i < take; ++i, to += 8) {
            memcpy(to, left + done + i, 4);
            memcpy(to + 4, right + done + i, 4);
        }
        used_ += take * 8;
        done += take;
    }
    frames_ += frames;
    return true;
}

// The order matters: the pending audio belongs at the current end of the file, so it is flushed
// before the pointer goes back to 0. The new header is as long as the one from Begin and
// overwrites exactly that.
bool FloatWavWriter::Finish(std::string& error) {
    if (!file_) {
        error = "the output file is not open";
        return false;
    }
    HANDLE f = H(file_);
    unsigned char h[kMaxHeader];
    const DWORD headerBytes = static_cast<DWORD>(Header(h));
    LARGE_INTEGER start = {};
    DWORD wrote = 0;
    bool ok = Flush(error);
    if (ok) {
        ok = SetFilePointerEx(f, start, nullptr, FILE_BEGIN) &&
             WriteFile(f, h, headerBytes, &wrote, nullptr) && wrote == headerBytes;
        if (!ok) error = "cannot finish the output file (" + Reason(GetLastError()) + ")";
    }
    // Cleared before closing, so that a later Abandon or the destructor does not close the same
    // handle twice.
    file_ = nullptr;
    if (!CloseHandle(f) && ok) {
        error = "cannot finish the output file (" + Reason(GetLastError()) + ")";
        ok = false;
    }
    // Committed only after the handle is closed, as it was opened without sharing. A failure at
    // any step ends in Abandon instead.
    if (ok && !out_.Commit(error)) ok = false;
    if (!ok) out_.Abandon();
    return ok;
}

// Also runs at the start of Begin and in the destructor, so a writer dropped before Finish does
// not commit its output. The handle is closed before out_ gives up the temporary file.
void FloatWavWriter::Abandon() {
    if (file_) CloseHandle(H(file_));
    file_ = nullptr;
    used_ = 0;
    out_.Abandon();
}

}  // namespace qh
