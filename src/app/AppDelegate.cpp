#include "AppDelegate.h"

#include "Automation.h"
#include "MediaModule.h"
#include "ShellViewController.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/share/SharePanel.h"
#include "platform/ui/GtkPresenter.h"
#include "platform/ui/ScriptedPresenter.h"
#include "platform/ui/UrlOpener.h"

#include <charconv>
#include <cstring>
#include <vector>

namespace lumo {
namespace {

constexpr const char* applicationId = "org.lumo.Shell";

bool startsWith(const std::string& s, const char* prefix, std::string& rest) {
    std::string p(prefix);
    if (s.compare(0, p.size(), p) != 0) {
        return false;
    }
    rest = s.substr(p.size());
    return true;
}

void installStyle() {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    "window.lumo-shell, .lumo-root { background-color: "
                                    "rgb(8, 8, 10); }",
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
    std::vector<guchar> pixels(std::size_t(width) * height * 4);
    gdk_texture_download(texture, pixels.data(), std::size_t(width) * 4);
    for (std::size_t i = 4; i < pixels.size(); i += 4) {
        if (std::memcmp(&pixels[i], &pixels[0], 4) != 0) {
            return false;
        }
    }
    return true;
}

enum class Shot { saved, blank, failed };

Shot saveWindowPng(GtkWindow* window, const std::filesystem::path& file, bool acceptBlank) {
    GtkWidget* widget = GTK_WIDGET(window);
    int width = gtk_widget_get_width(widget);
    int height = gtk_widget_get_height(widget);
    GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window));
    if (width <= 0 || height <= 0 || !renderer) {
        return Shot::failed;
    }
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    g_object_unref(paintable);
    if (!node) {
        return Shot::failed;
    }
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

std::optional<LaunchOptions> LaunchOptions::parse(const std::vector<std::string>& args,
                                                  std::string& error) {
    LaunchOptions options;
    for (auto& arg : args) {
        std::string value;
        if (startsWith(arg, "--automation-fd=", value)) {
            int fd = -1;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), fd);
            if (ec != std::errc() || end != value.data() + value.size() || fd < 0) {
                error = "bad automation descriptor: " + value;
                return std::nullopt;
            }
            options.automationFd = fd;
        } else if (startsWith(arg, "--resources=", value) && !value.empty()) {
            options.resources = value;
        } else if (startsWith(arg, "--screenshot=", value) && !value.empty()) {
            options.screenshot = value;
        } else {
            error = "unknown option: " + arg;
            return std::nullopt;
        }
    }
    return options;
}

AppDelegate::AppDelegate(LaunchOptions options) : options_(std::move(options)) {}

AppDelegate::~AppDelegate() {
    automation_.reset();
    controller_.reset();
    if (app_) {
        g_object_unref(app_);
    }
}

int AppDelegate::run(const char* argv0) {
    MainQueue::markMainThread();
    if (options_.resources) {
        Paths::setResources(*options_.resources);
    }
    // Under automation several shells run side by side (parallel tests), each its own instance.
    auto flags = options_.automationFd || options_.screenshot ? G_APPLICATION_NON_UNIQUE
                                                              : G_APPLICATION_DEFAULT_FLAGS;
    app_ = gtk_application_new(applicationId, flags);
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
    char* argv[] = {const_cast<char*>(argv0), nullptr};
    int status = g_application_run(G_APPLICATION(app_), 1, argv);
    // Drop the web view and the automation while the loop's objects still exist.
    automation_.reset();
    controller_.reset();
    return status ? status : status_;
}

bool AppDelegate::didFinishLaunching() {
    installStyle();
    window = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(window, "Lumo");
    gtk_window_set_default_size(window, 430, 860);
    gtk_widget_add_css_class(GTK_WIDGET(window), "lumo-shell");

    std::shared_ptr<Presenter> presenter;
    std::shared_ptr<ScriptedPresenter> scripted;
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
        gtkPresenter->makeSharePanel = SharePanel::make;
        presenter = gtkPresenter;
        opener = UrlOpener::system();
    }

    controller_ = std::make_shared<ShellViewController>(presenter, opener);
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
        // The photo library's commands are served by the media module, loaded by the first one
        // (which also installs the test's answerer for the library's access questions).
        for (const char* name : {"photoAccess", "photoLibrary"}) {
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
    controller_->viewDidLoad();
    gtk_window_set_child(window, controller_->view());
    gtk_window_present(window);
    if (automation_) {
        automation_->emit({{"event", "ready"}, {"pid", static_cast<int>(getpid())}});
    }
    return true;
}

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
    constexpr int attempts = 50;
    MainQueue::asyncAfter(std::chrono::milliseconds(attempt == 0 ? 800 : 200), [this, attempt] {
        Shot shot = saveWindowPng(window, *options_.screenshot, attempt + 1 >= attempts);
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
        g_application_quit(G_APPLICATION(app_));
    });
}

} // namespace lumo
