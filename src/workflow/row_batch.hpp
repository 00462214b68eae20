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
// their commits are shared. What a step records in memory (its loaded task
// rows) changes at once.
//
// Thread safety: add and flush may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "store/db.hpp"
#include "util/locked.hpp"
#include "util/result.hpp"

namespace korvel::workflow::detail {

class RowBatch {
public:
    using Write = std::move_only_function<Status(db::Connection&)>;
    static constexpr std::size_t kMaxRows = 256;

    // Queues a write; true when the batch is now full (the caller flushes).
    bool add(Write write);
    // Makes every queued write in one transaction on the held connection.
    // A failed write fails the flush (and its transaction: none is made).
    Status flush_into(db::Connection& conn);
    bool empty() const;

private:
    mutable std::mutex mutex_;
    std::vector<Write> writes_;
};

}  // namespace korvel::workflow::detail
