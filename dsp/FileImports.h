// The Windows file functions a DSP library's table and GetProcAddress are served with
// (files/ServedFiles.h), as ImportRedirect.h serves them: this module's versions, which work
// on the calling library's own files, or call Windows' own for a call from anywhere else.
#pragma once

#include <cstddef>

struct ServedImport;

constexpr size_t kFileImportCount = 26;

// The functions, by name, with this module's version of each. [any thread]
const ServedImport* FileImports(size_t* count);
