// The registration of a run and its two threads: the runner, which runs the
// job and records how it ended, and the forwarder, which relays its events
// to the page and the tray.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "commands/offload.hpp"
#include "notify/notify.hpp"
#include "shell/tray.hpp"
#include "store/coded_error.hpp"
#include "store/error_log.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"
#include "workflow/events.hpp"

namespace korvel::commands {

namespace fs = std::filesystem;
using job_store::TaskStatus;
using workflow::OffloadEvent;

namespace {

constexpr const char* kLogTarget = "korvel::commands";
constexpr const char* kOffloadEventName = "offload-event";

// ---------------------------------------------------------------------------
// The forwarder

// The key under which a progress figure may replace the one before it while
// both wait for the page: the job's, renewed by every other event, by a
// change of phase and by a change between figures with a message and
// figures without, so that a figure replaces only a figure sent just before
// it that it restates in full (the same phase, a message of its own when
// that one had one).
class ProgressKey {
public:
    explicit ProgressKey(const std::string& job_id) : job_id_(job_id) {}

    // The key of `event`, or nothing for an event that is not a progress figure.
    std::optional<std::string> of(const OffloadEvent& event) {
        const auto* progress = event.get_if<OffloadEvent::JobProgress>();
        if (!progress) {
            after_figure_ = false;
            return std::nullopt;
        }
        const Figure figure{progress->phase, progress->message && !progress->message->empty()};
        if (!after_figure_ || last_.phase != figure.phase || last_.message != figure.message) ++run_;
        last_ = figure;
        after_figure_ = true;
        return fmt::format("{}#{}", job_id_, run_);
    }

private:
    struct Figure {
        workflow::OffloadPhase phase = workflow::OffloadPhase::PreFlight;
        bool message = false;  // it carries a message
    };
    const std::string& job_id_;
    Figure last_;                // the last progress figure
    bool after_figure_ = false;  // the last event was that figure
    std::uint64_t run_ = 0;
};

void offload_event_forwarder(shell::Shell& shell, runtime::Receiver<OffloadEvent> events, const std::string& job_id) {
    tray::update_tray_icon(shell, tray::kBusy);
    ProgressKey progress_key(job_id);
    while (std::optional<OffloadEvent> event = events.recv()) {
        if (event->is<OffloadEvent::Complete>()) tray::update_tray_icon(shell, tray::kIdle);
        else if (event->is<OffloadEvent::Error>()) tray::update_tray_icon(shell, tray::kError);
        try {
            const std::optional<std::string> key = progress_key.of(*event);
            // The run's end is shown as soon as it comes.
            const bool end = event->is<OffloadEvent::Complete>() || event->is<OffloadEvent::Error>() ||
                             event->is<OffloadEvent::Terminated>();
            const json::OJson payload = workflow::OffloadEventEnvelope{job_id, std::move(*event)}.to_json();
            if (key) shell.emit_latest(kOffloadEventName, *key, payload);
            else if (end) shell.emit_at_once(kOffloadEventName, payload);
            else shell.emit(kOffloadEventName, payload);
        } catch (const std::exception& e) {
            // One event lost to the page; the run and the later events go on.
            KLOG_WARN(kLogTarget, "Cannot send an event of offload {}: {}", job_id, e.what());
        }
    }
}

// ---------------------------------------------------------------------------
// The runner

struct RunnerContext {
    std::unique_ptr<workflow::OffloadWorkflow> workflow;
    RunBody run;
    RunnerRules rules;
    std::string job_id;
    SharedLocked<WorkflowMap> workflows;
    std::shared_ptr<RunningPaths> running;
    // The e-mail settings as they were when the run started, and what the
    // sender needs besides.
    settings::EmailSettings email;
    std::string job_name;
    fs::path app_data_dir;
    std::shared_ptr<CredentialStore> credentials;
    // The owner of the run's thread, which outlives it (it joins it).
    OffloadTasks* tasks = nullptr;
};

// An error's text followed by the reason beneath it (libcurl's, the
// address parser's), after ": ".
std::string with_cause(const Error& error) {
    if (!error.cause()) return error.top_message();
    return error.top_message() + ": " + error.cause()->top_message();
}

// Sends the run's e-mail and waits for it, before the run's handle is
// removed; the send is bounded by the sender's own time-outs, and a quit
// waits for it. A failure is logged, and kept with its reason as a row of
// the job's error log; once a quit has begun no send starts.
void send_mail(const RunnerContext& ctx, const notify::NotifyEvent& event, const char* failure_record) {
    if (!ctx.email.enabled) return;
    const OffloadTasks::Send in_flight = ctx.tasks->sending();
    if (!in_flight) {
        KLOG_WARN(kLogTarget, fmt::runtime(failure_record), "Korvel is quitting");
        return;
    }
    if (Status sent = notify::send_notification(ctx.email, event, ctx.app_data_dir, *ctx.credentials); !sent) {
        // The row's text names the reason beneath the sender's own text; the
        // sender's error stays beneath it, kind and all.
        std::string text = with_cause(sent.error());
        Error why(std::move(text), std::move(sent).error());
        KLOG_WARN(kLogTarget, fmt::runtime(failure_record), why.top_message());
        if (auto guard = ctx.workflow->db()->lock())
            (void)error_log::log_error(**guard, KorvelError::email_send_failed(std::move(why)), ctx.rules.error_module,
                                       ctx.job_id, std::nullopt);
    }
}

// Takes the run out of the map of running offloads (and its folders out of
// the registry) on every way out of the runner, then releases the workflow,
// which closes the event channel: the forwarder ends after the last event.
class Unregister {
public:
    explicit Unregister(RunnerContext& ctx) : ctx_(ctx) {}
    Unregister(const Unregister&) = delete;
    Unregister& operator=(const Unregister&) = delete;
    ~Unregister() {
        if (auto map = ctx_.workflows->lock()) {
            (*map)->erase(ctx_.job_id);
            ctx_.running->remove(ctx_.job_id);
        }
        ctx_.workflow.reset();
    }

private:
    RunnerContext& ctx_;
};

// The error-log row and, when asked, the final status, under one hold of
// the database. A poisoned lock skips both; a failing write is not retried.
void record_end(const RunnerContext& ctx, const KorvelError& error, std::optional<job_store::JobStatus> status) {
    auto guard = ctx.workflow->db()->lock();
    if (!guard) return;
    (void)error_log::log_error(**guard, error, ctx.rules.error_module, ctx.job_id, std::nullopt);
    if (status) (void)job_store::update_job_status(**guard, ctx.job_id, *status);
}

// The failed copies of the job in task order, each with its cause and
// whether its read-back differed from the source (`mismatched`, from the
// run); none when the rows cannot be read.
std::vector<notify::FailedCopy> failed_copies(const workflow::OffloadWorkflow& wf,
                                              const std::set<std::string>& mismatched) {
    std::vector<notify::FailedCopy> out;
    auto guard = wf.db()->lock();
    if (!guard) return out;
    auto tasks = job_store::get_tasks_with_status(**guard, wf.config().job_id, TaskStatus::Failed);
    if (!tasks) return out;
    for (const auto& t : *tasks)
        out.push_back({t.dest_path, t.error_msg.value_or("no cause recorded"), mismatched.contains(t.dest_path)});
    return out;
}

// The error-log rows of a run that ended: what went wrong on each drive
// (not only that files failed), what the card held that was not copied
// (the job's report lists the rows) and the failed uploads with their
// causes, though the job's status depends on neither of the last two.
void record_outcome_rows(const RunnerContext& ctx, const workflow::OffloadResult& outcome) {
    const auto log = [&](const KorvelError& error) {
        if (auto guard = ctx.workflow->db()->lock())
            (void)error_log::log_error(**guard, error, ctx.rules.error_module, ctx.job_id, std::nullopt);
    };
    for (const auto& [root, cause] : outcome.destination_causes)
        log(KorvelError::dest_write_failed(text::path_text(root), cause));
    for (const workflow::LeftOutEntry& entry : outcome.left_out)
        log(KorvelError::path_not_accessible(text::path_text(entry.path), Error(entry.why + ", not copied")));
    for (const auto& [file, cause] : outcome.cloud_failures) log(KorvelError::cloud_upload_failed(file, cause));
}

void offload_runner(RunnerContext ctx) {
    Unregister unregister(ctx);
    workflow::OffloadWorkflow& wf = *ctx.workflow;
    const std::string& job = ctx.job_id;

    Result<workflow::OffloadResult> outcome = [&]() -> Result<workflow::OffloadResult> {
        try {
            return ctx.run ? ctx.run(wf) : wf.execute();
        } catch (const std::exception& e) {
            KLOG_ERROR(kLogTarget, "{} {} stopped: {}", ctx.rules.label, job, e.what());
            return fail(std::string(runtime::kTaskFailedMessage));
        }
    }();
    // However the run ended, nothing of it stays open on the card while its
    // end is told and mailed.
    wf.release_source();

    if (outcome) {
        // The engine has written the final status and sent `complete`.
        KLOG_INFO(kLogTarget, "{} {} completed: {} files, {:.1f}s", ctx.rules.label, job, outcome->total_files,
                  outcome->duration_secs);
        record_outcome_rows(ctx, *outcome);
        // The mail tells the status the job's row holds, as the event and
        // the job list do: a job with failed copies is never announced as
        // complete.
        notify::JobEnd end;
        end.job_id = job;
        end.job_name = ctx.job_name;
        end.status = outcome->final_status;
        end.warnings = outcome->warnings;
        end.total_files = outcome->total_files;
        end.total_bytes = outcome->total_bytes;
        end.duration_secs = outcome->duration_secs;
        end.mhl_generated = !outcome->mhl_paths.empty();
        end.failed_proxies = outcome->proxy_failures;
        if (outcome->final_status != job_store::JobStatus::Completed)
            end.failed_copies = failed_copies(wf, outcome->mismatched_copies);
        if (auto mail = notify::notification_for(end))
            send_mail(ctx, *mail, "Failed to send completion notification: {}");
        return;
    }

    // The one error the event, the error-log row and the mail all tell.
    const Error& error = outcome.error();
    // A quit closes the database under the runs, so that their rows keep the
    // status they had, and then cancels them: what a run stopped with from
    // then on ("database connection is closed" for one still scanning its
    // card) is the quit's doing, not a failure of the job, which is resumed
    // at the next start. Nothing is recorded or sent.
    if (ctx.tasks && ctx.tasks->quitting()) {
        KLOG_INFO(kLogTarget, "{} {} stopped by the quit: {}", ctx.rules.label, job, error.top_message());
        return;
    }
    if (workflow::is_cancellation(error)) {
        KLOG_INFO(kLogTarget, "{} {} terminated by user", ctx.rules.label, job);
        // Through the run's own channel: it reaches the page after every
        // event the engine sent.
        if (ctx.rules.emit_terminated) wf.emit(OffloadEvent::Terminated{});
        // The row records the user's cancellation, not the engine's text.
        record_end(ctx, KorvelError::copy_cancelled(), job_store::JobStatus::Terminated);
        return;
    }

    KLOG_ERROR(kLogTarget, "{} {} failed: {}", ctx.rules.label, job, error.top_message());
    if (ctx.rules.report_failure) wf.emit(OffloadEvent::Error{error.top_message()});
    record_end(ctx, KorvelError::from(error),
               ctx.rules.report_failure ? std::optional(job_store::JobStatus::Failed) : std::nullopt);
    notify::JobEnd end;
    end.job_id = job;
    end.job_name = ctx.job_name;
    end.status = job_store::JobStatus::Failed;
    end.error = error;
    if (auto mail = notify::notification_for(end)) send_mail(ctx, *mail, "Failed to send failure notification: {}");
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<Error> offloads_refused(const AppState& state) {
    if (!state.data_dir_problem) return std::nullopt;
    return refused("{}. Offloads are refused: their records could not be kept.", *state.data_dir_problem);
}

std::size_t quit_offloads(AppState& state,
                          const std::function<void(std::chrono::steady_clock::time_point deadline)>& close_database,
                          std::chrono::milliseconds limit) {
    // Each send ends within the sender's time-out; a little more for the
    // message itself.
    const auto sends_bound =
        std::chrono::duration_cast<std::chrono::milliseconds>(notify::SendOptions{}.timeout + std::chrono::seconds(5));
    return state.offload_tasks->quit(
        sends_bound,
        [&](OffloadTasks::Deadline deadline) {
            if (close_database) close_database(deadline);
            // The map is held only for a moment by its users; a quit still
            // never waits past its deadline for it.
            auto map = state.workflows->lock_until(deadline);
            if (!map) return;
            if (!*map) {
                KLOG_WARN(kLogTarget, "Quitting without cancelling the runs: the map of running offloads stayed held");
                return;
            }
            for (auto& [job_id, handle] : ***map) handle.cancel_token.cancel();
        },
        limit);
}

bool is_same_or_inside(const fs::path& inner, const fs::path& outer) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o) return false;
    return true;
}

namespace {

// How two folders of two jobs lie to each other: as folders where both
// places are known, else as paths.
struct Overlap {
    bool same = false;
    bool a_inside_b = false;  // or the same
    bool b_inside_a = false;  // or the same
};

Overlap overlap_of(const fs::path& a, const files::FolderPlace& a_place, const fs::path& b,
                   const files::FolderPlace& b_place) {
    if (a_place.known() && b_place.known())
        return Overlap{files::FolderPlace::same(a_place, b_place), files::FolderPlace::same_or_inside(a_place, b_place),
                       files::FolderPlace::same_or_inside(b_place, a_place)};
    return Overlap{a == b, is_same_or_inside(a, b), is_same_or_inside(b, a)};
}

const files::FolderPlace& place_at(const RunPaths& run, std::size_t i) {
    static const files::FolderPlace unknown;
    return i < run.destination_places.size() ? run.destination_places[i] : unknown;
}

}  // namespace

std::optional<Error> RunningPaths::conflict(const fs::path& destination, std::string_view shown,
                                            const files::FolderPlace& place) const {
    std::lock_guard lock(mutex_);
    for (const auto& [job_id, run] : runs_) {
        const Overlap source = overlap_of(destination, place, run.source, run.source_place);
        if (source.b_inside_a && !source.same)
            return refused("Destination {} holds {}, the source folder of running job {}", text::quoted(shown),
                           text::quoted(run.source), job_id);
        if (source.a_inside_b)
            return source.same
                       ? refused("Destination {} is the source folder of running job {}", text::quoted(shown), job_id)
                       : refused("Destination {} lies inside {}, the source folder of running job {}",
                                 text::quoted(shown), text::quoted(run.source), job_id);
        for (std::size_t i = 0; i < run.destinations.size(); ++i) {
            const fs::path& dest = run.destinations[i];
            const Overlap o = overlap_of(destination, place, dest, place_at(run, i));
            if (o.same)
                return refused("Destination {} is already being written by running job {}", text::quoted(shown),
                               job_id);
            if (o.a_inside_b || o.b_inside_a)
                return refused("Destination {} is nested with {}, which running job {} is writing to",
                               text::quoted(shown), text::quoted(dest), job_id);
        }
    }
    return std::nullopt;
}

std::optional<Error> RunningPaths::source_conflict(const fs::path& source, std::string_view shown,
                                                   const files::FolderPlace& place) const {
    std::lock_guard lock(mutex_);
    for (const auto& [job_id, run] : runs_)
        for (std::size_t i = 0; i < run.destinations.size(); ++i) {
            const Overlap o = overlap_of(source, place, run.destinations[i], place_at(run, i));
            if (o.a_inside_b || o.b_inside_a)
                return refused("Source {} overlaps {}, which running job {} is writing to", text::quoted(shown),
                               text::quoted(run.destinations[i]), job_id);
        }
    return std::nullopt;
}

std::optional<Error> RunningPaths::conflicts(const RunPaths& paths, std::string_view shown_source,
                                             const std::vector<fs::path>& shown) const {
    if (auto why = source_conflict(paths.source, shown_source, paths.source_place)) return why;
    for (std::size_t i = 0; i < paths.destinations.size(); ++i) {
        const std::string given = i < shown.size() ? text::path_text(shown[i]) : text::path_text(paths.destinations[i]);
        if (auto why = conflict(paths.destinations[i], given, place_at(paths, i))) return why;
    }
    return std::nullopt;
}

void RunningPaths::add(const std::string& job_id, RunPaths paths) {
    std::lock_guard lock(mutex_);
    runs_.insert_or_assign(job_id, std::move(paths));
}

void RunningPaths::remove(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    runs_.erase(job_id);
}

Result<Refusal> launch_offload(shell::Shell& shell, AppState& state, const std::shared_ptr<RunningPaths>& running,
                               OffloadLaunch launch) {
    if (auto why = offloads_refused(state)) return Refusal(std::move(*why));
    const std::string job_id = launch.config.job_id;
    auto [events_tx, events_rx] = runtime::channel<OffloadEvent>();
    workflow::WorkflowHandle handle;  // both flags clear

    {
        // The checks and the insert under one hold, so two starts can never
        // both claim one job or one folder.
        auto map = KTRY(state.workflows->lock());
        if (map->contains(job_id)) return Refusal(refused("Job {} is already running", job_id));
        if (launch.paths)
            if (auto why = running->conflicts(*launch.paths, text::path_text(launch.config.source_path),
                                              launch.config.dest_paths))
                return Refusal(std::move(*why));
        if (launch.before_start)
            if (Status ready = launch.before_start(); !ready) return std::unexpected(std::move(ready).error());
        if (launch.paths) running->add(job_id, *launch.paths);
        map->insert_or_assign(job_id, handle);
    }
    const auto unregister = [&] {
        if (auto map = state.workflows->lock()) {
            (*map)->erase(job_id);
            running->remove(job_id);
        }
    };

    RunnerContext ctx;
    ctx.workflow = std::make_unique<workflow::OffloadWorkflow>(std::move(launch.config), state.db, std::move(events_tx),
                                                               handle.cancel_token, handle.pause_token);
    if (state.phase_end_listener)
        ctx.workflow->set_phase_listener(
            [listener = state.phase_end_listener, job_id](workflow::OffloadPhase ended) { listener(job_id, ended); });
    ctx.workflow->set_cloud_access(state.credentials, {});
    ctx.workflow->set_file_calls(state.file_calls);
    ctx.workflow->set_destinations(std::move(launch.destinations));
    if (launch.source_drive) ctx.workflow->notes().set_source_drive(std::move(launch.source_drive));
    ctx.run = std::move(launch.run);
    ctx.rules = std::move(launch.rules);
    ctx.job_id = job_id;
    ctx.workflows = state.workflows;
    ctx.running = running;
    ctx.job_name = ctx.workflow->config().job_name;
    ctx.app_data_dir = state.app_data_dir;
    ctx.credentials = state.credentials;
    ctx.tasks = state.offload_tasks.get();
    if (auto settings = state.settings.lock()) ctx.email = (*settings)->email;

    // The forwarder first: a runner never sends into a channel nobody drains.
    if (Status started = state.offload_tasks->start("korvel-events",
                                                    [&shell, rx = std::move(events_rx), job_id]() mutable {
                                                        offload_event_forwarder(shell, std::move(rx), job_id);
                                                    });
        !started) {
        unregister();
        return std::unexpected(std::move(started).error());
    }
    if (Status started =
            state.offload_tasks->start("korvel-offload",
                                       [ctx = std::move(ctx)]() mutable { offload_runner(std::move(ctx)); });
        !started) {
        // The unstarted runner's workflow is gone with its closure, which
        // closes the channel and ends the forwarder.
        unregister();
        return std::unexpected(std::move(started).error());
    }
    return Refusal();
}

}  // namespace korvel::commands
