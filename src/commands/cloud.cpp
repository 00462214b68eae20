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
    // The reason follows the coded text: libcurl's own words for a
    // connection that could not be made or kept, the storage's HTTP status
    // (and its error code) for an answer that refused the listing. Neither
    // ever holds a secret.
    if (auto listed = client->list("/"); !listed)
        return CommandResult::err("Connection failed: Cloud connection check failed (could not list root): " +
                                  listed.error().top_message());
    return CommandResult::ok(true);
}

}  // namespace

void register_cloud_commands(Table& table) {
    table.add<Needs::Nothing>("test_cloud_connection", Mode::Network, keys<cloud_sync::CloudProvider>("provider"),
                              [](cloud_sync::CloudProvider provider) { return test_cloud_connection(provider); });
}

}  // namespace korvel::commands
