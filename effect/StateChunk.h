// The effect's saved state: one 1040-byte record, 520 UTF-16LE units.
//
//   bytes 0 .. 2n-1      the DSP library's path, n units, none of them zero
//   bytes 2n, 2n+1       the terminator
//   bytes 2n+2 .. 2n+9   the module mark, when a DSP is chosen and n <= 515: "QMOD", the
//                        module index as 16 bits little-endian, then the index XOR 0xFFFF
//   the rest             no meaning; writers leave whatever was there
//
// Readers that know only the path stop at the terminator, so older builds read a marked
// record as the path and run module 0. A record without a valid mark (saved before marks,
// or with leftovers after the terminator) names module 0: leftovers cannot pass for a mark
// by chance, because the index must come twice, once inverted.
#pragma once

#include <cstdint>

constexpr int32_t kStateUnits = 520;
constexpr int32_t kStateBytes = kStateUnits * 2;
// The longest path that leaves room for the mark after its terminator.
constexpr int32_t kLongestMarkedPath = (kStateBytes - 10) / 2;  // 515

// Writes the mark for module `index` after the terminator of a path of `length` units, when
// it fits; otherwise nothing.
void MarkModule(uint8_t* chunk, int32_t length, int index);

// The module index a chunk whose path is `length` units long is marked with, or 0 when it
// carries no valid mark.
int MarkedModule(const uint8_t* chunk, int32_t length);
