#include "apps/desktop/shell/asset_scope.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

namespace kivo::shell {
namespace fs = std::filesystem;

namespace {

bool is_below(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

fs::path canonical_or_normal(const fs::path& path) {
    std::error_code error;
    fs::path real = fs::canonical(path, error);
    if (!error) return real;
    return path.lexically_normal();
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

Status AssetScope::allow_dir(const fs::path& dir) {
    if (!dir.is_absolute()) return AppError::invalid("the folder is not an absolute path");
    fs::path real = canonical_or_normal(dir);
    if (real == real.root_path()) return AppError::invalid("the root folder cannot be opened to the page");
    if (const char* home = std::getenv("HOME"); home && *home) {
        fs::path home_real = canonical_or_normal(home);
        if (is_below(home_real, real))
            return AppError::invalid("the home folder and the folders above it cannot be opened to the page");
    }
    std::lock_guard guard(lock_);
    for (const auto& known : dirs_)
        if (known == real) return ok_status();
    dirs_.push_back(real);
    return ok_status();
}

void AssetScope::allow_file(const fs::path& file) {
    std::error_code error;
    fs::path real = fs::canonical(file, error);
    if (error) return;
    std::lock_guard guard(lock_);
    files_.push_back(real);
}

std::optional<fs::path> AssetScope::resolve(const fs::path& requested) const {
    if (!requested.is_absolute()) return std::nullopt;
    std::error_code error;
    fs::path real = fs::canonical(requested, error);
    if (error) return std::nullopt;
    struct stat info {};
    if (::stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::lock_guard guard(lock_);
    for (const auto& file : files_)
        if (file == real) return real;
    for (const auto& dir : dirs_)
        if (is_below(real, dir)) return real;
    return std::nullopt;
}

std::size_t AssetScope::size() const {
    std::lock_guard guard(lock_);
    return dirs_.size() + files_.size();
}

std::optional<fs::path> asset_path_from_uri(std::string_view uri) {
    auto scheme = uri.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    std::string_view rest = uri.substr(scheme + 3);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    rest = rest.substr(slash + 1);
    auto end = rest.find_first_of("?#");
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    std::string decoded;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '%') {
            if (i + 2 >= rest.size()) return std::nullopt;
            int high = hex_value(rest[i + 1]), low = hex_value(rest[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (c == '\0') return std::nullopt;
        decoded += c;
    }
    if (decoded.empty() || decoded.front() != '/') return std::nullopt;
    return fs::path(decoded);
}

std::string asset_uri_for(const fs::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "asset://localhost/";
    for (unsigned char c : path.string()) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

RangeAnswer parse_byte_range(std::optional<std::string_view> header, std::uint64_t size) {
    RangeAnswer whole{RangeAnswer::Kind::Whole, 0, size};
    if (!header) return whole;
    std::string_view text = trim(*header);
    if (!text.starts_with("bytes=")) return whole;
    text.remove_prefix(6);
    auto comma = text.find(',');
    if (comma != std::string_view::npos) text = text.substr(0, comma);
    text = trim(text);
    auto dash = text.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view first = trim(text.substr(0, dash)), last = trim(text.substr(dash + 1));
    if (first.empty()) {  // the last N bytes
        auto suffix = parse_number(last);
        if (!suffix) return whole;
        if (*suffix == 0 || size == 0) return {RangeAnswer::Kind::Unsatisfiable, 0, 0};
        std::uint64_t length = std::min(*suffix, size);
        return {RangeAnswer::Kind::Partial, size - length, length};
    }
    auto start = parse_number(first);
    if (!start) return whole;
    std::optional<std::uint64_t> end;
    if (!last.empty()) {
        end = parse_number(last);
        if (!end || *end < *start) return whole;
    }
    if (*start >= size) return {RangeAnswer::Kind::Unsatisfiable, 0, 0};
    std::uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
    return {RangeAnswer::Kind::Partial, *start, stop - *start + 1};
}

}  // namespace kivo::shell
