/*
 * Queues interleaved stereo frames in a ring whose storage the caller owns, and plays them out as
 * separate left and right floats. Append copies in behind the newest frame; Play converts from the
 * oldest and drops what it played, each in at most two runs around the ring's end. Positions count
 * frames and turn into byte offsets through the current frame size, so a change of depth has to
 * empty the queue.
 */
#include "effect/ReturnedFrames.h"

#include <algorithm>
#include <cstring>

#include "effect/SampleConvert.h"

unsigned char* ReturnedFrames::At(int32_t index) const {
    int32_t i = head_ + index;
    if (i >= capacity_) i -= capacity_;
    return ring_ + static_cast<size_t>(i) * frameBytes_;
}

void ReturnedFrames::Convert(const unsigned char* from, float* left, float* right,
                             int32_t frames) const {
    if (frameBytes_ == kS24FrameBytes) {
        ConvertFromS24(from, left, right, frames);
    } else {
        ConvertFromS16(reinterpret_cast<const short*>(from), left, right, frames);
    }
}

void ReturnedFrames::Clear(int32_t frameBytes) {
    head_ = size_ = 0;
    frameBytes_ = frameBytes == kS24FrameBytes ? kS24FrameBytes : kS16FrameBytes;
}

// Callers pass at most size_, so one subtraction is enough to wrap head_.
void ReturnedFrames::Drop(int32_t frames) {
    head_ += frames;
    if (head_ >= capacity_) head_ -= capacity_;
    size_ -= frames;
    // Restarting an empty queue at the ring's beginning keeps the next Append in one run.
    if (size_ == 0) head_ = 0;
}

void ReturnedFrames::Rehome(unsigned char* storage, int32_t capacity) {
    if (!storage || capacity <= 0) {
        ring_ = nullptr;
        capacity_ = head_ = size_ = 0;
        return;
    }
    const size_t frameBytes = frameBytes_;
    const int32_t keep = std::min(size_, capacity);
    // Has to come before capacity_ changes, because Drop wraps by the old ring's length. With 10
    // queued and room for 6, the oldest 4 go.
    Drop(size_ - keep);
    // Unwrapped into the new ring, oldest first.
    const int32_t first = std::min(keep, capacity_ - head_);
    if (keep > 0) {
        memmove(storage, At(0), first * frameBytes);
        memmove(storage + first * frameBytes, ring_, (keep - first) * frameBytes);
    }
    ring_ = storage;
    capacity_ = capacity;
    head_ = 0;
    size_ = keep;
}

void ReturnedFrames::Append(const unsigned char* interleaved, int32_t frames) {
    if (frames <= 0 || capacity_ == 0) return;
    const size_t frameBytes = frameBytes_;
    if (frames > capacity_) {
        // Only the newest capacity_ frames can be kept.
        interleaved += (frames - capacity_) * frameBytes;
        frames = capacity_;
    }
    // With capacity 8 and 6 queued, appending 4 drops 2 and fills the ring exactly.
    if (size_ + frames > capacity_) Drop(size_ + frames - capacity_);
    // The free space starts just after the newest frame, and may wrap once.
    int32_t tail = head_ + size_;
    if (tail >= capacity_) tail -= capacity_;
    const int32_t first = std::min(frames, capacity_ - tail);
    memcpy(ring_ + tail * frameBytes, interleaved, first * frameBytes);
    memcpy(ring_, interleaved + first * frameBytes, (frames - first) * frameBytes);
    size_ += frames;
}

void ReturnedFrames::Play(float* left, float* right, int32_t frames) {
    if (frames <= 0) return;
    int32_t from = 0;  // first output frame that comes from the queue
    int32_t take = frames;
    // With 3 queued and 8 wanted, 5 silent frames precede the 3; without storage size_ is 0, so
    // the whole output is silence.
    if (size_ < frames) {
        from = frames - size_;
        take = size_;
        memset(left, 0, from * sizeof(float));  // +0.0f
        memset(right, 0, from * sizeof(float));
    }
    const int32_t first = std::min(take, capacity_ - head_);
    if (first > 0) Convert(At(0), left + from, right + from, first);
    if (take > first) Convert(ring_, left + from + first, right + from + first, take - first);
    if (take > 0) Drop(take);
}
