// run(): the start-up sequence of the korvel program, the one place where the
// back end meets the window shell.
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "app/startup.hpp"
#include "commands/dispatcher.hpp"
#include "platform/secret_store.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "util/runtime.hpp"

namespace korvel::app {

namespace {

// 8 shifted left by 20 is 8,388,608 bytes; the error text below spells the size out separately, so
// change both together.
constexpr std::size_t kContextStack = 8u << 20;  // 8 MiB

// Lives on the starting thread's stack and is filled by the worker without a lock: the join orders
// the accesses and keeps the job alive long enough.
struct ContextJob {
    std::optional<app_context::AppContext> context;
    std::string failure;
};

void* build_context(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    // An exception leaving a thread's start routine would terminate the process, so each one
    // becomes text for the caller to print.
    try {
        auto r = app_context::inner();
        if (r) job->context.emplace(std::move(*r));
        else job->failure = r.error().chain();
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown failure";
    }
    return nullptr;
}

// Builds the application context on a thread of its own with an 8 MiB stack
// and joins it. A failure inside ends the process with status 101.
app_context::AppContext context_on_big_stack() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::abort();
    }
    pthread_setname_np(thread, "korvel-context");
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "the generated application context failed during creation: %s\n", job.failure.c_str());
        std::fflush(stderr);
        // Skips static destructors and exit handlers, and need not flush streams, hence the
        // explicit flush before it.
        std::_Exit(101);
    }
    return std::move(*job.context);
}

}  // namespace

int run() {
    const app_context::AppContext context = context_on_big_stack();

    runtime::Runtime runtime;
    auto credentials = std::make_shared<platform::SecretStore>(context.config.identifier);
    // Borrowed from `setup.state`, which keeps the object alive; null until start-up succeeds, so
    // the dispatcher's getter can answer null while the damaged-database question is open.
    std::atomic<AppState*> state{nullptr};
    std::atomic<bool> asking{false};
    Setup setup;

    return shell::gtk::run_application(context, [&](shell::Shell& shell) {
        auto dispatcher = std::make_shared<commands::Dispatcher>(
            commands::command_table(), shell, [&state] { return state.load(std::memory_order_acquire); }, runtime);
        dispatcher->set_unavailable_reason([&asking]() -> std::optional<std::string> {
            if (asking.load(std::memory_order_acquire)) return std::string(kDecidingOnDamagedDatabase);
            return std::nullopt;
        });

        shell::gtk::Hooks hooks;
        // Success here does not mean the state exists: with a damaged database, start_up returns
        // at once and the callback runs after the user's answer.
        hooks.setup = [&](shell::Shell& s) -> Status {
            return start_up(
                s, context, credentials,
                [&](Setup ready) {
                    // Ownership moves first, then the pointer is published; the release store
                    // pairs with the getter's acquire load, so a thread seeing the pointer also
                    // sees the finished state.
                    setup = std::move(ready);
                    state.store(setup.state.get(), std::memory_order_release);
                },
                [&asking](bool open) { asking.store(open, std::memory_order_release); });
        };
        hooks.run_event = handle_run_event;
        // Holds the dispatcher by value, since the local pointer ends when this builder returns
        // the hooks.
        hooks.commands = [dispatcher](shell::Call& call) { return dispatcher->handle(call); };
        return hooks;
    });
}

}  // namespace korvel::app
