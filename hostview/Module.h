// Loads Quillon.ae the way the host does and hands out effects.
#pragma once

#include <string>

#include "hostview/HostView.h"

namespace hv {

typedef AudioEffect**(HV_STDCALL* GetEffectFn)(AudioEffect** location);

// Full path of a file in the directory of the running program.
std::wstring BesideExe(const wchar_t* name);

struct Module {
    HMODULE dll = nullptr;
    GetEffectFn getEffect = nullptr;

    // LoadLibraryW on Quillon.ae beside the program, then "_GetEffect@4".
    bool Load();
    void Unload();
    // A new effect through GetEffect, with its one reference.
    AudioEffect* NewEffect();
};

// A 1040-byte state chunk: `path` and its terminator in 520 UTF-16 units, the rest zero.
struct Chunk {
    wchar_t units[520];
};
Chunk ChunkFor(const std::wstring& path);
// The same with the mark of the library's module `module` after the terminator, as the
// module saves it: "QMOD", the index as 16 bits little-endian, the index XOR 0xFFFF (left
// out when the path leaves no room for it).
Chunk ChunkFor(const std::wstring& path, int module);
// The same with, after the mark, the block that runs the DSP in a process of its own
// ("QPRC", 1, three zeros, the CRC-32 of those 8 bytes) when `ownProcess`.
Chunk ChunkFor(const std::wstring& path, int module, bool ownProcess);
// The same record asking for 24-bit samples when `bits` is 24: the depth block after the
// own-process block (or where that block would be), `unproven` in its flags.
Chunk ChunkFor(const std::wstring& path, int module, bool ownProcess, int bits,
               bool unproven = false);
// The CRC-32 (zlib's) of `n` bytes.
uint32_t Crc32(const void* data, size_t n);

// Restores `path` on `fx` through SetState with a 1040-byte chunk.
void Restore(AudioEffect* fx, const std::wstring& path);

// True while a library with this path is loaded in the process.
bool IsLoaded(const std::wstring& path);

}  // namespace hv
