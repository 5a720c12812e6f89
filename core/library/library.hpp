// The clip library: one folder with a subfolder per kind of item, a thumbnail folder and the index
// file library.json. `Library` owns the in-memory index and is the only writer of library.json.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json_result.hpp"
#include "core/base/result.hpp"
#include "core/base/timefmt.hpp"
#include "core/library/media.hpp"
#include "core/settings/settings_enums.hpp"

namespace kivo {

enum class ItemKind : std::uint8_t { Clip = 0, Recording = 1, Import = 2 };

// "clip", "recording", "import".
std::string_view item_kind_name(ItemKind kind);

struct UploadRecord {
    std::string target;       // id of the upload target
    std::string url;          // where the upload can be seen
    std::string uploaded_at;  // RFC 3339 UTC, whole seconds, "Z"
    std::optional<std::string> remote_id;

    bool operator==(const UploadRecord&) const = default;
};

struct LibraryItem {
    std::string id;  // a ULID; names the media and thumbnail files
    ItemKind kind = ItemKind::Clip;
    std::string title;
    std::filesystem::path path;
    std::string created_at;  // RFC 3339 UTC, whole seconds, "Z"
    double duration_seconds = 0.0;
    std::uint64_t size_bytes = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool has_audio = false;
    std::optional<std::filesystem::path> thumbnail;
    std::vector<UploadRecord> uploads;  // oldest first
    // Found lying in the library's folders when the index was opened, not saved or imported by
    // this program; such a file is never taken for the program's newest clip.
    bool adopted = false;

    // A deep copy (the members are all values, so this is a plain copy; named for the callers that
    // hand items out of the index).
    LibraryItem clone() const { return *this; }
    bool operator==(const LibraryItem&) const = default;
};

// The data under the index lock.
struct LibraryIndex {
    std::filesystem::path root;
    std::vector<LibraryItem> items;
    bool loaded = false;
};

// Answers the video encoder the capture engine would use now, or why it cannot.
using EncoderChooser = std::function<Result<std::string>()>;

// The library's copy of the tool settings, replaced whole at every tool refresh.
struct LibraryTools {
    std::vector<std::string> encoders;
    std::optional<std::string> ffmpeg;
    std::optional<std::string> ffprobe;
    EncoderChooser encoder_chooser;  // empty when none is installed
    Quality quality = Quality::Medium;
};

using ChangeListener = std::function<void()>;
using NoticeSink = std::function<void(const std::string&)>;

// "Clip 2025-03-02 09:05:03" with the local time; "Recording ..." and "Import ..." for the others.
std::string default_title(ItemKind kind);
std::string default_title(ItemKind kind, SystemTime when);
// RFC 3339 in UTC with whole seconds (dropped, not rounded) and "Z".
inline std::string utc_timestamp(SystemTime when) { return format_rfc3339_utc(when); }

class Library {
public:
    // Holds the index lock and gives access to the opened index; releases the lock when dropped.
    // Whatever is reached through `*` and `->` may be changed, so using them drops what the library
    // keeps about the index (the list's text); readers use `view`.
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : lock_(std::move(other.lock_)), index_(other.index_), owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            lock_ = std::move(other.lock_);
            index_ = other.index_;
            owner_ = std::exchange(other.owner_, nullptr);
            return *this;
        }

        LibraryIndex& operator*() const {
            changing();
            return *index_;
        }
        LibraryIndex* operator->() const {
            changing();
            return index_;
        }
        const LibraryIndex& view() const { return *index_; }
        // Releases the lock early; the guard must not be used afterwards.
        void unlock() {
            owner_ = nullptr;
            lock_.unlock();
        }

    private:
        friend class Library;
        Guard(std::unique_lock<std::mutex> lock, LibraryIndex* index, Library* owner)
            : lock_(std::move(lock)), index_(index), owner_(owner) {}
        void changing() const {
            if (owner_) owner_->index_changing();
        }
        std::unique_lock<std::mutex> lock_;
        LibraryIndex* index_;
        Library* owner_;
    };

    // The list's text: the JSON array of every item (core/forms/item_json.hpp), newest first, or
    // the writer's error (a path that is not UTF-8).
    using ListText = std::shared_ptr<const JsonResult<std::string>>;

    // A library for the folder; nothing is touched on disk until the first use.
    explicit Library(std::filesystem::path root);
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    std::filesystem::path root() const;
    // Another folder (compared component by component) drops the items and unloads the index;
    // nothing is saved or announced.
    void set_root(const std::filesystem::path& root);

    // The locked index, opened (folders made, library.json read or recovered, missing files pruned,
    // stray videos adopted) the first time for the current folder. On failure nothing stays locked.
    // Only a library.json that cannot be parsed is moved aside as damaged; a read that failed for
    // a passing reason (EMFILE, EACCES, EIO) is an Io error that leaves the file for the next try.
    Result<Guard> lock_loaded();
    // Writes library.json and then library.json.bak from the locked index; the caller keeps the
    // lock for the whole call. A failed copy is ignored.
    Status save_index(const Guard& index);
    // Calls the change listener; never call it holding the index lock.
    void notify_changed();

    // root/<kind folder>/<stem>.<ext>, the folder created first.
    Result<std::filesystem::path> media_path(ItemKind kind, std::string_view stem, std::string_view ext);

    // The tool settings. After expect_tools() the first caller runs `fill` (which is to end in
    // set_tools) and every caller waits for the settings it sets, so that nothing runs as if
    // FFmpeg were missing while it has not been looked for yet.
    LibraryTools tools() const;
    void set_tools(LibraryTools tools);
    void expect_tools(std::function<void()> fill);
    void set_change_listener(ChangeListener listener);
    void set_notice_sink(NoticeSink sink);

    // Writes thumbs/<id>.jpg for the item and answers its path; the index is not changed. Must be
    // called without holding the index lock.
    Result<std::filesystem::path> make_thumbnail(const LibraryItem& item);
    // Where a still of the item `id` may be written ahead of add_items (NewItem::still): a name of
    // its own in the thumbnail folder (made when missing), ending in ".jpg".
    Result<std::filesystem::path> new_still_path(std::string_view id);

    // Probes the finished media file, makes its thumbnail and stores it as an item (replacing one
    // with the same id), saves and announces. When the index cannot be saved it is put back as it
    // was and the error is the answer.
    Result<LibraryItem> add_item(ItemKind kind, std::string id, std::filesystem::path path,
                                 std::optional<std::string> title = std::nullopt);
    // One file of add_items.
    struct NewItem {
        std::string id;
        std::filesystem::path path;
        std::optional<std::string> title;
        // Written just now by this program with FFmpeg's MP4 writer, from segments with a key frame
        // every second (a saved clip or recording): its header is read in place of running ffprobe,
        // and its thumbnail is the key frame at or before the usual position.
        bool fresh = false;
    };
    // add_item for the files of one save (each display of a recording, say), all or none: when
    // one cannot be probed or the index cannot be saved, no item is listed and no thumbnail made
    // here is left; the caller removes the files. One save, one announcement per item. The files
    // are probed and thumbnailed side by side.
    // `stills[i]`, when present, is a still of file i made beforehand under a name of its own from
    // new_still_path: it becomes the item's thumbnail in place of one made now, and is removed in
    // every case.
    // `announce` false leaves the change listener out: for a save whose own event carries the new
    // items (a clip or a recording saved from the buffer), so that one save is one announcement.
    Result<std::vector<LibraryItem>> add_items(ItemKind kind, std::vector<NewItem> files,
                                               std::vector<std::optional<std::filesystem::path>> stills = {},
                                               bool announce = true);
    Result<LibraryItem> get_item(std::string_view id);
    // Every item newest first: createdAt descending, then id descending, both byte for byte; items
    // alike in both keep their index order. The text is kept until the index changes, and it is
    // written without the index lock.
    Result<ListText> list_text();
    Result<LibraryItem> remove_upload(std::string_view id, std::string_view url);
    // Moves the media file to the user's trash, deletes the thumbnail and removes the item.
    Status delete_item(std::string_view id);

private:
    Status open_index(LibraryIndex& index);
    // Probes the file and makes its thumbnail; the index is not touched.
    Result<LibraryItem> prepare_item(ItemKind kind, std::string id, std::filesystem::path path,
                                     std::optional<std::string> title, bool fresh = false,
                                     const std::optional<std::filesystem::path>& still = std::nullopt);
    // make_thumbnail, with only key frames decoded for a fresh file.
    Result<std::filesystem::path> write_thumbnail(const LibraryItem& item, bool fresh);
    // Lists the items (replacing those with the same ids) and saves; on failure the index is put
    // back as it was.
    Status store_items(const std::vector<LibraryItem>& items, bool announce = true);
    Status save_items(const LibraryIndex& index);
    void send_notice(const std::string& text);
    // Under the index lock: the index may change, so the list's text is dropped.
    void index_changing();
    // Under the index lock: `list_order_` made to hold the items' positions newest first.
    void sort_list_order(const std::vector<LibraryItem>& items);

    mutable std::mutex index_mutex_;
    LibraryIndex index_;
    // Under the index lock: what the list answers until the index changes, the count of changes
    // (so that a text written without the lock is kept only when nothing changed meanwhile), and
    // the positions of the items newest first as last sorted.
    ListText list_text_;
    std::uint64_t index_generation_ = 0;
    std::vector<std::uint32_t> list_order_;
    mutable std::mutex tools_mutex_;
    mutable std::condition_variable tools_set_;
    LibraryTools tools_;
    bool tools_pending_ = false;
    mutable std::function<void()> tools_fill_;
    std::mutex listener_mutex_;
    std::shared_ptr<const ChangeListener> listener_;
    std::mutex sink_mutex_;
    std::shared_ptr<const NoticeSink> sink_;
};

// Moves a file to the user's FreeDesktop trash (the home trash when the file lies on the same file
// system, else the trash at the top of its mount, each with its ".trashinfo"). A failure is Io
// "Could not move the file to the trash: {}" with the trash facility's description.
Status move_to_trash(const std::filesystem::path& path);

}  // namespace kivo
