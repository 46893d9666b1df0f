/*
 * Reads the environment variable afresh on each query and compares the name with its
 * comma-separated entries one by one; the two ending calls act only on a match.
 */
#include "FaultPoints.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace lumo {

bool FaultPoints::active(std::string_view name) const {
    const char* value = std::getenv(variable_);
    if (!value || name.empty()) {
        return false;
    }
    std::string_view list(value);
    while (!list.empty()) {
        auto comma = list.find(',');
        // Whole entries must match: with "a,bc", neither "b" nor "c" is listed.
        if (list.substr(0, comma) == name) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    return false;
}

void FaultPoints::exitAt(std::string_view name, int status) const {
    if (active(name)) {
        ::_exit(status);
    }
}

void FaultPoints::killAt(std::string_view name) const {
    if (active(name)) {
        ::raise(SIGKILL);
    }
}

} // namespace lumo
