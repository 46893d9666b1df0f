#include "HotUpdate.h"

#include "Store.h"
#include "platform/Paths.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#ifndef LUMO_HOT_UPDATE_BASE_URL
#define LUMO_HOT_UPDATE_BASE_URL ""
#endif

namespace lumo::HotUpdate {
namespace {

struct Settings {
    std::string manifestURL;
    std::string fallbackPageURL;
    std::string caFile;
};

// A value from the [hot-update] group of the configuration file, when it is there.
std::optional<std::string> configured(const char* key) {
    auto file = Paths::configuration() / "hot-update.ini";
    GKeyFile* kf = g_key_file_new();
    std::optional<std::string> result;
    if (g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
        if (gchar* value = g_key_file_get_string(kf, "hot-update", key, nullptr)) {
            result = value;
            g_free(value);
        }
    }
    g_key_file_free(kf);
    return result;
}

} // namespace

std::string detail::setting(const char* envName, const char* key, std::string fallback) {
    if (const char* env = std::getenv(envName)) {
        return env;
    }
    if (auto value = configured(key)) {
        return *value;
    }
    return fallback;
}

namespace {

// The base ends in "/" so that the path tails go below its prefix. Only HTTPS bases with a host are
// used: the manifest decides which page runs in the shell, so it must come from an authenticated
// server.
std::string normalisedBase(std::string base) {
    std::string lower = base;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    constexpr std::string_view scheme = "https://";
    if (lower.rfind(scheme, 0) != 0 || base.size() == scheme.size() || base[scheme.size()] == '/') {
        return "";
    }
    if (base.back() != '/') {
        base.push_back('/');
    }
    return base;
}

const Settings& settings() {
    static const Settings values = [] {
        Settings s;
        std::string base = normalisedBase(
            detail::setting("LUMO_HOT_UPDATE_BASE_URL", "base-url", LUMO_HOT_UPDATE_BASE_URL));
        if (!base.empty()) {
            s.manifestURL = base + "web/hot-update.json";
            s.fallbackPageURL = base + "web/index.html";
        }
        s.caFile = detail::setting("LUMO_HOT_UPDATE_CA_FILE", "ca-file", "");
        return s;
    }();
    return values;
}

} // namespace

std::string manifestURL() {
    return settings().manifestURL;
}

std::string fallbackPageURL() {
    return settings().fallbackPageURL;
}

std::string caFile() {
    return settings().caFile;
}

std::string signatureURL() {
    auto url = manifestURL();
    return url.empty() ? url : url + ".sig";
}

} // namespace lumo::HotUpdate
