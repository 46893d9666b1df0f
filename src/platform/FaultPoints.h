#pragma once

#include <string_view>

namespace lumo {

// Test hooks for crash tests: an environment variable names, comma-separated, the moments at
// which the process is to fail, so that a test can check what each moment leaves on disk. Inert
// (one getenv) when the variable is unset.
class FaultPoints {
public:
    explicit constexpr FaultPoints(const char* variable) : variable_(variable) {}

    // True when the variable lists name.
    bool active(std::string_view name) const;
    // Ends the process at once with _exit(status) when name is listed: no clean-up runs and no
    // buffer is flushed, as in a crash.
    void exitAt(std::string_view name, int status) const;
    // Kills the process with SIGKILL when name is listed.
    void killAt(std::string_view name) const;

private:
    const char* variable_;
};

} // namespace lumo
