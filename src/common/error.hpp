#pragma once
// Errors are values: a message and an optional chain of causes.

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace orvik {

// The few failures that code decides on; anything else is only shown, and its text is enough.
enum class ErrorKind {
    unspecified,
    peer_key_mismatch,     // the peer at an address proved another key than the one dialled
    invalid_pairing_code,  // a pairing code that does not read as one, or names no valid host key
    credential_refused,    // the host refused the code's access credential
};

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}
    Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}
    Error(ErrorKind kind, std::string message, Error cause)
        : message_(std::move(message)),
          cause_(std::make_shared<const Error>(std::move(cause))),
          kind_(kind) {}

    // The outermost message alone (what log lines print).
    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    // Messages from outermost to innermost joined by ": " (what pages receive).
    std::string text() const;
    // This error's kind or, where it has none, the nearest cause's: context keeps the kind visible.
    ErrorKind kind() const;

    // This error as the cause of a new outer message.
    Error context(std::string outer) const& { return Error(std::move(outer), *this); }
    Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

    friend bool operator==(const Error& a, const Error& b) { return a.text() == b.text(); }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    ErrorKind kind_ = ErrorKind::unspecified;
};

// A value or an error. Kept small on purpose: we only need the checked access below.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const& { return std::get<1>(state_); }
    Error&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, Error> state_;
};

struct Ok {};

// Success with no value, or an error.
using Status = Result<Ok>;
inline Status ok_status() {
    return Ok{};
}

}  // namespace orvik
