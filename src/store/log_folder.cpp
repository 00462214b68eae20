#include "store/log_folder.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace korvel::db {

struct LogFolder::State {
    // What wakes the thread: never held across a fold, so the commit that
    // tells the folder waits for nothing.
    std::mutex signal;
    std::condition_variable wake;
    bool due = false;
    bool stopping = false;
    bool ended = false;
    std::uint64_t folds = 0;
    // The folder's own connection, one fold at a time.
    std::mutex folding;
    Connection own;

    Result<int> fold() {
        std::lock_guard lock(folding);
        int log = 0, folded = 0;
        const int rc = sqlite3_wal_checkpoint_v2(own.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &folded);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY) return fail("Cannot fold the database log: {}", own.error_message());
        return folded;
    }

    void run() {
        for (;;) {
            {
                std::unique_lock lock(signal);
                wake.wait(lock, [&] { return due || stopping; });
                if (stopping) break;
                due = false;
            }
            // A fold that fails (the drive, a full disk) is tried again after
            // the next commit; the log meanwhile grows, nothing is lost.
            (void)fold();
            std::lock_guard lock(signal);
            ++folds;
        }
        std::lock_guard lock(signal);
        ended = true;
        wake.notify_all();
    }

    // Called by SQLite on the committing thread, the shared connection held.
    static int on_commit(void* self, sqlite3*, const char*, int frames) {
        if (frames < kFoldAfterFrames) return SQLITE_OK;
        auto* state = static_cast<State*>(self);
        {
            std::lock_guard lock(state->signal);
            state->due = true;
        }
        state->wake.notify_one();
        return SQLITE_OK;
    }
};

namespace {

// The states a connection's hook may still call after their folder stopped
// without reaching that connection: kept, and reachable, for the life of the
// process.
void keep_for_good(std::shared_ptr<void> state) {
    static std::mutex guard;
    static auto* kept = new std::vector<std::shared_ptr<void>>();
    std::lock_guard lock(guard);
    kept->push_back(std::move(state));
}

}  // namespace

LogFolder::LogFolder(SharedConnection shared, std::shared_ptr<State> state)
    : shared_(std::move(shared)), state_(std::move(state)) {}

Result<std::unique_ptr<LogFolder>> LogFolder::start(SharedConnection shared) {
    std::string path;
    {
        auto guard = KTRY(shared->lock());
        if (!guard->is_open()) return fail("database connection is closed");
        const char* file = sqlite3_db_filename(guard->handle(), "main");
        if (!file || !*file) return fail("The database keeps no file of its own");
        path = file;
    }
    // The file as it is: read-write, never created here.
    constexpr int kOpenExisting = Connection::kDefaultOpenFlags & ~SQLITE_OPEN_CREATE;
    auto state = std::make_shared<State>();
    state->own = KTRY(Connection::open(path, kOpenExisting));
    KTRY(state->own.set_busy_timeout(std::chrono::milliseconds(5000)));
    // Read once, so that the connection is in the file's log mode (a fold
    // of a connection that never read the file folds nothing).
    KTRY(state->own.execute_batch("PRAGMA journal_mode=WAL;"));
    try {
        std::thread([state] { state->run(); }).detach();
    } catch (const std::system_error& e) {
        return fail("Cannot start the database log's folder: {}", e.what());
    }
    std::unique_ptr<LogFolder> folder(new LogFolder(std::move(shared), state));
    auto guard = folder->shared_->lock();
    if (!guard) return fail(std::move(guard).error());
    // The hook replaces the connection's own folding.
    sqlite3_wal_hook((*guard)->handle(), &State::on_commit, state.get());
    return folder;
}

void LogFolder::stop(std::chrono::steady_clock::time_point deadline) {
    if (stopped_) return;
    stopped_ = true;
    auto held = shared_->lock_until(deadline);
    if (held && *held && (**held)->is_open()) {
        sqlite3_wal_autocheckpoint((**held)->handle(), kFoldAfterFrames);
    } else if (!held || !*held) {
        // The hook stays with a connection held past the deadline (or whose
        // lock failed): what it points to must stay too.
        keep_for_good(state_);
    }
    std::unique_lock lock(state_->signal);
    state_->stopping = true;
    state_->wake.notify_all();
    state_->wake.wait_until(lock, deadline, [&] { return state_->ended; });
}

LogFolder::~LogFolder() { stop(std::chrono::steady_clock::now() + kStopWait); }

Result<int> LogFolder::fold_now() { return state_->fold(); }

std::uint64_t LogFolder::folds() const {
    std::lock_guard lock(state_->signal);
    return state_->folds;
}

}  // namespace korvel::db
