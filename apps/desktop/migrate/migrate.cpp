/*
 * Carries an earlier installation's data over to the current names. The configuration folder goes
 * first, because the library step reads settings.json from it and that file may have just been
 * copied. The library step moves the old tree, leaves a marker file inside it, and relies on that
 * marker in later runs to finish rewriting the index and the setting. Both steps use the recursive
 * copy, which keeps files already present, so existing data wins. Upload secrets take a separate
 * route through the keyring, and the strings read from it are wiped after use.
 */
#include "apps/desktop/migrate/migrate.hpp"

#include <system_error>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "apps/desktop/app/log.hpp"
#include "apps/desktop/secrets/keyring.hpp"
#include "core/base/fsutil.hpp"
#include "core/base/json_writer.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMigrateTarget = "kivo_lib::migrate";

AppError io_error(const std::error_code& code) {
    // On Linux both categories carry errno values, so the number is kept; a code of another
    // category has only its message to pass on.
    return code.category() == std::generic_category() || code.category() == std::system_category()
               ? AppError::io_errno(code.value())
               : AppError::io_custom(IoKind::Other, code.message());
}

// The path's names, without the empty ones that doubled or trailing separators leave and without
// "." after the first.
std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> out;
    for (const auto& part : path) {
        // A trailing separator makes the path iterator yield an empty last element.
        // "/home//ann/./Videos/" comes out as "/", "home", "ann", "Videos".
        if (part.empty()) continue;
        if (part == "." && !out.empty()) continue;
        out.push_back(part);
    }
    return out;
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

bool is_regular(const fs::path& path) {
    // The error code overload keeps a missing or unreadable path from throwing; both simply answer
    // false.
    std::error_code code;
    return fs::is_regular_file(path, code);
}

// Whether anything (a dangling link included) is at the path.
bool anything_at(const fs::path& path) {
    std::error_code code;
    return fs::exists(fs::symlink_status(path, code));
}

// Copies one file (following a link) under a temporary name, then moves it into place, so a copy
// cut short never looks like a whole file.
Status copy_one_file(const fs::path& from, const fs::path& to) {
    fs::path temporary = to;
    // The temporary sits beside its destination, as ".library.json.kivo-copy" for library.json, so
    // the rename stays within one folder and replaces the name in one step.
    temporary.replace_filename("." + to.filename().native() + ".kivo-copy");
    std::error_code code;
    if (!fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, code)) {
        fs::remove(temporary, code);
        return io_error(code ? code : std::make_error_code(std::errc::io_error));
    }
    fs::rename(temporary, to, code);
    if (code) {
        // The clean-up gets its own code so that the rename's failure is still in `code` for the
        // return.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return io_error(code);
    }
    return ok_status();
}

// Rewrites one member whose text lies under `old_dir`; answers whether it did.
bool rewrite_member(nlohmann::json& object, const char* key, const fs::path& old_dir, const fs::path& new_dir) {
    const auto found = object.find(key);
    // A missing member or one that is not a string, such as a null thumbnail, is left as it is.
    if (found == object.end() || !found->is_string()) return false;
    const fs::path value(found->get_ref<const std::string&>());
    if (!path_is_within(value, old_dir)) return false;
    // The names after the old folder's own are appended to the new one. With "/v/Fenno Wick" as
    // the old folder, "/v/Fenno Wick/a/b.mp4" has five names and the old folder three, so "a" and
    // "b.mp4" are carried over to "/v/Kivo/a/b.mp4". A value equal to the old folder becomes the
    // new folder itself.
    const auto value_parts = components(value);
    fs::path rewritten = new_dir;
    for (std::size_t i = components(old_dir).size(); i < value_parts.size(); ++i) rewritten /= value_parts[i];
    *found = path_text(rewritten);
    return true;
}

}  // namespace

fs::path videos_dir() { return default_library_dir().parent_path(); }

bool path_is_within(const fs::path& path, const fs::path& folder) {
    const auto inner = components(path);
    const auto outer = components(folder);
    // This also keeps inner[i] in range in the loop below.
    if (outer.size() > inner.size()) return false;
    for (std::size_t i = 0; i < outer.size(); ++i)
        if (inner[i].native() != outer[i].native()) return false;
    return true;
}

std::vector<std::string> migrate_config_dir(const fs::path& config_dir) {
    const auto parts = components(config_dir);
    // When the configuration folder is itself the old one, there is nothing to take over, and
    // copying would read and write the same place.
    if (!parts.empty() && parts.back() == kOldIdentifier) return {};
    // The parent: every name but the last (a lone root or name has none to put the old folder in).
    if (parts.size() < 2) return {};
    // Rebuilt from the names because parent_path() of a path ending in a separator gives the same
    // folder, not the one above it.
    fs::path parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
    const fs::path old_dir = parent / kOldIdentifier;
    // Our own settings.json, once present, ends the step, so later runs do not bring old settings
    // back.
    if (is_regular(config_dir / "settings.json")) return {};
    if (!is_regular(old_dir / "settings.json")) return {};
    const Status copied = copy_dir_recursive(old_dir, config_dir);
    if (!copied.ok()) {
        log_target(kMigrateTarget)
            ->warn("could not copy settings from {}: {}", path_text(old_dir), copied.error().message());
        return {};
    }
    return {fmt::format("copied settings from {} to {}", path_text(old_dir), path_text(config_dir))};
}

Result<std::vector<std::string>> migrate_library_dir(const fs::path& config_dir) {
    const fs::path videos = videos_dir();
    const fs::path old_dir = videos / kOldLibraryName;
    const fs::path new_dir = videos / kLibraryName;
    std::vector<std::string> notes;

    // Kept whole, since the same value is written back below with only libraryDir changed.
    std::optional<nlohmann::json> raw_settings = read_json_file(config_dir / "settings.json");
    std::optional<fs::path> configured;
    if (raw_settings && raw_settings->is_object()) {
        const auto member = raw_settings->find("libraryDir");
        if (member != raw_settings->end() && member->is_string()) configured = fs::path(member->get<std::string>());
    }
    const auto same_folder = [](const fs::path& a, const fs::path& b) { return components(a) == components(b); };
    // A library the user has put elsewhere is not touched. No setting at all means the default
    // place, so the move goes ahead.
    if (configured && !same_folder(*configured, old_dir)) return notes;

    // Anything under the new name, even a dangling link, blocks the move, so an existing library
    // is neither merged nor replaced.
    if (is_regular(old_dir / "library.json") && !anything_at(new_dir)) {
        std::error_code code;
        // A rename cannot cross file systems, which is one case where the slower copy takes over;
        // the old folder then stays in place.
        fs::rename(old_dir, new_dir, code);
        if (!code) {
            notes.push_back(fmt::format("moved {} to {}", path_text(old_dir), path_text(new_dir)));
        } else {
            log_target(kMigrateTarget)
                ->warn("rename failed ({}); copying the library instead", io_error(code).message());
            KIVO_TRY(copy_dir_recursive(old_dir, new_dir));
            notes.push_back(fmt::format("copied {} to {}", path_text(old_dir), path_text(new_dir)));
        }
        // The marker records where the library came from. The check below looks only for the
        // file's presence, not at its text.
        KIVO_TRY(write_atomic(new_dir / kMigrationMarker, path_text(old_dir)));
    }

    // Tested apart from the move, so a run that finds the library already moved can still complete
    // the rewriting. Repeating it is harmless: rewritten paths no longer lie under the old folder,
    // the count stays 0 and the index is not written.
    if (is_regular(new_dir / kMigrationMarker)) {
        const fs::path index_path = new_dir / "library.json";
        if (auto index = read_json_file(index_path); index && index->is_object()) {
            std::size_t count = 0;
            const auto items = index->find("items");
            if (items != index->end() && items->is_array() && !items->empty()) {
                for (auto& item : *items) {
                    if (!item.is_object()) continue;
                    // Each true result adds one, so an item with both members under the old folder
                    // counts as two.
                    count += rewrite_member(item, "path", old_dir, new_dir);
                    count += rewrite_member(item, "thumbnail", old_dir, new_dir);
                }
            }
            if (count > 0) {
                KIVO_TRY(write_json_file(index_path, *index));
                notes.push_back(fmt::format("rewrote {} path(s) in {}", count, path_text(index_path)));
            }
        }
        // Here the setting can only name the old folder, given the early return above. It is
        // written after the index on purpose: if the index fails, the setting still names the old
        // folder and the next run gets past that return to try again.
        if (configured) {
            library_dir_entry(*raw_settings) = path_text(new_dir);
            KIVO_TRY(write_json_file(config_dir / "settings.json", *raw_settings));
            notes.push_back(fmt::format("library folder setting now {}", path_text(new_dir)));
        }
    }
    return notes;
}

void migrate_target_secrets(const std::vector<TargetConfig>& targets) {
    std::size_t copied = 0;
    for (const auto& target : targets) {
        const std::string& id = target.id();
        auto current = get_target_secret(id);
        // When our entry cannot be read, it is unknown whether it holds a secret, so nothing is
        // written over it.
        if (!current.ok()) continue;
        if (current->has_value()) {
            // Only the presence of the secret mattered; OPENSSL_cleanse wipes it in a way the
            // optimiser does not drop.
            OPENSSL_cleanse((*current)->data(), (*current)->size());
            continue;
        }
        auto entry = keyring_entry_for_target(kOldIdentifier, id);
        if (!entry.ok()) continue;
        auto old_secret = get_entry_secret(*entry);
        if (!old_secret.ok() || !old_secret->has_value()) continue;
        // A reference, not a copy, so the wipe below reaches the buffer that the keyring call
        // returned.
        std::string& secret = **old_secret;
        const Status stored = set_target_secret(id, secret);
        // Wiped before the outcome is examined, so the failure branch leaves no plain text behind
        // either.
        OPENSSL_cleanse(secret.data(), secret.size());
        if (stored.ok()) {
            ++copied;
        } else {
            log_target("kivo_lib::secrets")->warn("could not migrate secret for {}: {}", id, stored.error().message());
        }
    }
    if (copied > 0)
        log_target("kivo_lib")->info("migration: copied {} upload secret(s) from the old keychain entries", copied);
}

void migrate_folders_at_startup(const fs::path& config_dir, const fs::path& cache_dir) {
    // Must run before the library step, which takes libraryDir from the settings.json this may
    // have just copied.
    std::vector<std::string> notes = migrate_config_dir(config_dir);
    auto library = migrate_library_dir(config_dir);
    if (library.ok()) {
        notes.insert(notes.end(), library->begin(), library->end());
    } else {
        log_target(kMigrateTarget)
            ->warn("could not move the library to {}: {}", kLibraryName, library.error().message());
    }
    for (const auto& note : notes) log_target("kivo_lib")->info("migration: {}", note);
    const fs::path old_cache = cache_dir.parent_path() / kOldIdentifier;
    std::error_code code;
    // The old cache is only mentioned in the log; it is neither copied nor removed.
    if (fs::is_directory(old_cache, code))
        log_target("kivo_lib")
            ->info("the old cache folder {} is no longer used and can be deleted", path_text(old_cache));
}

Status copy_dir_recursive(const fs::path& from, const fs::path& to) {
    std::error_code code;
    // An existing destination folder is no error, which lets a copy continue into a tree that is
    // partly there.
    fs::create_directories(to, code);
    if (code) return io_error(code);
    fs::directory_iterator listing(from, code);
    if (code) return io_error(code);
    for (const fs::directory_iterator end; listing != end; listing.increment(code)) {
        if (code) return io_error(code);
        const fs::directory_entry& entry = *listing;
        // The kind of the entry itself: a link to a folder is copied as a file, and fails.
        const fs::file_status status = entry.symlink_status(code);
        if (code) return io_error(code);
        const fs::path target = to / entry.path().filename();
        if (fs::is_directory(status)) {
            KIVO_TRY(copy_dir_recursive(entry.path(), target));
            continue;
        }
        std::error_code exists_code;
        // A file already at the destination wins over the old one, whatever its content.
        if (fs::exists(target, exists_code)) continue;
        KIVO_TRY(copy_one_file(entry.path(), target));
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops without
    // reaching its own check and the error is seen only here.
    if (code) return io_error(code);
    return ok_status();
}

std::optional<nlohmann::json> read_json_file(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes.ok()) return std::nullopt;
    // The parser would skip a byte-order mark; the file is taken as it stands.
    if (bytes->starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // With exceptions turned off, malformed text gives a discarded value, which the next line
    // turns into none.
    nlohmann::json value = nlohmann::json::parse(*bytes, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

Status write_json_file(const fs::path& path, const nlohmann::json& value) {
    std::string text;
    JsonWriter writer(text, JsonWriter::Style::Pretty);
    writer.value(value);
    // The text is complete before the file is touched, so a value that cannot be serialised leaves
    // the existing file as it was.
    if (!writer.ok()) return json_error_to_app_error(writer.status().error());
    return write_atomic(path, text);
}

nlohmann::json& library_dir_entry(nlohmann::json& value) {
    if (value.is_null()) value = nlohmann::json::object();
    // The value must be null or an object: indexing any other kind by name makes the JSON library
    // throw.
    return value["libraryDir"];
}

}  // namespace kivo
