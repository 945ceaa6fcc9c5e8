/*
 * Reads and builds state records as raw bytes, and passes them to and from an effect or a file.
 * The blocks have no fixed place: they follow the path, so each reader first counts its units.
 * With a 20-unit path the id block starts at byte 50 and the settings block at 66.
 */
#include "abi/StateRecords.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "abi/HostProcess.h"
#include "hostview/Module.h"

namespace hv {

namespace {

// Low byte first: 0x1234 is stored as 34 12.
void Put16(Record& r, size_t at, uint32_t v) {
    r[at] = uint8_t(v);
    r[at + 1] = uint8_t(v >> 8);
}
void Put32(Record& r, size_t at, uint32_t v) {
    Put16(r, at, v);
    Put16(r, at + 2, v >> 16);
}

}  // namespace

// Stops at the first zero unit, or at 520 when there is none, so a record without a terminator
// must have 1040 bytes.
size_t PathUnits(const Record& r) {
    size_t n = 0;
    while (n < 520 && (r[2 * n] | r[2 * n + 1])) ++n;
    return n;
}

std::wstring IdOf(const Record& r) {
    const size_t at = 2 * PathUnits(r) + 10;
    // A path that leaves no room for the block gives an empty id instead of a read past the end.
    if (at + 16 > r.size() || memcmp(&r[at], "QSID", 4) != 0) return L"";
    std::wstring hex;
    for (int i = 0; i < 8; ++i) {
        wchar_t two[3];
        swprintf(two, 3, L"%02x", r[at + 4 + i]);
        hex += two;
    }
    return hex;
}

bool HasSettingsBlock(const Record& r) {
    const size_t at = 2 * PathUnits(r) + 26;
    return at + 16 <= r.size() && memcmp(&r[at], "QSET", 4) == 0;
}

// Passing an earlier result as `crc` continues it over more bytes, since the inversion on entry
// undoes the one on return.
uint32_t Crc32(const uint8_t* p, size_t n, uint32_t crc) {
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

Record WithSettings(const Record& base, const std::string& entries, int method, int stored,
                    int size, int count, uint8_t reserved) {
    Record r = base;
    const size_t at = 2 * PathUnits(r) + 26;
    // Clears the old entries too, so none remain behind shorter new ones.
    std::fill(r.begin() + at, r.end(), 0);
    memcpy(&r[at], "QSET", 4);
    r[at + 4] = uint8_t(method);
    r[at + 5] = reserved;
    Put16(r, at + 6, stored < 0 ? uint32_t(entries.size()) : uint32_t(stored));
    Put16(r, at + 8, size < 0 ? uint32_t(entries.size()) : uint32_t(size));
    Put16(r, at + 10, count < 0 ? 2u : uint32_t(count));
    const size_t n = std::min(entries.size(), r.size() - at - 16);
    memcpy(&r[at + 16], entries.data(), n);
    // Covers the length the block claims, cut to the record, so a test with a false `stored` still
    // gets a matching CRC.
    const size_t crcBytes =
        std::min<size_t>(stored < 0 ? entries.size() : size_t(stored), r.size() - at - 16);
    // Comes last, because it covers the 12 header bytes before it and then the entries.
    Put32(r, at + 12, Crc32(&r[at + 16], crcBytes, Crc32(&r[at], 12)));
    return r;
}

Record OwnProcessRecord(const std::wstring& path) {
    const Chunk c = ChunkFor(path, 0, true);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(c.units);
    return Record(b, b + 1040);
}

bool NamesOwnProcess(const Record& r) {
    static const uint8_t block[8] = {'Q', 'P', 'R', 'C', 1, 0, 0, 0};
    return std::search(r.begin(), r.end(), block, block + 8) != r.end();
}

void SaveRecord(const Record& r, const std::wstring& path) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD wrote = 0;
    WriteFile(f, r.data(), DWORD(r.size()), &wrote, nullptr);
    CloseHandle(f);
}

Record LoadRecord(const std::wstring& path) {
    const std::string text = ReadText(path);
    return Record(text.begin(), text.end());
}

Record Saved(OwnedEffect& e) {
    void* state = nullptr;
    EXPECT_EQ(HV(e.fx, GetState, &state), 1040);
    const uint8_t* b = static_cast<const uint8_t*>(state);
    return b ? Record(b, b + 1040) : Record(1040);
}

void Restore(OwnedEffect& e, const Record& r) {
    HV(e.fx, SetState, static_cast<const void*>(r.data()), 1040);
}

void ClickConfig(OwnedEffect& e) {
    // Makes index 1 below a button of the editor about to be created, not of an earlier one.
    e.ui.ForgetControls();
    HV(e.fx, CreateEditor, reinterpret_cast<void*>(0x10));
    HV(e.ui.buttons.at(1)->listener, OnClick, e.ui.buttons.at(1)->id);
    HV(e.fx, DestroyEditor);
    e.ui.watch.ReleaseAll();
}

}  // namespace hv
