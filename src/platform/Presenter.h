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

// What the shell's window shows over the page: alerts, pickers and dialogs. One presentation at a
// time, as on a phone: while one is on screen, another is refused and lost. The GTK implementation
// is for people; tests select a scripted one explicitly. Main thread only.
class Presenter {
public:
    virtual ~Presenter() = default;

    // True while an alert, a picker or a dialog is on screen.
    virtual bool isPresenting() const = 0;

    // Shows the alert; false (and the alert is lost) when something is already on screen.
    virtual bool presentAlert(Alert alert) = 0;
};

} // namespace lumo
