// Wiring of the subsystems into the bridge. Each subsystem sets its members here when it lands;
// until then its rows do nothing.
#include "Services.h"

#include "cloud/CloudSync.h"

namespace lumo {

BridgeServices makeBridgeServices() {
    BridgeServices services;
    services.cloud = [](ShellViewController& controller, const JsonValue& body) {
        CloudSync::shared().handle(body, controller.web);
    };
    return services;
}

} // namespace lumo
