// Build step: turns the page build's folder into a C++ table of brotli streams (quality 11,
// 22-bit window), with the content-policy hash of every script file and the inline-script hashes
// of every HTML page.
//
//   embed_page <dist folder> <output .cpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    if (!in && !in.eof()) throw std::runtime_error("cannot read " + path.string());
    return out.str();
}

std::string hash_source(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    unsigned char encoded[64] = {};
    int length = EVP_EncodeBlock(encoded, digest, sizeof digest);
    return "'sha256-" + std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(length)) + "'";
}

std::string compress(const std::string& bytes) {
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    if (size == 0) size = bytes.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli failed");
    out.resize(size);
    return out;
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The bodies of <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> found;
    std::string low = lower(html);
    std::size_t at = 0;
    while ((at = low.find("<script", at)) != std::string::npos) {
        std::size_t tag_end = low.find('>', at);
        if (tag_end == std::string::npos) break;
        std::string tag = low.substr(at, tag_end - at);
        std::size_t close = low.find("</script", tag_end);
        if (close == std::string::npos) break;
        bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                       tag.find("\nsrc=") != std::string::npos;
        if (!has_src) found.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        at = close;
    }
    return found;
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: embed_page <dist folder> <output .cpp>\n";
        return 2;
    }
    fs::path dist = argv[1];
    if (!fs::is_directory(dist) || !fs::exists(dist / "index.html")) {
        std::cerr << "embed_page: " << dist.string()
                  << " holds no page build (index.html is missing); run `make build-web` first\n";
        return 1;
    }
    try {
        std::vector<std::pair<std::string, fs::path>> files;
        for (const auto& entry : fs::recursive_directory_iterator(dist)) {
            if (!entry.is_regular_file()) continue;
            std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
            files.emplace_back(key, entry.path());
        }
        std::sort(files.begin(), files.end());

        std::ostringstream out;
        out << "// Generated from the page build by embed_page; do not edit.\n"
            << "#include \"apps/desktop/shell/page_files.hpp\"\n\nnamespace kivo::shell {\nnamespace {\n\n";
        std::vector<std::string> script_hashes;
        std::vector<std::pair<std::string, std::vector<std::string>>> pages;
        for (std::size_t i = 0; i < files.size(); ++i) {
            std::string bytes = read_all(files[i].second);
            std::string packed = compress(bytes);
            out << "const unsigned char file" << i << "[] = {";
            for (std::size_t j = 0; j < packed.size(); ++j) {
                if (j % 24 == 0) out << "\n";
                out << static_cast<unsigned>(static_cast<unsigned char>(packed[j])) << ',';
            }
            out << "\n};\n";
            std::string ext = lower(files[i].second.extension().string());
            if (ext == ".js" || ext == ".mjs") script_hashes.push_back(hash_source(bytes));
            if (ext == ".html") {
                std::vector<std::string> hashes;
                for (const auto& body : inline_scripts(bytes)) hashes.push_back(hash_source(body));
                pages.emplace_back(files[i].first, hashes);
            }
        }
        out << "\nconst EmbeddedAsset assets[] = {\n";
        for (std::size_t i = 0; i < files.size(); ++i)
            out << "    {" << quoted(files[i].first) << ", {file" << i << ", sizeof file" << i << "}},\n";
        out << "};\n\nconst std::string_view script_hashes[] = {\n";
        for (const auto& hash : script_hashes) out << "    " << quoted(hash) << ",\n";
        out << "    \"\"};\n\n";
        for (std::size_t i = 0; i < pages.size(); ++i) {
            out << "const std::string_view page_hashes" << i << "[] = {";
            for (const auto& hash : pages[i].second) out << quoted(hash) << ", ";
            out << "\"\"};\n";
        }
        out << "\nconst PageScriptHashes pages[] = {\n";
        for (std::size_t i = 0; i < pages.size(); ++i)
            out << "    {" << quoted(pages[i].first) << ", {page_hashes" << i << ", " << pages[i].second.size()
                << "}},\n";
        out << "    {\"\", {}}};\n\n}  // namespace\n\n"
            << "const PageFiles& embedded_page_files() {\n"
            << "    static const PageFiles files{{assets, " << files.size() << "}, {script_hashes, "
            << script_hashes.size() << "}, {pages, " << pages.size() << "}};\n"
            << "    return files;\n}\n\n}  // namespace kivo::shell\n";

        fs::path target = argv[2];
        fs::path temporary = target;
        temporary += ".tmp";
        {
            std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
            file << out.str();
            if (!file) throw std::runtime_error("cannot write " + temporary.string());
        }
        fs::rename(temporary, target);
    } catch (const std::exception& error) {
        std::cerr << "embed_page: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
