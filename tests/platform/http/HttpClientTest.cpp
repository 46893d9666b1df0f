/*
 * Runs HttpSession against real loopback server processes and checks its answers, failures,
 * limits, cookies, TLS trust and the thread its completions run on. A test builds a request with
 * get(), then either calls fetch(), which sends it and waits for the one outcome, or passes
 * Results::add() to send() to follow several transfers at once. Results is the meeting point:
 * completions append to it under a mutex while the test waits for a count. The server's /echo
 * route reports what it received as JSON, so request checks look at what was sent over the wire.
 * The fixtures start servers for each test, and HttpsTest first makes its own certificate
 * authorities with openssl.
 */
#include "ServerProcess.h"

#include "platform/Base64.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/MainQueue.h"
#include "platform/WorkerPool.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpSessionDetail.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

using namespace lumo;
using namespace std::chrono_literals;
using lumo::test::ServerProcess;

namespace {

// Collects completions, noting where each ran. Waiting on the main thread runs the main loop,
// where the completions of requests sent from it come.
class Results {
public:
    enum class Where { main, pool, elsewhere };

    // The returned callback holds a bare pointer to this object, so a Results must outlive the
    // requests it is given to. The tag is copied into the callback and tells apart the answers of
    // several requests.
    HttpSession::Completion add(std::string tag) {
        return [this, tag](Result<HttpResponse> response) {
            Where where = MainQueue::isMainThread()    ? Where::main
                          : WorkerPool::isPoolThread() ? Where::pool
                                                       : Where::elsewhere;
            // Completions can arrive on several pool threads at once. Both vectors grow under the
            // same lock, so entry i of where_ belongs to entry i of done_.
            std::lock_guard lock(mutex_);
            done_.emplace_back(tag, std::move(response));
            where_.push_back(where);
            cv_.notify_all();
        };
    }
    // Returns true once at least count completions are in, and false when the timeout passes
    // first. More than count also passes, so a test that cares about extras has to check the size
    // itself.
    bool waitFor(size_t count, std::chrono::milliseconds timeout = 20s) {
        if (MainQueue::isMainThread()) {
            // The main thread must not block on the condition variable: completions bound for it
            // run from the main loop, so they would not come until the wait gave up. The predicate
            // uses all(), which takes the lock itself, so no lock may be held here.
            return test::runMainLoopUntil([&] { return all().size() >= count; }, timeout);
        }
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return done_.size() >= count; });
    }
    // Returns a copy, so a caller can walk the results without the lock while further completions
    // arrive.
    std::vector<std::pair<std::string, Result<HttpResponse>>> all() {
        std::lock_guard lock(mutex_);
        return done_;
    }
    // at(0) throws when nothing has completed, so call this only after waitFor(1) succeeded or
    // after checking that all() is not empty.
    Result<HttpResponse> first() { return all().at(0).second; }
    // False when nothing has run: std::all_of is true for an empty range and would let a test pass
    // without a single completion.
    bool allRanOn(Where where) {
        std::lock_guard lock(mutex_);
        return !where_.empty() &&
               std::all_of(where_.begin(), where_.end(), [&](Where w) { return w == where; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, Result<HttpResponse>>> done_;
    std::vector<Where> where_;
};

// The answer, the transport failure, or the refusal send() returned (then no completion runs).
Result<HttpResponse> fetch(HttpSession& session, HttpRequest request) {
    Results results;
    if (Result<> sent = session.send(std::move(request), results.add("")); !sent) {
        // Here a timeout is the expected outcome. The 100 ms give a completion that was wrongly
        // queued for a refused request time to show up.
        EXPECT_FALSE(results.waitFor(1, 100ms)) << "a refused request completed";
        return sent.failure();
    }
    EXPECT_TRUE(results.waitFor(1));
    // A failed EXPECT does not leave the function, so the case of no completion still needs a
    // value. The made-up error keeps first() from throwing.
    return results.all().empty() ? Result<HttpResponse>(Error{"no completion"}) : results.first();
}

HttpRequest get(const std::string& url) {
    HttpRequest r;
    r.url = url;
    return r;
}

// Looks a header up in the echoed list of [name, value] pairs, ignoring case, and returns the
// first match. The marker "<absent>" keeps a header that was not sent apart from one sent with an
// empty value, for which the result is "".
std::string header(const JsonValue& echo, const std::string& name) {
    for (const auto& h : echo["headers"]) {
        std::string n = h[0];
        if (strcasecmp(n.c_str(), name.c_str()) == 0) {
            return h[1];
        }
    }
    return "<absent>";
}

// Each byte value from 0 to 255 once, including NUL, CR and LF, so a body that is cut at a NUL or
// has its line ends changed no longer matches. The counter is an int because a char could never
// reach 256.
std::string allBytes() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    return bytes;
}

class HttpClientTest : public ::testing::Test {
protected:
    // Runs before each test, so no test sees cookies or connections left in another test's server.
    // A fatal failure here makes googletest skip the test body.
    void SetUp() override {
        auto s = ServerProcess::python();
        ASSERT_TRUE(s) << "loopback server did not start";
        server = std::move(*s);
    }
    ServerProcess server;
};

TEST_F(HttpClientTest, SendsSessionAndRequestHeadersAndReturnsTheAnswer) {
    HttpSession::Options options;
    options.headers = {{"User-Agent", "Lumo/1.0 (iOS)"}, {"X-Session", "from-session"}};
    auto session = HttpSession::make(options);
    HttpRequest request = get(server.url("/echo/path?q=1"));
    // x-session differs from the session's X-Session only in case, so it has to replace that
    // value. X-Empty must arrive as a header with an empty value, not be dropped.
    request.headers = {{"x-session", "from-request"}, {"X-Empty", ""}};
    Result<HttpResponse> response = fetch(*session, request);
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response.error().empty());
    auto echo = JsonValue::parse(response->body);
    EXPECT_EQ(echo["method"], "GET");
    EXPECT_EQ(echo["path"], "/echo/path?q=1");
    EXPECT_EQ(header(echo, "User-Agent"), "Lumo/1.0 (iOS)");
    EXPECT_EQ(header(echo, "X-Session"), "from-request");
    EXPECT_EQ(header(echo, "X-Empty"), "");
}

TEST_F(HttpClientTest, MethodsCarryBinaryBodiesUnchanged) {
    auto session = HttpSession::make({});
    struct Case {
        std::string method;
        std::optional<std::string> body;
        std::string contentType;
    };
    // "put" must reach the server as "PUT". The length given with "a\0b" keeps the byte after the
    // NUL, which a plain literal would lose. A body of nullopt is echoed as an empty one, and the
    // last case shows that even GET may carry a body.
    std::vector<Case> cases = {
        {"POST", allBytes(), "<absent>"},
        {"put", allBytes(), "<absent>"},
        {"PATCH", std::string("a\0b", 3), "<absent>"},
        {"POST", std::nullopt, "<absent>"},
        {"DELETE", std::nullopt, "<absent>"},
        {"PROPFIND", std::string("<x/>"), "<absent>"},
        {"GET", std::string("odd"), "text/plain"},
    };
    for (const auto& c : cases) {
        HttpRequest request = get(server.url("/echo"));
        request.method = c.method;
        request.body = c.body;
        // "<absent>" serves twice: no Content-Type is set on the request, and none may reach the
        // server, so the client must not add a default type to a body.
        if (c.contentType != "<absent>") {
            request.headers = {{"Content-Type", c.contentType}};
        }
        Result<HttpResponse> response = fetch(*session, request);
        ASSERT_TRUE(response.ok()) << c.method << ": " << response.error();
        auto echo = JsonValue::parse(response->body);
        std::string method = c.method;
        std::transform(method.begin(), method.end(), method.begin(), ::toupper);
        EXPECT_EQ(echo["method"], method);
        // The echo carries the body as Base64, since JSON strings cannot hold arbitrary bytes.
        EXPECT_EQ(echo["body"], Base64::encode(c.body.value_or(""))) << c.method;
        EXPECT_EQ(header(echo, "Content-Type"), c.contentType) << c.method;
        EXPECT_EQ(header(echo, "Expect"), "<absent>");
    }
}

TEST_F(HttpClientTest, HeadAndErrorStatusesAreAnswers) {
    auto session = HttpSession::make({});
    HttpRequest head = get(server.url("/bytes/10"));
    head.method = "HEAD";
    Result<HttpResponse> h = fetch(*session, head);
    ASSERT_TRUE(h.ok()) << h.error();
    EXPECT_EQ(h->status, 200);
    EXPECT_EQ(h->body, "");

    // ok() only says that an answer came. A 404 is a successful transfer whose status and body the
    // caller reads, and a redirect is followed, so the status seen below is the target's 201.
    Result<HttpResponse> missing = fetch(*session, get(server.url("/status/404")));
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "status 404");

    Result<HttpResponse> redirected = fetch(*session, get(server.url("/redirect?to=/status/201")));
    ASSERT_TRUE(redirected.ok());
    EXPECT_EQ(redirected->status, 201);
    EXPECT_EQ(redirected->body, "status 201");
}

TEST_F(HttpClientTest, IdleTimeoutFailsAStalledTransfer) {
    HttpSession::Options options;
    options.idleTimeout = 1s;
    auto session = HttpSession::make(options);
    Result<HttpResponse> r = fetch(*session, get(server.url("/stall")));
    // A transfer that never ended would give an error here too, the "no completion" of fetch().
    // That case is caught inside fetch(), where the wait for the completion is itself an
    // expectation.
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
}

TEST_F(HttpClientTest, TransferTimeIsBoundEvenWhileDataFlows) {
    // One byte every 0.3 s never trips the idle limit; the whole-transfer bound (the smaller of
    // the session's and the request's) must end it.
    HttpSession::Options options;
    options.idleTimeout = 5s;
    options.maxTransferTime = 1s;
    auto session = HttpSession::make(options);
    // At 0.3 s a byte, 100 bytes take about 30 s, longer than the 20 s fetch() waits. Only the 1 s
    // bound can end this in time, as the gaps stay far below the 5 s idle limit.
    Result<HttpResponse> r = fetch(*session, get(server.url("/trickle/100")));
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());

    auto lenient = HttpSession::make({});
    HttpRequest request = get(server.url("/trickle/100"));
    request.timeout = 1s;
    Result<HttpResponse> byRequest = fetch(*lenient, request);
    EXPECT_FALSE(byRequest.ok());
}

TEST_F(HttpClientTest, BodiesAboveTheBoundFail) {
    HttpSession::Options options;
    options.maxBodyBytes = 1000;
    auto session = HttpSession::make(options);
    struct Case {
        std::string path;
        bool ok;
    };
    // The bound is inclusive: 1000 bytes pass and 1001 fail. A chunked answer does not announce
    // its length, so there the limit has to be applied to the bytes as they arrive.
    for (const Case& c : {Case{"/bytes/1000", true}, Case{"/bytes/1001", false},
                          Case{"/chunked/1000", true}, Case{"/chunked/5000", false}}) {
        Result<HttpResponse> r = fetch(*session, get(server.url(c.path)));
        EXPECT_EQ(r.ok(), c.ok) << c.path << " " << r.error();
        EXPECT_EQ(r.ok() ? r->body.size() : 0u, c.ok ? 1000u : 0u) << c.path;
    }
}

TEST_F(HttpClientTest, TransportFailuresNeverQuoteHeaders) {
    const std::string secret = "dXJfoqecS1AbCYSlvKVmo7rfquA=";
    auto session = HttpSession::make({});
    struct Case {
        std::string url;
        bool refused; // by send() itself: the address does not parse
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(test::unusedPort()) + "/x", false}, // refused
        {"file:///etc/passwd", false},                                            // not http
        {"http://exa mple/" + secret, true},                                      // malformed
        {"http://[::1/" + secret, true},                                          // malformed
        {"https://127.0.0.1:" + std::to_string(server.port()) + "/echo", false},  // TLS to HTTP
    };
    for (const auto& [url, refused] : cases) {
        HttpRequest request = get(url);
        request.headers = {{"Authorization", "Basic " + secret}};
        // fetch() would merge both kinds of failure. This loop has to tell a refusal by send()
        // from a transfer that started and then failed.
        Results results;
        Result<> sent = session->send(request, results.add(""));
        EXPECT_EQ(!sent.ok(), refused) << url;
        std::string error = sent.error();
        if (sent) {
            ASSERT_TRUE(results.waitFor(1)) << url;
            EXPECT_FALSE(results.first().ok()) << url;
            error = results.first().error();
        } else {
            EXPECT_EQ(error, HttpSession::kInvalidAddress) << url;
        }
        EXPECT_FALSE(error.empty()) << url;
        // The secret is in the Authorization header of each case and also in the path of the two
        // malformed addresses, so a message that quotes either the headers or the address fails
        // here.
        EXPECT_EQ(error.find(secret), std::string::npos) << error;
    }
}

TEST_F(HttpClientTest, RejectsMethodsAndHeadersThatWouldSplitTheRequest) {
    auto session = HttpSession::make({});
    // Five copies of a valid request, each then broken in one way, so that a failure can only come
    // from that one change.
    std::vector<HttpRequest> requests(5, get(server.url("/echo")));
    // The explicit length of 7 keeps the leading NUL. Code that treats the address as a C string
    // would stop there and quietly request /echo instead of failing.
    requests[4].url += std::string("\0/other", 7);
    requests[0].method = "GET /other HTTP/1.1\r\nX:";
    requests[1].headers = {{"Authorization", "Basic x\r\nX-Injected: 1"}};
    requests[2].headers = {{"Bad Name", "v"}};
    requests[3].method = "";
    for (auto& request : requests) {
        Result<HttpResponse> r = fetch(*session, request);
        EXPECT_FALSE(r.ok());
        EXPECT_FALSE(r.error().empty());
        EXPECT_EQ(r.error().find("Injected"), std::string::npos);
    }
}

TEST_F(HttpClientTest, CookiesStayInMemoryOnlyWhenAsked) {
    // Within one session the cookie must come back only when keepCookies is set. A second session
    // with the same options must not send it in either case, so the jar belongs to the session and
    // not to the process.
    for (bool keep : {true, false}) {
        HttpSession::Options options;
        options.keepCookies = keep;
        auto session = HttpSession::make(options);
        ASSERT_TRUE(fetch(*session, get(server.url("/set-cookie"))).ok());
        auto echo = JsonValue::parse(fetch(*session, get(server.url("/echo")))->body);
        EXPECT_EQ(header(echo, "Cookie"), keep ? "session=s3cr3t" : "<absent>");
        // A second session starts without them.
        auto other = HttpSession::make(options);
        auto fresh = JsonValue::parse(fetch(*other, get(server.url("/echo")))->body);
        EXPECT_EQ(header(fresh, "Cookie"), "<absent>");
    }
    // No cookie jar appeared below the home directory.
    for (const auto& dir : {test::home()}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            if (entry.is_regular_file()) {
                // Reads with a limit of 1 MiB; a file whose read fails counts as empty and does
                // not fail the test.
                auto text = Files::read(entry.path(), 1 << 20).value_or("");
                EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << entry.path();
            }
        }
    }
}

TEST_F(HttpClientTest, ManyTransfersRunAtOnceAndCompleteInCompletionOrder) {
    auto session = HttpSession::make({});
    Results results;
    // The barrier answers only when all 40 requests are waiting there at the same time.
    const int count = 40;
    // Requests sent one after another would never fill the barrier: the first would wait for 39
    // others that had not been sent.
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(
            session->send(get(server.url("/barrier/" + std::to_string(count))), results.add("b")));
    }
    ASSERT_TRUE(results.waitFor(count));
    for (auto& [tag, r] : results.all()) {
        EXPECT_EQ(r.ok() ? r->status : 0, 200) << "requests did not run concurrently";
    }
    EXPECT_TRUE(results.allRanOn(Results::Where::main));

    Results ordered;
    // The slow request goes first, so the order of sending and the order of finishing differ, and
    // only the latter gives "fast" before "slow".
    ASSERT_TRUE(session->send(get(server.url("/delay/800")), ordered.add("slow")));
    ASSERT_TRUE(session->send(get(server.url("/delay/10")), ordered.add("fast")));
    ASSERT_TRUE(ordered.waitFor(2));
    EXPECT_EQ(ordered.all()[0].first, "fast");
    EXPECT_EQ(ordered.all()[1].first, "slow");
}

TEST_F(HttpClientTest, CompletionsRunOnTheSequenceThatSentTheRequest) {
    auto session = HttpSession::make({});
    using Sender = std::function<void(std::function<void()>)>;
    // Each sender gets the sending code as a callable and runs it on its own kind of thread. The
    // plain thread has been joined by the time its answers are awaited, so they cannot return to
    // it and are expected on the pool.
    struct Case {
        const char* sender;
        Sender run;
        Results::Where where;
    } cases[] = {
        {"the main thread", [](auto send) { send(); }, Results::Where::main},
        {"a pool job", [](auto send) { WorkerPool::async(send); }, Results::Where::pool},
        {"a thread of no sequence", [](auto send) { std::thread(send).join(); },
         Results::Where::pool},
    };
    for (const auto& c : cases) {
        Results results;
        c.run([&] {
            for (int i = 0; i < 4; ++i) {
                EXPECT_TRUE(session->send(get(server.url("/status/200")), results.add("")).ok());
            }
        });
        ASSERT_TRUE(results.waitFor(4)) << c.sender;
        EXPECT_TRUE(results.allRanOn(c.where)) << c.sender;
    }
}

TEST_F(HttpClientTest, ConnectionsTheServerDropsWhileIdleAreReplaced) {
    // Each /hangup leaves behind a cached connection that the server then closes; the next
    // requests must neither hang on it nor lose their answers, however the descriptors are reused.
    auto session = HttpSession::make({});
    for (int round = 0; round < 6; ++round) {
        Result<HttpResponse> bye = fetch(*session, get(server.url("/hangup")));
        ASSERT_TRUE(bye.ok()) << bye.error();
        EXPECT_EQ(bye->body, "bye");
        std::this_thread::sleep_for(50ms); // the close reaches the idle connection
        Results results;
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(session->send(get(server.url("/status/200")), results.add("after")));
        }
        ASSERT_TRUE(results.waitFor(4, 10s)) << "round " << round;
        for (auto& [tag, r] : results.all()) {
            EXPECT_EQ(r.ok() ? r->status : 0, 200) << r.error();
        }
    }
}

TEST_F(HttpClientTest, ProxyFromTheEnvironment) {
    // The loopback server stands in for the proxy: it gets the request in absolute form.
    ::setenv("http_proxy", server.url("").c_str(), 1);
    auto session = HttpSession::make({});
    // Names under .invalid never resolve, so only a request that went through the proxy can be
    // answered.
    Result<HttpResponse> viaProxy = fetch(*session, get("http://cloud.invalid/echo/p"));
    ::unsetenv("http_proxy");
    // Checked after the variable is removed: a failed ASSERT returns at once and would otherwise
    // leave the proxy set for later tests in this process.
    ASSERT_TRUE(viaProxy.ok()) << viaProxy.error();
    EXPECT_EQ(JsonValue::parse(viaProxy->body)["path"], "http://cloud.invalid/echo/p");
}

TEST_F(HttpClientTest, ClosingEverySessionAtTheEndAnswersNothingMore) {
    // Requests at three stages as the sessions close: a transfer in flight, an answer that came
    // while the main loop was not running, and a completion running on the pool.
    Results results;
    auto session = HttpSession::make({});
    ASSERT_TRUE(session->send(get(server.url("/stall")), results.add("stalled")).ok());
    ASSERT_TRUE(session->send(get(server.url("/status/200")), results.add("came")).ok());
    std::atomic<bool> running = false;
    std::atomic<bool> finished = false;
    // Sent from a pool job so that its completion runs on the pool, which needs no main loop. The
    // two flags mark its start and its end, with 300 ms between them.
    WorkerPool::async([&] {
        EXPECT_TRUE(session
                        ->send(get(server.url("/status/200")),
                               [&](Result<HttpResponse>) {
                                   running = true;
                                   std::this_thread::sleep_for(300ms);
                                   finished = true;
                               })
                        .ok());
    });
    // Sleeps instead of running the main loop, which would deliver the "came" answer that has to
    // stay queued. Gives up after 500 steps of 10 ms, about 5 s.
    for (int i = 0; i < 500 && !running; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(running);
    // Leaves time for the "came" answer to arrive, yet is shorter than the completion's 300 ms, so
    // about 100 ms of it are still to run when closeAll() is called.
    std::this_thread::sleep_for(200ms);
    HttpSession::closeAll();
    // The running one was waited for; the others never run. The process may now tear down what
    // completions would have used.
    EXPECT_TRUE(finished);
    // This wait runs the main loop again, so a completion still queued for it would show up now.
    EXPECT_FALSE(results.waitFor(1, 500ms));
    EXPECT_FALSE(session->send(get(server.url("/status/200")), results.add("late")).ok());
    // Closing holds for the whole process: a session made afterwards refuses requests as well.
    auto later = HttpSession::make({});
    EXPECT_FALSE(later->send(get(server.url("/status/200")), results.add("later")).ok());
    EXPECT_TRUE(results.all().empty());
}

TEST_F(HttpClientTest, ClosingASessionEndsItsTransfers) {
    Results results;
    {
        auto session = HttpSession::make({});
        ASSERT_TRUE(session->send(get(server.url("/stall")), results.add("stalled")).ok());
        std::this_thread::sleep_for(200ms);
    }
    // Unlike closeAll(), dropping one session still completes its transfers, with a failure. The 1
    // s limit shows that the close ended the stalled transfer promptly.
    ASSERT_TRUE(results.waitFor(1, 1s));
    EXPECT_FALSE(results.first().ok());

    // A completion may drop the last reference to its own session.
    Results inner;
    auto session = HttpSession::make({});
    auto* raw = session.get();
    // The session sits in a shared holder that both the test and the completion own. Once the test
    // lets go of its share, the completion's copy is all that keeps the session alive, and send()
    // is called through the raw pointer because session has been moved from.
    auto holder = std::make_shared<std::shared_ptr<HttpSession>>(std::move(session));
    auto done = inner.add("self");
    Result<> sent =
        raw->send(get(server.url("/status/200")), [holder, done](Result<HttpResponse> r) {
            // Destroys the session from inside its own completion, before the result is passed on.
            // The result is the callback's own value, so it must still be usable afterwards.
            holder->reset();
            done(std::move(r));
        });
    ASSERT_TRUE(sent.ok());
    // The completion cannot have run yet: it was sent from the main thread and waits for the main
    // loop, which only starts in waitFor().
    holder.reset();
    ASSERT_TRUE(inner.waitFor(1));
    ASSERT_TRUE(inner.first().ok());
    EXPECT_EQ(inner.first()->status, 200);
}

// TLS against servers whose certificates come from authorities made here.
class HttpsTest : public ::testing::Test {
protected:
    // Paths of PEM files, not their contents. Server certificates use the same pair.
    struct Authority {
        std::string cert;
        std::string key;
    };
    // Returns void because ASSERT needs that. A failed command ends only this function; the caller
    // carries on, with the failure recorded.
    static void run(const std::vector<std::string>& argv) {
        auto r = test::runCommand(argv);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    // Makes a self-signed root. The CA:TRUE and keyCertSign extensions allow it to issue
    // certificates, and -nodes leaves the key unencrypted so that no command asks for a
    // passphrase.
    Authority makeCa(const std::string& name) {
        Authority ca{(dir / (name + ".pem")).string(), (dir / (name + ".key")).string()};
        run({"openssl",
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-nodes",
             "-keyout",
             ca.key,
             "-out",
             ca.cert,
             "-days",
             "2",
             "-subj",
             "/CN=" + name,
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
        return ca;
    }
    Authority makeServerCert(const Authority& ca, const std::string& name) {
        Authority s{(dir / (name + ".pem")).string(), (dir / (name + ".key")).string()};
        std::string csr = (dir / (name + ".csr")).string();
        std::string ext = (dir / (name + ".ext")).string();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // openssl reads it. The address must be in subjectAltName as an IP entry, since clients
        // match an IP address in a URL against that.
        std::ofstream(ext) << "subjectAltName=IP:127.0.0.1\n";
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", s.key, "-out", csr, "-subj", "/CN=127.0.0.1"});
        run({"openssl", "x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key,
             "-CAcreateserial", "-out", s.cert, "-days", "2", "-extfile", ext});
        return s;
    }
    // ASSERT cannot be used in a function that returns a value, so a server that did not start is
    // recorded as a failure and an empty ServerProcess is returned.
    ServerProcess serve(const Authority& cert) {
        auto s = ServerProcess::python({"--tls", cert.cert, cert.key});
        EXPECT_TRUE(s);
        return s ? std::move(*s) : ServerProcess();
    }
    std::filesystem::path dir = test::makeTempDir("tls");
};

TEST_F(HttpsTest, AnExtraAuthorityAddsToTheSystemStore) {
    Authority systemCa = makeCa("system-ca");
    Authority extraCa = makeCa("extra-ca");
    Authority strangerCa = makeCa("stranger-ca");
    ServerProcess bySystem = serve(makeServerCert(systemCa, "by-system"));
    ServerProcess byExtra = serve(makeServerCert(extraCa, "by-extra"));
    ServerProcess byStranger = serve(makeServerCert(strangerCa, "by-stranger"));

    // A system store made of systemCa alone, plus extraCa.
    HttpSession::Options options;
    options.caFile = extraCa.cert;
    // The second argument replaces the system store for this session, so trust in systemCa can be
    // tested without touching the machine's own. Both authorities must verify, and the third must
    // not.
    auto session = detail::makeHttpSession(options, systemCa.cert);
    EXPECT_EQ(fetch(*session, get(bySystem.url("/status/200")))->status, 200);
    EXPECT_EQ(fetch(*session, get(byExtra.url("/status/200")))->status, 200);
    Result<HttpResponse> stranger = fetch(*session, get(byStranger.url("/status/200")));
    EXPECT_FALSE(stranger.ok());
    EXPECT_FALSE(stranger.error().empty());

    // The real system store knows none of them; with the extra file only that one verifies.
    auto plain = HttpSession::make({});
    EXPECT_FALSE(fetch(*plain, get(byExtra.url("/status/200"))).ok());
    auto withExtra = HttpSession::make(options);
    EXPECT_EQ(fetch(*withExtra, get(byExtra.url("/status/200")))->status, 200);
    // systemCa was known only to the first session. Here the real store and extraCa apply, and
    // neither vouches for this server.
    EXPECT_FALSE(fetch(*withExtra, get(bySystem.url("/status/200"))).ok());

    // A CA file that does not exist must fail the request with a message that names the cause,
    // rather than be ignored in favour of the system store.
    HttpSession::Options missing;
    missing.caFile = (dir / "none.pem").string();
    Result<HttpResponse> r = fetch(*HttpSession::make(missing), get(byExtra.url("/status/200")));
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error().find("CA file"), std::string::npos);
}

} // namespace
