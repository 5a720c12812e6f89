// Handing things to the clipboard: a library or exported file, and an account key.
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "apps/desktop/commands/bodies.hpp"
#include "apps/desktop/commands/command_support.hpp"
#include "apps/desktop/commands/desktop_open.hpp"
#include "apps/desktop/commands/x11_clipboard.hpp"
#include "apps/desktop/secrets/keyring.hpp"
#include "core/base/text.hpp"
#include "core/share/secret.hpp"

namespace kivo::commands {

namespace {

namespace fs = std::filesystem;

// Whether `path` lies in `folder` (both canonical), compared by whole components.
bool lies_in(const fs::path& path, const fs::path& folder) {
    // Walks both paths in step, so /a/library/x is not in /a/lib: the second names differ as
    // wholes. A path that ends before the folder does is outside, and the folder itself counts as
    // inside.
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

// Resolves the folder too, so a library reached through a link still matches the resolved file
// path. A folder that cannot be resolved, for example because it does not exist yet, holds
// nothing.
bool lies_in_canonical(const fs::path& canonical, const fs::path& folder) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(folder, ec);
    return !ec && lies_in(canonical, resolved);
}

Result<Nothing> copy_file_to_clipboard(const std::string& given, const fs::path& library_dir,
                                       const fs::path& exports_dir) {
    if (given.empty()) return AppError::io_custom(IoKind::InvalidInput, "cannot make an empty path absolute");
    std::error_code ec;
    const fs::path absolute = fs::absolute(given, ec);
    if (ec) return AppError::io_errno(ec.value());
    struct stat info {};
    // stat follows links, so a link to a regular file passes here, while a directory gets the same
    // answer as a missing file.
    if (::stat(absolute.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return AppError::invalid("That file no longer exists.");
    const AppError outside =
        AppError::invalid("Only files in the library or exported by the app can be copied to the clipboard.");
    // Links and ".." are resolved before the folder test, so a link inside the library that points
    // elsewhere is judged by its target.
    const fs::path canonical = fs::canonical(absolute, ec);
    if (ec) return outside;
    if (!lies_in_canonical(canonical, library_dir) && !lies_in_canonical(canonical, exports_dir)) return outside;
    // Opened only after the path has passed, so a refused file never touches the clipboard.
    KIVO_ASSIGN_OR_RETURN(auto clipboard, open_clipboard());
    // The path that was checked is the one offered, so a link changed after the check cannot
    // lead elsewhere.
    if (auto refused = clipboard_put(*clipboard, file_forms(canonical.native())))
        return AppError::invalid(fmt::format("Could not put the file on the clipboard: {}", *refused));
    return Nothing{};
}

Result<Nothing> copy_key_to_clipboard(const std::string& target_id) {
    KIVO_ASSIGN_OR_RETURN(auto stored, get_target_secret(target_id));
    if (!stored) return AppError::invalid("No Kivo key is stored on this computer.");
    // The order matters: the key is moved out first, then the source is wiped, because a
    // moved-from string may still hold its characters. Wiping first would copy an empty key.
    const SecretString key(std::move(*stored));
    wipe_string(*stored);
    KIVO_ASSIGN_OR_RETURN(auto clipboard, open_clipboard());
    auto forms = text_forms(key.str());
    auto refused = clipboard_put(*clipboard, std::move(forms));
    if (refused) return AppError::invalid(fmt::format("Could not copy to the clipboard: {}", *refused));
    return Nothing{};
}

}  // namespace

void clipboard_copy_file(Invocation& call) {
    auto state = require_state(call);
    if (!state) return;
    const Args args(call);
    KIVO_ARG(path, args.required<std::string>("path"));
    // Both folders are read here and copied into the job, which then needs nothing from `state`.
    run_job<Nothing>(
        call,
        [library_dir = state->engine->library().root(), exports_dir = state->exports_dir, path]() {
            return copy_file_to_clipboard(path, library_dir, exports_dir);
        },
        write_null);
}

// Needs no application state, as the key comes from the keyring by its target id.
void kivo_copy_key(Invocation& call) {
    const Args args(call);
    KIVO_ARG(target_id, args.required<std::string>("targetId"));
    run_job<Nothing>(
        call, [target_id]() { return copy_key_to_clipboard(target_id); }, write_null);
}

}  // namespace kivo::commands
