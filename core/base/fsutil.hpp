// Small file helpers shared by everything that stores state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/base/utf8.hpp"  // utf8_lossy, for paths shown as text

namespace kivo {

// Whether write_atomic creates the target's missing folders.
enum class Parents : std::uint8_t { Create, MustExist };

// Replaces the file's content as one step: a temporary file with a name of its own in the same
// folder ("<name>.<random>.tmp") is written, synced and renamed over the target, so that writers
// of one file on several threads never touch each other's temporary file. Any failure removes the
// temporary file and leaves the old target as it was. With Parents::MustExist a missing folder is
// an error (ENOENT) instead of being created.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, Parents parents = Parents::Create);

// The copy a recovery falls back on, of a file just written with write_atomic (`bytes` being its
// content): the same bytes in a file of its own, never a second name of the same file (which a
// change made in place would damage along with it), put in place by a rename. Where the file
// system can share the blocks of the written file (a clone), no data is written; elsewhere the
// bytes are written once more but not flushed: the file they copy already is, and the copy is only
// read when that file is damaged later.
Status write_backup_copy(const std::filesystem::path& written, const std::filesystem::path& copy,
                         std::string_view bytes);

// Makes the folder readable by its owner only (0700), its missing ancestors made as usual. A
// folder that is there already is narrowed to 0700; anything else in its place is an error.
Status create_private_folder(const std::filesystem::path& folder);

// write_atomic, then the same bytes into "<path>.bak" (the copy settings recovery falls back on);
// a failed copy is ignored, since the save itself stands.
Status write_atomic_with_backup(const std::filesystem::path& path, std::string_view bytes);

// Disk space always left free by saves and by a disk buffer.
inline constexpr std::uint64_t kSpareDiskBytes = 536870912;
// Bytes an unprivileged user may still write on the file system holding the path or its nearest
// existing ancestor; none when that cannot be measured.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);

// Unlinks every entry of the folder whose name begins with the prefix; never fails, never recurses.
void remove_files_with_prefix(const std::filesystem::path& folder, std::string_view prefix);

// Paths compared component by component, as text and without resolving links: repeated and
// trailing separators and "." components (except a leading one) make no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// Both absent is the same; one absent is not.
bool same_optional_path(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b);

// The path with `suffix` appended to its last element ("library.json" + ".bak").
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Reads a whole file; Io on failure.
Result<std::string> read_file(const std::filesystem::path& path);


}  // namespace kivo
