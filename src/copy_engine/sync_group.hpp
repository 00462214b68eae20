// The copies of one file system made durable together.
//
// A copy is durable once its bytes are on stable storage and then its name
// is: a file synchronised on its own costs a flush of the drive for its data
// and another for its folder, which for a card of many small files is most
// of the copy's time. The files handed to a group are instead synchronised
// in rounds: whichever of their threads finds no round under way makes the
// next one, and synchronises the file system (syncfs) once for every file
// waiting. That one sync makes durable the data of the files that arrived
// since the last round, which are then moved into place, and the names of
// the files moved into place in the last round, which are then done. The
// order of one file's steps stays that of a file on its own (data on the
// medium, then the rename, then the rename on the medium), so a destination
// name only ever holds complete content, and no file is reported done before
// both syncs covered it.
//
// A failed sync is told to the files it concerns: each file whose data it
// was to make durable is synchronised alone (its own write errors reach it,
// and only it), and each folder whose names it was to make durable is.
//
// Thread safety: submit and wait may be called from any number of threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "files/file_calls.hpp"
#include "files/folder.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace korvel::copy_engine {

class SyncGroup {
public:
    // One file of a batch.
    struct Member {
        // Called, on the thread that makes the round, once the file's data
        // is on stable storage: moves the file into place. Its failure is
        // this file's alone.
        std::function<Status()> place;
        // The file's own synchronisation (0 or the errno), asked only when
        // the sync meant for its data failed.
        std::function<int()> sync_alone;
        // The folder the file is placed in.
        const files::Folder* folder = nullptr;
    };
    struct Turn;
    using Ticket = std::shared_ptr<Turn>;

    // The group of the file system that holds `folder`, synchronised
    // through the folder's file calls; null when no descriptor of it can be
    // had that the system synchronises.
    static std::shared_ptr<SyncGroup> of(const files::Folder& folder);

    // Hands a file to the group; the member's callbacks are called until
    // wait() for its ticket has returned.
    Ticket submit(Member member);
    // Waits until the file is done (making rounds itself when no other
    // thread is): ok once the file is in place and durable;
    // otherwise its data sync's, placing's or folder sync's failure.
    Status wait(const Ticket& ticket);

    SyncGroup(UniqueFd fd, std::shared_ptr<const files::FileCalls> calls)
        : fd_(std::move(fd)), calls_(std::move(calls)) {}

private:
    std::vector<Ticket> sync_round(const std::vector<Ticket>& arrived, const std::vector<Ticket>& placed);

    UniqueFd fd_;  // readable: syncfs takes no O_PATH descriptor
    std::shared_ptr<const files::FileCalls> calls_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<Ticket> pending_;  // arrived, data not yet synchronised
    std::vector<Ticket> placed_;   // in place, names not yet synchronised
    bool syncing_ = false;
};

}  // namespace korvel::copy_engine
