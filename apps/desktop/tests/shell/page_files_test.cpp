// The page table without a display: request paths and the file or page each finds, the built-in
// policies and media types.
#include "apps/desktop/shell/page_files.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "apps/desktop/shell/config.hpp"
#include "apps/desktop/shell/page_files_internal.hpp"

namespace kivo::shell {
namespace {

// Compresses text into the form the table's entries hold. size goes in as the room in out and
// comes back as the bytes written, so the resize has to follow the call; without it the entry
// would end in leftover bytes.
std::vector<unsigned char> brotli(std::string_view text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
    std::vector<unsigned char> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// A small table in the shape the build makes.
struct TestTable {
    // The assets below are built from the addresses and sizes of these vectors, and files from
    // those of assets and hashes. Members initialise in declaration order, so this order must
    // stay.
    std::vector<unsigned char> page = brotli("<!doctype html><title>Kivo</title>");
    std::vector<unsigned char> script = brotli("console.log(1)");
    std::vector<unsigned char> about = brotli("<p>about</p>");
    std::vector<unsigned char> nested = brotli("<p>nested</p>");
    std::vector<EmbeddedAsset> assets{{"/about.html", {about.data(), about.size()}},
                                      {"/assets/app.js", {script.data(), script.size()}},
                                      {"/docs/index.html", {nested.data(), nested.size()}},
                                      {"/index.html", {page.data(), page.size()}}};
    std::vector<std::string_view> hashes{"'sha256-abc='"};
    PageFiles files{{assets.data(), assets.size()}, {hashes.data(), hashes.size()}, {}};
};

// A path that matches nothing, such as /library, gets /index.html rather than an error, and so
// does the one that climbs with "..". Ahead of that fallback, /about finds /about.html with or
// without its trailing slash, and /docs finds /docs/index.html.
TEST(PageFiles, RequestPathsFindTheirFileOrThePage) {
    TestTable table;
    struct Case {
        std::string_view path, key;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/library", "/index.html"},
        {"/about", "/about.html"},
        {"/about/", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/assets/app.js", "/assets/app.js"},
        {"//assets/app.js", "/assets/app.js"},
        {"/../etc/passwd", "/index.html"},
    };
    for (const auto& c : cases) {
        auto answer = serve_page_file(table.files, c.path, kProductionPolicy);
        EXPECT_EQ(answer.key, c.key) << c.path;
    }
    auto page = serve_page_file(table.files, "/", kProductionPolicy);
    EXPECT_EQ(page.body, "<!doctype html><title>Kivo</title>");
    EXPECT_EQ(page.media_type, "text/html");
    ASSERT_TRUE(page.content_security_policy);
    // The search text runs on into "; style-src" to pin the place of the hash: last in script-src,
    // before the semicolon that ends it.
    EXPECT_NE(page.content_security_policy->find("script-src 'self' 'sha256-abc='; style-src"), std::string::npos);
    auto script = serve_page_file(table.files, "/assets/app.js", kProductionPolicy);
    EXPECT_EQ(script.body, "console.log(1)");
    EXPECT_EQ(script.media_type, "text/javascript");
    // The policy goes with the HTML page; the script's answer has none, although the same policy
    // was passed in.
    EXPECT_FALSE(script.content_security_policy);
}

TEST(PageFiles, BuiltInPoliciesAndMediaTypes) {
    EXPECT_EQ(std::string(kProductionPolicy),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src asset: "
              "http://asset.localhost data: https://cdn.discordapp.com; media-src asset: http://asset.localhost; "
              "connect-src ipc: http://ipc.localhost; font-src 'self'; object-src 'none'; base-uri 'none'; "
              "form-action 'none'; frame-src 'none'");
    std::string dev(kDevelopmentPolicy), prod(kProductionPolicy);
    // The 21 characters replaced include the semicolon, so the extra source lands at the end of
    // connect-src, and nothing else may differ between the two policies.
    EXPECT_EQ(dev, prod.replace(prod.find("http://ipc.localhost;"), 21, "http://ipc.localhost ws://localhost:1420;"));
    EXPECT_EQ(media_type_for("/a/b.SVG"), "image/svg+xml");
    EXPECT_EQ(media_type_for("/clip.mp4"), "video/mp4");
    // The dot belongs to a folder, not to the last segment, so it must not be taken for the start
    // of an extension.
    EXPECT_EQ(media_type_for("/dir.v2/noext"), "application/octet-stream");
    EXPECT_FALSE(decompress_brotli(std::vector<unsigned char>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace kivo::shell
