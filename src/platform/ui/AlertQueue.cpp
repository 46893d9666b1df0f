/*
 * Holds waiting alerts in arrival order, folding repeated notices and refusing new ones at
 * capacity. The front leaves through next, while add compares only with the newest alert.
 */
#include "AlertQueue.h"

#include "platform/Log.h"

#include <algorithm>
#include <utility>

namespace lumo {
namespace {

bool handlerFree(const Alert& alert) {
    return std::none_of(alert.actions.begin(), alert.actions.end(),
                        [](const AlertAction& a) { return bool(a.handler); });
}

// Any handler on either side prevents folding, since a folded alert's handler would never run.
bool sameNotice(const Alert& a, const Alert& b) {
    if (a.title != b.title || a.message != b.message || a.actions.size() != b.actions.size() ||
        !handlerFree(a) || !handlerFree(b)) {
        return false;
    }
    for (std::size_t i = 0; i < a.actions.size(); ++i) {
        if (a.actions[i].title != b.actions[i].title || a.actions[i].style != b.actions[i].style) {
            return false;
        }
    }
    return true;
}

} // namespace

AlertQueue::Added AlertQueue::add(Alert alert, const Alert* onScreen) {
    // With A on screen and B waiting, another A is compared with B and queued.
    const Alert* before = alerts_.empty() ? onScreen : &alerts_.back();
    if (before && sameNotice(*before, alert)) {
        return Added::folded;
    }
    // Checked after folding, so a repeat still counts as folded when 16 wait.
    if (alerts_.size() >= capacity) {
        Log::warning("Alert dropped, too many wait already: %@", alert.title);
        return Added::full;
    }
    alerts_.push_back(std::move(alert));
    return Added::queued;
}

std::optional<Alert> AlertQueue::next() {
    if (alerts_.empty()) {
        return std::nullopt;
    }
    Alert alert = std::move(alerts_.front());
    alerts_.pop_front();
    return alert;
}

} // namespace lumo
