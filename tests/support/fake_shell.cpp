/*
 * Keeps a shell's state in memory behind one mutex: calls from the program add to records or
 * change window, menu and tray state, and the test reads copies back. Handlers and dialog
 * callbacks are taken out under the lock and called after it is released, so they can call the
 * shell again without a deadlock. Dialogs answer from queues the test fills beforehand, and a
 * question can instead be held until the test answers it. Timers wait in a list until the test
 * fires them.
 */
#include "support/fake_shell.hpp"

#include <algorithm>

namespace korvel::shell {

FakeShell::FakeShell() : FakeShell("/nonexistent/korvel-data", "/nonexistent/korvel-logs") {}

FakeShell::FakeShell(std::filesystem::path data_dir, std::filesystem::path log_dir)
    : data_dir_(std::move(data_dir)), log_dir_(std::move(log_dir)) {
    // The main window exists from the start; any other label is unknown until add_window, and
    // window operations on it are dropped.
    windows_.emplace(std::string(kMainWindow), WindowState{});
}

// Adding a label that already exists changes nothing: emplace leaves its state and close handler
// as they were.
void FakeShell::add_window(std::string label) {
    std::lock_guard l(mutex_);
    windows_.emplace(std::move(label), WindowState{});
}

void FakeShell::remove_window(std::string_view label) {
    std::lock_guard l(mutex_);
    // The map's std::less<> lets find take a string_view, but erasing by such a key needs C++23,
    // so the iterator is erased instead.
    if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

// A queued nullopt answers as an empty queue does, but it takes a turn: after queuing nullopt and
// then a list with "/a", the first dialog gets nothing and the second gets "/a".
void FakeShell::queue_open_result(std::optional<std::vector<std::string>> paths) {
    std::lock_guard l(mutex_);
    open_results_.push_back(std::move(paths));
}

void FakeShell::queue_save_result(std::optional<std::string> path) {
    std::lock_guard l(mutex_);
    save_results_.push_back(std::move(path));
}

bool FakeShell::request_close(std::string_view label) {
    CloseHandler handler;
    {
        std::lock_guard l(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return false;
        // Copied, so the handler stays alive while it runs even if it replaces itself or removes
        // its window.
        handler = it->second.close_handler;
    }
    // A handler that returns true refuses the close, and the window stays.
    if (handler && handler()) return false;
    std::lock_guard l(mutex_);
    // Looked up again because the lock was released for the handler, which may have removed the
    // window already; the result is true then too.
    if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
    return true;
}

// The id goes to the handler as given, without a check that the installed menu has such an item;
// with no handler the click is lost.
void FakeShell::click_menu(std::string_view id) {
    MenuHandler handler;
    {
        std::lock_guard l(mutex_);
        handler = menu_handler_;
    }
    if (handler) handler(id);
}

void FakeShell::click_tray(std::string_view id) {
    MenuHandler handler;
    {
        std::lock_guard l(mutex_);
        handler = tray_handler_;
    }
    if (handler) handler(id);
}

std::vector<FakeShell::Emitted> FakeShell::events() const {
    std::lock_guard l(mutex_);
    return events_;
}

std::vector<std::string> FakeShell::window_ops() const {
    std::lock_guard l(mutex_);
    return window_ops_;
}

std::optional<FakeShell::WindowState> FakeShell::window(std::string_view label) const {
    std::lock_guard l(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

std::optional<TraySpec> FakeShell::tray() const {
    std::lock_guard l(mutex_);
    return tray_;
}

std::optional<std::pair<std::string, bool>> FakeShell::tray_icon() const {
    std::lock_guard l(mutex_);
    return tray_icon_;
}

std::vector<Submenu> FakeShell::menu() const {
    std::lock_guard l(mutex_);
    return menu_;
}

std::vector<std::pair<std::string, std::string>> FakeShell::notifications() const {
    std::lock_guard l(mutex_);
    return notifications_;
}

std::vector<std::string> FakeShell::opened_urls() const {
    std::lock_guard l(mutex_);
    return opened_urls_;
}

std::optional<int> FakeShell::exit_code() const {
    std::lock_guard l(mutex_);
    return exit_code_;
}

void FakeShell::emit(std::string_view event, const json::OJson& payload) {
    std::lock_guard l(mutex_);
    events_.push_back({std::string(event), payload});
}

// Nothing is replaced when a key repeats: two calls with the same key leave two entries, in order,
// with `latest` set to the key.
void FakeShell::emit_latest(std::string_view event, std::string_view key, const json::OJson& payload) {
    std::lock_guard l(mutex_);
    events_.push_back({std::string(event), payload, std::string(key)});
}

// Accepts only an image listed in the spec of the tray created last, and only under that tray's
// id; on false the current icon is unchanged.
bool FakeShell::set_tray_icon(std::string_view tray_id, std::string_view image, bool as_template) {
    std::lock_guard l(mutex_);
    if (!tray_ || tray_->id != tray_id) return false;
    const bool known =
        std::any_of(tray_->images.begin(), tray_->images.end(), [&](const TrayImage& i) { return i.name == image; });
    if (!known) return false;
    tray_icon_ = {std::string(image), as_template};
    return true;
}

bool FakeShell::has_window(std::string_view label) const {
    std::lock_guard l(mutex_);
    return windows_.contains(label);
}

// An unknown label leaves no record. For a known one the call is recorded even if the state stays
// the same, so hiding window "a" twice gives "hide a" two times.
void FakeShell::window_op(std::string_view op, std::string_view label) {
    std::lock_guard l(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    window_ops_.push_back(fmt::format("{} {}", op, label));
    WindowState& w = it->second;
    // Hiding also takes the focus away, while showing does not give it and focusing does not make
    // a hidden window visible.
    if (op == "show") w.visible = true;
    else if (op == "hide") w.visible = false, w.focused = false;
    else if (op == "unminimize") w.minimized = false;
    else if (op == "focus") w.focused = true;
}

void FakeShell::show_window(std::string_view label) { window_op("show", label); }
void FakeShell::hide_window(std::string_view label) { window_op("hide", label); }
void FakeShell::unminimize_window(std::string_view label) { window_op("unminimize", label); }
void FakeShell::focus_window(std::string_view label) { window_op("focus", label); }

Status FakeShell::set_close_handler(std::string_view label, CloseHandler handler) {
    std::lock_guard l(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail("no window labelled {}", label);
    it->second.close_handler = std::move(handler);
    return ok();
}

Result<std::filesystem::path> FakeShell::app_data_dir() const { return data_dir_; }
Result<std::filesystem::path> FakeShell::app_log_dir() const { return log_dir_; }

// On an error set by fail_menu the earlier menu and handler stay in place.
Status FakeShell::install_app_menu(std::vector<Submenu> menus, MenuHandler handler) {
    std::lock_guard l(mutex_);
    if (menu_error_) return fail(*menu_error_);
    menu_ = std::move(menus);
    menu_handler_ = std::move(handler);
    return ok();
}

Status FakeShell::create_tray(TraySpec spec, MenuHandler handler) {
    std::lock_guard l(mutex_);
    if (tray_error_) return fail(*tray_error_);
    // The icon is read from the spec before the next step moves the spec away.
    tray_icon_ = {spec.initial_image, spec.initial_template};
    tray_ = std::move(spec);
    tray_handler_ = std::move(handler);
    return ok();
}

// Calls `done` on the caller's thread before returning, so code after the call already sees its
// effects. The oldest queued result is used up; with none queued the answer is nullopt.
void FakeShell::open_dialog(OpenDialogOptions, OpenDialogDone done) {
    std::optional<std::vector<std::string>> result;
    {
        std::lock_guard l(mutex_);
        if (!open_results_.empty()) {
            result = std::move(open_results_.front());
            open_results_.erase(open_results_.begin());
        }
    }
    done(std::move(result));
}

void FakeShell::save_dialog(SaveDialogOptions, SaveDialogDone done) {
    std::optional<std::string> result;
    {
        std::lock_guard l(mutex_);
        if (!save_results_.empty()) {
            result = std::move(save_results_.front());
            save_results_.erase(save_results_.begin());
        }
    }
    done(std::move(result));
}

// The message is recorded before `done` runs, so the callback already finds it in message_dialogs.
// An empty `done` is accepted.
void FakeShell::message_dialog(MessageDialogOptions options, std::function<void()> done) {
    {
        std::lock_guard l(mutex_);
        messages_.push_back(std::move(options));
    }
    if (done) done();
}

std::vector<MessageDialogOptions> FakeShell::message_dialogs() const {
    std::lock_guard l(mutex_);
    return messages_;
}
void FakeShell::queue_answer(bool yes) {
    std::lock_guard l(mutex_);
    answers_.push_back(yes);
}

std::vector<MessageDialogOptions> FakeShell::questions() const {
    std::lock_guard l(mutex_);
    return questions_;
}

void FakeShell::hold_questions() {
    std::lock_guard l(mutex_);
    hold_questions_ = true;
}

bool FakeShell::answer_open_question(bool yes) {
    QuestionDone done;
    {
        std::lock_guard l(mutex_);
        // Takes the callback and clears the slot in one step: a second call returns false, and a
        // callback that asks a new question can leave that one open.
        done = std::exchange(open_question_, nullptr);
    }
    if (!done) return false;
    done(yes);
    return true;
}

// The question is recorded whether it is held or answered. A held one uses up no queued answer;
// otherwise the oldest is taken, so with only true queued the first question gets yes and the
// second gets no.
void FakeShell::ask_dialog(MessageDialogOptions options, QuestionDone done) {
    bool yes = false;
    {
        std::lock_guard l(mutex_);
        questions_.push_back(std::move(options));
        if (hold_questions_) {
            open_question_ = std::move(done);
            return;
        }
        if (!answers_.empty()) {
            yes = answers_.front();
            answers_.erase(answers_.begin());
        }
    }
    done(yes);
}

// Shares the record, the answer queue and the holding with ask_dialog, so questions of both kinds
// use up answers in the order they are asked.
void FakeShell::confirm_dialog(MessageDialogOptions options, QuestionDone done) {
    ask_dialog(std::move(options), std::move(done));
}

Status FakeShell::notify(std::string_view title, std::string_view body) {
    std::lock_guard l(mutex_);
    if (notify_fails_) return fail("no notification service");
    notifications_.emplace_back(std::string(title), std::string(body));
    return ok();
}

// A refused address fails before anything is recorded, so opened_urls lists only the accepted
// ones.
Status FakeShell::open_url(std::string_view address) {
    if (!is_openable_address(address)) return fail("Not allowed to open {}", address);
    std::lock_guard l(mutex_);
    opened_urls_.emplace_back(address);
    return ok();
}

// The delay is only remembered, never compared: a 5 ms job set after a 500 ms job still runs after
// it.
void FakeShell::run_after(std::chrono::milliseconds delay, std::function<void()> job) {
    std::lock_guard l(mutex_);
    timers_.emplace_back(delay, std::move(job));
}

std::vector<std::chrono::milliseconds> FakeShell::timers() const {
    std::lock_guard l(mutex_);
    std::vector<std::chrono::milliseconds> out;
    for (const auto& t : timers_) out.push_back(t.first);
    return out;
}

void FakeShell::fire_timers() {
    decltype(timers_) due;
    {
        std::lock_guard l(mutex_);
        // Swapping the list out lets a job call run_after without a deadlock; the timer it sets
        // waits for the next fire_timers.
        due.swap(timers_);
    }
    for (auto& t : due) t.second();
}

void FakeShell::exit_process(int code) {
    // The hooks run before the lock is taken, so they can use the shell, and before the code is
    // recorded.
    run_quit_hooks();
    std::lock_guard l(mutex_);
    // The first code stays: exit_process(0) followed by exit_process(1) leaves 0.
    if (!exit_code_) exit_code_ = code;
}

}  // namespace korvel::shell
