#pragma once
// Pictures as PNG files: 8-bit RGB, not interlaced, every row stored unfiltered and the whole
// compressed with zlib. Enough for window pictures, which compress well as they are.
#include <cstdint>
#include <string>
#include <vector>

// The file's bytes for `rgb`: `height` rows of `width` pixels, three bytes each, top row first.
// Empty when the sizes do not match the pixels or the compression fails.
std::string EncodePngRgb(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb);
