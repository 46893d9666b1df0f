/*
 * Runs helper programs as child processes that end with the object owning them. spawn and python
 * share one fork-and-exec helper and return a handle that can be moved. A pid_ or stdinFd_ of -1
 * means there is nothing to stop or close, and stop, running and the moves all keep to that.
 * python also reads the port its server announces, so url works as soon as it returns. unusedPort
 * and waitForPort are for programs that are told their port instead.
 */
#include "ServerProcess.h"

#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace lumo::test {

// The source must forget both the pid and the descriptor, or its destructor would stop the child
// that now belongs here.
ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(other.pid_), port_(other.port_), stdinFd_(other.stdinFd_), scheme_(other.scheme_) {
    other.pid_ = -1;
    other.stdinFd_ = -1;
}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far is stopped first, as overwriting pid_ would leave nobody to end or
        // reap it. The self check keeps an object from stopping its own child.
        stop();
        pid_ = other.pid_;
        port_ = other.port_;
        stdinFd_ = other.stdinFd_;
        scheme_ = other.scheme_;
        other.pid_ = -1;
        other.stdinFd_ = -1;
    }
    return *this;
}

ServerProcess::~ServerProcess() {
    stop();
}

bool ServerProcess::running() {
    if (pid_ <= 0) {
        return false;
    }
    // This also reaps a child that has ended. Its pid may then be reused by the system, so it is
    // forgotten at once and stop cannot signal a stranger.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// Closing the pipe first lets a server that watches its standard input end by itself. SIGTERM then
// gets 200 tries of 10 ms, about 2 seconds, before SIGKILL and a blocking wait. A second call
// finds both fields at -1 and does nothing.
void ServerProcess::stop() {
    if (stdinFd_ >= 0) {
        ::close(stdinFd_);
        stdinFd_ = -1;
    }
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string ServerProcess::url(const std::string& path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

namespace {

// Everything is prepared before fork: the child of a threaded process may only exec.
// stdinFd < 0 gives the child /dev/null.
int spawnWithStdio(const std::vector<std::string>& argv, int stdinFd, int stdoutFd) {
    std::string log = (home() / "server.log").string();
    // The pointers lead into argv, which the child sees in its own copy of memory. execvp needs
    // the null at the end.
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = ::fork();
    // Descriptors made by dup2 lose close-on-exec, so 0, 1 and 2 reach the program while the pipe
    // ends they came from close on exec.
    if (pid == 0) {
        ::dup2(stdinFd >= 0 ? stdinFd : ::open("/dev/null", O_RDONLY), 0);
        int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(stdoutFd >= 0 ? stdoutFd : logFd, 1);
        ::dup2(logFd, 2);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

} // namespace

// Only a failed fork gives nullopt. A program that cannot be executed still yields a handle, whose
// child exits with 127, so callers have to check separately that it came up.
std::optional<ServerProcess> ServerProcess::spawn(const std::vector<std::string>& argv) {
    int pid = spawnWithStdio(argv, -1, -1);
    if (pid <= 0) {
        return std::nullopt;
    }
    ServerProcess p;
    p.pid_ = pid;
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
    int pid = spawnWithStdio(argv, in[0], fds[1]);
    ::close(fds[1]);
    ::close(in[0]);
    ServerProcess p;
    // From here on p owns the write end, so the early returns below close it, and stop a child
    // that was started, through the destructor.
    p.stdinFd_ = in[1];
    if (pid <= 0) {
        ::close(fds[0]);
        return std::nullopt;
    }
    p.pid_ = pid;
    // The flag is looked for in every argument but the last.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--tls") {
            p.scheme_ = "https";
        }
    }
    std::string line;
    char c;
    // End of file also ends the loop. That works only because our copy of the write end was closed
    // above, so a server that dies before printing leaves none open.
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    ::close(fds[0]);
    if (line.rfind("PORT ", 0) != 0) {
        return std::nullopt;
    }
    // "PORT 40123" gives 40123.
    p.port_ = std::stoi(line.substr(5));
    return p;
}

int unusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname reads the choice back. The port is given up
    // again on close, so it is only known to have been free at that moment.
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
        // Each attempt gets a new socket, since one whose connect has failed cannot be relied on
        // for another try.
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
    // The bare name is left for execvp to find on the PATH.
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

} // namespace lumo::test
