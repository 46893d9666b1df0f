#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace lumo {

enum class HapticStyle { light, medium, heavy };

namespace Haptics {

// A desktop has no haptic engine: an impact is a logged event ("haptic light") that observers, such
// as the test automation, can see.
// subject names what the impact marks (a saved file), when there is one.
void impact(HapticStyle style, const std::filesystem::path& subject = {});

const char* name(HapticStyle style);

using Observer = std::function<void(HapticStyle)>;
using SubjectObserver = std::function<void(HapticStyle, const std::filesystem::path& subject)>;
int addObserver(Observer observer);
int addObserver(SubjectObserver observer);
void removeObserver(int token);

} // namespace Haptics
} // namespace lumo
