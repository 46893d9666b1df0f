/*
 * Starts server programs for tests, keeps hold of each child and ends it, and offers helpers for
 * loopback ports. spawn and python both go through spawnWithStdio, which sends what is not piped
 * to a shared log. python also keeps the write end of the server's input and reads the port from
 * its first line of output, which url then uses. Destruction and move assignment both go through
 * stop, so a child is not left behind when its owner is replaced.
 */
#include "ServerProcess.h"

#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace lumo::test {

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : process_(std::move(other.process_)), port_(other.port_),
      stdinFd_(std::exchange(other.stdinFd_, -1)), scheme_(other.scheme_) {
    // Moving out of an optional leaves it engaged with a moved-from Subprocess, so it is cleared
    // by hand and the source then counts as having no process.
    other.process_.reset();
}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
    if (this != &other) {
        stop();
        process_ = std::move(other.process_);
        other.process_.reset();
        port_ = other.port_;
        stdinFd_ = std::exchange(other.stdinFd_, -1);
        scheme_ = other.scheme_;
    }
    return *this;
}

ServerProcess::~ServerProcess() {
    stop();
}

int ServerProcess::pid() const {
    return process_ ? process_->pid() : -1;
}

bool ServerProcess::running() {
    return process_ && process_->running();
}

void ServerProcess::stop() {
    // Closing the pipe first gives a server from python() the end of its input. SIGTERM follows,
    // and SIGKILL if the child is still there after two seconds. Clearing both members makes a
    // second call do nothing.
    if (stdinFd_ >= 0) {
        ::close(stdinFd_);
        stdinFd_ = -1;
    }
    if (!process_) {
        return;
    }
    process_->signal(SIGTERM);
    if (!process_->waitFor(std::chrono::seconds(2))) {
        process_->signal(SIGKILL);
        process_->wait();
    }
    process_.reset();
}

std::string ServerProcess::url(const std::string& path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

namespace {

// stdinFd < 0 gives the child /dev/null, stdoutFd < 0 the log; both are taken.
std::optional<Subprocess> spawnWithStdio(const std::vector<std::string>& argv, int stdinFd,
                                         int stdoutFd) {
    std::string log = (home() / "server.log").string();
    SpawnOptions options;
    options.argv = argv;
    options.stdinFd = stdinFd;
    // Output and errors use separate descriptors on one log; O_APPEND puts each write at the end,
    // so they do not overwrite each other or earlier servers' lines.
    options.stdoutFd = stdoutFd >= 0
                           ? stdoutFd
                           : ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    options.stderrFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    return Subprocess::spawn(options);
}

} // namespace

std::optional<ServerProcess> ServerProcess::spawn(const std::vector<std::string>& argv) {
    auto process = spawnWithStdio(argv, -1, -1);
    if (!process) {
        return std::nullopt;
    }
    ServerProcess p;
    p.process_ = std::move(process);
    return p;
}

std::optional<ServerProcess> ServerProcess::python(const std::vector<std::string>& args) {
    // The server reads its standard input until it closes: only this process holds the other end
    // (close-on-exec keeps it out of anything else the test starts), so the server ends with us.
    int fds[2];
    int in[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    if (::pipe2(in, O_CLOEXEC) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    std::vector<std::string> argv{python3(),
                                  (sourceDir() / "tests/support/loopback_server.py").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto process = spawnWithStdio(argv, in[0], fds[1]); // both taken
    ServerProcess p;
    // From here p owns the write end, so the early returns below close it through p's destructor.
    p.stdinFd_ = in[1];
    if (!process) {
        ::close(fds[0]);
        return std::nullopt;
    }
    p.process_ = std::move(process);
    // The bound leaves out a --tls in last place, which has no value after it.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--tls") {
            p.scheme_ = "https";
        }
    }
    std::string line;
    char c;
    // Reading single bytes stops right at the newline. The loop also ends if the server exits
    // without printing, because spawning took this process's copy of the write end. A line "PORT
    // 8123" gives port 8123.
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    ::close(fds[0]);
    if (line.rfind("PORT ", 0) != 0) {
        return std::nullopt;
    }
    p.port_ = std::stoi(line.substr(5));
    return p;
}

int unusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port at bind; getsockname then fills in the number
    // chosen.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool waitForPort(int port, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each round takes a new socket, as the state of one whose connect failed is unspecified.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::close(fd);
        if (rc == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string python3() {
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

} // namespace lumo::test
