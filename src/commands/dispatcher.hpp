// The command dispatcher: the one door through which the interface reaches
// the back end.
//
// A fixed table maps each command name to its mode (synchronous: run on the
// thread that delivered the call, the shell's main thread; asynchronous: run
// as a task on the runtime's worker pool; network: as a task on the
// runtime's network pool, for the calls that wait on a remote peer), the
// values the shell supplies
// (nothing, AppState, or the application handle and AppState) and its body.
// The dispatcher reads the arguments by their keys in table order through the
// strict JSON reader, runs the body and answers the call exactly once.
//
// Adding a command is one registration in its group's file (key names are
// string literals):
//
//   table.add<Needs::State>("delete_job", Mode::Sync, keys<std::string>("jobId"),
//       [](AppState& state, std::string job_id) -> Answer { ... });
//
// A body answers an Answer (the JSON of its answer, or an error whose text
// rejects the call), a CommandResult, or a Result<CommandResult>.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/app_state.hpp"
#include "commands/command_result.hpp"
#include "shell/shell.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel::runtime {
class Runtime;
}

namespace korvel::commands {

// The JSON answer of a body, or the text its call is rejected with.
using Answer = Result<json::OJson>;

// Sync is for what answers at once from memory or a small local file. Any
// body that reads the database over the history, writes a file the user
// chose, walks folders or waits on a device is Async, so the window's main
// thread never waits on it; one that waits on a network peer is Network.
enum class Mode { Sync, Async, Network };

// The values the shell supplies before the interface arguments.
enum class Needs {
    Nothing,      // body(args...)
    State,        // body(AppState&, args...)
    AppAndState,  // body(shell::Shell&, AppState&, args...)
};

// The interface argument keys of a command with their types, in reading order.
template <class... Args>
struct Keys {
    std::array<std::string_view, sizeof...(Args)> names;
};

template <class... Args, class... Names>
requires(sizeof...(Args) == sizeof...(Names)) constexpr Keys<Args...> keys(Names... names) {
    return Keys<Args...>{{std::string_view(names)...}};
}

// What a call runs with.
struct Env {
    shell::Shell& shell;
    AppState* state;  // null until the start-up hook has registered it
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

inline Answer to_answer(Answer a) { return a; }
inline Answer to_answer(const CommandResult& r) { return r.to_json(); }
inline Answer to_answer(Result<CommandResult> r) {
    if (!r) return std::unexpected(std::move(r).error());
    return r->to_json();
}

Error refusal(std::string_view command, std::string_view key, std::string_view reason);
// The reason given when a call's arguments are not a JSON object.
std::string not_an_object(const json::Json& args);

}  // namespace detail

// Reads one interface argument of `command` from the call (the reading rules
// of every command); a failure is the full refusal text
// "invalid args `{key}` for command `{command}`: {reason}".
template <class T>
Result<T> read_arg(const shell::Call& call, std::string_view command, std::string_view key) {
    if (call.bytes_payload)
        return fail(
            detail::refusal(command, key,
                            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                        command, key)));
    // Arguments that are not an object are a malformed call, never "every
    // key missing": an optional argument read as none can widen what a
    // command does (all rows instead of the old ones).
    if (!call.args.is_object()) return fail(detail::refusal(command, key, detail::not_an_object(call.args)));
    const json::Json* member = nullptr;
    if (auto it = call.args.find(std::string(key)); it != call.args.end()) member = &*it;
    if constexpr (detail::is_optional<T>::value) {
        if (!member || member->is_null()) return T{};
    } else {
        if (!member)
            return fail(detail::refusal(command, key, fmt::format("command {} missing required key {}", command, key)));
    }
    auto value = json::read<T>(*member);
    if (!value) return fail(detail::refusal(command, key, value.error().top_message()));
    return value;
}

class Table {
public:
    using Invoke = std::function<Answer(Env& env, const shell::Call& call)>;

    using Check = std::function<Status(const shell::Call& call)>;

    // One interface argument: its key, and whether a call must carry it.
    struct Key {
        std::string_view name;
        bool required = true;
    };

    struct Entry {
        std::string name;
        Mode mode = Mode::Sync;
        Needs needs = Needs::Nothing;
        Invoke invoke;  // reads the arguments and runs the body
        // Reads the arguments as invoke does, without running the body: the
        // refusal a call would get, or success.
        Check check;
        std::vector<Key> keys;  // in reading order
    };

    template <Needs N, class... Args, class Body>
    void add(std::string name, Mode mode, Keys<Args...> arg_keys, Body body);

    // Exact, case-sensitive match.
    const Entry* find(std::string_view name) const;
    // Every command name, sorted.
    std::vector<std::string> names() const;
    std::size_t size() const { return entries_.size(); }

private:
    template <Needs N, class... Args, class Body, std::size_t... I>
    static Answer run(const std::string& name, const Keys<Args...>& arg_keys, Body& body, Env& env,
                      const shell::Call& call, std::index_sequence<I...>);
    template <class... Args, std::size_t... I>
    static Result<std::tuple<std::optional<Args>...>> read_args(const std::string& name, const Keys<Args...>& arg_keys,
                                                                const shell::Call& call, std::index_sequence<I...>);

    std::unordered_map<std::string, Entry> entries_;
};

// Every command of the program (one registration function per group).
Table command_table();

// The version of the running build (answered as the bare record).
void register_service_commands(Table& table);
// Job list, progress and job creation (commands/jobs.cpp).
void register_job_commands(Table& table);
// Pause, continue, terminate and delete (commands/control.cpp).
void register_control_commands(Table& table);
// Source and destination checks (commands/checks.cpp).
void register_check_commands(Table& table);
// Volumes, device queues and the file manager (commands/volumes.cpp).
void register_volume_commands(Table& table);
// Settings, presets and the error log (commands/settings.cpp).
void register_settings_commands(Table& table);
// ASC MHL verification and generation (commands/mhl.cpp).
void register_mhl_commands(Table& table);
// Job and day reports and their exports (commands/reports.cpp).
void register_report_commands(Table& table);
// The rushes log of a shoot date and its exports (commands/rushes_log.cpp).
void register_rushes_log_commands(Table& table);
// The cloud storage connection test (commands/cloud.cpp).
void register_cloud_commands(Table& table);
// Starting offloads: register_offload_commands in commands/offload.hpp.

class Dispatcher {
public:
    using StateSource = std::function<AppState*()>;
    // Runs a job on the runtime's worker pool.
    using Spawn = std::function<void(std::move_only_function<void()> job)>;

    // `spawn_network` runs the Network commands; without it they go to
    // `spawn` as well.
    Dispatcher(Table table, shell::Shell& shell, StateSource state, Spawn spawn, Spawn spawn_network = nullptr);
    // The program's wiring: Async commands on the runtime's workers, Network
    // commands on its network pool. The runtime outlives the dispatcher.
    Dispatcher(Table table, shell::Shell& shell, StateSource state, runtime::Runtime& runtime);

    // The shell's invoke handler: true when the name is a command (the call is
    // then answered, now or by its task); false, with the call untouched,
    // for any other name.
    bool handle(shell::Call& call);

    // Why there is no state yet, for the refusal of a call that needs it (the
    // start-up waiting for the user's answer, for example); none gives the
    // text of a state that was never registered. Set before the first call;
    // asked on any thread.
    using Unavailable = std::function<std::optional<std::string>()>;
    void set_unavailable_reason(Unavailable reason);

private:
    static void answer(const Table::Entry& entry, Env env, shell::Call& call, const Unavailable& unavailable);

    std::shared_ptr<const Table> table_;
    shell::Shell& shell_;
    StateSource state_;
    Spawn spawn_;
    Spawn spawn_network_;
    std::shared_ptr<Unavailable> unavailable_ = std::make_shared<Unavailable>();
};

// ---------------------------------------------------------------------------

template <Needs N, class... Args, class Body>
void Table::add(std::string name, Mode mode, Keys<Args...> arg_keys, Body body) {
    Entry entry;
    entry.name = name;
    entry.mode = mode;
    entry.needs = N;
    entry.invoke = [name, arg_keys, body = std::move(body)](Env& env, const shell::Call& call) mutable {
        return run<N>(name, arg_keys, body, env, call, std::index_sequence_for<Args...>{});
    };
    entry.check = [name, arg_keys](const shell::Call& call) -> Status {
        auto values = read_args(name, arg_keys, call, std::index_sequence_for<Args...>{});
        if (!values) return std::unexpected(std::move(values).error());
        return {};
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (entry.keys.push_back(Key{arg_keys.names[I], !detail::is_optional<Args>::value}), ...);
    }
    (std::index_sequence_for<Args...>{});
    entries_.insert_or_assign(std::move(name), std::move(entry));
}

template <class... Args, std::size_t... I>
Result<std::tuple<std::optional<Args>...>> Table::read_args(const std::string& name, const Keys<Args...>& arg_keys,
                                                            const shell::Call& call, std::index_sequence<I...>) {
    // Arguments in table order; the first that cannot be read refuses the
    // call and the later ones are not looked at.
    std::tuple<std::optional<Args>...> values;
    std::optional<Error> refused;
    (
        [&] {
            if (refused) return;
            auto v = read_arg<Args>(call, name, arg_keys.names[I]);
            if (!v) refused = std::move(v).error();
            else std::get<I>(values).emplace(std::move(*v));
        }(),
        ...);
    if (refused) return std::unexpected(std::move(*refused));
    return values;
}

template <Needs N, class... Args, class Body, std::size_t... I>
Answer Table::run(const std::string& name, const Keys<Args...>& arg_keys, Body& body, Env& env, const shell::Call& call,
                  std::index_sequence<I...>) {
    auto read = read_args(name, arg_keys, call, std::index_sequence<I...>{});
    if (!read) return std::unexpected(std::move(read).error());
    std::tuple<std::optional<Args>...>& values = *read;

    if constexpr (N == Needs::Nothing) {
        return detail::to_answer(body(std::move(*std::get<I>(values))...));
    } else if constexpr (N == Needs::State) {
        return detail::to_answer(body(*env.state, std::move(*std::get<I>(values))...));
    } else {
        return detail::to_answer(body(env.shell, *env.state, std::move(*std::get<I>(values))...));
    }
}

}  // namespace korvel::commands
