/*
 * Writes a PNG image in memory: the signature, then IHDR, one IDAT holding all zlib-compressed
 * rows, and IEND. Each chunk is its length in big-endian, its four-letter type, its data, and a
 * CRC-32 over the type and the data.
 */
#include "setting_tool/win32/PngFile.h"

#include <zlib.h>

namespace {

void AppendBigEndian(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        // Most significant byte first; for example, 640 (0x00000280) is written as 00 00 02 80.
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

void AppendChunk(std::string& out, const char (&type)[5], const std::string& data) {
    AppendBigEndian(out, static_cast<uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    out += typed;
    // `crc32(0, Z_NULL, 0)` gives zlib's starting value. The CRC covers the type bytes and the
    // data, but not the length.
    const uLong crc = ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(typed.data()),
                              static_cast<uInt>(typed.size()));
    AppendBigEndian(out, static_cast<uint32_t>(crc));
}

}  // namespace

std::string EncodePngRgb(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb) {
    // Window pictures only: a limit well below what would overflow the sizes below.
    constexpr uint32_t kMaxSide = 16384;
    // A 16384 by 16384 image makes (49152 + 1) × 16384 = 805,322,752 raw bytes, which still fits a
    // 32-bit `uLong`.
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
        rgb.size() != static_cast<size_t>(width) * height * 3) {
        return {};
    }
    const size_t stride = static_cast<size_t>(width) * 3;
    std::string raw;
    raw.reserve((stride + 1) * height);
    for (uint32_t row = 0; row < height; ++row) {
        // Every row starts with its filter byte, so a row is stride + 1 bytes; for example, 2
        // pixels make 7.
        raw.push_back('\0');  // filter type "none"
        raw.append(reinterpret_cast<const char*>(rgb.data()) + row * stride, stride);
    }
    uLongf packedSize = ::compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    if (::compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                    reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                    Z_BEST_COMPRESSION) != Z_OK) {
        return {};
    }
    // `compress2` has set `packedSize` to the real compressed length, so the bound's spare bytes
    // are dropped.
    packed.resize(packedSize);

    std::string header;
    AppendBigEndian(header, width);
    AppendBigEndian(header, height);
    header += std::string{'\x08', '\x02', '\0', '\0', '\0'};  // 8 bits, RGB, deflate, none, none

    std::string png("\x89PNG\r\n\x1a\n", 8);
    AppendChunk(png, "IHDR", header);
    AppendChunk(png, "IDAT", packed);
    AppendChunk(png, "IEND", {});
    return png;
}
