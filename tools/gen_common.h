// Small helpers the build-time generators share: reading files and writing C++ byte arrays.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace brevlo::gen {

// Status 1 makes the build step that ran the generator fail.
[[noreturn]] inline void die(const std::string& message) {
    std::fprintf(stderr, "generator: %s\n", message.c_str());
    std::exit(1);
}

inline std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::string read_or_die(const std::string& path) {
    auto text = read_file(path);
    if (!text) die("cannot read " + path);
    return *text;
}

// A C++ string literal holding `text` exactly (raw-safe escaping, split into chunks).
inline std::string cpp_string_literal(std::string_view text) {
    std::string out = "\"";
    std::size_t column = 0;
    for (const unsigned char c : text) {
        // A new chunk starts once more than 100 input bytes are on the line; adjacent literals
        // concatenate, so the text is unchanged.
        if (column > 100) {
            out += "\"\n    \"";
            column = 0;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += char(c);
        } else {
            char buf[8];
            // Always three octal digits, so a following digit character cannot be read as part of
            // the escape.
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
        ++column;
    }
    return out + "\"";
}

// "static const std::uint8_t {name}[] = { ... };"
inline std::string cpp_byte_array(std::string_view name, std::string_view bytes) {
    std::string out = "alignas(16) static const std::uint8_t " + std::string(name) + "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // 24 values to a line.
        if (i % 24 == 0) out += "\n    ";
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
        out += ',';
    }
    // An empty input still gets one zero element, since a zero-length array is not valid C++.
    if (bytes.empty()) out += "0";
    return out + "\n};\n";
}

inline void write_if_changed(const std::string& path, const std::string& text) {
    // Identical output is not rewritten, so the file's timestamp stays and its dependents are not
    // rebuilt.
    if (auto old = read_file(path); old && *old == text) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) die("cannot write " + path);
    out << text;
    // Checks the flush too, so a write error that the stream reports only on flush still stops the
    // generator.
    if (!out.flush()) die("cannot write " + path);
}

}  // namespace brevlo::gen
