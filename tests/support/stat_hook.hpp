// Sees the program's stat(2) calls by path without any seam in the program:
// this test-support object defines stat(2) for the test binary, so every
// stat the program's code makes goes through it. While a hook is installed
// it is told of each call once the call has answered, with the path asked
// about and whether it was found. A hook that itself stats a path is not told
// of that call.
#pragma once

#include <filesystem>
#include <functional>

namespace korvel::test {

using StatHook = std::function<void(const std::filesystem::path& path, bool found)>;
// Installs `hook` for the whole process; an empty function removes it.
void set_stat_hook(StatHook hook);

}  // namespace korvel::test
