#pragma once
// The one way tests and benchmarks start other programs: GIO's GSubprocess, which reaps its
// children itself (nothing here calls waitpid on them). Header only, so that benchmarks use it
// without the test libraries.

#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumo::test {

struct SpawnOptions {
    std::vector<std::string> argv; // looked up in PATH when argv[0] has no "/"
    // Set in the child's environment (the test's own, or an empty one with clearEnvironment);
    // unset names the variables it must not have.
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset;
    bool clearEnvironment = false;
    // Standard input: /dev/null unless a descriptor is handed over.
    int stdinFd = -1;
    // Standard output and error: /dev/null unless a descriptor is handed over, a file is named
    // (truncated, created 0644), the output is captured (communicate) or errors go where the
    // output goes.
    int stdoutFd = -1, stderrFd = -1;
    std::filesystem::path stdoutFile, stderrFile;
    bool captureOutput = false;
    bool stderrToStdout = false;
    bool inheritStderr = false; // the test's own, so that the child's errors show in its output
    // Descriptors handed to the child under another number: {ours, theirs}. Ours are closed here
    // once the child has them.
    std::vector<std::pair<int, int>> fds;
};

class Subprocess {
public:
    // Starts the program; none, with the reason in error, when it cannot.
    static std::optional<Subprocess> spawn(const SpawnOptions& options,
                                           std::string* error = nullptr);

    Subprocess(Subprocess&& other) noexcept;
    Subprocess& operator=(Subprocess&& other) noexcept;
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;
    // A child still running is killed (SIGKILL) and waited for.
    ~Subprocess();

    // The child's process id, or -1 once it has ended.
    int pid() const;
    bool running() const;
    void signal(int signal);
    // Waits for the end: the exit status, or 128 plus the signal that ended it.
    int wait();
    // The same within timeout; none when it is still running then.
    std::optional<int> waitFor(std::chrono::milliseconds timeout);
    // With captureOutput: reads both outputs to their end and waits; the exit status as wait().
    int communicate(std::string& out, std::string& err);

private:
    explicit Subprocess(GSubprocess* process) : process_(process) {}
    void end();
    GSubprocess* process_ = nullptr;
};

inline std::optional<Subprocess> Subprocess::spawn(const SpawnOptions& options,
                                                   std::string* error) {
    int flags = G_SUBPROCESS_FLAGS_NONE;
    if (options.captureOutput) {
        flags |= G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE;
    } else if (options.stderrToStdout) {
        flags |= G_SUBPROCESS_FLAGS_STDERR_MERGE;
    }
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(GSubprocessFlags(flags));
    if (options.clearEnvironment) {
        const gchar* none[] = {nullptr};
        g_subprocess_launcher_set_environ(launcher, const_cast<gchar**>(none));
    }
    for (const auto& [name, value] : options.env) {
        g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
    }
    for (const auto& name : options.unset) {
        g_subprocess_launcher_unsetenv(launcher, name.c_str());
    }
    if (options.stdinFd >= 0) {
        g_subprocess_launcher_take_stdin_fd(launcher, options.stdinFd);
    } else {
        g_subprocess_launcher_set_stdin_file_path(launcher, "/dev/null");
    }
    if (!options.captureOutput) {
        if (options.stdoutFd >= 0) {
            g_subprocess_launcher_take_stdout_fd(launcher, options.stdoutFd);
        } else {
            g_subprocess_launcher_set_stdout_file_path(
                launcher, options.stdoutFile.empty() ? "/dev/null" : options.stdoutFile.c_str());
        }
        if (options.stderrToStdout || options.inheritStderr) {
            // merged by the flag, or left as it is
        } else if (options.stderrFd >= 0) {
            g_subprocess_launcher_take_stderr_fd(launcher, options.stderrFd);
        } else {
            g_subprocess_launcher_set_stderr_file_path(
                launcher, options.stderrFile.empty() ? "/dev/null" : options.stderrFile.c_str());
        }
    }
    for (const auto& [ours, theirs] : options.fds) {
        g_subprocess_launcher_take_fd(launcher, ours, theirs);
    }
    std::vector<const gchar*> argv;
    for (const auto& a : options.argv) {
        argv.push_back(a.c_str());
    }
    argv.push_back(nullptr);
    GError* failure = nullptr;
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &failure);
    g_object_unref(launcher);
    if (!process) {
        if (error) {
            *error = failure ? failure->message : "spawn failed";
        }
        g_clear_error(&failure);
        return std::nullopt;
    }
    return Subprocess(process);
}

inline Subprocess::Subprocess(Subprocess&& other) noexcept
    : process_(std::exchange(other.process_, nullptr)) {}

inline Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
    if (this != &other) {
        end();
        process_ = std::exchange(other.process_, nullptr);
    }
    return *this;
}

inline Subprocess::~Subprocess() {
    end();
}

inline void Subprocess::end() {
    if (!process_) {
        return;
    }
    if (running()) {
        g_subprocess_force_exit(process_);
    }
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(process_);
    process_ = nullptr;
}

inline int Subprocess::pid() const {
    const gchar* id = process_ ? g_subprocess_get_identifier(process_) : nullptr;
    return id ? std::atoi(id) : -1;
}

inline bool Subprocess::running() const {
    // The identifier goes once the child has ended and been reaped.
    return process_ && g_subprocess_get_identifier(process_) != nullptr;
}

inline void Subprocess::signal(int signal) {
    if (running()) {
        g_subprocess_send_signal(process_, signal);
    }
}

namespace detail {

inline int statusOf(GSubprocess* process) {
    if (g_subprocess_get_if_signaled(process)) {
        return 128 + g_subprocess_get_term_sig(process);
    }
    return g_subprocess_get_exit_status(process);
}

} // namespace detail

inline int Subprocess::wait() {
    if (!process_) {
        return -1;
    }
    g_subprocess_wait(process_, nullptr, nullptr);
    return detail::statusOf(process_);
}

inline std::optional<int> Subprocess::waitFor(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return wait();
}

inline int Subprocess::communicate(std::string& out, std::string& err) {
    GBytes* outBytes = nullptr;
    GBytes* errBytes = nullptr;
    g_subprocess_communicate(process_, nullptr, nullptr, &outBytes, &errBytes, nullptr);
    auto text = [](GBytes* bytes) {
        gsize size = 0;
        const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : "";
        return std::string(data ? data : "", size);
    };
    out = text(outBytes);
    err = text(errBytes);
    if (outBytes) {
        g_bytes_unref(outBytes);
    }
    if (errBytes) {
        g_bytes_unref(errBytes);
    }
    return wait();
}

} // namespace lumo::test
