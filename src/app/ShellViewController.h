#pragma once

#include "ShellLogic.h"
#include "bridge/BridgeDispatcher.h"
#include "liveexport/LiveExportCoordinator.h"
#include "platform/Json.h"
#include "platform/Presenter.h"
#include "platform/ui/UrlOpener.h"
#include "platform/ui/WebViewScriptTarget.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lumo {

class ShellViewController;
class SaveSession;
class LivePhotoBridge;

// The rows of the operation table served by other subsystems. Each subsystem fills in its members
// when it is wired into the shell (see Services.cpp); an empty member makes its row do nothing.
struct BridgeServices {
    // "begin": a new save session from name and type replaces the current one.
    std::function<void(ShellViewController&, const std::string& name, const std::string& mime)>
        begin;
    // "chunk": base64 text for the current session.
    std::function<void(ShellViewController&, const std::string& b64)> chunk;
    // "end": finishing the current session.
    std::function<void(ShellViewController&)> end;
    // "pickPhotos": the photo picker, when a photo bridge exists.
    std::function<void(ShellViewController&)> pickPhotos;
    // "cloud": the cloud relay with the whole message.
    std::function<void(ShellViewController&, const JsonValue& body)> cloud;
    // Start-up: makes the photo bridge.
    std::function<void(ShellViewController&)> makeLiveBridge;
};

// The one screen of the shell: the web view that runs the page, the bridge handler "lumo", the
// back gesture, the link policy and the update offer. Main thread only.
class ShellViewController : public std::enable_shared_from_this<ShellViewController> {
public:
    static constexpr GdkRGBA ink{8 / 255.0f, 8 / 255.0f, 10 / 255.0f, 1.0f};

    ShellViewController(std::shared_ptr<Presenter> presenter, std::shared_ptr<UrlOpener> urlOpener,
                        BridgeServices services = {});
    ~ShellViewController();
    ShellViewController(const ShellViewController&) = delete;
    ShellViewController& operator=(const ShellViewController&) = delete;

    // Builds the view and starts the page; call once. The root view is view().
    void viewDidLoad();
    GtkWidget* view() const { return root_; }

    // The bridge: a message the page posted to the handler name.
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

    std::shared_ptr<WebViewScriptTarget> web;
    std::shared_ptr<SaveSession> session;        // the save in progress ("begin" to "end")
    std::shared_ptr<LivePhotoBridge> liveBridge; // photo picking, made at start-up
    std::shared_ptr<LiveExportCoordinator> liveExporter;
    std::optional<std::string> loadedPageSHA;

    std::shared_ptr<Presenter> presenter;
    std::shared_ptr<UrlOpener> urlOpener;
    BridgeServices services;

    // Observers for the automation: a page finished loading (its address); a message arrived.
    std::function<void(const std::string& uri)> onPageLoaded;
    std::function<void(std::string_view name, const JsonValue& body)> onScriptMessage;

private:
    BridgeRows makeRows();
    void installBackGesture();
    static gboolean edgeEvent(GtkEventControllerLegacy* controller, GdkEvent* event, gpointer self);
    void evaluate(const std::string& script);

    GtkWidget* root_ = nullptr;
    GtkEventController* edgePan_ = nullptr; // owned by the web view
    BridgeRows rows_;
    PanTracker pan_;
};

} // namespace lumo
