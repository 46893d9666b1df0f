#pragma once

#include "HttpClient.h"

#include <memory>
#include <string>

namespace lumo::detail {

// The certificate authority bundle libcurl trusts by default (the system store).
std::string defaultSystemCaFile();

// HttpSession::make with the system store read from systemCaFile instead of the default, so that
// tests can check that an extra CA file adds to the system store rather than replacing it.
std::shared_ptr<HttpSession> makeHttpSession(HttpSession::Options options,
                                             const std::string& systemCaFile);

} // namespace lumo::detail
