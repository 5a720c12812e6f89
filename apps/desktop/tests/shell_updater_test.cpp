// The updater: the update address, release descriptions, versions, minisign signatures (plain and
// prehashed, trusted comments) against a key pair made here, and a whole check, download and
// install against a loopback HTTPS server with a test-only certificate.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <csignal>

#include "apps/desktop/shell/updater.hpp"
#include "core/base/process.hpp"
#include "testing/session_bus.hpp"
#include "testing/temp_dir.hpp"

namespace kivo::shell {
namespace {

using testing::TempDir;

// These tests exercise the updater from the bottom up: first addresses, version order and release
// parsing, then signatures, then one full run over HTTPS. Signer produces keys and signature files
// in minisign's text layout for the two later tests. UpdateServer runs a Python server as a child
// process, and its reply is chosen by rewriting a file in its directory. The last test depends on
// its order: a check() sees whatever the latest answer() wrote, and the installed file must
// survive the wrongly signed release before the good one replaces it.
std::string base64(std::string_view bytes) {
    // Each started group of three bytes becomes four characters, and EVP_EncodeBlock also writes a
    // terminating NUL, hence the extra byte. Ten bytes need 4 * 4 + 1 = 17, of which the resize
    // keeps n = 16.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A minisign key pair of our own, signing the way minisign does.
struct Signer {
    // Owned here and freed in the destructor, so a Signer is used in place rather than copied.
    EVP_PKEY* key = nullptr;
    // Sized up front because RAND_bytes writes straight into its storage. A test can also
    // overwrite it to give two signers the same id.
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

    // Ed25519 signs the whole message in one call and hashes internally, which is why the digest
    // argument is null. `length` goes in as the buffer's capacity, and a signature is 64 bytes.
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
    // Two signatures go into the file: one over the data, or over its BLAKE2b-512 digest when
    // prehashed, and one that binds the trusted comment to the first.
    std::string signature_file(std::string_view data, bool prehashed, std::string trusted = "timestamp:1 file:kivo") const {
        std::string message(data);
        if (prehashed) {
            unsigned char digest[64];
            unsigned int length = 0;
            EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr);
            message.assign(reinterpret_cast<char*>(digest), length);
        }
        std::string signature = sign_raw(message);
        // Covers the 64 raw signature bytes followed by the comment text alone, without the
        // "trusted comment: " label that is written in front of it below.
        std::string global = sign_raw(signature + trusted);
        // The two-letter tag tells the verifier whether to hash the data first. Tag, id and
        // signature make 2 + 8 + 64 = 74 bytes, or 100 base64 characters.
        return "untrusted comment: signature from minisign secret key\n" +
               base64(std::string(prehashed ? "ED" : "Ed") + id + signature) + "\ntrusted comment: " + trusted + "\n" +
               base64(global) + "\n";
    }
};

TEST(Updater, AddressesReleasesAndVersions) {
    EXPECT_EQ(update_url("https://u.example/v1/app/update/{{target}}/{{arch}}/{{current_version}}", "linux", "x86_64", "0.3.7"),
              "https://u.example/v1/app/update/linux/x86_64/0.3.7");
    // Braces may arrive percent-encoded, with upper or lower case hex digits, and mixed with
    // literal ones in the same address.
    EXPECT_EQ(update_url("https://u.example/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d?v={{current_version}}", "linux", "x86_64", "0.3.7"),
              "https://u.example/linux/x86_64?v=0.3.7");

    // "0.3.10" is newer than "0.3.7" only when the parts are compared as numbers, since as text
    // "1" sorts before "7". Text that is not a full three-part version counts as not newer instead
    // of failing.
    struct VersionCase {
        const char* candidate;
        bool newer;
    } versions[] = {{"0.3.8", true}, {"v0.4.0", true}, {"1.0.0", true}, {"0.3.7", false}, {"0.3.6", false},
                    {"0.3.10", true}, {"0.3.7-beta.1", false}, {"garbage", false}, {"0.3", false}};
    for (const auto& c : versions) EXPECT_EQ(is_newer_version(c.candidate, "0.3.7"), c.newer) << c.candidate;
    EXPECT_TRUE(is_newer_version("0.3.7", "0.3.7-rc.1"));

    auto nested = parse_release(nlohmann::json::parse(R"({"version":"0.4.0","notes":"n","pub_date":"2026-03-01T10:00:00Z",
        "platforms":{"linux-x86_64":{"url":"https://x/k.AppImage","signature":"c2ln"}}})"), "linux-x86_64");
    ASSERT_TRUE(nested.ok());
    EXPECT_EQ(nested->url, "https://x/k.AppImage");
    EXPECT_EQ(nested->pub_date, "2026-03-01T10:00:00Z");
    // The flat form has no platform table, and the version is taken from "name" with its leading
    // "v" kept.
    auto flat = parse_release(nlohmann::json::parse(R"({"name":"v0.4.0","url":"https://x/k","signature":"s"})"), "linux-x86_64");
    ASSERT_TRUE(flat.ok());
    EXPECT_EQ(flat->version, "v0.4.0");
    // In order: no entry for this platform, no signature, a version that is not one, and a top
    // level that is not an object.
    for (auto bad : {R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
                     R"({"version":"0.4.0","url":"u"})", R"({"version":"soon","url":"u","signature":"s"})", R"([1])"})
        EXPECT_FALSE(parse_release(nlohmann::json::parse(bad), "linux-x86_64").ok()) << bad;
}

TEST(Updater, MinisignSignaturesAreCheckedWholly) {
    Signer signer, stranger;
    std::string data = "the package bytes";
    EXPECT_TRUE(verify_minisign(data, signer.signature_file(data, false), signer.key_file()).ok());
    EXPECT_TRUE(verify_minisign(data, signer.signature_file(data, true), signer.key_file()).ok());
    EXPECT_TRUE(verify_minisign_base64(data, base64(signer.signature_file(data, true)), base64(signer.key_file())).ok());

    EXPECT_FALSE(verify_minisign("the package byteS", signer.signature_file(data, true), signer.key_file()).ok());
    EXPECT_FALSE(verify_minisign(data, stranger.signature_file(data, true), signer.key_file()).ok()) << "another key id";
    // With equal ids the id comparison can no longer reject the file, so the refusal has to come
    // from the signature itself.
    stranger.id = signer.id;
    EXPECT_FALSE(verify_minisign(data, stranger.signature_file(data, true), signer.key_file()).ok()) << "another key";
    std::string swapped = signer.signature_file(data, false, "timestamp:1 file:kivo");
    // Only the comment text changes and both base64 lines stay intact, so the data signature still
    // matches and the second signature alone can reveal the edit.
    swapped.replace(swapped.find("file:kivo"), 9, "file:evil");
    EXPECT_FALSE(verify_minisign(data, swapped, signer.key_file()).ok()) << "the trusted comment is signed too";
    EXPECT_FALSE(verify_minisign(data, "garbage", signer.key_file()).ok());
    EXPECT_FALSE(verify_minisign(data, signer.signature_file(data, true), "garbage").ok());
}

struct UpdateServer {
    // Declared first and therefore destroyed last, so the directory outlives the handle of the
    // server working in it.
    TempDir dir{"kivo-update"};
    testing::ReadyChild server;
    // Stays empty when the server did not start, which the test checks before going on.
    std::string base;
    std::filesystem::path cert;

    UpdateServer() {
        cert = dir / "cert.pem";
        // The certificate is self-signed, so the same file can serve as the client's authority.
        // The address goes into subjectAltName because the client connects to an IP address and
        // host checks look there.
        auto made = run_to_completion(Command(
            "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                        (dir / "key.pem").string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"}));
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
        std::filesystem::create_directories(dir / "files");
        auto started = testing::spawn_until_line(Command("/usr/bin/python3", {UPDATE_SERVER, cert.string(),
                                                                               (dir / "key.pem").string(), dir.path().string()}));
        // GoogleTest's ASSERT macros return from the function, which a constructor does not allow,
        // so failure is recorded here and the next step is guarded by hand.
        EXPECT_TRUE(started.ok());
        if (started.ok()) {
            server = std::move(*started);
            // Drops the first five characters of the line the server printed and uses the rest as
            // the port.
            base = "https://127.0.0.1:" + server.line.substr(5);
        }
    }
    ~UpdateServer() {
        if (server.child) server.child->signal(SIGTERM);
    }
    // The first line of the file is the status and the remainder is the body, so answer(204)
    // writes "204" and a newline.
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
    // No update is a successful check holding an empty value, distinct from a failed check.
    EXPECT_FALSE(*none);
    EXPECT_EQ(testing::slurp(server.dir / "requests"), "/v1/app/update/linux/x86_64/0.3.7\n");

    std::string package = "#!/bin/sh\necho new kivo\n";
    server.dir.write("files/kivo.AppImage", package);
    auto release_json = [&](const std::string& version, const std::string& signature) {
        return nlohmann::json{{"version", version},
                              {"notes", "Better."},
                              {"pub_date", "2026-03-01T10:00:00Z"},
                              {"platforms",
                               {{"linux-x86_64", {{"url", server.base + "/files/kivo.AppImage"}, {"signature", signature}}}}}}
            .dump();
    };
    // The signature is valid, so only the version comparison can hold this release back.
    server.answer(200, release_json("0.3.6", base64(signer.signature_file(package, true))));
    auto older = updater.check();
    ASSERT_TRUE(older.ok());
    EXPECT_FALSE(*older);

    TempDir install;
    auto appimage = install.write("Kivo.AppImage", "old kivo");
    std::filesystem::permissions(appimage, std::filesystem::perms(0755));

    // The check still offers this release, because the signature can be judged only once the
    // package bytes are there.
    server.answer(200, release_json("0.4.0", base64(signer.signature_file("other bytes", true))));
    auto bad = updater.check();
    ASSERT_TRUE(bad.ok() && *bad);
    EXPECT_FALSE(updater.download_and_install(**bad, appimage, nullptr, nullptr).ok());
    EXPECT_EQ(testing::slurp(appimage), "old kivo") << "a bad signature changes nothing";

    server.answer(200, release_json("0.4.0", base64(signer.signature_file(package, true))));
    auto good = updater.check();
    ASSERT_TRUE(good.ok() && *good);
    EXPECT_EQ((*good)->version, "0.4.0");
    // Starts empty, so a length callback that is never called fails the comparison below. The byte
    // counts are summed, so the other callback must report increments and not a running total.
    std::optional<std::uint64_t> announced;
    std::uint64_t received = 0;
    auto installed = updater.download_and_install(**good, appimage, [&](auto length) { announced = length; },
                                                  [&](std::uint64_t bytes) { received += bytes; });
    ASSERT_TRUE(installed.ok()) << installed.error().message();
    EXPECT_EQ(testing::slurp(appimage), package);
    EXPECT_EQ(announced, package.size());
    EXPECT_EQ(received, package.size());
    EXPECT_TRUE((std::filesystem::status(appimage).permissions() & std::filesystem::perms::owner_exec) != std::filesystem::perms::none);

    // Plain HTTP and an unknown certificate authority are refused.
    UpdaterSettings plain = settings;
    plain.config.endpoints = {"http://127.0.0.1:9/v1/app/update/{{target}}/{{arch}}/{{current_version}}"};
    EXPECT_FALSE(Updater(plain).check().ok());
    UpdaterSettings unknown_ca = settings;
    // Nothing else differs from the settings that worked, so the failure comes from the
    // certificate.
    unknown_ca.ca_file.clear();
    EXPECT_FALSE(Updater(unknown_ca).check().ok());
    // Keeps the version and signature that were just accepted and changes only the address, so the
    // refusal is due to the address.
    Release http_package = **good;
    http_package.url = "http://127.0.0.1:9/kivo.AppImage";
    EXPECT_FALSE(updater.download_and_install(http_package, appimage, nullptr, nullptr).ok());
}

}  // namespace
}  // namespace kivo::shell
