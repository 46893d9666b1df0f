// The keyring against a real Secret Service: Debian's gnome-keyring-daemon on a session bus of the
// test's own. Each test is its own process, so each one connects to the bus it sets up.
#include "platform/keyring/Keyring.h"
#include "SecretServiceBus.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace lumo {
namespace {

using Status = Keyring::Status;

// What one keyring call reported. It starts as not done and failed, so a callback that never ran
// can't pass for a success.
struct Outcome {
    bool done = false;
    Status status = Status::failed;
    std::string secret;
};

// Turns the callback style of Keyring into a plain call: the callback fills the local outcome, and
// the main loop runs until done is set. If the wait fails, the test is marked failed and the
// default outcome is returned.
Outcome store(Keyring& keyring, const std::string& origin, const std::string& user,
              const std::string& secret) {
    Outcome out;
    keyring.store(origin, user, secret, [&](Status s) {
        out.status = s;
        out.done = true;
    });
    EXPECT_TRUE(test::runMainLoopUntil([&] { return out.done; }));
    return out;
}

// Waits as store does. The callback sets done last, after status and secret are in place.
Outcome lookup(Keyring& keyring, const std::string& origin, const std::string& user) {
    Outcome out;
    keyring.lookup(origin, user, [&](Status s, std::string secret) {
        out.status = s;
        out.secret = std::move(secret);
        out.done = true;
    });
    EXPECT_TRUE(test::runMainLoopUntil([&] { return out.done; }));
    return out;
}

// Waits as store does; the status tells a removed password (ok) from one that wasn't there
// (notFound).
Outcome forget(Keyring& keyring, const std::string& origin, const std::string& user) {
    Outcome out;
    keyring.forget(origin, user, [&](Status s) {
        out.status = s;
        out.done = true;
    });
    EXPECT_TRUE(test::runMainLoopUntil([&] { return out.done; }));
    return out;
}

// Reads the raw bytes in binary mode. A file that can't be opened gives an empty string.
std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Keyring, StoresLooksUpReplacesAndForgetsPerOriginAndUser) {
    auto bus = test::SecretServiceBus::start(true);
    ASSERT_TRUE(bus);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    // Made after the environment variable is set, because that variable is how a D-Bus client
    // finds its session bus.
    auto keyring = Keyring::secretService();
    const std::string origin = "https://dav.example.org:8443";
    // Non-ASCII letters, a colon and spaces must survive the round trip. The ASCII tail "with
    // spaces" is what the search through the keyring files looks for later.
    const std::string secret = "pässwörd: with spaces";

    // On an empty keyring the answer is notFound, which must stay distinct from unavailable.
    EXPECT_EQ(lookup(*keyring, origin, "anna").status, Status::notFound);
    ASSERT_EQ(store(*keyring, origin, "anna", secret).status, Status::ok);
    auto found = lookup(*keyring, origin, "anna");
    EXPECT_EQ(found.status, Status::ok);
    EXPECT_EQ(found.secret, secret);

    // Another user, another host or another port of the same host gets nothing.
    for (const auto& [o, user] : std::vector<std::pair<std::string, std::string>>{
             {origin, "bert"},
             {"https://dav.example.com:8443", "anna"},
             {"https://dav.example.org", "anna"},
             {"http://dav.example.org:8443", "anna"}}) {
        // Each query differs from the stored entry in one point: the user, the host, the missing
        // port, or the scheme.
        auto other = lookup(*keyring, o, user);
        EXPECT_EQ(other.status, Status::notFound) << o << " " << user;
        EXPECT_TRUE(other.secret.empty());
    }

    // The password is in the Secret Service under its two attributes, as another client sees
    // it, and not in clear in the keyring's files.
    auto seen = test::runCommand({"env", "DBUS_SESSION_BUS_ADDRESS=" + bus->address(),
                                  "secret-tool", "lookup", "origin", origin, "user", "anna"});
    EXPECT_EQ(seen.exitCode, 0) << seen.err;
    // An exact comparison, so even a trailing newline in the tool's output would fail it.
    EXPECT_EQ(seen.out, secret);
    // Counted because the search below would pass without checking anything if the directory held
    // no regular files.
    std::size_t files = 0;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(bus->keyringData() / "keyrings")) {
        if (entry.is_regular_file()) {
            ++files;
            EXPECT_EQ(fileText(entry.path()).find("with spaces"), std::string::npos)
                << entry.path();
        }
    }
    EXPECT_GT(files, 0u);

    // Storing again replaces the password.
    ASSERT_EQ(store(*keyring, origin, "anna", "second").status, Status::ok);
    EXPECT_EQ(lookup(*keyring, origin, "anna").secret, "second");
    // A second user under the same origin, so that forgetting anna has something it could wrongly
    // remove.
    ASSERT_EQ(store(*keyring, origin, "bert", "bert's").status, Status::ok);

    // Forgetting removes only that user's password.
    EXPECT_EQ(forget(*keyring, origin, "anna").status, Status::ok);
    EXPECT_EQ(lookup(*keyring, origin, "anna").status, Status::notFound);
    // Forgetting what is already gone reports notFound, not ok.
    EXPECT_EQ(forget(*keyring, origin, "anna").status, Status::notFound);
    EXPECT_EQ(lookup(*keyring, origin, "bert").secret, "bert's");
}

// Without a Secret Service every call says so, whether the bus has no keyring on it or there is no
// bus at all.
void expectUnavailable() {
    // Makes its own Keyring, so the caller must have set the bus address first. Each helper waits
    // for its callback, so a call that can't reach the service must still report back instead of
    // staying silent.
    auto keyring = Keyring::secretService();
    EXPECT_EQ(store(*keyring, "https://h", "u", "p").status, Status::unavailable);
    auto found = lookup(*keyring, "https://h", "u");
    EXPECT_EQ(found.status, Status::unavailable);
    EXPECT_TRUE(found.secret.empty());
    EXPECT_EQ(forget(*keyring, "https://h", "u").status, Status::unavailable);
}

TEST(Keyring, IsUnavailableOnABusWithoutSecretService) {
    // With false the bus itself runs and accepts connections, but no Secret Service answers on it.
    auto bus = test::SecretServiceBus::start(false);
    ASSERT_TRUE(bus);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    expectUnavailable();
}

// The address names a socket path under the test's home directory where no bus was started, so the
// connection itself fails.
TEST(Keyring, IsUnavailableWithoutASessionBus) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS",
             ("unix:path=" + (test::home() / "no-bus").string()).c_str(), 1);
    expectUnavailable();
}

TEST(Keyring, IsUnavailableOnceTheServiceHasGone) {
    auto bus = test::SecretServiceBus::start(true);
    ASSERT_TRUE(bus);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    auto keyring = Keyring::secretService();
    // A successful store first shows that the service was reachable, so the later failure comes
    // from stopping it.
    ASSERT_EQ(store(*keyring, "https://h", "u", "p").status, Status::ok);
    bus->stopKeyring();
    // The check goes through a new Keyring on the same address, not through the one that stored
    // the password.
    expectUnavailable();
}

TEST(Keyring, OriginIsSchemeHostAndPortOfHttpAddresses) {
    // An origin of nullopt means the address must be refused.
    struct Case {
        std::string url;
        std::optional<std::string> origin;
    };
    // The scheme and host come out in lower case, and path, query, fragment and login are dropped.
    // A port is kept unless it is the scheme's default: 443 goes for https and 80 for http, while
    // 8443 stays. An IPv6 host keeps its brackets. Other schemes, relative paths and text that is
    // no address give nullopt.
    for (const auto& c : std::vector<Case>{
             {"https://Dav.Example.org/remote.php/dav/", "https://dav.example.org"},
             {"https://dav.example.org:443/x", "https://dav.example.org"},
             {"https://dav.example.org:8443/x?y#z", "https://dav.example.org:8443"},
             {"HTTP://127.0.0.1:8080/backup/a.jpg", "http://127.0.0.1:8080"},
             {"http://127.0.0.1:80/", "http://127.0.0.1"},
             {"http://user:pw@host.test/dav", "http://host.test"},
             {"http://[::1]:9000/dav", "http://[::1]:9000"},
             {"ftp://host.test/", std::nullopt},
             {"file:///etc/passwd", std::nullopt},
             {"/relative/path", std::nullopt},
             {"not a url", std::nullopt},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(Keyring::originOf(c.url), c.origin) << c.url;
    }
}

} // namespace
} // namespace lumo
