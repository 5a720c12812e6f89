// Reading a stored file with its ".damaged" and ".bak" companions.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace kivo {

// What a read with recovery found: the usable bytes (the file's, or the restored copy's; none when
// there are none and the caller falls back on its defaults) and at most one note for the user.
struct RecoveredBytes {
    std::optional<std::string> bytes;
    std::optional<std::string> note;
};

// Why the bytes are no good (a one-line reason), or none when they are.
using ContentCheck = std::function<std::optional<std::string>(std::string_view)>;

// Reads `path` and checks its content. A missing file answers no bytes and no note. Damage is
// content that fails the check, or something that is no file at all in its place (EISDIR): the file
// is renamed with ".damaged" appended and "<path>.bak" is tried; a good copy is written back over
// the file unchanged. Any other read failure (out of descriptors, refused, an I/O error) may pass on
// the next try: it is answered as the error and the file is left as it is. Reading never writes the
// ".bak" copy itself.
Result<RecoveredBytes> read_with_recovery(const std::filesystem::path& path, const ContentCheck& check);

}  // namespace kivo
