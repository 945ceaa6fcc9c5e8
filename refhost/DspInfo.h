// What a Winamp DSP library says of itself, read the way a host lists DSPs for the user:
// its header's description and the description of each module its getter hands out.
#pragma once

#include <string>
#include <vector>

namespace qh {

struct DspInfo {
    std::string header;                // UTF-8
    std::vector<std::string> modules;  // by index, UTF-8
};

// Loads the library, asks its header for modules 0, 1, ... until none (at most 256), and
// frees it again. Calls into it under an exception frame of the calling thread. False, with
// what went wrong in `error`, for a file that is no Winamp DSP library or one that faulted.
bool ReadDspInfo(const std::wstring& path, DspInfo& info, std::string& error);

}  // namespace qh
