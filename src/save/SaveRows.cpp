#include "SaveRows.h"

#include "platform/Base64.h"

namespace lumo::SaveRows {

void begin(std::shared_ptr<SaveSession>& session, const std::string& name,
           const std::string& mime) {
    // The old session goes first, so its file is closed before the new one is chosen.
    session.reset();
    session = std::make_shared<SaveSession>(name, mime);
}

void chunk(const std::shared_ptr<SaveSession>& session, const std::string& b64) {
    if (!session || !session->hasHandle()) {
        return;
    }
    auto bytes = Base64::decodeLenient(b64);
    if (!bytes) {
        return;
    }
    session->write(*bytes);
}

} // namespace lumo::SaveRows
