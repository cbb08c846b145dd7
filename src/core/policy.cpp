// Content-security policy text: script hashes into "script-src", and the meta element in the document head.
#include "policy.h"

#include <cctype>

namespace brevlo {
namespace {

// Case-insensitive match of `word` at offset `at`. Only the text side is lowered, so `word` must
// be given in lower case, as every caller here does. For example, "<HEAD>" at 0 matches "<head".
bool iequals_at(std::string_view text, std::size_t at, std::string_view word) {
    // A tail shorter than the word cannot match, and this check keeps the loop inside `text`.
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    return true;
}

// Offset just past the '>' that closes the tag whose attributes start at `from` (quote-aware), or npos.
std::size_t tag_end(std::string_view doc, std::size_t from) {
    // Holds the quote character that opened the current attribute value, or 0 outside one. A '>'
    // inside quotes, as in title="a>b", does not end the tag.
    char quote = 0;
    for (std::size_t j = from; j < doc.size(); ++j) {
        const char c = doc[j];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return j + 1;
        }
    }
    return std::string_view::npos;
}

// True only when a tag name ends at `at`, on '>', '/' or whitespace. So "<head>" and "<head/>"
// count but "<header>" does not. It is false at the end of the document.
bool tag_name_ends(std::string_view doc, std::size_t at) {
    return at < doc.size() && (doc[at] == '>' || doc[at] == '/' || std::isspace(static_cast<unsigned char>(doc[at])));
}

// Whether the attributes text (between the tag name and '>') names a src attribute.
bool has_src_attribute(std::string_view attrs) {
    std::size_t i = 0;
    while (i < attrs.size()) {
        while (i < attrs.size() && (std::isspace(static_cast<unsigned char>(attrs[i])) || attrs[i] == '/')) ++i;
        const std::size_t name_start = i;
        while (i < attrs.size() && attrs[i] != '=' && attrs[i] != '>' && attrs[i] != '/' &&
               !std::isspace(static_cast<unsigned char>(attrs[i])))
            ++i;
        const auto name = attrs.substr(name_start, i - name_start);
        // Exactly three letters, compared case-insensitively, so "srcset" and "data-src" do not
        // count while "SRC" does.
        if (name.size() == 3 && iequals_at(name, 0, "src")) return true;
        while (i < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
        // Values are skipped whole, so a quoted value such as data-x="a src b" is never read as
        // attribute names.
        if (i < attrs.size() && attrs[i] == '=') {
            ++i;
            while (i < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[i]))) ++i;
            if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
                const char q = attrs[i++];
                while (i < attrs.size() && attrs[i] != q) ++i;
                // Steps past the closing quote. With no closing quote, i lands past the end, which
                // still ends the outer loop.
                ++i;
            } else {
                while (i < attrs.size() && !std::isspace(static_cast<unsigned char>(attrs[i])) && attrs[i] != '>') ++i;
            }
        }
        // A character that neither a name nor a value consumed, such as '>', is stepped over so
        // every pass advances.
        if (name.empty() && i == name_start) ++i;
    }
    return false;
}

// Offset just past the '>' of the first opening <head> tag outside comments, or npos.
std::size_t head_tag_end(std::string_view doc) {
    std::size_t i = 0;
    while ((i = doc.find('<', i)) != std::string_view::npos) {
        // Comments are skipped whole, so a "<head>" inside one is ignored. An unclosed comment
        // hides the rest of the document, giving npos.
        if (doc.compare(i, 4, "<!--") == 0) {
            const auto close = doc.find("-->", i + 4);
            if (close == std::string_view::npos) return std::string_view::npos;
            i = close + 3;
            continue;
        }
        if (iequals_at(doc, i, "<head")) {
            const std::size_t after = i + 5;
            // A "<head" whose tag never closes yields npos here without searching further.
            if (tag_name_ends(doc, after)) return tag_end(doc, after);
        }
        // Anything else, such as "<header>" or "<html>", moves on one byte.
        ++i;
    }
    return std::string_view::npos;
}

}  // namespace

// The views point into `doc`, which must outlive the returned vector.
std::vector<std::string_view> inline_script_texts(std::string_view doc) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while ((i = doc.find('<', i)) != std::string_view::npos) {
        if (doc.compare(i, 4, "<!--") == 0) {
            const auto close = doc.find("-->", i + 4);
            // An unclosed comment ends the scan, keeping the scripts found before it.
            if (close == std::string_view::npos) break;
            i = close + 3;
            continue;
        }
        // "<script" is 7 bytes, so i + 7 is the first byte after the tag name.
        if (iequals_at(doc, i, "<script") && tag_name_ends(doc, i + 7)) {
            const auto open_end = tag_end(doc, i + 7);
            if (open_end == std::string_view::npos) break;
            // The element's text runs to the first "</script", whatever it holds.
            std::size_t close = open_end;
            while (close < doc.size() && !(doc[close] == '<' && iequals_at(doc, close, "</script"))) ++close;
            // The attribute text runs from after the name to just before '>'. For `<script
            // src="a.js">` at 0, open_end is 19 and this passes substr(7, 11), which is `
            // src="a.js"`.
            if (!has_src_attribute(doc.substr(i + 7, open_end - 1 - (i + 7))))
                out.push_back(doc.substr(open_end, close - open_end));
            // The scan resumes at "</script", or at the end when there is none (the text then runs
            // to the end), so a script's text is never scanned for tags.
            i = close;
            continue;
        }
        ++i;
    }
    return out;
}

// Matching is case-sensitive and trims only leading spaces. Every directive that matches gets the
// hashes. For example, "default-src 'self'; script-src 'self'" with hash H becomes "default-src
// 'self'; script-src 'self' H". An empty policy comes back empty.
std::string policy_with_script_hashes(std::string_view policy, std::span<const std::string> hashes) {
    std::string out;
    std::size_t start = 0;
    // Using `<=` lets a trailing ';' yield a final empty directive, so "a;" comes back as "a;":
    // "a" is appended, then ';', then the empty tail.
    while (start <= policy.size()) {
        auto end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view directive = policy.substr(start, end - start);
        out.append(directive);
        std::string_view trimmed = directive;
        while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
        if (trimmed == "script-src" || trimmed.starts_with("script-src "))
            for (const auto& hash : hashes) out.append(" ").append(hash);
        // Stopping at the last directive avoids adding a ';' the input lacked.
        if (end == policy.size()) break;
        out.push_back(';');
        start = end + 1;
    }
    return out;
}

// Only '&' and '"' are escaped, since the value sits in a double-quoted attribute; '<' and '>'
// pass through as written.
std::string policy_meta_element(std::string_view policy) {
    std::string out = R"(<meta http-equiv="Content-Security-Policy" content=")";
    for (const char c : policy) {
        if (c == '&') out += "&amp;";
        else if (c == '"') out += "&quot;";
        else out.push_back(c);
    }
    out += "\">";
    return out;
}

std::optional<std::string> insert_policy_meta(std::string_view document, std::string_view policy) {
    const auto at = head_tag_end(document);
    if (at == std::string_view::npos) return std::nullopt;
    std::string out;
    const auto meta = policy_meta_element(policy);
    out.reserve(document.size() + meta.size());
    // The meta goes exactly at head_tag_end's offset, and the reserve above sizes the result to
    // the document plus the meta.
    out.append(document.substr(0, at)).append(meta).append(document.substr(at));
    return out;
}

// This uses the same search as insert_policy_meta, so it is true exactly when that call returns a
// value.
bool has_head_tag(std::string_view document) { return head_tag_end(document) != std::string_view::npos; }

}  // namespace brevlo
