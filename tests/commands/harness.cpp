#include "commands/harness.hpp"

#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "commands/offload.hpp"
#include "store/db.hpp"

namespace korvel::test {

std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(gen() & 0xff);
    return bytes;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

Card::Card(std::filesystem::path where) : root(std::move(where)) {
    files = {{"A001/C0001.MOV", noise(3 << 20, 1)}, {"A001/C0002.MOV", noise(70000, 2)}, {"NOTES.txt", "roll 1"}};
    for (const auto& [rel, content] : files) write_file(root / rel, content);
    write_file(root / ".DS_Store", "finder");
    write_file(root / "A001" / "._C0001.MOV", "fork");
}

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
        commands::command_table(), shell_, [this] { return state_.get(); },
        [this](std::move_only_function<void()> job) { (void)runtime_->spawn(std::move(job)); });
}

CommandHarness::~CommandHarness() {
    // Every task ends before the state it uses goes away. A run still going
    // (a failed test may leave one paused) is cancelled and waited for.
    dispatcher_.reset();
    runtime_.reset();
    if (auto map = state_->workflows->lock())
        for (auto& [id, handle] : **map) handle.cancel_token.cancel();
    state_->offload_tasks->wait_idle();
}

Reply CommandHarness::wait(shell::Call call) {
    auto promise = std::make_shared<std::promise<shell::Outcome>>();
    auto future = promise->get_future();
    call.responder = shell::Responder([promise](shell::Outcome o) { promise->set_value(std::move(o)); });

    Reply reply;
    reply.handled = dispatcher_->handle(call);
    if (!reply.handled) return reply;
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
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
    shell::Call call{std::string(name), std::move(args), false, shell::Responder(nullptr)};
    return wait(std::move(call));
}

Reply CommandHarness::call_bytes(std::string_view name) {
    shell::Call call{std::string(name), json::Json(), true, shell::Responder(nullptr)};
    return wait(std::move(call));
}

void CommandHarness::exec(std::string_view sql) {
    auto guard = state_->db->lock();
    ASSERT_TRUE(guard);
    auto done = (*guard)->execute_batch(sql);
    ASSERT_TRUE(done) << done.error().chain();
}

std::string CommandHarness::text_of(std::string_view sql) {
    auto guard = state_->db->lock();
    if (!guard) return "";
    auto v = (*guard)->query_value<std::optional<std::string>>(sql);
    return v && *v ? **v : "";
}

std::int64_t CommandHarness::count_of(std::string_view sql) {
    auto guard = state_->db->lock();
    if (!guard) return -1;
    auto v = (*guard)->query_value<std::int64_t>(sql);
    return v ? *v : -1;
}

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
    static std::atomic<int> counter{0};
    auto guard = state_->db->lock();
    ASSERT_TRUE(guard);
    auto done = (*guard)->execute(
        "INSERT INTO copy_tasks (id, job_id, source_path, dest_path, file_size, status) "
        "VALUES (?1, ?2, '/src/file', ?3, ?4, ?5)",
        fmt::format("task-{}", ++counter), job_id, dest, size, status);
    ASSERT_TRUE(done) << done.error().chain();
}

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
    const std::string job = r.success() ? r.data().get<std::string>() : "";
    EXPECT_TRUE(wait_until([&] {
        auto map = state_->workflows->lock();
        return map && !(*map)->contains(job);
    }));
    state_->offload_tasks->wait_idle();
    return job;
}

}  // namespace korvel::test
