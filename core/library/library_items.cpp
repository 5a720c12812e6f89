// The items: thumbnails made for them, files added as items (all of a save or none), an item read
// or deleted, and its upload records.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/ulid.hpp"
#include "core/library/library.hpp"
#include "core/library/library_internal.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

// Built once on first use and handed out by reference; get_item and remove_upload return it for an
// unknown id, and delete_item passes on what get_item gives.
const AppError& item_gone() {
    static const AppError error = AppError::invalid("That library item no longer exists.");
    return error;
}

}  // namespace

Result<fs::path> Library::make_thumbnail(const LibraryItem& item) { return write_thumbnail(item, false); }

// Has FFmpeg write to the temporary name, then renames it to the item's own: for id X,
// thumbs/X.<16 hex digits>.tmp.jpg becomes thumbs/X.jpg. Both lie in one folder, so the rename
// replaces an older thumbnail in one step. The item is not changed; the caller records the
// returned path.
Result<fs::path> Library::write_thumbnail(const LibraryItem& item, bool fresh) {
    const LibraryTools tools = this->tools();
    if (!tools.ffmpeg) return AppError::ffmpeg_missing();
    KIVO_ASSIGN_OR_RETURN(const fs::path temp, new_still_path(item.id));
    const fs::path target = temp.parent_path() / (item.id + ".jpg");
    auto made =
        run_to_completion(fresh ? keyframe_thumbnail_command(*tools.ffmpeg, item.path, temp, item.duration_seconds)
                                : thumbnail_command(*tools.ffmpeg, item.path, temp, item.duration_seconds));
    // A successful run may still leave no file; tested before the rename, this is reported as an
    // FFmpeg error and not as a missing file.
    if (made.ok() && !is_regular(temp)) made = AppError::ffmpeg("FFmpeg wrote no thumbnail.");
    if (made.ok() && ::rename(temp.c_str(), target.c_str()) != 0) made = AppError::io_errno(errno);
    if (!made.ok()) {
        ::unlink(temp.c_str());
        return std::move(made).error();
    }
    return target;
}

// Builds the item without touching the index, so add_items can run several calls at once and the
// slow probing happens outside the index lock.
Result<LibraryItem> Library::prepare_item(ItemKind kind, std::string id, fs::path path,
                                          std::optional<std::string> title, bool fresh,
                                          const std::optional<fs::path>& still) {
    // A still made beforehand for this item (in the thumbnail folder, under a name new_still_path
    // gives it) is used or removed, whatever happens here; any other path is left alone.
    const bool own_still = still && is_own_still(root(), id, *still);
    // The destructor covers every return below. Once the still has been renamed to the thumbnail,
    // its old name is gone and the unlink does nothing. The pointer stays null for a path that is
    // not the item's own still.
    struct DropStill {
        const std::optional<fs::path>* still;
        ~DropStill() {
            if (still) ::unlink((*still)->c_str());
        }
    } drop_still{own_still ? &still : nullptr};
    if (!is_ulid(id)) return AppError::invalid("That library item has an invalid id.");
    const LibraryTools tools = this->tools();
    if (!tools.ffprobe) return AppError::ffmpeg_missing();
    KIVO_ASSIGN_OR_RETURN(const MediaProbe probe,
                          fresh ? probe_written_media(*tools.ffprobe, path) : probe_media(*tools.ffprobe, path));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return AppError::io_errno(errno);
    // delete_item moves item.path to the trash without testing its folder again, so the rule must
    // hold before an item is listed; prune_items applies it to entries read at opening.
    if (!lies_in_kind_folder(root(), path))
        return AppError::invalid("The media file of a library item must lie in the library folder.");

    LibraryItem item;
    // The id and path parameters are moved from here on; later steps must use item.id and
    // item.path.
    item.id = std::move(id);
    item.kind = kind;
    item.title = title ? std::move(*title) : default_title(kind);
    item.path = std::move(path);
    item.created_at = utc_timestamp(std::chrono::system_clock::now());
    item.duration_seconds = probe.duration_seconds;
    item.size_bytes = static_cast<std::uint64_t>(st.st_size);
    item.width = probe.width;
    item.height = probe.height;
    item.has_audio = probe.has_audio;
    if (own_still && is_regular(*still)) {
        const fs::path target = still->parent_path() / (item.id + ".jpg");
        // If the rename fails, the thumbnail stays unset and the next step makes one from the
        // video.
        if (::rename(still->c_str(), target.c_str()) == 0) item.thumbnail = target;
    }
    // A thumbnail that cannot be made does not fail the item; it is added without one.
    if (!item.thumbnail)
        if (auto thumb = write_thumbnail(item, fresh); thumb.ok()) item.thumbnail = std::move(*thumb);
    return item;
}

// Replaces entries of the same id and appends the new ones under a single lock and a single save.
// The lock's block ends before the announcements, so listeners are not called while the index is
// held.
Status Library::store_items(const std::vector<LibraryItem>& items, bool announce) {
    {
        KIVO_ASSIGN_OR_RETURN(Guard index, lock_loaded());
        std::vector<LibraryItem>& listed = index->items;
        // What each item replaced, with its position, so that a failed save can put the index
        // back as it was without a copy of the whole index.
        std::vector<std::vector<std::pair<std::size_t, LibraryItem>>> replaced(items.size());
        for (std::size_t k = 0; k < items.size(); ++k) {
            // After an erase the next entry slides into position i, so i advances only when
            // nothing was removed.
            for (std::size_t i = 0; i < listed.size();) {
                if (listed[i].id != items[k].id) {
                    ++i;
                    continue;
                }
                // The position is the one at the moment of removal, with earlier removals already
                // made. Adding X to A X B X records X at 1, then X at 2, leaving A B before the
                // new X is appended.
                replaced[k].emplace_back(i, std::move(listed[i]));
                listed.erase(listed.begin() + static_cast<std::ptrdiff_t>(i));
            }
            listed.push_back(items[k].clone());
        }
        if (auto saved = save_index(index); !saved.ok()) {
            // The caller removes the media files of a failed add: no item may stay listed.
            for (std::size_t k = items.size(); k-- > 0;) {
                // Undone strictly backwards, so the entry to drop is the last one. From A B X',
                // the pop gives A B, the insert at 2 gives A B X and the insert at 1 restores A X
                // B X. Inserting in forward order could miss the recorded positions.
                listed.pop_back();
                for (auto it = replaced[k].rbegin(); it != replaced[k].rend(); ++it)
                    listed.insert(listed.begin() + static_cast<std::ptrdiff_t>(it->first), std::move(it->second));
            }
            return std::move(saved).error();
        }
    }
    // One announcement per item, as separate adds would make.
    if (announce)
        for (std::size_t i = 0; i < items.size(); ++i) notify_changed();
    return {};
}

Result<LibraryItem> Library::add_item(ItemKind kind, std::string id, fs::path path, std::optional<std::string> title) {
    KIVO_ASSIGN_OR_RETURN(LibraryItem item, prepare_item(kind, std::move(id), std::move(path), std::move(title)));
    KIVO_TRY(store_items({item}));
    return item;
}

// Pairs stills[i] with files[i] and returns the items in the order of the files, whichever
// finishes first. A failure of any file, or of the save, removes the thumbnails made and lists
// nothing.
Result<std::vector<LibraryItem>> Library::add_items(ItemKind kind, std::vector<NewItem> files,
                                                    std::vector<std::optional<fs::path>> stills, bool announce) {
    // A shorter list of stills is padded with empty ones, so stills[i] exists for every file.
    stills.resize(std::max(stills.size(), files.size()));
    std::vector<LibraryItem> items;
    auto drop_thumbnails = [&] {
        for (const LibraryItem& item : items)
            if (item.thumbnail) ::unlink(item.thumbnail->c_str());
    };
    // Each file's probe and thumbnail wait on FFmpeg children: the files of a save (one per
    // display) go side by side, the first on this thread.
    std::vector<std::optional<Result<LibraryItem>>> prepared(files.size());
    {
        // Leaving the block joins the threads, so every slot of prepared is filled before it is
        // read. Each call writes only its own slot of a vector that no longer grows, which needs
        // no lock.
        std::vector<std::jthread> workers;
        const auto prepare = [&](std::size_t i) {
            NewItem& file = files[i];
            prepared[i].emplace(prepare_item(kind, std::move(file.id), std::move(file.path), std::move(file.title),
                                             file.fresh, stills[i]));
        };
        for (std::size_t i = 1; i < files.size(); ++i) workers.emplace_back(prepare, i);
        if (!files.empty()) prepare(0);
    }
    // The first failure in file order is reported, but the loop goes on: items prepared after it
    // must be collected too, or their thumbnails would be left behind.
    std::optional<AppError> failure;
    for (auto& item : prepared) {
        if (item->ok())
            items.push_back(std::move(**item));
        else if (!failure)
            failure = std::move(*item).error();
    }
    if (failure) {
        drop_thumbnails();
        return std::move(*failure);
    }
    if (auto stored = store_items(items, announce); !stored.ok()) {
        drop_thumbnails();
        return std::move(stored).error();
    }
    return items;
}

Result<LibraryItem> Library::get_item(std::string_view id) {
    KIVO_ASSIGN_OR_RETURN(Guard index, lock_loaded());
    // A clone is returned because the entry may change or move once the lock is released.
    for (const LibraryItem& item : index.view().items)
        if (item.id == id) return item.clone();
    return item_gone();
}

Result<LibraryItem> Library::remove_upload(std::string_view id, std::string_view url) {
    LibraryItem copy;
    {
        KIVO_ASSIGN_OR_RETURN(Guard index, lock_loaded());
        auto found =
            std::find_if(index->items.begin(), index->items.end(), [&](const LibraryItem& i) { return i.id == id; });
        if (found == index->items.end()) return item_gone();
        // Removes every record with this address; if there is none, the item is still saved,
        // announced and returned.
        std::erase_if(found->uploads, [&](const UploadRecord& u) { return u.url == url; });
        copy = found->clone();
        KIVO_TRY(save_index(index));
    }
    notify_changed();
    return copy;
}

// Trashes the media file first: if that fails, the thumbnail and the entry stay and the item can
// be deleted again. A file that cannot be examined, such as one already gone, is skipped so that
// its entry can still be removed.
Status Library::delete_item(std::string_view id) {
    KIVO_ASSIGN_OR_RETURN(const LibraryItem item, get_item(id));
    struct stat st {};
    if (::stat(item.path.c_str(), &st) == 0) KIVO_TRY(move_to_trash(item.path));
    // Only the item's own thumbnail file is ever deleted.
    if (item.thumbnail && is_own_thumbnail(root(), item, *item.thumbnail)) ::unlink(item.thumbnail->c_str());
    {
        KIVO_ASSIGN_OR_RETURN(Guard index, lock_loaded());
        // The lock was not held since get_item, so the entry is looked up again by id; if it has
        // gone meanwhile, nothing is erased and the call still succeeds.
        std::erase_if(index->items, [&](const LibraryItem& i) { return i.id == id; });
        KIVO_TRY(save_index(index));
    }
    notify_changed();
    return {};
}

}  // namespace kivo
