// The frames a DSP's sample entry handed back and the host has not heard yet.
//
// A Winamp DSP returns how many frames it wrote: fewer than it was given while it fills its
// look-ahead, more when it lets out what it held. Winamp plays exactly what is returned;
// this queue lets a host with fixed blocks do the same. Each block appends the frames the
// DSP returned and plays its own length back out: the oldest queued frames, or, when fewer
// are queued, silence first and then all of them, so that what the DSP returned stays
// contiguous with the next block.
//
// A ring of interleaved 16-bit stereo frames in storage its owner hands it (the effect
// allocates it together with the sample buffer, so nothing is allocated per block). It is
// bounded: when more frames arrive than it holds, the oldest are dropped, so a DSP that
// returns more than it is given for ever is heard at most `capacity` frames late.
// [audio thread] Owned by one effect; no lock of its own.
#pragma once

#include <cstdint>

class ReturnedFrames {
public:
    // Moves into `storage` of `capacity` frames (4 bytes each), keeping the queued frames
    // in order; if they do not all fit, the newest are kept. The old storage is not freed.
    void Rehome(short* storage, int32_t capacity);
    void Clear() { head_ = size_ = 0; }
    int32_t size() const { return size_; }
    int32_t capacity() const { return capacity_; }

    // Appends `frames` interleaved frames, dropping the oldest when they would not fit.
    void Append(const short* interleaved, int32_t frames);
    // Writes `frames` frames of output: the oldest queued `frames` when that many are
    // queued, else silence (+0.0f) followed by every queued frame. Converted exactly, as
    // the sample buffer is.
    void Play(float* left, float* right, int32_t frames);

private:
    // Frame `index` places after the oldest.
    short* At(int32_t index) const;
    void Drop(int32_t frames);

    short* ring_ = nullptr;  // capacity_ frames, interleaved; not owned
    int32_t capacity_ = 0;
    int32_t head_ = 0;  // the oldest frame
    int32_t size_ = 0;
};
