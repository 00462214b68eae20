/*
 * Runs commands against a real database, runtime and dispatcher in one process, so a test can send
 * a call and read its answer. A blocking call goes through wait, which hangs a promise on the
 * call's responder and waits on its future; post hands the dispatch to a single thread instead and
 * returns the future at once. The database helpers and the workflow helpers work on the same state
 * the dispatcher hands to commands, each under that state's own lock. Offloads run on after their
 * command has answered, so a test waits for the job's entry to leave the workflow map.
 */
#include "commands/harness.hpp"

#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "commands/offload.hpp"
#include "store/db.hpp"

namespace korvel::test {

// The same size and seed give the same bytes on each run, so a copy can be compared with what was
// written.
std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(gen() & 0xff);
    return bytes;
}

Card::Card(std::filesystem::path where) : root(std::move(where)) {
    files = {{"A001/C0001.MOV", noise(3 << 20, 1)}, {"A001/C0002.MOV", noise(70000, 2)}, {"NOTES.txt", "roll 1"}};
    for (const auto& [rel, content] : files) write_file(root / rel, content);
    // These two files are written to the card but kept out of `files`, so a test that compares
    // against `files` does not expect them.
    write_file(root / ".DS_Store", "finder");
    write_file(root / "A001" / "._C0001.MOV", "fork");
}

// One thread running what it is given in order.
class CommandHarness::MainLoop {
public:
    MainLoop() : thread_([this] { run(); }) {}
    ~MainLoop() {
        {
            // The flag is set under the mutex so that it cannot change between the loop's check of
            // its condition and its going to sleep, where the notification would be lost.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                // Stopping alone does not end the loop: jobs still queued are run first, so the
                // future of each post is not left behind by the destructor.
                if (queue_.empty()) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            // The job runs with the mutex released, so other threads can go on posting while it
            // works.
            job();
        }
    }
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    // Declared last: members are built in this order, and the thread uses the mutex, the condition
    // and the queue as soon as it starts.
    std::thread thread_;
};

CommandHarness::CommandHarness() : CommandHarness(std::filesystem::path()) {}

CommandHarness::CommandHarness(std::filesystem::path data_dir)
    : data_dir_(data_dir.empty() ? dir_ / "data" : std::move(data_dir)),
      credentials_(std::make_shared<MemoryCredentialStore>()),
      table_(commands::command_table()) {
    std::filesystem::create_directories(data_dir_);
    auto conn = db::init_database((data_dir_ / "korvel.db").string());
    if (!conn) throw std::runtime_error(conn.error().chain());
    state_ = std::make_unique<AppState>(std::move(*conn), data_dir_, settings::AppSettings::defaults(), credentials_);
    runtime_ = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{4, 4});
    dispatcher_ = std::make_unique<commands::Dispatcher>(
        commands::command_table(), shell_, [this] { return state_.get(); }, *runtime_);
}

CommandHarness::~CommandHarness() {
    // Every task ends before the state it uses goes away. A run still going
    // (a failed test may leave one paused) is cancelled and waited for.
    loop_.reset();
    dispatcher_.reset();
    runtime_.reset();
    // The lock on the map ends with this statement, before wait_idle, so a cancelled run can still
    // take it to finish.
    if (auto map = state_->workflows->lock())
        for (auto& [id, handle] : **map) handle.cancel_token.cancel();
    state_->offload_tasks->wait_idle();
}

Reply CommandHarness::wait(shell::Call call) {
    auto promise = std::make_shared<std::promise<shell::Outcome>>();
    auto future = promise->get_future();
    // The promise is shared with the responder, so an answer that comes after the time limit below
    // still has somewhere to go.
    call.responder = shell::Responder([promise](shell::Outcome o) { promise->set_value(std::move(o)); });

    Reply reply;
    reply.handled = dispatcher_->handle(call);
    // No answer is awaited for a name the dispatcher does not take; the reply stays unresolved.
    if (!reply.handled) return reply;
    if (future.wait_for(std::chrono::seconds(240)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer for " << call.name;
        return reply;
    }
    const shell::Outcome outcome = future.get();
    reply.resolved = outcome.ok;
    reply.text = outcome.text;
    if (outcome.ok) {
        auto parsed = json::parse(outcome.text);
        if (!parsed) ADD_FAILURE() << "answer is no JSON: " << outcome.text;
        else reply.value = std::move(*parsed);
    }
    return reply;
}

Reply CommandHarness::call(std::string_view name, json::Json args) {
    // The null responder only fills the field; wait puts the answering one in its place.
    shell::Call call{std::string(name), std::move(args), false, shell::Responder(nullptr)};
    return wait(std::move(call));
}

std::future<Reply> CommandHarness::post(std::string_view name, json::Json args) {
    if (!loop_) loop_ = std::make_unique<MainLoop>();
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    loop_->post([this, promise, name = std::string(name), args = std::move(args)]() mutable {
        // A name that is no command leaves the call untouched: its responder
        // is dropped unanswered, which answers it here as not handled.
        auto unhandled = std::make_shared<bool>(false);
        shell::Call call{name, std::move(args), false, shell::Responder([promise, unhandled](shell::Outcome o) {
                             Reply reply;
                             reply.handled = !*unhandled;
                             reply.resolved = o.ok && reply.handled;
                             reply.text = o.text;
                             if (reply.resolved)
                                 if (auto parsed = json::parse(o.text)) reply.value = std::move(*parsed);
                             promise->set_value(std::move(reply));
                         })};
        // Set before `call` goes out of scope, because dropping its responder is what reads the
        // flag.
        if (!dispatcher_->handle(call)) *unhandled = true;
    });
    return future;
}

Reply CommandHarness::call_bytes(std::string_view name) {
    shell::Call call{std::string(name), json::Json(), true, shell::Responder(nullptr)};
    return wait(std::move(call));
}

void CommandHarness::exec(std::string_view sql) {
    auto guard = state_->db->lock();
    // A failed ASSERT returns from this helper only; the calling test goes on with the failure
    // recorded.
    ASSERT_TRUE(guard);
    auto done = (*guard)->execute_batch(sql);
    ASSERT_TRUE(done) << done.error().chain();
}

// An empty result may mean a NULL, an empty text, a failed query or a failed lock.
std::string CommandHarness::text_of(std::string_view sql) {
    auto guard = state_->db->lock();
    if (!guard) return "";
    auto v = (*guard)->query_value<std::optional<std::string>>(sql);
    return v && *v ? **v : "";
}

// A failed lock or query gives -1, which no row count can equal.
std::int64_t CommandHarness::count_of(std::string_view sql) {
    auto guard = state_->db->lock();
    if (!guard) return -1;
    auto v = (*guard)->query_value<std::int64_t>(sql);
    return v ? *v : -1;
}

// The age becomes an SQLite date modifier: 3 gives "-3 days", so created_at lies three days back.
// It must not be negative, since -1 would give "--1 days".
void CommandHarness::add_job(std::string_view id, std::string_view status, int age_days,
                             std::optional<std::string> config_json) {
    auto guard = state_->db->lock();
    ASSERT_TRUE(guard);
    auto done = (*guard)->execute(
        "INSERT INTO jobs (id, name, status, source_path, config_json, created_at) "
        "VALUES (?1, ?2, ?3, '/src', ?4, datetime('now', ?5))",
        id, fmt::format("Job {}", id), status, config_json, fmt::format("-{} days", age_days));
    ASSERT_TRUE(done) << done.error().chain();
}

void CommandHarness::add_task(std::string_view job_id, std::string_view status, std::uint64_t size,
                              std::string_view dest) {
    // Shared by all harnesses in the process, so ids run on as task-1, task-2 across tests.
    static std::atomic<int> counter{0};
    auto guard = state_->db->lock();
    ASSERT_TRUE(guard);
    auto done = (*guard)->execute(
        "INSERT INTO copy_tasks (id, job_id, source_path, dest_path, file_size, status) "
        "VALUES (?1, ?2, '/src/file', ?3, ?4, ?5)",
        fmt::format("task-{}", ++counter), job_id, dest, size, status);
    ASSERT_TRUE(done) << done.error().chain();
}

// Only enters a handle in the map, replacing one under the same id; no work is started. The entry
// stays until end_job.
workflow::WorkflowHandle CommandHarness::run_job(const std::string& job_id) {
    workflow::WorkflowHandle handle;
    auto map = state_->workflows->lock();
    EXPECT_TRUE(map);
    if (map) (*map)->insert_or_assign(job_id, handle);
    return handle;
}

void CommandHarness::end_job(const std::string& job_id) {
    auto map = state_->workflows->lock();
    if (map) (*map)->erase(job_id);
}

std::string CommandHarness::offload_to_end(json::Json request) {
    const Reply r = call("start_offload", {{"request", std::move(request)}});
    EXPECT_TRUE(r.success()) << r.text;
    // After a failed start the id is empty, and the wait below ends at once unless the map has an
    // entry under that name.
    const std::string job = r.success() ? r.data().get<std::string>() : "";
    EXPECT_TRUE(wait_job_end(job));
    return job;
}

bool CommandHarness::wait_job_end(const std::string& job, std::chrono::seconds limit) {
    const bool ended = wait_until(
        [&] {
            // Locked anew for each check, so the run can remove its entry in between; a failed
            // lock counts as not ended.
            auto map = state_->workflows->lock();
            return map && !(*map)->contains(job);
        },
        limit);
    // The entry can go before the task itself is done, so idleness is awaited too; `limit` does
    // not cover this wait.
    state_->offload_tasks->wait_idle();
    return ended;
}

}  // namespace korvel::test
