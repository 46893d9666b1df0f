// Reading a manifest body: what the check takes from it, and nothing else.
#include "Store.h"

#include "platform/Json.h"

#include <cctype>

namespace lumo::HotUpdate::detail {
namespace {

bool isUrlCharacter(unsigned char c) {
    if (std::isalnum(c)) {
        return true;
    }
    static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=%";
    return c < 0x80 && allowed.find(static_cast<char>(c)) != std::string_view::npos;
}

// What the manifest's "url" says about the page's address.
enum class UrlKind { unusable, relative, absolute };

UrlKind classify(const std::string& url) {
    if (url.empty()) {
        return UrlKind::unusable;
    }
    for (size_t i = 0; i < url.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!isUrlCharacter(c)) {
            return UrlKind::unusable;
        }
        if (c == '%' &&
            (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
             !std::isxdigit(static_cast<unsigned char>(url[i + 2])))) {
            return UrlKind::unusable;
        }
    }
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) {
        return UrlKind::relative;
    }
    for (char c : url) {
        if (c == ':') {
            return UrlKind::absolute;
        }
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            break;
        }
    }
    return UrlKind::relative;
}

bool isHttpsWithHost(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) {
        return false;
    }
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) {
            return false;
        }
    }
    char first = url[scheme.size()];
    return first != '/' && first != '?' && first != '#';
}

// The page's address: the manifest's "url" when it is a string that parses as an address, else the
// fallback address. None when the request could not succeed: a relative "url" (it is not resolved
// against the manifest's address), or an address other than an HTTPS one with a host.
std::optional<std::string> pageAddress(const JsonValue& manifest, const std::string& fallback) {
    std::string url;
    auto given = Json::text(manifest, "url");
    if (given && classify(*given) != UrlKind::unusable) {
        if (classify(*given) == UrlKind::relative) {
            return std::nullopt;
        }
        url = *given;
    } else {
        url = fallback;
    }
    if (!isHttpsWithHost(url)) {
        return std::nullopt;
    }
    return url;
}

} // namespace

std::optional<Manifest> readManifest(std::string_view body, const std::string& fallbackPageURL) {
    JsonValue manifest = JsonValue::parse(body, nullptr, false);
    auto digest = Json::text(manifest, "sha256");
    if (!digest) {
        return std::nullopt;
    }
    return Manifest{*digest, Json::text(manifest, "version").value_or(""),
                    pageAddress(manifest, fallbackPageURL)};
}

} // namespace lumo::HotUpdate::detail
