// Drives that leave during the run (workflow/drives.cpp).
//
// The run holds every destination as the drive it lies on (its
// DestinationSet, workflow/destinations.hpp) and the source's card by a
// guard of its own (in the run's notes). A destination whose drive left is
// finished for the run; a source whose card left ends it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "workflow/offload_workflow.hpp"
#include "workflow/step_input.hpp"

namespace korvel::workflow {

// Fails with the text naming the drive when a destination lies on a
// drive that is not mounted (volume::unmounted_drive): its folders would
// otherwise be made on the system disk and filled there.
Status check_destination_drives(const OffloadConfig& config);

// The destination of a configured folder: its `check` ("Drive {} is no
// longer mounted: {}" once its drive left). A folder the set does not
// know passes.
Status check_destination(const StepInput& in, const std::filesystem::path& root);

// Whether the destination's drive left (asking it again).
bool destination_lost(const StepInput& in, const std::filesystem::path& root);

// For every destination whose drive left and that was not yet settled:
// each of its tasks still waiting, copying or verifying is failed with
// the drive's text, and a warning names the drive. `tasks`, when given,
// is kept in step. The drives are asked before the database is locked.
Status settle_lost_destinations(const StepInput& in, TaskRows* tasks = nullptr);
// The same on the parts of a run it uses: its configuration, destinations,
// task ledger and notes.
Status settle_lost_destinations(const OffloadConfig& config, DestinationSet& destinations, TaskLedger& ledger,
                                RunNotes& notes, TaskRows* tasks);

// Whether a destination file lies on a destination whose drive left.
bool on_lost_destination(const StepInput& in, std::string_view dest_file);

// Whether every destination's drive left (the run has nowhere left to
// write).
bool no_destination_left(const StepInput& in);

// Fails with the lost drives' texts when no destination is left.
Status check_destinations_left(const StepInput& in);

// Source files with a failed task on a destination whose drive is still
// there: the failures that keep those destinations from being sealed.
// The drives are asked before the database is locked.
Result<std::uint64_t> count_failed_on_present_destinations(const StepInput& in);

// Fails with "Source {} is no longer mounted" (the card, quoted) once the
// source's card left, after failing every task still waiting or being
// copied with that text. The failure carries the coded error of the
// source's loss (E1406) for the error log.
Status check_source(const StepInput& in);
// The same on the parts of a run it uses.
Status check_source(TaskLedger& ledger, const RunNotes& notes);

}  // namespace korvel::workflow
