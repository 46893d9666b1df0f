#pragma once

#include <functional>
#include <memory>

namespace lumo {

// The desktop's light or dark preference, as the settings portal gives it (the appearance
// namespace's "color-scheme": 0 none, 1 dark, 2 light), or, without a portal, GNOME's GSettings key
// org.gnome.desktop.interface color-scheme ("default", "prefer-dark", "prefer-light").
enum class ColorScheme { noPreference, dark, light };

// Follows the preference: reads it without waiting (the answer comes on the main loop) and then
// watches it; changed runs on the main thread with each value that differs from the last, the
// first one included. Main thread only.
class ColorSchemeWatch {
public:
    static std::unique_ptr<ColorSchemeWatch> start(std::function<void(ColorScheme)> changed);
    virtual ~ColorSchemeWatch() = default;
    virtual ColorScheme current() const = 0;
};

// Gives GTK's own widgets and dialogs, and the web views (whose prefers-color-scheme follows GTK's
// dark-theme setting), the preference: dark for dark, GTK's default (light) otherwise.
void applyToGtk(ColorScheme scheme);

} // namespace lumo
