// The program's command table: one registration function per group of
// commands, each adding its entries.
#include "commands/dispatcher.hpp"
#include "commands/offload.hpp"

namespace korvel::commands {

Table command_table() {
    Table table;
    register_service_commands(table);
    register_job_commands(table);
    register_control_commands(table);
    register_check_commands(table);
    register_volume_commands(table);
    register_settings_commands(table);
    register_mhl_commands(table);
    register_report_commands(table);
    register_rushes_log_commands(table);
    register_cloud_commands(table);
    // Where running offloads read and write, shared by the commands that
    // start them.
    auto running = std::make_shared<RunningPaths>();
    register_offload_commands(table, running);
    return table;
}

}  // namespace korvel::commands
