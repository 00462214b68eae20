// Makes writes fail as a full or broken drive would, without any seam in the
// program: this test-support object defines write(2) for the test binary, so
// every write the program's code makes goes through it first. A fault sees
// each write to a temporary copy (a file whose name ends in ".tmp") with the
// file's path and the offset it writes at, and answers an errno value to fail
// that write with, or nothing to let it through. It may also block, to hold a
// run in the middle of a copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace korvel::copy_engine::testing {

using WriteFault = std::function<std::optional<int>(const std::filesystem::path& temp_path, std::uint64_t offset)>;
// Installs `fault` for the whole process; an empty function removes it.
void set_write_fault(WriteFault fault);

}  // namespace korvel::copy_engine::testing
