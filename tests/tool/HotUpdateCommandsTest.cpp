// lumo-tool hot-update: status, and publishing the page with its manifest and signature.
#include "TestSupport.h"
#include "hotupdate/StoreFixtures.h"

#include "hotupdate/HotUpdate.h"
#include "platform/Base64.h"

#include <gtest/gtest.h>

#include <map>

using namespace lumo;
using namespace lumo::test;
namespace fs = std::filesystem;

// Writes one slot whose record matches its page and one whose record does not, and leaves out the
// root slot, so that one status run has to show all three states: valid, invalid and absent.
TEST(HotUpdateTool, StatusShowsEachSlotWithValidityVersionAndDigest) {
    resetToSameBuild();
    auto root = store();
    writeSlot(root / "current", "current page", recordFor("current page", "2.0"));
    // The record is built from other text than the page, so the page's digest and the recorded one
    // differ, and the status line has to print both.
    writeSlot(root / "pending", "pending page", recordFor("something else", "2.1"));

    auto result = runCommand({LUMO_TOOL, "hot-update", "status"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string& out = result.out;
    EXPECT_NE(out.find("store    " + root.string() + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("build    running \"") + LUMO_BUILD_NUMBER + "\", recorded \"" +
                       LUMO_BUILD_NUMBER + "\"\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("root     absent\n"), std::string::npos) << out;
    EXPECT_NE(out.find("current  valid    version \"2.0\" sha256 " +
                       Sha256::hex(std::string("current page")) + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("pending  invalid  version \"2.1\" sha256 " +
                       Sha256::hex(std::string("pending page")) +
                       " (record: " + Sha256::hex(std::string("something else")) + ")\n"),
              std::string::npos)
        << out;

    // Looking changes nothing.
    EXPECT_EQ(readFile(root / "pending/index.html"), "pending page");
    // An unknown subcommand exits with 2, the code for a wrong command line, and not with 1, which
    // the failing publications below give.
    EXPECT_EQ(runCommand({LUMO_TOOL, "hot-update", "nonsense"}).exitCode, 2);
}

namespace {

// The openssl command line's verdict on a detached signature.
bool opensslVerifies(const fs::path& publicKey, const fs::path& message,
                     const fs::path& signature) {
    // Ed25519 signs the message itself and not a digest of it, hence -rawin. Any failure of
    // openssl counts as false, a missing file included, so a false result means something only
    // beside a true one for the same files.
    return runCommand({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", publicKey.string(),
                       "-rawin", "-in", message.string(), "-sigfile", signature.string()})
               .exitCode == 0;
}

} // namespace

// Publishes three times into the same folder: 7.1 with a URL, 7.2 without one, and 7.3 to compare
// publication numbers. The steps build on each other, so their order matters.
TEST(HotUpdateTool, PublishWritesThePageTheManifestAndItsSignature) {
    auto dir = makeTempDir("publish");
    auto key = makeKeyPair(dir, "publisher");
    const std::string page = "<html>the editor 7.1</html>";
    writeFile(dir / "page.html", page);
    auto out = dir / "site";
    auto r = runCommand({LUMO_TOOL, "hot-update", "publish", (dir / "page.html").string(),
                         "--version", "7.1", "--out", out.string(), "--url",
                         "https://cdn.example/pages/7.1.html", "--sign", key.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    fs::path web = out / "web";
    EXPECT_EQ(r.out, (web / "index.html").string() + "\n" + (web / "hot-update.json").string() +
                         "\n" + (web / "hot-update.json.sig").string() + "\n" +
                         (web / "hot-update.json.publication").string() + "\n");
    EXPECT_EQ(readFile(web / "index.html"), page);
    // With exceptions off, a missing or malformed manifest becomes a discarded value, which fails
    // the comparison below instead of throwing.
    auto manifest =
        JsonValue::parse(readFile(web / "hot-update.json").value_or(""), nullptr, false);
    EXPECT_EQ(manifest, (JsonValue{{"sha256", Sha256::hex(page)},
                                   {"version", "7.1"},
                                   {"url", "https://cdn.example/pages/7.1.html"}}));
    // An Ed25519 signature is 64 bytes long, so this size shows that the file holds the raw bytes,
    // not hex or Base64 text.
    EXPECT_EQ(fs::file_size(web / "hot-update.json.sig"), 64u);
    EXPECT_TRUE(opensslVerifies(dir / "publisher.pub.pem", web / "hot-update.json",
                                web / "hot-update.json.sig"));
    // The same check refuses another key's view and a changed manifest.
    makeKeyPair(dir, "stranger");
    EXPECT_FALSE(opensslVerifies(dir / "stranger.pub.pem", web / "hot-update.json",
                                 web / "hot-update.json.sig"));
    // Replacing the one byte at offset 2 keeps the length the same, so the signature has to fail
    // on content alone.
    writeFile(dir / "changed.json", readFile(web / "hot-update.json")->replace(2, 1, "S"));
    EXPECT_FALSE(opensslVerifies(dir / "publisher.pub.pem", dir / "changed.json",
                                 web / "hot-update.json.sig"));

    // A later publication replaces the earlier one, signed again.
    writeFile(dir / "page.html", "<html>7.2</html>");
    r = runCommand({LUMO_TOOL, "hot-update", "publish", (dir / "page.html").string(), "--version",
                    "7.2", "--out", out.string(), "--sign", key.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(web / "index.html"), "<html>7.2</html>");
    // This run had no --url, so the manifest must lack the key altogether; the address given for
    // 7.1 is not carried over.
    EXPECT_EQ(
        JsonValue::parse(*readFile(web / "hot-update.json")),
        (JsonValue{{"sha256", Sha256::hex(std::string("<html>7.2</html>"))}, {"version", "7.2"}}));
    EXPECT_TRUE(opensslVerifies(dir / "publisher.pub.pem", web / "hot-update.json",
                                web / "hot-update.json.sig"));
    // Each publication's number is newer than the one before, and signed with its manifest.
    auto sequence = [&] {
        auto p = JsonValue::parse(readFile(web / "hot-update.json.publication").value_or(""),
                                  nullptr, false);
        // The signed message is rebuilt from the number in the publication file and the manifest
        // as it stands now. A signature made for another number or an earlier manifest would
        // therefore not verify.
        writeFile(dir / "publication.msg",
                  HotUpdate::publicationMessage(p.value("sequence", std::uint64_t(0)),
                                                *readFile(web / "hot-update.json")));
        // The JSON carries the signature as Base64 while openssl reads raw bytes from a file. Text
        // that does not decode leaves an empty file, which then fails the check.
        auto signature = Base64::decodeStrictAsText(p.value("signature", ""));
        writeFile(dir / "publication.sig", signature.value_or(""));
        EXPECT_TRUE(opensslVerifies(dir / "publisher.pub.pem", dir / "publication.msg",
                                    dir / "publication.sig"));
        return p.value("sequence", std::uint64_t(0));
    };
    // Has to be read before the next run, because the lambda looks at whatever publication is in
    // the folder when it is called.
    const std::uint64_t second = sequence();
    r = runCommand({LUMO_TOOL, "hot-update", "publish", (dir / "page.html").string(), "--version",
                    "7.3", "--out", out.string(), "--sign", key.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The page is the same as for 7.2, so the number must grow even when only the version changes.
    EXPECT_GT(sequence(), second);
}

// Makes one good signed publication, then runs each failing command against the same folder and
// compares the whole tree with its first state.
TEST(HotUpdateTool, PublishFailuresLeaveThePublicationAsItWas) {
    auto dir = makeTempDir("publish");
    auto key = makeKeyPair(dir, "publisher");
    // A well-formed private key of the wrong algorithm, so that the refusal is about the kind of
    // key and not about a broken file.
    auto rsa = makeKeyPair(dir, "rsa", "rsa");
    writeFile(dir / "page.html", "<html>1</html>");
    auto out = dir / "site";
    // It has to be signed, since the first case below depends on a signature already being there.
    ASSERT_EQ(runCommand({LUMO_TOOL, "hot-update", "publish", (dir / "page.html").string(),
                          "--version", "1", "--out", out.string(), "--sign", key.string()})
                  .exitCode,
              0);
    // Takes a snapshot of the output tree and is called again after each case. Directories are
    // entered with empty content, so a stray folder or temporary file shows up as a difference
    // just as a changed page does.
    auto before = [&] {
        std::map<std::string, std::string> files;
        for (auto& e : fs::recursive_directory_iterator(out)) {
            files[e.path().string()] = e.is_regular_file() ? *readFile(e.path()) : "";
        }
        return files;
    };
    auto published = before();
    writeFile(dir / "new.html", "<html>2</html>");
    // Status 1 is expected when the command line is complete but the work is refused, and 2 when
    // an option or its value is missing.
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string says;
    } cases[] = {
        // Unsigned over a signed publication would leave a stale signature beside it.
        {{"new.html", "--version", "2"}, 1, "hot-update.json.sig: a signature from an earlier"},
        {{"new.html", "--version", "2", "--sign", "rsa.pem"},
         1,
         "rsa.pem: not an Ed25519 private key"},
        {{"new.html", "--version", "2", "--sign", "absent.pem"}, 1, "absent.pem: no such file"},
        {{"absent.html", "--version", "2", "--sign", "publisher.pem"},
         1,
         "absent.html: no such file"},
        {{"new.html", "--sign", "publisher.pem"}, 2, "usage: lumo-tool hot-update"},
        {{"new.html", "--version", "2", "--sign"}, 2, "usage: lumo-tool hot-update"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {LUMO_TOOL, "hot-update", "publish"};
        for (const auto& a : c.args) {
            // An argument with a dot is taken as a file below dir: "new.html" becomes a full path,
            // while "--version" and "2" pass unchanged. A version such as "2.1" would be turned
            // into a path too, so the cases use whole numbers.
            argv.push_back(a.find('.') != std::string::npos ? (dir / a).string() : a);
        }
        // Added after the case's own arguments, so in the last case --sign is followed by --out
        // instead of the end of the line, and the usage error must still come.
        argv.push_back("--out");
        argv.push_back(out.string());
        auto r = runCommand(argv);
        EXPECT_EQ(r.exitCode, c.exit) << c.says << ": " << r.err;
        // A successful run lists the files it wrote on standard output, so a failed one must print
        // nothing there.
        EXPECT_EQ(r.out, "") << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(before(), published) << c.says;
    }
}
