#include "apps/desktop/app/user_paths.hpp"

namespace kivo {

void UserPaths::grant(PathUse use, const std::filesystem::path& path) {
    if (!path.is_absolute()) return;
    std::lock_guard guard(lock_);
    (use == PathUse::Read ? read_ : write_).insert(path.native());
}

bool UserPaths::granted(PathUse use, const std::filesystem::path& path) const {
    if (!path.is_absolute()) return false;
    std::lock_guard guard(lock_);
    const auto& paths = use == PathUse::Read ? read_ : write_;
    return paths.find(path.native()) != paths.end();
}

}  // namespace kivo
