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

// What a desktop window tells where a phone would show a share sheet or stay silent: a short
// notice over the page after every finished save (naming the stored file, with what a person does
// with it next: show it in the folder, open it with another application, store a copy), and a
// progress indicator in the header bar while long work runs (a Live Photo being received, encoded
// and saved; picked files being exported). Neither is modal, takes input from the page or changes
// what it receives, and neither shows while a presentation (alert, picker, dialog) is on screen.
// Main thread only.
class WindowFeedback {
public:
    enum class Work { livePhoto, import, video };
    // The notice's buttons, in their order.
    enum class NoticeAction { showInFolder, openWith, saveCopy };

    explicit WindowFeedback(std::shared_ptr<Presenter> presenter);
    ~WindowFeedback();
    WindowFeedback(const WindowFeedback&) = delete;
    WindowFeedback& operator=(const WindowFeedback&) = delete;

    // Puts content (the page) under the notice; the widget to show instead.
    GtkWidget* wrap(GtkWidget* content);
    // The progress indicator, for the window to place beside the page (in its header bar), where
    // it covers none of the page's controls; made by wrap.
    GtkWidget* progressWidget() const { return progressBox_; }

    // The notice for a finished save of file, under the name it is stored by.
    void saved(const std::filesystem::path& file);
    // Progress of work: done of total steps (total 0: not yet known); finished takes it away.
    void progress(Work work, std::size_t done, std::size_t total);
    void finished(Work work);

    // What a button does with the notice's file (the desktop's actions; events under automation).
    std::function<void(NoticeAction action, const std::filesystem::path& file)> onAction;
    // Observer for the automation: "notice", "noticeRefused", "progress", "progressEnd".
    std::function<void(const JsonValue& event)> onEvent;

    // A button of the notice, as a person would press it: the notice goes and the action runs;
    // false when no notice is showing.
    bool press(NoticeAction action);
    // The file the notice names; empty when none is showing.
    const std::filesystem::path& noticeFile() const { return noticeFile_; }
    static const char* actionTitle(NoticeAction action);

    // How long a notice stays; 0 keeps it until it is pressed or replaced (under automation,
    // so that tests never race a timer).
    unsigned noticeSeconds = 6;

private:
    void emit(const JsonValue& event);
    void hideNotice();
    // Puts the latest progress into the indicator.
    void showProgress();

    std::shared_ptr<Presenter> presenter_;
    GtkWidget* overlay_ = nullptr;
    GtkWidget* notice_ = nullptr;
    GtkWidget* noticeLabel_ = nullptr;
    GtkWidget* progressBox_ = nullptr;
    GtkWidget* progressLabel_ = nullptr;
    GtkWidget* progressBar_ = nullptr;
    std::filesystem::path noticeFile_;
    guint noticeTimer_ = 0;
    bool working_[3] = {false, false, false};
    // The latest progress, and the timer that spaces the indicator's changes.
    struct Shown {
        Work work;
        std::size_t done, total;
        bool visible;
    } progress_{};
    guint progressTimer_ = 0;
    bool progressPending_ = false;
};

} // namespace lumo
