#include "core/share/uploader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"

namespace kivo {

namespace {

template <class Source>
JsonStatus read_meta(Source& source, UploadMeta& out) {
    const auto visibility_names = std::span<const std::string_view>(kUploadVisibilityNames);
    const JsonField fields[] = {
        json_field("title", [&](auto& s) { return assign(read_json_string(s), out.title); }),
        json_field("description",
                   [&](auto& s) {
                       return assign(read_json_optional(s, [](auto& v) { return read_json_string(v); }),
                                     out.description);
                   }),
        json_field("gameSlug",
                   [&](auto& s) {
                       return assign(read_json_optional(s, [](auto& v) { return read_json_string(v); }), out.gameSlug);
                   }),
        json_field("tags", [&](auto& s) { return assign(read_json_string_list(s), out.tags); }),
        json_field("visibility",
                   [&](auto& s) -> JsonStatus {
                       auto index = read_json_variant(s, visibility_names);
                       if (!index.ok()) return std::move(index).error();
                       out.visibility = static_cast<UploadVisibility>(*index);
                       return {};
                   }),
    };
    return read_json_record(source, {"struct UploadMeta", "struct UploadMeta with 5 elements"}, fields);
}

}  // namespace

JsonStatus read_upload_meta(JsonReader& reader, UploadMeta& out) { return read_meta(reader, out); }
JsonStatus read_upload_meta(const nlohmann::json& value, UploadMeta& out) { return read_meta(value, out); }

Result<UploadOutcome> UploadOperation::run() {
    if (ran_) return AppError::invalid("This upload has already run.");
    ran_ = true;
    Work work = std::move(work_);
    return work(*cancel_);
}

FileBody::FileBody(int fd, std::uint64_t total, UploadProgress progress)
    : fd_(fd), total_(total), progress_(std::move(progress)) {}

FileBody::~FileBody() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> FileBody::read(char* buffer, std::size_t capacity) {
    const std::uint64_t left = total_ - uploaded_;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>({capacity, kChunk, left}));
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(fd_, buffer + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return AppError::io_errno(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // The file ended before the length announced as Content-Length: the request cannot be whole.
    if (got < want) return AppError::io_custom(IoKind::InvalidInput, "the file shrank while it was sent");
    if (got == 0) return std::size_t{0};
    uploaded_ += got;
    if (progress_) progress_(uploaded_, total_);
    return got;
}

Result<UploadBody> open_upload_body(const std::filesystem::path& path, UploadProgress progress) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return AppError::io_errno(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        return AppError::io_errno(code);
    }
    const auto total = static_cast<std::uint64_t>(st.st_size);
    return UploadBody{std::make_shared<FileBody>(fd, total, std::move(progress)), total};
}

std::optional<std::string> file_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string extension = name.substr(dot + 1);
    if (!is_valid_utf8(extension)) return std::nullopt;
    return extension;
}

std::string content_type_for(const std::filesystem::path& path) {
    const auto extension = file_extension(path);
    if (!extension) return "video/mp4";
    const std::string lower = ascii_lower(*extension);
    if (lower == "ts") return "video/mp2t";
    if (lower == "mov") return "video/quicktime";
    if (lower == "mkv") return "video/x-matroska";
    if (lower == "webm") return "video/webm";
    return "video/mp4";
}

}  // namespace kivo
