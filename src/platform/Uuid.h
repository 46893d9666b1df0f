#pragma once

#include <string>

namespace lumo::Uuid {

// A new random (version 4) UUID in canonical upper-case form, e.g.
// "1B4E28BA-2FA1-11D2-883F-0016D3CCA427": the form of content identifiers and local identifiers.
std::string random();

} // namespace lumo::Uuid
