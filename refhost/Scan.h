// `quillon-host scan FOLDER`: which of a folder's DSP libraries work, and what they are.
//
// Every `.dll` in the folder and its subfolders is looked at. A file that is no 32-bit
// Windows library is told apart by its headers alone; every other one is probed in a
// process of its own: quillon-dsp.exe in its probe mode (companion/Probe.h), which runs the
// library's modules on Quillon's own DSP code and reports as it goes, line by line, through a
// pipe (bridge/ProbeReport.h). The scan gives each entry the deadline Quillon gives it when a
// DSP runs in its own process (runner/Deadlines.h), ends a probe that misses one, and goes on
// with the library's next module in a new probe; a probe that ended by itself is a result
// too. A few probes run at a time.
//
// Nothing of the scan is left behind: each probe runs in a job object of its own that is
// ended with it (with whatever the DSP started), and keeps its APPDATA and TEMP in a folder
// of the scan's under the user's TEMP, removed once it has ended. The DSPs' settings stay in
// their probes' stores: the user's INI files and registry keys are read, never written.
#pragma once

#include <string>

namespace qh {

struct ScanOptions {
    std::wstring folder;
    std::wstring json;   // the results for machines; none when empty
    double seconds = 1;  // of test signal per module
};

// Scans, printing a progress line per library on stderr and the results table on stdout.
// The exit code: 0 when the scan finished (whatever the libraries did), 2 when the folder
// does not exist, 1 when the scan itself failed (no quillon-dsp.exe beside this program, a
// probe that cannot be started, a JSON file that cannot be written). [main thread]
int Scan(const ScanOptions& options);

// The folder this program lies in, where quillon-dsp.exe lies beside it.
std::wstring ProgramFolder();

}  // namespace qh
