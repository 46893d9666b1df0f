#pragma once

// Shared by the benchmarks that compare commands: runs a command with its outputs discarded and
// reports its wall time and the peak resident size of its process (which needs the child's own
// resource usage from wait4, hence posix_spawn rather than GSubprocess).

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace lumo::bench {

struct CommandRun {
    double ms = -1;    // wall time; negative when the command could not start or failed
    double peakMb = 0; // peak resident size of the command's process, in MB
};

inline CommandRun runCommand(const std::vector<std::string>& command) {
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
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    CommandRun run;
    if (rc != 0) {
        return run;
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    run.ms = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
    run.peakMb = usage.ru_maxrss / 1024.0; // kilobytes on Linux
    return run;
}

// A new folder in the system temporary directory for one benchmark's files; empty on failure.
inline std::filesystem::path newTempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    return ::mkdtemp(tmpl.data()) ? std::filesystem::path(tmpl) : std::filesystem::path();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace lumo::bench
