// Minisign signatures of update packages (plain and prehashed) against a key pair made here: the
// data, the key id, the key and the trusted comment are all checked.
#include "apps/desktop/app/minisign.hpp"

#include <gtest/gtest.h>

#include "testing/minisign_signer.hpp"

namespace kivo {
namespace {

using testing::base64;
using testing::MinisignSigner;

// Starts from signatures that pass, in both forms and through the base64 entry point, then spoils
// one thing at a time so that each refusal can be put down to one check.
TEST(Minisign, SignaturesAreCheckedWholly) {
    MinisignSigner signer, stranger;
    std::string data = "the package bytes";
    EXPECT_TRUE(verify_minisign(data, signer.signature_file(data, false), signer.key_file()).ok());
    EXPECT_TRUE(verify_minisign(data, signer.signature_file(data, true), signer.key_file()).ok());
    EXPECT_TRUE(
        verify_minisign_base64(data, base64(signer.signature_file(data, true)), base64(signer.key_file())).ok());

    // Only the last letter differs, by case, so a single changed byte must be enough.
    EXPECT_FALSE(verify_minisign("the package byteS", signer.signature_file(data, true), signer.key_file()).ok());
    EXPECT_FALSE(verify_minisign(data, stranger.signature_file(data, true), signer.key_file()).ok())
        << "another key id";
    // With the signer's id copied over, the key id check passes and only the signature itself can
    // give the stranger away.
    stranger.id = signer.id;
    EXPECT_FALSE(verify_minisign(data, stranger.signature_file(data, true), signer.key_file()).ok()) << "another key";
    std::string swapped = signer.signature_file(data, false, "timestamp:1 file:kivo");
    // Both texts are 9 characters long, so the layout stays the same. The signature over the data
    // is still good, which leaves the global signature as the only one that can fail.
    swapped.replace(swapped.find("file:kivo"), 9, "file:evil");
    EXPECT_FALSE(verify_minisign(data, swapped, signer.key_file()).ok()) << "the trusted comment is signed too";
    EXPECT_FALSE(verify_minisign(data, "garbage", signer.key_file()).ok());
    EXPECT_FALSE(verify_minisign(data, signer.signature_file(data, true), "garbage").ok());
}

// Each row spoils one input and leaves the others good, so the message shows which step refused.
// The short key and the "AAAA" signature are valid base64 but too short for what they should hold,
// and must give the same message as text that cannot be decoded.
TEST(Minisign, RefusalsSayWhatFailed) {
    MinisignSigner signer, stranger;
    std::string data = "the package bytes";
    std::string good = signer.signature_file(data, true);
    std::string key = signer.key_file();
    std::string forged_comment = good;
    // Relies on the signer's default comment containing "version:0.4.0". The 13 characters are
    // replaced by as many, after signing.
    forged_comment.replace(forged_comment.find("version:0.4.0"), 13, "version:9.9.9");
    struct Case {
        std::string data, signature_base64, key_base64;
        const char* message;
    } cases[] = {
        {data, base64(good), "***", "the update key is not valid"},
        {data, base64(good), base64("untrusted comment: k\n" + base64("Ed1234567890") + "\n"),
         "the update key is not valid"},
        {data, "***", base64(key), "the update signature is not valid"},
        {data, base64("untrusted comment: s\nAAAA\n"), base64(key), "the update signature is not valid"},
        {data, base64(stranger.signature_file(data, true)), base64(key), "the update was signed with another key"},
        {data, base64(forged_comment), base64(key), "the update's trusted comment does not match its signature"},
        {"other bytes", base64(good), base64(key), "the update's signature does not match"},
    };
    for (const auto& c : cases) {
        auto checked = verify_minisign_base64(c.data, c.signature_base64, c.key_base64);
        // Stops here if the check passed, because the line below reads an error that would not
        // exist.
        ASSERT_FALSE(checked.ok()) << c.message;
        EXPECT_EQ(checked.error().message(), c.message);
    }
}

}  // namespace
}  // namespace kivo
