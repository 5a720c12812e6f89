#include "core/buffer/recording.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/base/fsutil.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/base/ulid.hpp"
#include "core/buffer/memstore.hpp"
#include "core/buffer/recording_internal.hpp"
#include "core/buffer/recovery.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPartPrefix = "parts/part_";
constexpr std::string_view kPartSuffix = ".ts";
constexpr std::string_view kUlidExpected = "a ULID";
constexpr std::string_view kPartExpected = "a part file name like parts/part_0001.ts";

}  // namespace

std::string part_name(std::uint64_t number) { return fmt::format("parts/part_{:04}.ts", number); }

namespace {

// A segment's length in seconds; negative and NaN spans count as 0.
double segment_seconds(const SegmentEntry& segment) {
    const double span = segment.end - segment.start;
    return span > 0.0 ? span : 0.0;
}

}  // namespace

bool is_part_name(std::string_view name) {
    if (!name.starts_with(kPartPrefix) || !name.ends_with(kPartSuffix)) return false;
    if (name.size() < kPartPrefix.size() + kPartSuffix.size()) return false;
    const std::string_view digits =
        name.substr(kPartPrefix.size(), name.size() - kPartPrefix.size() - kPartSuffix.size());
    return digits.size() >= 4 && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- recording.json ------------------------------------------------------------------------

std::string serialize_recording(const Recording& recording) {
    nlohmann::ordered_json json;
    json["id"] = recording.id;
    json["startedAt"] = recording.started_at;
    json["nextIndex"] = recording.next_index;
    json["parts"] = recording.parts;
    json["separateDisplays"] = recording.separate_displays;
    return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// An error about a value just read: placed after it on the text side, without a place otherwise.
template <class Source>
JsonError value_error(Source& source, JsonError error) {
    if constexpr (std::is_same_v<std::decay_t<Source>, JsonReader>)
        return source.fix(std::move(error));
    else
        return error;
}

template <class Source>
JsonStatus read_id(Source& source, std::string& out) {
    auto text = read_json_string(source);
    if (!text.ok()) return std::move(text).error();
    if (!is_ulid(*text)) return value_error(source, json_invalid_value(describe_json_string(*text), kUlidExpected));
    out = std::move(text).value();
    return {};
}

template <class Source>
JsonStatus read_parts(Source& source, std::vector<std::string>& out) {
    std::vector<std::string> parts;
    using Element =
        std::conditional_t<std::is_same_v<std::decay_t<Source>, JsonReader>, JsonReader&, const nlohmann::json&>;
    KIVO_JSON_TRY(read_json_list(source, [&](Element element) -> JsonStatus {
        auto text = read_json_string(element);
        if (!text.ok()) return std::move(text).error();
        if (!is_part_name(*text))
            return value_error(element, json_invalid_value(describe_json_string(*text), kPartExpected));
        parts.push_back(std::move(text).value());
        return {};
    }));
    out = std::move(parts);
    return {};
}

template <class Source>
JsonStatus read_recording_from(Source& source, Recording& out) {
    const JsonField fields[] = {
        json_field(
            "id", [&](auto& s) { return read_id(s, out.id); }, true),
        json_field(
            "startedAt", [&](auto& s) { return assign(read_json_string(s), out.started_at); }, true),
        json_field(
            "nextIndex", [&](auto& s) { return assign(read_json_u64(s), out.next_index); }, true),
        json_field(
            "parts", [&](auto& s) { return read_parts(s, out.parts); }, true),
        json_field("separateDisplays",
                   [&](auto& s) { return assign(read_json_string_list(s), out.separate_displays); }),
    };
    return read_json_record(source, {"struct Recording", "struct Recording with 5 elements"}, fields);
}

}  // namespace

JsonStatus read_recording(JsonReader& reader, Recording& out) { return read_recording_from(reader, out); }
JsonStatus read_recording(const nlohmann::json& value, Recording& out) { return read_recording_from(value, out); }

JsonResult<Recording> parse_recording(std::string_view bytes) {
    return read_json_document(bytes, [](JsonReader& reader) -> JsonResult<Recording> {
        Recording out;
        KIVO_JSON_TRY(read_recording(reader, out));
        return out;
    });
}

RecordingFile read_recording_file(const fs::path& session_dir) {
    RecordingFile result;
    const fs::path path = session_dir / kRecordingFileName;
    // Non-blocking, so that a named pipe put in its place cannot hold the caller; only a regular
    // file is read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        const int code = errno;
        if (code == ENOENT || code == ENOTDIR) {
            result.state = RecordingFile::State::Missing;
        } else if (code == ELOOP) {
            result.state = RecordingFile::State::Invalid;
            result.detail = "recording.json is a link loop";
        } else {
            result.state = RecordingFile::State::Unreadable;
            result.detail = IoError::from_errno(code).description();
        }
        return result;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        result.state = RecordingFile::State::Unreadable;
        result.detail = IoError::from_errno(errno).description();
        return result;
    }
    if (!S_ISREG(info.st_mode)) {
        result.state = RecordingFile::State::Invalid;
        result.detail = "recording.json is not a regular file";
        return result;
    }
    std::string bytes;
    char buffer[8192];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.state = RecordingFile::State::Unreadable;
            result.detail = IoError::from_errno(errno).description();
            return result;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    auto parsed = parse_recording(bytes);
    if (!parsed.ok()) {
        result.state = RecordingFile::State::Invalid;
        result.detail = parsed.error().describe();
        return result;
    }
    result.state = RecordingFile::State::Found;
    result.recording = std::move(parsed).value();
    return result;
}

namespace {

std::atomic<RecordingWriteHook> recording_write_hook{nullptr};

}  // namespace

void set_recording_write_hook(RecordingWriteHook hook) { recording_write_hook.store(hook); }

Status write_recording_json(const fs::path& session_dir, const Recording* recording) {
    if (const RecordingWriteHook hook = recording_write_hook.load()) hook(session_dir);
    const fs::path path = session_dir / kRecordingFileName;
    if (recording) return write_atomic(path, serialize_recording(*recording));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return AppError::io_errno(errno);
    return {};
}

void delete_recording_files(const fs::path& session_dir, const Recording& recording) {
    ::unlink((session_dir / kRecordingFileName).c_str());
    for (const auto& part : recording.parts) {
        // Parts come from recording.json; only names of the program's own form are joined.
        if (is_part_name(part)) ::unlink((session_dir / part).c_str());
    }
}

// ---- Starting a recording ------------------------------------------------------------------

std::uint64_t recording_start_index(const std::vector<SegmentEntry>& segments, std::optional<std::uint64_t> last_index,
                                    double clock) {
    const double from = clock - kRecordingStartTolerance;
    for (const auto& segment : segments)
        if (segment.end > from) return segment.index;
    if (!last_index) return 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (*last_index == kMax) return kMax;
    const std::uint64_t next = *last_index + 1;
    if (segments.empty()) return next;
    const double behind = std::floor(std::max(from - segments.back().end, 0.0));
    // NaN and values past the range saturate instead of wrapping.
    std::uint64_t whole = 0;
    if (behind >= 18446744073709551616.0)
        whole = kMax;
    else if (behind > 0.0)
        whole = static_cast<std::uint64_t>(behind);
    return whole > kMax - next ? kMax : next + whole;
}

Status begin_recording(PipelineShared& shared, std::string id, std::string started_at,
                       std::vector<std::string> separate_displays, double clock,
                       std::optional<MonotonicInstant> started) {
    Recording recording;
    {
        auto state = shared.segment_lock.lock();
        if (state->recording) return AppError::invalid("A recording is already in progress.");
        recording.id = std::move(id);
        recording.started_at = std::move(started_at);
        recording.separate_displays = std::move(separate_displays);
        recording.next_index = recording_start_index(state->segments, state->last_index, clock);
        const MonotonicInstant now = MonotonicClock::now();
        recording.started = started && *started <= now ? *started : now;
        state->recording = recording;
        // The file is written without the segment lock, so status and saves never wait for the
        // disk; meanwhile the in-flight mark keeps a part write (and its newer file) from starting.
        state->part_in_flight = true;
    }
    // A failed write is not fatal: the next part write writes the file again.
    (void)write_recording_json(shared.session_dir, &recording);
    {
        auto state = shared.segment_lock.lock();
        state->part_in_flight = false;
    }
    shared.segments_changed.notify_all();
    return {};
}

// ---- Parts -----------------------------------------------------------------------------------

std::optional<PartWriteJob> prepare_part_write(PipelineShared& shared, const SegmentState& state,
                                               MonotonicInstant now) {
    if (!state.recording || state.part_in_flight) return std::nullopt;
    if (state.part_retry_at && *state.part_retry_at > now) return std::nullopt;
    const double length = shared.part_seconds ? static_cast<double>(shared.part_seconds->load()) : 0.0;

    const Recording& recording = *state.recording;
    std::vector<SegmentEntry> pending;
    double total = 0.0;
    for (const auto& segment : state.segments) {
        if (segment.index < recording.next_index) continue;
        total += segment_seconds(segment);
        pending.push_back(segment);
    }
    if (pending.empty()) return std::nullopt;
    // On disk the segments wait in the session folder, where recovery finds them, until a part
    // length has gathered; in memory nothing would survive a crash, so each goes to disk at once.
    if (!shared.storage && total < length) return std::nullopt;

    auto owner = shared.weak_from_this().lock();
    if (!owner) return std::nullopt;
    PartWriteJob job{std::move(pending), part_name(static_cast<std::uint64_t>(recording.parts.size()) + 1),
                     recording.id, std::move(owner), std::nullopt};
    if (shared.storage) {
        if (recording.part_open && !recording.parts.empty()) {
            job.part = recording.parts.back();
            job.append_at = recording.open_part_bytes;
        } else {
            job.append_at = 0;
        }
    }
    return job;
}

namespace {

void start_part_writer(PartWriteJob job);

}  // namespace

std::function<void()> recording_step(PipelineShared& shared, SegmentState& state) {
    auto job = prepare_part_write(shared, state, MonotonicClock::now());
    if (!job) return {};
    state.part_in_flight = true;
    return [job = std::move(*job)]() mutable { start_part_writer(std::move(job)); };
}

namespace {

// Starts the part writer for the job on a detached thread. When the thread cannot be started the
// in-flight mark is cleared (and the write retried later) so a stop waiting for it cannot hang.
void start_part_writer(PartWriteJob job) {
    const std::shared_ptr<PipelineShared> shared = job.shared;
    try {
        std::thread(part_writer, std::move(job)).detach();
    } catch (const std::exception&) {
        // No thread: the write is retried like a failed one, and nobody waits for it for ever.
        auto state = shared->segment_lock.lock();
        state->part_in_flight = false;
        state->part_retry_at = MonotonicClock::now() + kPartRetryDelay;
        shared->segments_changed.notify_all();
    }
}

// Appends through a fixed buffer to a file descriptor; large pieces bypass the buffer.
class BufferedFile {
public:
    explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(kPartWriteBuffer); }

    Status append(std::string_view bytes) {
        if (buffer_.size() + bytes.size() <= kPartWriteBuffer) {
            buffer_.append(bytes);
            return {};
        }
        KIVO_TRY(flush());
        if (bytes.size() >= kPartWriteBuffer) return write_all(bytes);
        buffer_.append(bytes);
        return {};
    }

    Status flush() {
        if (buffer_.empty()) return {};
        KIVO_TRY(write_all(buffer_));
        buffer_.clear();
        return {};
    }

private:
    Status write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return AppError::io_errno(errno);
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    int fd_;
    std::string buffer_;
};

Status append_file(BufferedFile& out, const fs::path& path) {
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (in.get() < 0) return AppError::io_errno(errno);
    char chunk[65536];
    while (true) {
        const ssize_t n = ::read(in.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return AppError::io_errno(errno);
        }
        if (n == 0) return {};
        KIVO_TRY(out.append(std::string_view(chunk, static_cast<std::size_t>(n))));
    }
}

Status write_segments(int fd, const PartWriteJob& job) {
    const PipelineShared& shared = *job.shared;
    const MemStore* store = shared.storage ? shared.storage->store.get() : nullptr;
    BufferedFile out(fd);
    for (const auto& segment : job.segments) {
        if (store) {
            if (const SegmentBytes bytes = memstore_get(*store, segment.name)) {
                KIVO_TRY(out.append(bytes->view()));
                continue;
            }
        }
        KIVO_TRY(append_file(out, shared.session_dir / segment.name));
    }
    KIVO_TRY(out.flush());
    if (::fsync(fd) != 0) return AppError::io_errno(errno);
    return {};
}

}  // namespace

Status write_part_file(const PartWriteJob& job) {
    const fs::path full = job.shared->session_dir / job.part;
    std::error_code ec;
    fs::create_directories(full.parent_path(), ec);
    if (ec) return AppError::io_errno(ec.value());

    fs::path tmp = full;
    tmp += ".tmp";
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
    if (fd.get() < 0) return AppError::io_errno(errno);
    Status written = write_segments(fd.get(), job);
    const int fd_number = fd.release();
    if (::close(fd_number) != 0 && written.ok()) written = AppError::io_errno(errno);
    if (!written.ok()) {
        ::unlink(tmp.c_str());
        return written;
    }
    // A failed rename leaves the temporary file; the next attempt truncates it.
    if (::rename(tmp.c_str(), full.c_str()) != 0) return AppError::io_errno(errno);
    // Make the new name itself durable too; the part is complete either way.
    UniqueFd dir(::open(full.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return {};
}

namespace {

// Puts the part file back as it was before an append: cut to its recorded length, or removed when
// the append began it.
void undo_append(const PartWriteJob& job) {
    if (!job.append_at) return;
    const fs::path full = job.shared->session_dir / job.part;
    if (*job.append_at == 0) {
        ::unlink(full.c_str());
        return;
    }
    // Only cut: a part that is shorter than recorded is never padded.
    UniqueFd fd(::open(full.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    struct stat info {};
    if (fd.get() >= 0 && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) > *job.append_at)
        (void)::ftruncate(fd.get(), static_cast<off_t>(*job.append_at));
}

}  // namespace

Result<std::uint64_t> append_part_file(const PartWriteJob& job) {
    if (!job.append_at) return AppError::invalid("Not an append.");
    const std::uint64_t offset = *job.append_at;
    const fs::path full = job.shared->session_dir / job.part;
    std::error_code ec;
    fs::create_directories(full.parent_path(), ec);
    if (ec) return AppError::io_errno(ec.value());

    // A new part is created in place: until recording.json names it, recovery does not look at it.
    const int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | (offset == 0 ? O_CREAT : 0);
    UniqueFd fd(::open(full.c_str(), flags, 0666));
    if (fd.get() < 0) return AppError::io_errno(errno);
    const auto written = [&]() -> Result<std::uint64_t> {
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) return AppError::io_errno(errno);
        if (!S_ISREG(info.st_mode)) return AppError::io_errno(EINVAL);
        // A part shorter than recorded lost bytes: nothing more is appended to it. Whatever a
        // failed earlier try left past the recorded end goes first.
        if (static_cast<std::uint64_t>(info.st_size) < offset) return AppError::io_errno(EIO);
        if (static_cast<std::uint64_t>(info.st_size) != offset &&
            ::ftruncate(fd.get(), static_cast<off_t>(offset)) != 0)
            return AppError::io_errno(errno);
        if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return AppError::io_errno(errno);
        KIVO_TRY(write_segments(fd.get(), job));
        if (::fstat(fd.get(), &info) != 0) return AppError::io_errno(errno);
        return static_cast<std::uint64_t>(info.st_size);
    }();
    const int fd_number = fd.release();
    const bool closed = ::close(fd_number) == 0;
    const int close_errno = errno;
    if (!written.ok() || !closed) {
        undo_append(job);
        if (!written.ok()) return written;
        return AppError::io_errno(close_errno);
    }
    if (offset == 0) {
        // Make the new name itself durable too.
        UniqueFd dir(::open(full.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() >= 0) ::fsync(dir.get());
    }
    return written;
}

void note_part_failure(PipelineShared& shared, const AppError& error) {
    std::string text = error.io_error() ? error.io_error()->description() : error.message();
    spdlog::warn("Writing a part of the recording failed: {}", text);
    auto trouble = shared.part_trouble.lock();
    if (!trouble->failing) {
        trouble->failing = std::move(text);
        trouble->failure_warned = false;
    }
}

void clear_part_failure(PipelineShared& shared) {
    auto trouble = shared.part_trouble.lock();
    trouble->failing.reset();
    trouble->failure_warned = false;
}

std::uint64_t recording_memory_bytes(const PipelineShared& shared, const SegmentState& state) {
    if (!shared.storage || !state.recording) return 0;
    std::uint64_t total = 0;
    for (const auto& segment : state.segments)
        if (segment.index >= state.recording->next_index) total += segment.size;
    return total;
}

namespace {

// Ends a part write under the segment lock: clears the in-flight mark, sets the retry time after
// a failure, and wakes the waiters. A failed append closes the open part of the job's recording:
// the retry begins a new part rather than build on a file that could not be written.
void finish_part_write(PipelineShared& shared, const PartWriteJob& job, bool retry) {
    auto state = shared.segment_lock.lock();
    state->part_in_flight = false;
    if (retry) {
        state->part_retry_at = MonotonicClock::now() + kPartRetryDelay;
        if (job.append_at && state->recording && state->recording->id == job.recording_id)
            state->recording->part_open = false;
    }
    shared.segments_changed.notify_all();
}

// Removes what the job wrote: a whole new part, or the bytes an append added.
void undo_part_write(const PartWriteJob& job) {
    if (job.append_at)
        undo_append(job);
    else
        ::unlink((job.shared->session_dir / job.part).c_str());
}

}  // namespace

void part_writer(PartWriteJob job) {
    PipelineShared& shared = *job.shared;
    // Whatever happens here, the in-flight mark is cleared: a stop waits for it. While it is set
    // nobody else writes recording.json or takes the recording away (a save waits for it), so the
    // file can be written without holding the segment lock.
    Status written = AppError::invalid("The part was not written.");
    std::uint64_t part_bytes = 0;
    try {
        if (job.append_at) {
            auto appended = append_part_file(job);
            if (appended.ok()) {
                part_bytes = *appended;
                written = {};
            } else {
                written = std::move(appended).error();
            }
        } else {
            written = write_part_file(job);
        }
    } catch (const std::exception&) {}
    if (!written.ok()) {
        note_part_failure(shared, written.error());
        finish_part_write(shared, job, true);
        job.shared.reset();
        return;
    }

    double job_seconds = 0.0;
    for (const auto& segment : job.segments) job_seconds += segment_seconds(segment);
    std::optional<Recording> next;
    bool gone = false;
    {
        auto state = shared.segment_lock.lock();
        if (state->recording && state->recording->id == job.recording_id) {
            next = *state->recording;
            const bool listed = job.append_at && !next->parts.empty() && next->parts.back() == job.part;
            if (!listed) next->parts.push_back(job.part);
            if (!job.segments.empty()) next->next_index = job.segments.back().index + 1;
            if (job.append_at) {
                const double length = shared.part_seconds ? static_cast<double>(shared.part_seconds->load()) : 0.0;
                next->open_part_bytes = part_bytes;
                next->open_part_seconds = (listed ? next->open_part_seconds : 0.0) + job_seconds;
                next->part_open = next->open_part_seconds < length;
            }
        } else {
            gone = !state->recording;
        }
    }

    bool retry = false;
    try {
        if (next) {
            // The part counts only once recording.json names it: a crash must find either the
            // old file (and the segments, still protected) or the new one with the part.
            if (auto recorded = write_recording_json(shared.session_dir, &*next); recorded.ok()) {
                auto state = shared.segment_lock.lock();
                if (state->recording && state->recording->id == job.recording_id) {
                    state->recording->parts = next->parts;
                    state->recording->next_index = next->next_index;
                    state->recording->part_open = next->part_open;
                    state->recording->open_part_bytes = next->open_part_bytes;
                    state->recording->open_part_seconds = next->open_part_seconds;
                }
                clear_part_failure(shared);
            } else {
                undo_part_write(job);
                note_part_failure(shared, recorded.error());
                retry = true;
            }
        } else {
            // The recording was finished meanwhile (its outputs hold these segments already) or
            // another one has begun: this part belongs to neither. The file of a recording that is
            // gone goes with it; a newer recording's file is left alone.
            if (gone) (void)write_recording_json(shared.session_dir, nullptr);
            ::unlink((shared.session_dir / job.part).c_str());
        }
    } catch (const std::exception&) {
        // Bookkeeping that could not complete leaves the recording as it was: the same segments
        // are written again later.
        undo_part_write(job);
        retry = true;
    }
    finish_part_write(shared, job, retry);
    job.shared.reset();
}

bool set_recording_aside(PipelineShared& shared, bool keep) {
    Recording recording;
    {
        auto state = shared.segment_lock.lock();
        shared.segments_changed.wait(state.unique_lock(), [&] { return !state->part_in_flight; });
        if (!state->recording) return false;
        recording = std::move(*state->recording);
        state->recording.reset();
    }
    shared.segments_changed.notify_all();
    bool moved = false;
    if (keep) {
        const fs::path aside = shared.session_dir.parent_path() / ("session-" + ascii_lower(new_ulid_string()));
        if (create_private_folder(aside).ok()) {
            std::error_code ec;
            if (!recording.parts.empty()) fs::rename(shared.session_dir / "parts", aside / "parts", ec);
            if (!ec) fs::rename(shared.session_dir / kRecordingFileName, aside / kRecordingFileName, ec);
            moved = !ec;
            if (!moved) {
                if (fs::exists(aside / "parts")) fs::rename(aside / "parts", shared.session_dir / "parts", ec);
                fs::remove_all(aside, ec);
            }
        }
    }
    if (!moved) delete_recording_files(shared.session_dir, recording);
    return moved;
}

bool keep_recording_on_disk(PipelineShared& shared) {
    std::optional<PartWriteJob> job;
    Recording recording;
    {
        auto state = shared.segment_lock.lock();
        // A stopped session has no part write running; should one still be, wait for it.
        shared.segments_changed.wait(state.unique_lock(), [&] { return !state->part_in_flight; });
        if (!state->recording) return false;
        recording = *state->recording;
        if (shared.storage) {
            std::vector<SegmentEntry> pending;
            for (const auto& segment : state->segments)
                if (segment.index >= recording.next_index) pending.push_back(segment);
            if (!pending.empty()) {
                job =
                    PartWriteJob{std::move(pending), part_name(static_cast<std::uint64_t>(recording.parts.size()) + 1),
                                 recording.id, shared.shared_from_this(), std::nullopt};
                state->part_in_flight = true;
            }
        }
    }
    bool complete = true;
    if (job) {
        // The segments that live only in memory go into a last part.
        try {
            complete = write_part_file(*job).ok();
        } catch (const std::exception&) {
            complete = false;
        }
        auto state = shared.segment_lock.lock();
        state->part_in_flight = false;
        if (complete && state->recording && state->recording->id == job->recording_id) {
            state->recording->parts.push_back(job->part);
            state->recording->next_index = job->segments.back().index + 1;
            recording = *state->recording;
        }
        shared.segments_changed.notify_all();
    }
    if (!write_recording_json(shared.session_dir, &recording).ok()) return false;
    if (!complete) return false;
    const auto inputs = recovery_inputs(shared.session_dir, recording);
    return inputs && !inputs->empty();
}

}  // namespace kivo
