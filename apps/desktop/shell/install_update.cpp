/*
 * Takes a package through a chain where each step needs the one before: the arguments are checked
 * as text, a private folder is made, the package is copied into it through descriptors, the copy
 * is hashed, and dpkg gets the copy's path once the hash matches. The folder object lives until
 * install_update_main returns, so the copy exists while dpkg runs and is removed on the way out.
 * Helpers report failure as an empty result plus an error text, which the main function turns into
 * a stderr line and an exit code. check_root_may_run stands apart from this chain.
 */
#include "apps/desktop/shell/install_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/base/digest.hpp"
#include "core/base/process.hpp"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kPackageCap = 1ull << 30;  // the updater's download cap
constexpr const char* kCopyName = "kivo-update.deb";

// Returns the code it was given, so a caller reports and leaves in one statement. The explicit
// length is needed because a string_view need not end in a NUL.
int fail(int code, std::string_view message) {
    std::fprintf(stderr, "kivo: %.*s\n", static_cast<int>(message.size()), message.data());
    return code;
}

// Upper-case digits are refused because the hash is later compared byte for byte with lower-case
// output.
bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// An absolute, plain path to a .deb file: no empty, "." or ".." parts, no control characters.
bool is_plain_package_path(std::string_view text) {
    if (text.size() < 2 || text.size() > 4000 || text.front() != '/' || !text.ends_with(".deb")) return false;
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    std::string_view rest = text.substr(1);
    // Checks the parts between slashes one by one: "/a//b.deb" gives "a", then an empty part, and
    // is refused. The last part has no slash after it; substr then takes all that is left, and the
    // loop ends.
    while (true) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

// write may take fewer bytes than offered, so the rest is offered again. A return of zero counts
// as failure, which keeps the loop from spinning.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A folder that only this user (root, outside tests) can enter, made below `parent`; removed with
// what is in it when dropped.
class PrivateFolder {
public:
    // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
    static std::optional<PrivateFolder> make(const fs::path& parent, std::string& error) {
        std::string pattern = (parent / "kivo-update-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            error = fmt::format("cannot make a private folder in {}: {}", parent.string(), std::strerror(errno));
            return std::nullopt;
        }
        // From here the object owns the folder: the path is set before the checks, so a failed
        // check removes the new folder through the destructor.
        PrivateFolder folder;
        folder.path_ = pattern;
        // The checks below and the later openat go through this descriptor, so they concern the
        // same folder even if its name came to mean another.
        folder.fd_.reset(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!folder.fd_.valid() || ::fstat(folder.fd_.get(), &info) != 0 || info.st_uid != ::geteuid() ||
            (info.st_mode & 077) != 0) {
            error = fmt::format("the private folder {} is not private", pattern);
            return std::nullopt;
        }
        return folder;
    }
    // A moved-from path need not be empty. The exchange empties it, so the destructor of the
    // source leaves the folder alone.
    PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
    PrivateFolder& operator=(PrivateFolder&&) = delete;
    // rmdir takes only an empty folder, so the copy, which is the one file this code puts there,
    // goes first.
    ~PrivateFolder() {
        if (path_.empty()) return;
        if (fd_.valid()) ::unlinkat(fd_.get(), kCopyName, 0);
        fd_.reset();
        ::rmdir(path_.c_str());
    }

    const fs::path& path() const { return path_; }
    int fd() const { return fd_.get(); }

private:
    PrivateFolder() = default;
    fs::path path_;
    UniqueFd fd_;
};

// Copies the package (a regular file, never through a link) into the private folder; answers the
// open copy.
UniqueFd copy_package(const char* source_path, const PrivateFolder& folder, std::string& error) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a pipe; the type
    // check on the descriptor then refuses it.
    UniqueFd source(::open(source_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!source.valid()) {
        error = fmt::format("cannot open the update package {}: {}", source_path, std::strerror(errno));
        return {};
    }
    struct stat info {};
    if (::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = fmt::format("the update package {} is not a regular file", source_path);
        return {};
    }
    // O_EXCL fails on a name that already exists instead of reusing the file. The copy is opened
    // for reading too, since the same descriptor is read back for the hash.
    UniqueFd copy(::openat(folder.fd(), kCopyName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy.valid()) {
        error = fmt::format("cannot copy the update package: {}", std::strerror(errno));
        return {};
    }
    // Counts the bytes really read rather than the size fstat gave, so a file that grows during
    // the copy is still held to the cap.
    std::uint64_t total = 0;
    std::string buffer(1 << 16, '\0');
    while (true) {
        ssize_t n = ::read(source.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = fmt::format("cannot read the update package: {}", std::strerror(errno));
            return {};
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        // Checked before the write: exactly 1 GiB passes, one byte more ends the copy.
        if (total > kPackageCap) {
            error = "the update package is larger than allowed";
            return {};
        }
        if (!write_all(copy.get(), buffer.data(), static_cast<std::size_t>(n))) {
            error = fmt::format("cannot copy the update package: {}", std::strerror(errno));
            return {};
        }
    }
    // Write errors that the system reports late can surface here, before the copy is hashed.
    if (::fsync(copy.get()) != 0) {
        error = fmt::format("cannot copy the update package: {}", std::strerror(errno));
        return {};
    }
    return copy;
}

// The SHA-256 of a whole open file, read from its start, in lower-case hex.
std::optional<std::string> sha256_hex_of(int fd) {
    // Copying leaves the offset at the end of the file; without this the loop would read nothing
    // and give the hash of empty input.
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        // Freeing null is allowed, so this serves both failures.
        EVP_MD_CTX_free(context);
        return std::nullopt;
    }
    std::string buffer(1 << 16, '\0');
    bool good = true;
    while (good) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Zero is the end of the file and keeps the result good; a negative count is a read
            // error.
            good = n == 0;
            break;
        }
        good = EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(n)) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    good = good && EVP_DigestFinal_ex(context, digest, &length) == 1;
    EVP_MD_CTX_free(context);
    if (!good) return std::nullopt;
    return lower_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace

// Looser than install_update_main, which wants the switch as the first of exactly three arguments.
// With the switch elsewhere this still answers true, and the main function answers with the usage
// line.
bool wants_install_mode(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] == kInstallUpdateSwitch) return true;
    return false;
}

int install_update_main(int argc, char** argv) {
    constexpr std::string_view usage = "usage: kivo --install-update <absolute path of a .deb> <sha256 in hex>";
    if (argc != 4 || argv[1] != kInstallUpdateSwitch) return fail(kInstallBadArguments, usage);
    const char* package = argv[2];
    std::string_view hash = argv[3];
    if (!is_plain_package_path(package))
        return fail(kInstallBadArguments, "the package must be an absolute, plain path to a .deb file");
    if (!is_sha256_hex(hash)) return fail(kInstallBadArguments, "the hash must be 64 lower-case hex digits (SHA-256)");

    fs::path dpkg = "/usr/bin/dpkg";
    std::vector<fs::path> parents = {"/var/cache", "/run"};
    // A variable that is set but empty also takes this branch and is refused below as no folder.
    if (const char* stand_in = std::getenv(kInstallStandInVariable)) {
        if (::geteuid() == 0 || ::getuid() == 0)
            return fail(kInstallNotPermitted,
                        fmt::format("{} is for tests and is refused as root", kInstallStandInVariable));
        std::string_view folder = stand_in;
        std::error_code ignored;
        if (folder.empty() || folder.front() != '/' || !fs::is_directory(fs::path(folder), ignored))
            return fail(kInstallBadArguments,
                        fmt::format("{} must name an existing folder by its absolute path", kInstallStandInVariable));
        dpkg = fs::path(folder) / "dpkg";
        parents = {fs::path(folder)};
    } else if (::geteuid() != 0 || ::getuid() != 0) {
        // Reached unless both the real and the effective user are root, so a process with just its
        // effective id raised is refused too.
        return fail(kInstallNotPermitted, "installing an update needs administrator rights (run through pkexec)");
    }

    std::string error;
    std::optional<PrivateFolder> folder;
    // The first parent that works wins, so /run is tried only after /var/cache failed. `error` may
    // still hold the first failure after a success, so `folder` is what tells the outcome.
    for (const auto& parent : parents)
        if (auto made = PrivateFolder::make(parent, error)) {
            folder.emplace(std::move(*made));
            break;
        }
    if (!folder) return fail(kInstallIoFailure, error);

    UniqueFd copy = copy_package(package, *folder, error);
    if (!copy.valid()) return fail(kInstallIoFailure, error);
    auto actual = sha256_hex_of(copy.get());
    // Closed before dpkg starts, so this function holds no writable descriptor of the copy while
    // it is installed.
    copy.reset();
    if (!actual) return fail(kInstallIoFailure, "cannot read back the copy of the update package");
    if (*actual != hash)
        return fail(kInstallHashMismatch, "the update package is not the one that was verified; nothing was installed");

    const fs::path copy_path = folder->path() / kCopyName;
    auto child = Child::spawn(Command(dpkg.string(), {"-i", copy_path.string()}));
    if (!child.ok())
        return fail(kInstallIoFailure, fmt::format("cannot start {}: {}", dpkg.string(), child.error().message()));
    // The wait must end before this function returns, since returning deletes the file dpkg reads.
    ExitStatus status = (*child)->wait();
    if (!status.exited) return fail(1, fmt::format("dpkg ended with {}", status.to_string()));
    // pkexec's own codes stay pkexec's: the updater reads them as a refused prompt.
    if (status.code == 126 || status.code == 127) return fail(1, fmt::format("dpkg ended with {}", status.to_string()));
    return status.code;
}

// Walks from the file up to the root: "/usr/bin/kivo" checks that file, "/usr/bin", "/usr" and
// "/". The folders count because whoever may write a folder can usually replace what is in it.
Status check_root_may_run(const fs::path& program) {
    if (!program.is_absolute()) return AppError::invalid("the program's path is not absolute");
    for (fs::path at = program;; at = at.parent_path()) {
        struct stat info {};
        // lstat looks at a link itself. A link is refused, since its target may lie under folders
        // this walk does not visit.
        if (::lstat(at.c_str(), &info) != 0) return AppError::io_errno(errno);
        // Mode 0755 passes; 0775 has the group's write bit and is refused.
        if (S_ISLNK(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return AppError::invalid(
                fmt::format("{} may be changed by others than root, so this copy of Kivo cannot install updates itself",
                            at.string()));
        // Tested after the checks so that "/" is inspected too. The parent of "/" is "/" again, so
        // the loop needs this exit.
        if (at == at.root_path()) break;
    }
    return ok_status();
}

}  // namespace kivo::shell
