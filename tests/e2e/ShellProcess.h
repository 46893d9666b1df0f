#pragma once

#include "Subprocess.h"
#include "platform/Json.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumo::e2e {

using namespace std::chrono_literals;

// One observation the shell reported: kind is its "event" ("alert", "loaded", "log", ...), data
// the whole event object.
struct ShellEvent {
    std::string kind;
    JsonValue data;
};

struct ShellOptions {
    // The shell to run. Empty: the one of this build.
    std::filesystem::path binary;
    // The resource folder (index.html, lumo-ios-shim.js). Empty: the bundled page of the build.
    std::filesystem::path resources;
    // HOME of the shell (XDG directories and TMPDIR below it). Empty: a fresh directory below the
    // test's own home.
    std::filesystem::path home;
    // More command-line arguments and environment variables for the shell.
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    // Wait for the first "loaded" event in start().
    bool waitForLoad = true;
    std::chrono::milliseconds startTimeout = 60s;
};

struct EvalResult {
    std::optional<JsonValue> value;   // the script's result as JSON (none for undefined)
    std::optional<std::string> error; // the exception text, or a transport failure
    bool ok() const { return !error; }
};

// The real shell binary under test automation. Every call blocks until the shell answered or the
// timeout passed; observations arrive on a reader thread and queue up meanwhile.
class ShellProcess {
public:
    ShellProcess() = default;
    ~ShellProcess();
    ShellProcess(const ShellProcess&) = delete;
    ShellProcess& operator=(const ShellProcess&) = delete;

    // Starts the shell and waits for it to be ready (and, by default, for the page to load).
    bool start(ShellOptions options = {});
    // Asks the shell to quit and waits for it; returns its exit status (-1 if it had to be killed).
    int stop();
    // Kills the shell with SIGKILL, as a crash or the out-of-memory killer would, and waits for it.
    void kill();
    bool running() const;

    // Evaluates a script expression in the page.
    EvalResult eval(const std::string& script, std::chrono::milliseconds timeout = 15s);
    // Runs body as an async function in the page (it may await) and returns its result.
    EvalResult callAsync(const std::string& body, std::chrono::milliseconds timeout = 15s);
    // The page posts body to the handler "lumo".
    bool post(const JsonValue& body);
    // Hands a message straight to the dispatcher under any handler name.
    bool dispatch(const std::string& name, const JsonValue& body);

    // The next event of this kind that no earlier waitForEvent returned and that predicate
    // accepts; none on timeout. Events are kept in arrival order.
    std::optional<ShellEvent> waitForEvent(const std::string& kind,
                                           std::function<bool(const JsonValue&)> predicate = {},
                                           std::chrono::milliseconds timeout = 15s);
    // Every event received so far (of kind, or all when kind is empty).
    std::vector<ShellEvent> events(const std::string& kind = "") const;

    // Answers the alert on screen with the action of this title; false when there is none.
    bool answerAlert(const std::string& actionTitle);
    // Answers a custom presentation (a picker); false when none is on screen.
    bool respond(const JsonValue& answer);
    // Closes whatever is on screen (share panel, picker, alert without action); false if nothing.
    bool dismiss();
    // {"presenting","current","loadedPageSHA","url","canGoBack"}.
    JsonValue state();

    // Any command: request is {"cmd":..., ...}; the reply object, or {"error":...}.
    JsonValue command(JsonValue request, std::chrono::milliseconds timeout = 15s);

    std::filesystem::path home() const { return home_; }
    // What the shell wrote to stderr so far (for failure messages).
    std::string stderrText() const;

private:
    void readLoop();

    // Ends the child's connection: the process (killed if still running), the reader, the socket.
    void disconnect();

    std::optional<test::Subprocess> process_;
    int fd_ = -1;
    std::filesystem::path home_;
    std::filesystem::path stderrFile_;
    std::thread reader_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ShellEvent> events_;
    std::vector<bool> taken_;
    std::map<long, JsonValue> replies_;
    long nextId_ = 1;
    bool closed_ = false;
};

// The shell binary and the bundled page of this build.
std::filesystem::path shellBinary();
std::filesystem::path bundledPage();

// A fresh resource folder for ShellOptions::resources: page as its "index.html" and, when given,
// shim as its "lumo-ios-shim.js". Fails the test when they cannot be written.
std::filesystem::path pageFolder(const std::string& page,
                                 const std::optional<std::string>& shim = std::nullopt);

} // namespace lumo::e2e
