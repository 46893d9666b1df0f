#include "Haptics.h"

#include <glib.h>

#include <map>
#include <mutex>

namespace lumo::Haptics {
namespace {

std::mutex mutex;
std::map<int, Observer>& observers() {
    static auto* map = new std::map<int, Observer>();
    return *map;
}
int nextToken = 1;

} // namespace

const char* name(HapticStyle style) {
    switch (style) {
    case HapticStyle::light:
        return "light";
    case HapticStyle::medium:
        return "medium";
    case HapticStyle::heavy:
        return "heavy";
    }
    return "light";
}

void impact(HapticStyle style) {
    // Debug level: visible with G_MESSAGES_DEBUG=lumo, kept out of the diagnostic lines.
    g_log_structured("lumo", G_LOG_LEVEL_DEBUG, "MESSAGE", "haptic %s", name(style));
    std::map<int, Observer> copy;
    {
        std::lock_guard lock(mutex);
        copy = observers();
    }
    for (auto& [token, observer] : copy) {
        observer(style);
    }
}

int addObserver(Observer observer) {
    std::lock_guard lock(mutex);
    int token = nextToken++;
    observers()[token] = std::move(observer);
    return token;
}

void removeObserver(int token) {
    std::lock_guard lock(mutex);
    observers().erase(token);
}

} // namespace lumo::Haptics
