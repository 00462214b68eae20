// The copies of a copy step that may read and write at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <vector>

#include "hash/hash_engine.hpp"

namespace korvel::workflow::detail {

// The copies that may read and write at once. A copy holds a slot while it
// reads its source and writes its destinations, and hands it back before
// its final synchronisations: the media see only a few copies' reads and
// writes at a time, while the syncs of many files (small files cost little
// else) are in flight together. Each file is still recorded only once its
// own copy, sync included, has ended.
class CopySlots {
public:
    explicit CopySlots(std::size_t slots) : free_(std::max<std::size_t>(slots, 1)) {}

    class Hold {
    public:
        // Waits for a slot, in the order the copies asked; holds none when
        // `cancel` was set meanwhile. A slot handed back goes straight to
        // the copy that has waited longest, which alone is woken: many
        // copies may wait at once without each release waking them all.
        Hold(CopySlots& owner, const hash_engine::SharedFlag& cancel) : owner_(owner) {
            std::unique_lock lock(owner_.mutex_);
            if (owner_.free_ > 0 && owner_.waiting_.empty()) {
                --owner_.free_;
                held_ = true;
                return;
            }
            Waiter me;
            owner_.waiting_.push_back(&me);
            while (!me.granted) {
                if (cancel && cancel->load()) {
                    owner_.waiting_.erase(std::find(owner_.waiting_.begin(), owner_.waiting_.end(), &me));
                    return;
                }
                me.wake.wait_for(lock, std::chrono::milliseconds(50));
            }
            held_ = true;
        }
        ~Hold() { release(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        explicit operator bool() const { return held_; }
        void release() {
            if (!held_) return;
            held_ = false;
            std::lock_guard lock(owner_.mutex_);
            if (owner_.waiting_.empty()) {
                ++owner_.free_;
                return;
            }
            Waiter* next = owner_.waiting_.front();
            owner_.waiting_.pop_front();
            next->granted = true;
            next->wake.notify_one();
        }

    private:
        CopySlots& owner_;
        bool held_ = false;
    };

private:
    struct Waiter {
        std::condition_variable wake;
        bool granted = false;  // the slot is this waiter's
    };

    std::mutex mutex_;
    std::size_t free_;
    std::deque<Waiter*> waiting_;  // oldest first
};

// How many copies of a step read and write at once: three, two where the
// source or a destination reads one file at a time (a spinning disk).
std::size_t copies_at_once(const std::filesystem::path& source, const std::vector<std::filesystem::path>& dests);

// How many files' copies may be under way at once, syncs included. A file
// system's copies are made durable in rounds (SyncGroup), and a copy waiting
// for its round costs only a sleeping thread: the more small files wait for
// a round, the more each round makes durable, and a card of small files is
// bound by its rounds, not by its bytes. Only CopySlots' few copies read
// and write at once, whatever this number.
constexpr std::size_t kFilesInFlight = 16;

// The read-backs of one finished copy's device that may run at once, at
// least (see CopyPhase::make_verify_ahead).
constexpr std::size_t kReadBacksAtOnce = 16;

}  // namespace korvel::workflow::detail
