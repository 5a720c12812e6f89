// Opening the index: library.json read (or recovered from its copy), entries that name no file of
// the library pruned, videos lying in the kind folders without an entry adopted and probed.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/base/file_recovery.hpp"
#include "core/base/text.hpp"
#include "core/base/ulid.hpp"
#include "core/library/library.hpp"
#include "core/library/library_internal.hpp"
#include "core/library/mp4_header.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kVideoExtensions = {"ts", "mp4", "mov", "mkv", "m4v", "webm"};

SystemTime to_system_time(const struct timespec& ts) {
    return SystemTime{std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                       std::chrono::nanoseconds(ts.tv_nsec))};
}

// The extension of a file name as the adoption sees it: the text after the last dot; a name that
// only begins with a dot has none.
std::optional<std::pair<std::string_view, std::string_view>> split_extension(std::string_view name) {
    if (name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::pair{name.substr(0, dot), name.substr(dot + 1)};
}

// A file a job is still writing ("X.mp4.tmp", "X.part.mp4", ".X.Y.part") is not a finished video.
bool is_temporary_name(std::string_view name) {
    std::size_t start = name.find('.');
    while (start != std::string_view::npos) {
        const std::size_t next = name.find('.', start + 1);
        const std::string_view part = name.substr(start + 1, next == std::string_view::npos ? next : next - start - 1);
        if (iequals_ascii(part, "tmp") || iequals_ascii(part, "part")) return true;
        start = next;
    }
    return false;
}

// Runs work(i) for every i below count, on at most as many threads as there are processors.
template <class Work>
void side_by_side(std::size_t count, Work work) {
    const std::size_t threads = std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
    std::atomic<std::size_t> next{0};
    const auto run = [&] {
        for (std::size_t i = next++; i < count; i = next++) work(i);
    };
    std::vector<std::jthread> workers;
    for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(run);
    if (threads > 0) run();
}

// Reads library.json; damage sends it aside and falls back on the last saved copy (`note` then
// tells of it). A read that may pass (out of descriptors, refused, an I/O error) leaves the file as
// it is for the next try, and nothing is opened meanwhile.
Result<std::vector<LibraryItem>> read_index_items(const fs::path& root, std::optional<std::string>& note) {
    const fs::path index_path = root / "library.json";
    std::vector<LibraryItem> items;
    const auto parse = [&items](std::string_view bytes) -> std::optional<std::string> {
        JsonError error;
        auto file = read_index_file(bytes, &error);
        if (!file.ok()) return error.describe();
        items = std::move(file->items);
        return std::nullopt;
    };
    KIVO_ASSIGN_OR_RETURN(RecoveredBytes read, read_with_recovery(index_path, parse));
    note = std::move(read.note);
    return items;
}

// Items whose file is gone are dropped; so are items whose id could not name a file of this
// library, or whose file lies outside its kind folders: nothing outside the library is touched
// on their behalf. A thumbnail that is gone or not the item's own is forgotten. Answers whether
// anything changed.
bool prune_items(const fs::path& root, std::vector<LibraryItem>& items) {
    bool changed = false;
    FolderCheck folders;
    std::vector<LibraryItem> kept_items;
    kept_items.reserve(items.size());
    for (LibraryItem& item : items) {
        if (!is_ulid(item.id) || !folders.lies_in_kind_folder(root, item.path)) {
            spdlog::warn("Library: ignoring the entry \"{}\" of library.json: it does not name a file of the library",
                         utf8_lossy(item.id));
            changed = true;
            continue;
        }
        if (!is_regular(item.path)) {
            changed = true;
            continue;
        }
        kept_items.push_back(std::move(item));
    }
    items = std::move(kept_items);

    for (LibraryItem& item : items) {
        if (!item.thumbnail) continue;
        if (!is_regular(*item.thumbnail) || !folders.is_own_thumbnail(root, item, *item.thumbnail)) {
            item.thumbnail.reset();
            changed = true;
        }
    }
    return changed;
}

// Appends an item for each video lying in the kind folders without an entry. Which paths and ids
// are taken is looked up in sets, so that a large folder is adopted in one pass.
void adopt_stray_videos(const fs::path& root, std::vector<LibraryItem>& items) {
    std::unordered_set<std::string> listed_paths;
    std::unordered_set<std::string> listed_ids;
    listed_paths.reserve(items.size());
    listed_ids.reserve(items.size());
    for (const LibraryItem& item : items) {
        listed_paths.insert(path_key(item.path));
        listed_ids.insert(item.id);
    }
    for (const ItemKind kind : kKinds) {
        const fs::path folder = root / item_kind_folder(kind);
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path path = it->path();
            const std::string name = path.filename().native();
            if (!is_regular(path)) continue;
            const auto split = split_extension(name);
            if (!split) continue;
            const auto [raw_stem, ext] = *split;
            if (ext.empty() || !is_valid_utf8(ext)) continue;
            const std::string lower = ascii_lower(ext);
            if (std::find(kVideoExtensions.begin(), kVideoExtensions.end(), lower) == kVideoExtensions.end()) continue;
            if (is_temporary_name(name)) continue;
            if (!listed_paths.insert(path_key(path)).second) continue;

            const std::string stem = utf8_lossy(raw_stem);
            const bool ulid_stem = is_ulid(stem);
            LibraryItem item;
            if (ulid_stem && !listed_ids.contains(stem))
                item.id = stem;
            else
                item.id = new_ulid_string();
            listed_ids.insert(item.id);
            item.kind = kind;
            item.path = path;
            item.adopted = true;

            // The file's modification time, but never later than now: files copied from a camera,
            // a phone or another computer can carry a time in the future, and such a file would
            // then stand as the newest item above every clip saved until that time.
            const SystemTime now = std::chrono::system_clock::now();
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0) {
                item.size_bytes = static_cast<std::uint64_t>(st.st_size);
                item.created_at = utc_timestamp(std::min(to_system_time(st.st_mtim), now));
            } else {
                item.created_at = utc_timestamp(now);
            }
            if (const fs::path thumb = thumbnail_path_for(root, item.id); is_regular(thumb)) item.thumbnail = thumb;
            item.title = ulid_stem ? default_title(kind) : stem;
            items.push_back(std::move(item));
        }
    }
}

// What the adopted files hold: read from the header of an MP4 file that FFmpeg wrote, else asked
// of ffprobe, several files at once. A file that cannot be probed keeps its item as it is.
void probe_adopted(std::span<LibraryItem> adopted, std::string_view ffprobe) {
    side_by_side(adopted.size(), [&](std::size_t i) {
        LibraryItem& item = adopted[i];
        auto probe = [&]() -> Result<MediaProbe> {
            if (auto header = read_ffmpeg_mp4_header(item.path)) return *header;
            return probe_media(ffprobe, item.path);
        }();
        if (probe.ok()) {
            item.duration_seconds = probe->duration_seconds;
            item.width = probe->width;
            item.height = probe->height;
            item.has_audio = probe->has_audio;
        }
    });
}

}  // namespace

Status Library::open_index(LibraryIndex& index) {
    const fs::path& root = index.root;
    for (const char* name : {"clips", "recordings", "imports", "thumbs"}) KIVO_TRY(create_folder(root / name));

    std::optional<std::string> note;
    KIVO_ASSIGN_OR_RETURN(std::vector<LibraryItem> items, read_index_items(root, note));
    if (note) send_notice("Library: " + *note);

    const LibraryTools tools = this->tools();
    bool changed = prune_items(root, items);
    const std::size_t first_adopted = items.size();
    adopt_stray_videos(root, items);
    if (items.size() != first_adopted) changed = true;
    if (tools.ffprobe) probe_adopted(std::span(items).subspan(first_adopted), *tools.ffprobe);

    index.items = std::move(items);
    index.loaded = true;
    if (changed) KIVO_TRY(save_items(index));
    return {};
}

}  // namespace kivo
