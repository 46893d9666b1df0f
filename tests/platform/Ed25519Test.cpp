// Ed25519 signatures against the openssl command line as the independent peer.
#include "platform/Ed25519.h"
#include "TestSupport.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

namespace lumo {
namespace {

namespace fs = std::filesystem;

// The texts go to the Ed25519 functions, the paths to the openssl command, which reads its key
// from a file.
struct KeyPair {
    std::string privatePem, publicPem;
    fs::path privateFile, publicFile;
};

KeyPair makeKeys(const fs::path& dir, const std::string& name, const char* algorithm = "ed25519") {
    // The braces fill the members in declaration order: both texts empty for now, then the private
    // file that makeKeyPair returns, then the public one expected beside it.
    KeyPair k{{}, {}, test::makeKeyPair(dir, name, algorithm), dir / (name + ".pub.pem")};
    // An unreadable file leaves an empty text, which then fails as a key.
    k.privatePem = Files::read(k.privateFile).value_or("");
    k.publicPem = Files::read(k.publicFile).value_or("");
    return k;
}

TEST(Ed25519, SignaturesVerifyOnlyForTheirMessageAndKey) {
    auto dir = test::makeTempDir("keys");
    auto mine = makeKeys(dir, "mine");
    auto other = makeKeys(dir, "other");
    const std::string message = R"({"sha256":"ab","version":"1"})";
    auto signature = Ed25519::sign(mine.privatePem, message);
    ASSERT_TRUE(signature) << signature.error();
    // The signature is the 64 raw bytes, not hex or base64.
    EXPECT_EQ(signature->size(), 64u);
    EXPECT_TRUE(Ed25519::verify(mine.publicPem, message, *signature));

    std::string flipped = *signature;
    // A single bit differs, in byte 10.
    flipped[10] ^= 1;
    std::string changed = message;
    // Turns the "h" of "sha256" into "X", so the length stays the same and only the content
    // differs.
    changed[3] = 'X';
    EXPECT_FALSE(Ed25519::verify(mine.publicPem, message, flipped));
    EXPECT_FALSE(Ed25519::verify(mine.publicPem, changed, *signature));
    EXPECT_FALSE(Ed25519::verify(other.publicPem, message, *signature));
    // One byte short: a wrong length is an ordinary refusal.
    EXPECT_FALSE(Ed25519::verify(mine.publicPem, message, signature->substr(0, 63)));
    EXPECT_FALSE(Ed25519::verify(mine.privatePem, message, *signature)); // not a public key
    EXPECT_FALSE(Ed25519::verify("", message, *signature));

    // What the openssl command line signs, we verify.
    ASSERT_TRUE(Files::writeAtomically(dir / "message", message));
    // With -rawin openssl takes the message itself rather than a digest of it, as Ed25519 needs.
    auto made = test::runCommand({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                                  mine.privateFile.string(), "-in", (dir / "message").string(),
                                  "-out", (dir / "message.sig").string()});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_TRUE(Ed25519::verify(mine.publicPem, message, *Files::read(dir / "message.sig")));
}

TEST(Ed25519, OtherKeysAreRefused) {
    auto dir = test::makeTempDir("keys");
    auto rsa = makeKeys(dir, "rsa", "rsa");
    // A well-formed private key of another kind is refused with a reason of its own, before
    // anything is signed.
    auto refused = Ed25519::sign(rsa.privatePem, "m");
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error(), "not an Ed25519 private key in PEM form");
    EXPECT_FALSE(Ed25519::sign("not a key", "m"));
    EXPECT_FALSE(Ed25519::isPublicKey(rsa.publicPem));
    EXPECT_TRUE(Ed25519::isPublicKey(makeKeys(dir, "ed").publicPem));
}

} // namespace
} // namespace lumo
