#include "apps/desktop/shell/asset_scope.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Opens a path that must hold no symbolic link at all (the kernel refuses one anywhere on the
// way); where openat2 is missing, at least the last part must not be a link.
int open_without_links(const fs::path& path) {
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    open_how how{};
    how.flags = flags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    return ::open(path.c_str(), flags);
}

// The path the kernel holds for an open descriptor.
std::optional<fs::path> descriptor_path(int fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(4096, '\0');
    ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    if (target.front() != '/') return std::nullopt;
    return fs::path(target);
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

bool AssetScope::picked(const fs::path& real) const {
    std::lock_guard guard(lock_);
    return std::find(files_.begin(), files_.end(), real) != files_.end();
}

bool AssetScope::contains(const fs::path& real) const {
    std::lock_guard guard(lock_);
    for (const auto& file : files_)
        if (file == real) return true;
    for (const auto& dir : dirs_)
        if (is_below(real, dir)) return true;
    return false;
}

std::optional<AssetScope::Opened> AssetScope::open(const fs::path& requested) const {
    if (!requested.is_absolute()) return std::nullopt;
    std::error_code error;
    fs::path real = fs::canonical(requested, error);
    // A first look at the name spares opening what is plainly outside.
    if (error || !contains(real)) return std::nullopt;
    Opened opened;
    opened.fd.reset(open_without_links(real));
    if (!opened.fd.valid()) return std::nullopt;
    struct stat info {};
    if (::fstat(opened.fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    auto held = descriptor_path(opened.fd.get());
    if (!held || !contains(*held)) return std::nullopt;
    // A file with more names than one may be a hard link made inside an allowed folder to a file
    // outside it, and its other names cannot be found without searching the whole file system.
    // Only the user (or the user's own tools: a backup, a de-duplicator) can link into the user's
    // folders, and the kernel refuses links to files of others, so a file of the user's own with
    // other names holds nothing the user could not read anyway: it is served. A file of someone
    // else with other names is served only when the user picked it by this name.
    if (info.st_nlink > 1 && info.st_uid != ::geteuid() && !picked(*held)) return std::nullopt;
    opened.real = std::move(*held);
    opened.size = static_cast<std::uint64_t>(info.st_size);
    return opened;
}

std::optional<fs::path> AssetScope::resolve(const fs::path& requested) const {
    auto opened = open(requested);
    if (!opened) return std::nullopt;
    return std::move(opened->real);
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
