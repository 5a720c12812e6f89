/*
 * Builds the application's errors and turns them into user text, debug text and the JSON object
 * handed to a command's caller. An AppError is a kind plus the few fields that kind uses, filled
 * in by the factories and read back by message() and debug() in a switch on the kind. For FFmpeg
 * and I/O failures message() also looks up advice, by searching the text or by the I/O kind, and
 * appends it. JSON failures are first reduced to an error of the invalid kind.
 */
#include "core/base/error.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/base/error_internal.hpp"

namespace kivo {

const std::string_view kHintRefusedWrite =
    "Windows refused the write. If Controlled Folder Access is on (Windows Security > Virus & threat protection > "
    "Ransomware protection), allow Kivo and ffmpeg.exe there, or choose a library folder outside Videos, Documents "
    "and Desktop. Otherwise check the folder permissions and that the drive is not read-only.";
const std::string_view kHintDiskFull = "The disk is full: free some space or choose a library folder on another drive.";
const std::string_view kHintReadOnly = "The drive is read-only: choose a library folder on a writable drive.";
const std::string_view kHintNoOpener =
    "No program to open folders and links was found: install xdg-open (the xdg-utils package).";

namespace {

// Indexed by the numeric value of the kind, as is kKindNames below: a kind that is added or moved
// must change in the enumeration and at the same position in both tables.
constexpr std::array<std::string_view, 15> kCodes = {
    "ffmpegMissing", "noEncoder", "notCapturing", "alreadyCapturing", "bufferTooShort", "ffmpeg",   "io",        "http",
    "api",           "invalid",   "device",       "unsupported",      "network",        "checksum", "cancelled",
};

constexpr std::array<std::string_view, 15> kKindNames = {
    "FfmpegMissing", "NoEncoder", "NotCapturing", "AlreadyCapturing", "BufferTooShort", "Ffmpeg",   "Io",        "Http",
    "Api",           "Invalid",   "Device",       "Unsupported",      "Network",        "Checksum", "Cancelled",
};

// Changes A to Z only and leaves other bytes alone, so UTF-8 text survives and the locale has no
// influence.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// FFmpeg's failure is known only by its text, so phrases are searched for in a lower-cased copy.
// The needles must therefore be lower-case themselves, and the first match decides when several
// occur.
std::optional<std::string_view> ffmpeg_hint(std::string_view text) {
    const std::string lower = ascii_lower(text);
    auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
    if (has("permission denied") || has("access is denied")) return kHintRefusedWrite;
    if (has("no space left") || has("disk is full")) return kHintDiskFull;
    if (has("read-only file system")) return kHintReadOnly;
    return std::nullopt;
}

// Goes by the kind alone, so an IoError made by custom() gets the same advice as one made from an
// errno. OpenerMissing can only come the first way, as no errno maps to it.
std::optional<std::string_view> io_hint(IoKind kind) {
    switch (kind) {
        case IoKind::PermissionDenied: return kHintRefusedWrite;
        case IoKind::ReadOnlyFilesystem: return kHintReadOnly;
        case IoKind::StorageFull: return kHintDiskFull;
        case IoKind::OpenerMissing: return kHintNoOpener;
        default: return std::nullopt;
    }
}

const char* errno_description(int code) {
    // strerrordesc_np answers the untranslated text, whatever locale the process has set.
    const char* text = strerrordesc_np(code);
    return text ? text : "Unknown error";
}

// Codes without a case become Other, which brings no hint; the number itself is kept in os_code
// and still shows in the description.
IoKind io_kind_from_errno(int code) {
    switch (code) {
        case EACCES:
        case EPERM: return IoKind::PermissionDenied;
        case EROFS: return IoKind::ReadOnlyFilesystem;
        case ENOSPC: return IoKind::StorageFull;
        case ENOENT: return IoKind::NotFound;
        case EEXIST: return IoKind::AlreadyExists;
        case EINVAL: return IoKind::InvalidInput;
        case ETIMEDOUT: return IoKind::TimedOut;
        default: return IoKind::Other;
    }
}

}  // namespace

// `text` is not filled in, because description() derives the wording from os_code.
IoError IoError::from_errno(int code) {
    IoError error;
    error.kind = io_kind_from_errno(code);
    error.os_code = code;
    return error;
}

IoError IoError::custom(IoKind kind, std::string text) {
    IoError error;
    error.kind = kind;
    error.text = std::move(text);
    return error;
}

// A system code takes precedence over the text: code 2 reads "No such file or directory (os error
// 2)".
std::string IoError::description() const {
    if (os_code) return fmt::format("{} (os error {})", errno_description(*os_code), *os_code);
    return text;
}

// The position is added only when both line and column are known.
std::string JsonError::describe() const {
    if (line && column) return fmt::format("{} at line {} column {}", message, *line, *column);
    return message;
}

AppError AppError::buffer_too_short(double available) {
    AppError error(Kind::BufferTooShort);
    error.number_ = available;
    return error;
}

AppError AppError::io(IoError io_error) {
    AppError error(Kind::Io);
    error.io_ = std::move(io_error);
    return error;
}

AppError AppError::api(std::uint16_t status, std::string message) {
    AppError error(Kind::Api, std::move(message));
    error.status_ = status;
    return error;
}

// The expected hash goes into the general text field and the actual one into second_; message()
// and debug() read them in that order.
AppError AppError::checksum(std::string expected, std::string actual) {
    AppError error(Kind::Checksum, std::move(expected));
    error.second_ = std::move(actual);
    return error;
}

std::string_view AppError::code() const noexcept { return kCodes[static_cast<int>(kind_)]; }

std::string AppError::message() const {
    switch (kind_) {
        case Kind::FfmpegMissing: return "FFmpeg was not found. Install it or set its path in Settings.";
        case Kind::NoEncoder: return "No working H.264 encoder was found in this FFmpeg build.";
        case Kind::NotCapturing: return "Capture is not running.";
        case Kind::AlreadyCapturing: return "Capture is already running.";
        // Rounded to one decimal for the user, so 12.34 shows as "12.3 s"; debug() prints the
        // number unrounded.
        case Kind::BufferTooShort: return fmt::format("The replay buffer only holds {:.1f} s so far.", number_);
        case Kind::Ffmpeg: return append_hint(text_, ffmpeg_hint(text_));
        case Kind::Io: {
            // An error of this kind must have io_ set, which AppError::io does; debug() depends on
            // it as well.
            const IoError& e = *io_;
            return append_hint(e.description(), io_hint(e.kind));
        }
        case Kind::Api: return fmt::format("The server answered HTTP {}: {}", status_, text_);
        case Kind::Checksum:
            return fmt::format("The download is corrupted: expected SHA-256 {}, got {}.", text_, second_);
        case Kind::Cancelled: return "Cancelled.";
        case Kind::Http:
        case Kind::Invalid:
        case Kind::Device:
        case Kind::Unsupported:
        case Kind::Network: return text_;
    }
    // Each kind named in the switch has returned by now; this covers a value outside them.
    return text_;
}

std::string AppError::debug() const {
    const std::string_view name = kKindNames[static_cast<int>(kind_)];
    switch (kind_) {
        case Kind::BufferTooShort: return fmt::format("{} {{ available: {} }}", name, number_);
        case Kind::Api: return fmt::format("{} {{ status: {}, message: \"{}\" }}", name, status_, text_);
        case Kind::Checksum: return fmt::format("{} {{ expected: \"{}\", actual: \"{}\" }}", name, text_, second_);
        case Kind::Io:
            // Tells the two origins of an IoError apart by whether a system code is present.
            return io_->os_code ? fmt::format("{}(Os {{ code: {} }})", name, *io_->os_code)
                                : fmt::format("{}(Custom {{ message: \"{}\" }})", name, io_->text);
        case Kind::Ffmpeg:
        case Kind::Http:
        case Kind::Invalid:
        case Kind::Device:
        case Kind::Unsupported:
        case Kind::Network: return fmt::format("{}(\"{}\")", name, text_);
        // The kinds left over carry no data, so the name says it all.
        default: return std::string(name);
    }
}

// Compares all stored fields, including those the kind does not use, and the number exactly.
// Presence of io_ is compared first, so the line below may read both sides once one is known to be
// set.
bool AppError::operator==(const AppError& other) const {
    if (kind_ != other.kind_ || text_ != other.text_ || second_ != other.second_ || number_ != other.number_ ||
        status_ != other.status_ || io_.has_value() != other.io_.has_value())
        return false;
    if (io_) return io_->kind == other.io_->kind && io_->os_code == other.io_->os_code && io_->text == other.io_->text;
    return true;
}

std::string error_message(const AppError& error) { return error.message(); }

// A message that already contains the hint comes back unchanged, so text that has been through
// here once does not gain the same advice twice.
std::string append_hint(std::string_view message, std::optional<std::string_view> hint) {
    if (!hint || message.find(*hint) != std::string_view::npos) return std::string(message);
    std::string out(message);
    out += ' ';
    out += *hint;
    return out;
}

AppError json_error_to_app_error(JsonError error) { return AppError::invalid("Invalid JSON: " + error.describe()); }

AppError json_error_to_app_error(const nlohmann::json::exception& error) {
    // nlohmann prefixes its text with "[json.exception.kind.N] "; the user sees the description only.
    std::string_view text = error.what();
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("] ");
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return AppError::invalid("Invalid JSON: " + std::string(text));
}

// The caller gets the stable code to branch on and the finished sentence to show; details such as
// the HTTP status reach it only inside that sentence.
nlohmann::json error_to_command_error(AppError error) {
    nlohmann::json out = nlohmann::json::object();
    out["code"] = std::string(error.code());
    out["message"] = error.message();
    return out;
}

}  // namespace kivo
