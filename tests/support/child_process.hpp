// Interruption tests run an offload in a helper process and kill it dead in
// the middle of a copy, as a crash or a pulled plug would.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::test {

// Starts `args` (the helper's path first) with its standard output on a
// pipe, waits until it writes the line `line` (at most two minutes) and
// then until `ready` holds (at most 30 s more), and kills it with SIGKILL.
// Fails the test when the helper never said so or did not die of the kill.
void run_child_until_mid_copy(const std::vector<std::string>& args, const std::function<bool()>& ready,
                              std::string_view line = "copying");

}  // namespace korvel::test
