// Failures as values: every fallible call answers std::expected<T, Error>.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace korvel {

// A failure: its own message, plus optionally the failure beneath it.
// The message alone is what callers show; the cause is kept for logs.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    // The outermost text (this error's own message).
    const std::string& top_message() const { return message_; }
    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // "outer: inner: innermost" — for log lines, never for stored texts.
    std::string chain() const {
        std::string out = message_;
        for (const Error* c = cause(); c; c = c->cause()) {
            out += ": ";
            out += c->message_;
        }
        return out;
    }

    // Wraps this error as the cause of a new message.
    Error context(std::string outer) const& { return Error(std::move(outer), *this); }
    Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Status ok() { return {}; }

}  // namespace korvel

// KTRY(expr): evaluates an expected; on failure returns its error from the
// enclosing function, otherwise yields the value (void for expected<void>).
// Variadic so that template arguments with commas need no extra parentheses.
#define KTRY(...)                                                        \
    ({                                                                   \
        auto&& korvel_try_r_ = (__VA_ARGS__);                            \
        if (!korvel_try_r_.has_value())                                  \
            return ::std::unexpected(::std::move(korvel_try_r_).error()); \
        ::std::move(korvel_try_r_).value();                              \
    })

// KTRY_CTX(expr, message): as KTRY, but wraps the error under a new message.
#define KTRY_CTX(expr, message)                                                    \
    ({                                                                             \
        auto&& korvel_try_r_ = (expr);                                             \
        if (!korvel_try_r_.has_value())                                            \
            return ::std::unexpected(::korvel::Error(::std::string(message),       \
                                                     ::std::move(korvel_try_r_).error())); \
        ::std::move(korvel_try_r_).value();                                        \
    })
