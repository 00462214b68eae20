// Sees the removals of named files without any seam in the program: this
// test-support object defines remove(3), unlink(2) and unlinkat(2) for the
// test binary, so every file the program's code deletes (std::filesystem's
// too) goes through it first. While a hook is installed it is told of each
// removal, with the path as the program named it, before the removal is
// made; it may block, as a delete on a drive in error recovery does.
#pragma once

#include <filesystem>
#include <functional>

namespace korvel::test {

using RemoveHook = std::function<void(const std::filesystem::path& path)>;
// Installs `hook` for the whole process; an empty function removes it.
void set_remove_hook(RemoveHook hook);

}  // namespace korvel::test
