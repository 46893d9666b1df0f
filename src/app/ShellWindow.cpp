/*
 * Prepares the GTK window that hosts the shell and saves its size again when it closes. install
 * drives the work: monitorSize and remembered feed initialGeometry, the result sizes the window,
 * and a copy of it stays with the close handler as the baseline that rememberChanges compares
 * against. The header button, the primary menu and the shortcut table refer to actions by name, so
 * a name changed in one place must change in the addAction calls too. One shortcut table supplies
 * both the accelerators and the text of the shortcuts window. Callbacks that need the controller
 * hold it weakly and do nothing once it is gone.
 */
#include "ShellWindow.h"

#include "ShellViewController.h"
#include "hotupdate/HotUpdate.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace lumo::ShellWindow {
namespace {

// GTK looks this name up in the icon theme; the window, the default for other windows and the
// About dialog share it.
constexpr const char* iconName = "org.lumo.Shell";
// A comfortable editor where the screen allows it.
constexpr int defaultWidth = 1200;
// Not the height used on a smaller screen: initialGeometry cuts both defaults to the room the
// monitor leaves.
constexpr int defaultHeight = 820;

// Reads a stored setting as a whole decimal number. A missing key, other text or a value too large
// for int gives none, so damaged settings count as absent. Negative numbers pass here;
// initialGeometry turns them down.
std::optional<int> number(const std::string& key) {
    auto text = UserDefaults::string(key);
    int value = 0;
    if (!text) {
        return std::nullopt;
    }
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // from_chars stops at the first character it cannot use without reporting an error, so
    // "1200px" would yield 1200; requiring the end of the text rejects it.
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
    // The display keeps ownership of this list, so it is not released here.
    GListModel* monitors = gdk_display_get_monitors(display);
    if (g_list_model_get_n_items(monitors) == 0) {
        return std::nullopt;
    }
    // Unlike the list itself, the item comes with a reference of our own, dropped below once the
    // geometry has been copied out.
    auto* monitor = GDK_MONITOR(g_list_model_get_item(monitors, 0));
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    g_object_unref(monitor);
    return std::pair{area.width, area.height};
}

// One row of the shortcuts window and, when action is set, one accelerator registration. GTK reads
// accels up to a null entry, so the array has room for at most three keys; a fourth would leave no
// terminator.
struct Shortcut {
    // The action the shell runs, or none for a key the page handles itself.
    const char* action;
    // Every key that runs it.
    const char* accels[4];
    // What the shortcuts window shows: one key for each that looks different, so no keypad or
    // layout twin of a key appears beside it.
    const char* shown;
    const char* title; // source text, translated when shown
};

struct ShortcutGroup {
    const char* title;
    std::vector<Shortcut> shortcuts;
};

// Built on the first call and kept for the life of the process, so callers may hold references
// into it. Titles stay as source text and pass through tr when makeShortcutsWindow runs.
const std::vector<ShortcutGroup>& shortcutGroups() {
    // Zoom in also accepts Ctrl with the equals key, since on many layouts plus sits on that key
    // and would otherwise need Shift. Keypad keys have key names of their own and must be listed
    // separately.
    static const std::vector<ShortcutGroup> groups = {
        {trNoop("编辑"),
         {
             // The page's own keys (the editor's key handler), listed here for the person.
             {nullptr, {nullptr}, "<Control>z", trNoop("撤销")},
             {nullptr, {nullptr}, "<Control><Shift>z <Control>y", trNoop("重做")},
             {nullptr, {nullptr}, "backslash", trNoop("按住对比原图")},
             {nullptr, {nullptr}, "<Control>s", trNoop("保存")},
         }},
        {trNoop("视图"),
         {
             {"win.zoom-in",
              {"<Control>plus", "<Control>equal", "<Control>KP_Add", nullptr},
              "<Control>plus",
              trNoop("放大页面")},
             {"win.zoom-out",
              {"<Control>minus", "<Control>KP_Subtract", nullptr},
              "<Control>minus",
              trNoop("缩小页面")},
             {"win.zoom-reset",
              {"<Control>0", "<Control>KP_0", nullptr},
              "<Control>0",
              trNoop("页面实际大小")},
             {"win.fullscreen", {"F11", nullptr}, "F11", trNoop("全屏")},
         }},
        {trNoop("窗口"),
         {
             {"win.open", {"<Control>o", nullptr}, "<Control>o", trNoop("打开照片和视频")},
             {nullptr, {nullptr}, "F10", trNoop("主菜单")},
             {"win.show-help-overlay",
              {"<Control>question", nullptr},
              "<Control>question",
              trNoop("键盘快捷键")},
             {"win.close", {"<Control>w", nullptr}, "<Control>w", trNoop("关闭窗口")},
             {"app.quit", {"<Control>q", nullptr}, "<Control>q", trNoop("退出")},
         }},
    };
    return groups;
}

// Makes text fit for the builder XML. Accelerators are written with angle brackets, which the
// parser would otherwise take for tags. GLib allocates the escaped copy, so it is moved into a
// string and freed here.
std::string escaped(const char* text) {
    char* e = g_markup_escape_text(text, -1);
    std::string s = e;
    g_free(e);
    return s;
}

// Writes the shortcut table out as builder XML and lets GtkBuilder create the widgets. The caller
// owns the returned reference and must release it.
GtkShortcutsWindow* makeShortcutsWindow() {
    std::string ui = "<interface><object class=\"GtkShortcutsWindow\" id=\"help\">"
                     "<property name=\"modal\">1</property>"
                     "<child><object class=\"GtkShortcutsSection\">"
                     "<property name=\"section-name\">shortcuts</property>";
    for (const auto& group : shortcutGroups()) {
        ui += "<child><object class=\"GtkShortcutsGroup\"><property name=\"title\">" +
              escaped(tr(group.title)) + "</property>";
        for (const auto& s : group.shortcuts) {
            // The shown text may hold several accelerators separated by a space, which GTK draws
            // as alternatives: the redo row displays both Ctrl+Shift+Z and Ctrl+Y.
            ui += "<child><object class=\"GtkShortcutsShortcut\"><property name=\"title\">" +
                  escaped(tr(s.title)) + "</property><property name=\"accelerator\">" +
                  escaped(s.shown) + "</property></object></child>";
        }
        ui += "</object></child>";
    }
    ui += "</object></child></object></interface>";
    GtkBuilder* builder = gtk_builder_new_from_string(ui.c_str(), -1);
    // The builder drops its references when released on the next line, so the window needs one of
    // its own first.
    auto* window = GTK_SHORTCUTS_WINDOW(g_object_ref(gtk_builder_get_object(builder, "help")));
    g_object_unref(builder);
    return window;
}

// The primary menu: window-level commands the page no longer shows in the shell.
GMenuModel* primaryMenu() {
    // Each group becomes a section without a label, which GTK sets apart with a separator.
    // Appending makes the menu hold its own reference, so the local one is dropped each time. The
    // finished model's reference passes to the caller. The prefix decides where an action is
    // looked up: "win." in the window, "app." in the application.
    GMenu* menu = g_menu_new();
    GMenu* files = g_menu_new();
    g_menu_append(files, tr("打开…"), "win.open");
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(files));
    g_object_unref(files);
    GMenu* help = g_menu_new();
    g_menu_append(help, tr("键盘快捷键"), "win.show-help-overlay");
    g_menu_append(help, tr("关于 Lumo"), "app.about");
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(help));
    g_object_unref(help);
    GMenu* quit = g_menu_new();
    g_menu_append(quit, tr("退出"), "app.quit");
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(quit));
    g_object_unref(quit);
    return G_MENU_MODEL(menu);
}

// One title row: the window controls, the page's title (the open photo's name), Open, the
// progress of long work and the primary menu. Set as the titlebar, it makes the decorations
// client-side on X11 as on Wayland.
GtkWidget* makeHeaderBar(GtkWidget* progress) {
    GtkWidget* header = gtk_header_bar_new();
    GtkWidget* open = gtk_button_new_with_label(tr("打开"));
    // Binding by action name instead of a click handler makes the button follow the action: it is
    // insensitive until install has added "open" to the window.
    gtk_actionable_set_action_name(GTK_ACTIONABLE(open), "win.open");
    gtk_widget_set_tooltip_text(open, tr("打开照片和视频"));
    gtk_header_bar_pack_start(GTK_HEADER_BAR(header), open);

    GtkWidget* menu = gtk_menu_button_new();
    gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(menu), "open-menu-symbolic");
    GMenuModel* model = primaryMenu();
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(menu), model);
    // The button keeps its own reference to the model, so the one primaryMenu returned is
    // released.
    g_object_unref(model);
    // F10 opens it, as a primary menu does.
    gtk_menu_button_set_primary(GTK_MENU_BUTTON(menu), TRUE);
    gtk_widget_set_tooltip_text(menu, tr("主菜单"));
    // The button shows just an icon, so screen readers need a label from here. The -1 ends the
    // property list.
    gtk_accessible_update_property(GTK_ACCESSIBLE(menu), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   tr("主菜单"), -1);
    // Widgets packed at the end are placed from the edge inwards, so the menu, packed first, stays
    // outermost and the progress indicator sits to its left in a left-to-right layout.
    gtk_header_bar_pack_end(GTK_HEADER_BAR(header), menu);
    // Null until WindowFeedback::wrap has built the indicator; the bar is then made without it and
    // does not gain it later.
    if (progress) {
        gtk_header_bar_pack_end(GTK_HEADER_BAR(header), progress);
    }
    return header;
}

// The window's title follows the page's: the open photo's name, or the editor's name.
void followPageTitle(GtkWindow* window, WebKitWebView* view) {
    // The plus turns the lambda into a plain function pointer, which can be both called directly
    // and cast by G_CALLBACK.
    auto update = +[](WebKitWebView* view, GParamSpec*, gpointer window) {
        const char* title = webkit_web_view_get_title(view);
        gtk_window_set_title(GTK_WINDOW(window), title && *title ? title : "Lumo");
    };
    // The signal reports later changes alone, so the title the page already has, or the fallback
    // name, is applied by hand once.
    update(view, nullptr, window);
    // Connecting through the window object ends the connection when the window goes, so a view
    // that lives longer cannot call back with a dead window.
    g_signal_connect_object(view, "notify::title", G_CALLBACK(update), window, GConnectFlags(0));
}

// Keeps one About dialog for each parent window, stored in the parent's object data. The first
// call builds it; later calls present the same one again.
void showAbout(GtkWindow* parent) {
    if (auto* shown = static_cast<GtkWindow*>(g_object_get_data(G_OBJECT(parent), "lumo-about"))) {
        gtk_window_present(shown);
        return;
    }
    GtkAboutDialog* about = GTK_ABOUT_DIALOG(gtk_about_dialog_new());
    gtk_window_set_transient_for(GTK_WINDOW(about), parent);
    gtk_window_set_modal(GTK_WINDOW(about), TRUE);
    // Closing must hide the dialog, not destroy it, because the pointer stored on the parent is
    // used again at the next call.
    gtk_window_set_hide_on_close(GTK_WINDOW(about), TRUE);
    gtk_about_dialog_set_program_name(about, "Lumo");
    gtk_about_dialog_set_logo_icon_name(about, iconName);
    // Put together when the dialog is built and not refreshed afterwards, as the dialog is reused.
    std::string version =
        std::string(LUMO_VERSION) + " (" + tr("构建 %@", HotUpdate::runningBuild()) + ")";
    gtk_about_dialog_set_version(about, version.c_str());
    gtk_about_dialog_set_comments(about, tr("编辑照片、视频和实况照片"));
    gtk_about_dialog_set_website(about, LUMO_HOME_PAGE);
    gtk_about_dialog_set_website_label(about, tr("主页"));
    gtk_about_dialog_set_copyright(about, "© 2026 The Lumo developers");
    const char* authors[] = {"The Lumo developers", nullptr};
    gtk_about_dialog_set_authors(about, authors);
    // The person model is Google's, under its own licence, installed beside it.
    const char* model[] = {"MediaPipe Selfie Segmentation, Google LLC (Apache-2.0) "
                           "https://www.npmjs.com/package/@mediapipe/selfie_segmentation",
                           nullptr};
    gtk_about_dialog_add_credit_section(about, tr("人像分割模型"), model);
    gtk_about_dialog_set_license_type(about, GTK_LICENSE_CUSTOM);
    std::string license = std::string(tr("Lumo 为专有软件，保留所有权利。")) + "\n\n" +
                          tr("人像分割模型 MediaPipe Selfie Segmentation 由 Google LLC 依 Apache "
                             "License 2.0 授权（https://www.apache.org/licenses/LICENSE-2.0），"
                             "许可证全文随模型一同安装。");
    gtk_about_dialog_set_license(about, license.c_str());
    gtk_about_dialog_set_wrap_license(about, TRUE);
    // Last: the setters above give it a title of GTK's own.
    gtk_window_set_title(GTK_WINDOW(about), tr("关于 Lumo"));
    // Destroying a GTK window releases the toolkit's own reference. The extra one taken here keeps
    // the object valid until the cleanup, which runs when the parent is finalized, has finished
    // with it.
    g_object_set_data_full(G_OBJECT(parent), "lumo-about", g_object_ref(about), [](gpointer about) {
        gtk_window_destroy(GTK_WINDOW(about));
        g_object_unref(about);
    });
    gtk_window_present(GTK_WINDOW(about));
}

// Registers an action without parameter or state that calls run. An action of the same name
// already in the map is replaced, which is what happens to the application's "about" and "quit" if
// install runs for a second window.
void addAction(GActionMap* map, const char* name, std::function<void()> run) {
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    // A C callback takes one pointer, so the function moves to the heap. The signal connection
    // owns it and deletes it when the action is destroyed.
    auto* fn = new std::function<void()>(std::move(run));
    g_signal_connect_data(
        action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
        }),
        fn, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
        GConnectFlags(0));
    g_action_map_add_action(map, G_ACTION(action));
    // The map holds its own reference by now.
    g_object_unref(action);
}

} // namespace

// Chooses a starting size, then limits it to the monitor. On 1280 by 900 the room is 1280 - 64 =
// 1216 by 900 - 90 = 810, so the default 1200 by 820 opens as 1200 by 810, and a remembered 3000
// by 200 as 1216 by 480. The maximized flag passes through unchanged.
Geometry initialGeometry(int monitorWidth, int monitorHeight, std::optional<Geometry> remembered) {
    // Room for panels and window decorations on the monitor.
    int roomWidth = std::max(minimumWidth, monitorWidth - monitorWidth / 20);
    // The room never drops below the minimum, since std::clamp is undefined when its lower bound
    // exceeds the upper. A monitor 500 high leaves 450, which is raised to 480.
    int roomHeight = std::max(minimumHeight, monitorHeight - monitorHeight / 10);
    Geometry g;
    // A zero or negative side discards the remembered geometry as a whole, not just that side.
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

// Needs both numbers, as half a size is of no use. A missing maximized setting reads as false.
std::optional<Geometry> remembered() {
    auto width = number("windowWidth");
    auto height = number("windowHeight");
    if (!width || !height) {
        return std::nullopt;
    }
    return Geometry{*width, *height, UserDefaults::string("windowMaximized") == "true"};
}

void rememberChanges(const Geometry& opened, const Geometry& now) {
    // Width and height are written as a pair, because remembered requires both. With the default
    // cut to 1200 by 810 at opening and the same size at closing, nothing is stored, and a larger
    // monitor can give 820 next time.
    if (now.width != opened.width || now.height != opened.height) {
        UserDefaults::setString("windowWidth", std::to_string(now.width));
        UserDefaults::setString("windowHeight", std::to_string(now.height));
    }
    if (now.maximized != opened.maximized) {
        UserDefaults::setString("windowMaximized", now.maximized ? "true" : "false");
    }
}

// Full screen has no place in Geometry, so a window closed in that state is recorded by its
// default size and maximized state.
Geometry current(GtkWindow* window) {
    Geometry g;
    // While maximised or full screen the default size keeps the size to return to.
    gtk_window_get_default_size(window, &g.width, &g.height);
    g.maximized = gtk_window_is_maximized(window);
    return g;
}

namespace {

// Files dropped on the window open as files given on the command line do, prepared by the shell
// (the web view would hand the page a HEIC it cannot show). Taken before the web view sees them.
void acceptDroppedFiles(GtkWindow* window, ShellViewController& controller) {
    GtkDropTarget* drop = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
    // The capture phase runs from the window down towards the widget under the pointer, so a
    // controller on the window gets the drop ahead of its children.
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(drop), GTK_PHASE_CAPTURE);
    g_signal_connect_data(
        drop, "drop",
        G_CALLBACK(
            +[](GtkDropTarget*, const GValue* value, double, double, gpointer data) -> gboolean {
                // Locking also keeps the controller alive until openFiles returns. If it is gone,
                // FALSE tells GTK the drop was not accepted.
                auto controller = static_cast<std::weak_ptr<ShellViewController>*>(data)->lock();
                if (!controller || !G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) {
                    return FALSE;
                }
                std::vector<std::filesystem::path> files;
                for (GSList* l = static_cast<GSList*>(g_value_get_boxed(value)); l; l = l->next) {
                    // Null for a file without a local path, such as some remote locations; those
                    // are left out. The returned string is ours to free.
                    if (char* path = g_file_get_path(G_FILE(l->data))) {
                        files.emplace_back(path);
                        g_free(path);
                    }
                }
                controller->openFiles(std::move(files));
                return TRUE;
            }),
        new std::weak_ptr<ShellViewController>(controller.weak_from_this()),
        [](gpointer data, GClosure*) {
            delete static_cast<std::weak_ptr<ShellViewController>*>(data);
        },
        GConnectFlags(0));
    // The window takes ownership of the controller, so there is no unref here.
    gtk_widget_add_controller(GTK_WIDGET(window), GTK_EVENT_CONTROLLER(drop));
}

} // namespace

// Call it before the window is shown, because GTK does not accept a new titlebar on a realized
// window. The feedback's wrap must have run for the progress indicator to appear, the web view
// must exist, and the controller must be owned by a shared_ptr, or the weak pointers taken below
// are empty and its actions do nothing.
void install(GtkApplication* app, GtkApplicationWindow* window, ShellViewController& controller) {
    GtkWindow* w = GTK_WINDOW(window);
    // Without a display or monitor, 1280 by 900 stands in, which opens a default window at 1200 by
    // 810.
    auto monitor = monitorSize().value_or(std::pair{1280, 900});
    Geometry g = initialGeometry(monitor.first, monitor.second, remembered());
    gtk_window_set_default_size(w, g.width, g.height);
    // Keeps the window from being dragged below the limits that initialGeometry applies.
    gtk_widget_set_size_request(GTK_WIDGET(w), minimumWidth, minimumHeight);
    if (g.maximized) {
        // The default size is set first so that leaving the maximized state returns to it.
        gtk_window_maximize(w);
    }
    gtk_window_set_titlebar(w, makeHeaderBar(controller.feedback().progressWidget()));
    followPageTitle(w, controller.web()->view());
    gtk_window_set_icon_name(w, iconName);
    gtk_window_set_default_icon_name(iconName);
    // Runs while the window still exists and its size can be read. Returning FALSE lets GTK go on
    // and close it. The copy of g is the size after cutting, so just what the person changed
    // counts as a difference; it is deleted with the connection.
    g_signal_connect_data(
        w, "close-request", G_CALLBACK(+[](GtkWindow* window, gpointer opened) -> gboolean {
            rememberChanges(*static_cast<Geometry*>(opened), current(window));
            return FALSE;
        }),
        new Geometry(g), [](gpointer opened, GClosure*) { delete static_cast<Geometry*>(opened); },
        GConnectFlags(0));

    acceptDroppedFiles(w, controller);

    auto* actions = G_ACTION_MAP(window);
    std::weak_ptr<ShellViewController> weak = controller.weak_from_this();
    // Wraps a plain function so that it runs with a locked controller, or not at all once the
    // controller is gone.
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
    // Plain pointers suffice here: the window's own action map holds the action, and a strong
    // reference to the window would form a cycle that keeps it alive.
    addAction(actions, "fullscreen", [w] {
        if (gtk_window_is_fullscreen(w)) {
            gtk_window_unfullscreen(w);
        } else {
            gtk_window_fullscreen(w);
        }
    });
    // Closing goes through close-request, which saves the size; destroying the window directly
    // would skip that.
    addAction(actions, "close", [w] { gtk_window_close(w); });
    // Does nothing when the application has no active window, as the dialog is stored on its
    // parent.
    addAction(G_ACTION_MAP(app), "about", [app] {
        if (GtkWindow* active = gtk_application_get_active_window(app)) {
            showAbout(active);
        }
    });
    addAction(G_ACTION_MAP(app), "quit", [app] {
        // Quitting closes the window as Ctrl+W would, so its size is remembered.
        for (GList* l = gtk_application_get_windows(app); l;) {
            // Read before closing, since closing can take the window off the list and free this
            // node.
            GList* next = l->next;
            gtk_window_close(GTK_WINDOW(l->data));
            l = next;
        }
        // Ends the main loop without asking windows to close, so it has to come after the loop
        // above.
        g_application_quit(G_APPLICATION(app));
    });
    // The shortcuts window is built (from its builder text) when first asked for, not before the
    // first page load. With this action in place GTK does not add its own show-help-overlay.
    addAction(actions, "show-help-overlay", [window] {
        GtkShortcutsWindow* help = gtk_application_window_get_help_overlay(window);
        if (!help) {
            help = makeShortcutsWindow();
            gtk_application_window_set_help_overlay(window, help);
            // The application window now holds its own reference; this releases the one
            // makeShortcutsWindow returned.
            g_object_unref(help);
        }
        gtk_window_present(GTK_WINDOW(help));
    });
    for (const auto& group : shortcutGroups()) {
        for (const auto& s : group.shortcuts) {
            // Rows without an action are there to be read: their keys are handled by the page or,
            // for F10, by the menu button.
            if (s.action) {
                gtk_application_set_accels_for_action(app, s.action, s.accels);
            }
        }
    }
}

} // namespace lumo::ShellWindow
