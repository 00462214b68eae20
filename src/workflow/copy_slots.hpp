// The copies of a copy step that may read and write at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "util/cancel.hpp"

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

    // The copies waiting for a slot now.
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return waiting_.size();
    }

    class Hold {
    public:
        // Waits for a slot, in the order the copies asked; holds none when
        // `cancel` was set meanwhile. A copy that gives up leaves its turn
        // behind, so the copies after it are served all the same. A slot
        // handed back goes straight to the copy whose turn it is, which alone
        // is woken: hundreds of copies waiting cost nothing per slot.
        Hold(CopySlots& owner, const SharedFlag& cancel) : owner_(owner) {
            std::unique_lock lock(owner_.mutex_);
            if (owner_.waiting_.empty() && owner_.free_ > 0) {
                --owner_.free_;
                held_ = true;
                return;
            }
            Waiter me;
            owner_.waiting_.push_back(&me);
            while (!me.granted) {
                if (cancel && cancel->load()) {
                    std::erase(owner_.waiting_, &me);
                    return;
                }
                me.woken.wait_for(lock, std::chrono::milliseconds(50));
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
            next->woken.notify_one();
        }

    private:
        CopySlots& owner_;
        bool held_ = false;
    };

private:
    // A copy waiting for its turn, on its own stack.
    struct Waiter {
        std::condition_variable woken;
        bool granted = false;  // a slot was handed to it
    };

    std::mutex mutex_;
    std::size_t free_;
    std::deque<Waiter*> waiting_;  // in the order the copies asked
};

// How many copies of a step read and write at once: three, two where the
// source or a destination reads one file at a time (a spinning disk).
std::size_t copies_at_once(const std::filesystem::path& source, const std::vector<std::filesystem::path>& dests);

// A file of at most this size is read in one request and written in a few:
// its copy costs a seek whatever runs beside it, and a few copies at a time
// leave the drives waiting for each small request in turn. Small files are
// copied kSmallCopiesAtOnce at a time, beside the few large copies, so that a
// card of frames is copied at the rate the drives serve small requests.
constexpr std::uint64_t kSmallCopy = 1u << 20;
constexpr std::size_t kSmallCopiesAtOnce = 32;

// The slots of one copy step: those of large copies, and those of small ones.
class StepSlots {
public:
    explicit StepSlots(std::size_t large)
        : large_(std::make_shared<CopySlots>(large)), small_(std::make_shared<CopySlots>(kSmallCopiesAtOnce)) {}

    // The slots a copy of a file of `size` bytes takes.
    const std::shared_ptr<CopySlots>& of_size(std::uint64_t size) const { return size <= kSmallCopy ? small_ : large_; }

private:
    std::shared_ptr<CopySlots> large_;
    std::shared_ptr<CopySlots> small_;
};

// How many files' copies may be under way at once, syncs included. A sync
// round of a file system costs about the same whatever it makes durable, and
// every copy waits for two: the more copies wait together, the fewer rounds a
// card of small files costs (16 made about two copies durable a round; on a
// card of 25,000 files of 1 to 64 KiB, 64 copied and read back 800 files a
// second, 256 some 1,700).
constexpr std::size_t kFilesInFlight = 256;

// The read-backs of one finished copy's device that may run at once, at
// least (see CopyDriver::make_verify_ahead).
constexpr std::size_t kReadBacksAtOnce = 16;

}  // namespace korvel::workflow::detail
