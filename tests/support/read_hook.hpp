// Sees the reads of named files without any seam in the program: this
// test-support object defines read(2) for the test binary, so every read the
// program's code makes goes through it first. While a hook is installed it
// is told of each read of a regular file, with the file's path and the offset
// the read starts at, before the read is made; it may block, to hold a run in
// the middle of reading a file back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

namespace korvel::test {

using ReadHook = std::function<void(const std::filesystem::path& path, std::uint64_t offset)>;
// Installs `hook` for the whole process; an empty function removes it.
void set_read_hook(ReadHook hook);

}  // namespace korvel::test
