#include "ShellViewController.h"

#include "Automation.h"
#include "MediaModule.h"
#include "ScriptMessageBody.h"
#include "bridge/BridgeDispatcher.h"
#include "hotupdate/HotUpdate.h"
#include "liveexport/LiveExportCoordinator.h"
#include "photoimport/LivePhotoBridge.h"
#include "platform/Files.h"
#include "platform/Haptics.h"
#include "platform/MainQueue.h"
#include "platform/Paths.h"
#include "platform/Sha256.h"
#include "platform/Text.h"
#include "platform/ui/DocumentPicker.h"
#include "save/SaveSession.h"

#include <glib.h>

#include <iterator>
#include <utility>

namespace lumo {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The promise of one posted message. The value goes back as JSON, parsed in the context the
// message came from.
class WebKitPageReply final : public PageReply {
public:
    WebKitPageReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~WebKitPageReply() override {
        // Released without a value, the reply resolves the promise with undefined. A copy may
        // die with a request dropped on another thread; WebKit is only touched on the main one.
        auto release = [reply = reply_, context = context_] {
            if (reply) {
                webkit_script_message_reply_unref(reply);
            }
            g_object_unref(context);
        };
        if (MainQueue::isMainThread()) {
            release();
        } else {
            MainQueue::async(release);
        }
    }
    WebKitPageReply(const WebKitPageReply&) = delete;
    WebKitPageReply& operator=(const WebKitPageReply&) = delete;

    void answer(const JsonValue& value) override {
        MainQueue::requireMainThread();
        if (!reply_) {
            return;
        }
        std::string json = value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
        JSCValue* result = jsc_value_new_from_json(context_, json.c_str());
        webkit_script_message_reply_return_value(reply_, result);
        g_object_unref(result);
        webkit_script_message_reply_unref(reply_);
        reply_ = nullptr;
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

} // namespace

ShellViewController::ShellViewController(std::shared_ptr<Presenter> presenter,
                                         std::shared_ptr<UrlOpener> urlOpener)
    : presenter_(std::move(presenter)), urlOpener_(std::move(urlOpener)) {
    MainQueue::requireMainThread();
    feedback_ = std::make_shared<WindowFeedback>(presenter_);
}

ShellViewController::~ShellViewController() {
    MainQueue::requireMainThread();
    if (web_) {
        g_signal_handlers_disconnect_by_data(web_->view(), this);
        if (auto* manager = webkit_web_view_get_user_content_manager(web_->view())) {
            g_signal_handlers_disconnect_by_data(manager, this);
        }
    }
    if (edgePan_) {
        g_signal_handlers_disconnect_by_data(edgePan_, this);
    }
}

std::optional<std::string> ShellViewController::resourceText(const std::string& name,
                                                             const std::string& extension) {
    auto bytes = Files::read(Paths::resources() / (name + "." + extension));
    if (!bytes || !g_utf8_validate(bytes->data(), static_cast<gssize>(bytes->size()), nullptr)) {
        return std::nullopt;
    }
    return std::move(bytes).value();
}

void ShellViewController::viewDidLoad() {
    // The root view carries the ink background; the web view fills it (a desktop window has no
    // status bar or home indicator, so the safe area is the whole content area).
    root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_add_css_class(root_, "lumo-root");

    WebKitWebView* view = makeWebView();
    web_ = std::make_shared<WebViewScriptTarget>(view);
    pageScripts_ = std::make_shared<PageScripts>(web_);
    connectViewSignals(view);
    gtk_box_append(GTK_BOX(root_), GTK_WIDGET(view));
    root_ = feedback_->wrap(root_);

    installBackGesture();

    // The photo bridge and the export coordinator are made by the first op that needs them (with
    // the media module they live in), not here: nothing the first page load does not need is
    // loaded or started before it.
    startPage();
}

WebKitWebView* ShellViewController::makeWebView() {
    // Configuration: the default persistent website data, media that plays without a gesture,
    // scripts on.
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_media(settings, TRUE);

    // The page's language follows the shell's texts, not WebKit's own reading of the environment
    // (which falls back to en-US for a locale that is not installed). Set before the first view
    // starts the web process.
    std::string language = Text::language();
    // WebKit expects a null-terminated array, and language must stay alive until the call below
    // returns.
    const char* languages[] = {language.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(webkit_web_context_get_default(), languages);

    // The content manager is given to the view at construction, so it must be complete by now: its
    // scripts are in place before the first document starts.
    WebKitUserContentManager* manager = makeContentManager();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings,
                                              "user-content-manager", manager, nullptr));
    // The view holds its own references to both objects; these calls release the ones made here.
    g_object_unref(settings);
    g_object_unref(manager);
    webkit_web_view_set_background_color(view, &ink);
    gtk_widget_set_hexpand(GTK_WIDGET(view), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(view), TRUE);
    return view;
}

WebKitUserContentManager* ShellViewController::makeContentManager() {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // With replies, postMessage gives the page a promise, which a page may await to pace itself.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        manager, std::string(Bridge::handlerName).c_str(), nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::lumo",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                         auto handle =
                             std::make_shared<WebKitPageReply>(reply, jsc_value_get_context(value));
                         static_cast<ShellViewController*>(self)->didReceiveScriptMessage(
                             Bridge::handlerName, value, std::move(handle));
                         return TRUE;
                     }),
                     this);

    // Every frame can reach the handler, so every frame gets the guard that cuts messages down.
    registerBridgeOps();
    std::string guard = ops_.pageGuardScript(Automation::current() != nullptr);
    WebKitUserScript* guardScript =
        webkit_user_script_new(guard.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, guardScript);
    webkit_user_script_unref(guardScript);

    if (auto shim = resourceText("lumo-ios-shim", "js")) {
        WebKitUserScript* script =
            webkit_user_script_new(shim->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    }
    return manager;
}

void ShellViewController::connectViewSignals(WebKitWebView* view) {
    g_signal_connect(
        view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer self) -> gboolean {
            if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                return FALSE;
            }
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            std::optional<std::string> url;
            if (auto* request = webkit_navigation_action_get_request(action)) {
                if (const char* uri = webkit_uri_request_get_uri(request); uri && *uri) {
                    url = uri;
                }
            }
            bool link = webkit_navigation_action_get_navigation_type(action) ==
                        WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
            if (static_cast<ShellViewController*>(self)->decidePolicyForNavigationAction(url,
                                                                                         link)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE; // the web view's own handling: use
        }),
        this);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer self) {
                         if (event == WEBKIT_LOAD_FINISHED) {
                             const char* uri = webkit_web_view_get_uri(v);
                             static_cast<ShellViewController*>(self)->pageFinishedLoading(uri ? uri
                                                                                              : "");
                         }
                     }),
                     this);
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
            static_cast<ShellViewController*>(self)->webProcessTerminated(
                reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API);
        }),
        this);
    g_signal_connect(
        view, "load-failed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, const char*, GError* error,
                       gpointer self) -> gboolean {
            // A load that another one replaced, or that the link policy took
            // elsewhere, is no failure of the page.
            if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
                !g_error_matches(error, WEBKIT_POLICY_ERROR,
                                 WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
                static_cast<ShellViewController*>(self)->pageLoadFailed();
            }
            return FALSE;
        }),
        this);
}

void ShellViewController::pageFinishedLoading(const std::string& uri) {
    if (watch_.active && !watch_.loaded) {
        watch_.loaded = std::chrono::steady_clock::now();
    }
    if (!pageLoaded_) {
        pageLoaded_ = true;
        openFiles(std::exchange(filesToOpen_, {}));
    }
    for (const auto& observer : pageLoadedObservers_) {
        observer(uri);
    }
    firstLoadOver();
}

void ShellViewController::saveFinished(SavedKind kind, const Result<SaveFinish::Saved>& saved) {
    MainQueue::requireMainThread();
    SaveFinish::report(kind, saved, presenter_,
                       [this](const fs::path& file) { feedback_->saved(file); });
}

void ShellViewController::startPage() {
    std::optional<fs::path> page = HotUpdate::pageForLaunch();
    if (!page) {
        auto bundled = Paths::resources() / "index.html";
        std::error_code ec;
        if (fs::is_regular_file(bundled, ec)) {
            page = bundled;
        }
    }
    if (page) {
        loadPage(*page);
    }

    MainQueue::asyncAfter(2000ms, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->offerHotUpdate();
        }
    });
    // The update check needs the HTTP client, which lives in the media module: it starts once the
    // page has loaded (at once when there is none), so that the first load has the machine to
    // itself, and at the latest when a load has had its time, so that a page that never comes up
    // cannot hold back the page that mends it.
    afterFirstLoad([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->startUpdateCheck();
        }
    });
    MainQueue::asyncAfter(pageLoadBound, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->startUpdateCheck();
        }
    });
    if (!page) {
        firstLoadOver();
    }
}

void ShellViewController::firstLoadOver() {
    // afterFirstLoad_ holding a list, even an empty one, means the first load is still going on.
    // Swapping in nullopt ends that phase once: later finished loads find nothing here, and
    // afterFirstLoad() then queues its work directly.
    if (auto waiting = std::exchange(afterFirstLoad_, std::nullopt)) {
        for (auto& work : *waiting) {
            MainQueue::async(std::move(work));
        }
    }
}

void ShellViewController::afterFirstLoad(std::function<void()> work) {
    if (afterFirstLoad_) {
        afterFirstLoad_->push_back(std::move(work));
    } else {
        MainQueue::async(std::move(work));
    }
}

void ShellViewController::startUpdateCheck() {
    // Without an update server the check does nothing: no reason to load the module for it.
    if (std::exchange(updateCheckStarted_, true) || HotUpdate::manifestURL().empty()) {
        return;
    }
    MainQueue::async([weak = weak_from_this()] {
        auto* media = weak.lock() ? MediaModule::get() : nullptr;
        if (!media) {
            return;
        }
        media->checkForUpdate([weak](std::string) {
            if (auto self = weak.lock()) {
                self->offerHotUpdate();
            }
        });
    });
}

void ShellViewController::loadPage(const fs::path& page) {
    MainQueue::requireMainThread();
    shownPage_ = page;
    loadedPageSHA_ = Sha256::hexOfFile(page);
    gchar* uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
    if (uri) {
        webkit_web_view_load_uri(web_->view(), uri);
        g_free(uri);
    }
    watchPage(page);
}

void ShellViewController::watchPage(const fs::path& page) {
    ++watch_.id;
    // The resource page is the fallback itself: nothing to make way for.
    std::error_code ec;
    watch_.active = !fs::equivalent(page, Paths::resources() / "index.html", ec);
    if (!watch_.active) {
        return;
    }
    watch_.started = std::chrono::steady_clock::now();
    watch_.loaded.reset();
    watch_.probeSent.reset();
    checkOnPage(watch_.id);
}

void ShellViewController::checkOnPage(std::uint64_t watch) {
    if (!watch_.active || watch != watch_.id) {
        return;
    }
    using namespace std::chrono;
    const auto now = steady_clock::now();
    static const seconds loadBound = [] {
        const char* given = g_getenv("LUMO_PAGE_LOAD_SECONDS");
        int s = given ? std::atoi(given) : 0;
        return s > 0 ? seconds(s) : pageLoadBound;
    }();
    if ((!watch_.loaded && now - watch_.started > loadBound) ||
        (watch_.probeSent && now - *watch_.probeSent > probeBound)) {
        pageDidNotComeUp();
        return;
    }
    if (watch_.loaded && now - *watch_.loaded > watchAfterLoad && !watch_.probeSent) {
        watch_.active = false; // it came up
        return;
    }
    if (!watch_.probeSent) {
        // A page whose script never returns never answers this.
        watch_.probeSent = now;
        struct Probe {
            std::weak_ptr<ShellViewController> self;
            std::uint64_t watch;
        };
        webkit_web_view_evaluate_javascript(
            web_->view(), "0", -1, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Probe> probe(static_cast<Probe*>(data));
                if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                        WEBKIT_WEB_VIEW(view), result, nullptr)) {
                    g_object_unref(value);
                }
                auto self = probe->self.lock();
                if (self && self->watch_.id == probe->watch) {
                    self->watch_.probeSent.reset();
                }
            },
            new Probe{weak_from_this(), watch});
    }
    MainQueue::asyncAfter(1s, [weak = weak_from_this(), watch] {
        if (auto self = weak.lock()) {
            self->checkOnPage(watch);
        }
    });
}

void ShellViewController::pageDidNotComeUp() {
    MainQueue::requireMainThread();
    watch_.active = false;
    ++watch_.id;
    endPageWork();
    // A web process stuck in a script takes no new load: it is ended first, and its end is not
    // taken for a crash of the page.
    endingHungPage_ = true;
    webkit_web_view_terminate_web_process(web_->view());
    reloadedAt_ = std::chrono::steady_clock::now();
    if (fallBackToResourcePage()) {
        // Once the person has read it, a mended page that is waiting is offered at once.
        Alert alert =
            Alert::notice(tr("页面没有响应"), tr("页面长时间没有响应，已改为加载内置页面。"));
        alert.actions[0].handler = [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                self->offerHotUpdate();
            }
        };
        presenter_->presentAlert(std::move(alert));
    }
}

void ShellViewController::openFiles(std::vector<fs::path> files) {
    MainQueue::requireMainThread();
    if (files.empty()) {
        return;
    }
    if (!pageLoaded_) {
        filesToOpen_.insert(filesToOpen_.end(), files.begin(), files.end());
        return;
    }
    DocumentInbox::copy(std::move(files), [weak = weak_from_this()](std::vector<fs::path> copies) {
        auto self = weak.lock();
        auto* media = self && !copies.empty() ? MediaModule::get() : nullptr;
        if (!media) {
            return;
        }
        // The same preparation as picked files get (HEIC renditions, Live pairs, refusals).
        media->openFiles(self->liveBridge(*media), self->presenter_, self->pageScripts_, copies);
    });
}

LivePhotoBridge& ShellViewController::liveBridge(MediaModule& media) {
    if (!liveBridge_) {
        liveBridge_ = media.makeLiveBridge(presenter_);
        liveBridge_->onExportProgress = [weak = weak_from_this()](std::size_t done,
                                                                  std::size_t total) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            self->feedback_->progress(WindowFeedback::Work::import, done, total);
            if (done >= total) {
                self->feedback_->finished(WindowFeedback::Work::import);
            }
        };
    }
    return *liveBridge_;
}

void ShellViewController::liveProgress(std::size_t done, std::size_t total) {
    liveWorking_ = true;
    feedback_->progress(liveWork_, done, total);
}

void ShellViewController::liveEnded() {
    liveWorking_ = false;
    feedback_->finished(liveWork_);
}

void ShellViewController::pickPhotos() {
    MainQueue::requireMainThread();
    auto* media = MediaModule::get();
    if (!media) {
        return;
    }
    media->pickPhotos(liveBridge(*media), presenter_, pageScripts_);
}

void ShellViewController::endPageWork() {
    // A save that never got its "end" is a failed save: its partial file goes.
    if (auto session = std::exchange(session_, nullptr)) {
        session->abandon();
    }
    // A coordinator exists only once an export has begun, and with it the module.
    if (liveExporter_) {
        MediaModule::get()->liveExport(*liveExporter_, "abandon", {});
    }
    liveEnded();
    pageScripts_ = std::make_shared<PageScripts>(web_);
    if (liveExporter_) {
        liveExporter_->webView = pageScripts_;
    }
}

bool ShellViewController::fallBackToResourcePage() {
    fs::path resource = Paths::resources() / "index.html";
    std::error_code ec;
    // Returns false when there is nothing to fall back to: no page was shown, the bundled page is
    // the one that failed, or it is missing. This keeps a broken bundled page from being loaded
    // again and again. With the error code given, a file that has vanished counts as not
    // equivalent instead of throwing.
    if (shownPage_.empty() || fs::equivalent(shownPage_, resource, ec) ||
        !fs::is_regular_file(resource, ec)) {
        return false;
    }
    // The failing page is set aside before the bundled one loads, because loadPage() overwrites
    // shownPage_.
    HotUpdate::setAside(shownPage_);
    loadPage(resource);
    return true;
}

void ShellViewController::webProcessTerminated(bool endedByShell) {
    MainQueue::requireMainThread();
    if (endedByShell && std::exchange(endingHungPage_, false)) {
        return; // pageDidNotComeUp has seen to the page
    }
    watch_.active = false;
    endPageWork();
    auto now = std::chrono::steady_clock::now();
    bool again = reloadedAt_ && now - *reloadedAt_ < recoveryWindow;
    reloadedAt_ = now;
    if (!again) {
        if (!shownPage_.empty()) {
            loadPage(shownPage_);
        }
        showAlert(tr("页面已停止运行"), tr("页面意外停止，已重新加载。未完成的保存和导出已取消。"));
    } else if (fallBackToResourcePage()) {
        showAlert(tr("页面已停止运行"), tr("页面接连停止运行，已改为加载内置页面。"));
    } else {
        reloadedAt_.reset();
        showAlert(tr("页面已停止运行"), tr("页面无法运行。请关闭 Lumo 后重新打开。"));
    }
}

void ShellViewController::pageLoadFailed() {
    MainQueue::requireMainThread();
    endPageWork();
    reloadedAt_ = std::chrono::steady_clock::now();
    if (fallBackToResourcePage()) {
        showAlert(tr("页面无法加载"), tr("页面无法加载，已改为加载内置页面。"));
    }
}

void ShellViewController::zoom(int step) {
    MainQueue::requireMainThread();
    static constexpr double levels[] = {0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                        1.25, 1.5,  1.75, 2.0, 2.5, 3.0};
    if (!web_) {
        return;
    }
    WebKitWebView* view = web_->view();
    double level = 1.0;
    if (step > 0) {
        level = levels[std::size(levels) - 1];
        for (double l : levels) {
            if (l > webkit_web_view_get_zoom_level(view) + 0.001) {
                level = l;
                break;
            }
        }
    } else if (step < 0) {
        level = levels[0];
        for (double l : levels) {
            if (l < webkit_web_view_get_zoom_level(view) - 0.001) {
                level = l;
            }
        }
    }
    webkit_web_view_set_zoom_level(view, level);
}

void ShellViewController::evaluate(const std::string& script) {
    if (web_) {
        web_->evaluate(script);
    }
}

void ShellViewController::setDark(bool dark) {
    MainQueue::requireMainThread();
    if (web_) {
        webkit_web_view_set_background_color(web_->view(), dark ? &ink : &paper);
    }
    if (root_) {
        if (dark) {
            gtk_widget_remove_css_class(root_, "lumo-light");
        } else {
            gtk_widget_add_css_class(root_, "lumo-light");
        }
    }
}

void ShellViewController::showAlert(const std::string& title, const std::string& message) {
    MainQueue::requireMainThread();
    // With something else on screen the presenter lets the notice wait its turn.
    presenter_->presentAlert(Alert::notice(title, message));
}

void ShellViewController::didReceiveScriptMessage(std::string_view name, const JsonValue& body) {
    MainQueue::requireMainThread();
    if (messageObserver_) {
        messageObserver_(name, body);
    }
    ops_.dispatch(name, body);
}

void ShellViewController::didReceiveScriptMessage(std::string_view name, JSCValue* body,
                                                  MessageReply reply) {
    MainQueue::requireMainThread();
    if (messageObserver_) {
        // Only an observer pays for the whole body.
        messageObserver_(name, WebViewScriptTarget::toJson(body).value_or(JsonValue()));
    }
    ops_.dispatch(name, ScriptMessageBody(body), std::chrono::system_clock::now(),
                  std::move(reply));
}

void ShellViewController::addPageLoadedObserver(
    std::function<void(const std::string& uri)> observer) {
    MainQueue::requireMainThread();
    pageLoadedObservers_.push_back(std::move(observer));
}

void ShellViewController::setMessageObserver(
    std::function<void(std::string_view name, const JsonValue& body)> fn) {
    MainQueue::requireMainThread();
    messageObserver_ = std::move(fn);
}

// The back gesture. GTK has no edge-pan recogniser, and the web view claims the pointer and touch
// sequences for its own gestures (which would cancel ours), so a legacy controller watches the raw
// events in the capture phase and never consumes them: the page still sees every touch and click.
void ShellViewController::installBackGesture() {
    GtkWidget* view = GTK_WIDGET(web_->view());
    GtkEventController* events = gtk_event_controller_legacy_new();
    gtk_event_controller_set_propagation_phase(events, GTK_PHASE_CAPTURE);
    g_signal_connect(events, "event", G_CALLBACK(edgeEvent), this);
    // The view takes ownership of the controller; edgePan_ is kept so that the destructor can
    // disconnect the handler.
    gtk_widget_add_controller(view, events);
    edgePan_ = events;
}

gboolean ShellViewController::edgeEvent(GtkEventControllerLegacy* controller, GdkEvent* event,
                                        gpointer self) {
    auto* c = static_cast<ShellViewController*>(self);
    GdkEventType type = gdk_event_get_event_type(event);
    bool press = type == GDK_BUTTON_PRESS || type == GDK_TOUCH_BEGIN;
    bool motion = type == GDK_MOTION_NOTIFY || type == GDK_TOUCH_UPDATE;
    bool release = type == GDK_BUTTON_RELEASE || type == GDK_TOUCH_END;
    // A cancelled touch drops the pan, so a release that follows gives no result.
    if (type == GDK_TOUCH_CANCEL) {
        c->pan_.cancel();
        return FALSE;
    }
    if (!press && !motion && !release) {
        return FALSE;
    }
    // Only the primary button can drag. The type is tested first because touch events have no
    // button to ask for.
    if ((type == GDK_BUTTON_PRESS || type == GDK_BUTTON_RELEASE) &&
        gdk_button_event_get_button(event) != GDK_BUTTON_PRIMARY) {
        return FALSE;
    }
    // Pointer motion arrives constantly; without a pan there is no need to convert its
    // coordinates.
    if (motion && !c->pan_.active()) {
        return FALSE;
    }
    // Event positions are in the window's surface; the thresholds are in the web view's
    // coordinates.
    GtkWidget* widget = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller));
    GtkNative* native = gtk_widget_get_native(widget);
    double x = 0, y = 0, nx = 0, ny = 0;
    gdk_event_get_position(event, &x, &y);
    // Takes off the offset of the window widget within its surface, such as a shadow margin. With
    // an event at x = 40 and an offset of 26, the point is 14 in the window. If the view starts at
    // the window's left edge, that lies within the 20-point zone.
    gtk_native_get_surface_transform(native, &nx, &ny);
    graphene_point_t inNative = GRAPHENE_POINT_INIT(float(x - nx), float(y - ny));
    graphene_point_t inView;
    if (!gtk_widget_compute_point(GTK_WIDGET(native), widget, &inNative, &inView)) {
        return FALSE;
    }
    guint32 time = gdk_event_get_time(event);
    if (press) {
        // A press farther in makes the tracker inactive, so its release gives no pan and nothing
        // is queued.
        c->pan_.begin(inView.x, inView.y, time);
    } else if (motion) {
        c->pan_.move(inView.x, inView.y, time);
    } else if (auto pan = c->pan_.end(inView.x, inView.y, time)) {
        // Decide after the page has had the release.
        MainQueue::async([weak = c->weak_from_this(), pan = *pan] {
            if (auto controller = weak.lock()) {
                controller->handleEdgePan(pan);
            }
        });
    }
    return FALSE;
}

void ShellViewController::handleEdgePan(const EdgePan& pan) {
    MainQueue::requireMainThread();
    if (BackGesture::shouldGoBack(pan)) {
        popOneLevel();
    }
}

void ShellViewController::popOneLevel() {
    MainQueue::requireMainThread();
    if (!web_) {
        return;
    }
    web_->evaluate(std::string(BackGesture::pageBackExpression),
                   [weak = weak_from_this()](std::optional<JsonValue> result) {
                       auto self = weak.lock();
                       if (!self) {
                           return;
                       }
                       if (result && result->is_boolean() && result->get<bool>()) {
                           return;
                       }
                       WebKitWebView* view = self->web_->view();
                       if (webkit_web_view_can_go_back(view)) {
                           webkit_web_view_go_back(view);
                       } else {
                           Haptics::impact(HapticStyle::light);
                       }
                   });
}

bool ShellViewController::decidePolicyForNavigationAction(const std::optional<std::string>& url,
                                                          bool linkActivated) {
    MainQueue::requireMainThread();
    if (!LinkPolicy::opensExternally(url, linkActivated)) {
        return false;
    }
    if (urlOpener_) {
        urlOpener_->open(*url);
    }
    return true;
}

void ShellViewController::offerHotUpdate() {
    MainQueue::requireMainThread();
    auto root = HotUpdate::rootDir();
    if (!root) {
        return;
    }
    auto pending = HotUpdate::readSlot(*root / "pending");
    if (!pending) {
        return;
    }
    if (Sha256::hexOfFile(*pending) == loadedPageSHA_) {
        return;
    }
    if (presenter_->isPresenting()) {
        return;
    }
    std::string label = HotUpdate::version(*pending);
    if (label.empty()) {
        label = tr("新页面");
    }
    Alert alert;
    alert.title = tr("发现新版本页面");
    alert.message =
        tr("已下载 "
           "%@，是否立即加载？\n现在加载会重开当前页面；选“稍后提醒”则保持现状，下次启动再问你。",
           label);
    alert.actions.push_back({tr("立即加载"), AlertAction::Style::normal, [weak = weak_from_this()] {
                                 auto self = weak.lock();
                                 if (!self) {
                                     return;
                                 }
                                 if (auto page = HotUpdate::promotePending()) {
                                     self->loadPage(*page);
                                 }
                             }});
    alert.actions.push_back({tr("稍后提醒"), AlertAction::Style::cancel, {}});
    presenter_->presentAlert(std::move(alert));
}

} // namespace lumo
