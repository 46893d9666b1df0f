#pragma once

#include "Subprocess.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumo::test {

// A server process started by a test and stopped (SIGTERM, then SIGKILL) when this goes away.
class ServerProcess {
public:
    ServerProcess() = default;
    ServerProcess(ServerProcess&& other) noexcept;
    ServerProcess& operator=(ServerProcess&& other) noexcept;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess();

    // Starts argv with standard input from /dev/null and output to a log file below the test home.
    static std::optional<ServerProcess> spawn(const std::vector<std::string>& argv);

    // The loopback test server (tests/support/loopback_server.py: routes for HTTP clients, files
    // below --root, --tls CERT KEY) with extra arguments; waits for the port it prints. It ends
    // when this goes away or this process ends, whichever comes first.
    static std::optional<ServerProcess> python(const std::vector<std::string>& args = {});

    int port() const { return port_; }
    int pid() const;
    std::string url(const std::string& path) const;
    // True while the process has not exited.
    bool running();
    void stop();

private:
    std::optional<Subprocess> process_;
    int port_ = 0;
    int stdinFd_ = -1;
    std::string scheme_ = "http";
};

// A port on 127.0.0.1 that nothing listens on right now.
int unusedPort();

// Waits until something accepts connections on 127.0.0.1:port.
bool waitForPort(int port, int timeoutMs = 10000);

// Debian's python3 (the zipfile and http.server modules are part of it).
std::string python3();

} // namespace lumo::test
