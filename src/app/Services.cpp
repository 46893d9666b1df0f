// Wiring of the subsystems into the bridge. Each subsystem sets its members here when it lands;
// until then its rows do nothing.
#include "Services.h"

namespace lumo {

BridgeServices makeBridgeServices() {
    BridgeServices services;
    return services;
}

} // namespace lumo
