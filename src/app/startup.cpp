#include "app/startup.hpp"

#include <system_error>

#include "store/settings.hpp"
#include "store/db.hpp"
#include "shell/tray.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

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

}  // namespace

std::string setup_failure_message(const Error& error) {
    return fmt::format("Failed to setup app: error encountered during setup hook: {}", error.top_message());
}

Result<Setup> setup_app(shell::Shell& shell, const app_context::AppContext& context,
                        std::shared_ptr<CredentialStore> credentials) {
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
    if (ec) return fail("{}: {}", ec.message(), text::quoted(data_dir));

    // 4. Database.
    const fs::path db_path = data_dir / "korvel.db";
    db::Connection connection = KTRY(db::init_database(text::path_text(db_path)));
    KLOG_INFO(kLogTarget, "Database initialized at {}", text::quoted(db_path));

    // 5. Settings; a file that cannot be read or parsed means the defaults.
    settings::AppSettings settings = settings::AppSettings::defaults();
    if (auto loaded = settings::load_settings(data_dir, *credentials)) settings = std::move(*loaded);
    KLOG_INFO(kLogTarget, "Settings loaded (offload defaults: src_verify={}, post_verify={})",
              settings.offload.source_verify, settings.offload.post_verify);

    // 6. The shared state.
    Setup setup;
    setup.state = std::make_shared<AppState>(std::move(connection), data_dir, std::move(settings), std::move(credentials));

    // 7. Closing the main window only hides it.
    if (shell.has_window(shell::kMainWindow)) {
        if (auto st = shell.set_close_handler(shell::kMainWindow, [&shell] {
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
        case shell::RunEvent::Reopen:
            bring_main_forward(shell);
            return;
    }
}

}  // namespace korvel::app
