/*
 * Finds the device key or makes a new one, and hands the same shared object to later callers. A
 * request goes to the cache, then the keyring, then the key file, and generates a key only when
 * none of these yields one or a stopping error. A new key is returned only after it has been
 * stored, so callers never work with a key that the next start could not find. One mutex covers
 * the whole path.
 */
#include "apps/desktop/secrets/device_key_store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "apps/desktop/app/log.hpp"
#include "apps/desktop/secrets/keyring.hpp"
#include "core/base/fsutil.hpp"

namespace kivo {

namespace fs = std::filesystem;

namespace {

// Guards g_cached and is held during the whole load, so two threads calling at once cannot each
// generate a key and store one over the other.
std::mutex g_lock;
std::shared_ptr<const DeviceKey> g_cached;

std::shared_ptr<spdlog::logger> logger() { return log_target("kivo_lib::device_key"); }

// Writes device.key through device.key.tmp (0600, not followed when it is a link). The temporary
// file holds the seed, so it is removed on every failure.
Status write_key_file(const fs::path& path, const std::string& stored) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return AppError::io_errno(ec.value());
    fs::path tmp = path;
    tmp += ".tmp";
    // O_TRUNC empties a temporary file left by an interrupted run, so no old bytes can remain
    // behind a shorter text.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return AppError::io_errno(errno);
    // Takes the error code as an argument because close and unlink may change errno before it is
    // reported.
    auto fail = [&](int code) -> Status {
        ::close(fd);
        ::unlink(tmp.c_str());
        return AppError::io_errno(code);
    };
    // The mode given to open counts only when the file is created; a leftover .tmp would keep its
    // old permissions without this.
    if (::fchmod(fd, 0600) != 0) return fail(errno);
    std::size_t done = 0;
    // write may take only part of the text: if 40 of 100 bytes go out, done becomes 40 and the
    // next round offers the other 60.
    while (done < stored.size()) {
        const ssize_t n = ::write(fd, stored.data() + done, stored.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a power loss could leave device.key in
    // place with missing content.
    if (::fsync(fd) != 0) return fail(errno);
    // The descriptor must not be closed a second time after a failed close, so this path does not
    // use fail.
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(tmp.c_str());
        return AppError::io_errno(code);
    }
    // The rename replaces the target in one step: a reader sees the old file or the complete new
    // one, never a half-written key.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(tmp.c_str());
        return AppError::io_errno(code);
    }
    return {};
}

// The caller must hold g_lock. Success is not cached here; that is left to the caller.
Result<std::shared_ptr<const DeviceKey>> load_or_create_locked() {
    KIVO_ASSIGN_OR_RETURN(const fs::path folder, app_data_dir());
    const fs::path key_file = folder / "device.key";
    const KeyringEntry entry{std::string(kKeyringService), "device-key"};

    // The keyring first: a stored key there is the key, a damaged one an error.
    {
        KeyringRead read = keyring_read(entry);
        if (read.secret) {
            SecretString stored(std::move(*read.secret));
            return decode_device_key(stored.str());
        }
        // An unavailable keyring is only logged, since the key may be in the file from an earlier
        // run without one.
        if (read.failure) logger()->warn("keychain unavailable for the device key: {}", read.failure->description);
    }

    // Then the key file.
    {
        auto text = read_file(key_file);
        if (text.ok()) {
            SecretString stored(std::move(text).value());
            logger()->info("device key read from {}", key_file.string());
            return decode_device_key(stored.str());
        }
        const auto& io = text.error().io_error();
        // Only a missing file leads on to a new key. Any other read error, such as denied
        // permission, is returned, because an existing key might otherwise be replaced.
        if (!(io && io->os_code && *io->os_code == ENOENT)) return text.error();
    }

    // A new key.
    KIVO_ASSIGN_OR_RETURN(auto key, DeviceKey::generate());
    const SecretString stored = key->stored_form();

    if (auto failure = keyring_store(entry, stored.str(), "Kivo device key")) {
        logger()->warn("could not store the device key in the keychain: {}", failure->description);
    } else {
        KeyringRead back = keyring_read(entry);
        if (back.failure) {
            logger()->warn("could not store the device key in the keychain: {}", back.failure->description);
        } else {
            SecretString read_back(back.secret.value_or(std::string()));
            // back.secret is tested as well, since value_or turns a missing entry into an empty
            // string.
            if (back.secret && read_back.str() == stored.str()) {
                logger()->info("new device key stored in the keychain");
                return key;
            }
            // The keyring keeps something else: remove it, or the next start would load that
            // instead of the key written to the file below.
            (void)keyring_delete(entry);
        }
    }

    // When this write fails too, the error is returned and the new key is dropped.
    KIVO_TRY(write_key_file(key_file, stored.str()));
    logger()->warn("no working keychain: the device key is stored in {} (readable by this user only)",
                   key_file.string());
    return key;
}

}  // namespace

Result<fs::path> app_data_dir() {
    // A relative XDG_DATA_HOME is ignored; with /data the result is /data/io.kivo.app.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg) / "io.kivo.app";
    const char* home = std::getenv("HOME");
    std::string home_dir = home && *home ? home : "";
    // The user database is asked only when HOME is unset or empty; a relative HOME ends in the
    // error below.
    if (home_dir.empty()) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        char buffer[4096];
        if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
            home_dir = found->pw_dir;
    }
    if (home_dir.empty() || !fs::path(home_dir).is_absolute())
        return AppError::invalid("No app data directory: the home folder is unknown");
    return fs::path(home_dir) / ".local" / "share" / "io.kivo.app";
}

Result<std::shared_ptr<const DeviceKey>> load_or_create_device_key() {
    std::lock_guard lock(g_lock);
    if (g_cached) return g_cached;
    auto key = load_or_create_locked();
    // Failures are not cached, so the next call tries everything again.
    if (key.ok()) g_cached = *key;
    return key;
}

void forget_cached_device_key() {
    std::lock_guard lock(g_lock);
    // Holders of the key keep their shared object, and the stored copies stay untouched.
    g_cached.reset();
}

}  // namespace kivo
