/*
 * Packs optional blocks into the free space after the path in a fixed-size state record, and reads
 * them back. The module mark, the id block and the settings block sit at offsets computed from the
 * path length; the last two blocks are chained, each writer taking a byte offset and returning the
 * next free one. Writers do not check that the earlier blocks are there, but readers do, so blocks
 * must be written in record order: mark, id, settings, own-process, depth. No state is kept
 * between calls, and bounds are checked against kStateBytes, so `chunk` must always point to a
 * whole record.
 */
#include "effect/StateChunk.h"

#include <zlib.h>

#include <cstring>

namespace {

constexpr uint8_t kMark[4] = {'Q', 'M', 'O', 'D'};
constexpr uint8_t kIdMagic[4] = {'Q', 'S', 'I', 'D'};
constexpr uint8_t kSettingsMagic[4] = {'Q', 'S', 'E', 'T'};
constexpr uint8_t kStored = 0, kDeflated = 1;

void Put16(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}
// Relies on Put16 dropping all but the low 16 bits, so `v` goes in unmasked: 0x11223344 is stored
// as 44 33 22 11.
void Put32(uint8_t* at, uint32_t v) {
    Put16(at, v);
    Put16(at + 2, v >> 16);
}
uint32_t Get16(const uint8_t* at) {
    return at[0] | (at[1] << 8);
}
uint32_t Get32(const uint8_t* at) {
    return Get16(at) | (Get16(at + 2) << 16);
}

uint32_t Crc(const uint8_t* a, size_t an, const uint8_t* b = nullptr, size_t bn = 0) {
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, a, static_cast<uInt>(an));
    // The CRC runs on from `a` into `b` as if they were contiguous. The test matters for the
    // one-range calls: zlib's crc32 returns its initial value for a null buffer, which would
    // discard the CRC of `a`.
    if (bn) crc = crc32(crc, b, static_cast<uInt>(bn));
    return static_cast<uint32_t>(crc);
}

}  // namespace

void MarkModule(uint8_t* chunk, int32_t length, int index) {
    // At the longest path, 515 units, the mark starts at byte 1032 and its 8 bytes end exactly at
    // 1040. The index must fit 16 bits because Put16 would cut it; index 1 is stored as 01 00 FE
    // FF.
    if (length < 0 || length > kLongestMarkedPath || index < 0 || index > 0xFFFF) return;
    uint8_t* at = chunk + 2 * length + 2;
    memcpy(at, kMark, 4);
    const unsigned inverted = static_cast<unsigned>(index) ^ 0xFFFFu;
    Put16(at + 4, static_cast<unsigned>(index));
    Put16(at + 6, inverted);
}

bool HasModuleMark(const uint8_t* chunk, int32_t length) {
    if (length < 0 || length > kLongestMarkedPath) return false;
    const uint8_t* at = chunk + 2 * length + 2;
    if (memcmp(at, kMark, 4) != 0) return false;
    return (Get16(at + 4) ^ 0xFFFFu) == Get16(at + 6);
}

int MarkedModule(const uint8_t* chunk, int32_t length) {
    // The index lies 4 bytes into the mark, which starts at 2 * length + 2, hence the 6.
    return HasModuleMark(chunk, length) ? static_cast<int>(Get16(chunk + 2 * length + 6)) : 0;
}

bool WriteIdBlock(uint8_t* chunk, int32_t length, const uint8_t id[kSettingsIdSize]) {
    if (length < 0 || length > kLongestIdPath) return false;
    uint8_t* at = chunk + IdBlockAt(length);
    memcpy(at, kIdMagic, 4);
    memcpy(at + 4, id, kSettingsIdSize);
    // Covers the magic and the id, so both must be in place first.
    Put32(at + 12, Crc(at, 12));
    return true;
}

bool ReadIdBlock(const uint8_t* chunk, int32_t length, uint8_t id[kSettingsIdSize]) {
    if (length < 0 || length > kLongestIdPath || !HasModuleMark(chunk, length)) return false;
    const uint8_t* at = chunk + IdBlockAt(length);
    if (memcmp(at, kIdMagic, 4) != 0 || Get32(at + 12) != Crc(at, 12)) return false;
    memcpy(id, at + 4, kSettingsIdSize);
    return true;
}

bool WriteSettingsBlock(uint8_t* chunk, int32_t length, const char* entries, size_t size,
                        uint32_t items, int32_t* end, int32_t reserve) {
    // The sizes and the count are kept in 16-bit fields, so larger values are refused rather than
    // cut.
    if (length < 0 || length > kLongestIdPath || size > 0xFFFF || items > 0xFFFF) return false;
    const int32_t at = SettingsBlockAt(length);
    // Checked while still signed: a negative remainder cast to size_t would look like a huge room.
    // The next test protects payloadRoom from wrapping in the same way.
    if (reserve < 0 || kStateBytes - at < reserve) return false;
    const size_t room = static_cast<size_t>(kStateBytes - at - reserve);
    if (room < kSettingsHeaderBytes) return false;
    const size_t payloadRoom = room - kSettingsHeaderBytes;
    const uint8_t* payload = reinterpret_cast<const uint8_t*>(entries);
    size_t stored = size;
    uint8_t method = kStored;
    // Deflated when that is shorter: the entries are text, and mostly shrink to a third.
    uint8_t deflated[kStateBytes];
    // In: the buffer's capacity; out: the bytes produced. When the result does not fit the buffer,
    // compress2 fails and the entries stay as they are, to be judged by the size test below.
    uLongf deflatedSize = sizeof deflated;
    if (size > 0 &&
        compress2(deflated, &deflatedSize, payload, static_cast<uLong>(size), Z_BEST_COMPRESSION) ==
            Z_OK &&
        deflatedSize < size) {
        payload = deflated;
        stored = deflatedSize;
        method = kDeflated;
    }
    // The last refusal, before the first write, so false leaves both the record and `end`
    // untouched. With a path of 100 units and a reserve of 12, the block starts at 226 and
    // payloadRoom is 1040 - 226 - 12 - 16 = 786 bytes.
    if (stored > payloadRoom) return false;
    uint8_t* block = chunk + at;
    memcpy(block, kSettingsMagic, 4);
    block[4] = method;
    block[5] = 0;
    Put16(block + 6, static_cast<uint32_t>(stored));
    Put16(block + 8, static_cast<uint32_t>(size));
    Put16(block + 10, items);
    if (stored) memcpy(block + kSettingsHeaderBytes, payload, stored);
    // Comes last because it covers the finished 12 header bytes and the payload.
    Put32(block + 12, Crc(block, 12, block + kSettingsHeaderBytes, stored));
    *end = at + kSettingsHeaderBytes + static_cast<int32_t>(stored);
    return true;
}

bool ReadSettingsBlock(const uint8_t* chunk, int32_t length, Buffer<char>& entries,
                       uint32_t* items) {
    uint8_t id[kSettingsIdSize];
    // The id itself is not used here; the call serves to check the length, the mark and the id
    // block.
    if (!ReadIdBlock(chunk, length, id)) return false;
    const int32_t at = SettingsBlockAt(length);
    if (kStateBytes - at < kSettingsHeaderBytes) return false;
    const uint8_t* block = chunk + at;
    if (memcmp(block, kSettingsMagic, 4) != 0 || block[5] != 0) return false;
    const uint8_t method = block[4];
    const uint32_t stored = Get16(block + 6), size = Get16(block + 8);
    // Bounds the stored length before the CRC reads that many bytes; the length is not yet
    // verified at this point.
    if (stored > static_cast<uint32_t>(kStateBytes - at - kSettingsHeaderBytes)) return false;
    const uint8_t* payload = block + kSettingsHeaderBytes;
    if (Get32(block + 12) != Crc(block, 12, payload, stored)) return false;
    // Until here a failure leaves `entries` as the caller had it; a later one may leave it
    // changed. `items` is set only on success.
    entries.Clear();
    if (method == kStored) {
        if (size != stored || !entries.Append(reinterpret_cast<const char*>(payload), stored)) {
            return false;
        }
    } else if (method == kDeflated) {
        // The writer deflates only non-empty entries, so a zero length here cannot be its work.
        if (stored == 0 || size == 0) return false;
        char* out = entries.Extend(size);
        if (!out) return false;
        uLongf inflated = size;
        // `inflated` goes in as the capacity and comes back as the actual size, which must match
        // the header exactly; a shorter result is refused too.
        if (uncompress(reinterpret_cast<Bytef*>(out), &inflated, payload, stored) != Z_OK ||
            inflated != size) {
            return false;
        }
    } else {
        return false;
    }
    *items = Get16(block + 10);
    return true;
}

namespace {

const uint8_t kOwnProcessMagic[4] = {'Q', 'P', 'R', 'C'};

// The end of a settings block that checks (its magic, lengths and CRC; not inflated), or 0.
int32_t SettingsBlockEnd(const uint8_t* chunk, int32_t length) {
    // Needs a length that ReadIdBlock has accepted. Zero can stand for failure because a real end
    // is at least 26 + 16 = 42.
    const int32_t at = SettingsBlockAt(length);
    if (kStateBytes - at < kSettingsHeaderBytes) return 0;
    const uint8_t* block = chunk + at;
    if (memcmp(block, kSettingsMagic, 4) != 0 || block[5] != 0) return 0;
    const uint32_t stored = Get16(block + 6);
    if (stored > static_cast<uint32_t>(kStateBytes - at - kSettingsHeaderBytes)) return 0;
    if (Get32(block + 12) != Crc(block, 12, block + kSettingsHeaderBytes, stored)) return 0;
    return at + kSettingsHeaderBytes + static_cast<int32_t>(stored);
}

}  // namespace

int32_t WriteOwnProcessBlock(uint8_t* chunk, int32_t at) {
    // Returning `at` unchanged lets calls be chained without a test: from 242, this block ends at
    // 254 and a depth block after it at 266.
    if (at < 0 || kStateBytes - at < kOwnProcessBlockBytes) return at;
    uint8_t* block = chunk + at;
    memcpy(block, kOwnProcessMagic, 4);
    block[4] = 1;
    block[5] = block[6] = block[7] = 0;
    Put32(block + 8, Crc(block, 8));
    return at + kOwnProcessBlockBytes;
}

namespace {

// Where a marked record's own-process block starts, whether or not it has one: after its id
// block and its settings block when those check (where a settings block would start when it
// has none), or right after the mark in a record without an id block. -1 for a record
// without a mark.
int32_t OwnProcessBlockAt(const uint8_t* chunk, int32_t length) {
    if (length < 0 || length > kLongestMarkedPath || !HasModuleMark(chunk, length)) return -1;
    uint8_t id[kSettingsIdSize];
    // Also the way for paths of 508 to 515 units, too long for an id block. At 509 units the
    // offset is 1028 and 12 bytes just fit; from 510 on, TwelveByteBlockAt refuses for lack of
    // room.
    if (!ReadIdBlock(chunk, length, id)) {
        // A record a host made without settings: the block right after the mark.
        return IdBlockAt(length);
    }
    const int32_t end = SettingsBlockEnd(chunk, length);
    return end == 0 ? SettingsBlockAt(length) : end;
}

// Whether a block of the own-process shape (magic, the byte `value`, the byte `flags` when
// `flagged`, zeros, CRC-32) checks at `at`.
bool TwelveByteBlockAt(const uint8_t* chunk, int32_t at, const uint8_t magic[4], uint8_t value,
                       bool flagged) {
    // Also turns away the -1 that OwnProcessBlockAt gives for an unmarked record, so its result
    // can be passed in directly.
    if (at < 0 || kStateBytes - at < 12) return false;
    const uint8_t* block = chunk + at;
    return memcmp(block, magic, 4) == 0 && block[4] == value && (flagged || block[5] == 0) &&
           block[6] == 0 && block[7] == 0 && Get32(block + 8) == Crc(block, 8);
}

const uint8_t kDepthMagic[4] = {'Q', 'B', '2', '4'};
constexpr uint8_t kUnproven = 1;

}  // namespace

bool ReadOwnProcessBlock(const uint8_t* chunk, int32_t length) {
    return TwelveByteBlockAt(chunk, OwnProcessBlockAt(chunk, length), kOwnProcessMagic, 1, false);
}

int32_t WriteDepthBlock(uint8_t* chunk, int32_t at, bool unproven) {
    if (at < 0 || kStateBytes - at < kDepthBlockBytes) return at;
    uint8_t* block = chunk + at;
    memcpy(block, kDepthMagic, 4);
    block[4] = 24;
    block[5] = unproven ? kUnproven : 0;
    block[6] = block[7] = 0;
    Put32(block + 8, Crc(block, 8));
    return at + kDepthBlockBytes;
}

bool ReadDepthBlock(const uint8_t* chunk, int32_t length, bool* unproven) {
    int32_t at = OwnProcessBlockAt(chunk, length);
    if (at < 0) return false;
    // Steps over the own-process block only when it checks, matching a writer that left it out and
    // put the depth block in its place.
    if (TwelveByteBlockAt(chunk, at, kOwnProcessMagic, 1, false)) at += kOwnProcessBlockBytes;
    if (!TwelveByteBlockAt(chunk, at, kDepthMagic, 24, true)) return false;
    const uint8_t flags = chunk[at + 5];
    if ((flags & ~kUnproven) != 0) return false;  // a flag no writer sets
    // `unproven` may be null, and is left alone whenever the result is false.
    if (unproven) *unproven = (flags & kUnproven) != 0;
    return true;
}
