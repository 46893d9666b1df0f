/*
 * Starts a shell process for a test, drives it over a socket pair and collects what it reports.
 * Messages are JSON objects, one per line: command() numbers a request, sends it and sleeps until
 * the reader thread has stored the reply with that number, while events go into a list that
 * waitForEvent() searches. Both sides share events_, taken_, replies_ and closed_ under mutex_,
 * and changed_ signals each change. A run begins with start() and ends in disconnect(), reached
 * through stop(), kill() or the destructor.
 */
#include "ShellProcess.h"

#include "Subprocess.h"
#include "TestSupport.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace lumo::e2e {
namespace fs = std::filesystem;

fs::path shellBinary() {
    return LUMO_SHELL_BINARY;
}

fs::path bundledPage() {
    return shellBinary().parent_path() / "page";
}

ShellProcess::~ShellProcess() {
    stop();
}

// True from a successful spawn until disconnect(), so a shell that exited by itself still counts
// as running until stop() or kill() is called.
bool ShellProcess::running() const {
    return process_.has_value();
}

// A false return after the spawn leaves the process and reader in place; stop(), kill() or the
// destructor ends them.
bool ShellProcess::start(ShellOptions options) {
    if (running()) {
        return false;
    }
    // Passing the home of an earlier run lets a new shell find the files that run left;
    // create_directories accepts folders that already exist.
    home_ = options.home.empty() ? test::makeTempDir("shell") : options.home;
    for (auto sub :
         {".local/share", ".config", ".cache", ".local/state", "tmp", "Documents", "Pictures"}) {
        fs::create_directories(home_ / sub);
    }
    stderrFile_ = home_ / "shell.stderr";

    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        return false;
    }
    // The child's end must not already be descriptor 3, or dup2 would keep its close-on-exec flag.
    if (sv[1] == 3) {
        // The copy gets the lowest free number from 4 up, so it cannot be 3 again.
        int moved = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 4);
        ::close(sv[1]);
        sv[1] = moved;
    }

    test::SpawnOptions spawn;
    spawn.env = {{"HOME", home_.string()},
                 {"XDG_DATA_HOME", (home_ / ".local/share").string()},
                 {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                 {"XDG_CACHE_HOME", (home_ / ".cache").string()},
                 {"XDG_STATE_HOME", (home_ / ".local/state").string()},
                 {"TMPDIR", (home_ / "tmp").string()},
                 {"GSETTINGS_BACKEND", "memory"},
                 {"NO_AT_BRIDGE", "1"}};
    // WebKit's sandbox cannot start for root inside a container.
    if (::geteuid() == 0) {
        spawn.env.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
    }
    spawn.env.insert(spawn.env.end(), options.env.begin(), options.env.end());
    spawn.unset = {"LUMO_RESOURCE_DIR"};
    // The number in this argument must match the child's descriptor in spawn.fds below.
    spawn.argv = {(options.binary.empty() ? shellBinary() : options.binary).string(),
                  "--automation-fd=3"};
    if (!options.resources.empty()) {
        spawn.argv.push_back("--resources=" + options.resources.string());
    }
    spawn.argv.insert(spawn.argv.end(), options.args.begin(), options.args.end());
    // Standard output and standard error share this file, so stderrText() returns both.
    spawn.stdoutFile = stderrFile_;
    spawn.stderrToStdout = true;
    spawn.fds = {{sv[1], 3}}; // taken: closed here once the child has it
    process_ = test::Subprocess::spawn(spawn);
    if (!process_) {
        ::close(sv[0]);
        return false;
    }
    // Set before the thread starts, because readLoop() uses fd_ without taking the mutex.
    fd_ = sv[0];
    {
        // Cleared before the reader exists; clearing later could drop an early "ready". nextId_ is
        // not reset, so numbers stay unique across runs of one object.
        std::lock_guard lock(mutex_);
        closed_ = false;
        events_.clear();
        taken_.clear();
        replies_.clear();
    }
    reader_ = std::thread([this] { readLoop(); });

    // This wait and the next take their events, so a test that later waits for "loaded" gets a
    // later load. Each has the full startTimeout, so start() can wait twice that long.
    if (!waitForEvent("ready", {}, options.startTimeout)) {
        return false;
    }
    if (options.waitForLoad && !waitForEvent("loaded", {}, options.startTimeout)) {
        return false;
    }
    return true;
}

// Runs on reader_ until end of stream or a read error. A read may end in the middle of a message,
// so only complete lines are parsed and the rest stays in buffer.
void ShellProcess::readLoop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
            // Parsing without exceptions gives a discarded value for a bad line, which is skipped.
            // For {"event":"ready"} the newline is at index 17, so the next line starts at 18.
            auto message = JsonValue::parse(buffer.substr(start, nl - start), nullptr, false);
            if (message.is_discarded() || !message.is_object()) {
                continue;
            }
            std::lock_guard lock(mutex_);
            if (message.contains("reply")) {
                if (message["reply"].is_number_integer()) {
                    replies_[message["reply"].get<long>()] = message;
                }
            } else if (auto kind = Json::text(message, "event")) {
                events_.push_back({*kind, message});
                // taken_ must grow together with events_, as both are read with the same index.
                taken_.push_back(false);
            }
            changed_.notify_all();
        }
        buffer.erase(0, start);
    }
    std::lock_guard lock(mutex_);
    // Wakes waiting callers at once when the connection ends, instead of leaving them to their
    // timeouts.
    closed_ = true;
    changed_.notify_all();
}

JsonValue ShellProcess::command(JsonValue request, std::chrono::milliseconds timeout) {
    long id;
    {
        std::lock_guard lock(mutex_);
        if (fd_ < 0 || closed_) {
            return {{"error", "shell not running"}};
        }
        id = nextId_++;
    }
    request["id"] = id;
    // Compact output escapes newlines inside strings, so the added one is the only line end.
    // Invalid UTF-8 is replaced, where the default handler would throw.
    std::string line = request.dump(-1, ' ', false, JsonValue::error_handler_t::replace) + "\n";
    for (size_t off = 0; off < line.size();) {
        // send() may accept only part of the line, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return {{"error", "shell not reachable"}};
        }
        off += static_cast<size_t>(n);
    }
    // The timeout covers this wait only. A reply that arrived before the connection closed is
    // still returned.
    std::unique_lock lock(mutex_);
    bool answered =
        changed_.wait_for(lock, timeout, [&] { return replies_.count(id) > 0 || closed_; });
    if (!answered || !replies_.count(id)) {
        return {{"error", closed_ ? "shell exited" : "no answer in time"}};
    }
    JsonValue reply = std::move(replies_[id]);
    replies_.erase(id);
    return reply;
}

namespace {
// A null result leaves value empty without an error, so ok() is still true.
EvalResult evalResult(const JsonValue& reply) {
    EvalResult r;
    if (auto error = Json::text(reply, "error")) {
        r.error = *error;
    }
    if (reply.contains("result") && !reply["result"].is_null()) {
        r.value = reply["result"];
    }
    return r;
}
} // namespace

EvalResult ShellProcess::eval(const std::string& script, std::chrono::milliseconds timeout) {
    return evalResult(command({{"cmd", "eval"}, {"script", script}}, timeout));
}

EvalResult ShellProcess::callAsync(const std::string& body, std::chrono::milliseconds timeout) {
    return evalResult(command({{"cmd", "callAsync"}, {"body", body}}, timeout));
}

bool ShellProcess::post(const JsonValue& body) {
    return evalResult(command({{"cmd", "post"}, {"body", body}})).ok();
}

bool ShellProcess::dispatch(const std::string& name, const JsonValue& body) {
    return !Json::text(command({{"cmd", "dispatch"}, {"name", name}, {"body", body}}), "error");
}

std::optional<ShellEvent>
ShellProcess::waitForEvent(const std::string& kind, std::function<bool(const JsonValue&)> predicate,
                           std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    size_t scanned = 0;
    std::optional<ShellEvent> found;
    // Runs with mutex_ held, so predicate must not call back into this object's locking methods.
    // scanned survives wakeups, so one call tests an event at most once. Remaining events are
    // searched before closed_ ends the wait with nothing found.
    auto scan = [&] {
        for (; scanned < events_.size(); ++scanned) {
            if (!taken_[scanned] && events_[scanned].kind == kind &&
                (!predicate || predicate(events_[scanned].data))) {
                taken_[scanned] = true;
                found = events_[scanned];
                return true;
            }
        }
        return closed_;
    };
    changed_.wait_for(lock, timeout, scan);
    return found;
}

// Includes events waitForEvent() already returned, and copies them because the reader may grow the
// list meanwhile.
std::vector<ShellEvent> ShellProcess::events(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    std::vector<ShellEvent> out;
    for (auto& e : events_) {
        if (kind.empty() || e.kind == kind) {
            out.push_back(e);
        }
    }
    return out;
}

bool ShellProcess::answerAlert(const std::string& actionTitle) {
    return Json::boolean(command({{"cmd", "answerAlert"}, {"title", actionTitle}}), "ok")
        .value_or(false);
}

bool ShellProcess::respond(const JsonValue& answer) {
    return Json::boolean(command({{"cmd", "respond"}, {"answer", answer}}), "ok").value_or(false);
}

bool ShellProcess::dismiss() {
    return Json::boolean(command({{"cmd", "dismiss"}}), "ok").value_or(false);
}

JsonValue ShellProcess::state() {
    return command({{"cmd", "state"}});
}

std::string ShellProcess::stderrText() const {
    std::ifstream in(stderrFile_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void ShellProcess::kill() {
    if (!process_) {
        return;
    }
    process_->signal(SIGKILL);
    process_->wait();
    disconnect();
}

int ShellProcess::stop() {
    if (!process_) {
        return -1;
    }
    command({{"cmd", "quit"}}, 5s);
    int result = -1;
    // A status of 128 or more is reported as -1, like a timeout: 0 gives 0, 139 gives -1.
    if (auto status = process_->waitFor(15s); status && *status < 128) {
        result = *status;
    }
    // A shell that did not end is killed (when the process object goes).
    disconnect();
    return result;
}

// The order matters: shutdown() ends a blocked read so join() can return, and the descriptor is
// closed only once the reader no longer uses it.
void ShellProcess::disconnect() {
    process_.reset();
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) {
        reader_.join();
    }
    ::close(fd_);
    fd_ = -1;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void.
fs::path pageFolder(const std::string& page, const std::optional<std::string>& shim) {
    fs::path dir = test::makeTempDir("page");
    auto written = Files::writeAtomically(dir / "index.html", page);
    EXPECT_TRUE(written) << written.error();
    if (shim) {
        written = Files::writeAtomically(dir / "lumo-ios-shim.js", *shim);
        EXPECT_TRUE(written) << written.error();
    }
    return dir;
}

} // namespace lumo::e2e
