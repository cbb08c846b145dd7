// Value descriptions for argument errors, in the wording the page has always seen.
#include "json_describe.h"

#include <charconv>
#include <cstdio>

namespace brevlo {

std::string describe_null() { return "null"; }
std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
std::string describe_integer(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string describe_unsigned(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string describe_float(double value) { return "floating point `" + plain_decimal(value) + "`"; }
std::string describe_sequence() { return "sequence"; }
std::string describe_map() { return "map"; }

// `to_chars` in scientific form without a precision gives the shortest round-trip digits, for
// example 1234.5 -> "1.2345e+03". The sign is split off, the mantissa digits are joined without
// the point, and the exponent decides where the point goes.
std::string plain_decimal(double value) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    if (sci == "inf" || sci == "nan") return out + std::string(sci);  // never produced by JSON text
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // `from_chars` rejects a leading '+', so it is stripped first: "+03" becomes "03", which
    // parses to 3.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    if (exponent >= 0) {
        const auto int_len = static_cast<std::size_t>(exponent) + 1;
        // 1e2 gives digits "1", exponent 2 and int_len 3, so the digits are padded to "100" and
        // ".0" is added. Negative zero comes out as "-0.0".
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            // 1.2345e+03 gives digits "12345" and int_len 4, which yields "1234.5".
            out += digits.substr(0, int_len);
            out += '.';
            out += digits.substr(int_len);
        }
    } else {
        // 1.5e-7 gives "0.", then six zeros, then "15", which is "0.00000015".
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

// Each code point is decoded only to pick its escape. Printable characters are copied as their
// original bytes.
std::string describe_string(std::string_view utf8) {
    std::string out = "string \"";
    for (std::size_t i = 0; i < utf8.size();) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        // Decode one code point; the text is valid UTF-8 (the JSON reader checked it).
        std::uint32_t cp = byte;
        std::size_t len = 1;
        // The lead byte gives the sequence length: 0xF0 and up is four bytes, 0xE0 three, 0xC0
        // two, and anything lower is taken as one byte.
        if (byte >= 0xF0) { cp = byte & 0x07; len = 4; }
        else if (byte >= 0xE0) { cp = byte & 0x0F; len = 3; }
        else if (byte >= 0xC0) { cp = byte & 0x1F; len = 2; }
        // Stops at the end of the text if a sequence is cut short. `i += len` can then pass the
        // end, and the loop exits.
        for (std::size_t k = 1; k < len && i + k < utf8.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    char hex[16];
                    std::snprintf(hex, sizeof hex, "\\u{%x}", cp);
                    out += hex;
                } else {
                    out.append(utf8.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string describe_value(const nlohmann::json& value) { return describe_value_of(value); }

// invalid_type(describe_bool(true), "a string") gives "invalid type: boolean `true`, expected a
// string".
std::string invalid_type(std::string_view description, std::string_view expected) {
    std::string out = "invalid type: ";
    out += description;
    out += ", expected ";
    out += expected;
    return out;
}

}  // namespace brevlo
