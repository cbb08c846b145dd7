// Pixel rules of the window icon and a PNG header check.
#include "icon_rules.h"

#include <algorithm>
#include <array>

namespace brevlo {
namespace {

// Reads four bytes as one big-endian unsigned value, which is the byte order PNG uses for chunk
// lengths, sizes and CRCs. `p` must point at four readable bytes.
std::uint32_t big_endian32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Computes the bitwise CRC-32 that PNG stores after each chunk, using the reflected polynomial, an
// all-ones start and a final inversion.
std::uint32_t crc32(std::span<const std::uint8_t> data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const auto byte : data) {
        crc ^= byte;
        // `0u - (crc & 1u)` is all ones when the low bit is set and zero otherwise, so the
        // polynomial is XORed in without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

}  // namespace

int icon_dimension(int system_metric) { return system_metric <= 0 ? 32 : system_metric; }

// The scan must finish before any write. A single non-zero alpha byte means the image already has
// alpha, and then it must stay untouched.
bool apply_mask_alpha(std::span<std::uint8_t> pixels, std::span<const std::uint8_t> mask) {
    const std::size_t count = pixels.size() / 4;
    for (std::size_t i = 0; i < count; ++i)
        if (pixels[i * 4 + 3] != 0) return false;
    // Bytes that do not fill a whole pixel are ignored. With 4 pixels and a 3-pixel mask, pixel 3
    // keeps alpha 0.
    const std::size_t both = std::min(count, mask.size() / 4);
    for (std::size_t i = 0; i < both; ++i) pixels[i * 4 + 3] = mask[i * 4] == 0 ? 255 : 0;
    return true;
}

void bgra_to_rgba(std::span<std::uint8_t> pixels) {
    // `i + 3 < size` stops before a partial trailing pixel, so a 10-byte buffer swaps only the
    // first two pixels.
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) std::swap(pixels[i], pixels[i + 2]);
}

std::string scan_lines_failure(int copied, int asked) {
    return "GetDIBits copied " + std::to_string(copied) + " of " + std::to_string(asked) + " scan lines";
}

std::optional<PngSize> png_size(std::span<const std::uint8_t> png) {
    static constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // signature, IHDR length (13), "IHDR", 13 data bytes, CRC
    if (png.size() < 8 + 4 + 4 + 13 + 4) return std::nullopt;
    if (!std::equal(kSignature.begin(), kSignature.end(), png.begin())) return std::nullopt;
    if (big_endian32(&png[8]) != 13 || std::string_view(reinterpret_cast<const char*>(&png[12]), 4) != "IHDR")
        return std::nullopt;
    // The CRC covers the chunk type and data (17 bytes from offset 12) and is stored right after
    // them, at offset 29.
    if (crc32(png.subspan(12, 4 + 13)) != big_endian32(&png[12 + 4 + 13])) return std::nullopt;
    // IHDR data starts at offset 16: the width, then the height.
    const PngSize size{big_endian32(&png[16]), big_endian32(&png[20])};
    if (size.width == 0 || size.height == 0) return std::nullopt;
    return size;
}

}  // namespace brevlo
