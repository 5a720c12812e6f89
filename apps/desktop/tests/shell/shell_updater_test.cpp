// The updater: a whole check, download and install against a loopback HTTPS server with a
// test-only certificate (the package's way there: redirects, refusals, size cap, what the server
// sees of the client), and the program's install mode, which a stand-in for pkexec runs
// unprivileged with a stand-in for dpkg that records what it was asked to install. The release,
// version and signature checks on their own: app_update_release_test, app_minisign_test.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "apps/desktop/shell/install_update.hpp"
#include "apps/desktop/shell/updater.hpp"
#include "core/base/digest.hpp"
#include "core/base/process.hpp"
#include "core/share/http.hpp"
#include "testing/minisign_signer.hpp"
#include "testing/session_bus.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::shell {
namespace {

using testing::TempDir;

using testing::base64;
using Signer = testing::MinisignSigner;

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

// The package's way from the server: redirects followed to https only and at most five, refusals
// and redirects that lead nowhere failed, the size cap, and the client name the server sees (the
// one of every request of ours; the download sent none before it shared the HTTP client).
TEST(Updater, ThePackageComesOverHttpsThroughAFewRedirects) {
    UpdateServer server;
    ASSERT_FALSE(server.base.empty());
    Signer signer;
    std::string package = "#!/bin/sh\necho new kivo\n";
    server.dir.write("files/kivo.AppImage", package);
    auto redirect = [&](const std::string& name, const std::string& to) {
        server.dir.write("files/" + name + ".location", to);
    };
    for (int hop = 1; hop <= 5; ++hop)
        redirect("hop" + std::to_string(hop),
                 hop == 5 ? server.base + "/files/kivo.AppImage" : "/files/hop" + std::to_string(hop + 1));
    redirect("six", "/files/hop1");
    redirect("loop", "/files/loop");
    redirect("plain", "http://127.0.0.1:" + server.base.substr(server.base.rfind(':') + 1) + "/files/kivo.AppImage");
    redirect("nowhere", "");

    UpdaterSettings settings;
    settings.config.pubkey = base64(signer.key_file());
    settings.current_version = "0.3.7";
    settings.ca_file = server.cert;
    TempDir install;
    auto appimage = install.write("Kivo.AppImage", "old kivo");
    auto install_from = [&](const std::string& path, std::uint64_t cap = 1ull << 30) -> std::string {
        settings.package_cap = cap;
        Release release{"0.4.0", "", std::nullopt, server.base + path, base64(signer.signature_file(package, true))};
        auto installed = Updater(settings).download_and_install(release, appimage, nullptr, nullptr);
        return installed.ok() ? "installed" : installed.error().message();
    };

    struct Case {
        const char* path;
        std::uint64_t cap;
        const char* outcome;
    } cases[] = {
        {"/files/missing.AppImage", 1ull << 30, "error sending request"},
        {"/files/six", 1ull << 30, "error following redirect"},
        {"/files/loop", 1ull << 30, "error following redirect"},
        {"/files/plain", 1ull << 30, "builder error"},
        {"/files/nowhere", 1ull << 30, "error following redirect"},
        {"/files/kivo.AppImage", package.size() - 1, "the update package is larger than allowed"},
        {"/files/hop1", package.size(), "installed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(install_from(c.path, c.cap), c.outcome) << c.path;
        if (std::string_view(c.outcome) != "installed") {
            EXPECT_EQ(testing::slurp(appimage), "old kivo") << c.path;
        }
    }
    EXPECT_EQ(testing::slurp(appimage), package);
    // The server's certificate is checked: without the test's authority the package is not taken.
    install.write("Kivo.AppImage", "old kivo");
    settings.ca_file.clear();
    EXPECT_EQ(install_from("/files/kivo.AppImage"), "error sending request");
    EXPECT_EQ(testing::slurp(appimage), "old kivo");
    std::string agents = testing::slurp(server.dir / "agents");
    std::string every;
    for (auto at = agents.find('\n'); at != std::string::npos; at = agents.find('\n', at + 1))
        every += std::string(kUserAgent) + "\n";
    EXPECT_EQ(agents, every);
    EXPECT_FALSE(agents.empty());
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
