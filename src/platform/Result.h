#pragma once
// The outcome of an operation that can fail: its value, or an error. An error has a text for
// people (an alert, a reply to the page, a log line) and a kind for the code that must react to it
// (say "disk full" rather than "cannot write", stay silent on a cancel). Completions that can fail
// take one of these, so that the reason travels with the call that failed.

#include <cassert>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace lumo {

enum class ErrorKind {
    // Reading, writing or talking to something failed for a reason none of the others names; the
    // kind of an error made without one.
    io,
    // The disk (or the person's quota) is full.
    noSpace,
    // Access was refused: permissions, a read-only place, a person who said no.
    refused,
    // The input or the request is malformed, too large or not supported.
    invalid,
    // What was named does not exist.
    notFound,
    // The operation was cancelled before it finished.
    cancelled,
};

// The kind an errno value stands for.
constexpr ErrorKind errorKindOf(int errnoValue) {
    switch (errnoValue) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ErrorKind::noSpace;
    case EACCES:
    case EPERM:
    case EROFS:
        return ErrorKind::refused;
    case ENOENT:
    case ENOTDIR:
        return ErrorKind::notFound;
    case EINVAL:
    case ENAMETOOLONG:
    case EISDIR:
        return ErrorKind::invalid;
    case ECANCELED:
        return ErrorKind::cancelled;
    default:
        return ErrorKind::io;
    }
}

struct Error {
    std::string text;
    ErrorKind kind = ErrorKind::io;

    // The error of a failed system call: text, with the kind its errno stands for.
    static Error fromErrno(int errnoValue, std::string text) {
        return Error{std::move(text), errorKindOf(errnoValue)};
    }

    bool operator==(const Error&) const = default;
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
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The error text; empty when ok().
    const std::string& error() const { return failure().text; }
    // The error's kind; only when !ok().
    ErrorKind kind() const { return failure().kind; }
    // The error, to pass a failure on as it is; only when !ok() (an empty io error when ok()).
    const Error& failure() const {
        static const Error none;
        return ok() ? none : std::get<1>(state_);
    }

    // The value, or none on failure.
    std::optional<T> optional() const& { return ok() ? std::optional<T>(value()) : std::nullopt; }
    // The value, or fallback on failure.
    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

    // Equal to a value when it holds that value; two results when both hold equal values or both
    // failed with equal errors.
    friend bool operator==(const Result& result, const T& value) {
        return result.ok() && result.value() == value;
    }
    friend bool operator==(const Result& a, const Result& b) {
        return a.ok() == b.ok() && (a.ok() ? a.value() == b.value() : a.failure() == b.failure());
    }

private:
    std::variant<T, Error> state_;
};

// Success without a value, or an error.
template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }

    // The error text; empty when ok().
    const std::string& error() const { return failure().text; }
    // The error's kind; only when !ok().
    ErrorKind kind() const { return failure().kind; }
    // The error, to pass a failure on as it is; only when !ok() (an empty io error when ok()).
    const Error& failure() const {
        static const Error none;
        return error_ ? *error_ : none;
    }

private:
    std::optional<Error> error_;
};

} // namespace lumo
