/*
 * Forwards the update store's named fault checks to one shared FaultPoints object, set up with
 * LUMO_HOT_UPDATE_FAULT and one exit status.
 */
#include "Store.h"

#include "platform/FaultPoints.h"

namespace lumo::HotUpdate::detail {
namespace {

constexpr FaultPoints faults("LUMO_HOT_UPDATE_FAULT");
constexpr int crashedStatus = 86;

} // namespace

bool faultActive(std::string_view name) {
    return faults.active(name);
}

void crashPoint(std::string_view step) {
    faults.exitAt(step, crashedStatus);
}

} // namespace lumo::HotUpdate::detail
