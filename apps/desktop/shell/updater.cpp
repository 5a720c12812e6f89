#include "apps/desktop/shell/updater.hpp"
#include "apps/desktop/shell/updater_internal.hpp"
#include "apps/desktop/app/log.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "apps/desktop/shell/install_update.hpp"
#include "apps/desktop/shell/log.hpp"
#include "apps/desktop/shell/shell.hpp"
#include "core/base/digest.hpp"
#include "core/base/fsutil.hpp"
#include "core/base/process.hpp"
#include "core/share/http.hpp"

namespace kivo::shell {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::optional<std::string> base64_decode(std::string_view text) {
    std::string clean;
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean += c;
    if (clean.size() % 4 != 0) return std::nullopt;
    std::string out(clean.size() / 4 * 3, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (length < 0) return std::nullopt;
    std::size_t padding = clean.ends_with("==") ? 2 : clean.ends_with("=") ? 1 : 0;
    out.resize(static_cast<std::size_t>(length) - padding);
    return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size());
    if (!key) return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool good = context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
                EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return good;
}

std::optional<std::string> blake2b512(std::string_view data) {
    unsigned char digest[64];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
    return std::string(reinterpret_cast<char*>(digest), length);
}

std::vector<std::uint64_t> version_numbers(std::string_view version, std::string* pre) {
    if (!version.empty() && (version.front() == 'v' || version.front() == 'V')) version.remove_prefix(1);
    auto plus = version.find('+');
    if (plus != std::string_view::npos) version = version.substr(0, plus);
    auto dash = version.find('-');
    if (dash != std::string_view::npos) {
        if (pre) *pre = std::string(version.substr(dash + 1));
        version = version.substr(0, dash);
    }
    std::vector<std::uint64_t> numbers;
    while (true) {
        auto dot = version.find('.');
        std::string_view part = version.substr(0, dot);
        std::uint64_t value = 0;
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (error != std::errc() || end != part.data() + part.size()) return {};
        numbers.push_back(value);
        if (dot == std::string_view::npos) break;
        version.remove_prefix(dot + 1);
    }
    while (numbers.size() < 3) numbers.push_back(0);
    return numbers;
}

}  // namespace

std::string update_url(std::string_view endpoint, std::string_view target, std::string_view arch,
                       std::string_view version) {
    std::string url(endpoint);
    for (auto [name, value] :
         {std::pair{std::string_view("target"), target}, {"arch", arch}, {"current_version", version}}) {
        replace_all(url, fmt::format("{{{{{}}}}}", name), value);
        replace_all(url, fmt::format("%7B%7B{}%7D%7D", name), value);
        replace_all(url, fmt::format("%7b%7b{}%7d%7d", name), value);
    }
    return url;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
    std::string candidate_pre, current_pre;
    auto a = version_numbers(candidate, &candidate_pre);
    auto b = version_numbers(current, &current_pre);
    if (a.empty() || b.empty()) return false;
    if (a != b) return a > b;
    // Same numbers: a release is newer than a pre-release of it.
    return candidate_pre.empty() && !current_pre.empty();
}

Result<Release> parse_release(const nlohmann::json& description, std::string_view platform) {
    if (!description.is_object()) return AppError::invalid("the release description is not a JSON object");
    auto text = [&](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
        auto found = object.find(key);
        if (found == object.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    Release release;
    auto version = text(description, "version");
    if (!version) version = text(description, "name");
    if (!version || version_numbers(*version, nullptr).empty())
        return AppError::invalid("the release description has no valid version");
    release.version = *version;
    release.notes = text(description, "notes").value_or("");
    release.pub_date = text(description, "pub_date");
    const nlohmann::json* source = &description;
    if (auto platforms = description.find("platforms"); platforms != description.end()) {
        if (!platforms->is_object() || !platforms->contains(std::string(platform)))
            return AppError::invalid(fmt::format("the release has no package for {}", platform));
        source = &(*platforms)[std::string(platform)];
    }
    if (!source->is_object()) return AppError::invalid("the release description is not valid");
    auto url = text(*source, "url");
    auto signature = text(*source, "signature");
    if (!url || !signature) return AppError::invalid("the release description lacks the url or the signature");
    release.url = *url;
    release.signature = *signature;
    return release;
}

namespace {

// A minisign public key and signature file, read and with the global signature over the trusted
// comment checked.
struct CheckedSignature {
    std::string public_key;  // raw Ed25519 key
    std::string algorithm;   // "Ed" (plain) or "ED" (over the BLAKE2b-512 of the data)
    std::string signature;   // raw signature of the data
    std::string trusted_comment;
};

Result<CheckedSignature> check_signature_file(std::string_view signature_file, std::string_view public_key_file) {
    auto key_lines = lines_of(public_key_file);
    std::optional<std::string> key;
    for (auto line : key_lines)
        if (!line.starts_with("untrusted comment:") && !line.empty()) {
            key = base64_decode(line);
            break;
        }
    if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") return AppError::invalid("the update key is not valid");
    auto lines = lines_of(signature_file);
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
        return AppError::invalid("the update signature is not valid");
    auto signature = base64_decode(lines[1]);
    auto global = base64_decode(lines[3]);
    if (!signature || signature->size() != 74 || !global || global->size() != 64)
        return AppError::invalid("the update signature is not valid");
    CheckedSignature checked;
    checked.algorithm = signature->substr(0, 2);
    if (checked.algorithm != "Ed" && checked.algorithm != "ED")
        return AppError::invalid("the update signature is not valid");
    if (signature->substr(2, 8) != key->substr(2, 8))
        return AppError::invalid("the update was signed with another key");
    checked.public_key = key->substr(10);
    checked.signature = signature->substr(10);
    checked.trusted_comment = std::string(lines[2].substr(17));
    if (!ed25519_verify(checked.public_key, checked.signature + checked.trusted_comment, *global))
        return AppError::invalid("the update's trusted comment does not match its signature");
    return checked;
}

}  // namespace

Status verify_minisign(std::string_view data, std::string_view signature_file, std::string_view public_key_file) {
    KIVO_ASSIGN_OR_RETURN(CheckedSignature checked, check_signature_file(signature_file, public_key_file));
    std::string message;
    if (checked.algorithm == "Ed") {
        message = std::string(data);
    } else {
        auto digest = blake2b512(data);
        if (!digest) return AppError::invalid("the update signature cannot be checked");
        message = *digest;
    }
    if (!ed25519_verify(checked.public_key, message, checked.signature))
        return AppError::invalid("the update's signature does not match");
    return ok_status();
}

Status verify_minisign_base64(std::string_view data, std::string_view signature_base64,
                              std::string_view public_key_base64) {
    auto signature = base64_decode(signature_base64);
    auto key = base64_decode(public_key_base64);
    if (!key) return AppError::invalid("the update key is not valid");
    if (!signature) return AppError::invalid("the update signature is not valid");
    return verify_minisign(data, *signature, *key);
}

Result<std::string> minisign_trusted_comment(std::string_view signature_base64, std::string_view public_key_base64) {
    auto signature = base64_decode(signature_base64);
    auto key = base64_decode(public_key_base64);
    if (!key) return AppError::invalid("the update key is not valid");
    if (!signature) return AppError::invalid("the update signature is not valid");
    KIVO_ASSIGN_OR_RETURN(CheckedSignature checked, check_signature_file(*signature, *key));
    return std::move(checked.trusted_comment);
}

Result<std::string> trusted_comment_version(std::string_view comment) {
    std::optional<std::string_view> found;
    while (!comment.empty()) {
        auto end = comment.find_first_of(" \t");
        std::string_view field = comment.substr(0, end);
        if (field.starts_with("version:")) {
            if (found) return AppError::invalid("the update's signed comment names more than one version");
            found = field.substr(8);
        }
        if (end == std::string_view::npos) break;
        comment.remove_prefix(end + 1);
    }
    if (!found) return AppError::invalid("the update's signed comment names no version");
    if (version_numbers(*found, nullptr).empty())
        return AppError::invalid(fmt::format("the update's signed version \"{}\" is not valid", *found));
    return std::string(*found);
}

bool is_same_version(std::string_view a, std::string_view b) {
    std::string a_pre, b_pre;
    auto a_numbers = version_numbers(a, &a_pre);
    auto b_numbers = version_numbers(b, &b_pre);
    return !a_numbers.empty() && a_numbers == b_numbers && a_pre == b_pre;
}

Result<std::string> newer_signed_version(const Release& release, std::string_view public_key_base64,
                                         std::string_view current_version) {
    KIVO_ASSIGN_OR_RETURN(std::string comment, minisign_trusted_comment(release.signature, public_key_base64));
    KIVO_ASSIGN_OR_RETURN(std::string version, trusted_comment_version(comment));
    if (!is_same_version(version, release.version))
        return AppError::invalid(
            fmt::format("the update was refused: the server calls it version {}, but its signature says {}",
                        release.version, version));
    if (!is_newer_version(version, current_version))
        return AppError::invalid(fmt::format(
            "the update was refused: version {} is not newer than the running version {}", version, current_version));
    return version;
}

Result<std::optional<Release>> Updater::check() const {
    if (settings_.config.endpoints.empty()) return AppError::invalid("no update server is configured in this build");
    std::optional<AppError> last;
    for (const auto& endpoint : settings_.config.endpoints) {
        std::string url = update_url(endpoint, settings_.target, settings_.arch, settings_.current_version);
        if (!url.starts_with("https://")) {
            last = AppError::invalid("the update server must use HTTPS");
            continue;
        }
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
        if (response->status == 204) return std::optional<Release>();
        if (response->status < 200 || response->status >= 300) {
            last = AppError::invalid(fmt::format("the update server answered {}", response->status));
            continue;
        }
        auto body = nlohmann::json::parse(response->body, nullptr, false);
        auto release = parse_release(body, settings_.target + "-" + settings_.arch);
        if (!release.ok()) {
            last = release.error();
            continue;
        }
        // What decides is the version in the signed trusted comment; the description's own must
        // agree with it and is kept for display only.
        auto version = newer_signed_version(*release, settings_.config.pubkey, settings_.current_version);
        if (!version.ok()) {
            last = version.error();
            continue;
        }
        return std::optional<Release>(std::move(*release));
    }
    return *last;
}

Result<std::string> Updater::download(const std::string& url,
                                      const std::function<void(std::optional<std::uint64_t>)>& started,
                                      const std::function<void(std::uint64_t)>& chunk) const {
    if (!url.starts_with("https://")) return AppError::invalid("update packages are only taken over HTTPS");
    CURL* curl = curl_easy_init();
    if (!curl) return AppError::invalid("the download could not start");
    struct Sink {
        std::string data;
        std::uint64_t cap;
        bool too_big = false;
        bool told = false;
        CURL* curl;
        const std::function<void(std::optional<std::uint64_t>)>* started;
        const std::function<void(std::uint64_t)>* chunk;
    } sink{{}, settings_.package_cap, false, false, curl, &started, &chunk};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 120L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    if (!settings_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
            auto* sink = static_cast<Sink*>(user);
            std::size_t bytes = size * count;
            if (!sink->told) {
                sink->told = true;
                curl_off_t length = -1;
                curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
                if (length > 0 && static_cast<std::uint64_t>(length) > sink->cap) {
                    sink->too_big = true;
                    return 0;
                }
                if (*sink->started)
                    (*sink->started)(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                                 : std::nullopt);
            }
            if (sink->data.size() + bytes > sink->cap) {
                sink->too_big = true;
                return 0;
            }
            sink->data.append(data, bytes);
            if (*sink->chunk) (*sink->chunk)(bytes);
            return bytes;
        });
    CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (sink.too_big) return AppError::invalid("the update package is larger than allowed");
    if (code != CURLE_OK) return http_error_to_app_error(static_cast<int>(code));
    return std::move(sink.data);
}

Status Updater::download_and_install(const Release& release, const std::optional<std::filesystem::path>& appimage,
                                     const std::function<void(std::optional<std::uint64_t>)>& started,
                                     const std::function<void(std::uint64_t)>& chunk) const {
    KIVO_ASSIGN_OR_RETURN(std::string package, download(release.url, started, chunk));
    // Nothing is written before the signature checks out.
    KIVO_TRY(verify_minisign_base64(package, release.signature, settings_.config.pubkey));
    KIVO_TRY(newer_signed_version(release, settings_.config.pubkey, settings_.current_version));
    if (appimage) {
        struct stat info {};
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
    if (installer.empty()) {
        std::error_code error;
        installer = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) return AppError::io_errno(error.value());
        KIVO_TRY(check_root_may_run(installer));
    }
    char folder_template[] = "/tmp/kivo-update-XXXXXX";
    if (!::mkdtemp(folder_template)) return AppError::io_errno(errno);
    std::filesystem::path folder = folder_template;
    std::filesystem::path deb = folder / "kivo-update.deb";
    auto written = write_atomic(deb, package);
    Status result = ok_status();
    if (!written.ok()) {
        result = written;
    } else {
        Command install(settings_.pkexec,
                        {installer.string(), std::string(kInstallUpdateSwitch), deb.string(), sha256_hex(package)});
        install.out = Stdio::Null;
        auto child = Child::spawn(install);
        if (!child.ok()) {
            result = child.error();
        } else {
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
    std::filesystem::remove_all(folder, ignored);
    return result;
}

std::function<void(Shell&, std::string_view, const nlohmann::json&, Responder)> updater_commands(
    UpdaterSettings settings) {
    struct State {
        explicit State(UpdaterSettings settings) : updater(std::move(settings)) {}
        Updater updater;
        std::mutex lock;
        std::map<std::uint32_t, Release> releases;
        std::uint32_t next = 1;
    };
    auto state = std::make_shared<State>(std::move(settings));
    return [state](Shell& shell, std::string_view command, const nlohmann::json& args, Responder responder) {
        auto rid_of = [&]() -> std::optional<std::uint32_t> {
            if (args.is_object() && args.contains("rid") && args["rid"].is_number_unsigned())
                return args["rid"].get<std::uint32_t>();
            return std::nullopt;
        };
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
                std::lock_guard guard(state->lock);
                std::uint32_t rid = state->next++;
                const Release& release = **found;
                state->releases[rid] = release;
                responder.ok(
                    {{"rid", rid},
                     {"version", release.version},
                     {"currentVersion", std::string(kVersion)},
                     {"body", release.notes},
                     {"date", release.pub_date ? nlohmann::json(*release.pub_date) : nlohmann::json(nullptr)}});
            }).detach();
        } else if (command == "download_and_install") {
            auto rid = rid_of();
            std::optional<Release> release;
            {
                std::lock_guard guard(state->lock);
                if (rid && state->releases.count(*rid)) release = state->releases[*rid];
            }
            if (!release) return responder.error_text("no such update");
            std::optional<std::filesystem::path> appimage;
            if (const char* path = std::getenv("APPIMAGE"); path && *path) appimage = std::filesystem::path(path);
            std::weak_ptr<Shell> weak = shell.weak_from_this();
            std::thread([state, responder, release = *release, appimage, weak, rid = *rid] {
                auto emit = [&](nlohmann::json payload) {
                    payload["rid"] = rid;
                    if (auto alive = weak.lock()) (void)alive->emit("kivo://update-progress", payload.dump());
                };
                auto installed = state->updater.download_and_install(
                    release, appimage,
                    [&](std::optional<std::uint64_t> length) {
                        emit({{"event", "Started"},
                              {"data",
                               {{"contentLength", length ? nlohmann::json(*length) : nlohmann::json(nullptr)}}}});
                    },
                    [&](std::uint64_t bytes) {
                        emit({{"event", "Progress"}, {"data", {{"chunkLength", bytes}}}});
                    });
                if (!installed.ok()) {
                    log_target("kivo_lib")->warn("the update could not be installed: {}", installed.error().message());
                    return responder.error_text(installed.error().message());
                }
                emit({{"event", "Finished"}});
                responder.ok(nullptr);
            }).detach();
        } else if (command == "close") {
            if (auto rid = rid_of()) {
                std::lock_guard guard(state->lock);
                state->releases.erase(*rid);
            }
            responder.ok(nullptr);
        } else {
            responder.error_text(fmt::format("Command plugin:updater|{} not allowed by ACL", command));
        }
    };
}

}  // namespace kivo::shell
