/*
 * Fits the shell's window to the monitor, stores its size between runs and gives it its actions
 * and keys. At start, install reads the stored geometry, cuts it to the monitor and applies it
 * before the actions are added; when the window closes, its size is read back and written for the
 * next start. One table of shortcuts feeds both the keys GTK listens for and the help window, so
 * the two agree. Actions that concern the page hold the controller weakly and do nothing once it
 * is gone.
 */
#include "ShellWindow.h"

#include "ShellViewController.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <charconv>

namespace lumo::ShellWindow {
namespace {

constexpr const char* iconName = "org.lumo.Shell";
// A comfortable editor where the screen allows it.
constexpr int defaultWidth = 1200;
constexpr int defaultHeight = 820;

// Reads a stored whole number, or none when the key is missing or its text is not entirely a
// number that fits an int.
std::optional<int> number(const std::string& key) {
    auto text = UserDefaults::string(key);
    int value = 0;
    if (!text) {
        return std::nullopt;
    }
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // Parsing stops at the first character that is no digit, so the end is checked too: "1200"
    // gives 1200, while "1200px", an empty text or an overflowing value gives none.
    if (ec != std::errc() || end != text->data() + text->size()) {
        return std::nullopt;
    }
    return value;
}

// The first monitor's size, or none before there is a display.
std::optional<std::pair<int, int>> monitorSize() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) {
        return std::nullopt;
    }
    GListModel* monitors = gdk_display_get_monitors(display);
    if (g_list_model_get_n_items(monitors) == 0) {
        return std::nullopt;
    }
    // The list model hands out a new reference, which is released once the geometry has been
    // copied into area.
    auto* monitor = GDK_MONITOR(g_list_model_get_item(monitors, 0));
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    g_object_unref(monitor);
    return std::pair{area.width, area.height};
}

// One row of the table. The accels list ends with a null, as GTK and the loop in
// makeShortcutsWindow expect, which leaves room for three keys.
struct Shortcut {
    const char* action;
    const char* accels[4];
    const char* title; // source text, translated when shown
};

// Each name after "win." or "app." must match an action that install adds to the window or the
// application, otherwise its keys do nothing.
const Shortcut shortcuts[] = {
    {"win.open", {"<Control>o", nullptr}, trNoop("打开照片和视频")},
    {"win.zoom-in",
     {"<Control>plus", "<Control>equal", "<Control>KP_Add", nullptr},
     trNoop("放大页面")},
    {"win.zoom-out", {"<Control>minus", "<Control>KP_Subtract", nullptr}, trNoop("缩小页面")},
    {"win.zoom-reset", {"<Control>0", "<Control>KP_0", nullptr}, trNoop("页面实际大小")},
    {"win.fullscreen", {"F11", nullptr}, trNoop("全屏")},
    {"win.show-help-overlay", {"<Control>question", nullptr}, trNoop("键盘快捷键")},
    {"win.close", {"<Control>w", nullptr}, trNoop("关闭窗口")},
    {"app.quit", {"<Control>q", nullptr}, trNoop("退出")},
};

// Makes text fit for the builder XML. Accelerators need it as much as titles do: "<Control>o"
// would otherwise be read as a tag and becomes "&lt;Control&gt;o".
std::string escaped(const char* text) {
    char* e = g_markup_escape_text(text, -1);
    std::string s = e;
    g_free(e);
    return s;
}

// Builds the help window from the table. The caller receives a reference of its own and must drop
// it.
GtkShortcutsWindow* makeShortcutsWindow() {
    std::string ui = "<interface><object class=\"GtkShortcutsWindow\" id=\"help\">"
                     "<property name=\"modal\">1</property>"
                     "<child><object class=\"GtkShortcutsSection\">"
                     "<property name=\"section-name\">shortcuts</property>"
                     "<child><object class=\"GtkShortcutsGroup\"><property name=\"title\">" +
                     escaped(tr("常规")) + "</property>";
    for (const auto& s : shortcuts) {
        std::string accels;
        // All keys of one action go into a single property, separated by spaces, so zooming in is
        // one row with three alternatives.
        for (const char* const* a = s.accels; *a; ++a) {
            accels += (accels.empty() ? "" : " ") + escaped(*a);
        }
        ui += "<child><object class=\"GtkShortcutsShortcut\"><property name=\"title\">" +
              escaped(tr(s.title)) + "</property><property name=\"accelerator\">" + accels +
              "</property></object></child>";
    }
    ui += "</object></child></object></child></object></interface>";
    GtkBuilder* builder = gtk_builder_new_from_string(ui.c_str(), -1);
    // The builder only lends the object, so a reference is taken before the builder is released.
    auto* window = GTK_SHORTCUTS_WINDOW(g_object_ref(gtk_builder_get_object(builder, "help")));
    g_object_unref(builder);
    return window;
}

// Adds an action without a parameter that calls run. The function is copied to the heap because
// the signal carries only a pointer; the closure's destroy callback deletes it when the handler
// goes away. The map keeps its own reference to the action.
void addAction(GActionMap* map, const char* name, std::function<void()> run) {
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    auto* fn = new std::function<void()>(std::move(run));
    g_signal_connect_data(
        action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
        }),
        fn, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
        GConnectFlags(0));
    g_action_map_add_action(map, G_ACTION(action));
    g_object_unref(action);
}

} // namespace

Geometry initialGeometry(int monitorWidth, int monitorHeight, std::optional<Geometry> remembered) {
    // Room for panels and window decorations on the monitor.
    int roomWidth = std::max(minimumWidth, monitorWidth - monitorWidth / 20);
    // The lower bound also keeps the clamps below valid, since std::clamp needs its minimum not to
    // exceed its maximum. On a 1280 by 900 monitor the room is 1216 by 810, so the default 1200 by
    // 820 opens as 1200 by 810.
    int roomHeight = std::max(minimumHeight, monitorHeight - monitorHeight / 10);
    Geometry g;
    // A remembered size that is zero or negative is dropped as a whole, its maximized flag
    // included.
    if (remembered && remembered->width > 0 && remembered->height > 0) {
        g = *remembered;
    } else {
        g.width = defaultWidth;
        g.height = defaultHeight;
    }
    g.width = std::clamp(g.width, minimumWidth, roomWidth);
    g.height = std::clamp(g.height, minimumHeight, roomHeight);
    return g;
}

std::optional<Geometry> remembered() {
    auto width = number("windowWidth");
    auto height = number("windowHeight");
    // Half a size is no use, so both numbers must be readable. A missing "windowMaximized" merely
    // counts as not maximized.
    if (!width || !height) {
        return std::nullopt;
    }
    return Geometry{*width, *height, UserDefaults::string("windowMaximized") == "true"};
}

void remember(const Geometry& g) {
    UserDefaults::setString("windowWidth", std::to_string(g.width));
    UserDefaults::setString("windowHeight", std::to_string(g.height));
    UserDefaults::setString("windowMaximized", g.maximized ? "true" : "false");
}

Geometry current(GtkWindow* window) {
    Geometry g;
    // While maximised or full screen the default size keeps the size to return to.
    gtk_window_get_default_size(window, &g.width, &g.height);
    g.maximized = gtk_window_is_maximized(window);
    return g;
}

void install(GtkApplication* app, GtkApplicationWindow* window, ShellViewController& controller) {
    GtkWindow* w = GTK_WINDOW(window);
    auto monitor = monitorSize().value_or(std::pair{1280, 900});
    Geometry g = initialGeometry(monitor.first, monitor.second, remembered());
    // Set before maximizing, so that the window has a normal size to return to.
    gtk_window_set_default_size(w, g.width, g.height);
    gtk_widget_set_size_request(GTK_WIDGET(w), minimumWidth, minimumHeight);
    if (g.maximized) {
        gtk_window_maximize(w);
    }
    gtk_window_set_icon_name(w, iconName);
    gtk_window_set_default_icon_name(iconName);
    g_signal_connect(w, "close-request", G_CALLBACK(+[](GtkWindow* window, gpointer) -> gboolean {
                         remember(current(window));
                         // FALSE lets the close go on after the size is stored.
                         return FALSE;
                     }),
                     nullptr);

    auto* actions = G_ACTION_MAP(window);
    // The controller must already be held by a shared_ptr here; otherwise this pointer is empty
    // and the page actions do nothing.
    std::weak_ptr<ShellViewController> weak = controller.weak_from_this();
    auto withController = [weak](void (*fn)(ShellViewController&)) {
        return [weak, fn] {
            if (auto c = weak.lock()) {
                fn(*c);
            }
        };
    };
    addAction(actions, "open", withController([](ShellViewController& c) { c.pickPhotos(); }));
    addAction(actions, "zoom-in", withController([](ShellViewController& c) { c.zoom(1); }));
    addAction(actions, "zoom-out", withController([](ShellViewController& c) { c.zoom(-1); }));
    addAction(actions, "zoom-reset", withController([](ShellViewController& c) { c.zoom(0); }));
    addAction(actions, "fullscreen", [w] {
        if (gtk_window_is_fullscreen(w)) {
            gtk_window_unfullscreen(w);
        } else {
            gtk_window_fullscreen(w);
        }
    });
    addAction(actions, "close", [w] { gtk_window_close(w); });
    addAction(G_ACTION_MAP(app), "quit", [app] {
        // Quitting closes the window as Ctrl+W would, so its size is remembered.
        for (GList* l = gtk_application_get_windows(app); l;) {
            // Read before the close, which can take the window out of the application's list and
            // free this node.
            GList* next = l->next;
            gtk_window_close(GTK_WINDOW(l->data));
            l = next;
        }
        // Comes last because quitting ends the main loop without asking the windows to close, and
        // their sizes are stored in the close handler.
        g_application_quit(G_APPLICATION(app));
    });
    // The shortcuts window is built (from its builder text) when first asked for, not before the
    // first page load. With this action in place GTK does not add its own show-help-overlay.
    addAction(actions, "show-help-overlay", [window] {
        GtkShortcutsWindow* help = gtk_application_window_get_help_overlay(window);
        if (!help) {
            help = makeShortcutsWindow();
            gtk_application_window_set_help_overlay(window, help);
            // The application window holds its own reference, so the one from makeShortcutsWindow
            // is dropped; later requests find this same window.
            g_object_unref(help);
        }
        gtk_window_present(GTK_WINDOW(help));
    });
    for (const auto& s : shortcuts) {
        gtk_application_set_accels_for_action(app, s.action, s.accels);
    }
}

} // namespace lumo::ShellWindow
