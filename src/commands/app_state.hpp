// AppState: the one shared state of the running application, created by the
// start-up hook and handed by the shell to every command.
//
// Each member that changes has its own lock. When two are held together they
// are taken in the order workflows -> db -> settings, and no lock is held
// across a wait.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "commands/offload_tasks.hpp"
#include "files/file_calls.hpp"
#include "platform/credential_store.hpp"
#include "store/db.hpp"
#include "store/job_store.hpp"
#include "store/log_folder.hpp"
#include "store/settings.hpp"
#include "util/locked.hpp"
#include "volume/io_scheduler.hpp"
#include "workflow/events.hpp"
#include "workflow/tokens.hpp"

namespace korvel {

// Running offloads by job id.
using WorkflowMap = std::map<std::string, workflow::WorkflowHandle>;

struct AppState {
    AppState(db::Connection connection, std::filesystem::path data_dir, settings::AppSettings loaded_settings,
             std::shared_ptr<CredentialStore> credential_store);

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // The single SQLite connection; offload tasks keep their own handle.
    db::SharedConnection db;
    // Every job's counters as the connection was last let go of (each holder
    // that changed rows publishes them as it lets go), and a read-only
    // connection of its own (none: an in-memory database): the window's
    // polls read through them while a holder keeps the connection, instead
    // of waiting for it. Never replaced after start-up.
    const std::shared_ptr<job_store::ProgressBoard> progress = std::make_shared<job_store::ProgressBoard>();
    db::SharedConnection reader;
    // Folds the connection's log into the file on a thread of its own, so
    // that no commit waits for the drive (none: the connection folds it).
    std::unique_ptr<db::LogFolder> log_folder;
    // Device queues, empty at start-up (default queue: 2 concurrent, 2 MiB).
    Locked<io_scheduler::IoScheduler> io_scheduler;
    // Never changed after start-up.
    const std::filesystem::path app_data_dir;
    // As loaded at start-up; the settings commands replace it in place.
    Locked<settings::AppSettings> settings;
    // The offloads now running; offload runners keep their own handle.
    SharedLocked<WorkflowMap> workflows;
    // Where the settings' secrets live (the desktop's Secret Service).
    const std::shared_ptr<CredentialStore> credentials;
    // Why the data folder cannot be written, found at start-up; none when it
    // can. Offloads are refused with it: their records could not be kept.
    std::optional<std::string> data_dir_problem;
    // Told, on a run's own thread, of the end of each phase of every run
    // started from this state; the run waits for it (the tests hold a run
    // between its steps here). Set before the runs it should see start.
    std::function<void(const std::string& job_id, workflow::OffloadPhase ended)> phase_end_listener;
    // The file calls of every run started from this state (null: the
    // system's; files/file_calls.hpp): its destinations are opened through
    // them and its source read through them. The tests hand their wrappers
    // of them here, before the runs they should see start.
    std::shared_ptr<const files::FileCalls> file_calls;
    // The threads of the offloads started from this state.
    const std::shared_ptr<commands::OffloadTasks> offload_tasks = commands::OffloadTasks::create();
};

}  // namespace korvel
