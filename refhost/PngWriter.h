// Writes window screenshots as PNG through the Windows Imaging Component.
#pragma once

#include <cstdint>
#include <string>

namespace qh {

// `bgra` holds width * height 32-bit pixels (blue, green, red, unused), rows top to bottom,
// as a 32-bit DIB section gives them. The file gets 24-bit RGB, and appears under its name
// only when complete (see OutputFile). False, with `error` set and no file made, when WIC
// is missing or refuses or the file cannot be written.
bool WritePng(const std::wstring& path, const uint8_t* bgra, int width, int height,
              std::string& error);

}  // namespace qh
