#pragma once

#include <cstdint>

namespace lumo {

// A time as a rational number of seconds: value / timeScale.
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timeScale = 1;

    double seconds() const { return timeScale > 0 ? double(value) / double(timeScale) : 0.0; }
    // This time expressed in another time scale, rounded to the nearest unit (halves away from
    // zero).
    std::int64_t in(std::int32_t scale) const;
};

} // namespace lumo
