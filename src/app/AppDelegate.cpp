#include "AppDelegate.h"

#include "Automation.h"
#include "MediaModule.h"
#include "RemoteFiles.h"
#include "ShellViewController.h"
#include "ShellWindow.h"
#include "hotupdate/HotUpdate.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "platform/WorkerPool.h"
#include "platform/share/FileActions.h"
#include "platform/ui/ColorScheme.h"
#include "platform/ui/GtkPresenter.h"
#include "platform/ui/ScriptedPresenter.h"
#include "platform/ui/UrlOpener.h"
#include "save/SaveSession.h"

#include <cstring>
#include <vector>

namespace lumo {
namespace {

// Also the id of a non-unique instance started without one, and the value that usage prints.
constexpr const char* defaultApplicationId = "org.lumo.Shell";

void installStyle() {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    "window.lumo-shell, .lumo-root { background-color: "
                                    "rgb(8, 8, 10); }"
                                    ".lumo-light .lumo-root { background-color: "
                                    "rgb(244, 244, 246); }",
                                    -1);
    gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

// True when every pixel of the texture has one colour: the window shows nothing but its background
// yet (the web process paints after the load event, later when the machine is busy).
bool isUniform(GdkTexture* texture) {
    int width = gdk_texture_get_width(texture);
    int height = gdk_texture_get_height(texture);
    // Four bytes per pixel and no padding between rows: 1200 by 800 takes 3,840,000 bytes. The
    // cast stands on the first factor so that the whole product is computed in std::size_t and not
    // in int.
    std::vector<guchar> pixels(std::size_t(width) * height * 4);
    gdk_texture_download(texture, pixels.data(), std::size_t(width) * 4);
    // Pixel 0 is the reference, so the comparison starts at the second one; a texture of a single
    // pixel counts as uniform.
    for (std::size_t i = 4; i < pixels.size(); i += 4) {
        if (std::memcmp(&pixels[i], &pixels[0], 4) != 0) {
            return false;
        }
    }
    return true;
}

// Where widget is drawn in target's coordinates, and whether it is on screen.
JsonValue boundsIn(GtkWidget* widget, GtkWidget* target) {
    graphene_rect_t r;
    if (!widget || !gtk_widget_get_mapped(widget) ||
        !gtk_widget_compute_bounds(widget, target, &r)) {
        return {{"mapped", false}};
    }
    return {{"mapped", true},
            {"x", r.origin.x},
            {"y", r.origin.y},
            {"width", r.size.width},
            {"height", r.size.height}};
}

// What a shortcuts window's sections list: [{group, title, accelerator}], in their order (its
// search page holds copies).
void shortcutsOf(GtkWidget* widget, std::string group, JsonValue& list, bool inSection = false) {
    if (!widget) {
        return;
    }
    inSection = inSection || GTK_IS_SHORTCUTS_SECTION(widget);
    if (inSection && GTK_IS_SHORTCUTS_GROUP(widget)) {
        char* title = nullptr;
        g_object_get(widget, "title", &title, nullptr);
        group = title ? title : "";
        g_free(title);
    } else if (inSection && GTK_IS_SHORTCUTS_SHORTCUT(widget)) {
        char *title = nullptr, *accelerator = nullptr;
        g_object_get(widget, "title", &title, "accelerator", &accelerator, nullptr);
        list.push_back({{"group", group},
                        {"title", title ? title : ""},
                        {"accelerator", accelerator ? accelerator : ""}});
        g_free(title);
        g_free(accelerator);
    }
    for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c)) {
        shortcutsOf(c, group, list, inSection);
    }
}

// Whether GTK draws its dark style.
bool preferDark() {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark;
}

// Where the window's content starts on its surface (the client-side frame around it): [x, y].
JsonValue frameOf(GtkWindow* window) {
    double x = 0, y = 0;
    gtk_native_get_surface_transform(GTK_NATIVE(window), &x, &y);
    return JsonValue::array({x, y});
}

// The texts of every label and text view below widget, shown or not.
void labelTexts(GtkWidget* widget, JsonValue& texts) {
    if (!widget) {
        return;
    }
    if (GTK_IS_LABEL(widget)) {
        texts.push_back(gtk_label_get_text(GTK_LABEL(widget)));
    } else if (GTK_IS_TEXT_VIEW(widget)) {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
        GtkTextIter start, end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
        texts.push_back(text);
        g_free(text);
    }
    for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c)) {
        labelTexts(c, texts);
    }
}

// The first widget of that type at or below widget.
GtkWidget* findWidget(GtkWidget* widget, GType type) {
    if (!widget || G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) {
        return widget;
    }
    for (GtkWidget* c = gtk_widget_get_first_child(widget); c; c = gtk_widget_get_next_sibling(c)) {
        if (GtkWidget* found = findWidget(c, type)) {
            return found;
        }
    }
    return nullptr;
}

// The items of a menu, its sections flattened: {label, action}.
void menuItems(GMenuModel* model, JsonValue& items) {
    for (int i = 0; model && i < g_menu_model_get_n_items(model); ++i) {
        if (GMenuModel* section = g_menu_model_get_item_link(model, i, G_MENU_LINK_SECTION)) {
            menuItems(section, items);
            g_object_unref(section);
            continue;
        }
        char *label = nullptr, *action = nullptr;
        g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
        g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_ACTION, "s", &action);
        items.push_back({{"label", label ? label : ""}, {"action", action ? action : ""}});
        g_free(label);
        g_free(action);
    }
}

// Only blank leads to another attempt in saveScreenshot; saved and failed both end the
// application.
enum class Shot { saved, blank, failed };

// Draws the widget tree into a texture with the window's own renderer instead of reading the
// screen. With acceptBlank set, a picture of one colour is saved like any other, so the result is
// then never blank.
Shot saveWindowPng(GtkWindow* window, const std::filesystem::path& file, bool acceptBlank) {
    GtkWidget* widget = GTK_WIDGET(window);
    int width = gtk_widget_get_width(widget);
    int height = gtk_widget_get_height(widget);
    GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window));
    // A window that is not realized has no renderer, and one without a size has nothing to draw.
    if (width <= 0 || height <= 0 || !renderer) {
        return Shot::failed;
    }
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width, height);
    // This call consumes the snapshot, so there is no unref for it; the node is null when nothing
    // was drawn.
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    g_object_unref(paintable);
    if (!node) {
        return Shot::failed;
    }
    // The viewport is measured in the widget's own units, so a window of 1200 by 800 gives a PNG
    // of that many pixels, whatever the scale of the display.
    graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
    gsk_render_node_unref(node);
    if (!texture) {
        return Shot::failed;
    }
    if (!acceptBlank && isUniform(texture)) {
        g_object_unref(texture);
        return Shot::blank;
    }
    bool ok = gdk_texture_save_to_png(texture, file.c_str());
    g_object_unref(texture);
    return ok ? Shot::saved : Shot::failed;
}

} // namespace

void LaunchOptions::addTo(GApplication* app) {
    // Without arg_data GApplication keeps the values in the dictionary that read() gets.
    static const GOptionEntry entries[] = {
        {"version", 0, 0, G_OPTION_ARG_NONE, nullptr, "Show the version and exit", nullptr},
        {"resources", 0, 0, G_OPTION_ARG_FILENAME, nullptr, "Run the page in DIR (its index.html)",
         "DIR"},
        {"screenshot", 0, 0, G_OPTION_ARG_FILENAME, nullptr,
         "Save a PNG of the window once the page has loaded, then quit", "FILE"},
        {"application-id", 0, 0, G_OPTION_ARG_STRING, nullptr, "Register under ID", "ID"},
        {"display", 0, 0, G_OPTION_ARG_STRING, nullptr, "The X display or Wayland socket to use",
         "DISPLAY"},
        // For the project's own tests (tests/e2e/README.md), not for people.
        {"automation-fd", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_INT, nullptr, nullptr, "N"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    g_application_add_main_option_entries(app, entries);
    g_application_set_option_context_parameter_string(app, "[FILE…]");
    g_application_set_option_context_summary(
        app, "Opens the Lumo photo editor. FILEs (paths or addresses) open in the editor, in\n"
             "the window that is already open when Lumo runs.");
}

Result<LaunchOptions> LaunchOptions::read(GVariantDict* parsed) {
    LaunchOptions options;
    gboolean flag = FALSE;
    options.version = g_variant_dict_lookup(parsed, "version", "b", &flag) && flag;
    const char* text = nullptr;
    if (g_variant_dict_lookup(parsed, "resources", "^&ay", &text)) {
        if (!*text) {
            return Error{"--resources needs a folder"};
        }
        options.resources = text;
    }
    if (g_variant_dict_lookup(parsed, "screenshot", "^&ay", &text)) {
        if (!*text) {
            return Error{"--screenshot needs a file"};
        }
        options.screenshot = text;
    }
    if (g_variant_dict_lookup(parsed, "application-id", "&s", &text)) {
        if (!g_application_id_is_valid(text)) {
            return Error{std::string("not a valid application id: ") + text};
        }
        options.applicationId = text;
    }
    if (g_variant_dict_lookup(parsed, "display", "&s", &text)) {
        if (!*text) {
            return Error{"--display needs a display name"};
        }
        options.display = text;
    }
    gint32 fd = -1;
    if (g_variant_dict_lookup(parsed, "automation-fd", "i", &fd)) {
        if (fd < 0) {
            return Error{"bad automation descriptor: " + std::to_string(fd)};
        }
        options.automationFd = fd;
    }
    return options;
}

AppDelegate::AppDelegate() = default;

// The automation goes before the controller, as in run, and the application object goes last.
// After a completed run both resets find nothing left to do.
AppDelegate::~AppDelegate() {
    automation_.reset();
    controller_.reset();
    if (app_) {
        g_object_unref(app_);
    }
}

int AppDelegate::run(int argc, char** argv) {
    MainQueue::markMainThread();
    // The id and the uniqueness follow the options, which are read before the application
    // registers; GApplication parses them together with its own.
    app_ = gtk_application_new(defaultApplicationId, G_APPLICATION_HANDLES_OPEN);
    LaunchOptions::addTo(G_APPLICATION(app_));
    g_signal_connect(app_, "handle-local-options",
                     G_CALLBACK(+[](GApplication*, GVariantDict* parsed, gpointer self) {
                         return static_cast<AppDelegate*>(self)->handleLocalOptions(parsed);
                     }),
                     this);
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                         auto* d = static_cast<AppDelegate*>(self);
                         if (d->window) {
                             gtk_window_present(d->window);
                         } else if (!d->didFinishLaunching()) {
                             d->status_ = 1;
                             g_application_quit(G_APPLICATION(d->app_));
                         }
                     }),
                     this);
    g_signal_connect(
        app_, "open",
        G_CALLBACK(+[](GApplication*, GFile** files, int count, const char*, gpointer self) {
            static_cast<AppDelegate*>(self)->open(files, count);
        }),
        this);
    int status = g_application_run(G_APPLICATION(app_), argc, argv);
    // Drop the web view and the automation while the loop's objects still exist.
    automation_.reset();
    controller_.reset();
    return status ? status : status_;
}

int AppDelegate::handleLocalOptions(GVariantDict* parsed) {
    auto options = LaunchOptions::read(parsed);
    if (!options) {
        g_printerr("lumo: %s\n", options.error().c_str());
        return 2;
    }
    if (options->version) {
        g_print("lumo %s (build %s)\n", LUMO_VERSION, HotUpdate::runningBuild().c_str());
        return 0;
    }
    options_ = std::move(*options);
    if (options_.display) {
        // Opened before GTK starts, it becomes the display GTK uses.
        GdkDisplay* display = gdk_display_open(options_.display->c_str());
        if (!display) {
            g_printerr("lumo: cannot open display %s\n", options_.display->c_str());
            return 1;
        }
        gdk_display_manager_set_default_display(gdk_display_manager_get(), display);
        // The web process and the programs the shell starts open their own: the same one.
        bool x11 = G_TYPE_CHECK_INSTANCE_TYPE(display, g_type_from_name("GdkX11Display"));
        g_setenv(x11 ? "DISPLAY" : "WAYLAND_DISPLAY", gdk_display_get_name(display), TRUE);
        g_unsetenv(x11 ? "WAYLAND_DISPLAY" : "DISPLAY");
        g_setenv("GDK_BACKEND", x11 ? "x11" : "wayland", TRUE);
    }
    if (options_.resources) {
        Paths::setResources(*options_.resources);
    }
    if (options_.applicationId) {
        g_application_set_application_id(G_APPLICATION(app_), options_.applicationId->c_str());
    }
    // Under automation several shells run side by side (parallel tests), each its own instance
    // unless the test names one. GApplication's own options (--gapplication-service) have set
    // their flags already.
    if (!options_.applicationId && (options_.automationFd || options_.screenshot)) {
        g_application_set_flags(G_APPLICATION(app_),
                                GApplicationFlags(g_application_get_flags(G_APPLICATION(app_)) |
                                                  G_APPLICATION_NON_UNIQUE));
    }
    return -1;
}

void AppDelegate::open(GFile** files, int count) {
    if (!window && !didFinishLaunching()) {
        status_ = 1;
        g_application_quit(G_APPLICATION(app_));
        return;
    }
    gtk_window_present(window);
    std::vector<std::filesystem::path> paths;
    std::vector<std::string> remote;
    for (int i = 0; i < count; ++i) {
        // A local file, or one the desktop mounted (its path under GVfs's FUSE folder).
        if (char* path = g_file_get_path(files[i])) {
            paths.emplace_back(path);
            g_free(path);
        } else {
            char* uri = g_file_get_uri(files[i]);
            remote.emplace_back(uri);
            g_free(uri);
        }
    }
    controller_->openFiles(std::move(paths));
    // Other addresses are read through GIO; those it cannot read are named in one alert.
    RemoteFiles::fetch(std::move(remote), [weak = std::weak_ptr(controller_)](
                                              std::vector<std::filesystem::path> copies,
                                              std::vector<RemoteFiles::Failure> failures) {
        auto controller = weak.lock();
        if (!controller) {
            return;
        }
        controller->openFiles(std::move(copies));
        if (!failures.empty()) {
            std::string message;
            for (const auto& f : failures) {
                message += (message.empty() ? "" : "\n") + tr("无法读取“%@”", f.address) +
                           (f.reason.empty() ? "" : "：" + f.reason);
            }
            controller->showAlert(tr("无法打开文件"), message);
        }
    });
}

bool AppDelegate::didFinishLaunching() {
    installStyle();
    window = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(window, "Lumo");
    gtk_widget_add_css_class(GTK_WIDGET(window), "lumo-shell");

    std::shared_ptr<Presenter> presenter;
    std::shared_ptr<ScriptedPresenter> scripted;
    std::shared_ptr<GtkPresenter> people;
    std::shared_ptr<UrlOpener> opener;
    if (options_.automationFd) {
        scripted = std::make_shared<ScriptedPresenter>();
        presenter = scripted;
        opener = UrlOpener::recording([](const std::string& uri) {
            if (auto* a = Automation::current()) {
                a->emit({{"event", "openURL"}, {"url", uri}});
            }
        });
    } else {
        auto gtkPresenter = std::make_shared<GtkPresenter>(window);
        people = gtkPresenter;
        presenter = gtkPresenter;
        opener = UrlOpener::system();
    }

    controller_ = std::make_shared<ShellViewController>(presenter, opener);
    // What earlier runs left in the temporary folder for over a day goes, as a phone purges an
    // application's temporary files, and so do the parts of saves a crash cut short: on the
    // worker pool, whose threads start after the first load.
    controller_->afterFirstLoad([] {
        WorkerPool::async([] {
            Paths::removeStaleTemporaryFiles();
            SaveSession::removeLeftovers();
        });
    });
    if (options_.automationFd) {
        automation_ =
            Automation::start(*options_.automationFd, G_APPLICATION(app_), controller_, scripted);
        if (!automation_) {
            return false;
        }
        controller_->addPageLoadedObserver([](const std::string& uri) {
            if (auto* a = Automation::current()) {
                a->emit({{"event", "loaded"}, {"url", uri}});
            }
        });
    }
    if (automation_) {
        // The photo library's commands are served by the media module, loaded by the first one.
        for (const char* name : {"photoLibrary"}) {
            automation_->addCommand(
                name, [name](const JsonValue& request, Automation::Reply reply) {
                    auto* media = MediaModule::get();
                    if (!media || !media->libraryCommand(name, request, reply)) {
                        reply({{"ok", false}});
                    }
                });
        }
    }
    if (options_.screenshot) {
        controller_->addPageLoadedObserver([this](const std::string&) { saveScreenshotSoon(); });
    }
    if (automation_) {
        controller_->feedback().noticeSeconds = 0;
        controller_->feedback().onEvent = [](const JsonValue& event) {
            if (auto* a = Automation::current()) {
                a->emit(event);
            }
        };
        // The test sees what a button would start; "noticeAction" with "saveCopy" makes the
        // copy itself, to the place the test names.
        controller_->feedback().onAction = [](WindowFeedback::NoticeAction action,
                                              const std::filesystem::path& file) {
            static const char* events[] = {"showFile", "openWith", "saveCopy"};
            if (auto* a = Automation::current()) {
                a->emit({{"event", events[int(action)]}, {"path", file.string()}});
            }
        };
    } else {
        controller_->feedback().onAction = [weak = std::weak_ptr<GtkPresenter>(people)](
                                               WindowFeedback::NoticeAction action,
                                               const std::filesystem::path& file) {
            auto presenter = weak.lock();
            if (!presenter) {
                return;
            }
            switch (action) {
            case WindowFeedback::NoticeAction::showInFolder:
                FileActions::showInFileManager(file);
                break;
            case WindowFeedback::NoticeAction::openWith:
                presenter->presentWindow(FileActions::openWithChooser(presenter->parent(), file));
                break;
            case WindowFeedback::NoticeAction::saveCopy: {
                GtkNativeDialog* chooser = FileActions::saveCopyChooser(
                    presenter->parent(), file, [weak](Result<> copied) {
                        auto p = weak.lock();
                        if (p && !copied) {
                            p->presentAlert(Alert::notice(tr("副本没有存储"), copied.error()));
                        }
                    });
                if (!presenter->presentNative(chooser)) {
                    g_object_unref(chooser);
                }
                break;
            }
            }
        };
    }
    controller_->viewDidLoad();
    // GTK's dialogs and the page (its prefers-color-scheme) take the desktop's light or dark
    // style together, and follow it when it changes.
    colorScheme_ = ColorSchemeWatch::start([weak = std::weak_ptr(controller_)](ColorScheme scheme) {
        applyToGtk(scheme);
        if (auto controller = weak.lock()) {
            controller->setDark(scheme == ColorScheme::dark);
        }
    });
    ShellWindow::install(app_, GTK_APPLICATION_WINDOW(window), *controller_);
    if (automation_) {
        addWindowCommands(*automation_);
    }
    gtk_window_set_child(window, controller_->view());
    gtk_window_present(window);
    if (automation_) {
        automation_->emit({{"event", "ready"}, {"pid", static_cast<int>(getpid())}});
    }
    return true;
}

void AppDelegate::addWindowCommands(Automation& automation) {
    // "window": the window's size and state, the page zoom and the shortcuts of each action.
    automation.addCommand("window", [this](const JsonValue&, Automation::Reply reply) {
        auto g = ShellWindow::current(window);
        int minWidth = 0, minHeight = 0;
        gtk_widget_get_size_request(GTK_WIDGET(window), &minWidth, &minHeight);
        JsonValue accels = JsonValue::object();
        for (char **actions = gtk_application_list_action_descriptions(app_), **a = actions; *a;
             ++a) {
            JsonValue keys = JsonValue::array();
            char** list = gtk_application_get_accels_for_action(app_, *a);
            for (char** k = list; *k; ++k) {
                keys.push_back(*k);
            }
            g_strfreev(list);
            accels[*a] = keys;
            if (!a[1]) {
                g_strfreev(actions);
                break;
            }
        }
        GtkWindow* help =
            GTK_WINDOW(gtk_application_window_get_help_overlay(GTK_APPLICATION_WINDOW(window)));
        GtkWidget* titlebar = gtk_window_get_titlebar(window);
        JsonValue shortcuts = JsonValue::array();
        shortcutsOf(GTK_WIDGET(help), "", shortcuts);
        JsonValue menu = JsonValue::array();
        if (GtkWidget* button = findWidget(titlebar, GTK_TYPE_MENU_BUTTON)) {
            menuItems(gtk_menu_button_get_menu_model(GTK_MENU_BUTTON(button)), menu);
        }
        reply(
            {{"width", gtk_widget_get_width(GTK_WIDGET(window))},
             {"height", gtk_widget_get_height(GTK_WIDGET(window))},
             {"defaultWidth", g.width},
             {"defaultHeight", g.height},
             {"maximized", g.maximized},
             {"fullscreen", static_cast<bool>(gtk_window_is_fullscreen(window))},
             {"minWidth", minWidth},
             {"minHeight", minHeight},
             {"icon", gtk_window_get_icon_name(window) ? gtk_window_get_icon_name(window) : ""},
             {"zoom", webkit_web_view_get_zoom_level(controller_->web()->view())},
             {"helpVisible", help && gtk_widget_get_visible(GTK_WIDGET(help))},
             {"accels", accels},
             {"title", gtk_window_get_title(window) ? gtk_window_get_title(window) : ""},
             {"titlebar", titlebar ? G_OBJECT_TYPE_NAME(titlebar) : ""},
             {"menu", menu},
             {"shortcuts", shortcuts},
             {"preferDark", preferDark()},
             {"clientSide", gtk_widget_has_css_class(GTK_WIDGET(window), "csd") ||
                                gtk_widget_has_css_class(GTK_WIDGET(window), "solid-csd")},
             {"frame", frameOf(window)},
             {"page", boundsIn(GTK_WIDGET(controller_->web()->view()), GTK_WIDGET(window))},
             {"progress", boundsIn(controller_->feedback().progressWidget(), GTK_WIDGET(window))}});
    });
    // "about": the About window's state and every text it holds, its credits and licence pages
    // filled as a person's visit to them fills them.
    automation.addCommand("about", [this](const JsonValue&, Automation::Reply reply) {
        auto* about = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), "lumo-about"));
        if (GtkWidget* stack = findWidget(about, GTK_TYPE_STACK)) {
            const char* shown = gtk_stack_get_visible_child_name(GTK_STACK(stack));
            std::string back = shown ? shown : "main";
            for (const char* page : {"credits", "license"}) {
                if (gtk_stack_get_child_by_name(GTK_STACK(stack), page)) {
                    gtk_stack_set_visible_child_name(GTK_STACK(stack), page);
                }
            }
            gtk_stack_set_visible_child_name(GTK_STACK(stack), back.c_str());
        }
        JsonValue texts = JsonValue::array();
        labelTexts(about, texts);
        reply({{"visible", about && gtk_widget_get_visible(about)},
               {"title", about && gtk_window_get_title(GTK_WINDOW(about))
                             ? gtk_window_get_title(GTK_WINDOW(about))
                             : ""},
               {"texts", texts}});
    });
    // "action" {name}: activates "win.NAME" or "app.NAME" as its shortcut would; "resize"
    // {width, height} sizes the window as a person dragging its corner would.
    automation.addCommand("action", [this](const JsonValue& r, Automation::Reply reply) {
        auto name = Json::text(r, "name").value_or("");
        bool ok = gtk_widget_activate_action(GTK_WIDGET(window), name.c_str(), nullptr);
        reply({{"ok", ok}});
    });
    // "screenshot" {path}: saves a PNG of the window as it is drawn now, header bar included.
    automation.addCommand("screenshot", [this](const JsonValue& r, Automation::Reply reply) {
        auto path = Json::text(r, "path").value_or("");
        reply({{"ok", !path.empty() && saveWindowPng(window, path, true) == Shot::saved}});
    });
    // "noticeAction" {action: "showInFolder" (the default), "openWith" or "saveCopy", to}:
    // presses that button of the notice (reply {ok}, false without a notice); "saveCopy" copies
    // the file to "to" on the pool and then reports "copySaved" {path, ok, message}.
    automation.addCommand("noticeAction", [this](const JsonValue& r, Automation::Reply reply) {
        using Action = WindowFeedback::NoticeAction;
        auto name = Json::text(r, "action").value_or("showInFolder");
        auto& feedback = controller_->feedback();
        std::filesystem::path file = feedback.noticeFile();
        Action action = name == "openWith"   ? Action::openWith
                        : name == "saveCopy" ? Action::saveCopy
                                             : Action::showInFolder;
        bool ok = feedback.press(action);
        if (ok && action == Action::saveCopy) {
            std::filesystem::path to = Json::text(r, "to").value_or("");
            FileActions::copyInBackground(file, to, [to](Result<> copied) {
                if (auto* a = Automation::current()) {
                    a->emit({{"event", "copySaved"},
                             {"path", to.string()},
                             {"ok", copied.ok()},
                             {"message", copied.error()}});
                }
            });
        }
        reply({{"ok", ok}});
    });
    automation.addCommand("resize", [this](const JsonValue& r, Automation::Reply reply) {
        gtk_window_set_default_size(window, int(Json::number(r, "width").value_or(0)),
                                    int(Json::number(r, "height").value_or(0)));
        reply(JsonValue::object());
    });
}

// Page-loaded notices can come more than once; the flag lets only the first start the cycle.
void AppDelegate::saveScreenshotSoon() {
    if (screenshotTaken_) {
        return;
    }
    screenshotTaken_ = true;
    takeScreenshot(0);
}

void AppDelegate::takeScreenshot(int attempt) {
    // The load event comes before the first paint of the page: give it a moment on screen, and more
    // while the window still shows only its background (a page of one colour is saved after 10 s).
    MainQueue::asyncAfter(std::chrono::milliseconds(attempt == 0 ? 800 : 200), [this, attempt] {
        // A page that marks itself busy (aria-busy, e.g. while it opens the files of the command
        // line) is given the time to finish.
        controller_->web()->evaluate(
            "document.documentElement.getAttribute('aria-busy') === 'true'",
            [this, attempt](std::optional<JsonValue> busy) {
                // Once it is done, one more moment for its last frame to reach the screen.
                bool wait = busy == JsonValue(true) || std::exchange(pageWasBusy_, false);
                pageWasBusy_ = pageWasBusy_ || busy == JsonValue(true);
                // Attempts run from 0 to 49. The last one saves even if the page is still busy,
                // after about 800 + 49 * 200 ms, or 10.6 s of timers.
                if (wait && attempt + 1 < screenshotAttempts) {
                    takeScreenshot(attempt + 1);
                } else {
                    saveScreenshot(attempt);
                }
            });
    });
}

void AppDelegate::saveScreenshot(int attempt) {
    // Attempt 49 accepts a picture of one colour, so blank cannot come back from it and the retry
    // below never goes past the limit.
    Shot shot = saveWindowPng(window, *options_.screenshot, attempt + 1 >= screenshotAttempts);
    if (shot == Shot::blank) {
        takeScreenshot(attempt + 1);
        return;
    }
    if (shot == Shot::saved) {
        g_print("%s\n", options_.screenshot->c_str());
    } else {
        g_printerr("lumo: could not save a screenshot to %s\n", options_.screenshot->c_str());
        status_ = 1;
    }
    // Reached after success and failure alike; status_ carries the difference to the exit status.
    g_application_quit(G_APPLICATION(app_));
}

} // namespace lumo
