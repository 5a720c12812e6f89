// Taking over what the earlier identifier "io.fennowick.desktop" left: its configuration folder
// (copied beside ours), its library folder "Fenno Wick" (moved, or copied, to "Kivo", with the paths
// in library.json and the library setting rewritten) and the upload secrets in the keyring (copied
// to our service). Nothing of the old data is ever deleted. Every step is best effort: failures are
// logged and start-up goes on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/result.hpp"
#include "core/settings/settings.hpp"

namespace kivo {

inline constexpr std::string_view kOldIdentifier = "io.fennowick.desktop";
inline constexpr std::string_view kOldLibraryName = "Fenno Wick";
inline constexpr std::string_view kLibraryName = "Kivo";
inline constexpr std::string_view kMigrationMarker = ".migrated-from-fenno-wick";

// The user's Videos folder (XDG user directories), else the home folder, else ".".
std::filesystem::path videos_dir();

// Whether `path` is `folder` or lies below it, comparing component by component without touching
// the disk: separators doubled or trailing make no difference, "Fenno Wick 2" is not below
// "Fenno Wick".
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// Copies the old configuration folder into `config_dir` when ours has no settings.json and the old
// one has; answers the notes for the log (none or one).
std::vector<std::string> migrate_config_dir(const std::filesystem::path& config_dir);

// Moves the old library folder to the new one (or copies it when the rename fails), marks it, and
// rewrites the paths under the old folder in library.json and the library setting. Answers the
// notes for the log, or the first file-system error.
Result<std::vector<std::string>> migrate_library_dir(const std::filesystem::path& config_dir);

// Copies each target's secret from the old keyring service when ours has none; logs what it did.
void migrate_target_secrets(const std::vector<TargetConfig>& targets);

// The folder steps of start-up, with their log lines: the configuration copy, the library move,
// each note as "migration: {}", and a word on the old cache folder beside `cache_dir`.
void migrate_folders_at_startup(const std::filesystem::path& config_dir, const std::filesystem::path& cache_dir);

// Copies a folder tree; files already present at the destination are kept. Answers the first error
// (what was copied before it stays).
Status copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

// The file's JSON value; none when it cannot be read or parsed (a byte-order mark fails the parse).
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path);

// Writes the value as pretty JSON (members sorted, two-space indent, no final line end) in one
// atomic step.
Status write_json_file(const std::filesystem::path& path, const nlohmann::json& value);

// The "libraryDir" member for writing: null becomes an empty object, a missing member null.
nlohmann::json& library_dir_entry(nlohmann::json& value);

}  // namespace kivo
