#include "commands/app_state.hpp"

namespace korvel {

AppState::AppState(db::Connection connection, std::filesystem::path data_dir, settings::AppSettings loaded_settings,
                   std::shared_ptr<CredentialStore> credential_store)
    : db(db::share(std::move(connection))),
      io_scheduler(io_scheduler::IoScheduler{}),
      app_data_dir(std::move(data_dir)),
      settings(std::move(loaded_settings)),
      workflows(make_shared_locked<WorkflowMap>()),
      credentials(std::move(credential_store)) {
    // Counters every job at once here, not in the first poll: a poll that
    // finds the connection held answers from them.
    if (auto held = db->lock()) {
        (void)job_store::publish_progress(**held, *progress);
        if (auto opened = db::open_reader(**held)) reader = db::share(std::move(*opened));
    }
    db->on_release([board = progress](db::Connection& conn) { job_store::publish_progress_on_release(conn, *board); });
    // Without it, commits fold the log themselves, as they always could.
    if (auto folder = db::LogFolder::start(db)) log_folder = std::move(*folder);
}

}  // namespace korvel
