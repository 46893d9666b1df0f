#pragma once

#include <functional>
#include <string>

namespace lumo::Log {

// Writes one diagnostic line to the system log (GLib structured logging, domain "lumo"; journald on
// a desktop, stderr otherwise) and hands it to every observer.
void line(const std::string& text);

// printf-like helper for the bracketed lines that take one argument: the first "%@" in format is
// replaced by argument.
void line(const std::string& format, const std::string& argument);

using Observer = std::function<void(const std::string&)>;
// Observers are called on the thread that logs. Returns a token for removeObserver.
int addObserver(Observer observer);
void removeObserver(int token);

} // namespace lumo::Log
