// The check a DSP passes before it is handed 24-bit samples, asked of a probe process: the
// module's editor asks it when the user turns 24-bit samples on (and again when the Config
// dialog of a DSP not shown to take them closes), and the reference host for `--bits 24`.
// The probe (companion/Probe.h, `--depth` mode) runs it on Quillon's own DSP code, its dialogs
// closed as a scan closes them; each of its entries has the deadline Quillon gives it in a
// process of its own (runner/Deadlines.h), and a probe that misses one is ended.
#pragma once

#include <cstddef>

#include "depth/DepthVerdict.h"

// What the check finds for module `index` of the library `path`, run with the settings
// `settings` (`length` bytes of the settings store's text, as a companion gets them; none
// when null). `program` is quillon-dsp.exe. Blocks the calling thread for the check (a few
// seconds), answering the messages other threads send it. [ui thread]
depth::Finding CheckDepth(const wchar_t* program, const wchar_t* path, int index,
                          const char* settings, size_t length);
