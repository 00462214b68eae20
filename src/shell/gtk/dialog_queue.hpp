// Test seam of the GTK shell: choosers answered from a file.
//
// A GUI test cannot click inside a native file chooser. When WebKit
// automation is on (KORVEL_AUTOMATION=1, see automation_requested) and the
// environment variable KORVEL_TEST_DIALOG_QUEUE names a file, folder, file and
// save choosers are answered from that file instead of being shown: one
// answer per line, taken in order, each a JSON value (a list of paths, a
// single path, or null for "cancelled"). Blank lines are skipped. The file is
// read afresh at every chooser, so a test may append answers while the
// program runs. An exhausted queue or a line that is no answer counts as
// cancelled and is logged. In an ordinary session (no automation) the
// variable is ignored and every chooser is the real one.
//
// No toolkit here: the queue is plain files and JSON.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::shell::gtk {

class DialogQueue {
public:
    // The queue the environment names, only when `automation` is on.
    static std::optional<DialogQueue> from_environment(bool automation);

    const std::filesystem::path& file() const { return file_; }

    // The next answer for a chooser of the given kind ("folder", "file",
    // "save"; only for the log): the chosen paths, or nullopt for cancelled.
    std::optional<std::vector<std::string>> next(std::string_view chooser);

private:
    explicit DialogQueue(std::filesystem::path file) : file_(std::move(file)) {}

    std::filesystem::path file_;
    std::size_t taken_ = 0;  // answers consumed so far
};

}  // namespace korvel::shell::gtk
