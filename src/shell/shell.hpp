// What the rest of the program sees of the window shell.
//
// The GTK/WebKit shell (src/shell/) is the only code that talks to the
// toolkit; commands, the start-up hook, the menu and the tray logic talk to
// the abstract Shell below, so they run in tests against FakeShell without a
// display.
//
// Threads: emit(), set_tray_icon(), the window operations, the dialogs and
// every Responder may be used from any thread (the GTK shell hands the work
// to its main loop). Everything else is called on the shell's main thread;
// the GTK shell refuses it anywhere else.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel::shell {

// The label of the application's one window.
inline constexpr std::string_view kMainWindow = "main";

// ---------------------------------------------------------------------------
// Calls from the page

// How one call ends: the JSON text of its value, or a rejection text.
struct Outcome {
    bool ok = false;
    std::string text;
};

// The answer channel of one call. It is answered exactly once: the first
// resolve/reject consumes it and later ones are ignored; one dropped without
// an answer rejects with kNoAnswerMessage, so the page's promise always
// settles.
class Responder {
public:
    using Send = std::function<void(Outcome)>;

    static constexpr const char* kNoAnswerMessage = "command ended without an answer";

    explicit Responder(Send send) : send_(std::move(send)) {}
    Responder(Responder&& other) noexcept : send_(std::exchange(other.send_, nullptr)) {}
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    // Sends `value` (compact JSON, invalid UTF-8 replaced).
    void resolve(const json::OJson& value);
    // Sends a value that is already JSON text.
    void resolve_json(std::string json_text);
    // Fails the call; the page's promise rejects with this text.
    void reject(std::string text);

    bool answered() const { return !send_; }

private:
    void finish(Outcome outcome);
    Send send_;
};

// One call of a named command, as the shell hands it to the command handler.
struct Call {
    std::string name;
    // The arguments object (any JSON value the page sent; null when none).
    json::Json args;
    // Set when the page sent raw bytes instead of a JSON value; no command
    // takes its arguments from bytes.
    bool bytes_payload = false;
    Responder responder;
};

// Answers every call whose name it knows and returns true; returns false
// (without touching the responder) for any other name, which the shell then
// rejects with "Command {} not found".
using CommandHandler = std::function<bool(Call& call)>;

// ---------------------------------------------------------------------------
// Events, tray, menus

class EventSink {
public:
    virtual ~EventSink() = default;
    // Sends `event` with `payload` to every page. Thread-safe; a page that is
    // not listening drops it.
    virtual void emit(std::string_view event, const json::OJson& payload) = 0;
    // Sends an event that only states where something stands now (a progress
    // figure). A sink that holds events back for a while may send, of several
    // such events under the same `key` that wait together, only the last; the
    // sender gives two events the same key only when the later one says all
    // the earlier said. Otherwise it is sent as `emit` sends it.
    virtual void emit_latest(std::string_view event, std::string_view key, const json::OJson& payload) {
        (void)key;
        emit(event, payload);
    }
    // Sends an event that ends what the page shows (a run's end): a sink
    // that holds events back sends it, and those before it, without waiting
    // for its next turn. Otherwise it is sent as `emit` sends it.
    virtual void emit_at_once(std::string_view event, const json::OJson& payload) { emit(event, payload); }
};

// One image of a tray icon, as PNG bytes carried in the program.
struct TrayImage {
    std::string name;
    std::span<const std::uint8_t> png;
};

struct TrayMenuItem {
    enum class Kind { Item, Separator };
    Kind kind = Kind::Item;
    std::string id;
    std::string label;
    bool enabled = true;
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    std::vector<TrayImage> images;
    std::string initial_image;
    bool initial_template = true;
    std::vector<TrayMenuItem> menu;
};

class TrayControl {
public:
    virtual ~TrayControl() = default;
    // Switches tray `tray_id` to one of the images it was created with.
    // False when there is no such tray or image. Thread-safe.
    virtual bool set_tray_icon(std::string_view tray_id, std::string_view image, bool as_template) = 0;
};

// Menu entries. Platform items take their label and behaviour from the shell;
// custom items report their id to the menu handler.
enum class MenuRole {
    Custom,
    Separator,
    Hide,  // hides the main window
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Minimize,
    CloseWindow,  // a close request of the main window
};

struct MenuItem {
    MenuRole role = MenuRole::Custom;
    std::string id;
    // Empty for platform items: the shell's own label.
    std::string label;
    // In the toolkit's accelerator syntax ("<Primary>q"); empty: none.
    std::string accelerator;
    bool enabled = true;
};

struct Submenu {
    std::string label;
    std::vector<MenuItem> items;
    bool enabled = true;
};

using MenuHandler = std::function<void(std::string_view id)>;

// ---------------------------------------------------------------------------
// Dialogs

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct OpenDialogOptions {
    std::optional<std::string> title;
    bool directory = false;
    bool multiple = false;
    std::vector<FileFilter> filters;
    std::optional<std::string> default_path;
};

struct SaveDialogOptions {
    std::optional<std::string> title;
    std::vector<FileFilter> filters;
    std::optional<std::string> default_path;
};

enum class MessageKind { Info, Warning, Error };

struct MessageDialogOptions {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::Info;
    // The two buttons of a question, when they should say what they do
    // (empty: the platform's Yes/No or OK/Cancel). The yes button is the
    // default one.
    std::string yes_label;
    std::string no_label;
};

// The chosen paths, or nullopt when the user cancelled.
using OpenDialogDone = std::function<void(std::optional<std::vector<std::string>>)>;
using SaveDialogDone = std::function<void(std::optional<std::string>)>;
using QuestionDone = std::function<void(bool)>;

// ---------------------------------------------------------------------------
// Run events

enum class RunEvent {
    // The desktop asks the application to end (log-out, a quit request).
    ExitRequested,
    // The application was launched again while running.
    Reopen,
};

// Whether a close request of a window is refused.
using CloseHandler = std::function<bool()>;

// ---------------------------------------------------------------------------

class Shell : public EventSink, public TrayControl {
public:
    // Windows by label; each operation on a missing window does nothing.
    virtual bool has_window(std::string_view label) const = 0;
    virtual void show_window(std::string_view label) = 0;
    // Hides the window; where nothing on the desktop could bring a hidden
    // window back (no tray host shows the tray icon) it minimises it instead.
    virtual void hide_window(std::string_view label) = 0;
    virtual void unminimize_window(std::string_view label) = 0;
    virtual void focus_window(std::string_view label) = 0;
    // Consulted on each close request of the window (the close button, the
    // window menu, Close Window). Fails when there is no such window.
    virtual Status set_close_handler(std::string_view label, CloseHandler handler) = 0;

    // The per-user folders of this application (named after its bundle id).
    virtual Result<std::filesystem::path> app_data_dir() const = 0;
    virtual Result<std::filesystem::path> app_log_dir() const = 0;

    // Builds the menu bar of the main window.
    virtual Status install_app_menu(std::vector<Submenu> menus, MenuHandler handler) = 0;
    // Creates the tray icon; `handler` gets the id of each chosen menu item
    // (and "show" when the indicator's secondary activation is used).
    virtual Status create_tray(TraySpec spec, MenuHandler handler) = 0;

    virtual void open_dialog(OpenDialogOptions options, OpenDialogDone done) = 0;
    virtual void save_dialog(SaveDialogOptions options, SaveDialogDone done) = 0;
    virtual void message_dialog(MessageDialogOptions options, std::function<void()> done) = 0;
    // Yes/No question.
    virtual void ask_dialog(MessageDialogOptions options, QuestionDone done) = 0;
    // Ok/Cancel question.
    virtual void confirm_dialog(MessageDialogOptions options, QuestionDone done) = 0;

    // A desktop notification. Fails (and shows nothing) when the desktop has
    // no notification service.
    virtual Status notify(std::string_view title, std::string_view body) = 0;

    // Opens a web, mail or telephone address in the user's default handler;
    // any other address is refused (is_openable_address).
    virtual Status open_url(std::string_view address) = 0;

    // Ends the process at once with `code`: the quit hooks run, then no other
    // clean-up and no shut-down events. The real shell never returns; callers
    // return right after it anyway.
    virtual void exit_process(int code) = 0;

    // Runs `job` once on the main loop after `delay` (a timer of the loop, no
    // thread): the quit sequence's hint wait.
    virtual void run_after(std::chrono::milliseconds delay, std::function<void()> job) = 0;

    // Work a quit must finish before the process ends (the database closed,
    // so that its write-ahead log is folded into the file). exit_process runs
    // the hooks once, the last added first.
    void add_quit_hook(std::function<void()> hook);

protected:
    void run_quit_hooks();

private:
    std::mutex quit_hooks_mutex_;
    std::vector<std::function<void()>> quit_hooks_;
};

// The addresses the shell hands to the user's default handler: http(s), mailto
// and tel, each with at least a word character after the scheme and something
// after that. Local paths and file addresses are refused.
bool is_openable_address(std::string_view address);

}  // namespace korvel::shell
