#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo {

// The back gesture: a pan from the left edge of the web view, in its coordinates (points).
struct EdgePan {
    enum class State { began, changed, ended, cancelled, failed };
    State state = State::ended;
    double translationX = 0;
    double translationY = 0;
    double velocityX = 0; // points per second
    double velocityY = 0;
};

namespace BackGesture {

// How far from the left edge a pan may start to count as the back gesture.
inline constexpr double edgeWidth = 20;

// A finished pan goes back when it moved more than 55 to the right, less than 120 down (upward
// movement always passes) and was faster than 220 per second to the right.
bool shouldGoBack(const EdgePan& pan);

// Asks the page to go back one level itself; true when it did.
inline constexpr std::string_view pageBackExpression =
    "(function(){try{return !!(window.__lumoNativeBack && "
    "window.__lumoNativeBack());}catch(e){return false;}})()";

} // namespace BackGesture

// Follows one pointer or touch from press to release and measures it as a pan: translation from
// the press, velocity over the last 100 ms before the release (as a touch screen's pan does).
// Positions in web-view points, times in milliseconds.
class PanTracker {
public:
    // True when the press starts close enough to the left edge to be followed.
    bool begin(double x, double y, std::uint32_t time);
    void move(double x, double y, std::uint32_t time);
    // The finished pan; none when no pan was being followed.
    std::optional<EdgePan> end(double x, double y, std::uint32_t time);
    void cancel() { active_ = false; }
    bool active() const { return active_; }

private:
    struct Sample {
        double x, y;
        std::uint32_t time;
    };
    bool active_ = false;
    double startX_ = 0, startY_ = 0;
    std::vector<Sample> samples_;
};

namespace LinkPolicy {

// The scheme of an address as written before its first ":", or none when it has none.
std::optional<std::string> scheme(std::string_view url);

// True when a navigation leaves the web view for the system's handler: only a link the user
// followed to an "http" or "https" address. Everything else (the page's own files, script-driven
// loads, forms, reloads, history moves, other schemes) stays in the web view.
bool opensExternally(const std::optional<std::string>& url, bool linkActivated);

} // namespace LinkPolicy
} // namespace lumo
