/*
 * Shows one window, native dialog or alert at a time over the parent and lets further alerts wait.
 * The current_ and currentNative_ pointers say what is on screen; closing either clears its
 * pointer and schedules an idle step that shows the next waiting alert. Refused windows and native
 * dialogs are not queued, only alerts are. An alert closes its window before it runs the chosen
 * handler, so the handler finds the presenter free.
 */
#include "GtkPresenter.h"
#include "platform/MainQueue.h"
#include "platform/Text.h"

#include <memory>

namespace lumo {
namespace {

// The alert's window: its title, its message and an empty row that takes the action buttons.
GtkWindow* alertWindow(const Alert& alert, GtkWidget** buttonRow) {
    auto* window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_resizable(window, FALSE);
    // Without a close button the person has to answer with an action or with Escape.
    gtk_window_set_deletable(window, FALSE);
    gtk_window_set_title(window, alert.title.c_str());
    gtk_widget_add_css_class(GTK_WIDGET(window), "lumo-alert");

    auto* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_margin_top(box, 20);
    gtk_widget_set_margin_bottom(box, 16);
    gtk_widget_set_margin_start(box, 20);
    gtk_widget_set_margin_end(box, 20);
    gtk_widget_set_size_request(box, 280, -1);

    auto* title = gtk_label_new(alert.title.c_str());
    gtk_widget_add_css_class(title, "title-3");
    gtk_label_set_wrap(GTK_LABEL(title), TRUE);
    gtk_box_append(GTK_BOX(box), title);
    if (!alert.message.empty()) {
        auto* message = gtk_label_new(alert.message.c_str());
        gtk_label_set_wrap(GTK_LABEL(message), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(message), 40);
        gtk_label_set_justify(GTK_LABEL(message), GTK_JUSTIFY_CENTER);
        gtk_box_append(GTK_BOX(box), message);
    }

    auto* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_set_homogeneous(GTK_BOX(buttons), TRUE);
    gtk_widget_set_margin_top(buttons, 12);
    gtk_box_append(GTK_BOX(box), buttons);
    gtk_window_set_child(window, box);
    *buttonRow = buttons;
    return window;
}

} // namespace

// Shared by the presenter, which compares new alerts with it, and by the window's signal handlers,
// which need it until the window is gone.
struct GtkPresenter::Shown {
    Alert alert;
    bool answered = false;
};

GtkPresenter::GtkPresenter(GtkWindow* parent) : parent_(parent) {}

// The idle source and the signal handlers all hold this pointer. They are removed before the
// windows are destroyed, so that no callback reaches a half-destroyed presenter.
GtkPresenter::~GtkPresenter() {
    if (nextSource_) {
        g_source_remove(nextSource_);
    }
    if (currentNative_) {
        g_signal_handlers_disconnect_by_data(currentNative_, this);
        gtk_native_dialog_destroy(currentNative_);
        g_object_unref(currentNative_);
    }
    if (current_) {
        g_signal_handlers_disconnect_by_data(current_, this);
        gtk_window_destroy(current_);
    }
}

bool GtkPresenter::isPresenting() const {
    return current_ != nullptr || currentNative_ != nullptr;
}

// On success the caller's reference passes to the presenter; on false the dialog still belongs to
// the caller.
bool GtkPresenter::presentNative(GtkNativeDialog* dialog) {
    if (isPresenting()) {
        return false;
    }
    currentNative_ = dialog;
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int, gpointer self) {
                         auto* p = static_cast<GtkPresenter*>(self);
                         // Cleared before scheduleNext, so the presenter counts as free when the
                         // next alert is due.
                         if (p->currentNative_ == d) {
                             p->currentNative_ = nullptr;
                         }
                         g_signal_handlers_disconnect_by_data(d, self);
                         p->scheduleNext();
                         // Destroyed once every handler of this answer has run.
                         g_idle_add_once(
                             [](gpointer dialog) {
                                 gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
                                 g_object_unref(dialog);
                             },
                             d);
                     }),
                     this);
    gtk_native_dialog_set_transient_for(dialog, parent_);
    gtk_native_dialog_set_modal(dialog, TRUE);
    gtk_native_dialog_show(dialog);
    return true;
}

// Takes the window in either case: a refused one is destroyed here, so the caller must not use it
// after false.
bool GtkPresenter::presentWindow(GtkWindow* window) {
    MainQueue::requireMainThread();
    if (isPresenting()) {
        gtk_window_destroy(window);
        return false;
    }
    current_ = window;
    // Covers every way the window can go, by an answer, by its own close or by other code
    // destroying it.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* p = static_cast<GtkPresenter*>(self);
                         p->current_ = nullptr;
                         p->shown_.reset();
                         p->scheduleNext();
                     }),
                     this);
    gtk_window_set_transient_for(window, parent_);
    gtk_window_set_modal(window, TRUE);
    gtk_window_present(window);
    return true;
}

bool GtkPresenter::presentAlert(Alert alert) {
    MainQueue::requireMainThread();
    // Waiting alerts count even when the screen is free, as it is between a closing and the idle
    // step; otherwise a new alert would overtake them.
    if (isPresenting() || !waiting_.empty()) {
        // shown_ is null while a plain window or a native dialog is up, so nothing on screen can
        // absorb the alert then. A folded alert still returns true.
        return waiting_.add(std::move(alert), shown_ ? &shown_->alert : nullptr) !=
               AlertQueue::Added::full;
    }
    showAlert(std::move(alert));
    return true;
}

void GtkPresenter::scheduleNext() {
    // One pending step is enough, because each alert schedules the next when it closes.
    if (nextSource_ || waiting_.empty()) {
        return;
    }
    nextSource_ = g_idle_add_once(
        [](gpointer self) {
            auto* p = static_cast<GtkPresenter*>(self);
            // The source has already fired and removes itself; zero lets scheduleNext arm a new
            // one and keeps the destructor from removing a dead id.
            p->nextSource_ = 0;
            p->showNext();
        },
        this);
}

void GtkPresenter::showNext() {
    // Something a handler opened meanwhile goes first; its closing brings the next alert.
    if (isPresenting()) {
        return;
    }
    if (auto alert = waiting_.next()) {
        showAlert(std::move(*alert));
    }
}

// Callers first make sure that nothing is on screen, so presentWindow accepts the window built
// here.
void GtkPresenter::showAlert(Alert alert) {
    GtkWidget* buttons = nullptr;
    GtkWindow* window = alertWindow(alert, &buttons);

    // Moves the alert away, so the window has to be built from it before this line.
    auto state = std::make_shared<Shown>(Shown{std::move(alert)});
    // Answering runs the action's handler after the window is gone, so a handler may present
    // another alert or a window at once.
    auto answer = [state, window](int index) {
        // An alert is answered once; a second click or key press that still arrives does nothing.
        if (state->answered) {
            return;
        }
        state->answered = true;
        std::function<void()> handler;
        if (index >= 0 && index < static_cast<int>(state->alert.actions.size())) {
            handler = state->alert.actions[index].handler;
        }
        // Runs the destroy handler from presentWindow at once, which clears current_. The action's
        // handler was copied to a local before this and is called after it.
        gtk_window_destroy(window);
        if (handler) {
            handler();
        }
    };
    using Answer = decltype(answer);
    // Each signal connection gets its own Binding on the heap, deleted together with the closure.
    struct Binding {
        Answer answer;
        int index;
    };
    // With actions cancel and delete, Escape answers 0; with a single plain action it also answers
    // 0. Two actions without a cancel style leave -1, and Escape is then ignored. If several have
    // the cancel style, the last one wins.
    int cancelIndex = -1;
    for (int i = 0; i < static_cast<int>(state->alert.actions.size()); ++i) {
        auto& action = state->alert.actions[i];
        auto* button = gtk_button_new_with_label(action.title.c_str());
        if (action.style == AlertAction::Style::cancel) {
            cancelIndex = i;
        } else {
            gtk_widget_add_css_class(button, "suggested-action");
        }
        g_signal_connect_data(
            button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                auto* b = static_cast<Binding*>(data);
                b->answer(b->index);
            }),
            new Binding{answer, i},
            [](gpointer data, GClosure*) { delete static_cast<Binding*>(data); }, GConnectFlags(0));
        gtk_box_append(GTK_BOX(buttons), button);
    }
    // Escape answers with the cancel action, or with the only action of a notice.
    if (cancelIndex < 0 && state->alert.actions.size() == 1) {
        cancelIndex = 0;
    }
    auto* keys = gtk_event_controller_key_new();
    g_signal_connect_data(
        keys, "key-pressed",
        G_CALLBACK(+[](GtkEventControllerKey*, guint keyval, guint, GdkModifierType,
                       gpointer data) -> gboolean {
            auto* b = static_cast<Binding*>(data);
            if (keyval == GDK_KEY_Escape && b->index >= 0) {
                b->answer(b->index);
                return TRUE;
            }
            return FALSE;
        }),
        new Binding{answer, cancelIndex},
        [](gpointer data, GClosure*) { delete static_cast<Binding*>(data); }, GConnectFlags(0));
    gtk_widget_add_controller(GTK_WIDGET(window), keys);
    presentWindow(window);
    // Lets presentAlert fold a repeat of the alert now on screen; the window's destroy handler
    // resets it.
    shown_ = state;
}

} // namespace lumo
