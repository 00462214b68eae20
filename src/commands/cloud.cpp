// The connection test of cloud storage settings, saved or not.
#include "cloud_sync/cloud_client.hpp"
#include "commands/dispatcher.hpp"

namespace korvel::commands {

namespace {

// Builds a client from the provider as received (the stored settings are
// neither read nor written) and lists the storage root once.
CommandResult test_cloud_connection(const cloud_sync::CloudProvider& provider) {
    auto client = cloud_sync::CloudClient::create(provider);
    if (!client) return CommandResult::err("Invalid configuration: " + client.error().top_message());
    // The storage's own reason stays out of the answer.
    if (!client->list("/"))
        return CommandResult::err("Connection failed: Cloud connection check failed (could not list root)");
    return CommandResult::ok(true);
}

}  // namespace

void register_cloud_commands(Table& table) {
    table.add<Needs::Nothing>("test_cloud_connection", Mode::Network, keys<cloud_sync::CloudProvider>("provider"),
                              [](cloud_sync::CloudProvider provider) { return test_cloud_connection(provider); });
}

}  // namespace korvel::commands
