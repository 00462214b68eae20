// The service commands: the version of the running build.
#include "commands/dispatcher.hpp"
#include "version/version.hpp"

namespace korvel::commands {

void register_service_commands(Table& table) {
    // Answered as the bare record, whatever the payload holds.
    table.add<Needs::Nothing>("get_app_version", Mode::Sync, keys<>(),
                              []() -> Answer { return version::VersionInfo::current().to_json(); });
}

}  // namespace korvel::commands
