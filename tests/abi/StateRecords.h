// The state record as the settings tests read and make it (docs/state-record.md): its id
// and settings blocks found and made anew, records kept in files, and an effect's record
// taken and given back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "abi/HostedEffect.h"

namespace hv {

using Record = std::vector<uint8_t>;

// The path's units before its terminator.
size_t PathUnits(const Record& r);
// The record's id block's id, as hex; empty without an id block.
std::wstring IdOf(const Record& r);
bool HasSettingsBlock(const Record& r);
// The record's CRC-32 (reflected, 0xEDB88320), as the tests compute it for blocks they make.
uint32_t Crc32(const uint8_t* p, size_t n, uint32_t crc = 0);
// The settings block made anew after the record's id block: `entries` stored as `method`,
// with the lengths and count given (the true ones where -1; two items for the count) and a
// CRC that checks.
Record WithSettings(const Record& base, const std::string& entries, int method, int stored = -1,
                    int size = -1, int count = -1, uint8_t reserved = 0);
// A record that names `path` (module 0) and runs it in a process of its own.
Record OwnProcessRecord(const std::wstring& path);
bool NamesOwnProcess(const Record& r);

// Records in files.
void SaveRecord(const Record& r, const std::wstring& path);
Record LoadRecord(const std::wstring& path);

// An effect's record, and one given back to it.
Record Saved(OwnedEffect& e);
void Restore(OwnedEffect& e, const Record& r);
// Clicks the DSP's Config in the effect's editor.
void ClickConfig(OwnedEffect& e);

}  // namespace hv
