#include "effect/StateChunk.h"

#include <cstring>

namespace {

constexpr uint8_t kMark[4] = {'Q', 'M', 'O', 'D'};

}  // namespace

void MarkModule(uint8_t* chunk, int32_t length, int index) {
    if (length < 0 || length > kLongestMarkedPath || index < 0 || index > 0xFFFF) return;
    uint8_t* at = chunk + 2 * length + 2;
    memcpy(at, kMark, 4);
    const unsigned inverted = static_cast<unsigned>(index) ^ 0xFFFFu;
    at[4] = static_cast<uint8_t>(index);
    at[5] = static_cast<uint8_t>(index >> 8);
    at[6] = static_cast<uint8_t>(inverted);
    at[7] = static_cast<uint8_t>(inverted >> 8);
}

int MarkedModule(const uint8_t* chunk, int32_t length) {
    if (length < 0 || length > kLongestMarkedPath) return 0;
    const uint8_t* at = chunk + 2 * length + 2;
    if (memcmp(at, kMark, 4) != 0) return 0;
    const unsigned index = at[4] | (at[5] << 8);
    const unsigned check = at[6] | (at[7] << 8);
    return (index ^ 0xFFFFu) == check ? static_cast<int>(index) : 0;
}
