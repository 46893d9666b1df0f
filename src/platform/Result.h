#pragma once
// The outcome of an operation that can fail: its value, or an error text as the subsystems report
// failures to the user. Completions that can fail take one of these, so that the reason travels
// with the call that failed.

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace lumo {

// A failure's text, meant for people (an alert, a reply to the page, a log line).
struct Error {
    std::string text;
};

template <class T = void> class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // The value; only when ok().
    T& value() & {
        assert(ok());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(state_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The error text; empty when ok().
    const std::string& error() const {
        static const std::string none;
        return ok() ? none : std::get<1>(state_).text;
    }

    // The value, or none on failure.
    std::optional<T> optional() const& { return ok() ? std::optional<T>(value()) : std::nullopt; }

private:
    std::variant<T, Error> state_;
};

// Success without a value, or an error text.
template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error.text)) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }

    // The error text; empty when ok().
    const std::string& error() const {
        static const std::string none;
        return error_ ? *error_ : none;
    }

private:
    std::optional<std::string> error_;
};

} // namespace lumo
