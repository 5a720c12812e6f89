// Moving files to the desktop trash through GIO, which follows the FreeDesktop trash layout
// (files/ and info/<name>.trashinfo in the home trash or in the trash at the top of the mount).
#include <gio/gio.h>

#include "core/library/library.hpp"

namespace kivo {

Status move_to_trash(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    const gboolean moved = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (moved) return {};
    std::string description = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return AppError::io_custom(IoKind::Other, "Could not move the file to the trash: " + description);
}

}  // namespace kivo
