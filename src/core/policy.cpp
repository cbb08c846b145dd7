// Content-security policy text: script hashes into "script-src", and the meta element in the document head.
#include "policy.h"

#include <cctype>

namespace brevlo {
namespace {

bool iequals_at(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    return true;
}

// Offset just past the '>' of the first opening <head> tag outside comments, or npos.
std::size_t head_tag_end(std::string_view doc) {
    std::size_t i = 0;
    while ((i = doc.find('<', i)) != std::string_view::npos) {
        if (doc.compare(i, 4, "<!--") == 0) {
            const auto close = doc.find("-->", i + 4);
            if (close == std::string_view::npos) return std::string_view::npos;
            i = close + 3;
            continue;
        }
        if (iequals_at(doc, i, "<head")) {
            const std::size_t after = i + 5;
            if (after < doc.size() && (doc[after] == '>' || doc[after] == '/' ||
                                       std::isspace(static_cast<unsigned char>(doc[after])))) {
                char quote = 0;
                for (std::size_t j = after; j < doc.size(); ++j) {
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
        }
        ++i;
    }
    return std::string_view::npos;
}

}  // namespace

std::string policy_with_script_hashes(std::string_view policy, std::span<const std::string> hashes) {
    std::string out;
    std::size_t start = 0;
    while (start <= policy.size()) {
        auto end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view directive = policy.substr(start, end - start);
        out.append(directive);
        std::string_view trimmed = directive;
        while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
        if (trimmed == "script-src" || trimmed.starts_with("script-src "))
            for (const auto& hash : hashes) out.append(" ").append(hash);
        if (end == policy.size()) break;
        out.push_back(';');
        start = end + 1;
    }
    return out;
}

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
    out.append(document.substr(0, at)).append(meta).append(document.substr(at));
    return out;
}

bool has_head_tag(std::string_view document) { return head_tag_end(document) != std::string_view::npos; }

}  // namespace brevlo
