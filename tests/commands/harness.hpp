// The command layer as the window shell sees it: the real dispatcher and
// command table over an in-memory shell, a real AppState with a real SQLite
// file in a temporary data folder, and a runtime for asynchronous calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "shell/shell.hpp"
#include "support/fake_shell.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"
#include "workflow/run.hpp"

namespace korvel::test {

// `size` bytes of seeded noise.
std::string noise(std::size_t size, unsigned seed);

// A camera card: three files to offload and two the scan leaves out.
struct Card {
    std::filesystem::path root;
    std::map<std::string, std::string> files;  // rel path -> content

    explicit Card(std::filesystem::path where);
};

// How one call ended.
struct Reply {
    bool handled = true;    // false: the name is no command (the shell answers it)
    bool resolved = false;  // true: answered with a value; false: rejected
    std::string text;       // the value's JSON text, or the rejection text
    json::Json value;       // the parsed value (null for a rejection)

    // The answer of a CommandResult.
    bool success() const { return resolved && value.is_object() && value.value("success", false); }
    const json::Json& data() const { return value.at("data"); }
    std::string error() const {
        return value.is_object() && value.at("error").is_string() ? value.at("error").get<std::string>() : "";
    }
};

// A point a run's thread stops at until the test lets it go. The held side
// calls the holder(): it marks the gate reached and waits until the gate is
// open. The test waits until it is reached, looks at what it holds, and
// releases it; a gate that goes away is released first.
class Gate {
public:
    explicit Gate(std::chrono::seconds limit = std::chrono::seconds(180))
        : state_(std::make_shared<State>()), limit_(limit) {}
    ~Gate() { release(); }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // What the held side calls, on any thread; it shares this gate's state.
    std::function<void()> holder() const {
        return [s = state_] {
            std::unique_lock lock(s->mutex);
            s->reached = true;
            s->changed.notify_all();
            s->changed.wait(lock, [&] { return s->open; });
        };
    }
    // Whether the held side reached the gate within the limit.
    bool wait_reached() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, limit_, [&] { return state_->reached; });
    }
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            state_->open = true;
        }
        state_->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool reached = false;
        bool open = false;
    };
    std::shared_ptr<State> state_;
    std::chrono::seconds limit_;
};

// Holds every fresh run started from `state` between its copy and its
// verification until released.
class CopyGate : public Gate {
public:
    explicit CopyGate(AppState& state) : app_(state) {
        app_.phase_end_listener = [hold = holder()](const std::string&, workflow::OffloadPhase ended) {
            if (ended == workflow::OffloadPhase::Copying) hold();
        };
    }
    ~CopyGate() {
        release();
        app_.phase_end_listener = nullptr;
    }

private:
    AppState& app_;
};

class CommandHarness {
public:
    CommandHarness();
    // Over the data folder of an earlier harness (or process): the program
    // started again on the same database. Empty: a fresh one.
    explicit CommandHarness(std::filesystem::path data_dir);
    ~CommandHarness();

    // Calls `name` with the arguments object and waits for its answer.
    Reply call(std::string_view name, json::Json args = json::Json::object());
    // The same with a raw byte payload.
    Reply call_bytes(std::string_view name);
    // Hands the call to the harness's main loop, one thread that runs the
    // calls it is given in order, as the window's main thread does, and
    // answers at once; the future is ready when the call is answered.
    std::future<Reply> post(std::string_view name, json::Json args = json::Json::object());

    AppState& state() { return *state_; }
    const TempDir& dir() const { return dir_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    MemoryCredentialStore& credentials() { return *credentials_; }
    const commands::Table& table() const { return table_; }
    // The in-memory shell the commands emit to.
    shell::FakeShell& shell() { return shell_; }

    // Runs one statement on the shared connection (test setup).
    void exec(std::string_view sql);
    // The first column of the first row as text ("" when null or no row).
    std::string text_of(std::string_view sql);
    std::int64_t count_of(std::string_view sql);

    // A job row (created `age_days` days ago) with tasks of the given
    // statuses and sizes.
    void add_job(std::string_view id, std::string_view status, int age_days = 0,
                 std::optional<std::string> config_json = std::nullopt);
    void add_task(std::string_view job_id, std::string_view status, std::uint64_t size,
                  std::string_view dest = "/dest/file");

    // Puts a handle into the map of running offloads, as a start would.
    workflow::WorkflowHandle run_job(const std::string& job_id);
    void end_job(const std::string& job_id);

    // Starts an offload of `request` and waits for its run and the tasks
    // after it to end; answers the job id ("" when the start failed, which
    // fails the test).
    std::string offload_to_end(json::Json request);
    // Waits until the run of `job` has ended and the tasks after it are
    // done; false when it has not ended within `limit`.
    bool wait_job_end(const std::string& job, std::chrono::seconds limit = std::chrono::seconds(180));

private:
    Reply wait(shell::Call call);
    class MainLoop;

    TempDir dir_;
    std::filesystem::path data_dir_;
    std::shared_ptr<MemoryCredentialStore> credentials_;
    std::unique_ptr<AppState> state_;
    shell::FakeShell shell_;
    commands::Table table_;
    std::unique_ptr<runtime::Runtime> runtime_;
    std::unique_ptr<commands::Dispatcher> dispatcher_;
    std::unique_ptr<MainLoop> loop_;
};

}  // namespace korvel::test
