#include "ShellLogic.h"

#include <cctype>

namespace lumo {

bool BackGesture::shouldGoBack(const EdgePan& pan) {
    return pan.state == EdgePan::State::ended && pan.translationX > 55 && pan.translationY < 120 &&
           pan.velocityX > 220;
}

std::optional<std::string> LinkPolicy::scheme(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    auto s = url.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(s[0]))) {
        return std::nullopt;
    }
    for (char c : s) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
    }
    return std::string(s);
}

bool LinkPolicy::opensExternally(const std::optional<std::string>& url, bool linkActivated) {
    if (!url || !linkActivated) {
        return false;
    }
    auto s = scheme(*url);
    return s && (*s == "http" || *s == "https");
}

} // namespace lumo
