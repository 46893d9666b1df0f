#pragma once

#include "ShellViewController.h"

namespace lumo {

// The subsystems behind the rows of the operation table that the shell does not serve itself.
BridgeServices makeBridgeServices();

class Automation;
// Who answers the photo library's access questions: the GTK prompt for people, or (automation
// given) the test through the automation commands "photoAccess" and "photoLibrary".
void installPhotoLibraryAccess(Automation* automation);

} // namespace lumo
