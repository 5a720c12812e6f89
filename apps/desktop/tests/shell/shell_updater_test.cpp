// The updater: the update address, release descriptions, versions, minisign signatures (plain and
// prehashed, trusted comments and the version signed in them) against a key pair made here, a whole
// check, download and install against a loopback HTTPS server with a test-only certificate, and the
// program's install mode, which a stand-in for pkexec runs unprivileged with a stand-in for dpkg
// that records what it was asked to install.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <fmt/format.h>

#include "apps/desktop/shell/install_update.hpp"
#include "apps/desktop/shell/updater.hpp"
#include "apps/desktop/shell/updater_internal.hpp"
#include "core/base/process.hpp"
#include "testing/session_bus.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::shell {
namespace {

using testing::TempDir;

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A minisign key pair of our own, signing the way minisign does.
struct Signer {
    EVP_PKEY* key = nullptr;
    std::string id = std::string(8, '\0');
    std::string public_key;

    Signer() {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(context);
        EVP_PKEY_keygen(context, &key);
        EVP_PKEY_CTX_free(context);
        RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), 8);
        std::size_t length = 32;
        public_key.resize(32);
        EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(public_key.data()), &length);
    }
    ~Signer() { EVP_PKEY_free(key); }

    std::string sign_raw(std::string_view message) const {
        std::string out(64, '\0');
        std::size_t length = 64;
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(out.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(context);
        return out;
    }
    std::string key_file() const {
        return "untrusted comment: minisign public key\n" + base64("Ed" + id + public_key) + "\n";
    }
    std::string signature_file(std::string_view data, bool prehashed,
                               std::string trusted = "timestamp:1\tfile:kivo\tversion:0.4.0") const {
        std::string message(data);
        if (prehashed) {
            unsigned char digest[64];
            unsigned int length = 0;
            EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr);
            message.assign(reinterpret_cast<char*>(digest), length);
        }
        std::string signature = sign_raw(message);
        std::string global = sign_raw(signature + trusted);
        return "untrusted comment: signature from minisign secret key\n" +
               base64(std::string(prehashed ? "ED" : "Ed") + id + signature) + "\ntrusted comment: " + trusted + "\n" +
               base64(global) + "\n";
    }
};

TEST(Updater, AddressesReleasesAndVersions) {
    EXPECT_EQ(update_url("https://u.example/v1/app/update/{{target}}/{{arch}}/{{current_version}}", "linux", "x86_64",
                         "0.3.7"),
              "https://u.example/v1/app/update/linux/x86_64/0.3.7");
    EXPECT_EQ(update_url("https://u.example/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d?v={{current_version}}", "linux",
                         "x86_64", "0.3.7"),
              "https://u.example/linux/x86_64?v=0.3.7");

    struct VersionCase {
        const char* candidate;
        bool newer;
    } versions[] = {{"0.3.8", true},  {"v0.4.0", true},        {"1.0.0", true},    {"0.3.7", false}, {"0.3.6", false},
                    {"0.3.10", true}, {"0.3.7-beta.1", false}, {"garbage", false}, {"0.3", false}};
    for (const auto& c : versions) EXPECT_EQ(is_newer_version(c.candidate, "0.3.7"), c.newer) << c.candidate;
    EXPECT_TRUE(is_newer_version("0.3.7", "0.3.7-rc.1"));

    auto nested =
        parse_release(nlohmann::json::parse(R"({"version":"0.4.0","notes":"n","pub_date":"2026-03-01T10:00:00Z",
        "platforms":{"linux-x86_64":{"url":"https://x/k.AppImage","signature":"c2ln"}}})"),
                      "linux-x86_64");
    ASSERT_TRUE(nested.ok());
    EXPECT_EQ(nested->url, "https://x/k.AppImage");
    EXPECT_EQ(nested->pub_date, "2026-03-01T10:00:00Z");
    auto flat = parse_release(nlohmann::json::parse(R"({"name":"v0.4.0","url":"https://x/k","signature":"s"})"),
                              "linux-x86_64");
    ASSERT_TRUE(flat.ok());
    EXPECT_EQ(flat->version, "v0.4.0");
    for (auto bad : {R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
                     R"({"version":"0.4.0","url":"u"})", R"({"version":"soon","url":"u","signature":"s"})", R"([1])"})
        EXPECT_FALSE(parse_release(nlohmann::json::parse(bad), "linux-x86_64").ok()) << bad;
}

TEST(Updater, TheSignedVersionIsReadFromTheTrustedComment) {
    struct CommentCase {
        const char* comment;
        const char* version;  // null: refused
    } comments[] = {{"timestamp:1767225600\tfile:kivo_0.4.0_amd64.deb\tversion:0.4.0", "0.4.0"},
                    {"version:v1.2.3 timestamp:1", "v1.2.3"},
                    {"timestamp:1 file:kivo.deb", nullptr},
                    {"timestamp:1 myversion:0.4.0", nullptr},
                    {"version:0.4.0 version:0.5.0", nullptr},
                    {"version:soon", nullptr},
                    {"version:", nullptr}};
    for (const auto& c : comments) {
        auto version = trusted_comment_version(c.comment);
        if (c.version)
            EXPECT_TRUE(version.ok() && *version == c.version) << c.comment;
        else
            EXPECT_FALSE(version.ok()) << c.comment;
    }
    EXPECT_TRUE(is_same_version("v0.4.0", "0.4.0"));
    EXPECT_FALSE(is_same_version("0.4.0", "0.4.1"));
    EXPECT_FALSE(is_same_version("0.4.0-rc.1", "0.4.0"));

    Signer signer;
    Release release{"0.4.0", "", std::nullopt, "https://x/k.deb", base64(signer.signature_file("p", true))};
    auto comment = minisign_trusted_comment(release.signature, base64(signer.key_file()));
    ASSERT_TRUE(comment.ok()) << comment.error().message();
    EXPECT_EQ(*comment, "timestamp:1\tfile:kivo\tversion:0.4.0");
    EXPECT_TRUE(newer_signed_version(release, base64(signer.key_file()), "0.3.7").ok());
    auto same = newer_signed_version(release, base64(signer.key_file()), "0.4.0");
    ASSERT_FALSE(same.ok());
    EXPECT_NE(same.error().message().find("not newer than the running version 0.4.0"), std::string::npos)
        << same.error().message();
    std::string forged = signer.signature_file("p", true, "timestamp:1 version:0.3.6");
    forged.replace(forged.find("0.3.6"), 5, "0.4.0");
    release.signature = base64(forged);
    EXPECT_FALSE(newer_signed_version(release, base64(signer.key_file()), "0.3.7").ok())
        << "a version written into the comment afterwards";
}

TEST(Updater, MinisignSignaturesAreCheckedWholly) {
    Signer signer, stranger;
    std::string data = "the package bytes";
    EXPECT_TRUE(verify_minisign(data, signer.signature_file(data, false), signer.key_file()).ok());
    EXPECT_TRUE(verify_minisign(data, signer.signature_file(data, true), signer.key_file()).ok());
    EXPECT_TRUE(
        verify_minisign_base64(data, base64(signer.signature_file(data, true)), base64(signer.key_file())).ok());

    EXPECT_FALSE(verify_minisign("the package byteS", signer.signature_file(data, true), signer.key_file()).ok());
    EXPECT_FALSE(verify_minisign(data, stranger.signature_file(data, true), signer.key_file()).ok())
        << "another key id";
    stranger.id = signer.id;
    EXPECT_FALSE(verify_minisign(data, stranger.signature_file(data, true), signer.key_file()).ok()) << "another key";
    std::string swapped = signer.signature_file(data, false, "timestamp:1 file:kivo");
    swapped.replace(swapped.find("file:kivo"), 9, "file:evil");
    EXPECT_FALSE(verify_minisign(data, swapped, signer.key_file()).ok()) << "the trusted comment is signed too";
    EXPECT_FALSE(verify_minisign(data, "garbage", signer.key_file()).ok());
    EXPECT_FALSE(verify_minisign(data, signer.signature_file(data, true), "garbage").ok());
}

struct UpdateServer {
    TempDir dir{"kivo-update"};
    testing::ReadyChild server;
    std::string base;
    std::filesystem::path cert;

    UpdateServer() {
        cert = dir / "cert.pem";
        auto made = run_to_completion(
            Command("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                "-keyout", (dir / "key.pem").string(), "-out", cert.string(), "-days", "1", "-subj",
                                "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}));
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
        std::filesystem::create_directories(dir / "files");
        auto started = testing::spawn_until_line(Command(
            "/usr/bin/python3", {UPDATE_SERVER, cert.string(), (dir / "key.pem").string(), dir.path().string()}));
        EXPECT_TRUE(started.ok());
        if (started.ok()) {
            server = std::move(*started);
            base = "https://127.0.0.1:" + server.line.substr(5);
        }
    }
    ~UpdateServer() {
        if (server.child) server.child->signal(SIGTERM);
    }
    void answer(int status, const std::string& body = "") { dir.write("answer", std::to_string(status) + "\n" + body); }
};

TEST(Updater, ChecksDownloadsVerifiesAndReplacesTheAppImage) {
    UpdateServer server;
    ASSERT_FALSE(server.base.empty());
    Signer signer;
    UpdaterSettings settings;
    settings.config.endpoints = {server.base + "/v1/app/update/{{target}}/{{arch}}/{{current_version}}"};
    settings.config.pubkey = base64(signer.key_file());
    settings.current_version = "0.3.7";
    settings.ca_file = server.cert;
    Updater updater(settings);

    server.answer(204);
    auto none = updater.check();
    ASSERT_TRUE(none.ok()) << none.error().message();
    EXPECT_FALSE(*none);
    EXPECT_EQ(testing::slurp(server.dir / "requests"), "/v1/app/update/linux/x86_64/0.3.7\n");

    std::string package = "#!/bin/sh\necho new kivo\n";
    server.dir.write("files/kivo.AppImage", package);
    auto release_json = [&](const std::string& version, const std::string& signature) {
        return nlohmann::json{
            {"version", version},
            {"notes", "Better."},
            {"pub_date", "2026-03-01T10:00:00Z"},
            {"platforms",
             {{"linux-x86_64", {{"url", server.base + "/files/kivo.AppImage"}, {"signature", signature}}}}}}
            .dump();
    };
    auto signed_as = [&](const std::string& trusted) { return base64(signer.signature_file(package, true, trusted)); };

    TempDir install;
    auto appimage = install.write("Kivo.AppImage", "old kivo");
    std::filesystem::permissions(appimage, std::filesystem::perms(0755));

    // An older (or the same) release, genuinely signed, is refused whatever its description says;
    // so is one whose signature names no version.
    struct Refused {
        const char* described;
        const char* trusted;
        const char* because;
    } refused[] = {{"0.3.6", "timestamp:1 file:kivo version:0.3.6", "not newer than the running version 0.3.7"},
                   {"0.3.7", "timestamp:1 file:kivo version:0.3.7", "not newer than the running version 0.3.7"},
                   {"0.4.0", "timestamp:1 file:kivo version:0.3.6", "its signature says 0.3.6"},
                   {"0.4.0", "timestamp:1 file:kivo", "names no version"}};
    for (const auto& c : refused) {
        install.write("Kivo.AppImage", "old kivo");
        server.answer(200, release_json(c.described, signed_as(c.trusted)));
        auto offered = updater.check();
        if (offered.ok())
            ADD_FAILURE() << c.described << " signed as " << c.trusted << ": "
                          << (*offered ? "offered" : "no update, without a word");
        else
            EXPECT_NE(offered.error().message().find(c.because), std::string::npos) << offered.error().message();
        // Installing it anyway is refused too, and nothing changes.
        Release release{c.described, "", std::nullopt, server.base + "/files/kivo.AppImage", signed_as(c.trusted)};
        EXPECT_FALSE(updater.download_and_install(release, appimage, nullptr, nullptr).ok()) << c.trusted;
        EXPECT_EQ(testing::slurp(appimage), "old kivo");
    }

    server.answer(200, release_json("0.4.0", base64(signer.signature_file("other bytes", true))));
    auto bad = updater.check();
    ASSERT_TRUE(bad.ok() && *bad);
    EXPECT_FALSE(updater.download_and_install(**bad, appimage, nullptr, nullptr).ok());
    EXPECT_EQ(testing::slurp(appimage), "old kivo") << "a bad signature changes nothing";

    server.answer(200, release_json("0.4.0", base64(signer.signature_file(package, true))));
    auto good = updater.check();
    ASSERT_TRUE(good.ok() && *good);
    EXPECT_EQ((*good)->version, "0.4.0");
    std::optional<std::uint64_t> announced;
    std::uint64_t received = 0;
    auto installed = updater.download_and_install(
        **good, appimage, [&](auto length) { announced = length; }, [&](std::uint64_t bytes) { received += bytes; });
    ASSERT_TRUE(installed.ok()) << installed.error().message();
    EXPECT_EQ(testing::slurp(appimage), package);
    EXPECT_EQ(announced, package.size());
    EXPECT_EQ(received, package.size());
    EXPECT_TRUE((std::filesystem::status(appimage).permissions() & std::filesystem::perms::owner_exec) !=
                std::filesystem::perms::none);

    // Plain HTTP and an unknown certificate authority are refused.
    UpdaterSettings plain = settings;
    plain.config.endpoints = {"http://127.0.0.1:9/v1/app/update/{{target}}/{{arch}}/{{current_version}}"};
    EXPECT_FALSE(Updater(plain).check().ok());
    UpdaterSettings unknown_ca = settings;
    unknown_ca.ca_file.clear();
    EXPECT_FALSE(Updater(unknown_ca).check().ok());
    Release http_package = **good;
    http_package.url = "http://127.0.0.1:9/kivo.AppImage";
    EXPECT_FALSE(updater.download_and_install(http_package, appimage, nullptr, nullptr).ok());
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

constexpr uid_t kNobody = 65534;

// Stand-ins for pkexec and dpkg in a folder the unprivileged user owns. The pkexec stand-in grants
// nothing: it runs its command pointed at this folder, as the caller, or as nobody when the caller
// is root (CI), letting nobody read the package as root could; first it replaces the package with
// the file "swap" when there is one (what another process of the user could do while the password
// prompt is open). The dpkg stand-in records its arguments and the SHA-256 of the file it was
// handed in "installed", and fails with 3 when "dpkg-fails" exists.
struct StandIns {
    TempDir dir{"kivo-standin"};

    StandIns() {
        write_script("pkexec", fmt::format(R"sh(#!/bin/sh
if [ -f '{0}/swap' ]; then rm -f "$3" && cp '{0}/swap' "$3"; fi
export {1}='{0}'
export PATH='{0}':"$PATH"
if [ "$(id -u)" = 0 ]; then
    chmod 0755 "$(dirname "$3")" && chmod 0644 "$3"
    exec setpriv --reuid={2} --regid={2} --clear-groups -- "$@"
fi
exec "$@"
)sh",
                                           dir.path().string(), kInstallStandInVariable, kNobody));
        write_script("dpkg", fmt::format(R"(#!/bin/sh
{{ echo "$@"; sha256sum < "$2" | cut -c1-64; }} > '{0}/installed'
if [ -f '{0}/dpkg-fails' ]; then exit 3; fi
exit 0
)",
                                         dir.path().string()));
        // Tests run as root in CI; the install mode is then run as nobody, who owns this folder.
        if (::geteuid() == 0) {
            EXPECT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
            ::chmod(dir.path().c_str(), 0755);
        }
    }
    void write_script(const char* name, const std::string& text) {
        auto path = dir.write(name, text);
        std::filesystem::permissions(path, std::filesystem::perms(0755));
    }
    std::filesystem::path operator/(std::string_view name) const { return dir / name; }
    std::string installed() const { return testing::slurp(dir / "installed"); }
    // Private folders the install mode left behind.
    int leftovers() const {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            count += entry.path().filename().string().starts_with("kivo-update-");
        return count;
    }
};

TEST(Updater, ADebIsInstalledOnlyAsTheBytesThatWereVerified) {
    UpdateServer server;
    ASSERT_FALSE(server.base.empty());
    StandIns stand_ins;
    Signer signer;
    std::string package = "!<arch>\ndebian-binary   the new kivo\n";
    server.dir.write("files/kivo_0.4.0_amd64.deb", package);
    server.answer(200, nlohmann::json{{"version", "0.4.0"},
                                      {"url", server.base + "/files/kivo_0.4.0_amd64.deb"},
                                      {"signature", base64(signer.signature_file(package, true))}}
                           .dump());

    UpdaterSettings settings;
    settings.config.endpoints = {server.base + "/v1/app/update/{{target}}/{{arch}}/{{current_version}}"};
    settings.config.pubkey = base64(signer.key_file());
    settings.current_version = "0.3.7";
    settings.ca_file = server.cert;
    settings.pkexec = (stand_ins / "pkexec").string();
    settings.installer = KIVO_BINARY;
    Updater updater(settings);
    auto update = [&]() -> std::string {
        auto release = updater.check();
        if (!release.ok()) return "check: " + release.error().message();
        if (!*release) return "check: no update";
        auto installed = updater.download_and_install(**release, std::nullopt, nullptr, nullptr);
        return installed.ok() ? "installed" : installed.error().message();
    };

    // Swapped while the prompt is open: the install mode finds other bytes and installs nothing.
    stand_ins.dir.write("swap", "!<arch>\ndebian-binary   something else\n");
    auto swapped = update();
    EXPECT_NE(swapped.find("changed after it was verified; nothing was installed"), std::string::npos) << swapped;
    EXPECT_EQ(stand_ins.installed(), "") << "dpkg was asked to install a swapped package";
    EXPECT_EQ(stand_ins.leftovers(), 0);

    // Untouched: dpkg installs the private copy, whose bytes are the verified ones.
    std::filesystem::remove(stand_ins / "swap");
    EXPECT_EQ(update(), "installed");
    std::string record = stand_ins.installed();
    EXPECT_TRUE(record.starts_with("-i " + (stand_ins / "kivo-update-").string())) << record;
    EXPECT_TRUE(record.ends_with("/kivo-update.deb\n" + sha256_hex(package) + "\n")) << record;
    EXPECT_EQ(stand_ins.leftovers(), 0);

    // dpkg's failure is the update's failure.
    std::filesystem::remove(stand_ins / "installed");
    stand_ins.dir.write("dpkg-fails", "");
    auto failed = update();
    EXPECT_NE(failed.find("could not be installed (exit status: 3)"), std::string::npos) << failed;
}

struct ProgramRun {
    int code = -1;
    std::string err;
};

// The program with `args`, as nobody when the test runs as root (unless `as_caller`), without a
// display or session bus, so that a run that is not taken by the install mode cannot open a window.
ProgramRun run_program(const std::vector<std::string>& args, const std::optional<std::string>& stand_in,
                       bool as_caller = false) {
    Command command;
    if (::geteuid() == 0 && !as_caller) {
        command = Command("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--", KIVO_BINARY});
    } else {
        command = Command(KIVO_BINARY);
    }
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.unset_env("DISPLAY").unset_env("WAYLAND_DISPLAY").unset_env("DBUS_SESSION_BUS_ADDRESS");
    if (stand_in)
        command.set_env(kInstallStandInVariable, *stand_in);
    else
        command.unset_env(kInstallStandInVariable);
    command.out = Stdio::Null;
    command.err = Stdio::Pipe;
    ProgramRun run;
    auto child = Child::spawn(command);
    if (!child.ok()) {
        run.err = child.error().message();
        return run;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = ::read((*child)->stderr_pipe().get(), buffer, sizeof buffer)) > 0)
        run.err.append(buffer, static_cast<std::size_t>(n));
    ExitStatus status = (*child)->wait();
    run.code = status.exited ? status.code : -1;
    return run;
}

TEST(Updater, TheInstallModeChecksItsArgumentsAndWhoRunsIt) {
    StandIns stand_ins;
    std::string package = "!<arch>\nthe package\n";
    std::string deb = stand_ins.dir.write("pkg.deb", package).string();
    std::string hash = sha256_hex(package);
    std::string folder = stand_ins.dir.path().string();
    std::filesystem::create_symlink(deb, stand_ins / "link.deb");
    ASSERT_EQ(::mkfifo((stand_ins / "fifo.deb").c_str(), 0644), 0);
    std::filesystem::create_directory(stand_ins / "dir.deb");
    stand_ins.dir.write("pkg.txt", package);
    if (::geteuid() == 0)
        for (const char* name : {"pkg.deb", "link.deb", "fifo.deb", "dir.deb", "pkg.txt"})
            ::lchown((stand_ins / name).c_str(), kNobody, kNobody);
    std::string upper = hash;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    const std::string flag(kInstallUpdateSwitch);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::optional<std::string> stand_in;
    } cases[] = {
        {{flag}, kInstallBadArguments, folder},
        {{flag, deb}, kInstallBadArguments, folder},
        {{flag, deb, hash, "--extra"}, kInstallBadArguments, folder},
        {{"--autostart", flag, deb, hash}, kInstallBadArguments, folder},
        {{flag, "pkg.deb", hash}, kInstallBadArguments, folder},
        {{flag, folder + "/../" + std::filesystem::path(folder).filename().string() + "/pkg.deb", hash},
         kInstallBadArguments,
         folder},
        {{flag, folder + "//pkg.deb", hash}, kInstallBadArguments, folder},
        {{flag, folder + "/pkg.txt", hash}, kInstallBadArguments, folder},
        {{flag, folder + "/p\nkg.deb", hash}, kInstallBadArguments, folder},
        {{flag, deb, upper}, kInstallBadArguments, folder},
        {{flag, deb, hash.substr(0, 63)}, kInstallBadArguments, folder},
        {{flag, deb, hash.substr(0, 63) + "g"}, kInstallBadArguments, folder},
        {{flag, deb, hash}, kInstallBadArguments, "relative/folder"},
        {{flag, folder + "/missing.deb", hash}, kInstallIoFailure, folder},
        {{flag, folder + "/link.deb", hash}, kInstallIoFailure, folder},
        {{flag, folder + "/fifo.deb", hash}, kInstallIoFailure, folder},
        {{flag, folder + "/dir.deb", hash}, kInstallIoFailure, folder},
        {{flag, deb, sha256_hex("other bytes")}, kInstallHashMismatch, folder},
        // Without the stand-ins only root may install.
        {{flag, deb, hash}, kInstallNotPermitted, std::nullopt},
    };
    for (const auto& c : cases) {
        auto run = run_program(c.args, c.stand_in);
        EXPECT_EQ(run.code, c.code) << fmt::format("{}", fmt::join(c.args, " ")) << "\n" << run.err;
        EXPECT_NE(run.err, "") << "a refusal says why";
    }
    if (::geteuid() == 0) {
        // The stand-ins never get root's rights.
        auto run = run_program({flag, deb, hash}, folder, /*as_caller=*/true);
        EXPECT_EQ(run.code, kInstallNotPermitted) << run.err;
    }
    EXPECT_EQ(stand_ins.installed(), "") << "a refused run installed something";
    EXPECT_EQ(stand_ins.leftovers(), 0);

    // Well-formed: dpkg is run on the private copy and its status is the answer.
    auto run = run_program({flag, deb, hash}, folder);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(stand_ins.installed().ends_with("/kivo-update.deb\n" + hash + "\n")) << stand_ins.installed();
    stand_ins.dir.write("dpkg-fails", "");
    EXPECT_EQ(run_program({flag, deb, hash}, folder).code, 3);
    EXPECT_EQ(stand_ins.leftovers(), 0);
}

TEST(Updater, RootRunsOnlyAProgramThatOnlyRootCanChange) {
    EXPECT_TRUE(check_root_may_run("/usr/bin/env").ok());
    TempDir dir;
    auto mine = dir.write("kivo", "#!/bin/sh\n");
    std::filesystem::permissions(mine, std::filesystem::perms(0755));
    // Ours (not root's) when run unprivileged; root's but in /tmp, which everyone may write, as root.
    auto refused = check_root_may_run(mine);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find("cannot install updates itself"), std::string::npos);
    EXPECT_FALSE(check_root_may_run("relative/kivo").ok());
}

}  // namespace
}  // namespace kivo::shell
