/*
 * Keeps account secrets in a map, with one mutex guarding the items, the failure switches and the
 * write counter. Each call takes the lock for its whole length, so a switch flipped by a test
 * applies to the next call that gets the lock.
 */
#include "support/memory_credential_store.hpp"

namespace korvel {

Result<std::optional<std::string>> MemoryCredentialStore::get(std::string_view account) {
    std::lock_guard lock(mutex_);
    if (fail_reads_) return fail("Credential store is not available");
    auto it = items_.find(account);
    // An unknown account is a success holding no value, distinct from the error a failed read
    // gives.
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

Status MemoryCredentialStore::set(std::string_view account, std::string_view secret) {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so refused writes show up in write_calls() too.
    ++write_calls_;
    if (fail_writes_) return fail("Credential store refused to store the item");
    items_.insert_or_assign(std::string(account), std::string(secret));
    return ok();
}

Status MemoryCredentialStore::remove(std::string_view account) {
    std::lock_guard lock(mutex_);
    ++write_calls_;
    if (fail_writes_) return fail("Credential store refused to remove the item");
    // Removing an unknown account succeeds and changes nothing.
    if (auto it = items_.find(account); it != items_.end()) items_.erase(it);
    return ok();
}

void MemoryCredentialStore::fail_reads(bool on) {
    std::lock_guard lock(mutex_);
    fail_reads_ = on;
}

void MemoryCredentialStore::fail_writes(bool on) {
    std::lock_guard lock(mutex_);
    fail_writes_ = on;
}

std::map<std::string, std::string> MemoryCredentialStore::items() const {
    std::lock_guard lock(mutex_);
    // Copies into a map with the default ordering, since items_ uses std::less<> to allow look-ups
    // by string_view.
    return {items_.begin(), items_.end()};
}

int MemoryCredentialStore::write_calls() const {
    std::lock_guard lock(mutex_);
    return write_calls_;
}

}  // namespace korvel
