/*
 * Walks an absolute program path from "/" one component at a time and hands back an open
 * descriptor of the file it reached, so that a name changed later cannot alter which file was
 * checked. Walk::run keeps a stack of open folders and a queue of names still to resolve; a link
 * puts its target's names at the front of that queue. Each component opened goes through
 * Walk::check, which relies on others_can_write and the ACL reader, and the first failure ends the
 * walk. Separately, a process-wide registry under one mutex holds the labels of programs that need
 * this walk, and a hook.
 */
#include "core/base/program_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace kivo {

namespace {

// Symbolic links followed in one path at most, as the kernel allows.
constexpr int kMaxLinks = 40;

enum class Kind { Folder, Link, File };

const char* kind_word(Kind kind) {
    switch (kind) {
        case Kind::Folder: return "folder";
        case Kind::Link: return "link";
        case Kind::File: return "file";
    }
    return "file";
}

// Effective ids are compared, not real ones. For groups only the effective group counts, so a
// folder writable by one of our supplementary groups is treated as open to others.
bool ours_or_root(uid_t uid) { return uid == 0 || uid == ::geteuid(); }
bool our_group_or_root(gid_t gid) { return gid == 0 || gid == ::getegid(); }

// The POSIX ACL as the kernel stores it in "system.posix_acl_access": a little-endian version
// word (2), then entries of tag (16 bits), permissions (16 bits) and id (32 bits).
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclWrite = 0x02;

// The id is looked at only for named users and named groups; the other tags take their owner from
// the stat data.
struct AclEntry {
    std::uint16_t tag = 0;
    std::uint16_t perm = 0;
    std::uint32_t id = 0;
};

// Starts at the last byte, the most significant one: the bytes 34 12 give 0x12, then 0x12 << 8 |
// 0x34 = 0x1234. The result does not depend on the byte order of the machine.
std::uint32_t little_endian(const unsigned char* bytes, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

// The access ACL of an open component: none when it has none (or the file system keeps none); an
// error text when it cannot be read or makes no sense.
Result<std::vector<AclEntry>> read_access_acl(int fd) {
    constexpr const char* name = "system.posix_acl_access";
    std::vector<unsigned char> bytes(512);
    // An O_PATH descriptor has no xattr calls of its own on older kernels; its /proc name does.
    const std::string proc_name = fmt::format("/proc/self/fd/{}", fd);
    ssize_t got = -1;
    // ERANGE means the list is larger than the buffer, so the four attempts use 512, 2048, 8192
    // and 32768 bytes. If the last is still too small, the caller gets an error and not a partial
    // list.
    for (int attempt = 0; attempt < 4; ++attempt) {
        got = ::fgetxattr(fd, name, bytes.data(), bytes.size());
        if (got < 0 && errno == EBADF) got = ::getxattr(proc_name.c_str(), name, bytes.data(), bytes.size());
        if (got >= 0 || errno != ERANGE) break;
        bytes.resize(bytes.size() * 4);
    }
    if (got < 0) {
        // Only these errors mean that there is no list. Any other becomes an error, which check()
        // turns into a refusal, so an unreadable list never passes for an empty one.
        if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return std::vector<AclEntry>{};
        return AppError::invalid(std::strerror(errno));
    }
    const auto size = static_cast<std::size_t>(got);
    // A list of n entries takes 4 + 8n bytes: 44 bytes hold five entries, while 45 are rejected.
    // This also keeps the reads in the loop below inside the data received.
    if (size < 4 || (size - 4) % 8 != 0 || little_endian(bytes.data(), 4) != 2)
        return AppError::invalid("its access list cannot be read");
    std::vector<AclEntry> entries;
    for (std::size_t at = 4; at < size; at += 8) {
        AclEntry entry;
        entry.tag = static_cast<std::uint16_t>(little_endian(bytes.data() + at, 2));
        entry.perm = static_cast<std::uint16_t>(little_endian(bytes.data() + at + 2, 2));
        entry.id = little_endian(bytes.data() + at + 4, 4);
        entries.push_back(entry);
    }
    return entries;
}

// Whether anyone but us and root may write to the component: others' bits, the group's bits for a
// group of someone else, and the ACL's named users and groups (as far as its mask lets them).
Result<bool> others_can_write(int fd, const struct stat& info) {
    if ((info.st_mode & S_IWOTH) != 0) return true;
    KIVO_ASSIGN_OR_RETURN(const std::vector<AclEntry> acl, read_access_acl(fd));
    // With an ACL the group bits of the mode show the mask instead, so the entry found below gives
    // the same kind of answer: the most that named users and groups can get.
    bool mask_writes = (info.st_mode & S_IWGRP) != 0;  // without an ACL these bits are the group's own
    for (const AclEntry& entry : acl)
        if (entry.tag == kAclMask) mask_writes = (entry.perm & kAclWrite) != 0;
    if (acl.empty()) return mask_writes && !our_group_or_root(info.st_gid);
    // The mask caps named users, named groups and the owning group alike. An entry granting rw to
    // user 1001 under a mask of r therefore gives no write access, and others' bits were ruled out
    // above.
    if (!mask_writes) return false;
    for (const AclEntry& entry : acl) {
        if ((entry.perm & kAclWrite) == 0) continue;
        if (entry.tag == kAclUser && !ours_or_root(static_cast<uid_t>(entry.id))) return true;
        if (entry.tag == kAclGroup && !our_group_or_root(static_cast<gid_t>(entry.id))) return true;
        if (entry.tag == kAclGroupObj && !our_group_or_root(info.st_gid)) return true;
    }
    return false;
}

// The root case avoids "//usr". The joined text serves messages only; files are opened through
// descriptors.
std::string join_text(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Empty pieces are dropped, so "//usr//bin/" gives "usr" and "bin". A leading or trailing slash is
// lost this way, and callers that care must look at the text itself.
std::deque<std::string> components(std::string_view path) {
    std::deque<std::string> names;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t slash = path.find('/', at);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > at) names.emplace_back(path.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

struct Folder {
    UniqueFd fd;
    std::string text;
};

class Walk {
public:
    Walk(std::string program, std::string_view label) : program_(std::move(program)), label_(label) {}

    // One text for every path that does not lead to a runnable file: a missing component, too many
    // links, a folder or a device.
    AppError not_executable() const {
        return AppError::invalid(fmt::format("The {} \"{}\" is not an executable file.", label_, program_));
    }

    AppError refuse(Kind kind, const std::string& component, std::string_view why) const {
        return AppError::invalid(fmt::format("The {} \"{}\" is not used: the {} \"{}\" {}.", label_, program_,
                                             kind_word(kind), component, why));
    }

    // The rules every component keeps; a sticky folder may be open to others.
    Status check(int fd, const struct stat& info, Kind kind, const std::string& text) const {
        // Ownership comes first because an owner can change the mode at any time, whatever the
        // bits say now.
        if (!ours_or_root(info.st_uid)) return refuse(kind, text, "belongs to another user");
        if (kind == Kind::Link) return {};  // a link's own mode means nothing; its folder guards it
        auto open_to_others = others_can_write(fd, info);
        if (!open_to_others.ok())
            return refuse(kind, text, fmt::format("cannot be checked ({})", open_to_others.error().text()));
        // In a sticky folder such as /tmp (mode 1777) other users cannot rename or delete entries
        // they do not own. The next component still has to pass the owner check, so a file planted
        // there by someone else is refused.
        if (*open_to_others && !(kind == Kind::Folder && (info.st_mode & S_ISVTX) != 0))
            return refuse(kind, text, "can be changed by other users");
        return {};
    }

    Result<UniqueFd> run() {
        if (program_.empty() || program_.front() != '/')
            return AppError::invalid(fmt::format("The {} must be given as a full path, starting with \"/\".", label_));
        // Tested on the text, since components() would drop the slash and "/usr/bin/tool/" would
        // pass as the file.
        if (program_.back() == '/') return not_executable();
        std::vector<Folder> folders;
        KIVO_TRY(enter_root(folders));
        std::deque<std::string> rest = components(program_);
        // Counted over the whole walk, not per component, so links that point at each other end at
        // the 41st.
        int links = 0;
        while (!rest.empty()) {
            const std::string name = std::move(rest.front());
            rest.pop_front();
            if (name == ".") continue;
            // The stack holds real folders, so ".." leaves the folder a link led to, not the one
            // holding the link: with /a/l pointing to /b/c, "/a/l/../x" opens /b/x. The root entry
            // is never popped, which keeps folders.back() valid.
            if (name == "..") {
                if (folders.size() > 1) folders.pop_back();
                continue;
            }
            const Folder& folder = folders.back();
            // O_NOFOLLOW together with O_PATH opens a link itself instead of its target, and
            // O_PATH needs no read permission on the file. Opening relative to the held folder
            // means that earlier names are not looked up again.
            UniqueFd fd(::openat(folder.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!fd.valid()) return not_executable();
            struct stat info {};
            if (::fstat(fd.get(), &info) != 0) return not_executable();
            const std::string text = join_text(folder.text, name);
            if (S_ISLNK(info.st_mode)) {
                KIVO_TRY(check(fd.get(), info, Kind::Link, text));
                if (++links > kMaxLinks) return not_executable();
                std::string target(PATH_MAX, '\0');
                // The empty name reads the link behind the descriptor, the very one just checked.
                // A result filling the whole buffer may be cut short and is refused; an empty one
                // is too, so front() and back() below are valid.
                const ssize_t got = ::readlinkat(fd.get(), "", target.data(), target.size());
                if (got <= 0 || static_cast<std::size_t>(got) >= target.size()) return not_executable();
                target.resize(static_cast<std::size_t>(got));
                std::deque<std::string> names = components(target);
                // A link at the end whose target ends in "/" names a folder, never the program.
                if (rest.empty() && target.back() == '/') return not_executable();
                // The target's names go before what is left: "l/x" with l pointing to "b/c" leaves
                // b, c, x. A relative target continues from the link's folder, an absolute one
                // from the root entry alone.
                rest.insert(rest.begin(), names.begin(), names.end());
                if (target.front() == '/') folders.resize(1);
                continue;
            }
            if (S_ISDIR(info.st_mode)) {
                KIVO_TRY(check(fd.get(), info, Kind::Folder, text));
                folders.push_back(Folder{std::move(fd), text});
                continue;
            }
            // Names left over mean the path goes on below a regular file, as in "/bin/tool/x".
            if (!S_ISREG(info.st_mode) || !rest.empty()) return not_executable();
            KIVO_TRY(check(fd.get(), info, Kind::File, text));
            if ((info.st_mode & 0111) == 0) return not_executable();
            // Asks with the effective ids whether we may execute it, as an execute bit may be set
            // for someone else only. Only EACCES refuses; on another error the mode test above
            // decides.
            if (::faccessat(fd.get(), "", X_OK, AT_EMPTY_PATH | AT_EACCESS) != 0 && errno == EACCES)
                return not_executable();
            return fd;
        }
        return not_executable();  // the path ends at a folder
    }

private:
    // The root folder has no parent to be opened from, so it is opened by name and checked here
    // before it becomes the bottom of the stack.
    Status enter_root(std::vector<Folder>& folders) const {
        UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat info {};
        if (!root.valid() || ::fstat(root.get(), &info) != 0) return not_executable();
        KIVO_TRY(check(root.get(), info, Kind::Folder, "/"));
        folders.push_back(Folder{std::move(root), "/"});
        return {};
    }

    const std::string program_;
    const std::string label_;
};

// The mutex guards both the labels and the hook. Keys are compared as exact text, so "/opt/tool"
// and "/opt//tool" are different programs here.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::string> labels;
    std::function<void(const std::string&)> hook;
};

// The object is never deleted, so it stays usable while static objects are destroyed at exit. The
// first call creates it, which the language makes thread-safe.
Registry& registry() {
    static Registry* instance = new Registry();  // used by child starts until the very end
    return *instance;
}

}  // namespace

Result<UniqueFd> open_checked_program(const std::filesystem::path& program, std::string_view label) {
    return Walk(program.string(), label).run();
}

// Registering the same text again replaces its label.
void require_checked_program(const std::string& program, std::string label) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.labels.insert_or_assign(program, std::move(label));
}

// Returns a copy, because a reference into the map could change under the caller once the lock is
// released.
std::optional<std::string> checked_program_label(const std::string& program) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.labels.find(program);
    if (it == r.labels.end()) return std::nullopt;
    return it->second;
}

void set_checked_program_hook(std::function<void(const std::string&)> hook) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.hook = std::move(hook);
}

// The hook is copied under the lock and called after it is released. Since the mutex is not
// recursive, a hook that calls back into the registry would otherwise deadlock.
void run_checked_program_hook(const std::string& program) {
    std::function<void(const std::string&)> hook;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        hook = r.hook;
    }
    if (hook) hook(program);
}

}  // namespace kivo
