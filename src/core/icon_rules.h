// The window icon's pixel rules, kept as pure functions: icon size from the system metric, colour
// bitmaps without alpha taking alpha from the mask, BGRA -> RGBA, the failure texts, and a PNG header check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace brevlo {

// The large-icon size the system reports; 0 or below becomes 32.
int icon_dimension(int system_metric);

// When every pixel's alpha byte (byte 3 of 4) is 0, sets alpha to 255 where the mask's first byte for
// that pixel is 0 and to 0 elsewhere, over as many pixels as both buffers hold (4 bytes per pixel in
// both). Returns whether the mask was applied (false: the image already had alpha, nothing changed).
bool apply_mask_alpha(std::span<std::uint8_t> pixels, std::span<const std::uint8_t> mask);

// Swaps bytes 0 and 2 of every 4-byte pixel (blue, green, red, alpha -> red, green, blue, alpha).
void bgra_to_rgba(std::span<std::uint8_t> pixels);

// Failure texts of reading the icon.
inline constexpr const char* kMonochromeIcon = "monochrome icons are not supported";
// "GetDIBits copied {copied} of {asked} scan lines"
std::string scan_lines_failure(int copied, int asked);

// Width and height from a PNG's signature and IHDR chunk (CRC checked); nothing when the bytes are
// not a PNG or the header is damaged. A cheap check only: full decoding is the toolkit's.
struct PngSize {
    std::uint32_t width;
    std::uint32_t height;
};
std::optional<PngSize> png_size(std::span<const std::uint8_t> png);

}  // namespace brevlo
