#pragma once

#include <functional>
#include <string>

namespace lumo::Log {

// How much a line matters, as GLib's levels: debug lines only reach the system log when
// G_MESSAGES_DEBUG names "lumo" (or "all"); messages and warnings always do.
enum class Level { debug, message, warning };

// Writes one diagnostic line to the system log (GLib structured logging, domain "lumo"; journald on
// a desktop, stderr otherwise) at its level and hands it to every observer.
void write(Level level, const std::string& text);
// The same with the first "%@" in format replaced by argument.
void write(Level level, const std::string& format, const std::string& argument);

// Work that went as expected, worth knowing only when looking into a problem.
inline void debug(const std::string& text) {
    write(Level::debug, text);
}
inline void debug(const std::string& format, const std::string& argument) {
    write(Level::debug, format, argument);
}
// Something the person or an administrator may want to know: a state changed, a request failed
// for a reason of its own (the input, the person's choice).
inline void message(const std::string& text) {
    write(Level::message, text);
}
inline void message(const std::string& format, const std::string& argument) {
    write(Level::message, format, argument);
}
// Something went wrong in the shell or around it (a file that cannot be written, a refused
// update) and was handled.
inline void warning(const std::string& text) {
    write(Level::warning, text);
}
inline void warning(const std::string& format, const std::string& argument) {
    write(Level::warning, format, argument);
}

// The level's name: "debug", "message", "warning".
const char* name(Level level);

// Observers see every line, whatever its level, on the thread that logs. Returns a token for
// removeObserver.
using Observer = std::function<void(Level level, const std::string& line)>;
int addObserver(Observer observer);
void removeObserver(int token);

} // namespace lumo::Log
