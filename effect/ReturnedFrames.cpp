/*
 * Queued frames form one run of size_ frames from head_, wrapping at most once past the ring's
 * end. Append writes behind that run and Play converts from its front, each in up to two pieces,
 * and both discard frames through Drop. Until Rehome supplies storage, Append ignores its input
 * and Play gives silence.
 */
#include "effect/ReturnedFrames.h"

#include <algorithm>
#include <cstring>

#include "effect/SampleConvert.h"

namespace {

constexpr size_t kFrameBytes = 2 * sizeof(short);

}  // namespace

short* ReturnedFrames::At(int32_t index) const {
    int32_t i = head_ + index;
    if (i >= capacity_) i -= capacity_;
    return ring_ + 2 * i;
}

// Needs frames <= size_, so head_ passes the end at most once and one subtraction wraps it.
void ReturnedFrames::Drop(int32_t frames) {
    head_ += frames;
    if (head_ >= capacity_) head_ -= capacity_;
    size_ -= frames;
    if (size_ == 0) head_ = 0;
}

void ReturnedFrames::Rehome(short* storage, int32_t capacity) {
    if (!storage || capacity <= 0) {
        ring_ = nullptr;
        capacity_ = head_ = size_ = 0;
        return;
    }
    const int32_t keep = std::min(size_, capacity);
    // Must run before capacity_ changes, because head_ still wraps at the old ring's length.
    Drop(size_ - keep);
    // Unwrapped into the new ring, oldest first.
    const int32_t first = std::min(keep, capacity_ - head_);
    if (keep > 0) {
        memmove(storage, At(0), first * kFrameBytes);
        memmove(storage + 2 * first, ring_, (keep - first) * kFrameBytes);
    }
    ring_ = storage;
    capacity_ = capacity;
    head_ = 0;
    size_ = keep;
}

void ReturnedFrames::Append(const short* interleaved, int32_t frames) {
    if (frames <= 0 || capacity_ == 0) return;
    if (frames > capacity_) {
        // Only the newest capacity_ frames can be kept.
        interleaved += 2 * (frames - capacity_);
        frames = capacity_;
    }
    // With capacity 8, 6 queued and 5 arriving, this drops 3, leaving exactly 5 free.
    if (size_ + frames > capacity_) Drop(size_ + frames - capacity_);
    // The free space starts just after the newest frame, and may wrap once.
    int32_t tail = head_ + size_;
    if (tail >= capacity_) tail -= capacity_;
    const int32_t first = std::min(frames, capacity_ - tail);
    memcpy(ring_ + 2 * tail, interleaved, first * kFrameBytes);
    memcpy(ring_, interleaved + 2 * first, (frames - first) * kFrameBytes);
    size_ += frames;
}

void ReturnedFrames::Play(float* left, float* right, int32_t frames) {
    if (frames <= 0) return;
    int32_t from = 0;  // first output frame that comes from the queue
    int32_t take = frames;
    if (size_ < frames) {
        // For 512 frames with 200 queued, 0 to 311 are silent and the queue starts at 312.
        from = frames - size_;
        take = size_;
        memset(left, 0, from * sizeof(float));  // +0.0f
        memset(right, 0, from * sizeof(float));
    }
    const int32_t first = std::min(take, capacity_ - head_);
    if (first > 0) ConvertFromS16(At(0), left + from, right + from, first);
    if (take > first) ConvertFromS16(ring_, left + from + first, right + from + first, take - first);
    // Comes after both conversions, since At(0) and first depend on the old head_.
    if (take > 0) Drop(take);
}
