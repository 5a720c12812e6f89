// Web addresses by the WHATWG URL Standard: parsing (absolute, or relative to a base), the
// record's parts and its serialisation. http and https (and the other special schemes) are parsed
// in full: IPv4 and IPv6 hosts, international domain names (UTS #46 through libidn2), dot segments
// and the percent-encode sets. Other schemes are parsed far enough to be told apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/result.hpp"

namespace kivo {

struct Url {
    std::string scheme;                      // lower case, without ":"
    std::string username;                    // percent-encoded
    std::string password;                    // percent-encoded
    std::optional<std::string> host;         // serialised: domain, "1.2.3.4" or "[::1]"; none for no host
    std::optional<std::uint16_t> port;       // none when absent or the scheme's default
    std::vector<std::string> path;           // segments (percent-encoded) of a hierarchical path
    std::optional<std::string> opaque_path;  // for addresses like "mailto:x"
    std::optional<std::string> query;        // without "?", percent-encoded
    std::optional<std::string> fragment;     // without "#", percent-encoded

    bool special() const;
    // "/a/b" (or the opaque path).
    std::string path_text() const;
    // The whole address.
    std::string href() const;
    // "host" or "host:port" when a port other than the scheme's default is given.
    std::string host_and_port() const;
    // The port given, else the scheme's default (80, 443, ...); none for schemes without one.
    std::optional<std::uint16_t> port_or_default() const;
};

// The parser's failure reasons (as texts): "relative URL without a base", "empty host",
// "invalid domain character", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid international domain name".
struct UrlParse {
    std::optional<Url> url;
    std::string error;
    bool ok() const { return url.has_value(); }
};

UrlParse parse_url(std::string_view input, const Url* base = nullptr);

// Percent-encodes every byte outside A-Z a-z 0-9 "-" "." "_" "~" (and "/" when `keep_slash`),
// with upper-case hexadecimal digits.
std::string percent_encode_unreserved(std::string_view bytes, bool keep_slash = false);

// Decodes every "%" followed by two hexadecimal digits; other bytes stay.
std::string percent_decode(std::string_view text);

// The rule for an address typed into an upload target: trimmed, parsed as an absolute URL
// (Invalid "Enter a valid URL: {reason}"), then http or https with a host and without user name,
// password, query or fragment (Invalid "The URL must use http or https, include a host, and have
// no credentials, query or fragment.").
Result<Url> validate_target_url(std::string_view text);

// Whether the host is this computer: "localhost", a name ending in ".localhost", 127.0.0.0/8 or [::1].
bool is_loopback_host(const Url& url);

}  // namespace kivo
