// A minimal PNG writer (8-bit RGB, stored deflate blocks) for window screenshots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qh {

// `rgb` holds width * height * 3 bytes, rows top to bottom. Returns the file's bytes.
std::vector<uint8_t> EncodePng(const std::vector<uint8_t>& rgb, int width, int height);

}  // namespace qh
