#include "LiveExportCoordinator.h"

namespace lumo {

// The coordinator's message handling lands with the Live export work.
void LiveExportCoordinator::begin(const JsonValue&) {}
void LiveExportCoordinator::append(const JsonValue&) {}
void LiveExportCoordinator::end(const JsonValue&) {}
void LiveExportCoordinator::beginFrames(const JsonValue&) {}
void LiveExportCoordinator::appendFrame(const JsonValue&) {}

void LiveExportCoordinator::cancelFrames() {
    capturingFrames = false;
    frames.clear();
}

} // namespace lumo
