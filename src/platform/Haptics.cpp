#include "Haptics.h"

#include <glib.h>

#include "ObserverList.h"

namespace lumo::Haptics {
namespace {

// Never destroyed: events may come during static destruction.
ObserverList<SubjectObserver>& observers() {
    static auto* list = new ObserverList<SubjectObserver>();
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

void impact(HapticStyle style, const std::filesystem::path& subject) {
    // Debug level: visible with G_MESSAGES_DEBUG=lumo, kept out of the diagnostic lines.
    g_log_structured("lumo", G_LOG_LEVEL_DEBUG, "MESSAGE", "haptic %s", name(style));
    observers().notify(style, subject);
}

int addObserver(Observer observer) {
    return observers().add(
        [observer = std::move(observer)](HapticStyle style, const std::filesystem::path&) {
            observer(style);
        });
}

int addObserver(SubjectObserver observer) {
    return observers().add(std::move(observer));
}

void removeObserver(int token) {
    observers().remove(token);
}

} // namespace lumo::Haptics
