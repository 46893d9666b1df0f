#pragma once

#include <optional>
#include <string>

namespace lumo::UserDefaults {

// Persistent per-user string settings, kept in a key file under Paths::configuration(). Every write
// replaces the file whole (temporary file, then rename), so a crash never leaves half a file.
std::optional<std::string> string(const std::string& key);
bool setString(const std::string& key, const std::string& value);
bool remove(const std::string& key);

} // namespace lumo::UserDefaults
