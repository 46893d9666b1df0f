#pragma once

#include "platform/Presenter.h"

#include <cstddef>
#include <deque>
#include <optional>

namespace lumo {

// The alerts that wait while something else is on screen, in the order they came. A notice that
// repeats the one just before it (the last waiting, or the one on screen when none waits) adds
// nothing for the person and is folded into it; alerts whose actions run handlers always keep
// their own place, so every caller gets its own answer.
class AlertQueue {
public:
    // More than this many waiting alerts means something repeats without end; further ones are
    // refused rather than piling up behind the person.
    static constexpr std::size_t capacity = 16;

    enum class Added { queued, folded, full };
    Added add(Alert alert, const Alert* onScreen);
    std::optional<Alert> next();
    bool empty() const { return alerts_.empty(); }
    std::size_t size() const { return alerts_.size(); }
    void clear() { alerts_.clear(); }

private:
    std::deque<Alert> alerts_;
};

} // namespace lumo
