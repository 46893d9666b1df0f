/*
 * Keeps one presentation at a time as plain state and reports changes through onEvent. An alert
 * goes on screen at once, or into the waiting queue when something is showing or others wait
 * before it; a custom presentation is shown or refused, without waiting. Answering or dismissing
 * clears the state first, then runs the callback if there is one, and last brings up the next
 * waiting alert. Callbacks run synchronously inside those calls, so they may present again.
 */
#include "ScriptedPresenter.h"

#include "platform/MainQueue.h"

namespace lumo {
namespace {

JsonValue alertEvent(const Alert& alert) {
    JsonValue actions = JsonValue::array();
    for (auto& a : alert.actions) {
        actions.push_back(
            {{"title", a.title},
             {"style", a.style == AlertAction::Style::cancel ? "cancel" : "default"}});
    }
    return {{"event", "alert"},
            {"title", alert.title},
            {"message", alert.message},
            {"actions", actions}};
}

JsonValue withSuffix(JsonValue event, const char* suffix) {
    // The event must already hold its kind as a string: "alert" with "Queued" becomes
    // "alertQueued".
    event["event"] = event["event"].get<std::string>() + suffix;
    return event;
}

JsonValue refused(JsonValue event) {
    return withSuffix(std::move(event), "Refused");
}

} // namespace

void ScriptedPresenter::emit(const JsonValue& event) const {
    if (onEvent) {
        onEvent(event);
    }
}

bool ScriptedPresenter::isPresenting() const {
    return kind_ != Kind::none;
}

std::optional<JsonValue> ScriptedPresenter::current() const {
    if (kind_ == Kind::none) {
        return std::nullopt;
    }
    return event_;
}

bool ScriptedPresenter::presentAlert(Alert alert) {
    MainQueue::requireMainThread();
    // Both tests are needed: while an alert's handler runs nothing is on screen, yet a new alert
    // must queue behind those already waiting.
    if (!isPresenting() && waiting_.empty()) {
        show(std::move(alert));
        return true;
    }
    auto event = alertEvent(alert);
    // The queue also gets the alert on screen to compare with, or null when a custom presentation
    // is showing.
    switch (waiting_.add(std::move(alert), kind_ == Kind::alert ? &alert_ : nullptr)) {
    case AlertQueue::Added::queued:
        emit(withSuffix(event, "Queued"));
        return true;
    case AlertQueue::Added::folded:
        emit(withSuffix(event, "Folded"));
        return true;
    case AlertQueue::Added::full:
        break;
    }
    emit(refused(event));
    return false;
}

void ScriptedPresenter::show(Alert alert) {
    kind_ = Kind::alert;
    event_ = alertEvent(alert);
    alert_ = std::move(alert);
    emit(event_);
}

void ScriptedPresenter::showNext() {
    // A presentation the last handler opened goes first; its closing brings the next alert.
    if (isPresenting()) {
        return;
    }
    if (auto alert = waiting_.next()) {
        show(std::move(*alert));
    }
}

bool ScriptedPresenter::presentCustom(const std::string& kind, JsonValue event,
                                      std::function<void(const JsonValue&)> respond) {
    if (!event.is_object()) {
        event = JsonValue::object();
    }
    event["event"] = kind;
    // Waiting alerts do not block this: a handler may open a picker ahead of them.
    if (isPresenting()) {
        emit(refused(event));
        return false;
    }
    kind_ = Kind::custom;
    event_ = event;
    respond_ = std::move(respond);
    // Sent once the state is complete, so a listener may call respond from inside onEvent.
    emit(event);
    return true;
}

bool ScriptedPresenter::answerAlert(const std::string& title) {
    MainQueue::requireMainThread();
    if (kind_ != Kind::alert) {
        return false;
    }
    for (auto& action : alert_.actions) {
        // The first of several equal titles wins; without a match the alert stays up.
        if (action.title == title) {
            // A copy, since clearing alert_ below destroys the action it came from.
            auto handler = action.handler;
            kind_ = Kind::none;
            alert_ = {};
            event_ = nullptr;
            if (handler) {
                handler();
            }
            showNext();
            return true;
        }
    }
    return false;
}

bool ScriptedPresenter::respond(const JsonValue& answer) {
    MainQueue::requireMainThread();
    if (kind_ != Kind::custom) {
        return false;
    }
    // Taken out before the call so that the callback can present anew and fill respond_ again.
    auto respond = std::move(respond_);
    kind_ = Kind::none;
    respond_ = {};
    event_ = nullptr;
    if (respond) {
        respond(answer);
    }
    showNext();
    return true;
}

bool ScriptedPresenter::dismiss() {
    MainQueue::requireMainThread();
    if (kind_ == Kind::custom) {
        return respond(nullptr);
    }
    if (kind_ == Kind::none) {
        return false;
    }
    // Not even a cancel action's handler runs here.
    kind_ = Kind::none;
    alert_ = {};
    event_ = nullptr;
    showNext();
    return true;
}

} // namespace lumo
