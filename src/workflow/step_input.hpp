// What a step of a run works with, lent by the run context
// (workflow/offload_workflow.hpp) for the length of the step: the run's
// configuration, destinations, task ledger and notes, its tokens and file
// calls, and the run's events, pause gate and phase ends. What only some
// steps need (the database beside the job's rows, the cloud step's secrets,
// a narrower set of destinations) they take as their own input beside it.
#pragma once

#include <functional>
#include <memory>

#include "files/file_calls.hpp"
#include "util/result.hpp"
#include "workflow/events.hpp"
#include "workflow/offload_config.hpp"
#include "workflow/run_notes.hpp"
#include "workflow/task_ledger.hpp"
#include "workflow/tokens.hpp"

namespace korvel::workflow {

class DestinationSet;
class OffloadWorkflow;

struct StepInput {
    StepInput(const StepInput&) = default;

    const OffloadConfig& config;
    DestinationSet& drives;
    TaskLedger& tasks;
    RunNotes& notes;
    const CancelToken& cancel;
    const PauseToken& pause;
    std::shared_ptr<const files::FileCalls> files;
    // Queues an event of the run; never waits, never fails.
    std::function<void(OffloadEvent)> emit;
    // The run's pause gate (OffloadWorkflow::check_paused).
    std::function<Status()> check_paused;
    // The phase the run's events last told.
    std::function<OffloadPhase()> told_phase;
    // Tells the run's listener that a phase has ended (the queued rows
    // written first).
    std::function<void(OffloadPhase)> phase_ended;
    // Lets go of the source's card (OffloadWorkflow::release_source).
    std::function<void()> release_source;

    // The parts of `wf`, whose destinations must be open
    // (OffloadWorkflow::destinations: the process ends when they are not).
    StepInput(OffloadWorkflow& wf);  // NOLINT(google-explicit-constructor): lent for one call
    // The same parts for a step on some destinations only: `narrower` (the
    // configuration with fewer dest_paths) and notes of the step's own.
    StepInput narrowed(const OffloadConfig& narrower, RunNotes& own_notes) const;

private:
    StepInput(const StepInput& base, const OffloadConfig& narrower, RunNotes& own_notes);
};

}  // namespace korvel::workflow
