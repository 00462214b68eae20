// Where Korvel keeps its secrets (the SMTP password, the S3 secret key, the
// WebDAV password): a small key-value store addressed by account name.
//
// The desktop implementation talks to the Secret Service (platform/secret_store.hpp);
// MemoryCredentialStore serves the unit tests. Every call answers within the
// store's time-out: a locked or absent keyring is an error, never a hang.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace korvel {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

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

// A store held in memory, for tests. Reads and writes can be made to fail to
// stand in for a locked or absent keyring.
class MemoryCredentialStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> get(std::string_view account) override;
    Status set(std::string_view account, std::string_view secret) override;
    Status remove(std::string_view account) override;

    void fail_reads(bool on);
    void fail_writes(bool on);
    // Every item, for assertions.
    std::map<std::string, std::string> items() const;
    // Number of set/remove calls that reached the store (successful or not).
    int write_calls() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> items_;
    bool fail_reads_ = false;
    bool fail_writes_ = false;
    int write_calls_ = 0;
};

}  // namespace korvel
