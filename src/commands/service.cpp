// The service commands: the version of the running build, the update check,
// the test e-mail and the diagnostic bundle.
#include "commands/dispatcher.hpp"
#include "debug_bundle/debug_bundle.hpp"
#include "notify/notify.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "version/update_check.hpp"
#include "version/version.hpp"

namespace korvel::commands {

void register_service_commands(Table& table) {
    // Answered as the bare record, whatever the payload holds.
    table.add<Needs::Nothing>("get_app_version", Mode::Sync, keys<>(),
                              []() -> Answer { return version::VersionInfo::current().to_json(); });

    // The bare record too; a failed check rejects the call with its text.
    table.add<Needs::Nothing>("check_for_update", Mode::Network, keys<>(), []() -> Answer {
        auto result = version::check_for_update();
        if (!result) return std::unexpected(std::move(result).error());
        return result->to_json();
    });

    // The sample e-mail with the current settings; the settings lock is held
    // only while they are copied.
    table.add<Needs::State>("send_test_email", Mode::Network, keys<>(), [](AppState& state) -> Result<CommandResult> {
        const settings::EmailSettings email = KTRY(state.settings.lock())->email;
        if (Status sent = notify::send_test_email(email, state.app_data_dir, *state.credentials); !sent) {
            // The reason beneath (connection refused, authentication failed,
            // TLS refused) is what the user can act on.
            const Error& why = sent.error();
            std::string text = why.top_message();
            if (why.cause()) text += ": " + why.cause()->top_message();
            return CommandResult::err("Email test failed: " + text);
        }
        return CommandResult::ok(true);
    });

    // Database, then settings, held together while the bundle is made.
    table.add<Needs::AppAndState>("export_debug_bundle", Mode::Async, keys<>(),
                                  [](shell::Shell& shell, AppState& state) -> Result<CommandResult> {
                                      debug_bundle::Options options;
                                      if (auto file = log::file_path()) options.log_dir = file->parent_path();
                                      else if (auto log_dir = shell.app_log_dir()) options.log_dir = *log_dir;
                                      auto db = KTRY(state.db->lock());
                                      auto settings = KTRY(state.settings.lock());
                                      auto written = debug_bundle::create_debug_bundle(*db, state.app_data_dir,
                                                                                       *settings, options);
                                      if (!written) return CommandResult::err(written.error());
                                      return CommandResult::ok(text::path_text(*written));
                                  });
}

}  // namespace korvel::commands
