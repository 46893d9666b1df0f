/*
 * Shows a short notice after a save and a progress indicator during long work, and reports both as
 * JSON events. wrap builds the widgets and has to run first; before it, saves are reported as
 * refused and progress reaches the observer alone. A save stores its file and starts a timer, and
 * the notice ends through press or that timer, both by way of hideNotice; a non-empty noticeFile_
 * is what marks it as active. Progress reports overwrite one shared record, which a second timer
 * draws at a limited rate until finished has cleared the last running work.
 */
#include "WindowFeedback.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/Text.h"

namespace lumo {
namespace fs = std::filesystem;

namespace {

// Fixed identifiers for the events, kept apart from the translated text of workText so that
// observers do not depend on the language.
const char* workName(WindowFeedback::Work work) {
    switch (work) {
    case WindowFeedback::Work::livePhoto:
        return "livePhoto";
    case WindowFeedback::Work::import:
        return "import";
    case WindowFeedback::Work::video:
        return "video";
    }
    return "";
}

const char* workText(WindowFeedback::Work work) {
    switch (work) {
    case WindowFeedback::Work::livePhoto:
        return tr("正在生成实况照片");
    case WindowFeedback::Work::import:
        return tr("正在导入");
    case WindowFeedback::Work::video:
        return tr("正在生成视频");
    }
    return "";
}

// Adds the style once per process, however many windows call wrap. Without a display it returns
// before setting the flag, so a later call can still succeed.
void installStyle() {
    static bool done = false;
    if (done || !gdk_display_get_default()) {
        return;
    }
    done = true;
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(
        css,
        ".lumo-notice { background-color: rgba(32, 32, 38, 0.94); color: #f2f2f7;"
        " border-radius: 12px; padding: 8px 14px; }"
        ".lumo-notice button { padding: 2px 10px; }"
        ".lumo-progress label { font-size: smaller; }",
        -1);
    gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The display keeps its own reference to the provider.
    g_object_unref(css);
}

} // namespace

WindowFeedback::WindowFeedback(std::shared_ptr<Presenter> presenter)
    : presenter_(std::move(presenter)) {}

// Both timers carry a bare pointer to this object, so they must be removed before it goes. The
// progress box is released because wrap took a reference to it.
WindowFeedback::~WindowFeedback() {
    if (noticeTimer_) {
        g_source_remove(noticeTimer_);
    }
    if (progressTimer_) {
        g_source_remove(progressTimer_);
    }
    if (progressBox_) {
        g_object_unref(progressBox_);
    }
}

GtkWidget* WindowFeedback::wrap(GtkWidget* content) {
    installStyle();
    overlay_ = gtk_overlay_new();
    gtk_overlay_set_child(GTK_OVERLAY(overlay_), content);

    notice_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_add_css_class(notice_, "lumo-notice");
    gtk_widget_set_halign(notice_, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(notice_, GTK_ALIGN_END);
    gtk_widget_set_margin_bottom(notice_, 24);
    noticeLabel_ = gtk_label_new("");
    // Cutting the middle keeps the start of a long file name and its extension readable.
    gtk_label_set_ellipsize(GTK_LABEL(noticeLabel_), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_max_width_chars(GTK_LABEL(noticeLabel_), 48);
    gtk_box_append(GTK_BOX(notice_), noticeLabel_);
    for (auto action :
         {NoticeAction::showInFolder, NoticeAction::openWith, NoticeAction::saveCopy}) {
        GtkWidget* button = gtk_button_new_with_label(actionTitle(action));
        // Stored one higher, because showInFolder is 0 and would be saved as a null pointer, the
        // same as no data. It is kept as 1, and the click handler subtracts 1 again.
        g_object_set_data(G_OBJECT(button), "lumo-action", GINT_TO_POINTER(int(action) + 1));
        g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer self) {
                             int action =
                                 GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "lumo-action"));
                             static_cast<WindowFeedback*>(self)->press(NoticeAction(action - 1));
                         }),
                         this);
        gtk_box_append(GTK_BOX(notice_), button);
    }
    gtk_widget_set_visible(notice_, FALSE);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), notice_);

    // A compact label over a bar, the height of a header bar's buttons.
    progressBox_ = GTK_WIDGET(g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 2)));
    gtk_widget_add_css_class(progressBox_, "lumo-progress");
    gtk_widget_set_valign(progressBox_, GTK_ALIGN_CENTER);
    gtk_widget_set_size_request(progressBox_, 160, -1);
    progressLabel_ = gtk_label_new("");
    gtk_label_set_ellipsize(GTK_LABEL(progressLabel_), PANGO_ELLIPSIZE_END);
    progressBar_ = gtk_progress_bar_new();
    gtk_box_append(GTK_BOX(progressBox_), progressLabel_);
    gtk_box_append(GTK_BOX(progressBox_), progressBar_);
    gtk_widget_set_visible(progressBox_, FALSE);
    return overlay_;
}

void WindowFeedback::emit(const JsonValue& event) {
    if (onEvent) {
        onEvent(event);
    }
}

// Shows the notice for file, replacing an earlier one. When it cannot be shown, just the refusal
// is reported, and a notice already up keeps its file and timer.
void WindowFeedback::saved(const fs::path& file) {
    JsonValue event = {{"title", tr("已保存")}, {"file", file.string()}};
    if (!overlay_ || presenter_->isPresenting()) {
        event["event"] = "noticeRefused";
        emit(event);
        return;
    }
    noticeFile_ = file;
    std::string text = tr("已保存“%@”", file.filename().string());
    gtk_label_set_text(GTK_LABEL(noticeLabel_), text.c_str());
    gtk_widget_set_visible(notice_, TRUE);
    // Drops the earlier notice's timer so the new one gets its full time: with 6 seconds set, a
    // save 4 seconds after another would otherwise vanish after 2.
    if (noticeTimer_) {
        g_source_remove(noticeTimer_);
        noticeTimer_ = 0;
    }
    if (noticeSeconds > 0) {
        noticeTimer_ = g_timeout_add_seconds(
            noticeSeconds,
            [](gpointer self) -> gboolean {
                auto* f = static_cast<WindowFeedback*>(self);
                // Returning G_SOURCE_REMOVE destroys this timer. Its id is cleared first so that
                // saved, press or the destructor does not try to remove it again.
                f->noticeTimer_ = 0;
                f->hideNotice();
                return G_SOURCE_REMOVE;
            },
            this);
    }
    event["event"] = "notice";
    event["message"] = text;
    event["actions"] = {actionTitle(NoticeAction::showInFolder),
                        actionTitle(NoticeAction::openWith), actionTitle(NoticeAction::saveCopy)};
    emit(event);
}

// Clearing the file makes press return false from here on. The timer is left to the callers, which
// have dealt with it already.
void WindowFeedback::hideNotice() {
    if (notice_) {
        gtk_widget_set_visible(notice_, FALSE);
    }
    noticeFile_.clear();
}

const char* WindowFeedback::actionTitle(NoticeAction action) {
    switch (action) {
    case NoticeAction::showInFolder:
        return tr("在文件管理器中显示");
    case NoticeAction::openWith:
        return tr("用其他应用打开…");
    case NoticeAction::saveCopy:
        return tr("存储副本…");
    }
    return "";
}

bool WindowFeedback::press(NoticeAction action) {
    if (noticeFile_.empty()) {
        return false;
    }
    // Copied because hideNotice clears the member before the action needs it.
    fs::path file = noticeFile_;
    if (noticeTimer_) {
        g_source_remove(noticeTimer_);
        noticeTimer_ = 0;
    }
    // Hidden before the action runs, so that a new notice raised by the action itself is not taken
    // down afterwards.
    hideNotice();
    if (onAction) {
        onAction(action, file);
    }
    return true;
}

// The indicator changes at most every this many milliseconds: each change redraws the window,
// which in software rendering costs more than a Live Photo frame's encoding, and work that reports
// every frame would otherwise redraw it thirty times a second.
constexpr guint progressSpacingMs = 100;

// Records the newest report and draws it at once or at the next tick. With reports at 0, 30 and 60
// ms, the first is drawn immediately, the second is overwritten, and the third appears at about
// 100 ms; a tick with nothing pending stops the timer. The event goes out for each call,
// regardless of this spacing.
void WindowFeedback::progress(Work work, std::size_t done, std::size_t total) {
    working_[int(work)] = true;
    bool shown = overlay_ && !presenter_->isPresenting();
    // One record serves the three kinds of work, so the latest report wins. Visibility is decided
    // now and applied when the record is drawn.
    progress_ = {work, done, total, shown};
    if (overlay_) {
        if (progressTimer_) {
            progressPending_ = true;
        } else {
            showProgress();
            progressTimer_ = g_timeout_add(
                progressSpacingMs,
                [](gpointer self) -> gboolean {
                    auto* feedback = static_cast<WindowFeedback*>(self);
                    // Reads and clears the flag in one step; a report that arrives later sets it
                    // again for the next tick.
                    if (!std::exchange(feedback->progressPending_, false)) {
                        feedback->progressTimer_ = 0;
                        return G_SOURCE_REMOVE;
                    }
                    feedback->showProgress();
                    return G_SOURCE_CONTINUE;
                },
                this);
        }
    }
    emit({{"event", "progress"},
          {"work", workName(work)},
          {"done", done},
          {"total", total},
          {"shown", shown}});
}

void WindowFeedback::showProgress() {
    const auto [work, done, total, visible] = progress_;
    std::string text = workText(work);
    // 3 of 12 gives a fraction of 0.25. A count past the total, such as 15 of 12, keeps its
    // numbers in the text but fills the bar to 1. A total of 0 pulses the bar instead, which also
    // avoids dividing by zero.
    if (total > 0) {
        text += "  " + std::to_string(done) + " / " + std::to_string(total);
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(progressBar_),
                                      double(std::min(done, total)) / double(total));
    } else {
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(progressBar_));
    }
    gtk_label_set_text(GTK_LABEL(progressLabel_), text.c_str());
    gtk_widget_set_visible(progressBox_, visible);
}

// Ends one kind of work. If it was not running, there is no event, so a repeated call is harmless.
// The indicator stays while another kind is still marked as working.
void WindowFeedback::finished(Work work) {
    if (!working_[int(work)]) {
        return;
    }
    working_[int(work)] = false;
    if (progressBox_ &&
        std::none_of(std::begin(working_), std::end(working_), [](bool w) { return w; })) {
        // A tick left pending would call showProgress and could bring the hidden box back, so the
        // timer and its flag are cleared before hiding.
        if (progressTimer_) {
            g_source_remove(std::exchange(progressTimer_, 0));
        }
        progressPending_ = false;
        gtk_widget_set_visible(progressBox_, FALSE);
    }
    emit({{"event", "progressEnd"}, {"work", workName(work)}});
}

} // namespace lumo
