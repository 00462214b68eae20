/*
 * Queues row writes under a mutex, blanks those a later write fully covers, and runs the rest in
 * queue order inside one transaction.
 */
#include "workflow/row_batch.hpp"

#include <utility>

namespace korvel::workflow::detail {

bool RowBatch::add(Write write) {
    std::lock_guard lock(mutex_);
    replaceable_.clear();
    writes_.push_back(std::move(write));
    return ++live_ >= kMaxRows;
}

bool RowBatch::add(Write write, RowWrite what) {
    std::lock_guard lock(mutex_);
    if (const auto it = replaceable_.find(what.row); it != replaceable_.end()) {
        // Columns only the earlier write sets keep it: kStatus|kError (3) followed by kStatus (1)
        // leaves 2, so both run.
        if ((it->second.sets & ~what.sets) == 0) {
            // Emptied in place, because erasing would shift the positions other Pending entries
            // hold.
            writes_[it->second.at] = nullptr;
            --live_;
        }
        replaceable_.erase(it);
    }
    if (what.replaceable) replaceable_.insert_or_assign(std::move(what.row), Pending{writes_.size(), what.sets});
    writes_.push_back(std::move(write));
    return ++live_ >= kMaxRows;
}

bool RowBatch::empty() const {
    std::lock_guard lock(mutex_);
    return live_ == 0;
}

Status RowBatch::flush_into(db::Connection& conn) {
    std::vector<Write> writes;
    {
        // Writes run after the lock is released, so other threads can queue meanwhile; those wait
        // for the next flush.
        std::lock_guard lock(mutex_);
        writes.swap(writes_);
        replaceable_.clear();
        live_ = 0;
    }
    if (writes.empty()) return ok();
    db::Transaction tx = KTRY(conn.transaction());
    for (Write& w : writes)
        if (w) KTRY(w(conn));
    return tx.commit();
}

}  // namespace korvel::workflow::detail
