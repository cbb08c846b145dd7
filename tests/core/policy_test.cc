// The page's policy: script hashes into "script-src", the meta element's placement, and the exact
// text the document is served with (hashes recomputed here from the script files).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "assets.h"
#include "policy.h"

using namespace brevlo;

// policy_with_script_hashes appends the hashes only to a "script-src" directive; a policy that has
// only "script-src-elem" or no script directive, or an empty hash list, comes back unchanged.
TEST(Policy, HashesGoIntoScriptSrcOnly) {
    const std::vector<std::string> hashes = {"'sha256-A'", "'sha256-B'"};
    struct Case {
        const char* policy;
        const char* expected;
    };
    const Case cases[] = {
        {"default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'",
         "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'; style-src 'self' 'unsafe-inline'"},
        {"script-src 'self'", "script-src 'self' 'sha256-A' 'sha256-B'"},
        {"default-src 'self'; script-src-elem 'self'", "default-src 'self'; script-src-elem 'self'"},
        {"default-src 'self'", "default-src 'self'"},
    };
    for (const auto& c : cases) EXPECT_EQ(policy_with_script_hashes(c.policy, hashes), c.expected) << c.policy;
    EXPECT_EQ(policy_with_script_hashes("script-src 'self'", {}), "script-src 'self'");
}

// The content attribute has its quotes and ampersands escaped; the element goes right after the
// first real <head> start tag, matched in any case, past comments, <header> tags and a '>' inside
// a quoted attribute value.
TEST(Policy, MetaIsTheHeadsFirstChild) {
    const std::string meta = policy_meta_element("default-src 'self'");
    EXPECT_EQ(meta, R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self'">)");
    EXPECT_EQ(policy_meta_element(R"(a "b" & c)"),
              R"(<meta http-equiv="Content-Security-Policy" content="a &quot;b&quot; &amp; c">)");

    struct Case {
        const char* document;
        const char* expected;  // "@" marks where the meta goes; null: no <head>
    };
    const Case cases[] = {
        {"<!doctype html><html><head><script src=app.js></script></head></html>",
         "<!doctype html><html><head>@<script src=app.js></script></head></html>"},
        {"<HTML><HEAD lang=\"en\"><title>x</title>", "<HTML><HEAD lang=\"en\">@<title>x</title>"},
        {"<head data-x=\"a>b\"><title>", "<head data-x=\"a>b\">@<title>"},
        {"<!-- <head> --><header></header><head>\n<meta charset=utf-8>",
         "<!-- <head> --><header></header><head>@\n<meta charset=utf-8>"},
        {"<html><header>no head here</header></html>", nullptr},
        {"<!-- <head> -->", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto out = insert_policy_meta(c.document, "default-src 'self'");
        // has_head_tag and insert_policy_meta must agree: there is no result exactly when no head
        // tag is found.
        EXPECT_EQ(has_head_tag(c.document), c.expected != nullptr) << c.document;
        if (!c.expected) {
            EXPECT_FALSE(out) << c.document;
            continue;
        }
        std::string expected = c.expected;
        // Replace the single "@" with the element to form the expected document.
        expected.replace(expected.find('@'), 1, meta);
        EXPECT_EQ(out, expected) << c.document;
    }
}

// inline_script_texts collects the body of each <script> in any case that has no src attribute;
// data-src does not count as src, <scripts> and scripts inside comments are skipped, an empty
// script still yields an empty text and an unclosed one runs to the end.
TEST(Policy, InlineScriptsOfADocument) {
    struct Case {
        const char* document;
        std::vector<std::string_view> scripts;
    };
    const Case cases[] = {
        {"<head><script type=\"module\" src=\"app.js\"></script></head>", {}},
        {"<head><script>a()</script><SCRIPT type=module>b()</SCRIPT></head>", {"a()", "b()"}},
        {"<script data-src=\"x\">c()</script><script SRC=x></script>", {"c()"}},
        {"<script title='a > b'>d()</script>", {"d()"}},
        {"<!-- <script>e()</script> --><scripts>f()</scripts><script></script>", {""}},
        {"<script>unclosed", {"unclosed"}},
    };
    for (const auto& c : cases) EXPECT_EQ(inline_script_texts(c.document), c.scripts) << c.document;
}

#ifdef BREVLO_HAVE_ASSETS

namespace {

// Reads a whole file as bytes; a file that cannot be opened gives an empty string.
std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Builds a quoted policy hash source from the base64 of the SHA-256 digest; 32 digest bytes encode
// to 44 characters plus the terminating zero that EVP_EncodeBlock writes, so 64 bytes are enough.
std::string sha256_source(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

}  // namespace

// Each script's hash is recomputed from the file on disk and the list is sorted, because the table
// is expected to list its hashes in sorted order.
TEST(Policy, DocumentPolicyIsTheExactText) {
    std::vector<std::string> hashes;
    for (const char* js : {"app.js", "api.js", "phone.js", "call-media.js", "callkit.js", "demo.js", "admin.js", "tour.js",
                           "vendor/sip.min.js"})
        hashes.push_back(sha256_source(read(std::string(BREVLO_WEB_DIR) + "/" + js)));
    std::sort(hashes.begin(), hashes.end());
    std::string script_src = "script-src 'self'";
    for (const auto& h : hashes) script_src += " " + h;

    const std::string domain = BREVLO_SERVICE_DOMAIN;
    const std::string expected = "default-src 'self'; " + script_src +
                                 "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; media-src 'self' blob: "
                                 "mediastream:; font-src 'self'; connect-src 'self' ipc: brevlo://localhost "
                                 "wss://sip." + domain + " wss://*." + domain;
    const auto& table = embedded_assets();
    EXPECT_EQ(table.document_policy("/index.html"), expected);
    EXPECT_EQ(table.script_hashes("/index.html"), hashes);
    // An unknown path returns the same hash list, so the hashes do not depend on the path asked
    // for.
    EXPECT_EQ(table.script_hashes("/nope"), hashes);

    // The served document: the original bytes with the meta right after <head>.
    const auto served = serve_path(table, "");
    ASSERT_TRUE(served.asset) << served.error;
    const std::string body(served.asset->body.begin(), served.asset->body.end());
    const std::string original = read(std::string(BREVLO_WEB_DIR) + "/index.html");
    EXPECT_EQ(body, *insert_policy_meta(original, expected));
    EXPECT_NE(body.find(policy_meta_element(expected)), std::string::npos);
    // The body grows by exactly the meta element, so no other byte of the document changes.
    EXPECT_EQ(body.size(), original.size() + policy_meta_element(expected).size());
}

#endif
