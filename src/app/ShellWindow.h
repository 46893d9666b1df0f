#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <utility>

namespace lumo {

class ShellViewController;

// The desktop side of the shell's window: its size (fitted to the screen, remembered in the user
// defaults), the application icon, the keyboard shortcuts and the shortcuts window.
namespace ShellWindow {

inline constexpr int minimumWidth = 360;
inline constexpr int minimumHeight = 480;

struct Geometry {
    int width = 0;
    int height = 0;
    bool maximized = false;
};

// The size to open with on a monitor of this size: the remembered one when there is one, cut to
// the monitor, else a desktop default that fits it; never below the minimum.
Geometry initialGeometry(int monitorWidth, int monitorHeight, std::optional<Geometry> remembered);

// What the user defaults remember ("windowWidth", "windowHeight", "windowMaximized").
std::optional<Geometry> remembered();
// Remembers what the person changed since the window opened with opened: the size, the
// maximized state, or both; nothing when they changed neither, so that a size the shell chose for
// one start (cut to a small or scaled monitor) never becomes the size of the next.
void rememberChanges(const Geometry& opened, const Geometry& now);

// Sizes the window before it is shown, keeps its size in the user defaults as it closes, sets
// the icon, and installs the actions with their shortcuts: app.quit (Ctrl+Q), win.close (Ctrl+W),
// win.fullscreen (F11), win.zoom-in / win.zoom-out / win.zoom-reset (Ctrl+plus, Ctrl+minus,
// Ctrl+0), win.open (Ctrl+O) and win.show-help-overlay (Ctrl+?, the shortcuts window).
void install(GtkApplication* app, GtkApplicationWindow* window, ShellViewController& controller);

// The window's current size and state, as remembered.
Geometry current(GtkWindow* window);

} // namespace ShellWindow
} // namespace lumo
