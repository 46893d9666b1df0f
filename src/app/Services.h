#pragma once

#include "ShellViewController.h"

namespace lumo {

// The subsystems behind the rows of the operation table that the shell does not serve itself.
BridgeServices makeBridgeServices();

} // namespace lumo
