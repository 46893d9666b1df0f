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

JsonValue refused(JsonValue event) {
    event["event"] = event["event"].get<std::string>() + "Refused";
    return event;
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
    auto event = alertEvent(alert);
    if (isPresenting()) {
        emit(refused(event));
        return false;
    }
    kind_ = Kind::alert;
    alert_ = std::move(alert);
    event_ = event;
    emit(event);
    return true;
}

bool ScriptedPresenter::presentCustom(const std::string& kind, JsonValue event,
                                      std::function<void(const JsonValue&)> respond) {
    if (!event.is_object()) {
        event = JsonValue::object();
    }
    event["event"] = kind;
    if (isPresenting()) {
        emit(refused(event));
        return false;
    }
    kind_ = Kind::custom;
    event_ = event;
    respond_ = std::move(respond);
    emit(event);
    return true;
}

bool ScriptedPresenter::answerAlert(const std::string& title) {
    MainQueue::requireMainThread();
    if (kind_ != Kind::alert) {
        return false;
    }
    for (auto& action : alert_.actions) {
        if (action.title == title) {
            auto handler = action.handler;
            kind_ = Kind::none;
            alert_ = {};
            event_ = nullptr;
            if (handler) {
                handler();
            }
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
    auto respond = std::move(respond_);
    kind_ = Kind::none;
    respond_ = {};
    event_ = nullptr;
    if (respond) {
        respond(answer);
    }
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
    kind_ = Kind::none;
    alert_ = {};
    event_ = nullptr;
    return true;
}

} // namespace lumo
