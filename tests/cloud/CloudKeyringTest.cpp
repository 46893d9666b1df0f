// The relay with remembered passwords, against a real Secret Service (gnome-keyring on a bus of
// the test's own) and loopback servers that echo what they receive.
#include "JsPage.h"
#include "SecretServiceBus.h"
#include "ServerProcess.h"

#include "cloud/CloudSync.h"
#include "platform/Base64.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

using namespace lumo;
using namespace std::chrono_literals;
using lumo::test::JsPage;
using lumo::test::ServerProcess;

namespace {

// Contains a non-ASCII letter, so storing, reading back and encoding must all keep its UTF-8
// bytes.
const std::string password = "kept pässword";

// Each test calls startBus first; it creates the bus, the relay and both servers. The helpers then
// send one message through the relay, run the main loop until the page has been handed the answer,
// and return it as a plain string.
class CloudKeyringTest : public ::testing::Test {
protected:
    void startBus(bool withKeyring) {
        bus = test::SecretServiceBus::start(withKeyring);
        ASSERT_TRUE(bus);
        // Before anything in this process connects to a session bus.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
        // Built after the bus address is in the environment, so that the keyring finds the test's
        // bus and not the user's own.
        relay =
            std::make_unique<CloudSync>(CloudSync::Timeouts{1s, 5s, 10s}, Keyring::secretService());
        // Two servers of the same kind on different ports, so that the second is a different
        // origin for the same host.
        for (auto* server : {&echo, &other}) {
            auto s = ServerProcess::python();
            ASSERT_TRUE(s);
            *server = std::move(*s);
        }
    }
    // Runs after each test, so the check on leaked passwords covers every script the page
    // collected during it.
    void TearDown() override {
        EXPECT_EQ(page->problems, std::vector<std::string>{});
        // Nothing the page was ever handed holds the password, in clear or in a header.
        std::string basic = Base64::encode("anna:" + password);
        for (const auto& script : page->scripts) {
            EXPECT_EQ(script.find(password), std::string::npos) << script.substr(0, 200);
            EXPECT_EQ(script.find(basic), std::string::npos) << script.substr(0, 200);
        }
    }

    // The state the page is told for a "cloudKeyring" message.
    std::string keyring(JsonValue message) {
        // Static, so ids stay unique across the tests of one process and an answer cannot be taken
        // for that of an earlier message.
        static int next = 0;
        std::string id = "k" + std::to_string(++next);
        // The message was passed by value; adding the id does not touch the caller's object.
        message["id"] = id;
        relay->handleKeyring(message, page);
        std::string answer;
        test::runMainLoopUntil([&] {
            // Compares whole scripts with the exact call expected for this id in each possible
            // state. If none has arrived when the wait ends, the result is empty, which equals
            // none of the states.
            for (const char* state : {"remembered", "none", "unavailable", "failed"}) {
                if (std::count(page->scripts.begin(), page->scripts.end(),
                               CloudSync::keyringCall(id, state))) {
                    answer = state;
                }
            }
            return !answer.empty();
        });
        return answer;
    }

    // The Authorization header a request reached the echo server with ("<absent>" without one).
    std::string authorizationSeen(JsonValue message) {
        message["id"] = "r" + std::to_string(page->cloudResults().size());
        message["method"] = "GET";
        // Counted before the request is sent, so that the wait ends on a new result and not on one
        // from an earlier request.
        std::size_t before = page->cloudResults().size();
        relay->handle(message, page);
        test::runMainLoopUntil([&] { return page->cloudResults().size() > before; }, 20s);
        auto results = page->cloudResults();
        // Index 2 of a result is the HTTP status and index 3 the Base64 body. Anything but 200 is
        // kept apart from "<absent>", so a failed request cannot pass as one sent without
        // credentials.
        if (results.size() <= before || results.back()[2] != 200) {
            return "<no answer>";
        }
        auto body = Base64::decodeStrict(results.back()[3].get<std::string>());
        auto seen = JsonValue::parse(std::string(body->begin(), body->end()));
        // The echoed headers are a list of name and value pairs; the first Authorization entry is
        // returned, scheme included.
        for (const auto& h : seen["headers"]) {
            if (h[0] == "Authorization") {
                return h[1].get<std::string>();
            }
        }
        return "<absent>";
    }

    // Members are destroyed in reverse order: the relay goes first, then the page and the servers,
    // and the bus last.
    std::optional<test::SecretServiceBus> bus;
    ServerProcess echo;
    ServerProcess other;
    std::shared_ptr<JsPage> page = std::make_shared<JsPage>();
    std::unique_ptr<CloudSync> relay;
};

TEST_F(CloudKeyringTest, RemembersUsesOnlyForItsOriginAndUserAndForgets) {
    startBus(true);
    const std::string address = echo.url("/dav/");
    EXPECT_EQ(keyring({{"action", "status"}, {"url", address}, {"user", "anna"}}), "none");
    EXPECT_EQ(
        keyring(
            {{"action", "remember"}, {"url", address}, {"user", "anna"}, {"password", password}}),
        "remembered");
    // Another path on the same server still finds the entry, because it is kept by origin and
    // user, not by full address.
    EXPECT_EQ(keyring({{"action", "status"}, {"url", echo.url("/other/path")}, {"user", "anna"}}),
              "remembered");
    EXPECT_EQ(keyring({{"action", "status"}, {"url", other.url("/dav/")}, {"user", "anna"}}),
              "none");

    const std::string basic = "Basic " + Base64::encode("anna:" + password);
    // Reaches the same server on the same port, but under another host name, which counts as a
    // different origin.
    const std::string localhost = "http://localhost:" + std::to_string(echo.port()) + "/echo";
    struct Case {
        const char* what;
        JsonValue fields;
        std::string authorization;
    };
    // Apart from the first row and the typed password, every request must arrive without a header,
    // yet still be answered with 200. In the redirect row it is the second server that reports
    // what it received, so the password must not follow the request there.
    for (const auto& c : std::vector<Case>{
             {"its origin and user",
              {{"url", echo.url("/echo")}, {"rememberedUser", "anna"}},
              basic},
             {"another port",
              {{"url", other.url("/echo")}, {"rememberedUser", "anna"}},
              "<absent>"},
             {"another host name", {{"url", localhost}, {"rememberedUser", "anna"}}, "<absent>"},
             {"another user", {{"url", echo.url("/echo")}, {"rememberedUser", "bert"}}, "<absent>"},
             {"a typed password wins",
              {{"url", echo.url("/echo")},
               {"rememberedUser", "anna"},
               {"authorization", "eHk6eg=="}},
              "Basic eHk6eg=="},
             {"not asked for", {{"url", echo.url("/echo")}}, "<absent>"},
             {"redirected to another host",
              {{"url", echo.url("/redirect?to=") + other.url("/echo")}, {"rememberedUser", "anna"}},
              "<absent>"},
         }) {
        EXPECT_EQ(authorizationSeen(c.fields), c.authorization) << c.what;
    }

    // What cannot be remembered says so.
    EXPECT_EQ(keyring({{"action", "remember"}, {"url", address}, {"user", "anna"}}), "failed");
    EXPECT_EQ(keyring({{"action", "remember"},
                       {"url", "ftp://127.0.0.1/"},
                       {"user", "anna"},
                       {"password", password}}),
              "failed");
    // The user is missing here, and the case before it has an address that is not HTTP.
    EXPECT_EQ(keyring({{"action", "remember"}, {"url", address}, {"password", password}}),
              "failed");

    // A successful forget answers with the resulting state, "none". The two checks after it
    // confirm this through a new status query and through a real request.
    EXPECT_EQ(keyring({{"action", "forget"}, {"url", address}, {"user", "anna"}}), "none");
    EXPECT_EQ(keyring({{"action", "status"}, {"url", address}, {"user", "anna"}}), "none");
    EXPECT_EQ(authorizationSeen({{"url", echo.url("/echo")}, {"rememberedUser", "anna"}}),
              "<absent>");
}

TEST_F(CloudKeyringTest, WithoutASecretServiceNothingIsRememberedAndThePageIsTold) {
    // The bus runs, but no keyring is on it. All three actions then answer "unavailable", which
    // the page can tell apart from "none" (nothing stored) and "failed" (a request that could not
    // be carried out).
    startBus(false);
    const std::string address = echo.url("/dav/");
    EXPECT_EQ(
        keyring(
            {{"action", "remember"}, {"url", address}, {"user", "anna"}, {"password", password}}),
        "unavailable");
    EXPECT_EQ(keyring({{"action", "status"}, {"url", address}, {"user", "anna"}}), "unavailable");
    EXPECT_EQ(keyring({{"action", "forget"}, {"url", address}, {"user", "anna"}}), "unavailable");
    // The request still goes, without credentials, and the server answers it.
    EXPECT_EQ(authorizationSeen({{"url", echo.url("/echo")}, {"rememberedUser", "anna"}}),
              "<absent>");
}

} // namespace
