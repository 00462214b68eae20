// The program's command table: one registration function per group of
// commands, each adding its entries.
#include "commands/dispatcher.hpp"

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
    return table;
}

}  // namespace korvel::commands
