#pragma once

#include "AlertQueue.h"
#include "platform/Json.h"
#include "platform/Presenter.h"

#include <functional>
#include <optional>
#include <string>

namespace lumo {

// The presenter that tests select explicitly: nothing is drawn; every presentation is reported as
// an event and stays on screen until the test answers it. Main thread only.
//
// Events: {"event":"alert","title","message","actions":[{"title","style":"default"|"cancel"}]}
// when an alert shows, {"event":"<kind>", ...} for custom presentations, and the same with
// "Refused" appended to the kind ("alertRefused", ...) when it is refused: a custom presentation
// while something is on screen, an alert when too many wait already. An alert that must wait is
// reported as "alertQueued", one folded into the same notice before it as "alertFolded"; it is
// reported as "alert" when its turn comes.
class ScriptedPresenter : public Presenter {
public:
    std::function<void(const JsonValue& event)> onEvent;

    bool isPresenting() const override;
    bool presentAlert(Alert alert) override;

    // A presentation of another kind (a picker, a prompt): event is reported with "event" set to
    // kind; respond later receives the test's answer (null when the test dismisses it).
    bool presentCustom(const std::string& kind, JsonValue event,
                       std::function<void(const JsonValue& answer)> respond);

    // Presses the action titled title of the alert on screen; false when no alert is on screen or
    // it has no such action. The action's handler runs after the alert has gone, then the next
    // waiting alert shows.
    bool answerAlert(const std::string& title);
    // Answers the custom presentation on screen; false when there is none.
    bool respond(const JsonValue& answer);
    // Closes whatever is on screen (a custom presentation with a null answer, an
    // alert without running any handler); false when nothing is.
    bool dismiss();

    // What is on screen, as its event, or none.
    std::optional<JsonValue> current() const;

private:
    void emit(const JsonValue& event) const;
    void show(Alert alert);
    void showNext();

    enum class Kind { none, alert, custom };
    Kind kind_ = Kind::none;
    Alert alert_;
    JsonValue event_;
    std::function<void(const JsonValue&)> respond_;
    AlertQueue waiting_;
};

} // namespace lumo
