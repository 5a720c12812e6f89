// The page's built files, compiled into the program as brotli streams, and how the app scheme
// answers a request from them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kivo::shell {

// One file of the page build: its URL path ("/index.html") and its content as one brotli stream.
struct EmbeddedAsset {
    std::string_view key;
    std::span<const unsigned char> data;
};

// The inline-script hashes of one HTML page.
struct PageScriptHashes {
    std::string_view page;
    std::span<const std::string_view> hashes;
};

// The table, the content-policy hash of each script file ("'sha256-...'"), and the inline-script
// hashes of each HTML page.
struct PageFiles {
    std::span<const EmbeddedAsset> assets;
    std::span<const std::string_view> script_hashes;
    std::span<const PageScriptHashes> pages;

    const EmbeddedAsset* find(std::string_view key) const;
};

// The table built from web/dist (generated at build time; linked into the program).
const PageFiles& embedded_page_files();

// The media type of a file by its extension.
std::string_view media_type_for(std::string_view path);

struct PageResponse {
    std::string key;  // the file that answered
    std::string media_type;
    std::string body;
    std::optional<std::string> content_security_policy;  // pages only
};

// Answers a request path of the app scheme: "" and "/" are the page; a key that is no file is
// tried with ".html" and "/index.html" appended, then the page answers (the page routes itself).
// HTML answers carry `policy` with the script hashes added to script-src.
PageResponse serve_page_file(const PageFiles& files, std::string_view path, std::string_view policy);

// Adds sources to one directive of a policy text (directives separated by "; ").
std::string add_directive_sources(std::string_view policy, std::string_view directive,
                                  std::span<const std::string_view> sources);

}  // namespace kivo::shell
