#pragma once

#include "AlertQueue.h"
#include "platform/Presenter.h"

#include <gtk/gtk.h>

#include <functional>
#include <memory>

namespace lumo {

// Alerts as GTK modal windows over the shell's window, for people. One presentation at a time;
// alerts that come meanwhile wait their turn.
class GtkPresenter : public Presenter {
public:
    explicit GtkPresenter(GtkWindow* parent);
    ~GtkPresenter() override;

    bool isPresenting() const override;
    bool presentAlert(Alert alert) override;

    // Presents a modal window of our own (panels, pickers) and counts it as on screen until it is
    // closed or destroyed. False (the window is destroyed) when something is already on screen.
    bool presentWindow(GtkWindow* window);
    // Shows a native dialog (the portal's file chooser where the desktop has one) and counts it as
    // on screen until it answers. Takes the dialog over: it is destroyed after its answer. False
    // (the caller keeps the dialog) when something is already on screen.
    bool presentNative(GtkNativeDialog* dialog);

    GtkWindow* parent() const { return parent_; }

private:
    struct Shown;
    void showAlert(Alert alert);
    // Once the handlers of what just closed have run, the next waiting alert shows.
    void scheduleNext();
    void showNext();

    GtkWindow* parent_;
    GtkWindow* current_ = nullptr;
    GtkNativeDialog* currentNative_ = nullptr;
    std::shared_ptr<Shown> shown_; // the alert in current_, when it is one
    AlertQueue waiting_;
    guint nextSource_ = 0;
};

} // namespace lumo
