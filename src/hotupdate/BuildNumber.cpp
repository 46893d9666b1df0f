/*
 * Supplies the build number fixed at compile time, without which compilation stops.
 */
#include "HotUpdate.h"

#ifndef LUMO_BUILD_NUMBER
#error "LUMO_BUILD_NUMBER is set by CMake"
#endif

namespace lumo::HotUpdate {

std::string runningBuild() {
    return LUMO_BUILD_NUMBER;
}

} // namespace lumo::HotUpdate
