/*
 * Pins the text and codes that errors show to the rest of the program. A table builds errors
 * through the AppError factories and compares the code, the message and the two-field command
 * form, including the hint that some failures gain. The remaining tests cover the order of the
 * kinds, independence from the process locale, the rule for appending a hint, the conversion of
 * JSON errors and the debug form. The expected system texts and numbers are those of Linux.
 */
#include "core/base/error.hpp"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "core/base/error_internal.hpp"

using kivo::AppError;
using kivo::IoKind;

namespace {

struct MessageCase {
    const char* name;
    AppError error;
    std::string code;
    // The full text a user would see, with the hint already joined on by one space where the error
    // earns one.
    std::string message;
};

TEST(AppErrorTest, EveryKindHasItsCodeAndMessage) {
    // Hints come from the library's constants, so rewording one does not break the table; the
    // table checks which hint is chosen and where it goes.
    const std::string P(kivo::kHintRefusedWrite), D(kivo::kHintDiskFull), R(kivo::kHintReadOnly),
        O(kivo::kHintNoOpener);
    // For ffmpeg errors the hint is chosen by searching the text without regard to case, so
    // "Permission Denied" gains P. When two rules match, as in "permission denied; no space left",
    // only the first hint is added. For io errors the kind or errno decides: ENOSPC gives D,
    // EACCES and EPERM give P, EROFS gives R, while ENOENT and EDQUOT give none.
    const std::vector<MessageCase> cases = {
        {"ffmpegMissing", AppError::ffmpeg_missing(), "ffmpegMissing",
         "FFmpeg was not found. Install it or set its path in Settings."},
        {"noEncoder", AppError::no_encoder(), "noEncoder", "No working H.264 encoder was found in this FFmpeg build."},
        {"notCapturing", AppError::not_capturing(), "notCapturing", "Capture is not running."},
        {"alreadyCapturing", AppError::already_capturing(), "alreadyCapturing", "Capture is already running."},
        {"bufferTooShort rounds", AppError::buffer_too_short(12.34), "bufferTooShort",
         "The replay buffer only holds 12.3 s so far."},
        {"bufferTooShort zero", AppError::buffer_too_short(0.0), "bufferTooShort",
         "The replay buffer only holds 0.0 s so far."},
        {"ffmpeg plain", AppError::ffmpeg("Conversion failed!"), "ffmpeg", "Conversion failed!"},
        {"ffmpeg empty", AppError::ffmpeg(""), "ffmpeg", ""},
        {"ffmpeg mixed-case permission", AppError::ffmpeg("out.mp4: Permission Denied"), "ffmpeg",
         "out.mp4: Permission Denied " + P},
        {"ffmpeg access is denied", AppError::ffmpeg("Access is denied."), "ffmpeg", "Access is denied. " + P},
        {"ffmpeg no space", AppError::ffmpeg("No space left on device"), "ffmpeg", "No space left on device " + D},
        {"ffmpeg disk is full", AppError::ffmpeg("the disk is full"), "ffmpeg", "the disk is full " + D},
        {"ffmpeg read-only", AppError::ffmpeg("Read-only file system"), "ffmpeg", "Read-only file system " + R},
        {"ffmpeg first rule wins", AppError::ffmpeg("permission denied; no space left"), "ffmpeg",
         "permission denied; no space left " + P},
        {"ffmpeg hint not doubled", AppError::ffmpeg("No space left on device " + D), "ffmpeg",
         "No space left on device " + D},
        {"http", AppError::http("Request failed."), "http", "Request failed."},
        {"api", AppError::api(503, "busy"), "api", "The server answered HTTP 503: busy"},
        {"invalid", AppError::invalid("Choose a folder."), "invalid", "Choose a folder."},
        {"device", AppError::device("No microphone."), "device", "No microphone."},
        {"unsupported", AppError::unsupported("Wayland."), "unsupported", "Wayland."},
        {"network", AppError::network("Offline."), "network", "Offline."},
        {"checksum", AppError::checksum("aa", "bb"), "checksum",
         "The download is corrupted: expected SHA-256 aa, got bb."},
        {"cancelled", AppError::cancelled(), "cancelled", "Cancelled."},
        {"io enospc", AppError::io_errno(ENOSPC), "io", "No space left on device (os error 28) " + D},
        {"io eacces", AppError::io_errno(EACCES), "io", "Permission denied (os error 13) " + P},
        {"io eperm", AppError::io_errno(EPERM), "io", "Operation not permitted (os error 1) " + P},
        {"io erofs", AppError::io_errno(EROFS), "io", "Read-only file system (os error 30) " + R},
        {"io enoent", AppError::io_errno(ENOENT), "io", "No such file or directory (os error 2)"},
        {"io edquot", AppError::io_errno(EDQUOT), "io", "Disk quota exceeded (os error 122)"},
        {"io custom with kind", AppError::io_custom(IoKind::StorageFull, "store full"), "io", "store full " + D},
        {"io custom other", AppError::io_custom(IoKind::Other, "odd"), "io", "odd"},
        {"io no opener keeps the system's text", AppError::io(kivo::IoError{IoKind::OpenerMissing, ENOENT, ""}), "io",
         "No such file or directory (os error 2) " + O},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.code(), c.code);
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(kivo::error_message(c.error), c.message);
        // The command form must carry exactly the code and the message; the size check catches a
        // field added by accident.
        const auto command = kivo::error_to_command_error(c.error);
        EXPECT_EQ(command.size(), 2u);
        EXPECT_EQ(command.at("code"), c.code);
        EXPECT_EQ(command.at("message"), c.message);
    }
}

TEST(AppErrorTest, CodesFollowKindOrder) {
    const char* codes[] = {
        "ffmpegMissing", "noEncoder", "notCapturing", "alreadyCapturing", "bufferTooShort", "ffmpeg",  "io",
        "http",          "api",       "invalid",      "device",           "unsupported",    "network", "checksum",
        "cancelled"};
    // The names above are indexed by the enum's value, so 15 kinds end at 14. Inserting or moving
    // a kind shifts the values after it and must be matched in the list.
    EXPECT_EQ(static_cast<int>(AppError::Kind::Cancelled), 14);
    EXPECT_EQ(AppError::io_errno(EIO).code(), codes[static_cast<int>(AppError::Kind::Io)]);
    EXPECT_EQ(AppError::checksum("a", "b").code(), codes[13]);
}

TEST(AppErrorTest, IoMessageIgnoresProcessLocale) {
    // A GTK program sets the user's locale; the system text stays the untranslated one.
    setlocale(LC_ALL, "");
    // The locale is global to the process, so it is put back to "C" below; otherwise later tests
    // in the same run would inherit the user's language.
    EXPECT_EQ(AppError::io_errno(ENOENT).message(), "No such file or directory (os error 2)");
    setlocale(LC_ALL, "C");
}

TEST(AppendHintTest, Rules) {
    EXPECT_EQ(kivo::append_hint("msg", std::nullopt), "msg");
    EXPECT_EQ(kivo::append_hint("msg", std::string_view("Hint.")), "msg Hint.");
    // A message that already ends with the hint comes back unchanged, so an error that passes
    // through twice does not repeat its advice.
    EXPECT_EQ(kivo::append_hint("msg Hint.", std::string_view("Hint.")), "msg Hint.");
    EXPECT_EQ(kivo::append_hint("msg hint.", std::string_view("Hint.")), "msg hint. Hint.");  // case-sensitive
}

TEST(JsonErrorTest, BecomesInvalidWithPosition) {
    const auto error = kivo::json_error_to_app_error(kivo::JsonError{"expected value", 3, 7});
    EXPECT_EQ(error.kind(), AppError::Kind::Invalid);
    EXPECT_EQ(error.message(), "Invalid JSON: expected value at line 3 column 7");
    // Without a line and column the position suffix is left out entirely, rather than printed with
    // zeros.
    EXPECT_EQ(kivo::json_error_to_app_error(kivo::JsonError{"bad", {}, {}}).message(), "Invalid JSON: bad");
    try {
        // An object that is opened and never closed makes the library throw, which exercises the
        // overload that takes its exception.
        const auto parsed = nlohmann::json::parse("{");
        (void)parsed;
        FAIL() << "parse should fail";
    } catch (const nlohmann::json::exception& e) {
        const auto converted = kivo::json_error_to_app_error(e);
        EXPECT_EQ(converted.kind(), AppError::Kind::Invalid);
        // Only the start is compared, since the rest is the library's own wording. The library
        // puts a bracketed identifier before "parse error", so this also shows that the identifier
        // is stripped.
        EXPECT_TRUE(converted.message().starts_with("Invalid JSON: parse error")) << converted.message();
    }
}

TEST(AppErrorTest, DebugFormNamesKindAndFields) {
    EXPECT_EQ(AppError::api(404, "gone").debug(), "Api { status: 404, message: \"gone\" }");
    EXPECT_EQ(AppError::not_capturing().debug(), "NotCapturing");
    // The debug form keeps the raw errno and leaves out the system's text, unlike message().
    EXPECT_EQ(AppError::io_errno(2).debug(), "Io(Os { code: 2 })");
}

}  // namespace
