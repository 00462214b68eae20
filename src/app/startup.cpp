#include "app/startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "commands/offload.hpp"
#include "shell/tray.hpp"
#include "store/db.hpp"
#include "store/settings.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace korvel::app {

namespace fs = std::filesystem;

namespace {

void bring_main_forward(shell::Shell& shell) {
    const std::string_view main = shell::kMainWindow;
    if (!shell.has_window(main)) return;
    shell.show_window(main);
    shell.unminimize_window(main);
    shell.focus_window(main);
}

// Folds the write-ahead log into "korvel.db" and closes the connection: a
// quit cuts the process off, and the file alone then holds every row. A
// database still held at the deadline (a run stuck in a drive's call) is
// left as it is: its log is folded in at the next start.
void close_database(AppState& state, std::chrono::steady_clock::time_point deadline) {
    // The log is folded here, not by a fold of the folder's under way.
    if (state.log_folder) state.log_folder->stop(deadline);
    auto held = state.db->lock_until(deadline);
    if (!held) return;
    if (!*held) {
        KLOG_WARN(kLogTarget, "Quitting with the database still in use: it is left as it is until the next start");
        return;
    }
    auto& guard = **held;
    db::Connection& conn = *guard;
    if (!conn.is_open()) return;
    // The polls' reader first: the last connection to close takes the log
    // away with it.
    if (state.reader)
        if (auto reader = state.reader->lock_until(deadline); reader && *reader) ***reader = db::Connection();
    if (Status st = db::checkpoint_log(conn); !st)
        KLOG_WARN(kLogTarget, "Cannot fold the database log into the database: {}", st.error().top_message());
    conn = db::Connection();
}

// A start-up that cannot go on has nothing to offer: the reason is shown in
// the window (and written to standard error and the log, as always), and the
// process ends with status 1 once the message is closed.
void tell_failure_and_exit(shell::Shell& shell, const Error& error) {
    const std::string message = setup_failure_message(error);
    KLOG_ERROR(kLogTarget, "{}", message);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    shell::MessageDialogOptions told;
    told.title = "Korvel cannot start";
    told.kind = shell::MessageKind::Error;
    told.message = fmt::format("Korvel cannot start: {}.\n\nKorvel quits when you close this message.", error.chain());
    shell.message_dialog(std::move(told), [&shell] { shell.exit_process(1); });
}

}  // namespace

std::optional<std::string> data_dir_problem(const fs::path& folder) {
    const fs::path probe = folder / fmt::format(".korvel-write-probe-{}", ::getpid());
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        return fmt::format("The data folder {} cannot be written: {}", text::quoted(folder), std::strerror(error));
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return std::nullopt;
}

Result<fs::path> move_database_aside(const fs::path& db_path, std::chrono::system_clock::time_point now) {
    const std::string stamp = timestamp::format_local(now, "%Y%m%d-%H%M%S");
    const fs::path kept = db_path.parent_path() / (db_path.filename().string() + ".damaged-" + stamp);
    // The log files first: a database opened without its log is consistent,
    // a log left behind would be replayed into the fresh one.
    for (const char* suffix : {"-wal", "-shm"}) {
        const fs::path from(db_path.string() + suffix);
        std::error_code ec;
        if (!fs::exists(from, ec)) continue;
        fs::rename(from, fs::path(kept.string() + suffix), ec);
        if (ec) return fail(kind_of(ec), "Cannot move {} aside: {}", text::quoted(from), ec.message());
    }
    std::error_code ec;
    fs::rename(db_path, kept, ec);
    if (ec) return fail(kind_of(ec), "Cannot move {} aside: {}", text::quoted(db_path), ec.message());
    return kept;
}

Status start_up(shell::Shell& shell, const app_context::AppContext& context,
                std::shared_ptr<CredentialStore> credentials, std::function<void(Setup)> ready,
                std::function<void(bool asking)> asking) {
    DamagedDatabase damaged;
    auto setup = setup_app(shell, context, credentials, &damaged);
    if (setup) {
        ready(std::move(*setup));
        return ok();
    }
    if (damaged.path.empty()) {
        tell_failure_and_exit(shell, setup.error());
        return ok();
    }

    KLOG_ERROR(kLogTarget, "Database {} is damaged: {}", text::quoted(damaged.path), damaged.reason);
    shell::MessageDialogOptions question;
    question.title = "Damaged job database";
    question.kind = shell::MessageKind::Warning;
    question.message = fmt::format(
        "The job database {} cannot be read: {}.\n\nMove it aside: Korvel keeps it beside the new one under a "
        "name with today's date and time, and starts with an empty job history.\nQuit: Korvel ends and leaves the "
        "file as it is.",
        text::quoted(damaged.path), damaged.reason);
    question.yes_label = "Move it aside and start with an empty history";
    question.no_label = "Quit";
    if (asking) asking(true);
    shell.ask_dialog(std::move(question), [&shell, &context, credentials, ready = std::move(ready), asking,
                                           path = damaged.path](bool fresh) {
        if (!fresh) {
            shell.exit_process(0);
            return;
        }
        auto kept = move_database_aside(path, std::chrono::system_clock::now());
        if (kept) KLOG_WARN(kLogTarget, "Damaged database kept as {}", text::quoted(*kept));
        auto again = kept ? setup_app(shell, context, credentials) : Result<Setup>(std::unexpected(kept.error()));
        if (!again) {
            if (asking) asking(false);
            tell_failure_and_exit(shell, again.error());
            return;
        }
        // The state is registered before the question counts as answered.
        ready(std::move(*again));
        if (asking) asking(false);
    });
    return ok();
}

std::string setup_failure_message(const Error& error) {
    return fmt::format("Failed to setup app: error encountered during setup hook: {}", error.top_message());
}

Result<Setup> setup_app(shell::Shell& shell, const app_context::AppContext& context,
                        std::shared_ptr<CredentialStore> credentials, DamagedDatabase* damaged) {
    // 1. Log facility: warnings and errors, to standard output and the file.
    const fs::path log_dir = KTRY(shell.app_log_dir());
    log::Config log_config;
    log_config.level = log::Level::Warn;
    log_config.to_stdout = true;
    log_config.file = log_dir / (context.config.product_name + ".log");
    KTRY(log::init(std::move(log_config)));

    // 2-3. Application data directory.
    const fs::path data_dir = KTRY(shell.app_data_dir());
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return fail(kind_of(ec), "{}: {}", ec.message(), text::quoted(data_dir));

    // A folder that takes no file would let an offload start and then lose
    // every record of it; offloads are refused instead.
    std::optional<std::string> unwritable = data_dir_problem(data_dir);
    if (unwritable) KLOG_ERROR(kLogTarget, "{}", *unwritable);

    // 4. Database.
    const fs::path db_path = data_dir / "korvel.db";
    auto opened = db::init_database(text::path_text(db_path));
    if (!opened) {
        if (damaged && db::is_damage(opened.error())) *damaged = DamagedDatabase{db_path, opened.error().top_message()};
        // A folder that takes no file is the reason to tell, not SQLite's
        // "unable to open database file".
        if (unwritable) return fail(Error(*unwritable, std::move(opened).error()));
        return std::unexpected(std::move(opened).error());
    }
    db::Connection connection = std::move(*opened);
    KLOG_INFO(kLogTarget, "Database initialized at {}", text::quoted(db_path));

    // 5. Settings; a file that cannot be read or parsed means the defaults.
    settings::AppSettings settings = settings::AppSettings::defaults();
    if (auto loaded = settings::load_settings(data_dir, *credentials)) settings = std::move(*loaded);
    KLOG_INFO(kLogTarget, "Settings loaded (offload defaults: src_verify={}, post_verify={})",
              settings.offload.source_verify, settings.offload.post_verify);

    // 6. The shared state.
    Setup setup;
    setup.state =
        std::make_shared<AppState>(std::move(connection), data_dir, std::move(settings), std::move(credentials));
    setup.state->data_dir_problem = std::move(unwritable);
    // The quit waits for e-mails being sent, then, within one limit, closes
    // the database (running offloads keep their rows' status and are resumed
    // at the next start) and stops the offload threads.
    shell.add_quit_hook([state = std::weak_ptr<AppState>(setup.state)] {
        if (auto s = state.lock())
            (void)commands::quit_offloads(*s, [&](std::chrono::steady_clock::time_point deadline) {
                close_database(*s, deadline);
            });
    });

    // 7. Closing the main window only hides it.
    if (shell.has_window(shell::kMainWindow)) {
        if (auto st = shell.set_close_handler(shell::kMainWindow,
                                              [&shell] {
                                                  hide_main_on_close(shell);
                                                  return true;
                                              });
            !st) {
            KLOG_WARN(kLogTarget, "Main window not found during setup");
        }
    } else {
        KLOG_WARN(kLogTarget, "Main window not found during setup");
    }

    // 8. Tray icon.
    if (auto st = tray::setup_tray(shell); !st)
        KLOG_WARN(kLogTarget, "Failed to setup system tray: {}", st.error().top_message());

    // 9. Application menu.
    setup.menu = std::make_shared<menu::MenuController>(shell);
    KTRY(menu::install_app_menu(shell, setup.menu));
    return setup;
}

void hide_main_on_close(shell::Shell& shell) { shell.hide_window(shell::kMainWindow); }

void handle_run_event(shell::Shell& shell, shell::RunEvent event) {
    switch (event) {
        case shell::RunEvent::ExitRequested:
        case shell::RunEvent::Reopen: bring_main_forward(shell); return;
    }
}

}  // namespace korvel::app
