// Z85 text encoding of binary keys (4 bytes -> 5 characters), as used for the per-start bridge key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevlo {

// Encodes `bytes`; nothing when its length is not a multiple of 4. 16 bytes give 20 characters.
std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes);

// Decodes Z85 text; nothing when the length is not a multiple of 5, a character is outside the
// alphabet, or a group exceeds 32 bits.
std::optional<std::vector<std::uint8_t>> z85_decode(std::string_view text);

}  // namespace brevlo
