// What the library's source files share among themselves and with their tests:
//   library.cpp          the Library's state: the folder, the index lock, the tools, the listeners;
//   library_kinds.cpp    what each kind is called: its name, its folder, its default title;
//   library_paths.cpp    where the library's files lie and which paths are its own;
//   index_file.cpp       library.json: its form, read and written, and the index saved to it;
//   library_open.cpp     opening the index: recovery, pruning, adoption of stray videos, probing;
//   library_items.cpp    thumbnails, adding items (all or none), reading, deleting, upload records;
//   library_list.cpp     the list's order and its kept text.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/library/library.hpp"

namespace kivo {

// ---- Kinds (library_kinds.cpp) ------------------------------------------------------------------

inline constexpr std::array<ItemKind, 3> kKinds = {ItemKind::Clip, ItemKind::Recording, ItemKind::Import};

// The kind's folder in the library folder: "clips", "recordings", "imports".
std::string_view item_kind_folder(ItemKind kind);

// ---- Paths (library_paths.cpp) ------------------------------------------------------------------

// Regular file, following symbolic links; anything that cannot be examined is not.
bool is_regular(const std::filesystem::path& path);

Status create_folder(const std::filesystem::path& folder);

// root/thumbs/<id>.jpg.
std::filesystem::path thumbnail_path_for(const std::filesystem::path& root, std::string_view id);

// Whether the item's media file lies directly in one of the library's kind folders. Items of
// library.json that point elsewhere are not the library's to trash, upload or serve.
bool lies_in_kind_folder(const std::filesystem::path& root, const std::filesystem::path& path);

// Whether the path is the item's own thumbnail file, thumbs/<id>.jpg of the library.
bool is_own_thumbnail(const std::filesystem::path& root, const LibraryItem& item, const std::filesystem::path& path);

// Whether `still` is a still made beforehand for the item `id`: in the thumbnail folder, under a
// name Library::new_still_path gives it.
bool is_own_still(const std::filesystem::path& root, std::string_view id, const std::filesystem::path& still);

// lies_in_kind_folder and is_own_thumbnail for the many paths of one opening: every folder and every
// parent folder is made canonical once (the items of a library share a few folders).
class FolderCheck {
public:
    bool lies_in(const std::filesystem::path& path, const std::filesystem::path& folder);
    bool lies_in_kind_folder(const std::filesystem::path& root, const std::filesystem::path& path);
    bool is_own_thumbnail(const std::filesystem::path& root, const LibraryItem& item,
                          const std::filesystem::path& path);

private:
    const std::optional<std::filesystem::path>& canonical(const std::filesystem::path& folder);
    std::unordered_map<std::string, std::optional<std::filesystem::path>> canonical_;
};

// One text per path such that two paths have the same text exactly when same_path holds.
std::string path_key(const std::filesystem::path& path);

// ---- library.json (index_file.cpp) --------------------------------------------------------------

// The content of library.json.
struct IndexFile {
    std::uint32_t version = 1;
    std::vector<LibraryItem> items;
};

// library.json as written by the library: pretty JSON, two-space indent, no final line feed.
// Invalid "Invalid JSON: {}" when an item cannot be written (a path that is not UTF-8).
Result<std::string> serialize_index_file(const IndexFile& file);
// The same for the items of an index, without copying them into an IndexFile.
Result<std::string> serialize_index_items(const std::vector<LibraryItem>& items, std::uint32_t version);
// Reads library.json strictly: one error anywhere rejects the whole file. A failure is Invalid
// "Invalid JSON: {}"; `error`, when given, receives the reader's own error.
Result<IndexFile> read_index_file(std::string_view bytes, JsonError* error = nullptr);

}  // namespace kivo
