/*
 * Answers authorisation questions from a script, on the main thread. ask() records the question,
 * then queues the preset answer for its level or, without one, keeps the callback until respond()
 * serves it, oldest first.
 */
#include "AuthorizationPrompt.h"

#include "platform/MainQueue.h"

namespace lumo {

void ScriptedAuthorizationPrompt::setAnswer(PhotoAccessLevel level, AuthorizationAnswer answer) {
    MainQueue::requireMainThread();
    answers_[level] = std::move(answer);
}

void ScriptedAuthorizationPrompt::clearAnswer(PhotoAccessLevel level) {
    MainQueue::requireMainThread();
    answers_.erase(level);
}

void ScriptedAuthorizationPrompt::ask(const AuthorizationQuestion& question, Answer answer) {
    MainQueue::requireMainThread();
    questions_.push_back(question);
    // Runs before the lookup, so the hook can still set the answer to this very question.
    if (onQuestion) {
        onQuestion(question);
    }
    auto preset = answers_.find(question.level);
    if (preset == answers_.end()) {
        waiting_.push_back(std::move(answer));
        return;
    }
    // A person answers later than the question; so does the script.
    MainQueue::async([answer = std::move(answer), given = preset->second] { answer(given); });
}

bool ScriptedAuthorizationPrompt::respond(AuthorizationAnswer answer) {
    MainQueue::requireMainThread();
    if (waiting_.empty()) {
        return false;
    }
    // Taken off the queue before the call, so the callback may ask again.
    Answer first = std::move(waiting_.front());
    waiting_.pop_front();
    first(std::move(answer));
    return true;
}

} // namespace lumo
