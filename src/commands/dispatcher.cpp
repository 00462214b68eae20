/*
 * Takes a call from the shell, finds its table entry by name and turns the outcome of its body
 * into a resolve or a reject. handle() chooses where the body runs: in place for Sync, otherwise
 * in a task given to one of two spawners. Both ways end in answer(), which checks for the state
 * before it invokes the entry. Tasks share the table and the unavailable reason with the
 * dispatcher through shared pointers.
 */
#include "commands/dispatcher.hpp"

#include <algorithm>
#include <exception>

#include "util/log.hpp"
#include "util/runtime.hpp"

namespace korvel::commands {

Error detail::refusal(std::string_view command, std::string_view key, std::string_view reason) {
    return Error(ErrorKind::Refused, fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

std::string detail::not_an_object(const json::Json& args) {
    return "malformed call: " + json::invalid_type(args, "an object of arguments").top_message();
}

const Table::Entry* Table::find(std::string_view name) const {
    auto it = entries_.find(std::string(name));
    return it == entries_.end() ? nullptr : &it->second;
}

// The map has no fixed iteration order, so the names are sorted to give the same list each time.
std::vector<std::string> Table::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [name, entry] : entries_) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

// The fallback copies the member `spawn_`, since the parameter `spawn` has already been moved
// from; `spawn_` must therefore stay declared before `spawn_network_`.
Dispatcher::Dispatcher(Table table, shell::Shell& shell, StateSource state, Spawn spawn, Spawn spawn_network)
    : table_(std::make_shared<const Table>(std::move(table))),
      shell_(shell),
      state_(std::move(state)),
      spawn_(std::move(spawn)),
      spawn_network_(spawn_network ? std::move(spawn_network) : spawn_) {}

Dispatcher::Dispatcher(Table table, shell::Shell& shell, StateSource state, runtime::Runtime& runtime)
    : Dispatcher(
          std::move(table), shell, std::move(state),
          [&runtime](std::move_only_function<void()> job) { (void)runtime.spawn(std::move(job)); },
          [&runtime](std::move_only_function<void()> job) { (void)runtime.spawn_network(std::move(job)); }) {}

// Writes into the shared object without a lock, so it must run before any task can be reading it.
void Dispatcher::set_unavailable_reason(Unavailable reason) { *unavailable_ = std::move(reason); }

void Dispatcher::answer(const Table::Entry& entry, Env env, shell::Call& call, const Unavailable& unavailable) {
    // The body receives `*env.state`, so a null state has to be refused before invoke.
    if (entry.needs != Needs::Nothing && env.state == nullptr) {
        if (auto reason = unavailable ? unavailable() : std::nullopt) {
            call.responder.reject(std::move(*reason));
            return;
        }
        call.responder.reject(fmt::format(
            "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command",
            entry.name));
        return;
    }
    // An exception becomes a failed Answer, so the call is still answered and nothing is thrown
    // into the shell or a worker. Its text goes to the log only; the caller gets the general
    // message.
    Answer answer = [&]() -> Answer {
        try {
            return entry.invoke(env, call);
        } catch (const std::exception& e) {
            KLOG_ERROR("korvel::commands", "Command {} failed: {}", entry.name, e.what());
            return fail(std::string(runtime::kTaskFailedMessage));
        } catch (...) {
            KLOG_ERROR("korvel::commands", "Command {} failed", entry.name);
            return fail(std::string(runtime::kTaskFailedMessage));
        }
    }();
    // A CommandResult with `success` false is still a resolve; only an error in the Answer itself
    // rejects.
    if (answer) call.responder.resolve(*answer);
    else call.responder.reject(answer.error().top_message());
}

bool Dispatcher::handle(shell::Call& call) {
    const Table::Entry* entry = table_->find(call.name);
    if (!entry) return false;

    if (entry->mode == Mode::Sync) {
        answer(*entry, Env{shell_, entry->needs == Needs::Nothing ? nullptr : state_()}, call, *unavailable_);
        return true;
    }

    // The task owns the call; the table outlives it through the shared handle.
    const Spawn& spawn = entry->mode == Mode::Network ? spawn_network_ : spawn_;
    // The state source is asked when the task runs, not when it is queued, so a state registered
    // in between is found. The shell is held by bare pointer and must outlive the queued tasks.
    spawn([table = table_, entry, shell = &shell_, state = state_, unavailable = unavailable_,
           call = std::move(call)]() mutable {
        (void)table;
        answer(*entry, Env{*shell, entry->needs == Needs::Nothing ? nullptr : state()}, call, *unavailable);
    });
    return true;
}

}  // namespace korvel::commands
