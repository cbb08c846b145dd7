// The page files embedded in the program (Brotli streams) and how a request path is served from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevlo {

// One embedded file: its path ("/app.js") and its complete Brotli stream.
struct AssetEntry {
    std::string_view path;
    const std::uint8_t* data;
    std::size_t size;
    std::span<const std::uint8_t> compressed() const { return {data, size}; }
};

// A document's own inline-script hashes (the per-document map; "/index.html" has none).
struct DocumentScripts {
    std::string_view path;
    std::span<const std::string_view> hashes;
};

// The generated tables an AssetTable reads. `slot_index` is an open-addressing table of entry indices
// (-1 = empty), sized a power of two, keyed by asset_path_hash(seed, path).
struct AssetData {
    std::span<const AssetEntry> entries;           // in the table's order (the fixed file list)
    std::span<const std::int16_t> slot_index;      // perfect-hash slots -> index into entries, -1 empty
    std::uint64_t seed;                            // hash key of the slot table
    std::span<const std::string_view> script_hashes;  // "'sha256-…'" of every .js file, sorted ascending
    std::string_view policy;                       // the page's content-security policy, without script hashes
    std::span<const DocumentScripts> documents = {};  // every .html file, with its inline-script hashes
};

// 64-bit FNV-1a over the path, started from `seed`, its high half folded into the low. The generator and the
// lookup share it.
std::uint64_t asset_path_hash(std::uint64_t seed, std::string_view path);

// Read-only view over generated asset data; every member is safe to call from any thread at once.
class AssetTable {
public:
    explicit AssetTable(const AssetData& data) : data_(&data) {}

    // The file's plain bytes, decompressed anew on every call (the copy is the caller's);
    // nothing when no entry has exactly this path.
    std::optional<std::vector<std::uint8_t>> lookup(std::string_view path) const;
    // Whether an entry has exactly this path (no decompression, no allocation).
    bool contains(std::string_view path) const { return entry(path) != nullptr; }
    // The entry with exactly this path, or null (constant time, no allocation).
    const AssetEntry* entry(std::string_view path) const;
    // Every (path, compressed bytes) pair, in the table's order.
    std::span<const AssetEntry> entries() const { return data_->entries; }
    // The nine script hashes, then the hashes of the document's own inline scripts (none here).
    std::vector<std::string> script_hashes(std::string_view document_path) const;
    // The policy without script hashes; document_policy() is what a document is served with.
    std::string_view base_policy() const { return data_->policy; }
    // The policy with script_hashes(document_path) appended to "script-src".
    std::string document_policy(std::string_view document_path) const;

private:
    const AssetData* data_;
};

// The thirteen page files built into the program. Defined only in the generated library `brevlo_assets`
// (link it to use this); the table lives for the whole process.
const AssetTable& embedded_assets();

// A served answer for the page scheme.
struct ServedAsset {
    std::string key;                  // the table path that answered ("/index.html" for the fallback)
    std::string mime;                 // "text/html", "text/css", "text/javascript", "image/svg+xml", ...
    std::vector<std::uint8_t> body;   // plain bytes (for a document: the policy meta already inserted)
    bool brotli = false;              // true only when accept_brotli was asked and the body is the stream
    bool is_document() const;         // key ends in ".html"
};

struct ServeResult {
    std::optional<ServedAsset> asset;  // set on success
    std::string error;                 // otherwise: "asset not found: {path}" (or a document without <head>)
};

// Serves a URL path of the page origin (as QUrl::path() gives it: "" or starting with "/"):
//  "" -> "/index.html"; else key = path with a leading slash; try key, key + ".html",
//  key + "/index.html", then "/index.html" (so unknown paths get the document).
//  Paths under "/.ipc/" are never assets and never fall back: they fail with "asset not found: {path}"
//  (the shell answers its live one-time tokens itself before calling this).
//  A document gets <meta http-equiv="Content-Security-Policy" content="{document_policy}"> as the first
//  child of its <head>. With accept_brotli, non-documents come back as their compressed stream.
// Answer a failure as 404 (QWebEngineUrlRequestJob::UrlNotFound).
ServeResult serve_path(const AssetTable& table, std::string_view url_path, bool accept_brotli = false);

// Media type from the path's extension: .html text/html, .css text/css, .js text/javascript,
// .svg image/svg+xml, .md text/markdown, .json application/json, .png image/png, else application/octet-stream.
std::string_view mime_for_path(std::string_view path);

// Decompresses one complete Brotli stream; nothing when the stream is damaged or incomplete.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);

}  // namespace brevlo
