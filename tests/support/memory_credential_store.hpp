// A credential store held in memory, for tests.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"

namespace korvel {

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
