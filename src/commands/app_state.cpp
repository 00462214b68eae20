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
    // Without it, commits fold the log themselves, as they always could.
    if (auto folder = db::LogFolder::start(db)) log_folder = std::move(*folder);
}

}  // namespace korvel
