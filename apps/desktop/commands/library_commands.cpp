// The Library view's commands: listing, renaming (with the new title pushed to the sharing
// servers that hold a copy), deleting, revealing, thumbnails, trims and imports.
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "apps/desktop/app/log.hpp"
#include "apps/desktop/commands/account_access.hpp"
#include "apps/desktop/commands/bodies.hpp"
#include "apps/desktop/commands/command_support.hpp"
#include "apps/desktop/commands/desktop_open.hpp"
#include "core/base/fsutil.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"
#include "core/base/ulid.hpp"
#include "core/base/utf8.hpp"
#include "core/forms/json_forms.hpp"
#include "core/library/media.hpp"
#include "core/review/export.hpp"
#include "core/review/trim.hpp"
#include "core/share/account.hpp"
#include "core/share/server_client.hpp"

namespace kivo::commands {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kItemGone = "That library item no longer exists.";
constexpr std::size_t kMaxTitle = 200;

// Thumbnails are made side by side, as many at a time as there are processors (each FFmpeg
// decodes on about one): a page that asks for a whole library at once gets them in that many
// lanes, and the rest of the program keeps the processor it needs meanwhile. The waiting ones take
// their turn in the order they were asked (the page asks for the cards on screen first).
class ThumbnailSlots {
public:
    explicit ThumbnailSlots(unsigned count) : free_(count == 0 ? 1 : count) {}

    class Held {
    public:
        explicit Held(ThumbnailSlots& slots) : slots_(slots) {}
        ~Held() { slots_.release(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        ThumbnailSlots& slots_;
    };

    // Waits for a free slot and holds it for the returned object's life.
    [[nodiscard]] Held take() {
        std::unique_lock lock(mutex_);
        const std::uint64_t turn = next_turn_++;
        freed_.wait(lock, [&] { return free_ > 0 && turn == serving_; });
        --free_;
        ++serving_;
        lock.unlock();
        // The next in line may find another slot free.
        freed_.notify_all();
        return Held(*this);
    }

private:
    void release() {
        {
            std::lock_guard lock(mutex_);
            ++free_;
        }
        freed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable freed_;
    unsigned free_;
    std::uint64_t next_turn_ = 0;  // the turn of the next caller of take()
    std::uint64_t serving_ = 0;    // the turn that may take the next free slot
};

ThumbnailSlots& thumbnail_slots() {
    static ThumbnailSlots* slots = new ThumbnailSlots(std::thread::hardware_concurrency());
    return *slots;
}

// Sets the item's field under the index lock, saves, and announces after the lock; the copy of
// the changed item is answered.
template <class Change>
Result<LibraryItem> change_item(Library& library, std::string_view id, Change change) {
    LibraryItem copy;
    {
        KIVO_ASSIGN_OR_RETURN(Library::Guard index, library.lock_loaded());
        auto it = std::find_if(index->items.begin(), index->items.end(),
                               [&](const LibraryItem& item) { return item.id == id; });
        if (it == index->items.end()) return AppError::invalid(std::string(kItemGone));
        change(*it);
        copy = it->clone();
        KIVO_TRY(library.save_index(index));
    }
    library.notify_changed();
    return copy;
}

void log_push_failure(const AppError& error) {
    log_target("kivo_lib::commands")->warn("renaming the Kivo copy failed: {}", error.message());
}

// Sends the new title of one upload to the sharing server that holds it. Runs on the blocking pool;
// its outcome only ever reaches the log.
void push_title_to_server(std::string target_id, AccountTarget target, std::string remote_id, std::string title) {
    auto key = read_target_key(target_id);
    if (!key.ok() || !key.value()) return;
    auto client = server_client_new(target_id, target.label, target.base_url, key.value()->str());
    if (!client.ok()) return log_push_failure(client.error());
    (*client)->device_key = device_key_or_log();
    if (auto pushed = push_clip_title(**client, remote_id, title); !pushed.ok()) log_push_failure(pushed.error());
}

// A title push for every upload of the item that went to a sharing server still set up.
void start_title_pushes(const Engine& engine, const LibraryItem& item) {
    for (const UploadRecord& record : item.uploads) {
        if (!record.remote_id) continue;
        auto target = find_target(engine, record.target);
        if (!target.ok()) continue;
        runtime().spawn_blocking<bool>(
            [target_id = record.target, target = std::move(target).value(), remote_id = *record.remote_id,
             title = item.title]() mutable {
                push_title_to_server(std::move(target_id), std::move(target), std::move(remote_id), std::move(title));
                return true;
            },
            [](JobOutcome<bool>) {});
    }
}

// What an imported file is called in the library: the extension after the last dot of its name
// (lower-cased; "mp4" when there is none) and its title (the stem; none when it is blank).
struct ImportName {
    std::string extension;
    std::optional<std::string> title;
};

ImportName import_name(const fs::path& path) {
    const std::string name = path.filename().native();
    ImportName out;
    const auto dot = name.rfind('.');
    std::string stem = name;
    if (dot != std::string::npos && dot != 0 && name != "..") {
        const std::string ext = name.substr(dot + 1);
        stem = name.substr(0, dot);
        out.extension = is_valid_utf8(ext) ? ascii_lower(ext) : "mp4";
    } else {
        out.extension = "mp4";
    }
    std::string title = utf8_lossy(stem);
    if (!trim_unicode(title).empty()) out.title = std::move(title);
    return out;
}

Result<LibraryItem> import_file(Library& library, const std::string& given) {
    constexpr std::string_view kChooseVideo = "Choose a video file to import.";
    std::error_code ec;
    const fs::path path = given.empty() ? fs::path() : fs::absolute(given, ec);
    struct stat info {};
    if (path.empty() || ec || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return AppError::invalid(std::string(kChooseVideo));
    const LibraryTools tools = library.tools();
    if (!tools.ffprobe) return AppError::ffmpeg_missing();
    KIVO_TRY(probe_media(*tools.ffprobe, path));

    const ImportName name = import_name(path);
    const std::string id = new_ulid_string();
    KIVO_ASSIGN_OR_RETURN(const fs::path destination, library.media_path(ItemKind::Import, id, name.extension));
    if (!fs::copy_file(path, destination, fs::copy_options::overwrite_existing, ec)) {
        remove_path(destination);
        return AppError::io_errno(ec ? ec.value() : EIO);
    }
    auto item = library.add_item(ItemKind::Import, id, destination, name.title);
    if (!item.ok()) remove_path(destination);
    return item;
}

}  // namespace

void library_list(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    // The library keeps the list's text until the index changes; the answer is a copy of it.
    run_job<Library::ListText>(
        call, [engine = state->engine]() { return engine->library().list_text(); },
        [](const Library::ListText& text) -> JsonResult<std::string> { return *text; });
}

void library_rename(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(id, args.required<std::string>("id"));
    KIVO_ARG(title, args.required<std::string>("title"));
    const std::string trimmed(trim_unicode(title));
    if (trimmed.empty() || utf8_char_count(trimmed) > kMaxTitle)
        return call.responder.error(AppError::invalid("Titles must be 1 to 200 characters."));
    auto engine = state->engine;
    runtime().spawn_blocking<Result<LibraryItem>>(
        [engine, id, trimmed]() {
            return change_item(engine->library(), id, [&](LibraryItem& item) { item.title = trimmed; });
        },
        [responder = call.responder, engine](JobOutcome<Result<LibraryItem>> outcome) {
            if (outcome.completed() && outcome.value->ok()) start_title_pushes(*engine, outcome.value->value());
            answer_outcome<LibraryItem>(responder, outcome, write_item);
        });
}

void library_delete(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(id, args.required<std::string>("id"));
    run_job<Nothing>(
        call,
        [engine = state->engine, id]() -> Result<Nothing> {
            KIVO_TRY(engine->library().delete_item(id));
            return Nothing{};
        },
        write_null);
}

void library_reveal(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(id, args.required<std::string>("id"));
    run_job<Nothing>(
        call,
        [engine = state->engine, id]() -> Result<Nothing> {
            KIVO_ASSIGN_OR_RETURN(const LibraryItem item, engine->library().get_item(id));
            struct stat info {};
            if (::stat(item.path.c_str(), &info) != 0) return AppError::invalid("The file is no longer on disk.");
            const fs::path folder = item.path.has_relative_path() ? item.path.parent_path() : item.path;
            KIVO_TRY(open_with_desktop(folder.native()));
            return Nothing{};
        },
        write_null);
}

void library_thumbnail(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(id, args.required<std::string>("id"));
    run_job<LibraryItem>(
        call,
        [engine = state->engine, id]() -> Result<LibraryItem> {
            Library& library = engine->library();
            KIVO_ASSIGN_OR_RETURN(const LibraryItem item, library.get_item(id));
            // FFmpeg runs without the lock; the item may be gone by the time the still exists.
            Result<fs::path> made = [&] {
                const auto slot = thumbnail_slots().take();
                return library.make_thumbnail(item);
            }();
            KIVO_ASSIGN_OR_RETURN(const fs::path thumbnail, std::move(made));
            return change_item(library, id, [&](LibraryItem& changed) { changed.thumbnail = thumbnail; });
        },
        write_item);
}

void library_trim(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(id, args.required<std::string>("id"));
    KIVO_ARG(start, args.required<double>("start"));
    KIVO_ARG(end, args.required<double>("end"));
    KIVO_ARG(precise, args.required<bool>("precise"));
    run_job<LibraryItem>(
        call,
        [app = call.app, engine = state->engine, id, start, end, precise]() -> Result<LibraryItem> {
            UiJobGuard guard(app);
            Library& library = engine->library();
            KIVO_ASSIGN_OR_RETURN(const LibraryItem item, library.get_item(id));
            return trim_clip(library, item.path, fmt::format("{} (trim)", item.title), precise, item.duration_seconds,
                             start, end, VideoSource::copy_all(), std::nullopt, std::nullopt, {}, {});
        },
        write_item);
}

void library_import(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(path, args.required<std::string>("path"));
    run_job<LibraryItem>(
        call,
        [app = call.app, engine = state->engine, path]() -> Result<LibraryItem> {
            UiJobGuard guard(app);
            // Only a file the user picked in the open dialog or dropped on the window is read: the
            // page cannot have ffprobe open, or the library take in, a file of its own choosing.
            if (!path.empty() && !(app && app->user_path(PathUse::Read, path)))
                return AppError::invalid("Choose the video to import in the import dialog, or drop it on the window.");
            return import_file(engine->library(), path);
        },
        write_item);
}

}  // namespace kivo::commands
