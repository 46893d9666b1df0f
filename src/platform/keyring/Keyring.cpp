/*
 * Reduces an address to the origin used as a filing key, and names statuses. Different spellings
 * of one origin must give the same text, or a stored password would not be found again.
 */
#include "Keyring.h"

#include <glib.h>

#include <cctype>

namespace lumo {

std::optional<std::string> Keyring::originOf(std::string_view url) {
    std::string text(url);
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) {
        return std::nullopt;
    }
    std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
    // The host text belongs to uri, so it is copied before the unref.
    const char* hostText = g_uri_get_host(uri);
    std::string host = hostText ? hostText : "";
    int port = g_uri_get_port(uri);
    g_uri_unref(uri);
    for (char& c : scheme) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (char& c : host) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if ((scheme != "http" && scheme != "https") || host.empty()) {
        return std::nullopt;
    }
    // GUri gives IPv6 literals without their brackets.
    if (host.find(':') != std::string::npos) {
        // Restores the brackets so that a port appended below stays distinguishable from the
        // address.
        host = "[" + host + "]";
    }
    int ownPort = scheme == "https" ? 443 : 80;
    std::string origin = scheme + "://" + host;
    // GUri reports -1 for no port. For https, 443 and no port give the same origin, while 8443 is
    // kept.
    if (port != -1 && port != ownPort) {
        origin += ":" + std::to_string(port);
    }
    return origin;
}

const char* Keyring::name(Status status) {
    switch (status) {
    case Status::ok:
        return "ok";
    case Status::notFound:
        return "notFound";
    case Status::unavailable:
        return "unavailable";
    case Status::failed:
        break;
    }
    return "failed";
}

} // namespace lumo
