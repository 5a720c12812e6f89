/*
 * Finds a newer release, fetches and installs it, and offers these steps to the page as commands.
 * A check stores the release it finds under an offer number; the install command looks that number
 * up, downloads the package into memory, verifies it, and then either replaces the AppImage or has
 * pkexec install a temporary .deb. Checks and installs run on detached threads, which share
 * ownership of the updater's state but hold the shell at most weakly. The stored offers are
 * guarded by a mutex, and an install works on its own copy of the release.
 */
#include "apps/desktop/shell/updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "apps/desktop/app/event_names.hpp"
#include "apps/desktop/app/log.hpp"
#include "apps/desktop/app/minisign.hpp"
#include "apps/desktop/commands/args.hpp"
#include "apps/desktop/shell/install_update.hpp"
#include "apps/desktop/shell/log.hpp"
#include "apps/desktop/shell/shell.hpp"
#include "apps/desktop/shell/shell_internal.hpp"
#include "core/base/digest.hpp"
#include "core/base/fsutil.hpp"
#include "core/base/process.hpp"
#include "core/forms/update_forms.hpp"
#include "core/share/http.hpp"

namespace kivo::shell {

// Endpoints are asked in turn, and the first that answers "no update" or gives an acceptable
// release ends the search. A failure is only remembered: when the first endpoint answers 500 and
// the second 204, the result is "no update" and the first error is dropped.
Result<std::optional<Release>> Updater::check() const {
    if (settings_.config.endpoints.empty()) return AppError::invalid("no update server is configured in this build");
    std::optional<AppError> last;
    for (const auto& endpoint : settings_.config.endpoints) {
        std::string url = update_url(endpoint, settings_.target, settings_.arch, settings_.current_version);
        if (!url.starts_with("https://")) {
            last = AppError::invalid("the update server must use HTTPS");
            continue;
        }
        // A new client for each endpoint, so the 60 seconds count for one endpoint and not for the
        // whole check.
        HttpClient client;
        client.ca_file = settings_.ca_file;
        client.json_body_cap = 1 << 20;
        client.total_limit = std::chrono::seconds(60);
        HttpRequest request;
        request.url = url;
        request.header("Accept", "application/json");
        auto response = client.send(request);
        if (!response.ok()) {
            last = response.error();
            continue;
        }
        // Must come before the body is parsed: a 204 has no body, and parsing nothing would turn
        // "no update" into an error.
        if (response->status == 204) return std::optional<Release>();
        if (response->status < 200 || response->status >= 300) {
            last = AppError::invalid(fmt::format("the update server answered {}", response->status));
            continue;
        }
        // With exceptions switched off, malformed JSON gives a discarded value instead of a throw,
        // and parse_release has to turn it down. The platform key is "linux-x86_64" with the
        // default settings.
        auto body = nlohmann::json::parse(response->body, nullptr, false);
        auto release = parse_release(body, settings_.target + "-" + settings_.arch);
        if (!release.ok()) {
            last = release.error();
            continue;
        }
        // What decides is the version in the signed trusted comment; the description's own must
        // agree with it and is kept for display only.
        auto version = newer_signed_version(*release, settings_.config.pubkey, settings_.current_version);
        // Only the error matters here. A release that is refused, for instance because it is not
        // newer, counts as a failure of this endpoint, and the next one is asked.
        if (!version.ok()) {
            last = version.error();
            continue;
        }
        return std::optional<Release>(std::move(*release));
    }
    // There is an error to read here: the list is not empty, and each pass that does not return
    // has set one.
    return *last;
}

namespace {

// The package as it arrives, in memory (it is verified whole before anything is written), up to
// the cap, with the length announced and each chunk told on.
class PackageSink : public BodySink {
public:
    // The callbacks are kept as references, so they must outlive the sink; either may be empty and
    // is then not called.
    PackageSink(std::uint64_t cap, const std::function<void(std::optional<std::uint64_t>)>& started,
                const std::function<void(std::uint64_t)>& chunk)
        : cap_(cap), started_(started), chunk_(chunk) {}

    Status begin(std::optional<std::uint64_t> length) override {
        // An announced length above the cap ends the transfer before a byte is kept. A missing
        // length passes, and write() then enforces the cap alone.
        if (length && *length > cap_) return too_large();
        if (started_) started_(length);
        return ok_status();
    }
    Status write(std::string_view bytes) override {
        // Tested before appending, so the data never exceeds the cap: with a cap of 100 and 90
        // bytes held, a chunk of 10 is taken and one of 11 refused.
        if (data_.size() + bytes.size() > cap_) return too_large();
        data_.append(bytes);
        // Tells the size of this chunk, not the running total.
        if (chunk_) chunk_(bytes.size());
        return ok_status();
    }
    // Moves the bytes out, so it is meant for one call after the transfer has ended.
    std::string take() { return std::move(data_); }

private:
    static AppError too_large() { return AppError::invalid("the update package is larger than allowed"); }

    std::uint64_t cap_;
    const std::function<void(std::optional<std::uint64_t>)>& started_;
    const std::function<void(std::uint64_t)>& chunk_;
    std::string data_;
};

}  // namespace

Result<std::string> Updater::download(const std::string& url,
                                      const std::function<void(std::optional<std::uint64_t>)>& started,
                                      const std::function<void(std::uint64_t)>& chunk) const {
    if (!url.starts_with("https://")) return AppError::invalid("update packages are only taken over HTTPS");
    // Package hosts hand the file on through redirects, to https only.
    HttpClient client;
    client.ca_file = settings_.ca_file;
    client.https_only = true;
    client.max_redirects = 5;
    // Shared between the request and this function, which empties it once the transfer has
    // succeeded.
    auto sink = std::make_shared<PackageSink>(settings_.package_cap, started, chunk);
    HttpRequest request;
    request.url = url;
    request.response_body = ResponseBody::Stream;
    request.sink = sink;
    KIVO_ASSIGN_OR_RETURN(HttpResponse response, client.send(request));
    // A refusal (4xx, 5xx) is a failed transfer, as for any package host; a redirect that leads
    // nowhere (no place named) is no package either.
    if (response.status >= 400) return AppError::http(std::string(kHttpSendError));
    if (response.status < 200 || response.status >= 300) return AppError::http(std::string(kHttpRedirectError));
    return sink->take();
}

Status Updater::download_and_install(const Release& release, const std::optional<std::filesystem::path>& appimage,
                                     const std::function<void(std::optional<std::uint64_t>)>& started,
                                     const std::function<void(std::uint64_t)>& chunk) const {
    // The whole package stays in memory until the install ends, up to package_cap bytes (1 GiB by
    // default).
    KIVO_ASSIGN_OR_RETURN(std::string package, download(release.url, started, chunk));
    // Nothing is written before the signature checks out.
    KIVO_TRY(verify_minisign_base64(package, release.signature, settings_.config.pubkey));
    // The version is read from the same signature that has just been checked against the package,
    // so the two belong together. A package with a good signature is still refused when its
    // version is not newer than the running one.
    KIVO_TRY(newer_signed_version(release, settings_.config.pubkey, settings_.current_version));
    if (appimage) {
        struct stat info {};
        // Read before the write replaces the file. The old permissions are kept and the execute
        // bits added: 0640 becomes 0751. A file that cannot be examined gets 0755.
        mode_t mode = ::stat(appimage->c_str(), &info) == 0 ? (info.st_mode & 07777) : 0755;
        KIVO_TRY(write_atomic(*appimage, package));
        ::chmod(appimage->c_str(), mode | 0111);
        return ok_status();
    }
    // A .deb package, installed with administrator rights after the desktop's password prompt. The
    // file written here belongs to the user, so root does not take it on trust: our own program's
    // install mode copies it where only root can write and installs the copy only if its SHA-256
    // is the one of the bytes verified here.
    std::filesystem::path installer = settings_.installer;
    // Without a configured installer the program finds its own path through /proc, and
    // check_root_may_run must accept that path before pkexec is given it.
    if (installer.empty()) {
        std::error_code error;
        installer = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) return AppError::io_errno(error.value());
        KIVO_TRY(check_root_may_run(installer));
    }
    // mkdtemp fills in the X's in place, so this has to be a writable array and not a string
    // literal. The folder it creates is open to the current user only.
    char folder_template[] = "/tmp/kivo-update-XXXXXX";
    if (!::mkdtemp(folder_template)) return AppError::io_errno(errno);
    std::filesystem::path folder = folder_template;
    std::filesystem::path deb = folder / "kivo-update.deb";
    auto written = write_atomic(deb, package);
    // From here on errors are collected instead of returned, so that the folder is removed at the
    // end whatever happened.
    Status result = ok_status();
    if (!written.ok()) {
        result = written;
    } else {
        // The hash is taken from the bytes in memory, not read back from the file, so a file
        // altered in between no longer matches it.
        Command install(settings_.pkexec,
                        {installer.string(), std::string(kInstallUpdateSwitch), deb.string(), sha256_hex(package)});
        install.out = Stdio::Null;
        auto child = Child::spawn(install);
        if (!child.ok()) {
            result = child.error();
        } else {
            // Blocks through the password prompt and the installation, and the folder has to exist
            // until then. A process ended by a signal has no exit code, so `exited` is tested
            // before each code; the particular codes come before the general failure, which would
            // otherwise swallow them.
            ExitStatus status = (*child)->wait();
            // pkexec: 126 when the prompt was dismissed, 127 when authorisation failed.
            if (status.exited && (status.code == 126 || status.code == 127))
                result = AppError::invalid("Authentication failed or was cancelled");
            else if (status.exited && status.code == kInstallHashMismatch)
                result =
                    AppError::invalid("the update package was changed after it was verified; nothing was installed");
            else if (!status.success())
                result = AppError::invalid(
                    fmt::format("the update package could not be installed ({})", status.to_string()));
        }
    }
    std::error_code ignored;
    // A failed removal is ignored, so the caller learns the outcome of the installation and
    // nothing else.
    std::filesystem::remove_all(folder, ignored);
    return result;
}

// The returned function and the threads it starts own the state together, so a thread still at
// work keeps the updater alive after the function itself is gone.
std::function<void(Shell&, std::string_view, Invocation&)> updater_commands(UpdaterSettings settings) {
    struct State {
        explicit State(UpdaterSettings settings) : updater(std::move(settings)) {}
        Updater updater;
        std::mutex lock;
        // An entry stays until "close" names it. Numbers count up from 1, and a closed one is not
        // handed out again; two checks that find the same release give offers 1 and 2.
        std::map<std::uint32_t, Release> offers;
        std::uint32_t next = 1;
    };
    auto state = std::make_shared<State>(std::move(settings));
    return [state](Shell& shell, std::string_view command, Invocation& call) {
        const commands::Args args(call);
        // Copied, because the threads below answer after this function has returned and `call` may
        // be gone.
        const Responder responder = call.responder;
        if (command == "check") {
            std::thread([state, responder] {
                auto found = state->updater.check();
                if (!found.ok()) {
                    // A build without an update server answers every check the same way: that is
                    // how the build was made, not a failure, and it is told once.
                    if (!state->updater.has_server()) {
                        static std::once_flag told;
                        std::call_once(told, [&] {
                            log_target("kivo_lib")->debug("no update check: {}", found.error().message());
                        });
                    } else {
                        log_target("kivo_lib")->warn("the update check failed: {}", found.error().message());
                    }
                    return responder.error_text(found.error().message());
                }
                if (!*found) return responder.ok(nullptr);
                // Taken only after the check has returned, so a slow server does not hold up
                // commands that need the offers.
                std::lock_guard guard(state->lock);
                std::uint32_t offer = state->next++;
                const Release& release = **found;
                state->offers[offer] = release;
                responder.ok_json(update_offer_text(
                    {offer, release.version, std::string(kVersion), release.notes, release.pub_date}));
            }).detach();
        } else if (command == "download_and_install") {
            // A missing number is no error yet: it ends in "no such update", as does one that was
            // closed or never given out.
            KIVO_ARG(offer, args.optional<std::uint32_t>("offer"));
            std::optional<Release> release;
            {
                std::lock_guard guard(state->lock);
                // Tests for the number first, since operator[] alone would insert an empty
                // release. The copy lets "close" erase the entry while the installation goes on.
                if (offer && state->offers.count(*offer)) release = state->offers[*offer];
            }
            if (!release) return responder.error_text("no such update");
            std::optional<std::filesystem::path> appimage;
            // An AppImage's runtime sets this variable to the path of the image file. Unset or
            // empty means the package is handled as a .deb.
            if (const char* path = std::getenv("APPIMAGE"); path && *path) appimage = std::filesystem::path(path);
            // A weak pointer, so a long download does not keep the shell alive. Once the shell is
            // gone the progress events are dropped, but the installation continues.
            std::weak_ptr<Shell> weak = shell.weak_from_this();
            std::thread([state, responder, release = *release, appimage, weak, offer = *offer] {
                auto emit = [&](const std::string& payload) {
                    if (auto alive = weak.lock()) (void)alive->emit(events::kUpdateProgress, payload);
                };
                auto installed = state->updater.download_and_install(
                    release, appimage,
                    [&](std::optional<std::uint64_t> length) { emit(update_started_text(offer, length)); },
                    [&](std::uint64_t bytes) { emit(update_chunk_text(offer, bytes)); });
                if (!installed.ok()) {
                    log_target("kivo_lib")->warn("the update could not be installed: {}", installed.error().message());
                    return responder.error_text(installed.error().message());
                }
                // Sent before the answer, and only on success; a failed installation is told
                // through the error answer alone.
                emit(update_finished_text(offer));
                responder.ok(nullptr);
            }).detach();
        } else if (command == "close") {
            KIVO_ARG(offer, args.optional<std::uint32_t>("offer"));
            // Closing without a number, or with one already dropped, succeeds as well, so the page
            // may close an offer twice.
            if (offer) {
                std::lock_guard guard(state->lock);
                state->offers.erase(*offer);
            }
            responder.ok(nullptr);
        } else {
            responder.error_text(not_allowed_text(fmt::format("plugin:updater|{}", command)));
        }
    };
}

}  // namespace kivo::shell
