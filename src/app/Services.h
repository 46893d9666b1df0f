#pragma once

#include "platform/Presenter.h"

#include <memory>

namespace lumo {

class Automation;
class LivePhotoBridge;

// The photo bridge with the GTK pickers, or (under automation) with pickers the test answers
// through the automation commands "photoPicker" and "documentPicker".
std::shared_ptr<LivePhotoBridge> makeLiveBridge(const std::shared_ptr<Presenter>& presenter);

// Who answers the photo library's access questions: the GTK prompt for people, or (automation
// given) the test through the automation commands "photoAccess" and "photoLibrary".
void installPhotoLibraryAccess(Automation* automation);

} // namespace lumo
