#pragma once

#include "PhotoTypes.h"

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumo {

// An asset the person may pick for limited access.
struct AuthorizationChoice {
    std::string localIdentifier;
    std::string name;           // the original file name
    std::filesystem::path file; // a file to show (the still), may be empty
};

struct AuthorizationQuestion {
    PhotoAccessLevel level = PhotoAccessLevel::readWrite;
    // What limited access can be granted to (read-write only).
    std::vector<AuthorizationChoice> choices;
};

struct AuthorizationAnswer {
    PhotoAuthorizationStatus status = PhotoAuthorizationStatus::denied;
    // The assets chosen, for limited access.
    std::vector<std::string> limitedSelection;
};

// Where the person answers the library's access question: a GTK dialog for people, a scripted
// responder for tests. Called on the main thread; answer is called once, on the main thread.
class AuthorizationPrompt {
public:
    virtual ~AuthorizationPrompt() = default;
    using Answer = std::function<void(AuthorizationAnswer)>;
    virtual void ask(const AuthorizationQuestion& question, Answer answer) = 0;
};

// Answers from a script: a preset answer per level is given at once; without one, the question
// waits until respond() is called. Every question is recorded. Main thread only.
class ScriptedAuthorizationPrompt : public AuthorizationPrompt {
public:
    // Told of every question as it is asked.
    std::function<void(const AuthorizationQuestion&)> onQuestion;

    void setAnswer(PhotoAccessLevel level, AuthorizationAnswer answer);
    void clearAnswer(PhotoAccessLevel level);

    void ask(const AuthorizationQuestion& question, Answer answer) override;

    // Questions asked so far, oldest first.
    const std::vector<AuthorizationQuestion>& questions() const { return questions_; }
    // Number of questions still waiting for respond().
    std::size_t waiting() const { return waiting_.size(); }
    // Answers the oldest waiting question; false when none waits.
    bool respond(AuthorizationAnswer answer);

private:
    std::map<PhotoAccessLevel, AuthorizationAnswer> answers_;
    std::vector<AuthorizationQuestion> questions_;
    std::deque<Answer> waiting_;
};

} // namespace lumo
