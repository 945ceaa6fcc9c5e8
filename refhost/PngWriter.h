// Writes window screenshots as PNG through the Windows Imaging Component.
#pragma once

#include <cstdint>
#include <string>

namespace qh {

// `bgra` holds width * height 32-bit pixels (blue, green, red, unused), rows top to bottom,
// as a 32-bit DIB section gives them. The file gets 24-bit RGB. False, with `error` set,
// when WIC is missing or refuses.
bool WritePng(const std::wstring& path, const uint8_t* bgra, int width, int height,
              std::string& error);

}  // namespace qh
