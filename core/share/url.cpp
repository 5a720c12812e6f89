#include "core/share/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <idn2.h>

#include "core/base/fsutil.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"

namespace kivo {

namespace {

constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadIdna = "invalid international domain name";
constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kOpaqueBase = "relative URL with a cannot-be-a-base base";

// The default port of a special scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
    if (c <= 0x1F || c >= 0x7F) return true;
    const auto query = [c] { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; };
    const auto path = [&] { return query() || c == '?' || c == '`' || c == '{' || c == '}'; };
    switch (set) {
        case EncodeSet::C0: return false;
        case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query: return query();
        case EncodeSet::SpecialQuery: return query() || c == '\'';
        case EncodeSet::Path: return path();
        case EncodeSet::Userinfo:
            return path() || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
                   c == '|';
    }
    return false;
}

constexpr char kHex[] = "0123456789ABCDEF";

void encode_into(std::string& out, std::string_view bytes, EncodeSet set) {
    for (unsigned char c : bytes) {
        if (in_set(c, set)) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

std::string encode(std::string_view bytes, EncodeSet set) {
    std::string out;
    encode_into(out, bytes, set);
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}


bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool forbidden_host(unsigned char c) {
    switch (c) {
        case 0:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

bool single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }
bool double_dot(std::string_view s) {
    return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") || iequals_ascii(s, "%2e%2e");
}

// ---- IPv4

// One part of an IPv4 address: decimal, 0x hexadecimal or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        const int d = hex_value(c);
        if (d < 0 || d >= radix) return std::nullopt;
        value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
        if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate: it fails anyway
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_value(c) >= 0; });
    return false;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    const std::size_t rest = 5 - numbers.size();
    std::uint64_t limit = 1;
    for (std::size_t i = 0; i < rest; ++i) limit *= 256;
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// ---- IPv6

std::optional<std::string> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t i = 0;
    const auto at = [&](std::size_t k) -> char { return k < input.size() ? input[k] : '\0'; };
    if (at(i) == ':') {
        if (at(i + 1) != ':') return std::nullopt;
        i += 2;
        compress = ++piece;
    }
    while (i < input.size()) {
        if (piece == 8) return std::nullopt;
        if (at(i) == ':') {
            if (compress != -1) return std::nullopt;
            ++i;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && hex_value(at(i)) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(i)));
            ++i;
            ++length;
        }
        if (at(i) == '.') {
            if (length == 0) return std::nullopt;
            i -= static_cast<std::size_t>(length);
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (i < input.size()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(i) == '.' && numbers_seen < 4)
                        ++i;
                    else
                        return std::nullopt;
                }
                if (!is_digit(at(i))) return std::nullopt;
                while (is_digit(at(i))) {
                    const int number = at(i) - '0';
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++i;
                }
                address[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(i) == ':') {
            ++i;
            if (i >= input.size()) return std::nullopt;
        } else if (i < input.size()) {
            return std::nullopt;
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece)],
                      address[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    // Serialise: the first longest run of two or more zero pieces is compressed.
    int best = -1, best_len = 1;
    for (int k = 0; k < 8;) {
        if (address[static_cast<std::size_t>(k)] != 0) {
            ++k;
            continue;
        }
        int len = 0;
        while (k + len < 8 && address[static_cast<std::size_t>(k + len)] == 0) ++len;
        if (len > best_len) {
            best = k;
            best_len = len;
        }
        k += len;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int k = 0; k < 8; ++k) {
        if (ignore0 && address[static_cast<std::size_t>(k)] == 0) continue;
        ignore0 = false;
        if (best == k) {
            out += k == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buffer[8];
        auto end = std::to_chars(buffer, buffer + sizeof buffer, address[static_cast<std::size_t>(k)], 16).ptr;
        out.append(buffer, end);
        if (k != 7) out += ":";
    }
    out += "]";
    return out;
}

// ---- Hosts

struct HostParse {
    std::optional<std::string> host;
    std::string_view error;
};

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    const bool ascii =
        std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string lowered = ascii_lower(domain);
    bool punycode = false;
    for (auto label : split_dots(lowered))
        if (label.substr(0, 4) == "xn--") punycode = true;
    if (ascii && !punycode) return lowered;
    if (!is_valid_utf8(domain)) return std::nullopt;
    char* out = nullptr;
    const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || !out) {
        if (out) idn2_free(out);
        return std::nullopt;
    }
    std::string result(out);
    idn2_free(out);
    return result;
}

HostParse parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return {std::nullopt, kBadIpv6};
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return {std::nullopt, kBadIpv6};
        return {address, {}};
    }
    if (!special) {
        for (unsigned char c : input)
            if (forbidden_host(c)) return {std::nullopt, kBadDomainChar};
        return {encode(input, EncodeSet::C0), {}};
    }
    const std::string domain = utf8_lossy(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return {std::nullopt, kBadIdna};
    if (ascii->empty()) return {std::nullopt, kEmptyHost};
    for (unsigned char c : *ascii)
        if (forbidden_domain(c)) return {std::nullopt, kBadDomainChar};
    if (ends_in_number(*ascii)) {
        auto address = parse_ipv4(*ascii);
        if (!address) return {std::nullopt, kBadIpv4};
        return {address, {}};
    }
    return {ascii, {}};
}

// ---- The parser

struct Parser {
    Url url;
    bool special = false;

    bool is_slash(char c) const { return c == '/' || (special && c == '\\'); }

    // Parses path segments from `text` (no leading slash) onto url.path.
    void parse_segments(std::string_view text) {
        std::size_t pos = 0;
        while (true) {
            std::size_t sep = pos;
            while (sep < text.size() && !is_slash(text[sep])) ++sep;
            const bool at_end = sep >= text.size();
            const std::string_view segment = text.substr(pos, sep - pos);
            if (double_dot(segment)) {
                shorten();
                if (at_end) url.path.emplace_back();
            } else if (single_dot(segment)) {
                if (at_end) url.path.emplace_back();
            } else {
                url.path.push_back(encode(segment, EncodeSet::Path));
            }
            if (at_end) break;
            pos = sep + 1;
        }
    }

    void shorten() {
        if (url.scheme == "file" && url.path.size() == 1 && url.path[0].size() == 2 && is_alpha(url.path[0][0]) &&
            url.path[0][1] == ':')
            return;
        if (!url.path.empty()) url.path.pop_back();
    }

    // The path (starting at a slash, or empty), then the query and the fragment.
    void parse_path_query_fragment(std::string_view rest, bool with_host) {
        const std::size_t end = rest.find_first_of("?#");
        const std::string_view path = rest.substr(0, end);
        if (path.empty()) {
            if (special) url.path = {""};
        } else {
            (void)with_host;
            parse_segments(path.substr(1));
        }
        if (end != std::string_view::npos) parse_query_fragment(rest.substr(end));
    }

    void parse_query_fragment(std::string_view rest) {
        if (!rest.empty() && rest.front() == '?') {
            const std::size_t hash = rest.find('#');
            url.query = encode(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                               special ? EncodeSet::SpecialQuery : EncodeSet::Query);
            rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
        }
        if (!rest.empty() && rest.front() == '#') url.fragment = encode(rest.substr(1), EncodeSet::Fragment);
    }

    // After the slashes: userinfo, host, port, then the rest.
    std::string_view parse_authority(std::string_view rest) {
        std::size_t end = 0;
        while (end < rest.size() &&
               !(rest[end] == '/' || rest[end] == '?' || rest[end] == '#' || (special && rest[end] == '\\')))
            ++end;
        std::string_view authority = rest.substr(0, end);
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, at);
            const std::size_t colon = userinfo.find(':');
            url.username = encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
            if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
            authority = authority.substr(at + 1);
            if (authority.empty()) return kEmptyHost;
        }
        bool brackets = false;
        std::size_t colon = std::string_view::npos;
        for (std::size_t k = 0; k < authority.size(); ++k) {
            if (authority[k] == '[') brackets = true;
            if (authority[k] == ']') brackets = false;
            if (authority[k] == ':' && !brackets) {
                colon = k;
                break;
            }
        }
        const std::string_view host_text = authority.substr(0, colon);
        if (host_text.empty()) {
            if (special && url.scheme != "file") return kEmptyHost;
            if (colon != std::string_view::npos || !url.username.empty() || !url.password.empty()) return kEmptyHost;
            url.host = std::string();
        } else {
            HostParse host = parse_host(host_text, special);
            if (!host.host) return host.error;
            url.host = std::move(*host.host);
            if (url.scheme == "file" && url.host == "localhost") url.host = std::string();
        }
        if (colon != std::string_view::npos) {
            const std::string_view port = authority.substr(colon + 1);
            if (!std::all_of(port.begin(), port.end(), is_digit)) return kBadPort;
            if (!port.empty()) {
                std::uint64_t value = 0;
                for (char c : port) {
                    value = value * 10 + static_cast<unsigned>(c - '0');
                    if (value > 65535) return kBadPort;
                }
                if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
            }
        }
        parse_path_query_fragment(rest.substr(end), true);
        return {};
    }

    std::string_view parse_relative(std::string_view rest, const Url& base) {
        url.scheme = base.scheme;
        if (!rest.empty() && is_slash(rest.front())) {
            if (rest.size() >= 2 && is_slash(rest[1])) {
                std::size_t k = 0;
                while (k < rest.size() && (special ? is_slash(rest[k]) : (k < 2))) ++k;
                return parse_authority(rest.substr(k));
            }
            copy_authority(base);
            parse_path_query_fragment(rest, true);
            return {};
        }
        copy_authority(base);
        url.path = base.path;
        if (rest.empty()) {
            url.query = base.query;
            return {};
        }
        if (rest.front() == '?' || rest.front() == '#') {
            if (rest.front() == '#') url.query = base.query;
            parse_query_fragment(rest);
            return {};
        }
        shorten();
        const std::size_t end = rest.find_first_of("?#");
        parse_segments(rest.substr(0, end));
        if (end != std::string_view::npos) parse_query_fragment(rest.substr(end));
        return {};
    }

    void copy_authority(const Url& base) {
        url.username = base.username;
        url.password = base.password;
        url.host = base.host;
        url.port = base.port;
    }
};

std::string preprocess(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string out;
    out.reserve(input.size());
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::path_text() const {
    if (opaque_path) return *opaque_path;
    std::string out;
    for (const auto& segment : path) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::host_and_port() const {
    std::string out = host.value_or("");
    if (port) out += ":" + std::to_string(*port);
    return out;
}

std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host_and_port();
    } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
        out += "/.";
    }
    out += path_text();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

UrlParse parse_url(std::string_view raw, const Url* base) {
    const std::string input = preprocess(raw);
    std::string_view text = input;
    Parser parser;
    std::size_t colon = std::string_view::npos;
    if (!text.empty() && is_alpha(text[0])) {
        std::size_t k = 1;
        while (k < text.size() &&
               (is_alpha(text[k]) || is_digit(text[k]) || text[k] == '+' || text[k] == '-' || text[k] == '.'))
            ++k;
        if (k < text.size() && text[k] == ':') colon = k;
    }
    std::string_view error;
    if (colon == std::string_view::npos) {
        if (!base) return {std::nullopt, std::string(kNoBase)};
        if (base->opaque_path) {
            if (text.empty() || text.front() != '#') return {std::nullopt, std::string(kOpaqueBase)};
            parser.url = *base;
            parser.url.fragment.reset();
            parser.special = base->special();
            parser.parse_query_fragment(text);
            return {std::move(parser.url), {}};
        }
        parser.special = base->special();
        error = parser.parse_relative(text, *base);
    } else {
        parser.url.scheme = ascii_lower(text.substr(0, colon));
        parser.special = is_special_scheme(parser.url.scheme);
        std::string_view rest = text.substr(colon + 1);
        if (parser.url.scheme == "file") {
            if (rest.size() >= 2 && parser.is_slash(rest[0]) && parser.is_slash(rest[1])) {
                error = parser.parse_authority(rest.substr(2));
            } else {
                parser.url.host = std::string();
                parser.parse_path_query_fragment(rest, true);
            }
        } else if (parser.special) {
            if (base && base->scheme == parser.url.scheme && !(rest.size() >= 2 && rest[0] == '/' && rest[1] == '/')) {
                error = parser.parse_relative(rest, *base);
            } else {
                std::size_t k = 0;
                while (k < rest.size() && parser.is_slash(rest[k])) ++k;
                error = parser.parse_authority(rest.substr(k));
            }
        } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
            error = parser.parse_authority(rest.substr(2));
        } else if (!rest.empty() && rest[0] == '/') {
            parser.parse_path_query_fragment(rest, false);
        } else {
            const std::size_t end = rest.find_first_of("?#");
            parser.url.opaque_path = encode(rest.substr(0, end), EncodeSet::C0);
            if (end != std::string_view::npos) parser.parse_query_fragment(rest.substr(end));
        }
    }
    if (!error.empty()) return {std::nullopt, std::string(error)};
    return {std::move(parser.url), {}};
}

std::string percent_encode_unreserved(std::string_view bytes, bool keep_slash) {
    std::string out;
    for (unsigned char c : bytes) {
        if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' ||
            c == '~' || (keep_slash && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

Result<Url> validate_target_url(std::string_view text) {
    UrlParse parsed = parse_url(trim_unicode(text));
    if (!parsed.ok()) return AppError::invalid("Enter a valid URL: " + parsed.error);
    const Url& url = *parsed.url;
    if ((url.scheme != "http" && url.scheme != "https") || !url.host || url.host->empty() || !url.username.empty() ||
        !url.password.empty() || url.query || url.fragment)
        return AppError::invalid(
            "The URL must use http or https, include a host, and have no credentials, query or fragment.");
    return std::move(*parsed.url);
}

bool is_loopback_host(const Url& url) {
    if (!url.host) return false;
    std::string host = *url.host;
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host == "localhost" || (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0)) return true;
    if (host == "[::1]") return true;
    // A parsed IPv4 host is always four decimal parts.
    return host.rfind("127.", 0) == 0 && ends_in_number(host) && parse_ipv4(host) == host;
}

}  // namespace kivo
