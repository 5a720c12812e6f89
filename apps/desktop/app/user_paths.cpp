/*
 * Keeps one set of exact path texts per use, all behind one mutex; granting a path twice leaves a
 * single entry, so one take ends it.
 */
#include "apps/desktop/app/user_paths.hpp"

namespace kivo {

std::set<std::string, std::less<>>& UserPaths::paths_for(PathUse use) {
    switch (use) {
        case PathUse::Read: return read_;
        case PathUse::Write: return write_;
        case PathUse::Folder: break;
    }
    return folders_;
}

void UserPaths::grant(PathUse use, const std::filesystem::path& path) {
    if (!path.is_absolute()) return;
    std::lock_guard guard(lock_);
    paths_for(use).insert(path.native());
}

bool UserPaths::granted(PathUse use, const std::filesystem::path& path) const {
    if (!path.is_absolute()) return false;
    std::lock_guard guard(lock_);
    const auto& paths = const_cast<UserPaths*>(this)->paths_for(use);
    return paths.find(path.native()) != paths.end();
}

bool UserPaths::take(PathUse use, const std::filesystem::path& path) {
    if (!path.is_absolute()) return false;
    std::lock_guard guard(lock_);
    // Test and removal are one step under the lock, so of two threads taking the same path only
    // one gets true.
    return paths_for(use).erase(path.native()) != 0;
}

}  // namespace kivo
