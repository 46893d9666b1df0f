#pragma once

#include "ShellLogic.h"
#include "WindowFeedback.h"
#include "bridge/BridgeDispatcher.h"
#include "liveexport/LiveExportCoordinator.h"
#include "platform/Json.h"
#include "platform/Presenter.h"
#include "platform/ui/UrlOpener.h"
#include "platform/ui/WebViewScriptTarget.h"
#include "save/SaveFinish.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumo {

class SaveSession;
class LivePhotoBridge;
class MediaModule;

// The page's scripts as the subsystems reach them: forwards to the web view while the page that
// made a request is the one showing. After the web process stopped the shell hands out a new one,
// so that answers meant for the dead page (masks, cloud replies, deliveries) reach nobody.
class PageScripts final : public ScriptTarget {
public:
    explicit PageScripts(std::weak_ptr<ScriptTarget> view) : view_(std::move(view)) {}
    void evaluate(const std::string& script, Completion done = {}) override {
        if (auto view = view_.lock()) {
            view->evaluate(script, std::move(done));
        }
    }

private:
    std::weak_ptr<ScriptTarget> view_;
};

// The one screen of the shell: the web view that runs the page, the bridge handler "lumo", the
// back gesture, the link policy and the update offer. Main thread only.
class ShellViewController : public std::enable_shared_from_this<ShellViewController> {
public:
    static constexpr GdkRGBA ink{8 / 255.0f, 8 / 255.0f, 10 / 255.0f, 1.0f};
    // The background under a light page (the page's own light background).
    static constexpr GdkRGBA paper{244 / 255.0f, 244 / 255.0f, 246 / 255.0f, 1.0f};

    ShellViewController(std::shared_ptr<Presenter> presenter, std::shared_ptr<UrlOpener> urlOpener);
    ~ShellViewController();
    ShellViewController(const ShellViewController&) = delete;
    ShellViewController& operator=(const ShellViewController&) = delete;

    // Builds the view and starts the page; call once. The root view is view().
    void viewDidLoad();
    GtkWidget* view() const { return root_; }

    // The bridge: a message the page posted to the handler name, as the web view hands it over
    // (read field by field, with the reply that settles the page's promise) or as JSON (the
    // automation).
    void didReceiveScriptMessage(std::string_view name, JSCValue* body, MessageReply reply);
    void didReceiveScriptMessage(std::string_view name, const JsonValue& body);

    // The back gesture's action and what it does when it passes.
    void handleEdgePan(const EdgePan& pan);
    void popOneLevel();

    // The link policy: true when the navigation was handed to the system and is cancelled here.
    bool decidePolicyForNavigationAction(const std::optional<std::string>& url, bool linkActivated);

    // Offers a page that the update check left pending, when one is due.
    void offerHotUpdate();

    // The shell's one alert form: title, message and one "好" action.
    void showAlert(const std::string& title, const std::string& message);

    // A bundled resource file as UTF-8 text, or none when missing, unreadable or not UTF-8.
    static std::optional<std::string> resourceText(const std::string& name,
                                                   const std::string& extension);

    // Loads a page file, granting it its directory, and records its digest in loadedPageSHA.
    void loadPage(const std::filesystem::path& page);

    // Opens files in the editor as a pick does: copied into the inbox and delivered to the page
    // with the pick's three calls, once the page has finished loading.
    void openFiles(std::vector<std::filesystem::path> files);
    // The photo import that "pickPhotos" starts.
    void pickPhotos();
    // Page zoom: one step in (+1) or out (-1), or back to the normal size (0).
    void zoom(int step);
    // The background behind the page follows the desktop's light or dark style: ink when dark,
    // paper when light, so that nothing of the other shows before the page paints.
    void setDark(bool dark);

    // The web process stopped (crashed, killed, out of memory): the work the page had open ends as
    // a failure would, and the page is reloaded with one alert. A page that stops again soon after
    // its reload, or that fails to load, makes way for the resource page (a hot-update page is set
    // aside); the resource page failing that way is not reloaded again.
    void webProcessTerminated(bool endedByShell = false);
    void pageLoadFailed();
    // How soon after a reload a second stop counts as the page failing for good.
    static constexpr std::chrono::seconds recoveryWindow{15};
    // A stored page that does not come up is not kept: one that has not finished loading within
    // pageLoadBound (LUMO_PAGE_LOAD_SECONDS overrides it), or whose web process leaves the shell's
    // probe (a script evaluation, once a second) unanswered for probeBound while it loads or in
    // the watchAfterLoad that follows, is treated as a page that keeps failing: its web process
    // is ended, it is set aside, the resource page is loaded, and one alert says so.
    static constexpr std::chrono::seconds pageLoadBound{20};
    static constexpr std::chrono::seconds probeBound{10};
    static constexpr std::chrono::seconds watchAfterLoad{10};
    void pageDidNotComeUp();

    // How a save's "end" ended: the alert, or the haptic with the share panel or the notice.
    void saveFinished(SavedKind kind, const Result<SaveFinish::Saved>& saved);

    // The notice and the progress bar over the page.
    WindowFeedback& feedback() { return *feedback_; }

    // The page's web view; none before viewDidLoad.
    const std::shared_ptr<WebViewScriptTarget>& web() const { return web_; }
    // The digest of the page loaded last, none when its file could not be read.
    const std::optional<std::string>& loadedPageSHA() const { return loadedPageSHA_; }

    // Observers for the automation: a page finished loading (its address), called in the order
    // added; every message that arrives (one observer, none to stop).
    void addPageLoadedObserver(std::function<void(const std::string& uri)> observer);
    // Start-up work the first page load does not need: run on the main queue once that load has
    // finished (at once when the shell has no page to show), in the order given.
    void afterFirstLoad(std::function<void()> work);
    void setMessageObserver(std::function<void(std::string_view name, const JsonValue& body)> fn);

private:
    // The operation table, in its order (BridgeOps.cpp).
    void registerBridgeOps();
    // The export coordinator, made (with the media module) on first use; null when the module
    // cannot be loaded.
    LiveExportCoordinator* liveExporter();
    // The answer through the message's promise, when the page asked for one.
    static PageAnswer replyTo(const BridgeCall& call);
    // Hands one Live export op to the coordinator; false when there is none to take it.
    bool feedLiveExport(const char* op, const JsonValue& fields);
    // The steps of viewDidLoad: the web view with its settings and the bridge handler, its
    // signals and the page with the update offer and check.
    WebKitWebView* makeWebView();
    WebKitUserContentManager* makeContentManager();
    void connectViewSignals(WebKitWebView* view);
    void startPage();
    // A page finished loading: files waiting for it open, observers hear of it, and the update
    // check starts when it waits for the first load.
    void pageFinishedLoading(const std::string& uri);
    void startUpdateCheck();
    // The watch over a stored page that is coming up (see pageLoadBound).
    void watchPage(const std::filesystem::path& page);
    void checkOnPage(std::uint64_t watch);
    void firstLoadOver(); // hands what waited for the first load to the main queue
    void installBackGesture();
    static gboolean edgeEvent(GtkEventControllerLegacy* controller, GdkEvent* event, gpointer self);
    void evaluate(const std::string& script);

    GtkWidget* root_ = nullptr;
    GtkEventController* edgePan_ = nullptr; // owned by the web view
    std::shared_ptr<WebViewScriptTarget> web_;
    std::shared_ptr<SaveSession> session_; // the save in progress ("begin" to "end")
    // Photo picking and opened files, made by the first "pickPhotos" or opened file.
    std::shared_ptr<LivePhotoBridge> liveBridge_;
    LivePhotoBridge& liveBridge(MediaModule& media);
    std::shared_ptr<LiveExportCoordinator> liveExporter_; // made by the first part of an export
    // Waiting for the first page load to finish; none once it has (or when there is no page).
    std::optional<std::vector<std::function<void()>>> afterFirstLoad_{std::in_place};
    std::optional<std::string> loadedPageSHA_;
    std::shared_ptr<Presenter> presenter_;
    std::shared_ptr<UrlOpener> urlOpener_;
    std::vector<std::function<void(const std::string& uri)>> pageLoadedObservers_;
    std::function<void(std::string_view name, const JsonValue& body)> messageObserver_;
    BridgeRegistry ops_;
    // Ends the page's open work: the save in progress, Live export parts, and every callback
    // still owed to the page.
    void endPageWork();
    // Loads the resource page in place of a failing one; false when it is the failing one.
    bool fallBackToResourcePage();

    // Progress of a Live Photo (or a video made from frames) from its frames or its motion to
    // the end of its save.
    void liveProgress(std::size_t done, std::size_t total);
    void liveEnded();

    std::shared_ptr<PageScripts> pageScripts_;
    std::shared_ptr<WindowFeedback> feedback_;
    bool liveWorking_ = false;
    WindowFeedback::Work liveWork_ = WindowFeedback::Work::livePhoto; // what the progress tells
    std::filesystem::path shownPage_;                                 // the page file loaded last
    std::optional<std::chrono::steady_clock::time_point> reloadedAt_;
    bool pageLoaded_ = false;
    bool updateCheckStarted_ = false;
    struct PageWatch {
        std::uint64_t id = 0; // of the watch in progress; a new page starts another
        bool active = false;
        std::chrono::steady_clock::time_point started;
        std::optional<std::chrono::steady_clock::time_point> loaded;
        std::optional<std::chrono::steady_clock::time_point> probeSent; // unanswered since
    };
    PageWatch watch_;
    bool endingHungPage_ = false; // the termination that follows is the shell's own
    std::vector<std::filesystem::path> filesToOpen_; // waiting for the first load
    PanTracker pan_;
};

} // namespace lumo
