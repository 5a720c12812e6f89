/*
 * Answers page requests from a table of brotli-compressed files. serve_page_file() turns the
 * request path into a table key, falls back through a few variants of it, decompresses the file
 * found and, for HTML, extends the content policy with script hashes. The media type table is
 * shared with the media server. Nothing is cached, so each request decompresses its file anew.
 */
#include "apps/desktop/shell/page_files.hpp"

#include <vector>

#include <brotli/decode.h>

#include "apps/desktop/shell/page_files_internal.hpp"

namespace kivo::shell {

// A linear search in which the first entry with the key wins. The pointer refers into the table
// behind `assets` and lasts as long as that table.
const EmbeddedAsset* PageFiles::find(std::string_view key) const {
    for (const auto& asset : assets)
        if (asset.key == key) return &asset;
    return nullptr;
}

std::optional<std::string> decompress_brotli(std::span<const unsigned char> data) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    const std::uint8_t* next_in = data.data();
    std::size_t available_in = data.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        // With no output space offered, the decoder keeps the result in its own buffer, and
        // BrotliDecoderTakeOutput hands it out without the final size being known.
        std::size_t available_out = 0;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, nullptr, nullptr);
        std::size_t size = 0;
        const std::uint8_t* chunk = BrotliDecoderTakeOutput(state, &size);
        // The chunk belongs to the decoder and may be overwritten by its next call, so it is
        // copied at once.
        if (size) out.append(reinterpret_cast<const char*>(chunk), size);
        // Output can remain buffered after the decoder has read its last input, so the loop goes
        // on until that is drained. Input that ends early leaves the "needs more input" result,
        // which ends the loop and fails the check below.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT || BrotliDecoderHasMoreOutput(state))
            result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    }
    // Bytes left over after a complete stream also count as failure.
    bool ok = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
    BrotliDecoderDestroyInstance(state);
    if (!ok) return std::nullopt;
    return out;
}

std::string_view media_type_for(std::string_view path) {
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    // A dot before the last slash belongs to a folder: "clips.old/take" has no extension, while
    // "clips.old/take.MP4" gives "mp4".
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string ext;
    // Lowers ASCII letters only, so the result does not depend on the locale.
    for (char c : path.substr(dot + 1)) ext += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    struct Entry {
        std::string_view ext, type;
    };
    static constexpr Entry types[] = {
        {"html", "text/html"},        {"htm", "text/html"},        {"js", "text/javascript"},
        {"mjs", "text/javascript"},   {"css", "text/css"},         {"svg", "image/svg+xml"},
        {"png", "image/png"},         {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},         {"webp", "image/webp"},      {"ico", "image/x-icon"},
        {"json", "application/json"}, {"woff", "font/woff"},       {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},          {"txt", "text/plain"},       {"wasm", "application/wasm"},
        {"mp4", "video/mp4"},         {"m4v", "video/mp4"},        {"mov", "video/quicktime"},
        {"webm", "video/webm"},       {"mkv", "video/x-matroska"}, {"ts", "video/mp2t"},
        {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},        {"ogg", "audio/ogg"},
        {"m4a", "audio/mp4"},         {"flac", "audio/flac"},      {"opus", "audio/ogg"},
    };
    for (const auto& entry : types)
        if (entry.ext == ext) return entry.type;
    return "application/octet-stream";
}

// Copies the policy directive by directive and extends the first one called `name`. With sources
// "A" and "B", "default-src 'self'; script-src 'self'" becomes "default-src 'self'; script-src
// 'self' A B". A policy without that directive comes back without the sources.
std::string add_directive_sources(std::string_view policy, std::string_view name,
                                  std::span<const std::string_view> sources) {
    std::string out;
    bool done = false;
    std::size_t start = 0;
    // `<=` lets an empty policy take one round and keeps a trailing "; ", whose last directive is
    // empty.
    while (start <= policy.size()) {
        auto end = policy.find("; ", start);
        std::string_view directive =
            policy.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!out.empty()) out += "; ";
        out += directive;
        // The name must be the whole directive or be followed by a space, so "script-src" does not
        // match "script-src-elem".
        if (!done &&
            (directive == name || (directive.starts_with(name) && directive.substr(name.size()).starts_with(' ')))) {
            for (auto source : sources) {
                out += ' ';
                out += source;
            }
            done = true;
        }
        if (end == std::string_view::npos) break;
        start = end + 2;
    }
    return out;
}

PageResponse serve_page_file(const PageFiles& files, std::string_view path, std::string_view policy) {
    // The query and fragment go first, so that a slash inside them is not taken for part of the
    // path. "/docs/?a=1" becomes "/docs", then tries "/docs.html", "/docs/index.html" and
    // "/index.html".
    auto query = path.find_first_of("?#");
    if (query != std::string_view::npos) path = path.substr(0, query);
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string key = path.empty() ? "/index.html" : "/" + std::string(path);

    const EmbeddedAsset* asset = files.find(key);
    if (!asset) asset = files.find(key + ".html");
    if (!asset) asset = files.find(key + "/index.html");
    if (!asset) asset = files.find("/index.html");

    PageResponse response;
    if (!asset) {  // an empty table: nothing to show but an empty page
        response.key = "/index.html";
        response.media_type = "text/html";
        return response;
    }
    response.key = std::string(asset->key);
    // The type follows the file that answered, not the path asked for: a missing "/x.js" that
    // falls back to the page is sent as text/html.
    response.media_type = std::string(media_type_for(asset->key));
    // A stream that does not decompress gives an empty body; key and type are still filled in.
    response.body = decompress_brotli(asset->data).value_or(std::string());
    if (response.media_type == "text/html") {
        std::vector<std::string_view> sources(files.script_hashes.begin(), files.script_hashes.end());
        // Script file hashes go to every HTML answer, inline hashes only to the page whose key
        // matches.
        for (const auto& page : files.pages)
            if (page.page == response.key) sources.insert(sources.end(), page.hashes.begin(), page.hashes.end());
        response.content_security_policy = add_directive_sources(policy, "script-src", sources);
    }
    return response;
}

}  // namespace kivo::shell
