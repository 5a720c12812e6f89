/*
 * Builds the address to ask for an update, reads the answer into a Release and decides whether
 * that release may be taken. parse_release checks the shape of the description and picks the
 * package for one platform. newer_signed_version then takes the version from the signature's
 * comment and requires it to agree with Release::version and to be newer than the running one.
 * Both comparisons rest on version_numbers, whose empty result means an invalid version and makes
 * them answer false. Nothing is kept between calls.
 */
#include "apps/desktop/app/update_release.hpp"

#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "apps/desktop/app/minisign.hpp"

namespace kivo {
namespace {

// The search resumes after the inserted text, so a value that contains the placeholder is not
// expanded again by the same call. `from` must not be empty, since an empty text is found at every
// position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Gives the dotted numbers, padded with zeros to at least three, and puts the pre-release text
// into `pre` when one is passed. "v1.2-beta+7" loses the "v" and the "+7", sets `pre` to "beta"
// and returns {1, 2, 0}. An empty vector means the version is invalid; `pre` may already be filled
// by then.
std::vector<std::uint64_t> version_numbers(std::string_view version, std::string* pre) {
    if (!version.empty() && (version.front() == 'v' || version.front() == 'V')) version.remove_prefix(1);
    // The build part is cut before the dash is looked for, because it may hold one: "1.0.0+a-b"
    // has no pre-release.
    auto plus = version.find('+');
    if (plus != std::string_view::npos) version = version.substr(0, plus);
    auto dash = version.find('-');
    if (dash != std::string_view::npos) {
        if (pre) *pre = std::string(version.substr(dash + 1));
        version = version.substr(0, dash);
    }
    std::vector<std::uint64_t> numbers;
    while (true) {
        auto dot = version.find('.');
        std::string_view part = version.substr(0, dot);
        std::uint64_t value = 0;
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        // A part must be digits from end to end and fit 64 bits, so "1..2", "1.x" and an empty
        // version are refused rather than read as zero.
        if (error != std::errc() || end != part.data() + part.size()) return {};
        numbers.push_back(value);
        if (dot == std::string_view::npos) break;
        version.remove_prefix(dot + 1);
    }
    while (numbers.size() < 3) numbers.push_back(0);
    return numbers;
}

}  // namespace

std::string update_url(std::string_view endpoint, std::string_view target, std::string_view arch,
                       std::string_view version) {
    std::string url(endpoint);
    for (auto [name, value] :
         {std::pair{std::string_view("target"), target}, {"arch", arch}, {"current_version", version}}) {
        // fmt turns each doubled brace into a single one, so this pattern comes out as
        // "{{target}}" for the first name.
        replace_all(url, fmt::format("{{{{{}}}}}", name), value);
        replace_all(url, fmt::format("%7B%7B{}%7D%7D", name), value);
        replace_all(url, fmt::format("%7b%7b{}%7d%7d", name), value);
    }
    return url;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
    std::string candidate_pre, current_pre;
    auto a = version_numbers(candidate, &candidate_pre);
    auto b = version_numbers(current, &current_pre);
    if (a.empty() || b.empty()) return false;
    // The vectors compare number by number from the left, so 0.10.0 is newer than 0.9.3, which a
    // text comparison would get wrong.
    if (a != b) return a > b;
    // Same numbers: a release is newer than a pre-release of it.
    return candidate_pre.empty() && !current_pre.empty();
}

bool is_same_version(std::string_view a, std::string_view b) {
    std::string a_pre, b_pre;
    auto a_numbers = version_numbers(a, &a_pre);
    auto b_numbers = version_numbers(b, &b_pre);
    // Testing one side for empty is enough, as an invalid `b` cannot equal a non-empty vector.
    // "v0.4.0+7" equals "0.4.0", while "0.4.0-rc1" does not.
    return !a_numbers.empty() && a_numbers == b_numbers && a_pre == b_pre;
}

Result<Release> parse_release(const nlohmann::json& description, std::string_view platform) {
    if (!description.is_object()) return AppError::invalid("the release description is not a JSON object");
    // A value of another type counts as absent: a numeric "version" falls through to "name", and
    // "notes" that are not text become empty.
    auto text = [&](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
        auto found = object.find(key);
        if (found == object.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    Release release;
    auto version = text(description, "version");
    if (!version) version = text(description, "name");
    if (!version || version_numbers(*version, nullptr).empty())
        return AppError::invalid("the release description has no valid version");
    release.version = *version;
    release.notes = text(description, "notes").value_or("");
    release.pub_date = text(description, "pub_date");
    const nlohmann::json* source = &description;
    // Once "platforms" is present, a url at the top level is no longer a fallback. The contains()
    // test has to come first, because operator[] on a const JSON object requires the key to exist.
    if (auto platforms = description.find("platforms"); platforms != description.end()) {
        if (!platforms->is_object() || !platforms->contains(std::string(platform)))
            return AppError::invalid(fmt::format("the release has no package for {}", platform));
        source = &(*platforms)[std::string(platform)];
    }
    if (!source->is_object()) return AppError::invalid("the release description is not valid");
    auto url = text(*source, "url");
    auto signature = text(*source, "signature");
    if (!url || !signature) return AppError::invalid("the release description lacks the url or the signature");
    release.url = *url;
    release.signature = *signature;
    return release;
}

Result<std::string> trusted_comment_version(std::string_view comment) {
    std::optional<std::string_view> found;
    while (!comment.empty()) {
        auto end = comment.find_first_of(" \t");
        std::string_view field = comment.substr(0, end);
        if (field.starts_with("version:")) {
            // A second field is refused even when it repeats the same value, so there is never a
            // choice between two versions.
            if (found) return AppError::invalid("the update's signed comment names more than one version");
            found = field.substr(8);
        }
        if (end == std::string_view::npos) break;
        comment.remove_prefix(end + 1);
    }
    if (!found) return AppError::invalid("the update's signed comment names no version");
    // A bare "version:" also ends here, since an empty text has no number.
    if (version_numbers(*found, nullptr).empty())
        return AppError::invalid(fmt::format("the update's signed version \"{}\" is not valid", *found));
    return std::string(*found);
}

Result<std::string> newer_signed_version(const Release& release, std::string_view public_key_base64,
                                         std::string_view current_version) {
    KIVO_ASSIGN_OR_RETURN(std::string comment, minisign_trusted_comment(release.signature, public_key_base64));
    KIVO_ASSIGN_OR_RETURN(std::string version, trusted_comment_version(comment));
    if (!is_same_version(version, release.version))
        return AppError::invalid(
            fmt::format("the update was refused: the server calls it version {}, but its signature says {}",
                        release.version, version));
    // The signed version is the one compared, so an older package with a genuine signature is
    // still refused: signed 0.3.0 against running 0.4.0 stops here.
    if (!is_newer_version(version, current_version))
        return AppError::invalid(fmt::format(
            "the update was refused: version {} is not newer than the running version {}", version, current_version));
    return version;
}

}  // namespace kivo
