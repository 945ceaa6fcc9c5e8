// The effect's saved state: one 1040-byte record, 520 UTF-16LE units.
//
//   bytes 0 .. 2n-1      the DSP library's path, n units, none of them zero
//   bytes 2n, 2n+1       the terminator
//   bytes 2n+2 .. 2n+9   the module mark, when a DSP is chosen and n <= 515: "QMOD", the
//                        module index as 16 bits little-endian, then the index XOR 0xFFFF
//   bytes 2n+10 .. 2n+25 the id block, after a mark, when n <= 507: "QSID", the effect's
//                        settings id (8 bytes), the CRC-32 of those 12 bytes (little-endian)
//   bytes 2n+26 ...      the settings block, after an id block, when the settings fit:
//                          +0   "QSET"
//                          +4   how the entries are stored: 0 as they are, 1 zlib
//                          +5   0
//                          +6   L, the bytes stored (16 bits little-endian)
//                          +8   E, the entries' bytes (as they are, or once inflated)
//                          +10  C, the count of sections and values in them
//                          +12  the CRC-32 of the 12 bytes before it and the L bytes after
//                          +16  the L bytes: the entries (SettingsTable's text, UTF-8)
//   then                 the own-process block, after the settings block (or where it
//                        would start, when there is none; right after the mark in a record
//                        without an id block), for a DSP chosen to run in a process of its
//                        own: "QPRC", 1, three zeros, the CRC-32 of those 8 bytes
//                        (little-endian)
//   then                 the depth block, after the own-process block when there is one
//                        that checks (else where that block would start), for a DSP chosen
//                        to get 24-bit samples: "QB24", 24, its flags (bit 0: the check saw
//                        the DSP change nothing at either depth), two zeros, the CRC-32 of
//                        those 8 bytes (little-endian)
//   the rest             no meaning; writers leave whatever was there, or zeros after the
//                        blocks
//
// Readers that know only the path stop at the terminator, so older builds read a marked
// record as the path and run module 0. A record without a valid mark (saved before marks,
// or with leftovers after the terminator) names module 0: leftovers cannot pass for a mark
// by chance, because the index must come twice, once inverted. Each later block is
// optional and checked whole (its magic, lengths, CRC, and for the settings that they
// inflate to E bytes and hold C items); a block that does not check is read as absent, and
// no reader looks past the record's 1040 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/TextBuffer.h"

constexpr int32_t kStateUnits = 520;
constexpr int32_t kStateBytes = kStateUnits * 2;
// The longest path that leaves room for the mark after its terminator.
constexpr int32_t kLongestMarkedPath = (kStateBytes - 10) / 2;  // 515
constexpr int32_t kIdBlockBytes = 16;
constexpr int32_t kSettingsHeaderBytes = 16;
// The longest path that leaves room for the id block after the mark.
constexpr int32_t kLongestIdPath = (kStateBytes - 10 - kIdBlockBytes) / 2;  // 507
constexpr size_t kSettingsIdSize = 8;

// Writes the mark for module `index` after the terminator of a path of `length` units, when
// it fits; otherwise nothing.
void MarkModule(uint8_t* chunk, int32_t length, int index);

// The module index a chunk whose path is `length` units long is marked with, or 0 when it
// carries no valid mark.
int MarkedModule(const uint8_t* chunk, int32_t length);

// Whether the chunk carries a valid mark.
bool HasModuleMark(const uint8_t* chunk, int32_t length);

// Writes the id block after the mark when it fits (false: it does not).
bool WriteIdBlock(uint8_t* chunk, int32_t length, const uint8_t id[kSettingsIdSize]);
// The id of a record with a valid mark and a valid id block; false otherwise.
bool ReadIdBlock(const uint8_t* chunk, int32_t length, uint8_t id[kSettingsIdSize]);

// Writes the settings block for `entries` (`items` sections and values) after the id block,
// deflated when that is shorter, when it fits; false (nothing written) when it does not.
// The end of what was written goes to `end`.
// `reserve` bytes after it are kept free (for the own-process block).
bool WriteSettingsBlock(uint8_t* chunk, int32_t length, const char* entries, size_t size,
                        uint32_t items, int32_t* end, int32_t reserve = 0);
// The entries of a record whose id block checks and whose settings block checks; false
// otherwise. `items` is what the block says they count.
bool ReadSettingsBlock(const uint8_t* chunk, int32_t length, Buffer<char>& entries,
                       uint32_t* items);

constexpr int32_t kOwnProcessBlockBytes = 12;
// Writes the own-process block at byte `at` when it fits; the end of what was written (`at`
// when nothing was).
int32_t WriteOwnProcessBlock(uint8_t* chunk, int32_t at);
// Whether a marked record carries an own-process block that checks: after its id block
// and its settings block when those check (where a settings block would start when it has
// none), or right after the mark in a record without an id block. A record without one
// runs its DSP in the host's process.
bool ReadOwnProcessBlock(const uint8_t* chunk, int32_t length);

constexpr int32_t kDepthBlockBytes = 12;
// Writes the depth block (24 bits; `unproven`: the check saw the DSP change nothing at either
// depth) at byte `at` when it fits; the end of what was written (`at` when nothing was).
int32_t WriteDepthBlock(uint8_t* chunk, int32_t at, bool unproven);
// Whether a marked record asks for 24-bit samples: a depth block that checks after its
// own-process block (where that block would start, when it has none). A record without one,
// or with one that does not check, plays 16 bits. `unproven` gets the block's flag.
bool ReadDepthBlock(const uint8_t* chunk, int32_t length, bool* unproven);

// Where the blocks after a path of `length` units start: the id block and the settings block.
inline int32_t IdBlockAt(int32_t length) {
    return 2 * length + 10;
}
inline int32_t SettingsBlockAt(int32_t length) {
    return 2 * length + 10 + kIdBlockBytes;
}
