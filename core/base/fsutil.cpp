/*
 * Reads and replaces files through POSIX calls, with failures carried as the system's error
 * number. A replacement is written to a temporary file in the target's own folder, closed and then
 * renamed, since a rename swaps a name in one step only within one file system. Both atomic
 * writers share one routine and differ in the flush alone, while the backup copy first tries to
 * clone blocks. The other helpers measure space, compare paths and unlink by prefix.
 */
#include "core/base/fsutil.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/fsutil_internal.hpp"
#include "core/base/process.hpp"
#include "core/base/ulid.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

Status create_parents(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return AppError::io_errno(ec.value());
    return {};
}

}  // namespace

namespace {

// "<path>.<16 hex digits>.tmp", created exclusively, so no other writer can share it.
struct TempFile {
    fs::path path;
    int fd = -1;
};

// O_EXCL is what guarantees that the file is new; the tag only makes a clash rare. A taken name
// draws another tag, up to 16 times, and any other failure ends the search at once. On success the
// caller owns both the descriptor and the file, and must close the one and rename or unlink the
// other.
Result<TempFile> create_temp_beside(const fs::path& path) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint64_t tag = 0;
        if (!random_bytes(&tag, sizeof tag)) {
            static std::atomic<std::uint64_t> counter{0};
            tag = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^
                  static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        }
        TempFile temp;
        temp.path = path;
        temp.path += fmt::format(".{:016x}.tmp", tag);
        temp.fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (temp.fd >= 0) return temp;
        if (errno != EEXIST) return AppError::io_errno(errno);
    }
    return AppError::io_errno(EEXIST);
}

Status write_replacing(const fs::path& path, std::string_view bytes, Parents parents, bool sync) {
    if (parents == Parents::Create) KIVO_TRY(create_parents(path));
    KIVO_ASSIGN_OR_RETURN(TempFile temp, create_temp_beside(path));
    const int fd = temp.fd;
    auto fail = [&](int code) -> Status {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.path.c_str());
        return AppError::io_errno(code);
    };
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // The flush has to precede the rename, or a crash could leave the target's name on a file
    // whose bytes never reached the disk.
    if (sync && ::fsync(fd) != 0) return fail(errno);
    // Some file systems report a failed write only at close. The descriptor is not closed again
    // after that, as Linux has already released its number and another thread may hold it by then.
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temp.path.c_str());
        return AppError::io_errno(code);
    }
    if (::rename(temp.path.c_str(), path.c_str()) != 0) {
        // The temporary name is this call's own: nobody would ever reuse it, so it goes.
        const int code = errno;
        ::unlink(temp.path.c_str());
        return AppError::io_errno(code);
    }
    return {};
}

}  // namespace

Status write_atomic(const fs::path& path, std::string_view bytes, Parents parents) {
    return write_replacing(path, bytes, parents, true);
}

Status write_atomic_unsynced(const fs::path& path, std::string_view bytes, Parents parents) {
    return write_replacing(path, bytes, parents, false);
}

Status write_backup_copy(const fs::path& written, const fs::path& copy, std::string_view bytes) {
    KIVO_ASSIGN_OR_RETURN(TempFile temp, create_temp_beside(copy));
    bool cloned = false;
    if (const UniqueFd source(::open(written.c_str(), O_RDONLY | O_CLOEXEC)); source.valid())
        cloned = ::ioctl(temp.fd, FICLONE, source.get()) == 0;
    const char* data = bytes.data();
    // A successful clone already holds the content, so the loop has nothing to do; a refused one,
    // for instance across file systems, leaves the file empty and the bytes are written here.
    std::size_t left = cloned ? 0 : bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(temp.fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(temp.fd);
            ::unlink(temp.path.c_str());
            return AppError::io_errno(code);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(temp.fd) != 0 || ::rename(temp.path.c_str(), copy.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp.path.c_str());
        return AppError::io_errno(code);
    }
    return {};
}

Status create_private_folder(const fs::path& folder) {
    if (folder.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(folder.parent_path(), ec);
        if (ec) return AppError::io_errno(ec.value());
    }
    if (::mkdir(folder.c_str(), 0700) == 0) return {};
    if (errno != EEXIST) return AppError::io_errno(errno);
    struct stat st {};
    // lstat does not follow links, so a symbolic link is refused with ENOTDIR even when it points
    // to a folder.
    if (::lstat(folder.c_str(), &st) != 0) return AppError::io_errno(errno);
    if (!S_ISDIR(st.st_mode)) return AppError::io_errno(ENOTDIR);
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return AppError::io_errno(errno);
    return {};
}

Status write_atomic_with_backup(const fs::path& path, std::string_view bytes) {
    KIVO_TRY(write_atomic(path, bytes));
    fs::path backup = path;
    backup += ".bak";
    (void)write_atomic(backup, bytes);
    return {};
}

// Climbs until something exists, because statvfs needs an existing path: for "/data/new/clip" with
// only "/data" present, "/data" is measured. A relative path with no existing part shrinks to
// empty and answers none. A path with a NUL byte is refused, as c_str() would end there and name
// another place.
std::optional<std::uint64_t> free_space(const fs::path& start) {
    fs::path place = start;
    while (true) {
        if (place.native().find('\0') != std::string::npos) return std::nullopt;
        struct stat st {};
        if (!place.empty() && ::stat(place.c_str(), &st) == 0) break;
        if (place.empty()) return std::nullopt;
        fs::path parent = place.parent_path();
        if (parent == place) return std::nullopt;  // "/" that does not stat: nothing above it
        place = std::move(parent);
    }
    struct statvfs vfs {};
    if (::statvfs(place.c_str(), &vfs) != 0) return std::nullopt;
    // f_bavail counts units of f_frsize bytes and leaves out blocks reserved for root. Widening
    // before the product avoids an overflow where these fields have 32 bits.
    return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

void remove_files_with_prefix(const fs::path& folder, std::string_view prefix) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        const std::string_view raw = entry->d_name;
        if (raw == "." || raw == "..") continue;
        const std::string name = utf8_lossy(raw);
        // An empty prefix matches every entry. Subfolders stay, since unlinkat without
        // AT_REMOVEDIR refuses them, and that refusal is ignored.
        if (!std::string_view(name).starts_with(prefix)) continue;
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

namespace {

// Gives "a//b/./" as a and b: the iterator yields an empty element for a trailing separator, and
// "." is dropped once something precedes it. ".." is kept, since folding it away could name
// another place where links are involved.
std::vector<std::string> path_elements(const fs::path& path) {
    std::vector<std::string> out;
    for (const auto& element : path) {
        const std::string& text = element.native();
        if (text.empty()) continue;
        if (text == "." && !out.empty()) continue;
        out.push_back(text);
    }
    return out;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return path_elements(a) == path_elements(b); }

bool same_optional_path(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return same_path(*a, *b);
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

Result<std::string> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return AppError::io_errno(errno);
    std::string out;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            return AppError::io_errno(code);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace kivo
