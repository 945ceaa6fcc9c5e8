// Reading and writing a file whole, for the settings stores' files and the files a DSP
// keeps for itself. [any thread but the audio thread]
#pragma once

#include <windows.h>

#include "base/TextBuffer.h"

// Appends the file's bytes to `out`; false when it cannot be read or holds more than
// `largest` bytes (then `out` may hold part of it).
bool ReadWholeFile(const wchar_t* path, DWORD largest, Buffer<char>& out);

// Writes `n` bytes as the file's whole content: under a temporary name beside it
// ("<path>.partial"), moved into place, so that a reader never sees part of it and a failed
// write leaves the old file.
bool WriteWholeFile(const wchar_t* path, const void* bytes, size_t n);
