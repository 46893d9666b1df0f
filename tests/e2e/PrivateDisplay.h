#pragma once

#include "Subprocess.h"

#include <optional>
#include <string>

namespace lumo::e2e {

// An X server (Xvfb) for one test alone, so that no other test's window is in the way of what it
// looks for or sends input to. Stopped when this goes away.
class PrivateDisplay {
public:
    explicit PrivateDisplay(const char* screen = "640x900x24");
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // ":N", or empty when Xvfb could not start.
    const std::string& name() const { return name_; }

private:
    std::optional<test::Subprocess> server_;
    std::string name_;
};

} // namespace lumo::e2e
