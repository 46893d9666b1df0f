#pragma once

#include "platform/Json.h"
#include "platform/Presenter.h"

#include <gtk/gtk.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace lumo {

// What a desktop window tells where a phone would buzz or stay silent: a short notice over the
// page after a save that a medium haptic marks (naming the file, with a way to show it in the file
// manager), and a progress indicator in the header bar while long work runs (a Live Photo being
// received, encoded and saved; picked files being exported). Neither takes input from the page or
// changes what it receives, and neither shows while a presentation (alert, picker, panel) is on
// screen. Main thread only.
class WindowFeedback {
public:
    enum class Work { livePhoto, import };

    explicit WindowFeedback(std::shared_ptr<Presenter> presenter);
    ~WindowFeedback();
    WindowFeedback(const WindowFeedback&) = delete;
    WindowFeedback& operator=(const WindowFeedback&) = delete;

    // Puts content (the page) under the notice; the widget to show instead.
    GtkWidget* wrap(GtkWidget* content);
    // The progress indicator, for the window to place beside the page (in its header bar), where
    // it covers none of the page's controls; made by wrap.
    GtkWidget* progressWidget() const { return progressBox_; }

    // The notice for a finished save of file.
    void saved(const std::filesystem::path& file);
    // Progress of work: done of total steps (total 0: not yet known); finished takes it away.
    void progress(Work work, std::size_t done, std::size_t total);
    void finished(Work work);

    // Shows a file in the file manager (the notice's button).
    std::function<void(const std::filesystem::path&)> showFile;
    // Observer for the automation: "notice", "noticeRefused", "progress", "progressEnd".
    std::function<void(const JsonValue& event)> onEvent;

    // The notice's button, as a person would press it; false when no notice is showing.
    bool pressShowFile();

    // How long a notice stays; 0 keeps it until it is pressed or replaced (under automation,
    // so that tests never race a timer).
    unsigned noticeSeconds = 6;

private:
    void emit(const JsonValue& event);
    void hideNotice();

    std::shared_ptr<Presenter> presenter_;
    GtkWidget* overlay_ = nullptr;
    GtkWidget* notice_ = nullptr;
    GtkWidget* noticeLabel_ = nullptr;
    GtkWidget* progressBox_ = nullptr;
    GtkWidget* progressLabel_ = nullptr;
    GtkWidget* progressBar_ = nullptr;
    std::filesystem::path noticeFile_;
    guint noticeTimer_ = 0;
    bool working_[2] = {false, false};
};

} // namespace lumo
