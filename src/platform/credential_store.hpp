// Where Korvel keeps its secrets (the SMTP password, the S3 secret key, the
// WebDAV password): a small key-value store addressed by account name.
//
// The desktop implementation talks to the Secret Service (platform/secret_store.hpp);
// the tests use an in-memory store of their own. Every call answers within the
// store's time-out: a locked or absent keyring is an error, never a hang.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace korvel {

class CredentialStore {
public:
    virtual ~CredentialStore();

    // The secret stored under `account`; nullopt when there is no such item.
    virtual Result<std::optional<std::string>> get(std::string_view account) = 0;
    // Creates or replaces the item of `account`.
    virtual Status set(std::string_view account, std::string_view secret) = 0;
    // Removes the item of `account`; removing an item that does not exist succeeds.
    virtual Status remove(std::string_view account) = 0;
};

// Account names of the items Korvel keeps.
namespace credential_accounts {
inline constexpr std::string_view smtp_password = "smtp-password";
inline constexpr std::string_view s3_secret_key = "cloud-s3-secret-key";
inline constexpr std::string_view webdav_password = "cloud-webdav-password";
}  // namespace credential_accounts

}  // namespace korvel
