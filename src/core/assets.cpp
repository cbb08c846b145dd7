// Embedded page files: exact-path lookup over the generated perfect-hash slots, Brotli decompression on
// every call, and serving a URL path with its fallbacks and the document's policy.
#include "assets.h"

#include <brotli/decode.h>

#include "policy.h"

namespace brevlo {

// Each byte is xored in and then multiplied, as FNV-1a does; the seed only changes the starting
// value, so the generator and this lookup must pass the same seed.
std::uint64_t asset_path_hash(std::uint64_t seed, std::string_view path) {
    std::uint64_t h = 0xcbf29ce484222325ull ^ seed;
    for (const char c : path) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    // FNV's low bits depend only on the low bits of the seed and the text: fold the high bits in, so every seed
    // gives the slot table's few low bits a different spread.
    return h ^ (h >> 32);
}

const AssetEntry* AssetTable::entry(std::string_view path) const {
    const auto& slots = data_->slot_index;
    if (slots.empty()) return nullptr;
    // The slot count is a power of two, so masking with size - 1 keeps the hash's low bits: with
    // 16 slots, a hash ending in 0x2B picks slot 11. An unknown path still lands on some slot,
    // which is why the stored path is compared below.
    const auto slot = slots[asset_path_hash(data_->seed, path) & (slots.size() - 1)];
    // A slot of -1 marks no entry; an index past the entry list is treated the same way.
    if (slot < 0 || static_cast<std::size_t>(slot) >= data_->entries.size()) return nullptr;
    const auto& entry = data_->entries[static_cast<std::size_t>(slot)];
    return entry.path == path ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> AssetTable::lookup(std::string_view path) const {
    const auto* found = entry(path);
    if (!found) return std::nullopt;
    return brotli_decompress(found->compressed());
}

std::vector<std::string> AssetTable::script_hashes(std::string_view document_path) const {
    std::vector<std::string> out(data_->script_hashes.begin(), data_->script_hashes.end());
    // Shared script hashes come first, then those of every document record with this exact path;
    // an unknown path gets only the shared ones.
    for (const auto& document : data_->documents)
        if (document.path == document_path) out.insert(out.end(), document.hashes.begin(), document.hashes.end());
    return out;
}

std::string AssetTable::document_policy(std::string_view document_path) const {
    return policy_with_script_hashes(data_->policy, script_hashes(document_path));
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    // Starts at four times the input plus 1024 bytes and doubles whenever the decoder asks for
    // more room: a 100-byte stream begins with 1424 bytes, then 2848.
    std::vector<std::uint8_t> out(stream.size() * 4 + 1024);
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    std::size_t written = 0;
    BrotliDecoderResult result;
    for (;;) {
        std::size_t available_out = out.size() - written;
        std::uint8_t* next_out = out.data() + written;
        // The decoder keeps its position in state between calls; next_out is rebuilt each round
        // because resize may move the buffer.
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        written = out.size() - available_out;
        // Any other result ends the loop, including NEEDS_MORE_INPUT for a truncated stream, which
        // is then refused below.
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
        out.resize(out.size() * 2);
    }
    BrotliDecoderDestroyInstance(state);
    // A stream that ends early, is damaged, or carries trailing bytes is no file of ours.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
    out.resize(written);
    return out;
}

std::string_view mime_for_path(std::string_view path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // Only a dot after the last slash starts an extension: "/v1.2/readme" has none. The comparison
    // is case-sensitive, so ".HTML" gets the default type.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    const auto ext = path.substr(dot);
    if (ext == ".html") return "text/html";
    if (ext == ".css") return "text/css";
    if (ext == ".js") return "text/javascript";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".md") return "text/markdown";
    if (ext == ".json") return "application/json";
    if (ext == ".png") return "image/png";
    return "application/octet-stream";
}

bool ServedAsset::is_document() const { return key.ends_with(".html"); }

ServeResult serve_path(const AssetTable& table, std::string_view url_path, bool accept_brotli) {
    ServeResult result;
    const auto not_found = [&] {
        result.error = "asset not found: " + std::string(url_path);
        return result;
    };
    std::string key;
    if (url_path.empty()) {
        key = "/index.html";
    } else {
        // "app.js" becomes "/app.js"; a path already starting with a slash is kept as given.
        if (!url_path.starts_with('/')) key = "/";
        key.append(url_path);
    }
    // One-time IPC tokens are the shell's; one it does not hold is simply unknown.
    if (key.starts_with("/.ipc/")) return not_found();

    const AssetEntry* entry = nullptr;
    // First match wins: "/docs" tries "/docs", "/docs.html", "/docs/index.html", then
    // "/index.html". The key becomes the candidate that answered, so the media type and policy
    // follow the served file, not the requested path.
    for (std::string candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        if (const auto* e = table.entry(candidate)) {
            entry = e;
            key = std::move(candidate);
            break;
        }
    }
    if (!entry) return not_found();

    ServedAsset asset;
    asset.key = key;
    asset.mime = std::string(mime_for_path(key));
    // Documents are always decompressed, even with accept_brotli, because the policy meta has to
    // be inserted into the plain text.
    if (asset.is_document()) {
        auto plain = brotli_decompress(entry->compressed());
        if (!plain) return not_found();
        auto with_policy = insert_policy_meta(
            std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()),
            table.document_policy(key));
        // Never serve a document without its policy.
        if (!with_policy) {
            result.error = "document has no <head>: " + key;
            return result;
        }
        asset.body.assign(with_policy->begin(), with_policy->end());
    } else if (accept_brotli) {
        asset.body.assign(entry->data, entry->data + entry->size);
        asset.brotli = true;
    } else {
        auto plain = brotli_decompress(entry->compressed());
        if (!plain) return not_found();
        asset.body = std::move(*plain);
    }
    result.asset = std::move(asset);
    return result;
}

}  // namespace brevlo
