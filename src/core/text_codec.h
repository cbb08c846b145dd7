// Body encodings of the relays: the WHATWG form encoder and the lossy UTF-8 decoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevlo {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: "name=value" joined by "&", space as "+", every byte but
// ASCII letters, digits and "*-._" as %XX (upper-case hex).
std::string form_urlencode(const FormPairs& pairs);

// The bytes as UTF-8 with each maximal ill-formed subpart replaced by one U+FFFD; a leading BOM stays.
std::string decode_utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Appends the code point (at most U+10FFFF, no surrogate) as UTF-8.
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace brevlo
