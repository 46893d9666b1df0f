#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace lumo::test {

// The fresh home directory this test process runs in (HOME, XDG_* point below it).
std::filesystem::path home();

// A new empty directory below the test home.
std::filesystem::path makeTempDir(const std::string& prefix = "t");

// Iterates the GLib default main context until predicate() is true or timeout passes; returns the
// last value of predicate().
bool runMainLoopUntil(const std::function<bool()>& predicate,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Iterates the default main context for the given time.
void runMainLoopFor(std::chrono::milliseconds duration);

// The source tree and the build tree (for fixtures and for the binaries we build).
std::filesystem::path sourceDir();
std::filesystem::path buildDir();

struct CommandResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};
// Runs argv (no shell) with standard input closed, captures both outputs.
CommandResult runCommand(const std::vector<std::string>& argv);

// A key pair made by the openssl command line in dir: "<name>.pem" (private, returned) and
// "<name>.pub.pem". Fails the test when openssl does.
std::filesystem::path makeKeyPair(const std::filesystem::path& dir, const std::string& name,
                                  const std::string& algorithm = "ed25519");

} // namespace lumo::test
