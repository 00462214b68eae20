#include "copy_engine/sync_group.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "hash/input_file.hpp"

namespace korvel::copy_engine {

struct SyncGroup::Turn {
    Member member;
    std::optional<Status> outcome;  // set, under the group's lock, once its batch is done
};

namespace {

int syncfs_retrying(int fd) {
    while (::syncfs(fd) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

}  // namespace

std::shared_ptr<SyncGroup> SyncGroup::of(const files::Folder& folder) {
    if (!folder.is_open()) return nullptr;
    int fd;
    do fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    return std::make_shared<SyncGroup>(UniqueFd(fd));
}

SyncGroup::Ticket SyncGroup::submit(Member member) {
    auto turn = std::make_shared<Turn>();
    turn->member = std::move(member);
    std::lock_guard lock(mutex_);
    pending_.push_back(turn);
    return turn;
}

Status SyncGroup::wait(const Ticket& ticket) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (ticket->outcome) return std::move(*ticket->outcome);
        if (!syncing_ && (!pending_.empty() || !placed_.empty())) {
            // No round under way: this thread makes the next one.
            syncing_ = true;
            std::vector<Ticket> arrived = std::move(pending_);
            std::vector<Ticket> placed = std::move(placed_);
            pending_.clear();
            placed_.clear();
            lock.unlock();
            std::vector<Ticket> now_placed = sync_round(arrived, placed);
            lock.lock();
            placed_ = std::move(now_placed);
            syncing_ = false;
            done_.notify_all();
            continue;
        }
        done_.wait(lock);
    }
}

// One sync makes the names of the files placed in the last round durable
// (they are done) and the data of the files arrived since (they are then
// placed, and done after the next round's sync). Outcomes are published
// under the lock; answers the files placed now.
std::vector<SyncGroup::Ticket> SyncGroup::sync_round(const std::vector<Ticket>& arrived,
                                                     const std::vector<Ticket>& placed) {
    std::vector<Status> named(placed.size(), ok());
    std::vector<Status> written(arrived.size(), ok());
    if (syncfs_retrying(fd_.get()) != 0) {
        // Told to the files it concerns: each folder of the names, and each
        // file of the data, synchronised alone. A failure of some other file
        // of the file system fails none of them.
        for (std::size_t i = 0; i < placed.size(); ++i)
            if (const files::Folder* folder = placed[i]->member.folder)
                if (const int err = folder->sync()) named[i] = fail(hash_engine::io_error(err));
        for (std::size_t i = 0; i < arrived.size(); ++i)
            if (const int err = arrived[i]->member.sync_alone()) written[i] = fail(hash_engine::io_error(err));
    }
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < placed.size(); ++i) placed[i]->outcome = std::move(named[i]);
    }
    if (!placed.empty()) done_.notify_all();
    std::vector<Ticket> now_placed;
    for (std::size_t i = 0; i < arrived.size(); ++i) {
        if (written[i]) written[i] = arrived[i]->member.place();
        if (written[i]) now_placed.push_back(arrived[i]);
    }
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < arrived.size(); ++i)
        if (!written[i]) arrived[i]->outcome = std::move(written[i]);
    return now_placed;
}

}  // namespace korvel::copy_engine
