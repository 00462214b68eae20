/*
 * Holds the toolkit-independent parts of the shell: settling a page's call once, deciding which
 * addresses may be opened, and running work before the process ends. Each way of answering a
 * Responder, including dropping it, passes through finish(), which empties send_.
 */
#include "shell/shell.hpp"

#include <algorithm>
#include <array>

namespace korvel::shell {

// ---------------------------------------------------------------------------
// Responder

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        // The call held so far is about to be replaced, so it is rejected first rather than left
        // pending.
        if (send_) finish({false, kNoAnswerMessage});
        send_ = std::exchange(other.send_, nullptr);
    }
    return *this;
}

Responder::~Responder() {
    if (send_) finish({false, kNoAnswerMessage});
}

void Responder::finish(Outcome outcome) {
    if (!send_) return;
    // Emptied before the call, so an answer made from within send, or after it throws, finds
    // nothing left to send.
    Send send = std::exchange(send_, nullptr);
    try {
        send(std::move(outcome));
    } catch (...) {
        // The page is gone or the shell is shutting down: nothing to answer.
    }
}

void Responder::resolve(const json::OJson& value) { finish({true, json::dump(value)}); }

void Responder::resolve_json(std::string json_text) { finish({true, std::move(json_text)}); }

void Responder::reject(std::string text) { finish({false, std::move(text)}); }

// ---------------------------------------------------------------------------

bool is_openable_address(std::string_view address) {
    // No control characters anywhere: the address goes to another program.
    for (unsigned char c : address)
        if (c < 0x20 || c == 0x7f) return false;
    static constexpr std::array<std::string_view, 4> schemes = {"mailto:", "tel:", "http://", "https://"};
    for (std::string_view scheme : schemes) {
        if (!address.starts_with(scheme)) continue;
        std::string_view rest = address.substr(scheme.size());
        auto is_word = [](unsigned char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        };
        // A word character right after the scheme, and at least one more
        // character after it.
        return rest.size() >= 2 && is_word(static_cast<unsigned char>(rest[0]));
    }
    return false;
}

void Shell::add_quit_hook(std::function<void()> hook) {
    std::lock_guard l(quit_hooks_mutex_);
    quit_hooks_.push_back(std::move(hook));
}

void Shell::run_quit_hooks() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard l(quit_hooks_mutex_);
        // Taking the list out lets the hooks run without the lock, so a hook may itself call
        // add_quit_hook; a second run does not repeat these.
        hooks.swap(quit_hooks_);
    }
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}

}  // namespace korvel::shell
