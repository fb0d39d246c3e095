#pragma once
// A small value-or-error type: the fallible operations of the core (store
// changes, the commands, the readers that can fail) return one of these
// instead of throwing. The one exception is the fatal home failure: the
// getters of a home path that make its directories (home/layout.h, and the
// perch paths built on it) throw HomeError when one cannot be made or used;
// each has a form that returns the error instead (kind Home), for a caller
// that can go on. The operation table turns the exception into that error
// for every operation it runs (commands/operation.cpp).

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zib {

// The value of an operation that succeeds with nothing to report.
struct Unit {
    friend bool operator==(Unit, Unit) = default;
};

// What kind of failure an error is, for a caller to branch on (its words are
// for people and may change). The command line turns Usage into exit status
// 2 and every other kind into 1; a wait that was called off ends with
// Cancelled.
enum class ErrorCode {
    // A value that cannot be what it stands for: an id, a message text, a
    // record, an address.
    Invalid,
    // Nothing by that name: no such perch, message or file.
    NotFound,
    // A shortened id that names more than one thing.
    Ambiguous,
    // zib will not do it: a link or something else in the way, a lock
    // another process holds, a perch up already, a cap reached.
    Refused,
    // The system failed a file, socket, process or console operation, or
    // could not give what was asked (random bytes, a start time).
    Io,
    // A SQLite database failed or holds what it should not.
    Store,
    // The home or one of its directories cannot be made or used: the fatal
    // home failure, as a value.
    Home,
    // A wait ran out of time.
    TimedOut,
    // A wait was called off.
    Cancelled,
    // The command was asked for in a way it cannot take: an option missing
    // or contradicting another. Not the first kind, so that an error made
    // without one (a value-initialised record) is never taken for it.
    Usage,
};

// The one error value of the toolkit: why an operation failed, in words for
// people (with the system's reason where there is one), and its kind, which
// every place that builds one gives. It is built where the failure happens
// and passed up as it is; the command line alone puts "zib:" in front.
struct Error {
    std::string message;
    ErrorCode code;
    friend bool operator==(const Error&, const Error&) = default;
};

template <class T, class E>
class [[nodiscard]] Result {
    static_assert(!std::is_same_v<T, E>, "value and error types must differ");

  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool is_ok() const { return v_.index() == 0; }
    bool is_err() const { return v_.index() == 1; }
    explicit operator bool() const { return is_ok(); }

    T& value() & {
        assert(is_ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(is_ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(is_ok());
        return std::get<0>(std::move(v_));
    }
    E& error() & {
        assert(is_err());
        return std::get<1>(v_);
    }
    const E& error() const& {
        assert(is_err());
        return std::get<1>(v_);
    }
    E&& error() && {
        assert(is_err());
        return std::get<1>(std::move(v_));
    }

  private:
    std::variant<T, E> v_;
};

}  // namespace zib
