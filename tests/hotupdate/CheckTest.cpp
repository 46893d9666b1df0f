// The background check against a real HTTPS server on loopback.
#include "CheckSupport.h"
#include "StoreFixtures.h"
#include "TestServer.h"
#include "TestSupport.h"
#include "hotupdate/Store.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <map>

#include <cstdlib>
#include <functional>

using namespace lumo;
using namespace lumo::test;
namespace fs = std::filesystem;

namespace {

const std::string manifestPath = "app/web/hot-update.json";
const std::string fallbackPath = "app/web/index.html";
const std::string resourcePage = "<html>resource page</html>";

using Outcome = CheckOutcome;

// Base fixture for the checks. The server is shared by the whole process, so files published and
// requests read in earlier tests are still there. SetUp therefore clears the published files, and
// requests() skips the old part of the log.
class CheckTest : public ::testing::Test {
protected:
    // Also called by hand inside tests that loop over cases, to give each case a fresh store and
    // an empty server. Because it removes the published files, a case has to put its page and
    // manifest after this call, not before it.
    void SetUp() override {
        TestServer& server = TestServer::shared();
        // The settings are read once per process; the server (and so its port) is too.
        ::setenv("LUMO_HOT_UPDATE_BASE_URL", server.url("app").c_str(), 1);
        ::setenv("LUMO_HOT_UPDATE_CA_FILE", server.caFile().c_str(), 1);
        resetToSameBuild();
        resources_ = makeTempDir("resources");
        writeFile(resources_ / "index.html", resourcePage);
        Paths::setResources(resources_);
        // A page or manifest left by an earlier test would otherwise still be served. A test that
        // publishes at a path not listed here has to remove it itself.
        for (const auto& path : {manifestPath, fallbackPath, std::string("pages/a.html"),
                                 std::string("pages/huge.html")}) {
            server.remove(path);
        }
        // An index into the server's request log. If the log holds 12 entries now, requests()
        // returns those from index 12 on.
        requestsBefore_ = server.requests().size();
    }

    // Runs one check to its end.
    Outcome check() { return runCheckToItsEnd(); }

    // The requests the server read since the test began.
    std::vector<std::string> requests() const {
        // Both iterators must come from the same vector, so the log is taken once into a local
        // instead of calling requests() twice.
        auto all = TestServer::shared().requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(requestsBefore_), all.end()};
    }

    // Replaces the manifest and nothing else. The signed tests use this to change a manifest while
    // its old signature stays in place.
    void publish(const JsonValue& manifest) {
        TestServer::shared().put(manifestPath, manifest.dump());
    }

    fs::path pending() const { return store() / "pending"; }

    fs::path resources_;
    size_t requestsBefore_ = 0;
};

} // namespace

// SetUp sets the base address to the server's "app" address, and the settings append
// "web/hot-update.json" and "web/index.html" to it. The constants at the top of the file spell out
// the same two paths.
TEST_F(CheckTest, AddressesAreSettingsWithTheFixedTails) {
    EXPECT_EQ(HotUpdate::manifestURL(), TestServer::shared().url("app/web/hot-update.json"));
    EXPECT_EQ(HotUpdate::fallbackPageURL(), TestServer::shared().url("app/web/index.html"));
    EXPECT_EQ(HotUpdate::caFile(), TestServer::shared().caFile().string());
}

TEST_F(CheckTest, VerifiedDownloadIsStagedWithItsRecord) {
    const std::string page = "<html>published page 2.0</html>";
    TestServer::shared().put("pages/a.html", page);
    publish({{"sha256", Sha256::hex(page)},
             {"version", "2.0"},
             {"url", TestServer::shared().url("pages/a.html")}});
    writeSlot(store() / "current", "current page");
    LogCapture log;

    Outcome outcome = check();
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_EQ(outcome.label, "2.0");
    EXPECT_TRUE(outcome.onMainThread);
    // The order matters as well as the set: the manifest is read first, because the page's address
    // and digest come from it.
    EXPECT_EQ(requests(), (std::vector<std::string>{"/" + manifestPath, "/pages/a.html"}));
    EXPECT_EQ(readFile(pending() / "index.html"), page);
    auto record = readFile(pending() / "meta.json");
    ASSERT_TRUE(record);
    // The record must be compact JSON. The version "2.0" and the digest hold no white space, so
    // any found here would come from the formatting.
    EXPECT_EQ(record->find_first_of(" \n\t\r"), std::string::npos) << *record;
    // The size is the page's length in bytes, here 31, and the digest is the one from the
    // manifest.
    EXPECT_EQ(
        JsonValue::parse(*record),
        (JsonValue{{"version", "2.0"}, {"sha256", Sha256::hex(page)}, {"size", page.size()}}));
    EXPECT_EQ(HotUpdate::readSlot(pending()), pending() / "index.html");
    EXPECT_EQ(log.hotUpdateLines(),
              std::vector<std::string>{"[hot-update] 已下载 2.0，等待用户确认"});
    // The running page's slot is never touched.
    EXPECT_EQ(readFile(store() / "current/index.html"), "current page");
}

// Two kinds of unusable address are told apart. A "url" that is missing, not a string or not
// parseable leads to the fallback page. One that parses but is relative or not https ends the
// check after the manifest, with no fallback.
TEST_F(CheckTest, PageAddressComesFromUrlOrTheFallback) {
    const std::string page = "<html>published</html>";
    TestServer::shared().put("pages/a.html", page);
    TestServer::shared().put(fallbackPath, page);
    const std::string absolute = TestServer::shared().url("pages/a.html");
    struct Case {
        const char* name;
        JsonValue url; // null: no "url" key
        // nullopt means that the manifest is the sole request, no completion comes and nothing is
        // staged.
        std::optional<std::string> requested;
    } cases[] = {
        {"absolute url", absolute, "/pages/a.html"},
        {"no url", nullptr, "/" + fallbackPath},
        {"numeric url", 12, "/" + fallbackPath},
        {"url that is no address", "https://127.0.0.1:1/a page.html", "/" + fallbackPath},
        {"relative url", "pages/a.html", std::nullopt},
        {"root-relative url", "/pages/a.html", std::nullopt},
        {"plain http url", "http://127.0.0.1:1/pages/a.html", std::nullopt},
        {"file url", "file:///etc/hostname", std::nullopt},
    };
    for (auto& c : cases) {
        SetUp();
        // Published again because SetUp has just removed both pages. Both are present in each
        // case, so the request log shows which one the check chose.
        TestServer::shared().put("pages/a.html", page);
        TestServer::shared().put(fallbackPath, page);
        JsonValue manifest = {{"sha256", Sha256::hex(page)}, {"version", "v"}};
        if (!c.url.is_null()) {
            manifest["url"] = c.url;
        }
        publish(manifest);
        Outcome outcome = check();
        std::vector<std::string> expected = {"/" + manifestPath};
        if (c.requested) {
            expected.push_back(*c.requested);
        }
        EXPECT_EQ(requests(), expected) << c.name;
        EXPECT_EQ(outcome.completions, c.requested ? 1 : 0) << c.name;
        EXPECT_EQ(HotUpdate::readSlot(pending()).has_value(), c.requested.has_value()) << c.name;
    }
}

// A version that is not a string, here the number 7, does not spoil the manifest. The label
// becomes an empty string, which is passed to the completion and stored in the record.
TEST_F(CheckTest, ManifestWithoutVersionStagesAnEmptyLabel) {
    const std::string page = "<html>nameless</html>";
    TestServer::shared().put(fallbackPath, page);
    publish({{"sha256", Sha256::hex(page)}, {"version", 7}});
    LogCapture log;
    Outcome outcome = check();
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_EQ(outcome.label, "");
    auto record = readFile(pending() / "meta.json");
    ASSERT_TRUE(record);
    EXPECT_EQ(JsonValue::parse(*record)["version"], "");
    // With an empty label the log line keeps its wording, and nothing stands between the space and
    // the comma.
    EXPECT_EQ(log.hotUpdateLines(), std::vector<std::string>{"[hot-update] 已下载 ，等待用户确认"});
}

// When the published digest is that of a page the device already has, there is nothing to offer. A
// pending page is then out of date and is removed without a download.
TEST_F(CheckTest, DeviceThatHasThePublishedPageDropsPending) {
    struct Case {
        const char* name;
        std::string published;
    } cases[] = {{"resource page", resourcePage}, {"current page", "current page"}};
    for (auto& c : cases) {
        SetUp();
        // Written in both cases. In the first one the current page differs from the published
        // resource page, and the pending slot is still dropped, so a match with either page is
        // enough.
        writeSlot(store() / "current", "current page");
        writeSlot(pending(), "older pending page");
        TestServer::shared().put(fallbackPath, c.published);
        publish({{"sha256", Sha256::hex(c.published)}, {"version", "x"}});
        LogCapture log;
        Outcome outcome = check();
        EXPECT_EQ(outcome.completions, 0) << c.name;
        EXPECT_EQ(requests(), std::vector<std::string>{"/" + manifestPath}) << c.name;
        EXPECT_FALSE(fs::exists(pending())) << c.name;
        EXPECT_EQ(readFile(store() / "current/index.html"), "current page") << c.name;
        EXPECT_TRUE(log.hotUpdateLines().empty()) << c.name;
    }
}

// Setting a page aside removes its slot and remembers its digest. A later manifest naming that
// digest ends the check before any download.
TEST_F(CheckTest, PageSetAsideAfterFailingIsNeverStagedAgain) {
    const std::string page = "<html>page that kept crashing</html>";
    writeSlot(store() / "current", page);
    ASSERT_TRUE(HotUpdate::setAside(store() / "current" / "index.html"));
    EXPECT_FALSE(fs::exists(store() / "current"));
    EXPECT_FALSE(HotUpdate::pageForLaunch());
    // The memory is keyed by the page's digest, so publishing the same bytes under another
    // version, as 3.0 below, does not bring the page back.
    EXPECT_TRUE(HotUpdate::isSetAside(Sha256::hex(page)));
    // The resource page is no stored page: nothing to set aside.
    EXPECT_FALSE(HotUpdate::setAside(resources_ / "index.html"));

    TestServer::shared().put("pages/a.html", page);
    publish({{"sha256", Sha256::hex(page)},
             {"version", "3.0"},
             {"url", TestServer::shared().url("pages/a.html")}});
    Outcome outcome = check();
    EXPECT_EQ(outcome.completions, 0);
    EXPECT_EQ(requests(), std::vector<std::string>{"/" + manifestPath});
    EXPECT_FALSE(fs::exists(pending()));

    // A newer page is offered as usual.
    const std::string fixed = "<html>fixed page</html>";
    // The new page is served at the same address as the refused one. Its different digest alone
    // makes it acceptable.
    TestServer::shared().put("pages/a.html", fixed);
    publish({{"sha256", Sha256::hex(fixed)},
             {"version", "3.1"},
             {"url", TestServer::shared().url("pages/a.html")}});
    EXPECT_EQ(check().completions, 1);
    EXPECT_EQ(readFile(pending() / "index.html"), fixed);
}

// If the pending slot already holds the page named by the manifest, the completion is called again
// without a download, a new record or a log line.
TEST_F(CheckTest, PendingPageAlreadyStagedIsOfferedWithoutDownload) {
    const std::string page = "<html>staged earlier</html>";
    writeSlot(pending(), page, recordFor(page, "old label"));
    TestServer::shared().put(fallbackPath, page);
    publish({{"sha256", Sha256::hex(page)}, {"version", "manifest label"}});
    LogCapture log;
    // Two rounds show that being offered does not use up the pending page: a user who has not
    // confirmed it is asked again at the next start.
    for (int start = 0; start < 2; ++start) {
        // Moves the mark forward so that requests() covers just this round's check.
        requestsBefore_ = TestServer::shared().requests().size();
        Outcome outcome = check();
        EXPECT_EQ(outcome.completions, 1);
        // The label comes from the manifest just read, not from the record in the slot, which
        // keeps "old label".
        EXPECT_EQ(outcome.label, "manifest label");
        EXPECT_TRUE(outcome.onMainThread);
        EXPECT_EQ(requests(), std::vector<std::string>{"/" + manifestPath});
    }
    EXPECT_EQ(readFile(pending() / "meta.json"), recordFor(page, "old label"));
    EXPECT_TRUE(log.hotUpdateLines().empty());
}

TEST_F(CheckTest, PendingPageForAnotherDigestIsReplaced) {
    writeSlot(pending(), "older pending page");
    const std::string page = "<html>newer</html>";
    TestServer::shared().put(fallbackPath, page);
    publish({{"sha256", Sha256::hex(page)}, {"version", "3"}});
    Outcome outcome = check();
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_EQ(readFile(pending() / "index.html"), page);
    // Page and record are replaced together. The record is compared byte for byte with the one the
    // test helper makes for this page and version.
    EXPECT_EQ(readFile(pending() / "meta.json"), recordFor(page, "3"));
}

// The digest is checked before anything is written, so a mismatch leaves the store as it was, with
// or without an older pending slot.
TEST_F(CheckTest, PageThatDoesNotMatchTheManifestIsNeverWritten) {
    const std::string page = "<html>served</html>";
    // The correct digest with its letters in upper case. The comparison is exact, so a manifest
    // must give the digest in lower case.
    std::string upper = Sha256::hex(page);
    for (auto& ch : upper) {
        // std::toupper is undefined for negative values other than EOF, and plain char may be
        // signed, hence the cast to unsigned char first.
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    struct Case {
        const char* name;
        std::string digest;
        bool withOldPending;
    } cases[] = {{"other page's digest", Sha256::hex(std::string("another page")), false},
                 {"uppercase digest", upper, false},
                 {"mismatch beside an old pending slot", upper, true}};
    for (auto& c : cases) {
        SetUp();
        if (c.withOldPending) {
            writeSlot(pending(), "older pending page");
        }
        TestServer::shared().put(fallbackPath, page);
        publish({{"sha256", c.digest}, {"version", "x"}});
        LogCapture log;
        for (int start = 0; start < 2; ++start) {
            requestsBefore_ = TestServer::shared().requests().size();
            Outcome outcome = check();
            EXPECT_EQ(outcome.completions, 0) << c.name;
            // Downloaded again at every start, and discarded again.
            EXPECT_EQ(requests(),
                      (std::vector<std::string>{"/" + manifestPath, "/" + fallbackPath}))
                << c.name;
        }
        if (c.withOldPending) {
            // The older page and its record both survive, so a bad publication does not cost the
            // user an update that was already downloaded.
            EXPECT_EQ(readFile(pending() / "index.html"), "older pending page") << c.name;
            EXPECT_EQ(readFile(pending() / "meta.json"), recordFor("older pending page")) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(pending())) << c.name;
        }
        EXPECT_TRUE(log.hotUpdateLines().empty()) << c.name;
    }
}

// A verified page that cannot be stored produces one log line and no completion, since there would
// be no pending page for the user to confirm.
TEST_F(CheckTest, StagingFailureIsLoggedAndNotReported) {
    const std::string page = "<html>cannot be staged</html>";
    TestServer::shared().put(fallbackPath, page);
    publish({{"sha256", Sha256::hex(page)}, {"version", "4"}});
    // Something that is no directory stands where the pending slot goes.
    writeFile(pending(), "in the way");
    LogCapture log;
    Outcome outcome = check();
    EXPECT_EQ(outcome.completions, 0);
    auto lines = log.hotUpdateLines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match at the start only, which makes this a prefix test. What
    // follows the path is left open.
    EXPECT_EQ(lines[0].rfind("[hot-update] 落盘失败：cannot create " + pending().string(), 0), 0u)
        << lines[0];
    // The obstacle is left alone; staging does not delete it to make room.
    EXPECT_EQ(readFile(pending()), "in the way");
}

// A body that is not JSON, an array instead of an object, a digest that is not a string, a missing
// digest and an empty body all end the check quietly. The fallback page is on the server in these
// cases, so its absence from the log shows that the check stopped at the manifest.
TEST_F(CheckTest, ManifestThatIsNotUsableEndsTheCheck) {
    const std::string page = "<html>p</html>";
    TestServer::shared().put(fallbackPath, page);
    const std::string digest = Sha256::hex(page);
    for (std::string body :
         {std::string("not json"), JsonValue::array({digest}).dump(),
          JsonValue{{"sha256", 5}}.dump(), JsonValue{{"version", "1"}}.dump(), std::string("")}) {
        SetUp();
        TestServer::shared().put(fallbackPath, page);
        TestServer::shared().put(manifestPath, body);
        Outcome outcome = check();
        EXPECT_EQ(outcome.completions, 0) << body;
        EXPECT_EQ(requests(), std::vector<std::string>{"/" + manifestPath}) << body;
        EXPECT_FALSE(fs::exists(pending())) << body;
    }
    // No manifest at all (a 404 with an empty body).
    SetUp();
    // SetUp has removed the manifest and nothing is published after it, so the server has none to
    // give.
    Outcome outcome = check();
    EXPECT_EQ(outcome.completions, 0);
    EXPECT_FALSE(fs::exists(pending()));
}

// The status code is not consulted: the body alone decides, and here it is a good manifest sent
// with status 500.
TEST_F(CheckTest, ErrorStatusWithAManifestBodyIsUsedLikeAnyManifest) {
    const std::string page = "<html>from an error answer</html>";
    TestServer::shared().put(fallbackPath, page);
    publish({{"sha256", Sha256::hex(page)}, {"version", "e"}});
    // publish supplies the body and serve then changes how it is sent, so the manifest is still
    // delivered.
    TestServer::shared().serve(manifestPath, {{"status", 500}});
    Outcome outcome = check();
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_EQ(readFile(pending() / "index.html"), page);
}

// The bound applies to the manifest and to the page alike and is inclusive: a body of exactly
// maxBodyBytes is used, and one byte more is refused.
TEST_F(CheckTest, AnswersLargerThan64MiBAreRefusedWithoutWriting) {
    const std::uint64_t size = HotUpdate::maxBodyBytes + 1;
    const std::string hugePage(size, 'a');
    TestServer& server = TestServer::shared();

    // A page one byte over the bound, named by a manifest with its true digest.
    server.put("pages/huge.html", "placeholder");
    // The answer becomes "a" repeated size times in place of the placeholder, so its digest is
    // that of hugePage.
    server.serve("pages/huge.html", {{"repeat", {"a", size}}});
    // The digest is the true one, so the length is the only reason left for refusing this page.
    publish({{"sha256", Sha256::hex(hugePage)}, {"url", server.url("pages/huge.html")}});
    LogCapture log;
    Outcome outcome = check();
    EXPECT_EQ(outcome.completions, 0);
    EXPECT_EQ(requests(), (std::vector<std::string>{"/" + manifestPath, "/pages/huge.html"}));
    EXPECT_FALSE(fs::exists(pending()));

    // A good manifest padded with white space past the bound is not read at all.
    SetUp();
    const std::string page = "<html>small</html>";
    server.put(fallbackPath, page);
    std::string manifest = JsonValue{{"sha256", Sha256::hex(page)}}.dump();
    // Parsing and dumping again gives the same text, so manifest.size() is the length of the
    // published body. The padding below depends on that.
    publish(JsonValue::parse(manifest));
    // The padding fills the body up to exactly size bytes, one over the bound. White space around
    // JSON is harmless to a parser, so the refusal can only come from the length.
    server.serve(manifestPath, {{"pad", {" ", size - manifest.size()}}});
    outcome = check();
    EXPECT_EQ(outcome.completions, 0);
    EXPECT_EQ(requests(), std::vector<std::string>{"/" + manifestPath});
    EXPECT_FALSE(fs::exists(pending()));
    // The capture began before the first check, so this covers both refusals: neither the huge
    // page nor the padded manifest is logged.
    EXPECT_TRUE(log.hotUpdateLines().empty());

    // At the bound exactly, both are used.
    SetUp();
    const std::string largest(HotUpdate::maxBodyBytes, 'a');
    server.put("pages/huge.html", "placeholder");
    server.serve("pages/huge.html", {{"repeat", {"a", largest.size()}}});
    manifest =
        JsonValue{{"sha256", Sha256::hex(largest)}, {"url", server.url("pages/huge.html")}}.dump();
    publish(JsonValue::parse(manifest));
    // The same padding, this time up to exactly the bound. The manifest is longer than the one
    // before because it names the page's address, so the amount is worked out anew.
    server.serve(manifestPath, {{"pad", {" ", largest.size() - manifest.size()}}});
    outcome = check();
    EXPECT_EQ(outcome.completions, 1);
    std::error_code ec;
    // With an error code, a missing file gives a size that does not match instead of throwing, and
    // the test reports an ordinary failure.
    EXPECT_EQ(fs::file_size(pending() / "index.html", ec), largest.size());
}

TEST_F(CheckTest, SlowServerNeverHoldsUpTheMainThread) {
    const std::string page = "<html>slow</html>";
    TestServer::shared().put(fallbackPath, page);
    publish({{"sha256", Sha256::hex(page)}});
    TestServer::shared().serve(manifestPath, {{"delay", 3}});

    // Shared with the callback, so a check that ends after this test has given up still writes to
    // living memory.
    auto finished = std::make_shared<bool>(false);
    // The first callback, which would receive the label, is empty. The check must still stage the
    // page and call the second one at its end.
    HotUpdate::detail::runCheck({}, [finished] { *finished = true; });
    // While the manifest request is held by the server, the main loop keeps running.
    EXPECT_TRUE(runMainLoopUntil([&] { return !requests().empty(); }, std::chrono::seconds(10)));
    bool ticked = false;
    // A timer on the main queue can fire only if the main loop is free. A check that blocked that
    // thread would keep the tick from arriving.
    MainQueue::asyncAfter(std::chrono::milliseconds(50), [&] { ticked = true; });
    EXPECT_TRUE(runMainLoopUntil([&] { return ticked; }, std::chrono::seconds(2)));
    // Shows that the tick came while the check was still waiting. Without this, a fast answer
    // would make the test pass without proving anything.
    EXPECT_FALSE(*finished);
    // Asking for the launch page during a check gives an answer at once, here that there is no
    // stored page.
    EXPECT_FALSE(HotUpdate::pageForLaunch());
    // And the check still completes once the answer comes.
    EXPECT_TRUE(runMainLoopUntil([&] { return *finished; }, std::chrono::seconds(30)));
    EXPECT_TRUE(HotUpdate::readSlot(pending()));
}

// The other tests go through a helper that runs a check to its end. This one calls the entry the
// application uses and drives the main loop itself.
TEST_F(CheckTest, PublicEntryDeliversTheCompletionOnTheMainQueue) {
    const std::string page = "<html>public</html>";
    TestServer::shared().put(fallbackPath, page);
    publish({{"sha256", Sha256::hex(page)}, {"version", "9"}});
    std::optional<std::string> label;
    bool onMain = false;
    HotUpdate::checkInBackground([&](std::string v) {
        label = v;
        onMain = MainQueue::isMainThread();
    });
    // The optional tells "not called yet" from an empty label, which is a valid result.
    EXPECT_TRUE(runMainLoopUntil([&] { return label.has_value(); }, std::chrono::seconds(30)));
    EXPECT_EQ(label, "9");
    EXPECT_TRUE(onMain);
}

// ---- Signed manifests: publications made with lumo-tool, a key given through the environment ----

namespace {

const std::string signaturePath = manifestPath + ".sig";
// JSON with a "sequence" number that orders publications. With a key configured it is fetched once
// the manifest's signature has been verified.
const std::string publicationPath = manifestPath + ".publication";

// Adds a trusted key to the base fixture. Two key pairs exist, but only the public half of
// "publisher" is configured, so whatever is signed with otherKey_ must be refused.
class SignedCheckTest : public CheckTest {
protected:
    void SetUp() override {
        keys_ = makeTempDir("keys");
        key_ = makeKeyPair(keys_, "publisher");
        otherKey_ = makeKeyPair(keys_, "stranger");
        ::setenv("LUMO_HOT_UPDATE_PUBLIC_KEY_FILE", (keys_ / "publisher.pub.pem").c_str(), 1);
        // The key file is named in the environment before the base runs, because settings are read
        // once per process and must not be read without it.
        CheckTest::SetUp();
        // The base does not know these two paths. A signature left by an earlier test belongs to
        // other keys and another manifest.
        TestServer::shared().remove(signaturePath);
        TestServer::shared().remove(publicationPath);
    }

    fs::path keys_, key_, otherKey_;
};

} // namespace

TEST_F(SignedCheckTest, AManifestSignedWithTheTrustedKeyIsUsed) {
    ASSERT_EQ(HotUpdate::signatureURL(), TestServer::shared().url(signaturePath));
    const std::string page = "<html>signed page 3.0</html>";
    publishWithTool(page, "3.0", key_);
    LogCapture log;

    Outcome outcome = check();
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_EQ(outcome.label, "3.0");
    // The page comes last, after the signature and the publication have been accepted, so nothing
    // is downloaded on the word of an unverified manifest. The manifest names no address, which is
    // why the fallback page is requested.
    EXPECT_EQ(requests(), (std::vector<std::string>{"/" + manifestPath, "/" + signaturePath,
                                                    "/" + publicationPath, "/" + fallbackPath}));
    EXPECT_EQ(readFile(pending() / "index.html"), page);
    EXPECT_EQ(log.hotUpdateLines(),
              std::vector<std::string>{"[hot-update] 已下载 3.0，等待用户确认"});
}

// Each case stops after the signature request, before the publication or the page. A missing and
// an empty signature are both logged as unsigned, while any other bytes that do not verify are
// logged as invalid.
TEST_F(SignedCheckTest, UnsignedOrBadlySignedManifestsAreRefusedAndLogged) {
    TestServer& server = TestServer::shared();
    const std::string page = "<html>page 4.0</html>";
    const std::string unsigned_ = "[hot-update] 清单没有签名，已拒绝";
    const std::string invalid = "[hot-update] 清单签名无效，已拒绝";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string logged;
    } cases[] = {
        {"unsigned", [&] { publishWithTool(page, "4.0", std::nullopt); }, unsigned_},
        {"empty signature",
         [&] {
             publishWithTool(page, "4.0", std::nullopt);
             server.put(signaturePath, "");
         },
         unsigned_},
        {"signed with another key", [&] { publishWithTool(page, "4.0", otherKey_); }, invalid},
        {"manifest changed after signing",
         [&] {
             publishWithTool(page, "4.0", key_);
             // Overwrites the manifest but not its signature. The page and digest are unchanged
             // and just the version moves from 4.0 to 4.1, so the signature covers the whole
             // manifest and not merely the digest.
             publish({{"sha256", Sha256::hex(page)}, {"version", "4.1"}});
         },
         invalid},
        {"signature of an older publication",
         [&] {
             publishWithTool("<html>older</html>", "3.9", key_);
             // Read before the next publication overwrites it. It is a genuine signature by the
             // trusted key, but for a different manifest.
             auto older = readFile(server.root() / signaturePath);
             publishWithTool(page, "4.0", key_);
             server.put(signaturePath, *older);
         },
         invalid},
        {"truncated signature",
         [&] {
             publishWithTool(page, "4.0", key_);
             server.put(signaturePath, readFile(server.root() / signaturePath)->substr(0, 63));
         },
         invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The files are cleared by hand because SetUp would also create new keys, while the cases
        // need to keep the ones already configured.
        for (const auto& path : {manifestPath, signaturePath, publicationPath, fallbackPath}) {
            server.remove(path);
        }
        c.arrange();
        size_t before = server.requests().size();
        LogCapture log;
        Outcome outcome = check();
        // Zero completions would also be seen if the check had never ended, so its end is tested
        // separately.
        EXPECT_TRUE(outcome.finished);
        EXPECT_EQ(outcome.completions, 0);
        auto all = server.requests();
        EXPECT_EQ(
            std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (std::vector<std::string>{"/" + manifestPath, "/" + signaturePath}));
        EXPECT_FALSE(fs::exists(pending()));
        EXPECT_EQ(log.hotUpdateLines(), std::vector<std::string>{c.logged});
    }
}

// A replayed publication has valid signatures, so they cannot expose it. The check remembers the
// sequence number it last accepted and refuses a lower one.
TEST_F(SignedCheckTest, AnOlderPublicationIsNeverAcceptedAgain) {
    TestServer& server = TestServer::shared();
    auto files = [&] {
        std::map<std::string, std::string> copy;
        for (const auto& path : {manifestPath, signaturePath, publicationPath, fallbackPath}) {
            // A file that does not exist is copied as an empty string, and serve() later puts it
            // back as an empty file.
            copy[path] = readFile(server.root() / path).value_or("");
        }
        return copy;
    };
    auto serve = [&](const std::map<std::string, std::string>& copy) {
        for (const auto& [path, bytes] : copy) {
            server.put(path, bytes);
        }
    };
    publishWithTool("<html>page 3.0</html>", "3.0", key_);
    const auto older = files();
    // The older publication is accepted while it is the newest, so its later refusal is due to the
    // order alone.
    EXPECT_EQ(check().completions, 1);
    publishWithTool("<html>page 4.0</html>", "4.0", key_);
    const auto newer = files();
    EXPECT_EQ(check().completions, 1);
    ASSERT_EQ(readFile(pending() / "index.html"), "<html>page 4.0</html>");

    const std::string replay = "[hot-update] 清单早于已接受的发布，已拒绝";
    auto forged = older;
    auto publication = JsonValue::parse(older.at(publicationPath));
    // Adds 2^40, that is 1099511627776, to put the old number far above the newer one. The
    // signature kept in the file no longer fits the changed number.
    publication["sequence"] = publication["sequence"].get<std::uint64_t>() + (1ull << 40);
    forged[publicationPath] = publication.dump();
    struct Case {
        const char* name;
        std::map<std::string, std::string> served;
        int completions;
        std::vector<std::string> logged;
    } cases[] = {
        {"the older publication replayed whole", older, 0, {replay}},
        {"its number raised", forged, 0, {"[hot-update] 发布序号签名无效，已拒绝"}},
        {"the newer one's number over the older manifest",
         [&] {
             auto mixed = older;
             // This number was signed, but for the 4.0 manifest. It is refused beside the 3.0 one,
             // so a number is bound to its own manifest and cannot be moved to another.
             mixed[publicationPath] = newer.at(publicationPath);
             return mixed;
         }(),
         0,
         {"[hot-update] 发布序号签名无效，已拒绝"}},
        {"without its publication",
         [&] {
             auto bare = older;
             // An empty publication counts as none. A valid manifest signature is not enough
             // without a sequence number.
             bare[publicationPath] = "";
             return bare;
         }(),
         0,
         {"[hot-update] 清单没有发布序号，已拒绝"}},
        // Every start fetches the same publication again: still good.
        {"the accepted publication again", newer, 1, {}},
    };
    // The cases run on the same store without SetUp, because the refusals depend on 4.0 having
    // been accepted before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.served);
        LogCapture log;
        Outcome outcome = check();
        EXPECT_EQ(outcome.completions, c.completions);
        EXPECT_EQ(log.hotUpdateLines(), c.logged);
        // Holds after refusals and after the repeat alike: the pending slot keeps the newest
        // accepted page.
        EXPECT_EQ(readFile(pending() / "index.html"), "<html>page 4.0</html>");
    }
}

// A key file that holds no usable key never lets the check fall back to unsigned manifests.
class UnusableKeyCheckTest : public CheckTest {
protected:
    void SetUp() override {
        keyFile_ = makeTempDir("keys") / "damaged.pub.pem";
        // The file has the outer form of a PEM public key, but its content cannot be loaded as
        // one. This differs from having no key file set, where unsigned manifests are accepted.
        writeFile(keyFile_, "-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n");
        ::setenv("LUMO_HOT_UPDATE_PUBLIC_KEY_FILE", keyFile_.c_str(), 1);
        CheckTest::SetUp();
    }
    fs::path keyFile_;
};

TEST_F(UnusableKeyCheckTest, AKeyFileThatCannotBeUsedRefusesEveryManifest) {
    publishWithTool("<html>page 6.0</html>", "6.0", std::nullopt);
    LogCapture log;
    Outcome outcome = check();
    EXPECT_EQ(outcome.completions, 0);
    // The signature is not even requested, since there is no key to verify it with. The manifest
    // is refused although its digest and page are good.
    EXPECT_EQ(requests(), std::vector<std::string>{"/" + manifestPath});
    EXPECT_FALSE(fs::exists(pending()));
    EXPECT_EQ(log.hotUpdateLines(), std::vector<std::string>{"[hot-update] 清单公钥不可用（" +
                                                             keyFile_.string() + "），已拒绝清单"});
}

// Needs a process in which no key file is configured; the two keyed fixtures set one in the
// environment and do not unset it.
TEST_F(CheckTest, WithoutAKeySignaturesAreNeitherFetchedNorNeeded) {
    EXPECT_FALSE(HotUpdate::manifestKey());
    const std::string page = "<html>plain page</html>";
    publishWithTool(page, "5.0", std::nullopt);
    // Would fail verification if it were looked at. The request list below shows that it is not
    // fetched.
    TestServer::shared().put(signaturePath, "not a signature at all");
    Outcome outcome = check();
    EXPECT_EQ(outcome.completions, 1);
    EXPECT_EQ(requests(), (std::vector<std::string>{"/" + manifestPath, "/" + fallbackPath}));
    EXPECT_EQ(readFile(pending() / "index.html"), page);
    // The base SetUp does not clear this path, so the test removes what it put there.
    TestServer::shared().remove(signaturePath);
}
