// Errors as values: a message, an optional cause, and a kind that callers may test.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zelkora {

enum class ErrorKind {
    Generic,
    Canceled,     // the session ended: "context canceled"
    Timeout,      // one of our own bounds on a command or a navigation ran out
    WaitTimeout,  // the bound on an element wait ran out
    WaitStopped,  // an element wait ended early because the caller's stop condition held
    Protocol,     // the browser answered a command with an error
    Held,         // another program holds the file open and keeps it from being replaced
    FileSystem,   // a folder or a file could not be made, or a write to a file failed
};

class Error {
  public:
    explicit Error(std::string text, ErrorKind kind = ErrorKind::Generic)
        : text_(std::move(text)), kind_(kind) {}

    // "text: cause", keeping the cause (the "%w" form).
    static Error wrap(std::string text, Error cause) {
        Error e(std::move(text), cause.kind_);
        e.cause_ = std::make_shared<const Error>(std::move(cause));
        return e;
    }

    // The browser's answer to a failed command: "message (code)".
    static Error protocol(const std::string& message, std::int64_t code) {
        Error e(message + " (" + std::to_string(code) + ")", ErrorKind::Protocol);
        e.protocolMessage_ = message;
        e.code_ = code;
        return e;
    }

    static Error canceled() { return Error("context canceled", ErrorKind::Canceled); }

    // The whole text, causes included.
    std::string message() const { return cause_ ? text_ + ": " + cause_->message() : text_; }

    // The innermost kind is inherited by wrappers, so a wrapped cancellation still tests true.
    ErrorKind kind() const { return kind_; }
    bool isCanceled() const { return kind_ == ErrorKind::Canceled; }
    bool isTimeout() const {
        return kind_ == ErrorKind::Timeout || kind_ == ErrorKind::WaitTimeout;
    }
    bool isWaitTimeout() const { return kind_ == ErrorKind::WaitTimeout; }
    bool isWaitStopped() const { return kind_ == ErrorKind::WaitStopped; }
    bool isFileSystem() const { return kind_ == ErrorKind::FileSystem; }

    const Error* cause() const { return cause_.get(); }

    // For protocol errors: the browser's message without the code, and the code.
    const std::string& protocolMessage() const { return protocolMessage_; }
    std::int64_t code() const { return code_; }

  private:
    std::string text_;
    ErrorKind kind_;
    std::shared_ptr<const Error> cause_;
    std::string protocolMessage_;
    std::int64_t code_ = 0;
};

// None on success.
using MaybeError = std::optional<Error>;

// A value or an error.
template <class T>
class Result {
  public:
    Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
    Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const Error& error() const { return std::get<1>(v_); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

  private:
    std::variant<T, Error> v_;
};

}  // namespace zelkora
