// The file functions of the C runtime libraries a DSP imports from (msvcrt.dll, msvcr*.dll,
// ucrtbase.dll and its api-ms-win-crt-* names), served as ImportRedirect.h serves Windows'
// (files/ServedFiles.h). A runtime's streams and descriptors are its own, so each runtime
// gets versions of its own: up to kCrtRuntimes runtimes in a process, each known by the
// library that holds its functions; a DSP of a further one keeps its runtime's functions.
#pragma once

#include <windows.h>

#include <cstddef>

constexpr int kCrtRuntimes = 4;
constexpr size_t kCrtImports = 28;  // the served functions of one runtime

// A real function of a runtime and this module's version of it.
struct CrtImport {
    const void* real;
    void* ours;
};

// Whether a DSP's import of the library `name` is one from a C runtime.
bool IsCrtLibraryName(const char* name);

// The served functions of the runtime `imported` is, or forwards to (an api-ms-win-crt-*
// name), `kCrtImports` at most into `out`; their number, 0 for a library that holds none
// or a runtime past the last one served. The first time for a runtime, its functions are
// found (asking the loader). [ui thread] The caller serialises the calls.
size_t CrtImportsOf(HMODULE imported, CrtImport* out);

// The lowest and highest of this module's versions, for a search of a library's data.
void CrtImportRange(uintptr_t* lowest, uintptr_t* highest);
