// Where the library's files lie and which paths are its own: the kind folders, the thumbnail folder
// and the names of the files in them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/base/fsutil.hpp"
#include "core/base/ulid.hpp"
#include "core/library/library.hpp"
#include "core/library/library_internal.hpp"

namespace kivo {

namespace fs = std::filesystem;

bool is_regular(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// Whether the file lies directly in the folder, however either is spelled (relative, through
// symbolic links to folders).
bool lies_in_folder(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const fs::path parent = fs::weakly_canonical(fs::absolute(path, ec).parent_path(), ec);
    if (ec) return false;
    const fs::path canonical_folder = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    return !ec && same_path(parent, canonical_folder);
}

}  // namespace

bool lies_in_kind_folder(const fs::path& root, const fs::path& path) {
    return std::any_of(kKinds.begin(), kKinds.end(),
                       [&](ItemKind kind) { return lies_in_folder(path, root / item_kind_folder(kind)); });
}

bool is_own_thumbnail(const fs::path& root, const LibraryItem& item, const fs::path& path) {
    return is_ulid(item.id) && path.filename() == item.id + ".jpg" && lies_in_folder(path, root / "thumbs");
}

bool is_own_still(const fs::path& root, std::string_view id, const fs::path& still) {
    return is_ulid(id) && still.parent_path() == root / "thumbs" &&
           still.filename().native().starts_with(std::string(id) + ".") &&
           still.filename().native().ends_with(".tmp.jpg");
}

bool FolderCheck::lies_in(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const fs::path parent = fs::absolute(path, ec).parent_path();
    const std::optional<fs::path>& canonical_parent = canonical(parent);
    if (!canonical_parent) return false;
    const std::optional<fs::path>& canonical_folder = canonical(fs::absolute(folder, ec));
    return canonical_folder && same_path(*canonical_parent, *canonical_folder);
}

bool FolderCheck::lies_in_kind_folder(const fs::path& root, const fs::path& path) {
    return std::any_of(kKinds.begin(), kKinds.end(),
                       [&](ItemKind kind) { return lies_in(path, root / item_kind_folder(kind)); });
}

bool FolderCheck::is_own_thumbnail(const fs::path& root, const LibraryItem& item, const fs::path& path) {
    return is_ulid(item.id) && path.filename() == item.id + ".jpg" && lies_in(path, root / "thumbs");
}

const std::optional<fs::path>& FolderCheck::canonical(const fs::path& folder) {
    auto [it, added] = canonical_.try_emplace(folder.native());
    if (added) {
        std::error_code ec;
        fs::path made = fs::weakly_canonical(folder, ec);
        if (!ec) it->second = std::move(made);
    }
    return it->second;
}

std::string path_key(const fs::path& path) {
    std::string key;
    bool any = false;
    for (const auto& element : path) {
        const std::string& text = element.native();
        if (text.empty()) continue;
        if (text == "." && any) continue;
        key += text;
        key.push_back('\0');  // no element holds it
        any = true;
    }
    return key;
}

fs::path thumbnail_path_for(const fs::path& root, std::string_view id) {
    return root / "thumbs" / (std::string(id) + ".jpg");
}

Status create_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return AppError::io_errno(ec.value());
    return {};
}

Result<fs::path> Library::media_path(ItemKind kind, std::string_view stem, std::string_view ext) {
    const fs::path folder = root() / item_kind_folder(kind);
    KIVO_TRY(create_folder(folder));
    return folder / (std::string(stem) + "." + std::string(ext));
}

Result<fs::path> Library::new_still_path(std::string_view id) {
    // The id names the file: only a ULID can, so no id reaches outside the thumbnail folder.
    if (!is_ulid(id)) return AppError::invalid("That library item has an invalid id.");
    const fs::path folder = root() / "thumbs";
    KIVO_TRY(create_folder(folder));
    // FFmpeg writes under a name of this call's own (still ending in ".jpg", which chooses the
    // image writer); only a finished picture is moved into place, so a killed FFmpeg never leaves
    // a truncated one behind for the item.
    std::uint64_t tag = 0;
    if (!random_bytes(&tag, sizeof tag)) tag = static_cast<std::uint64_t>(::getpid());
    return folder / fmt::format("{}.{:016x}.tmp.jpg", id, tag);
}

}  // namespace kivo
