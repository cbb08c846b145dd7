// The page's content-security policy text and its placement in a served document.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevlo {

// `policy` with each hash appended, after one blank, to the "script-src" directive's sources; every
// other directive stays as written. A policy without "script-src" comes back unchanged.
std::string policy_with_script_hashes(std::string_view policy, std::span<const std::string> hashes);

// The meta element that carries `policy` ("&" and '"' escaped for the attribute):
// <meta http-equiv="Content-Security-Policy" content="...">
std::string policy_meta_element(std::string_view policy);

// `document` with policy_meta_element(policy) inserted right after the opening <head ...> tag, so it is
// the head's first child and precedes every script and style. Tag names match case-insensitively
// ("<header>" is not "<head>"). Nothing when the document has no <head> tag.
std::optional<std::string> insert_policy_meta(std::string_view document, std::string_view policy);

// The texts of the document's inline scripts (<script> elements without a src attribute), exactly as
// written between the tags, in document order; comments are skipped.
std::vector<std::string_view> inline_script_texts(std::string_view document);

// Whether a document holds an opening <head> tag (the build refuses a document without one).
bool has_head_tag(std::string_view document);

}  // namespace brevlo
