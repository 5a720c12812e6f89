/*
 * Gives tests a Secret Service of their own: a private D-Bus daemon and a gnome-keyring-daemon on
 * it, with the keyring's files in a temporary home. start() brings up the bus, reads its address,
 * starts the keyring with it, waits until the service name is taken and only then points this
 * process's DBUS_SESSION_BUS_ADDRESS at the bus. The secret-tool helpers at the end rely on that
 * variable, so they need a started session. KeyringEnvironment owns the session and hands out a
 * plain pointer to it.
 */
#include "testing/keyring_session.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gio/gio.h>

namespace kivo::testing {

namespace {

// Reads one line from the descriptor, waiting at most `limit`.
bool read_line(int fd, std::string& line, std::chrono::milliseconds limit) {
    // One deadline covers the whole line, so a writer that sends single bytes slowly cannot
    // stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    line.clear();
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char c = 0;
        // Reading byte by byte leaves whatever follows the newline in the pipe. If the output ends
        // before a newline the call fails, even when `line` already holds text.
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) return false;
        if (c == '\n') return true;
        line.push_back(c);
    }
}

bool name_has_owner(GDBusConnection* bus, const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    // A failed call counts as not owned, so the loop in start() simply asks again.
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

}  // namespace

std::unique_ptr<KeyringSession> KeyringSession::start(std::string& error) {
    std::unique_ptr<KeyringSession> session(new KeyringSession());
    session->home_ = std::make_unique<TempDir>("kivo-keyring");
    const std::filesystem::path home = session->home_->path();
    // Becomes the keyring's XDG_RUNTIME_DIR, which must be open to its owner only;
    // create_directories alone would leave the mode to the umask.
    const std::filesystem::path runtime = home / "run";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);

    // A bus without service activation, so that no other keyring daemon is started on demand.
    const std::filesystem::path config =
        session->home_->write("bus.conf",
                              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
                              "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    // --nofork keeps the daemon in the spawned process, so bus_ stands for the daemon itself. The
    // 1 in --print-address is the descriptor, here the pipe read below.
    Command bus("dbus-daemon", {"--config-file=" + config.string(), "--nofork", "--print-address=1"});
    bus.out = Stdio::Pipe;
    bus.err = Stdio::Null;
    auto bus_child = Child::spawn(bus);
    if (!bus_child.ok()) {
        error = "dbus-daemon did not start: " + bus_child.error().message();
        return nullptr;
    }
    session->bus_ = std::move(bus_child).value();
    if (!read_line(session->bus_->stdout_pipe().get(), session->address_, std::chrono::seconds(20)) ||
        session->address_.empty()) {
        error = "dbus-daemon printed no address";
        return nullptr;
    }

    Command keyring("gnome-keyring-daemon", {"--foreground", "--unlock", "--components=secrets"});
    // Home, data and config all lie in the temporary directory, which keeps the user's own
    // keyrings out of the tests. The bus address is passed explicitly because this process's
    // environment does not name the private bus yet.
    keyring.set_env("HOME", home.string())
        .set_env("XDG_DATA_HOME", (home / "data").string())
        .set_env("XDG_CONFIG_HOME", (home / "config").string())
        .set_env("XDG_RUNTIME_DIR", runtime.string())
        .set_env("DBUS_SESSION_BUS_ADDRESS", session->address_);
    keyring.in = Stdio::Pipe;
    keyring.out = Stdio::Null;
    keyring.err = Stdio::Null;
    auto keyring_child = Child::spawn(keyring);
    if (!keyring_child.ok()) {
        error = "gnome-keyring-daemon did not start: " + keyring_child.error().message();
        return nullptr;
    }
    session->keyring_ = std::move(keyring_child).value();
    {
        // The password of the new login keyring, on standard input.
        const std::string password = "kivo-test-password";
        const int fd = session->keyring_->stdin_pipe().get();
        (void)!::write(fd, password.data(), password.size());
        // The daemon takes the password up to the end of its input, so the pipe has to be closed.
        session->keyring_->stdin_pipe().reset();
    }

    GError* gerror = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        session->address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &gerror);
    if (!connection) {
        error = std::string("cannot reach the private bus: ") + (gerror ? gerror->message : "?");
        g_clear_error(&gerror);
        return nullptr;
    }
    bool ready = false;
    // With 50 ms between tries, 400 tries give the daemon about 20 seconds, plus the time of the
    // calls themselves.
    for (int i = 0; i < 400 && !ready; ++i) {
        ready = name_has_owner(connection, "org.freedesktop.secrets");
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    g_object_unref(connection);
    if (!ready) {
        error = "gnome-keyring-daemon did not take the Secret Service name";
        return nullptr;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session->address_.c_str(), 1);
    return session;
}

// The pointer is null afterwards, so a second call, such as the one from the destructor after a
// test stopped the keyring, does nothing.
void KeyringSession::stop_keyring() {
    if (keyring_) {
        keyring_->kill();
        keyring_->wait();
        keyring_.reset();
    }
}

// The keyring is a client of the bus and goes first. home_ is a member and is destroyed after this
// body, so the directory outlasts both.
KeyringSession::~KeyringSession() {
    stop_keyring();
    bus_.reset();
}

namespace {
// Does not own the session; null before SetUp(), after TearDown() and when the start failed.
KeyringSession* g_session = nullptr;
}  // namespace

void KeyringEnvironment::SetUp() {
    std::string error;
    session_ = KeyringSession::start(error);
    // On failure this returns from SetUp(), so g_session stays null.
    ASSERT_TRUE(session_) << error;
    g_session = session_.get();
}

void KeyringEnvironment::TearDown() {
    // Cleared first, so that session() does not hand out a pointer to a destroyed object.
    g_session = nullptr;
    session_.reset();
}

KeyringSession* KeyringEnvironment::session() { return g_session; }

std::string keyring_lookup(const std::string& service, const std::string& user) {
    // secret-tool exits with 1 when nothing matches.
    auto run = run_to_completion(Command("secret-tool", {"lookup", "service", service, "user", user}));
    // A run that is not ok gives this text instead of an error, so tests compare against it.
    return run.ok() ? run->out : "<not found>";
}

Status keyring_store(const std::string& service, const std::string& user, const std::string& secret,
                     const std::string& label) {
    Command store("secret-tool", {"store", "--label=" + label, "service", service, "user", user});
    store.in = Stdio::Pipe;
    store.out = Stdio::Null;
    store.err = Stdio::Null;
    auto child = Child::spawn(store);
    if (!child.ok()) return child.error();
    // secret-tool reads the secret from standard input up to its end, hence the close that
    // follows.
    const ssize_t written = ::write((*child)->stdin_pipe().get(), secret.data(), secret.size());
    (*child)->stdin_pipe().reset();
    // Waits before either check, so the child is reaped also when the write fell short.
    const bool stored = (*child)->wait().success();
    if (written != static_cast<ssize_t>(secret.size()))
        return AppError::invalid("secret-tool took only part of the secret");
    if (!stored) return AppError::invalid("secret-tool store failed");
    return {};
}

// The result is dropped, so clearing an entry that does not exist is no error.
void keyring_clear(const std::string& service, const std::string& user) {
    (void)run_to_completion(Command("secret-tool", {"clear", "service", service, "user", user}));
}

}  // namespace kivo::testing
