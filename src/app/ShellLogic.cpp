/*
 * Decides when a pan counts as going back and when a link leaves the web view, without touching
 * any widget. PanTracker must see begin, then move, then end: begin drops the samples of the
 * previous pan, and end turns what is left into an EdgePan for BackGesture to judge. A press away
 * from the edge makes the later calls do nothing.
 */
#include "ShellLogic.h"

#include <cctype>

namespace lumo {

bool BackGesture::shouldGoBack(const EdgePan& pan) {
    return pan.state == EdgePan::State::ended && pan.translationX > 55 && pan.translationY < 120 &&
           pan.velocityX > 220;
}

bool PanTracker::begin(double x, double y, std::uint32_t time) {
    active_ = x <= BackGesture::edgeWidth;
    startX_ = x;
    startY_ = y;
    samples_.assign(1, Sample{x, y, time});
    return active_;
}

void PanTracker::move(double x, double y, std::uint32_t time) {
    if (!active_) {
        return;
    }
    samples_.push_back({x, y, time});
    // Only the recent past counts for the velocity.
    while (samples_.size() > 2 && time - samples_.front().time > 200) {
        // Samples at 0, 150 and 260 ms lose the first, since 260 - 0 exceeds 200. The last two
        // always stay, so a slow pan still has something to measure from.
        samples_.erase(samples_.begin());
    }
}

std::optional<EdgePan> PanTracker::end(double x, double y, std::uint32_t time) {
    if (!active_) {
        return std::nullopt;
    }
    active_ = false;
    samples_.push_back({x, y, time});
    EdgePan pan;
    pan.state = EdgePan::State::ended;
    pan.translationX = x - startX_;
    pan.translationY = y - startY_;
    // The oldest sample within 100 ms of the release, else the one just before it.
    const Sample& last = samples_.back();
    const Sample* from = nullptr;
    for (auto& s : samples_) {
        // The release itself has age 0 and would match when nothing else does, so it is left out.
        if (&s != &last && last.time - s.time <= 100) {
            from = &s;
            break;
        }
    }
    if (!from && samples_.size() >= 2) {
        from = &samples_[samples_.size() - 2];
    }
    // Equal times would divide by zero; the velocity then stays 0, which shouldGoBack rejects.
    if (from && last.time > from->time) {
        double seconds = (last.time - from->time) / 1000.0;
        pan.velocityX = (last.x - from->x) / seconds;
        pan.velocityY = (last.y - from->y) / seconds;
    }
    samples_.clear();
    return pan;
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
