/*
 * Drives the cloud relay with real HTTP requests: a test hands CloudSync a JSON message and a
 * page, and the relay answers by evaluating a script in that page. Answers arrive while the main
 * loop runs, so the fixture's helpers spin it until the page has recorded enough results. Each
 * recorded result is an array of id, ok flag, status and base64 body. Requests go to an echo
 * server that reports what it received, or to nginx with WebDAV for real storage. Each fixture
 * test has its own relay, page and echo server, so its result count starts at zero.
 */
#include "DavServer.h"
#include "JsPage.h"
#include "ServerProcess.h"

#include "cloud/CloudSync.h"
#include "platform/Base64.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

using namespace lumo;
using namespace std::chrono_literals;
using lumo::test::DavServer;
using lumo::test::JsPage;
using lumo::test::ServerProcess;

namespace {

// Holds each byte value once, NUL and invalid UTF-8 included, so any step that treated the body as
// text would change it. The length of 256 is also what the PROPFIND check looks for.
std::string allBytes() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    return bytes;
}

// Input that is not strict base64 records a failure and gives an empty string, so the calling test
// carries on to its own comparison.
std::string decoded(const JsonValue& base64) {
    auto bytes = Base64::decodeStrict(base64.get<std::string>());
    EXPECT_TRUE(bytes) << base64;
    return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

class CloudSyncTest : public ::testing::Test {
protected:
    // A fatal failure here makes the test framework skip the test body, so no test runs without
    // its echo server.
    void SetUp() override {
        auto s = ServerProcess::python();
        ASSERT_TRUE(s);
        echo = std::move(*s);
    }
    // Comparing with an empty vector, rather than calling empty(), prints the problems themselves
    // on failure.
    void TearDown() override { EXPECT_EQ(page->problems, std::vector<std::string>{}); }

    // Sends message and waits for the page to have seen `count` results in all.
    std::vector<JsonValue> send(const JsonValue& message, size_t count = 0) {
        relay.handle(message, page);
        // With count 0 the goal is one more result than the page holds after handle() has
        // returned. This relies on the answer coming later, while the main loop runs; an answer
        // given inside handle() would already be counted and the wait would run to its timeout.
        return waitForResults(count ? count : page->cloudResults().size() + 1);
    }
    // Returns what is there when the timeout ends, which may be fewer than count, so callers check
    // the size before they index.
    std::vector<JsonValue> waitForResults(size_t count, std::chrono::milliseconds timeout = 20s) {
        test::runMainLoopUntil([&] { return page->cloudResults().size() >= count; }, timeout);
        return page->cloudResults();
    }
    // Meant for one request at a time, as it takes the newest result. After a timeout that is an
    // earlier answer, or null if there is none; comparing the id tells them apart.
    JsonValue last(const JsonValue& message) {
        auto results = send(message);
        return results.empty() ? JsonValue() : results.back();
    }

    // Members are destroyed in reverse order, so the relay goes first, while the fixture still
    // holds the page and the server.
    ServerProcess echo;
    std::shared_ptr<JsPage> page = std::make_shared<JsPage>();
    // All three limits are below the 20 s that waitForResults allows, so a stalled request can
    // fail before the test stops waiting.
    CloudSync relay{CloudSync::Timeouts{1s, 5s, 10s}};
};

// The two 0xff bytes encode to "//8=", which puts two slashes into the literal and shows them
// escaped. The second half runs a call in the page to check that quotes and backslashes in an id
// survive evaluation.
TEST_F(CloudSyncTest, ResultCallHasTheDocumentedShape) {
    // Status 200 with a two-byte body.
    EXPECT_EQ(
        CloudSync::resultCall("req-1", true, 200, Base64::encode(std::string("\xff\xff", 2))),
        "window.__lumoCloudResult&&window.__lumoCloudResult(\"req-1\",true,200,\"\\/\\/8=\")");
    page->evaluate(CloudSync::resultCall("a\"b\\c", false, 0, ""));
    EXPECT_EQ(page->cloudResults().at(0), JsonValue::parse(R"(["a\"b\\c", false, 0, ""])"));
}

// The steps build on each other: the file must be stored before it is read and listed, and the 404
// check needs the delete before it.
TEST_F(CloudSyncTest, WebDavRoundTripWithBasicAuthentication) {
    auto dav = DavServer::start("lumo-user", "s3cret pass");
    ASSERT_TRUE(dav) << "nginx did not start";
    const std::string auth = Base64::encode(std::string("lumo-user:s3cret pass"));
    const std::string url = dav->url("/photos/2024/all.bin");
    // The common part of each message, with valid credentials; callers add or replace body, url
    // and depth.
    auto request = [&](const std::string& id, const std::string& method) {
        return JsonValue{
            {"op", "cloud"}, {"id", id}, {"method", method}, {"url", url}, {"authorization", auth}};
    };

    JsonValue put = request("put-1", "put");
    put["body"] = Base64::encode(allBytes());
    // The method is given in lower case and still works. The path is new on this server, hence
    // 201; nginx answers 204 when a PUT replaces a file.
    EXPECT_EQ(last(put), JsonValue::parse(R"(["put-1", true, 201, ""])"));
    EXPECT_EQ(Files::read(dav->root() / "photos/2024/all.bin"), allBytes());

    JsonValue got = last(request("get-1", "GET"));
    // Braces without key and value pairs build a JSON array, the same shape as the arguments the
    // page recorded.
    EXPECT_EQ(got, (JsonValue{"get-1", true, 200, Base64::encode(allBytes())}));

    // A photo-sized file both ways, answered through the message's reply (a body this large is
    // encoded on the pool).
    auto exchange = [&](const JsonValue& message) {
        // Shared with the callback because the wait can end after 20 s without an answer. A late
        // answer then writes to memory the callback still owns, not to a local that is gone.
        auto answer = std::make_shared<std::optional<JsonValue>>();
        relay.handle(message, page, [answer](const JsonValue& value) { *answer = value; });
        test::runMainLoopUntil([&] { return answer->has_value(); }, 20s);
        return answer->value_or(JsonValue());
    };
    std::string photo(3 << 20, '\0');
    for (size_t i = 0; i < photo.size(); ++i) {
        // The i / 7 term stretches the repeat of the pattern from 251 bytes to 1757, so a lost or
        // swapped block of a power-of-two size would change the content.
        photo[i] = static_cast<char>((i * 131 + i / 7) % 251);
    }
    JsonValue putPhoto = request("put-photo", "PUT");
    putPhoto["url"] = dav->url("/photos/2024/photo.bin");
    putPhoto["body"] = Base64::encode(photo);
    // The reply is an object with named fields, unlike the array that the page's result function
    // records.
    EXPECT_EQ(exchange(putPhoto), (JsonValue{{"ok", true}, {"status", 201}, {"body", ""}}));
    JsonValue getPhoto = request("get-photo", "GET");
    getPhoto["url"] = putPhoto["url"];
    JsonValue gotPhoto = exchange(getPhoto);
    EXPECT_EQ(gotPhoto["ok"], true);
    EXPECT_EQ(gotPhoto["status"], 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 3 MB each.
    EXPECT_TRUE(decoded(gotPhoto["body"]) == photo);

    // Mixed case again, for a method that is not among the common HTTP ones. 207 is the WebDAV
    // multi-status answer, and its XML must give the 256 bytes stored above.
    JsonValue listing = last(request("propfind-1", "PropFind"));
    EXPECT_EQ(listing[1], true);
    EXPECT_EQ(listing[2], 207);
    EXPECT_NE(decoded(listing[3]).find("<D:getcontentlength>256</D:getcontentlength>"),
              std::string::npos);

    // A folder listing one level deep names the file; nginx lists the folder alone by default.
    JsonValue folder = request("propfind-2", "PROPFIND");
    folder["url"] = dav->url("/photos/2024/");
    folder["depth"] = "1";
    JsonValue deep = last(folder);
    EXPECT_EQ(deep[2], 207);
    EXPECT_NE(decoded(deep[3]).find("all.bin"), std::string::npos);
    // The same request without the field; the file name must now be missing, which shows that
    // depth made the difference above.
    folder.erase("depth");
    JsonValue shallow = last(folder);
    EXPECT_EQ(shallow[2], 207);
    EXPECT_EQ(decoded(shallow[3]).find("all.bin"), std::string::npos);

    EXPECT_EQ(last(request("delete-1", "delete")),
              JsonValue::parse(R"(["delete-1", true, 204, ""])"));
    // Looks at the disk as well, so the 204 is not the only evidence of the delete.
    EXPECT_FALSE(std::filesystem::exists(dav->root() / "photos/2024/all.bin"));

    // An error status with a body is an answer: ok, the status, the body.
    JsonValue missing = last(request("get-2", "GET"));
    EXPECT_EQ(missing[0], "get-2");
    EXPECT_EQ(missing[1], true);
    EXPECT_EQ(missing[2], 404);
    EXPECT_NE(decoded(missing[3]).find("404 Not Found"), std::string::npos);

    // Without credentials (no field, an empty one, a wrong one) the server refuses.
    for (const JsonValue& authorization :
         {JsonValue(), JsonValue(""), JsonValue(Base64::encode(std::string("lumo-user:nope"))),
          JsonValue(42)}) {
        JsonValue message = request("anon", "GET");
        // request() fills in valid credentials, so they are removed first; the null entry then
        // tests a message without the field. The number 42 is not text and is refused with 401
        // like the rest.
        message.erase("authorization");
        if (!authorization.is_null()) {
            message["authorization"] = authorization;
        }
        JsonValue refused = last(message);
        EXPECT_EQ(refused[1], true) << authorization;
        EXPECT_EQ(refused[2], 401) << authorization;
        EXPECT_NE(decoded(refused[3]).find("401 Authorization Required"), std::string::npos);
    }
}

// The echo server returns the request it saw as JSON, so these checks cover what was really sent.
// Methods arrive in upper case, and the authorization text is sent after "Basic ". A body that is
// empty, not strict base64 or not text does not stop the request: it goes out with no body and no
// Content-Type.
TEST_F(CloudSyncTest, RequestCarriesMethodHeadersAndBodyAsAsked) {
    struct Case {
        const char* what;
        JsonValue fields;
        std::string method;
        std::string authorization; // "<absent>" when no header
        std::string contentType;
        std::string body;
    };
    const std::string bytes = allBytes();
    std::vector<Case> cases = {
        {"post with body",
         {{"method", "post"}, {"body", Base64::encode(bytes)}},
         "POST",
         "<absent>",
         "application/octet-stream",
         bytes},
        {"authorization text",
         {{"method", "Get"}, {"authorization", "dXNlcjpwdw=="}},
         "GET",
         "Basic dXNlcjpwdw==",
         "<absent>",
         ""},
        {"empty authorization",
         {{"method", "GET"}, {"authorization", ""}},
         "GET",
         "<absent>",
         "<absent>",
         ""},
        {"empty body", {{"method", "PUT"}, {"body", ""}}, "PUT", "<absent>", "<absent>", ""},
        {"body not strict base64",
         {{"method", "PUT"}, {"body", "AAEC\nAw=="}},
         "PUT",
         "<absent>",
         "<absent>",
         ""},
        {"body of the wrong type",
         {{"method", "PUT"}, {"body", 12}},
         "PUT",
         "<absent>",
         "<absent>",
         ""},
    };
    for (const auto& c : cases) {
        JsonValue message = c.fields;
        // The case name doubles as the id, so the check on result[0] proves that the answer
        // belongs to this case and not to an earlier one.
        message["id"] = c.what;
        message["url"] = echo.url("/echo");
        JsonValue result = last(message);
        ASSERT_EQ(result[0], c.what);
        ASSERT_EQ(result[2], 200) << c.what;
        auto seen = JsonValue::parse(decoded(result[3]));
        std::map<std::string, std::string> headers;
        for (const auto& h : seen["headers"]) {
            headers[h[0].get<std::string>()] = h[1].get<std::string>();
        }
        // Keeps a header that was not sent apart from one sent with an empty value.
        auto header = [&](const std::string& name) {
            return headers.count(name) ? headers[name] : std::string("<absent>");
        };
        EXPECT_EQ(seen["method"], c.method) << c.what;
        EXPECT_EQ(header("User-Agent"), "Lumo/1.0 (iOS)") << c.what;
        EXPECT_EQ(header("Authorization"), c.authorization) << c.what;
        EXPECT_EQ(header("Content-Type"), c.contentType) << c.what;
        // The body is base64 inside the echoed JSON, which is itself the base64 body of the
        // answer, so it takes a second decode to get the bytes.
        EXPECT_EQ(decoded(seen["body"]), c.body) << c.what;
    }
}

// The texts "0", "1" and "infinity" are passed on. Anything else, including the number 1, drops
// the header while the request still goes out and gets 200. The value with a line break would
// otherwise begin a header line of its own, so X-Evil is looked for as well.
TEST_F(CloudSyncTest, DepthHeaderOnlyForWebDavDepths) {
    for (const auto& [depth, expected] :
         std::vector<std::pair<JsonValue, std::string>>{{"1", "1"},
                                                        {"0", "0"},
                                                        {"infinity", "infinity"},
                                                        {"2", "<absent>"},
                                                        {"1\r\nX-Evil: 1", "<absent>"},
                                                        {1, "<absent>"}}) {
        JsonValue message{
            {"id", "depth"}, {"method", "PROPFIND"}, {"url", echo.url("/echo")}, {"depth", depth}};
        JsonValue result = last(message);
        ASSERT_EQ(result[2], 200) << depth;
        auto seen = JsonValue::parse(decoded(result[3]));
        std::string got = "<absent>";
        for (const auto& h : seen["headers"]) {
            if (h[0] == "Depth") {
                got = h[1].get<std::string>();
            }
            EXPECT_NE(h[0], "X-Evil");
        }
        EXPECT_EQ(got, expected) << depth;
    }
}

// The first request receives the cookie and the second, through the same relay, must send it back.
// The walk over the test home then checks that its value was not written to a file there.
TEST_F(CloudSyncTest, CookiesLiveInTheRelaysMemoryOnly) {
    EXPECT_EQ(last({{"id", "set"}, {"method", "GET"}, {"url", echo.url("/set-cookie")}})[2], 200);
    auto seen = JsonValue::parse(
        decoded(last({{"id", "echo"}, {"method", "GET"}, {"url", echo.url("/echo")}})[3]));
    std::string cookie = "<absent>";
    for (const auto& h : seen["headers"]) {
        if (h[0] == "Cookie") {
            cookie = h[1];
        }
    }
    EXPECT_EQ(cookie, "session=s3cr3t");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(test::home())) {
        if (entry.is_regular_file()) {
            // A file that gives no content when read counts as empty.
            EXPECT_EQ(Files::read(entry.path()).value_or("").find("s3cr3t"), std::string::npos)
                << entry.path();
        }
    }
}

TEST_F(CloudSyncTest, MalformedMessagesGetNoAnswer) {
    const std::string url = echo.url("/status/200");
    // Starts with bodies that are not usable objects, then leaves out or mistypes id, method and
    // url in turn, with the other fields valid so that one defect decides. The last rows hold
    // unusable addresses: empty, without a scheme, with a space in the host, with an unclosed
    // bracket, and with a NUL that survives because the length is given.
    std::vector<JsonValue> messages = {
        JsonValue::object(),
        JsonValue::array({1, 2}),
        JsonValue("cloud"),
        {{"method", "GET"}, {"url", url}},
        {{"id", 7}, {"method", "GET"}, {"url", url}},
        {{"id", "x"}, {"url", url}},
        {{"id", "x"}, {"method", true}, {"url", url}},
        {{"id", "x"}, {"method", "GET"}},
        {{"id", "x"}, {"method", "GET"}, {"url", 5}},
        {{"id", "x"}, {"method", "GET"}, {"url", ""}},
        {{"id", "x"}, {"method", "GET"}, {"url", "not a url"}},
        {{"id", "x"}, {"method", "GET"}, {"url", "/relative/path"}},
        {{"id", "x"}, {"method", "GET"}, {"url", "http://exa mple.com/"}},
        {{"id", "x"}, {"method", "GET"}, {"url", "http://[::1/"}},
        {{"id", "x"}, {"method", "GET"}, {"url", url + std::string("\0tail", 5)}},
    };
    for (const auto& message : messages) {
        relay.handle(message, page);
    }
    // A request sent after them is answered; by then any answer to the others would be in too,
    // since they would have reached the same server first.
    auto results = send({{"id", "marker"}, {"method", "GET"}, {"url", echo.url("/delay/300")}});
    // Gives a stray answer time to arrive after the marker. The results are then read again,
    // because the copy from send() was taken before this wait.
    test::runMainLoopFor(300ms);
    results = page->cloudResults();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0][0], "marker");
}

TEST_F(CloudSyncTest, TransportFailuresAnswerNotOkWithStatusZero) {
    const std::string secret = Base64::encode(std::string("someone:very-secret-password"));
    std::vector<std::string> lines;
    // The observer runs on whichever thread writes the log line, so appending is guarded.
    std::mutex linesMutex;
    int token = Log::addObserver([&](Log::Level, const std::string& line) {
        std::lock_guard lock(linesMutex);
        lines.push_back(line);
    });
    struct Case {
        std::string id;
        std::string url;
        std::string authorization;
    };
    // The cases are a server that does not answer, a port with no listener, a TLS handshake with a
    // plain HTTP server, a scheme other than HTTP, and a line break in the authorization. The last
    // uses the working /echo address, so the header value alone makes it fail. Unlike malformed
    // messages, these are answered.
    std::vector<Case> cases = {
        {"stalled", echo.url("/stall"), secret},
        {"refused", "http://127.0.0.1:" + std::to_string(test::unusedPort()) + "/", secret},
        {"tls to plain http", "https://127.0.0.1:" + std::to_string(echo.port()) + "/", secret},
        {"not http", "file:///etc/passwd", secret},
        {"header injection", echo.url("/echo"), "eA==\r\nX-Injected: 1"},
    };
    for (const auto& c : cases) {
        relay.handle(
            {{"id", c.id}, {"method", "GET"}, {"url", c.url}, {"authorization", c.authorization}},
            page);
    }
    auto results = waitForResults(cases.size());
    // Removed before the first ASSERT, which could leave the function while the observer still
    // refers to lines and linesMutex. From here on lines can also be read without the lock.
    Log::removeObserver(token);
    ASSERT_EQ(results.size(), cases.size());
    for (const auto& c : cases) {
        // The requests run side by side and fail after different times, so each answer is found by
        // its id and not by its position.
        auto it = std::find_if(results.begin(), results.end(),
                               [&](const JsonValue& r) { return r[0] == c.id; });
        ASSERT_NE(it, results.end()) << c.id;
        EXPECT_EQ(*it, (JsonValue{c.id, false, 0, ""})) << c.id;
    }
    // The credentials show up nowhere: no log line, no script.
    for (const auto& line : lines) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    for (const auto& script : page->scripts) {
        EXPECT_EQ(script.find(secret), std::string::npos) << script;
    }
}

TEST_F(CloudSyncTest, IdsReachThePageUnchanged) {
    // Ids with characters that matter in a script or in HTML, with non-ASCII text, and with a NUL
    // kept by the explicit length. The last one is empty: an empty id is valid and answered,
    // whereas a missing one is not.
    std::vector<std::string> ids = {"plain",
                                    "with \"quotes\"",
                                    "back\\slash",
                                    "line\nbreak\t",
                                    "</script><b>",
                                    "\xe2\x80\xa8 separator",
                                    "日本語 ✓ 😀",
                                    std::string("nul\0inside", 10),
                                    ""};
    for (const auto& id : ids) {
        relay.handle({{"id", id}, {"method", "GET"}, {"url", echo.url("/status/200")}}, page);
    }
    auto results = waitForResults(ids.size());
    ASSERT_EQ(results.size(), ids.size());
    // Multisets ignore the order of completion but still reveal a lost or repeated answer.
    std::multiset<std::string> want(ids.begin(), ids.end());
    std::multiset<std::string> got;
    for (const auto& r : results) {
        got.insert(r[0].get<std::string>());
        EXPECT_EQ(r[2], 200);
        EXPECT_EQ(decoded(r[3]), "status 200");
    }
    EXPECT_EQ(got, want);
}

TEST_F(CloudSyncTest, ManyRequestsInFlightAnswerInCompletionOrder) {
    // The barrier answers only once all 32 requests wait there together.
    const int count = 32;
    for (int i = 0; i < count; ++i) {
        relay.handle(
            {{"id", std::to_string(i)}, {"method", "GET"}, {"url", echo.url("/barrier/32")}}, page);
    }
    // handle() returned without waiting for any of them.
    EXPECT_TRUE(page->cloudResults().empty());
    auto results = waitForResults(count);
    ASSERT_EQ(results.size(), static_cast<size_t>(count));
    for (const auto& r : results) {
        EXPECT_EQ(r[2], 200) << "the requests were not in flight together";
    }

    // The slow request goes first, so an answer order that followed the order of sending would put
    // it at index 32. The fast one must be there, with the slow one at 33.
    relay.handle({{"id", "slow"}, {"method", "GET"}, {"url", echo.url("/delay/800")}}, page);
    relay.handle({{"id", "fast"}, {"method", "GET"}, {"url", echo.url("/delay/10")}}, page);
    results = waitForResults(count + 2);
    ASSERT_EQ(results.size(), static_cast<size_t>(count + 2));
    EXPECT_EQ(results[count][0], "fast");
    EXPECT_EQ(results[count + 1][0], "slow");
}

TEST_F(CloudSyncTest, AnswersForAClosedPageAreDropped) {
    struct Counting : ScriptTarget {
        // The counter has its own shared owner so that it can still be read after the target is
        // destroyed.
        std::shared_ptr<int> count = std::make_shared<int>(0);
        void evaluate(const std::string&, Completion) override { ++*count; }
    };
    auto gone = std::make_shared<Counting>();
    auto count = gone->count;
    relay.handle({{"id", "early"}, {"method", "GET"}, {"url", echo.url("/delay/200")}}, gone);
    // Drops the test's reference while the request is still waiting on its 200 ms delay. If the
    // relay kept the page alive, the answer would be evaluated and the count would be 1.
    gone.reset();
    // The longer delay of 600 ms lets the early answer fall due first, so a count of 0 means it
    // was dropped and not merely late.
    auto results = send({{"id", "later"}, {"method", "GET"}, {"url", echo.url("/delay/600")}});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0][0], "later");
    EXPECT_EQ(*count, 0);
}

// Works without the fixture because it tests the instance that shared() hands out, not a relay
// with short timeouts. Both calls must return the same address, and a request through it must
// carry the same user agent as the fixture's relay.
TEST(CloudSyncShared, OneInstanceWithTheFixedUserAgent) {
    auto server = ServerProcess::python();
    ASSERT_TRUE(server);
    CloudSync& shared = CloudSync::shared();
    EXPECT_EQ(&shared, &CloudSync::shared());
    auto page = std::make_shared<JsPage>();
    shared.handle({{"id", "ua"}, {"method", "get"}, {"url", server->url("/echo")}}, page);
    test::runMainLoopUntil([&] { return !page->cloudResults().empty(); });
    auto results = page->cloudResults();
    ASSERT_EQ(results.size(), 1u);
    auto bytes = Base64::decodeStrict(results[0][3].get<std::string>());
    // Fatal on purpose, since the next line dereferences the decoded bytes.
    ASSERT_TRUE(bytes);
    auto seen = JsonValue::parse(std::string(bytes->begin(), bytes->end()));
    bool found = false;
    for (const auto& h : seen["headers"]) {
        found = found || (h[0] == "User-Agent" && h[1] == "Lumo/1.0 (iOS)");
    }
    EXPECT_TRUE(found) << seen.dump();
}

} // namespace
