// Start-up time of the shell against a bare WebKitGTK program loading the same page in a window of
// the same size: from process start to the page's load event, alternating the two, medians and
// their ratio from one run. The bare program also runs with GTK's header bar, whose client-side
// decorations the shell's window draws too, which tells what the shell's own work costs apart from
// drawing its title bar.
#include "Subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Start {
    double ms = -1;       // spawn to the load event; negative on failure
    double rssMiB = 0;    // the process's resident size at the load event
    double cpuMs = 0;     // processor time of the process to the load event (all its threads)
    double treeCpuMs = 0; // the same with its helper processes (web, network)
    // The main thread's alone, to the nanosecond (the figures above count whole clock ticks): where
    // the program's own start-up work runs.
    double mainCpuMs = 0;
    std::set<std::string> sharedObjects;     // shared objects mapped at the load event
    int width = 0, height = 0;               // the window's size, when asked for (the shell only)
    int defaultWidth = 0, defaultHeight = 0; // the size it asked GTK for, title bar included
};

// The next whole line from the socket (buffer keeps what follows it); empty when it closes.
std::string readLine(int fd, std::string& buffer) {
    for (size_t end; (end = buffer.find('\n')) == std::string::npos;) {
        pollfd p{fd, POLLIN, 0};
        char chunk[4096];
        ssize_t n = ::poll(&p, 1, 60000) > 0 ? ::read(fd, chunk, sizeof chunk) : -1;
        if (n <= 0) {
            return {};
        }
        buffer.append(chunk, static_cast<size_t>(n));
    }
    size_t end = buffer.find('\n');
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    return line;
}

// Processor time (user and system) of a process, and its parent, from /proc/PID/stat.
struct Usage {
    pid_t parent = 0;
    double ms = 0;
};
std::optional<Usage> usage(const std::string& pid) {
    std::ifstream file("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')'); // the command name may hold spaces and parentheses
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    Usage u;
    long ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
        if (i == 4) {
            u.parent = std::atoi(field.c_str());
        } else if (i == 14 || i == 15) {
            ticks += std::atol(field.c_str());
        }
    }
    u.ms = 1000.0 * double(ticks) / double(::sysconf(_SC_CLK_TCK));
    return u;
}

// Processor time of a process and of all its descendants.
void sampleProcessorTime(pid_t pid, Start& start) {
    std::map<pid_t, Usage> all;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos) {
            if (auto u = usage(name)) {
                all[std::atoi(name.c_str())] = *u;
            }
        }
    }
    std::set<pid_t> tree = {pid};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [p, u] : all) {
            if (!tree.count(p) && tree.count(u.parent)) {
                grew = tree.insert(p).second;
            }
        }
    }
    for (pid_t p : tree) {
        start.treeCpuMs += all[p].ms;
    }
    start.cpuMs = all[pid].ms;
}

// Resident size, mapped shared objects and processor time of a process, read from /proc.
void sample(pid_t pid, Start& start) {
    sampleProcessorTime(pid, start);
    // The first field of the main thread's schedstat: nanoseconds on a processor.
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                            "/schedstat");
    long long ns = 0;
    if (schedstat >> ns) {
        start.mainCpuMs = double(ns) / 1e6;
    }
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

// One start, from spawn to the load event; askSize asks the shell's automation for the window's
// size once the page has loaded.
Start startOnce(const std::vector<std::string>& command, const fs::path& home,
                bool askSize = false) {
    Start start;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        return start;
    }
    lumo::test::SpawnOptions options;
    options.argv = command;
    options.env = {{"HOME", home.string()},
                   {"XDG_DATA_HOME", (home / "data").string()},
                   {"XDG_CONFIG_HOME", (home / "config").string()},
                   {"XDG_CACHE_HOME", (home / "cache").string()}};
    // None of the desktop session's other XDG places.
    for (char** e = environ; *e; ++e) {
        std::string name(*e, std::strcspn(*e, "="));
        if (name.rfind("XDG_", 0) == 0 && name != "XDG_DATA_HOME" && name != "XDG_CONFIG_HOME" &&
            name != "XDG_CACHE_HOME") {
            options.unset.push_back(name);
        }
    }
    options.fds = {{sv[1], 3}};
    auto t0 = Clock::now();
    auto process = lumo::test::Subprocess::spawn(options);
    if (!process) {
        ::close(sv[0]);
        return start;
    }
    const int pid = process->pid();
    std::string buffer;
    for (std::string line; start.ms < 0 && !(line = readLine(sv[0], buffer)).empty();) {
        if (line.find("\"event\":\"loaded\"") != std::string::npos) {
            start.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            sample(pid, start);
        }
    }
    if (askSize && start.ms >= 0) {
        const char request[] = "{\"cmd\":\"window\",\"id\":\"size\"}\n";
        (void)!::write(sv[0], request, sizeof request - 1);
        for (std::string line; !(line = readLine(sv[0], buffer)).empty();) {
            auto reply = nlohmann::json::parse(line, nullptr, false);
            if (reply.is_object() && reply.contains("reply") && reply["reply"] == "size") {
                start.width = reply.value("width", 0);
                start.height = reply.value("height", 0);
                start.defaultWidth = reply.value("defaultWidth", 0);
                start.defaultHeight = reply.value("defaultHeight", 0);
                break;
            }
        }
    }
    // Closing the socket makes either program quit; one that does not is killed when the process
    // object goes.
    ::close(sv[0]);
    process->waitFor(std::chrono::seconds(5));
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
    // One warm-up start of each fills the caches the later starts find; the shell's tells the size
    // its window opens at, which the bare program's window then takes (a larger window costs both
    // more to draw before the load event).
    Start warm = startOnce(shellCommand, home / "shell", true);
    if (warm.width <= 0 || warm.height <= 0 || warm.defaultWidth <= 0 || warm.defaultHeight <= 0) {
        std::fprintf(stderr, "the shell did not tell its window's size\n");
        return 1;
    }
    std::string size = std::to_string(warm.width) + "x" + std::to_string(warm.height);
    std::vector<std::string> bareCommand = {bare.string(), "--automation-fd=3",
                                            "--page=" + page.string(), "--size=" + size};
    startOnce(bareCommand, home / "bare");
    // With a header bar the window is as the shell's: the same size asked for, the same title bar.
    std::string headerSize =
        std::to_string(warm.defaultWidth) + "x" + std::to_string(warm.defaultHeight);
    std::vector<std::string> headerCommand = {bare.string(), "--automation-fd=3",
                                              "--page=" + page.string(), "--size=" + headerSize,
                                              "--header-bar"};
    startOnce(headerCommand, home / "bare");
    double load[3] = {};
    ::getloadavg(load, 3);
    std::vector<double> shellTimes, bareTimes, shellRss, bareRss, shellCpu, bareCpu, shellTree,
        bareTree, headerTimes, headerRss, headerCpu, headerTree, shellMain, bareMain, headerMain;
    std::set<std::string> shellObjects, bareObjects;
    for (int i = 0; i < rounds; ++i) {
        Start a = startOnce(shellCommand, home / "shell");
        Start b = startOnce(bareCommand, home / "bare");
        Start c = startOnce(headerCommand, home / "bare");
        if (a.ms < 0 || b.ms < 0 || c.ms < 0) {
            std::fprintf(stderr, "a start failed (round %d)\n", i);
            return 1;
        }
        shellTimes.push_back(a.ms);
        bareTimes.push_back(b.ms);
        shellRss.push_back(a.rssMiB);
        bareRss.push_back(b.rssMiB);
        shellCpu.push_back(a.cpuMs);
        bareCpu.push_back(b.cpuMs);
        shellTree.push_back(a.treeCpuMs);
        bareTree.push_back(b.treeCpuMs);
        headerTimes.push_back(c.ms);
        headerRss.push_back(c.rssMiB);
        headerCpu.push_back(c.cpuMs);
        headerTree.push_back(c.treeCpuMs);
        shellMain.push_back(a.mainCpuMs);
        bareMain.push_back(b.mainCpuMs);
        headerMain.push_back(c.mainCpuMs);
        shellObjects = a.sharedObjects;
        bareObjects = b.sharedObjects;
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    double ms = median(shellTimes), mb = median(bareTimes);
    double rs = median(shellRss), rb = median(bareRss);
    double loadAfter[3] = {};
    ::getloadavg(loadAfter, 3);
    std::printf("machine load (1 min) %.1f before, %.1f after, on %ld cores; both windows %s\n",
                load[0], loadAfter[0], ::sysconf(_SC_NPROCESSORS_ONLN), size.c_str());
    std::printf("start to load event, median of %d: shell %.1f ms, bare WebKitGTK %.1f ms, "
                "ratio %.3f (goal <= 1.05)\n",
                rounds, ms, mb, ms / mb);
    std::printf("resident size at the load event, median: shell %.1f MiB, bare %.1f MiB, ratio "
                "%.3f (goal <= 1.10)\n",
                rs, rb, rs / rb);
    // Less moved by the machine's load than the times: the work done to reach the load event.
    double cs = median(shellCpu), cb = median(bareCpu);
    double ts = median(shellTree), tb = median(bareTree);
    std::printf("processor time to the load event, median: shell process %.0f ms, bare %.0f ms, "
                "ratio %.3f; with the web and network processes: shell %.0f ms, bare %.0f ms, "
                "ratio %.3f\n",
                cs, cb, cs / cb, ts, tb, ts / tb);
    double ns = median(shellMain), nb = median(bareMain), nh = median(headerMain);
    std::printf("main thread's processor time to the load event, median: shell %.1f ms, bare %.1f "
                "ms, ratio %.3f\n",
                ns, nb, ns / nb);
    double mh = median(headerTimes), rh = median(headerRss), ch = median(headerCpu),
           th = median(headerTree);
    std::printf(
        "bare WebKitGTK with GTK's header bar (window %s asked for, as the shell's): start to "
        "load event %.1f ms, ratio %.3f; resident size %.1f MiB, ratio %.3f; processor time "
        "%.0f ms, ratio %.3f; with the web and network processes %.0f ms, ratio %.3f; main thread "
        "%.1f ms, ratio %.3f\n",
        headerSize.c_str(), mh, ms / mh, rh, rs / rh, ch, cs / ch, th, ts / th, nh, ns / nh);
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
