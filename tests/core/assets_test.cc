// Embedded page files: exact lookups, the serving fallbacks, damaged or missing data, and the generator's
// refusals.
#include <gtest/gtest.h>
#include <brotli/encode.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "assets.h"

using namespace brevlo;
namespace fs = std::filesystem;

namespace {

// Returns the whole file as binary text.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Creates parent directories first so nested paths such as "img/x" can be written.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Turns bytes into a string so bodies compare and print as text.
std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The paths the embedded table must hold, in the order it lists them.
const char* const kPageFiles[] = {"/index.html", "/app.css",    "/app.js",         "/api.js",
                                  "/phone.js",   "/call-media.js", "/callkit.js", "/demo.js",
                                  "/admin.js",   "/tour.js",    "/img/symbol.svg", "/vendor/sip.min.js",
                                  "/vendor/README.md"};

}  // namespace

TEST(Assets, DamagedOrMissingData) {
    // A one-entry table without a document: nothing falls back, and the request fails.
    const std::string plain = "body{}";
    // BrotliEncoderMaxCompressedSize gives an upper bound on the output size.
    // BrotliEncoderCompress then overwrites `size` with the real length (quality 5, window 22,
    // text mode), and the buffer is trimmed to that length.
    std::string stream(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
    std::size_t size = stream.size();
    ASSERT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, plain.size(),
                                      reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(stream.data())));
    stream.resize(size);
    // Drops the final byte so the stream ends early.
    const std::string cut = stream.substr(0, stream.size() - 1);
    const AssetEntry entries[] = {
        {"/app.css", reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()},
        {"/cut.css", reinterpret_cast<const std::uint8_t*>(cut.data()), cut.size()},
    };
    // Four slots, -1 meaning empty, each other value an index into `entries`. A path's slot is the
    // low two bits of asset_path_hash(0, path). The ASSERT refuses a fixture where both paths land
    // in one slot.
    std::vector<std::int16_t> slots(4, -1);
    slots[asset_path_hash(0, "/app.css") & 3] = 0;
    ASSERT_EQ(slots[asset_path_hash(0, "/cut.css") & 3], -1) << "fixture needs distinct slots";
    slots[asset_path_hash(0, "/cut.css") & 3] = 1;
    const AssetData data{entries, slots, 0, {}, "default-src 'self'", {}};
    const AssetTable table(data);

    EXPECT_EQ(text(*table.lookup("/app.css")), plain);
    // A truncated stream does not decompress fully, so lookup yields nothing rather than partial
    // text.
    EXPECT_FALSE(table.lookup("/cut.css"));  // a stream that ends early is no file
    // Lookups need the leading slash.
    EXPECT_FALSE(table.lookup("app.css"));
    // Without a document entry, unknown paths have nothing to fall back to. The error text echoes
    // the requested path, even when it is empty.
    const auto served = serve_path(table, "/missing");
    EXPECT_FALSE(served.asset);
    EXPECT_EQ(served.error, "asset not found: /missing");
    EXPECT_EQ(serve_path(table, "").error, "asset not found: ");
}

// Every path gets the shared file hashes, and a document adds its own inline ones. An unknown path
// gets the shared list alone. The policy appends all hashes to the base policy, separated by
// spaces.
TEST(Assets, ScriptHashesAddADocumentsOwnInlineScripts) {
    const std::string_view files[] = {"'sha256-a'", "'sha256-b'"};
    const std::string_view inline_scripts[] = {"'sha256-i'"};
    const DocumentScripts documents[] = {{"/index.html", {}}, {"/help.html", inline_scripts}};
    const AssetData data{{}, {}, 0, files, "script-src 'self'", documents};
    const AssetTable table(data);
    EXPECT_EQ(table.script_hashes("/index.html"), (std::vector<std::string>{"'sha256-a'", "'sha256-b'"}));
    EXPECT_EQ(table.script_hashes("/nope"), table.script_hashes("/index.html"));
    EXPECT_EQ(table.document_policy("/help.html"), "script-src 'self' 'sha256-a' 'sha256-b' 'sha256-i'");
}

TEST(AssetGenerator, RefusesMissingFilesAndDocumentsWithoutHead) {
    // Naming the directory after the process id keeps parallel runs apart; remove_all clears
    // leftovers from an earlier run.
    const fs::path dir = fs::temp_directory_path() / ("brevlo-gen-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    write(dir / "index.html", "<!doctype html><html><head><title>t</title></head><body></body></html>");
    write(dir / "app.js", "export const a = 1;\n");
    // Runs the generator with the page directory, the policy JSON, a host, the output file and the
    // file list. stderr goes to err.txt. The lambda returns the exit code, or -1 if the process
    // did not exit normally.
    const auto run = [&](const std::string& files) {
        const std::string cmd = std::string(BREVLO_GEN_ASSETS) + " " + dir.string() + " " + BREVLO_POLICY_JSON +
                                " brevlo.example " + (dir / "out.cpp").string() + " " + files + " 2>" +
                                (dir / "err.txt").string() + " >/dev/null";
        const int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run("index.html app.js"), 0);
    // A successful run writes a source file that names each listed page file.
    EXPECT_NE(read(dir / "out.cpp").find("\"/app.js\""), std::string::npos);

    // A document's own inline script gets its hash in the per-document map; a script with src does not.
    write(dir / "index.html",
          "<html><head><script type=module src=app.js></script><script>window.x = 1;</script></head></html>");
    EXPECT_EQ(run("index.html app.js"), 0);
    const auto out = read(dir / "out.cpp");
    // Only the inline script's hash appears in kInline0; the script with src contributes none.
    EXPECT_NE(out.find("kInline0[] = {\"'sha256-U1BU0BfAhaBREBgsEDDctSYokOF3U7hQUIj6mrtukfw='\", }"),
              std::string::npos)
        << out.substr(out.find("kInline0"), 200);

    // A listed file that does not exist fails the whole run with exit code 1, and the message
    // gives its full path.
    EXPECT_EQ(run("index.html app.js gone.js"), 1);
    EXPECT_NE(read(dir / "err.txt").find("missing page file: " + (dir / "gone.js").string()), std::string::npos);

    // "<header>" must not be taken for "<head>".
    write(dir / "index.html", "<!doctype html><html><header></header><body></body></html>");
    EXPECT_EQ(run("index.html app.js"), 1);
    EXPECT_NE(read(dir / "err.txt").find("document without <head>: index.html"), std::string::npos);
    fs::remove_all(dir);
}

#ifdef BREVLO_HAVE_ASSETS

// Each lookup is checked against the source file under BREVLO_WEB_DIR. `path + 1` drops the
// leading slash so the path joins the directory.
TEST(Assets, EveryLookupIsItsFileAsAFreshCopy) {
    const auto& table = embedded_assets();
    std::vector<std::string> paths;
    for (const auto& e : table.entries()) paths.emplace_back(e.path);
    EXPECT_EQ(paths, std::vector<std::string>(std::begin(kPageFiles), std::end(kPageFiles)));

    for (const char* path : kPageFiles) {
        SCOPED_TRACE(path);
        auto first = table.lookup(path);
        auto second = table.lookup(path);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(text(*first), read(fs::path(BREVLO_WEB_DIR) / (path + 1)));
        EXPECT_EQ(*first, *second);
        if (!first->empty()) {
            // Distinct data pointers show each lookup hands out its own buffer.
            EXPECT_NE(first->data(), second->data());
            (*first)[0] ^= 1;  // the caller's copy: changing it changes nothing in the table
            EXPECT_EQ(*table.lookup(path), *second);
        }
    }
    // lookup itself has no fallbacks: no index, no case folding, no trailing slash, no missing
    // slash.
    for (const char* absent : {"index.html", "/INDEX.HTML", "/index.html/", "/app", "/img", "/", ""})
        EXPECT_FALSE(table.lookup(absent)) << absent;
}

// serve_path adds fallbacks on top of lookup. The empty path, "/", "/index" and unknown paths
// (including directory names such as "/img" and page routes such as "/recents/42") get the
// document. A path without its leading slash still finds its file. Anything under "/.ipc/" is
// never served.
TEST(Assets, ServingTable) {
    const auto& table = embedded_assets();
    const std::string document_key = "/index.html";
    struct Case {
        const char* path;
        // `key` is the table entry expected to be served, and `mime` is its content type.
        const char* key;   // null: not found
        const char* mime;
    };
    const Case cases[] = {
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},
        {"/app.js", "/app.js", "text/javascript"},
        {"app.js", "/app.js", "text/javascript"},
        {"/app.css", "/app.css", "text/css"},
        {"/img/symbol.svg", "/img/symbol.svg", "image/svg+xml"},
        {"/vendor/sip.min.js", "/vendor/sip.min.js", "text/javascript"},
        {"/nope", "/index.html", "text/html"},
        {"/img", "/index.html", "text/html"},
        {"/recents/42", "/index.html", "text/html"},
        {"/.ipc/00112233445566778899aabbccddeeff", nullptr, nullptr},
        {"/.ipc/", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto served = serve_path(table, c.path);
        if (!c.key) {
            EXPECT_FALSE(served.asset);
            EXPECT_EQ(served.error, std::string("asset not found: ") + c.path);
            continue;
        }
        ASSERT_TRUE(served.asset) << served.error;
        EXPECT_EQ(served.asset->key, c.key);
        EXPECT_EQ(served.asset->mime, c.mime);
        EXPECT_FALSE(served.asset->brotli);
        EXPECT_EQ(served.asset->is_document(), c.key == document_key);
        const std::string body = text(served.asset->body);
        // The document's body has a policy meta tag inserted, so it cannot equal the stored file.
        // Every other file is served byte for byte.
        if (served.asset->is_document())
            EXPECT_NE(body.find("<meta http-equiv=\"Content-Security-Policy\""), std::string::npos);
        else
            EXPECT_EQ(body, text(*table.lookup(c.key)));
    }

    // With Brotli accepted, files come as their stream; the document never does (its policy is inserted).
    const auto js = serve_path(table, "/app.js", true);
    ASSERT_TRUE(js.asset);
    EXPECT_TRUE(js.asset->brotli);
    // The Brotli body must decompress to exactly what lookup returns.
    EXPECT_EQ(brotli_decompress(js.asset->body), table.lookup("/app.js"));
    const auto doc = serve_path(table, "/index.html", true);
    ASSERT_TRUE(doc.asset);
    // The document stays uncompressed even when Brotli is accepted.
    EXPECT_FALSE(doc.asset->brotli);
}

#endif
