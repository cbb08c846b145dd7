// Fuzzes the relays' text handling: the lossy decoder, the form encoder, and the path, workspace and method rules.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "service_rules.h"
#include "text_codec.h"
#include "vault.h"

namespace {

// The path rule, written out independently of the relay's code.
bool path_allowed(std::string_view path) {
    // The part before the first '?', or the whole path when there is none.
    const std::string_view head = path.substr(0, path.find('?'));
    // "/login" must match exactly up to the query, but "/api/" is checked on the full path. For
    // example, "/login?x" passes and "/loginx" does not.
    if (head != "/login" && !starts_with(path, "/api/")) return false;
    // '%' is banned only before the query; the checks below cover the whole path, query included.
    if (head.find('%') != std::string_view::npos) return false;
    for (std::string_view bad : {"..", "//", "@", "\\"})
        if (path.find(bad) != std::string_view::npos) return false;
    // Only printable ASCII without space is allowed, so any byte of a multi-byte UTF-8 character
    // fails.
    for (unsigned char c : path)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

bool workspace_allowed(std::string_view w) {
    // 1 to 63 characters with no hyphen at either end. For example, "a-b" passes, "-ab" and "A"
    // fail.
    if (w.empty() || w.size() > 63 || w.front() == '-' || w.back() == '-') return false;
    for (char c : w)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower-case hex is not what the encoder writes
}

// Reverses the form encoding; false when the text is not what the encoder could have written.
bool form_decode(std::string_view encoded, brevlo::FormPairs& out) {
    // An empty encoding means no pairs at all; "=" would be one pair of two empty strings.
    if (encoded.empty()) return true;
    std::string name, value;
    std::string* field = &name;
    bool has_equals = false;
    // The loop runs one past the end with a made-up '&' so the last pair is flushed.
    for (std::size_t i = 0; i <= encoded.size(); ++i) {
        const char c = i < encoded.size() ? encoded[i] : '&';
        if (c == '&') {
            // A segment without '=' is refused, so "a&b=c" and an empty segment between two '&'
            // both fail.
            if (!has_equals) return false;
            out.emplace_back(std::move(name), std::move(value));
            name.clear();
            value.clear();
            field = &name;
            has_equals = false;
        } else if (c == '=') {
            // A second '=' within a pair could not come from the encoder, which would have escaped
            // it.
            if (has_equals) return false;
            has_equals = true;
            field = &value;
        } else if (c == '+') {
            field->push_back(' ');
        } else if (c == '%') {
            // Two characters must follow '%'. For example, "%4" at i = 0 has 0 + 2 >= 2 and fails,
            // while "%41" passes.
            if (i + 2 >= encoded.size()) return false;
            const int hi = hex_value(encoded[i + 1]), lo = hex_value(encoded[i + 2]);
            if (hi < 0 || lo < 0) return false;
            // For example, "%4A" gives 4 * 16 + 10 = 74.
            field->push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            field->push_back(c);
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string decoded = brevlo::decode_utf8_lossy(text);
    FUZZ_CHECK(brevlo::is_valid_utf8(decoded), "decoder output is valid UTF-8");
    if (brevlo::is_valid_utf8(text)) FUZZ_CHECK(decoded == text, "valid input decodes to itself");

    // Lines alternate names and values.
    brevlo::FormPairs pairs;
    // Lines alternate name and value; an odd last line is a name without a value and is dropped.
    // For example, "a\nb\nc" gives only the pair (a, b).
    std::size_t start = 0;
    std::string pending;
    bool have_name = false;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '\n') continue;
        std::string line(text.substr(start, i - start));
        start = i + 1;
        if (have_name) pairs.emplace_back(std::move(pending), std::move(line));
        else pending = std::move(line);
        have_name = !have_name;
    }
    const std::string encoded = brevlo::form_urlencode(pairs);
    for (unsigned char c : encoded) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        std::string_view("*-._+%=&").find(static_cast<char>(c)) != std::string_view::npos;
        FUZZ_CHECK(ok, "form output uses only A-Za-z0-9*-._+%=&");
    }
    brevlo::FormPairs back;
    // Decoding must succeed and give back exactly the pairs, so '&', '=', '+' and '%' in names or
    // values must come out escaped, with upper-case hex.
    FUZZ_CHECK(form_decode(encoded, back), "form output is well formed");
    FUZZ_CHECK(back == pairs, "form output decodes to the pairs");

    const auto url = brevlo::api_url(text);
    // The relay accepts a path exactly when the independent rule above does.
    FUZZ_CHECK(url.has_value() == path_allowed(text), "path rule");
    if (url) FUZZ_CHECK(*url == brevlo::service_api_endpoint() + std::string(text), "URL is endpoint + path");
    const auto workspace = brevlo::check_workspace(text);
    FUZZ_CHECK(workspace.has_value() == workspace_allowed(text), "workspace rule");
    if (workspace) {
        FUZZ_CHECK(*workspace == text, "workspace unchanged");
        FUZZ_CHECK(brevlo::workspace_origin(*workspace) == "https://" + std::string(text) + "." BREVLO_SERVICE_DOMAIN,
                   "tenant origin");
    }
    // Only these five exact upper-case names pass; "get" or "GET " fail.
    const bool method = text == "GET" || text == "POST" || text == "PUT" || text == "PATCH" || text == "DELETE";
    FUZZ_CHECK(brevlo::check_method(text) == method, "method rule");
    FUZZ_CHECK(brevlo::is_recording_path(text) == starts_with(text, "/api/recordings/"), "recording prefix");
    return 0;
}
