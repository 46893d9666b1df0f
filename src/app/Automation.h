#pragma once

#include "platform/Json.h"

#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace lumo {

class ShellViewController;
class ScriptedPresenter;

// Test automation over a socket the test handed to the shell (--automation-fd=N). Only present
// when that option is given. Newline-separated JSON in both directions:
//   test -> shell  {"id":N,"cmd":"eval","script":"..."}      shell -> test  {"reply":N,...}
//   shell -> test  {"event":"alert","title":...}              (unrequested observations)
// The commands and events are listed in tests/e2e/README.md. When the test closes the socket the
// shell quits. Main thread only.
class Automation {
public:
    using Reply = std::function<void(JsonValue reply)>;
    using Command = std::function<void(const JsonValue& request, Reply reply)>;

    // The running automation, or null when the shell runs for a person.
    static Automation* current();

    static std::unique_ptr<Automation> start(int fd, GApplication* app,
                                             std::shared_ptr<ShellViewController> controller,
                                             std::shared_ptr<ScriptedPresenter> presenter);
    ~Automation();

    // Sends an observation to the test.
    void emit(const JsonValue& event);
    // Adds a command (subsystems register theirs, e.g. to answer a picker).
    void addCommand(const std::string& name, Command command);

private:
    Automation() = default;
    void readNext();
    void handle(const std::string& line);
    void send(const JsonValue& message);
    void registerBuiltins();

    GApplication* app_ = nullptr;
    GSocketConnection* connection_ = nullptr;
    GDataInputStream* input_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    std::weak_ptr<ShellViewController> controller_;
    std::shared_ptr<ScriptedPresenter> presenter_;
    std::map<std::string, Command> commands_;
    int logToken_ = 0;
    int hapticToken_ = 0;
};

} // namespace lumo
