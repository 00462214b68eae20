// The credential store of the desktop: items in the Secret Service (GNOME
// Keyring, KWallet's secrets bridge, ...) under a schema named after the
// application, one item per account.
//
// Calls never wait longer than the time-out: each request runs asynchronously
// on a private GLib main context served by one worker thread, and a request
// that has not answered in time is cancelled and answered as an error. A
// locked keyring (which would prompt) or a missing Secret Service therefore
// costs at most the time-out, never a hang.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"

namespace korvel::platform {

class SecretStore final : public CredentialStore {
public:
    static constexpr std::chrono::milliseconds default_timeout{4000};

    // `schema_name` is the application's identifier (its bundle id); items
    // carry it as their schema and the account name as their one attribute.
    explicit SecretStore(std::string schema_name, std::chrono::milliseconds timeout = default_timeout);
    ~SecretStore() override;
    SecretStore(const SecretStore&) = delete;
    SecretStore& operator=(const SecretStore&) = delete;

    Result<std::optional<std::string>> get(std::string_view account) override;
    Status set(std::string_view account, std::string_view secret) override;
    Status remove(std::string_view account) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::platform
