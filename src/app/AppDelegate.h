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

// What the command line asked for.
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
    // Files (paths or file: addresses) to open in the editor; a running shell of the same id gets
    // them instead.
    std::vector<std::string> files;
    bool help = false;
    bool version = false;

    // Parses --automation-fd=N, --resources=DIR, --screenshot=FILE, --application-id=ID, --help,
    // -h, --version and files (everything after "--" is a file); a message on anything else that
    // starts with "-".
    static Result<LaunchOptions> parse(const std::vector<std::string>& args);
    // The text of --help.
    static std::string usage();
};

// The application: one window whose content is the ShellViewController's view.
class AppDelegate {
public:
    explicit AppDelegate(LaunchOptions options);
    ~AppDelegate();

    // Runs the application loop; the process's exit status.
    int run(const char* argv0);

    GtkWindow* window = nullptr;

private:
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
    bool screenshotTaken_ = false;
    int status_ = 0;
};

} // namespace lumo
