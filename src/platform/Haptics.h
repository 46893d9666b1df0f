#pragma once

#include <functional>
#include <string>

namespace lumo {

enum class HapticStyle { light, medium, heavy };

namespace Haptics {

// A desktop has no haptic engine: an impact is a logged event ("haptic light") that observers, such
// as the test automation, can see.
void impact(HapticStyle style);

const char* name(HapticStyle style);

using Observer = std::function<void(HapticStyle)>;
int addObserver(Observer observer);
void removeObserver(int token);

} // namespace Haptics
} // namespace lumo
