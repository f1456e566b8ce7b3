#pragma once

// The one failure shape inside the service: what kind of thing went wrong and
// the text that says it. The fixed log texts and answers of the system are
// built from these at the edge, where a failure is logged or answered; in
// between, failures are values.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace cg {

enum class ErrorKind {
    Invalid,      // what came in breaks a rule: a token, a record, a frame, an address, a setting
    Refused,      // the other side said no: a login, a handshake, a close frame
    Closed,       // the connection is gone: closed here, by the peer, or cut by the network
    Unavailable,  // what was needed could not be had: random bytes, memory, a port, time
};

struct Error {
    ErrorKind kind;
    std::string text;
};

// A value, or the failure that prevented it; the caller decides what to do
// with a failure (log it, answer it, pass it on), and must decide: dropping
// one unread does not compile. Where ignoring a failure is right, the call
// site says so with a (void) cast and a comment saying why.
//
// The failure is an Error unless an operation has more to tell than a kind
// and a text (the status to answer a refused request head with, the answer of
// a server that refused a WebSocket): then `E` is that failure's own type,
// and the value-or-failure shape stays the same.
template <class T, class E = Error>
class [[nodiscard]] Result {
    static constexpr bool kPlainError = std::is_same_v<E, Error>;

public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
    static Result fail(ErrorKind kind, std::string text) requires kPlainError {
        return Result(Error{kind, std::move(text)});
    }

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& failure() const { return std::get<1>(v_); }
    const std::string& error() const requires kPlainError { return failure().text; }
    ErrorKind errorKind() const requires kPlainError { return failure().kind; }

private:
    std::variant<T, E> v_;
};

// Success, or the failure of an operation that yields nothing; like Result,
// it cannot be dropped unread.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)) {}
    static Status fail(ErrorKind kind, std::string text) { return Status(Error{kind, std::move(text)}); }

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& failure() const { return *error_; }
    const std::string& error() const { return error_->text; }
    ErrorKind errorKind() const { return error_->kind; }

private:
    std::optional<Error> error_;
};

}  // namespace cg
