// The frames a DSP's sample entry handed back and the host has not heard yet.
//
// A Winamp DSP returns how many frames it wrote: fewer than it was given while it fills its
// look-ahead, more when it lets out what it held. Winamp plays exactly what is returned;
// this queue lets a host with fixed blocks do the same. Each block appends the frames the
// DSP returned and plays its own length back out: the oldest queued frames, or, when fewer
// are queued, silence first and then all of them, so that what the DSP returned stays
// contiguous with the next block.
//
// A ring of interleaved stereo frames, 16-bit (4 bytes a frame) or packed 24-bit (6 bytes),
// in storage its owner hands it (the effect allocates it together with the sample buffer, so
// nothing is allocated per block); it holds frames of one depth at a time. It is
// bounded: when more frames arrive than it holds, the oldest are dropped, so a DSP that
// returns more than it is given for ever is heard at most `capacity` frames late.
// [audio thread] Owned by one effect; no lock of its own.
#pragma once

#include <cstdint>

class ReturnedFrames {
public:
    // Moves into `storage` of `capacity` frames at the widest depth (6 bytes each, so that
    // it holds as many frames at either depth), keeping the queued frames in order; if they
    // do not all fit, the newest are kept. The old storage is not freed.
    void Rehome(unsigned char* storage, int32_t capacity);
    // Empties the queue, which holds frames of `frameBytes` (4 or 6) from now on.
    void Clear(int32_t frameBytes);
    int32_t size() const { return size_; }
    int32_t capacity() const { return capacity_; }

    // Appends `frames` interleaved frames, dropping the oldest when they would not fit.
    void Append(const unsigned char* interleaved, int32_t frames);
    // Writes `frames` frames of output: the oldest queued `frames` when that many are
    // queued, else silence (+0.0f) followed by every queued frame. Converted exactly, as
    // the sample buffer is.
    void Play(float* left, float* right, int32_t frames);

private:
    // Frame `index` places after the oldest.
    unsigned char* At(int32_t index) const;
    void Drop(int32_t frames);
    // `frames` frames at `from` to the outputs, at this queue's depth.
    void Convert(const unsigned char* from, float* left, float* right, int32_t frames) const;

    unsigned char* ring_ = nullptr;  // capacity_ frames of 6 bytes, not owned
    int32_t frameBytes_ = 4;         // of the frames it holds now
    int32_t capacity_ = 0;
    int32_t head_ = 0;      // the oldest frame
    int32_t size_ = 0;
};
