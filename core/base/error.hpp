// AppError: the one error type of the core and the commands, with its user messages.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo {

// What kind of operating-system failure an Io error is; chooses its hint.
enum class IoKind {
    PermissionDenied,
    ReadOnlyFilesystem,
    StorageFull,
    NotFound,
    AlreadyExists,
    InvalidInput,
    TimedOut,
    Other,
    // The desktop's opener (xdg-open) is not installed: the system says only "No such file".
    OpenerMissing,
};

// An operating-system error: its kind, the system's number when it gave one, and its own text.
struct IoError {
    IoKind kind = IoKind::Other;
    std::optional<int> os_code;
    std::string text;  // own text for program-made errors; empty when os_code is set

    static IoError from_errno(int code);
    static IoError custom(IoKind kind, std::string text);

    // "No such file or directory (os error 2)" or the program's own text.
    std::string description() const;
};

// An error of the JSON reader or writer: its description and, for text that does not parse,
// the one-based position it was found at.
struct JsonError {
    std::string message;
    std::optional<std::uint64_t> line;
    std::optional<std::uint64_t> column;

    std::string describe() const;
};

class AppError {
public:
    enum class Kind : int {
        FfmpegMissing = 0,
        NoEncoder,
        NotCapturing,
        AlreadyCapturing,
        BufferTooShort,
        Ffmpeg,
        Io,
        Http,
        Api,
        Invalid,
        Device,
        Unsupported,
        Network,
        Checksum,
        Cancelled,
    };

    static AppError ffmpeg_missing() { return AppError(Kind::FfmpegMissing); }
    static AppError no_encoder() { return AppError(Kind::NoEncoder); }
    static AppError not_capturing() { return AppError(Kind::NotCapturing); }
    static AppError already_capturing() { return AppError(Kind::AlreadyCapturing); }
    static AppError buffer_too_short(double available);
    static AppError ffmpeg(std::string text) { return AppError(Kind::Ffmpeg, std::move(text)); }
    static AppError io(IoError error);
    static AppError io_errno(int code) { return io(IoError::from_errno(code)); }
    static AppError io_custom(IoKind kind, std::string text) { return io(IoError::custom(kind, std::move(text))); }
    static AppError http(std::string text) { return AppError(Kind::Http, std::move(text)); }
    static AppError api(std::uint16_t status, std::string message);
    static AppError invalid(std::string text) { return AppError(Kind::Invalid, std::move(text)); }
    static AppError device(std::string text) { return AppError(Kind::Device, std::move(text)); }
    static AppError unsupported(std::string text) { return AppError(Kind::Unsupported, std::move(text)); }
    static AppError network(std::string text) { return AppError(Kind::Network, std::move(text)); }
    static AppError checksum(std::string expected, std::string actual);
    static AppError cancelled() { return AppError(Kind::Cancelled); }

    Kind kind() const noexcept { return kind_; }
    // The code string of the kind ("ffmpegMissing", "io", ...).
    std::string_view code() const noexcept;

    // Fields of the kinds that carry more than a text.
    double available() const noexcept { return number_; }                // BufferTooShort
    std::uint16_t status() const noexcept { return status_; }            // Api
    const std::string& text() const noexcept { return text_; }           // text kinds, Api message, Checksum expected
    const std::string& second_text() const noexcept { return second_; }  // Checksum actual
    const std::optional<IoError>& io_error() const noexcept { return io_; }

    // The user message, hints included; computed on every call.
    std::string message() const;
    // A debug form naming the kind and its fields.
    std::string debug() const;

    bool operator==(const AppError& other) const;

private:
    explicit AppError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::string second_;
    double number_ = 0.0;
    std::uint16_t status_ = 0;
    std::optional<IoError> io_;
};

// The hint sentences.
extern const std::string_view kHintRefusedWrite;
extern const std::string_view kHintDiskFull;
extern const std::string_view kHintReadOnly;
extern const std::string_view kHintNoOpener;

std::string error_message(const AppError& error);
AppError json_error_to_app_error(JsonError error);
AppError json_error_to_app_error(const nlohmann::json::exception& error);
// The {"code", "message"} object a failed command answers.
nlohmann::json error_to_command_error(AppError error);

inline std::ostream& operator<<(std::ostream& out, const AppError& error) { return out << error.message(); }

}  // namespace kivo
