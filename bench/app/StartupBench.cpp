// Start-up time of the shell against a bare WebKitGTK program loading the same page: from process
// start to the page's load event, alternating the two, medians and their ratio from one run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Start {
    double ms = -1;                      // spawn to the load event; negative on failure
    double rssMiB = 0;                   // the process's resident size at the load event
    std::set<std::string> sharedObjects; // shared objects mapped at the load event
};

// Resident size and mapped shared objects of a process, read from /proc.
void sample(pid_t pid, Start& start) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            start.rssMiB = std::atof(line.c_str() + 6) / 1024.0;
        }
    }
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        auto slash = line.find('/');
        if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) {
            start.sharedObjects.insert(line.substr(slash));
        }
    }
}

// One start, from spawn to the load event.
Start startOnce(const std::vector<std::string>& command, const fs::path& home) {
    Start start;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        return start;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (kv.rfind("HOME=", 0) != 0 && kv.rfind("XDG_", 0) != 0) {
            env.push_back(kv);
        }
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    std::vector<char*> envp;
    for (auto& s : env) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 3);
    auto t0 = Clock::now();
    pid_t pid;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    if (rc != 0) {
        ::close(sv[0]);
        return start;
    }
    double& ms = start.ms;
    std::string buffer;
    while (ms < 0) {
        pollfd p{sv[0], POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0) {
            break;
        }
        char chunk[4096];
        ssize_t n = ::read(sv[0], chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        if (buffer.find("\"event\":\"loaded\"") != std::string::npos) {
            ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            sample(pid, start);
        }
    }
    // Closing the socket makes either program quit.
    ::close(sv[0]);
    int status;
    for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
        ::usleep(10000);
    }
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    return start;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    fs::path shell = LUMO_SHELL_BINARY;
    fs::path bare = LUMO_BARE_BINARY;
    fs::path page = shell.parent_path() / "page" / "index.html";
    if (::geteuid() == 0) {
        ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    }
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    char tmpl[] = "/tmp/lumo-startup-XXXXXX";
    fs::path home = ::mkdtemp(tmpl);
    std::vector<std::string> shellCommand = {shell.string(), "--automation-fd=3"};
    std::vector<std::string> bareCommand = {bare.string(), "--automation-fd=3",
                                            "--page=" + page.string()};
    // One warm-up start of each fills the caches the later starts find.
    startOnce(shellCommand, home / "shell");
    startOnce(bareCommand, home / "bare");
    std::vector<double> shellTimes, bareTimes, shellRss, bareRss;
    std::set<std::string> shellObjects, bareObjects;
    for (int i = 0; i < rounds; ++i) {
        Start a = startOnce(shellCommand, home / "shell");
        Start b = startOnce(bareCommand, home / "bare");
        if (a.ms < 0 || b.ms < 0) {
            std::fprintf(stderr, "a start failed (round %d)\n", i);
            return 1;
        }
        shellTimes.push_back(a.ms);
        bareTimes.push_back(b.ms);
        shellRss.push_back(a.rssMiB);
        bareRss.push_back(b.rssMiB);
        shellObjects = a.sharedObjects;
        bareObjects = b.sharedObjects;
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    double ms = median(shellTimes), mb = median(bareTimes);
    double rs = median(shellRss), rb = median(bareRss);
    std::printf("start to load event, median of %d: shell %.1f ms, bare WebKitGTK %.1f ms, "
                "ratio %.3f (goal <= 1.05)\n",
                rounds, ms, mb, ms / mb);
    std::printf("resident size at the load event, median: shell %.1f MiB, bare %.1f MiB, ratio "
                "%.3f (goal <= 1.10)\n",
                rs, rb, rs / rb);
    std::printf("shared objects mapped at the load event: shell %zu, bare %zu; the shell's own:",
                shellObjects.size(), bareObjects.size());
    for (const auto& object : shellObjects) {
        if (!bareObjects.count(object)) {
            std::printf(" %s", fs::path(object).filename().c_str());
        }
    }
    std::printf("\n");
    return 0;
}
