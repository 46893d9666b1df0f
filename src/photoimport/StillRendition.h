#pragma once

#include "PickedItem.h"

#include <optional>
#include <vector>

namespace lumo::StillRendition {

// True for stills the web view cannot decode itself (HEIC and HEIF).
bool needed(const PickedItem& item);

// A JPEG rendition of a HEIC/HEIF still, as displayed (the file's rotation and mirroring applied),
// written beside the file; the item the page gets instead: the same base name with ".jpg",
// "image/jpeg". None when the still cannot be decoded or the rendition not written. Decodes: call
// it off the main thread.
std::optional<PickedItem> render(const PickedItem& item, int quality = 92);

} // namespace lumo::StillRendition
