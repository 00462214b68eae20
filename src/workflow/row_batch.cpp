#include "workflow/row_batch.hpp"

#include <utility>

namespace korvel::workflow::detail {

bool RowBatch::add(Write write) {
    std::lock_guard lock(mutex_);
    writes_.push_back(std::move(write));
    return writes_.size() >= kMaxRows;
}

bool RowBatch::empty() const {
    std::lock_guard lock(mutex_);
    return writes_.empty();
}

Status RowBatch::flush_into(db::Connection& conn) {
    std::vector<Write> writes;
    {
        std::lock_guard lock(mutex_);
        writes.swap(writes_);
    }
    if (writes.empty()) return ok();
    db::Transaction tx = KTRY(conn.transaction());
    for (Write& w : writes) KTRY(w(conn));
    return tx.commit();
}

}  // namespace korvel::workflow::detail
