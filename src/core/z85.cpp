// Z85: 4 bytes big-endian as 5 base-85 digits over a printable alphabet.
#include "z85.h"

#include <array>

namespace brevlo {
namespace {

constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

// Builds the reverse lookup at compile time: every byte value starts at -1 and each alphabet
// character gets its position. Decoding casts characters to unsigned char, so any input byte
// indexes the table safely.
constexpr std::array<int, 256> make_decoder() {
    std::array<int, 256> table{};
    for (auto& v : table) v = -1;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = int(i);
    return table;
}
constexpr auto kDecoder = make_decoder();

}  // namespace

std::optional<std::string> z85_encode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(bytes.size() / 4 * 5);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        // Packs the four bytes big-endian. For example, 00 00 01 00 gives 256.
        std::uint32_t value = (std::uint32_t(bytes[i]) << 24) | (std::uint32_t(bytes[i + 1]) << 16) |
                              (std::uint32_t(bytes[i + 2]) << 8) | std::uint32_t(bytes[i + 3]);
        char group[5];
        // Takes remainders from the last slot backwards, so the most significant base-85 digit
        // comes first. A value of 0 gives five copies of kAlphabet[0].
        for (int k = 4; k >= 0; --k) {
            group[k] = kAlphabet[value % 85];
            value /= 85;
        }
        out.append(group, 5);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> z85_decode(std::string_view text) {
    if (text.size() % 5 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 5 * 4);
    for (std::size_t i = 0; i < text.size(); i += 5) {
        std::uint64_t value = 0;
        for (std::size_t k = 0; k < 5; ++k) {
            const int digit = kDecoder[static_cast<unsigned char>(text[i + k])];
            if (digit < 0) return std::nullopt;
            value = value * 85 + std::uint64_t(digit);
        }
        if (value > 0xFFFFFFFFull) return std::nullopt;
        // Unpacks most significant byte first, which mirrors the packing in z85_encode.
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(value >> shift));
    }
    return out;
}

}  // namespace brevlo
