// Upload targets behind one interface, the records that pass through it, and the streamed file
// body with progress that every target sends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_reader.hpp"
#include "core/base/result.hpp"
#include "core/library/library.hpp"
#include "core/share/http.hpp"

namespace kivo {

enum class UploadVisibility { Public, Unlisted };
inline constexpr std::array<std::string_view, 2> kUploadVisibilityNames = {"public", "unlisted"};

// What the user gives for one upload (the "meta" of the upload command).
struct UploadMeta {
    std::string title;
    std::optional<std::string> description;
    std::vector<std::string> tags;
    UploadVisibility visibility = UploadVisibility::Public;
    std::optional<std::string> gameSlug;
};

// The object form {"title", "description", "tags", "visibility", "gameSlug"} (unknown keys
// ignored), or an array of up to five values in the order title, description, gameSlug, tags,
// visibility.
JsonStatus read_upload_meta(JsonReader& reader, UploadMeta& out);
JsonStatus read_upload_meta(const nlohmann::json& value, UploadMeta& out);

struct UploadOutcome {
    std::string url;
    std::optional<std::string> remoteId;
    bool processing = false;
};

// (uploaded bytes, total bytes), once per chunk sent; called from the thread that sends.
using UploadProgress = std::function<void(std::uint64_t uploaded, std::uint64_t total)>;

// One upload, created by `Uploader::upload` without doing any work. `run` does the work on the
// calling thread, once; `cancel` may be called from any other thread and makes `run` end soon
// with AppError::cancelled().
class UploadOperation {
public:
    using Work = std::function<Result<UploadOutcome>(const CancelFlag& cancel)>;
    explicit UploadOperation(Work work) : work_(std::move(work)), cancel_(std::make_shared<CancelFlag>()) {}

    Result<UploadOutcome> run();
    void cancel() { cancel_->cancel(); }
    std::shared_ptr<CancelFlag> cancel_flag() const { return cancel_; }

private:
    Work work_;
    std::shared_ptr<CancelFlag> cancel_;
    bool ran_ = false;
};

class Uploader {
public:
    virtual ~Uploader() = default;
    virtual const std::string& id() const = 0;
    virtual const std::string& label() const = 0;
    // The operation borrows the uploader, the item and the meta until it has run.
    virtual std::unique_ptr<UploadOperation> upload(const LibraryItem& item, const UploadMeta& meta,
                                                    UploadProgress progress) = 0;
};

// The file as a request body, read in chunks of at most 262144 bytes while the request is sent;
// the progress callback is called once per chunk. It never yields more than the length measured
// when it was opened, and a file that shrank meanwhile fails the request.
class FileBody : public BodySource {
public:
    static constexpr std::size_t kChunk = 262144;
    FileBody(int fd, std::uint64_t total, UploadProgress progress);
    ~FileBody() override;
    Result<std::size_t> read(char* buffer, std::size_t capacity) override;

private:
    int fd_;
    std::uint64_t total_;
    std::uint64_t uploaded_ = 0;
    UploadProgress progress_;
};

struct UploadBody {
    std::shared_ptr<FileBody> body;
    std::uint64_t total = 0;
};
// Opens the file and measures it; Io when it cannot be opened or measured.
Result<UploadBody> open_upload_body(const std::filesystem::path& path, UploadProgress progress);

// The extension of the path's last component ("mp4" of "a/clip.mp4"); none for "..", a name
// without ".", a name whose only "." is its first character, or one that is not UTF-8. It may be
// empty (a name ending in ".").
std::optional<std::string> file_extension(const std::filesystem::path& path);

// "video/mp2t", "video/quicktime", "video/x-matroska", "video/webm", else "video/mp4".
std::string content_type_for(const std::filesystem::path& path);

}  // namespace kivo
