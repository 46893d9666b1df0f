#include "Haptics.h"

#include <glib.h>

#include "ObserverList.h"

namespace lumo::Haptics {
namespace {

// Never destroyed: events may come during static destruction.
ObserverList<Observer>& observers() {
    static auto* list = new ObserverList<Observer>();
    return *list;
}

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
    observers().notify(style);
}

int addObserver(Observer observer) {
    return observers().add(std::move(observer));
}

void removeObserver(int token) {
    observers().remove(token);
}

} // namespace lumo::Haptics
