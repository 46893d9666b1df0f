#pragma once

#include "platform/Result.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumo {

class ShellViewController;
class Automation;
class ColorSchemeWatch;

// What the command line asked for, beside GApplication's own options (--gapplication-service,
// --help...) and the files, which GApplication hands to the running instance.
struct LaunchOptions {
    // Test automation over this socket; off when absent.
    std::optional<int> automationFd;
    // The resource folder (the page) instead of the bundled one.
    std::optional<std::filesystem::path> resources;
    // Saves a PNG of the window once the page has loaded, then quits.
    std::optional<std::filesystem::path> screenshot;
    // The application id to register under; a shell under automation or taking a screenshot
    // registers only when given one (parallel tests), others always do.
    std::optional<std::string> applicationId;
    // The display to open instead of the environment's (an X display or a Wayland socket).
    std::optional<std::string> display;
    bool version = false;

    // Adds --automation-fd=N (hidden from --help), --resources=DIR, --screenshot=FILE,
    // --application-id=ID, --display=DISPLAY and --version to app's options.
    static void addTo(GApplication* app);
    // The options GApplication parsed; a message for a value the shell cannot use.
    static Result<LaunchOptions> read(GVariantDict* parsed);
};

// The application: one window whose content is the ShellViewController's view.
class AppDelegate {
public:
    AppDelegate();
    ~AppDelegate();

    // Parses the command line and runs the application loop; the process's exit status.
    int run(int argc, char** argv);

    GtkWindow* window = nullptr;

private:
    // Takes the parsed options before the application registers; -1 to go on, else the exit
    // status.
    int handleLocalOptions(GVariantDict* parsed);
    bool didFinishLaunching();
    void open(GFile** files, int count);
    void addWindowCommands(Automation& automation);
    void saveScreenshotSoon();
    void takeScreenshot(int attempt);
    void saveScreenshot(int attempt);
    static constexpr int screenshotAttempts = 50;
    bool pageWasBusy_ = false;

    LaunchOptions options_;
    GtkApplication* app_ = nullptr;
    std::shared_ptr<ShellViewController> controller_;
    std::unique_ptr<Automation> automation_;
    std::unique_ptr<ColorSchemeWatch> colorScheme_;
    bool screenshotTaken_ = false;
    int status_ = 0;
};

} // namespace lumo
