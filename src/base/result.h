#pragma once
// A small value-or-error type: the fallible operations of the core (store
// changes, the commands, the readers that can fail) return one of these
// instead of throwing. The one exception is the fatal home failure: every
// getter of a home path (home/layout.h, and the perch paths built on it) may
// throw HomeError when a directory of the home cannot be made; it ends the
// command and is caught at the command boundary (the command line, the check
// harness).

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

// What kind of failure an error is: the command line turns Usage into exit
// status 2, and a wait that was called off ends with Cancelled.
enum class ErrorCode { Failed, Usage, Cancelled };

// The one error value of the toolkit: why an operation failed, in words for
// people (with the system's reason where there is one), and its kind. It is
// built where the failure happens and passed up as it is; the command line
// alone puts "zib:" in front.
struct Error {
    std::string message;
    ErrorCode code = ErrorCode::Failed;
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
