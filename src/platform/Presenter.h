#pragma once

#include "platform/Text.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace lumo {

// One action of an alert. The handler may be empty (the action only closes the alert).
struct AlertAction {
    enum class Style { normal, cancel };
    std::string title;
    Style style = Style::normal;
    std::function<void()> handler;
};

// The one alert form of the shell: a title, a message and its actions ("好" alone for notices).
struct Alert {
    std::string title;
    std::string message;
    std::vector<AlertAction> actions;

    static Alert notice(std::string title, std::string message) {
        return Alert{std::move(title),
                     std::move(message),
                     {AlertAction{tr("好"), AlertAction::Style::normal, {}}}};
    }
};

// What the shell's window shows over the page: alerts, pickers and dialogs, one presentation at a
// time. An alert that comes while something is on screen waits and shows once what came before it
// has closed, in order; a picker or dialog asked for then is refused (its caller hears so). The
// GTK implementation is for people; tests select a scripted one explicitly. Main thread only.
class Presenter {
public:
    virtual ~Presenter() = default;

    // True while an alert, a picker or a dialog is on screen.
    virtual bool isPresenting() const = 0;

    // Shows the alert, or lines it up behind what is on screen and the alerts already waiting.
    // Each of its actions' handlers runs at most once, when the person answers it. False (the
    // alert is lost, no handler runs) only when too many alerts wait already.
    virtual bool presentAlert(Alert alert) = 0;
};

} // namespace lumo
