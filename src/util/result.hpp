// Failures as values: every fallible call answers std::expected<T, Error>.
#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace korvel {

struct ErrorCode;  // the code an Error made from a coded error carries (below)

// What kind of failure an error is. Code that must tell failures apart
// decides by the kind, never by the text: a cancellation wrapped under any
// number of contexts is still a cancellation, and a path that happens to
// contain the words "cancelled by user" is not.
enum class ErrorKind {
    Other,
    Cancelled,  // the user (or the run's owner) asked to stop
    NotFound,   // the thing named does not exist
    Refused,    // a check said no: bad input, a conflict, a state that forbids it
    Io,         // the operating system reported a failure reading or writing
    Damaged,    // stored data cannot be read as what it should be (a broken database file)
    BadName,    // the name cannot be stored where it was to go (a file system's rules on names)
};

// The kind of a failure the operating system reported as `err` (an errno
// value): a name that does not exist is NotFound, everything else Io.
constexpr ErrorKind kind_of_errno(int err) {
    return err == ENOENT || err == ENOTDIR ? ErrorKind::NotFound : ErrorKind::Io;
}
// The same for a std::error_code of the standard library's file calls.
inline ErrorKind kind_of(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category())
        return kind_of_errno(ec.value());
    return ErrorKind::Io;
}

// The system's text for an errno value with its number, as failures show it:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// A failure: its kind, its own message, plus optionally the failure beneath it
// and the code of the coded error it stands for. The message alone is what callers show;
// the cause is kept for logs.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    // A context over a cause keeps the cause's kind, code and errno.
    Error(std::string message, Error cause)
        : kind_(cause.kind_),
          message_(std::move(message)),
          coded_(cause.coded_),
          errno_(cause.errno_),
          cause_(std::make_shared<const Error>(std::move(cause))) {}
    // A context that tells its own kind; the code is still kept.
    Error(ErrorKind kind, std::string message, Error cause) : Error(std::move(message), std::move(cause)) {
        kind_ = kind;
    }

    ErrorKind kind() const { return kind_; }
    bool is(ErrorKind kind) const { return kind_ == kind; }

    // The outermost text (this error's own message).
    const std::string& top_message() const { return message_; }
    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // The code of the coded error this error was made from, kept through
    // every context put over it; null for an uncoded failure. A code is read
    // here, never out of a message.
    const ErrorCode* coded() const { return coded_.get(); }
    Error with_coded(std::shared_ptr<const ErrorCode> coded) && {
        coded_ = std::move(coded);
        return std::move(*this);
    }

    // The errno of the system call whose failure this is (kept through
    // every context put over it); 0 when the system reported none.
    int system_errno() const { return errno_; }
    Error with_errno(int err) && {
        errno_ = err;
        return std::move(*this);
    }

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
    ErrorKind kind_ = ErrorKind::Other;
    std::string message_;
    std::shared_ptr<const ErrorCode> coded_;
    int errno_ = 0;
    std::shared_ptr<const Error> cause_;
};

// What a coded error is made of, as an Error carries it: its code ("E1003"),
// the data its message template is filled with (texts in template order, and
// the byte counts of the one code that has them) and the failure beneath it.
// Which codes there are, and their texts, is the coded errors' own business.
struct ErrorCode {
    std::string code;
    std::vector<std::string> texts;
    std::uint64_t needed = 0;
    std::uint64_t available = 0;
    std::shared_ptr<const Error> source;
};

// The failure the operating system reported as `err`: its text
// (os_error_text) and the kind the errno tells. Callers take errno before
// anything else can change it.
inline Error os_error(int err) { return Error(kind_of_errno(err), os_error_text(err)).with_errno(err); }
// The same with the system's text alone ("No such file or directory").
inline Error errno_error(int err) {
    return Error(kind_of_errno(err), std::generic_category().message(err)).with_errno(err);
}

// The value of a fallible call, or its error. A result that is dropped
// unread is a bug the compiler reports.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using Base = std::expected<T, Error>;
    using Base::Base;
    Result() = default;
    Result(const Base& other) : Base(other) {}
    Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected<Error>(Error(kind, std::move(message)));
}

template <class... Args>
std::unexpected<Error> fail(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected<Error>(Error(kind, fmt::format(f, std::forward<Args>(args)...)));
}

inline Status ok() { return {}; }

}  // namespace korvel

// KTRY(expr): evaluates an expected; on failure returns its error from the
// enclosing function, otherwise yields the value (void for expected<void>).
// Variadic so that template arguments with commas need no extra parentheses.
#define KTRY(...)                                                                                     \
    ({                                                                                                \
        auto&& korvel_try_r_ = (__VA_ARGS__);                                                         \
        if (!korvel_try_r_.has_value()) return ::std::unexpected(::std::move(korvel_try_r_).error()); \
        ::std::move(korvel_try_r_).value();                                                           \
    })

// KTRY_CTX(expr, message): as KTRY, but wraps the error under a new message.
#define KTRY_CTX(expr, message)                                                                                    \
    ({                                                                                                             \
        auto&& korvel_try_r_ = (expr);                                                                             \
        if (!korvel_try_r_.has_value())                                                                            \
            return ::std::unexpected(::korvel::Error(::std::string(message), ::std::move(korvel_try_r_).error())); \
        ::std::move(korvel_try_r_).value();                                                                        \
    })
