// The task-row writes of a run, made in batches.
//
// A card of many small files would cost a commit for every row a copy, a
// read-back or the final guard changes (several per file), more than the
// copies themselves. The run's steps therefore hand those writes to the
// run's batch, and they are made in one transaction:
// - before any other use of the database by the run (OffloadWorkflow::
//   lock_db flushes first), so every write keeps its order;
// - once the batch holds kMaxRows writes;
// - before the run waits for a file that is not done yet, or for the end of
//   a pause, so that a run that stands still has written what it knows;
// - at the end of each phase and of the run.
// The rows written stay the ones the steps would write one by one; only
// their commits are shared. A write of one row that a later write in the
// same batch wholly replaces (every column it sets, the later one sets as
// well, and nothing in between reads them) is left out: inside the one
// transaction nobody could have seen it, and the row ends the same. So a
// copy that passes through "verifying" to "completed" between two commits
// costs one row write, not two. What a step records in memory (its loaded
// task rows) changes at once.
//
// Thread safety: add and flush may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/db.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"

namespace korvel::workflow::detail {

class RowBatch {
public:
    using Write = std::move_only_function<Status(db::Connection&)>;
    static constexpr std::size_t kMaxRows = 256;

    // The columns a write of one row sets to a value of its own (not
    // derived from what the row held).
    enum Columns : unsigned { kStatus = 1, kError = 2, kDigests = 4, kTouched = 8 };
    // What a write of one task row does: the row, the columns it sets, and
    // whether a later write may replace it (it reads nothing of the row).
    struct RowWrite {
        std::string row;
        unsigned sets = 0;
        bool replaceable = false;
    };

    // Queues a write; true when the batch is now full (the caller flushes).
    // A write of unknown reach orders every write before it.
    bool add(Write write);
    // Queues a write of one task row; an earlier replaceable write of that
    // row whose columns it all sets again is dropped.
    bool add(Write write, RowWrite what);
    // Makes every queued write in one transaction on the held connection.
    // A failed write fails the flush (and its transaction: none is made).
    Status flush_into(db::Connection& conn);
    bool empty() const;

private:
    struct Pending {
        std::size_t at;  // in writes_
        unsigned sets;
    };

    mutable std::mutex mutex_;
    std::vector<Write> writes_;  // a dropped one is empty
    std::size_t live_ = 0;
    // The last replaceable write of each row, while nothing stands between
    // it and the end of the batch that could depend on it.
    std::unordered_map<std::string, Pending> replaceable_;
};

}  // namespace korvel::workflow::detail
