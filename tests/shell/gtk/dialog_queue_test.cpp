#include "shell/gtk/dialog_queue.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace korvel::shell::gtk {
namespace {

using Paths = std::optional<std::vector<std::string>>;

// Sets or clears KORVEL_TEST_DIALOG_QUEUE for one test.
class QueueVariable {
public:
    explicit QueueVariable(const char* value) {
        if (value) ::setenv("KORVEL_TEST_DIALOG_QUEUE", value, 1);
        else ::unsetenv("KORVEL_TEST_DIALOG_QUEUE");
    }
    ~QueueVariable() { ::unsetenv("KORVEL_TEST_DIALOG_QUEUE"); }
};

TEST(DialogQueue, AnswersOnlyUnderAutomation) {
    struct Case {
        const char* variable;
        bool automation;
        bool active;
    };
    const Case cases[] = {
        {"/tmp/answers.txt", true, true},
        // An ordinary session never takes its choosers from the environment.
        {"/tmp/answers.txt", false, false},
        {"", true, false},
        {nullptr, true, false},
        {nullptr, false, false},
    };
    for (const Case& c : cases) {
        QueueVariable variable(c.variable);
        auto queue = DialogQueue::from_environment(c.automation);
        SCOPED_TRACE(std::string(c.variable ? c.variable : "(unset)") + (c.automation ? " automation" : " ordinary"));
        ASSERT_EQ(queue.has_value(), c.active);
        if (queue) {
            EXPECT_EQ(queue->file(), c.variable);
        }
    }
}

TEST(DialogQueue, TakesAnswersInOrderAndCancelsWhatIsNoAnswer) {
    test::TempDir dir;
    const auto file = dir / "answers.txt";
    test::write_file(file,
                     "null\n"
                     "\n"
                     "  \t\n"
                     "\"/media/card\"\n"
                     "[\"/media/a\", \"/media/b\"]\n"
                     "[]\n"
                     "[\"/media/a\", 7]\n"
                     "{\"path\": \"/media/a\"}\n"
                     "not json\n");
    QueueVariable variable(file.c_str());
    auto queue = DialogQueue::from_environment(true);
    ASSERT_TRUE(queue);

    const Paths expected[] = {
        std::nullopt,  // null: cancelled (blank lines are skipped after it)
        std::vector<std::string>{"/media/card"},
        std::vector<std::string>{"/media/a", "/media/b"},
        std::nullopt,  // an empty list
        std::nullopt,  // a list with something that is no path
        std::nullopt,  // an object
        std::nullopt,  // no JSON
        std::nullopt,  // exhausted
    };
    for (std::size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(queue->next("folder"), expected[i]) << "answer " << i;

    // The file is read afresh at each chooser: an answer appended later is
    // the next one taken.
    std::ofstream(file, std::ios::app) << "\"/media/late\"\n";
    EXPECT_EQ(queue->next("save"), (Paths{{"/media/late"}}));
    EXPECT_EQ(queue->next("save"), std::nullopt);
}

}  // namespace
}  // namespace korvel::shell::gtk
