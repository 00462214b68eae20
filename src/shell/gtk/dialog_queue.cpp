/*
 * Answers choosers from prepared JSON lines in a file. Each call of next reopens the file and
 * walks to the first answer not yet used; only the count of used answers is kept between calls.
 * Lines already used must therefore stay in the file, or the count points at the wrong answer.
 */
#include "shell/gtk/dialog_queue.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "util/json.hpp"
#include "util/log.hpp"

namespace korvel::shell::gtk {

namespace {

constexpr std::string_view kLogTarget = "korvel::shell";

}  // namespace

std::optional<DialogQueue> DialogQueue::from_environment(bool automation) {
    const char* file = std::getenv("KORVEL_TEST_DIALOG_QUEUE");
    if (!file || !*file) return std::nullopt;
    if (!automation) {
        KLOG_WARN(kLogTarget,
                  "KORVEL_TEST_DIALOG_QUEUE is ignored: choosers are answered from a file only under automation");
        return std::nullopt;
    }
    return DialogQueue(file);
}

std::optional<std::vector<std::string>> DialogQueue::next(std::string_view chooser) {
    std::ifstream in(file_);
    std::string line;
    std::size_t index = 0;
    bool found = false;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        // Blank lines take no index: with taken_ at 2, the lines A, blank, B, C pick C.
        if (index++ == taken_) {
            found = true;
            break;
        }
    }
    if (!found) {
        KLOG_WARN(kLogTarget, "The test chooser queue has no answer left for the {} chooser: cancelled", chooser);
        return std::nullopt;
    }
    // Counted before parsing, so a malformed line is used up too and the next chooser moves on to
    // the line after it.
    ++taken_;
    auto value = json::parse(line);
    if (!value) {
        KLOG_WARN(kLogTarget, "Test chooser answer {} is no JSON ({}): cancelled", taken_, value.error().top_message());
        return std::nullopt;
    }
    if (value->is_null()) return std::nullopt;
    if (value->is_string()) return std::vector<std::string>{value->get<std::string>()};
    // An empty list falls through to the warning, so a returned list has at least one path;
    // save_dialog relies on this when it takes the front.
    if (value->is_array() && !value->empty() &&
        std::all_of(value->begin(), value->end(), [](const json::Json& v) { return v.is_string(); })) {
        std::vector<std::string> paths;
        for (const json::Json& v : *value) paths.push_back(v.get<std::string>());
        return paths;
    }
    KLOG_WARN(kLogTarget, "Test chooser answer {} is neither paths nor null: cancelled", taken_);
    return std::nullopt;
}

}  // namespace korvel::shell::gtk
