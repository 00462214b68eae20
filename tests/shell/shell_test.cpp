/*
 * Exercises how a shell call gets settled, which addresses may be opened, and the fake shell that
 * the menu and tray tests run on. Answers travel from a Responder through its callback into a list
 * kept by the test, so the length of that list is the number of answers given. The fake shell
 * records window operations and opened addresses, which are compared afterwards in order.
 */
#include "shell/shell.hpp"
#include "support/fake_shell.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::shell {
namespace {

// The callback holds this object's address, so a Sent has to be declared before its responders and
// outlive them: a late destructor still writes here.
struct Sent {
    std::vector<Outcome> outcomes;
    Responder make() {
        return Responder([this](Outcome o) { outcomes.push_back(std::move(o)); });
    }
};

TEST(Responder, AnswersExactlyOnce) {
    Sent sent;
    {
        Responder r = sent.make();
        EXPECT_FALSE(r.answered());
        // The keys go in as b, then a, and are expected back that way: the text keeps insertion
        // order, not alphabetical order.
        r.resolve(json::OJson{{"b", 1}, {"a", 2}});
        EXPECT_TRUE(r.answered());
        r.reject("too late");
        r.resolve(nullptr);
    }
    ASSERT_EQ(sent.outcomes.size(), 1u);
    EXPECT_TRUE(sent.outcomes[0].ok);
    EXPECT_EQ(sent.outcomes[0].text, R"({"b":1,"a":2})");
}

TEST(Responder, RejectCarriesThePlainText) {
    Sent sent;
    sent.make().reject("Command x not found");
    ASSERT_EQ(sent.outcomes.size(), 1u);
    EXPECT_FALSE(sent.outcomes[0].ok);
    EXPECT_EQ(sent.outcomes[0].text, "Command x not found");
}

TEST(Responder, DroppedOrOverwrittenUnansweredRejects) {
    Sent sent;
    { Responder r = sent.make(); }
    ASSERT_EQ(sent.outcomes.size(), 1u);
    EXPECT_FALSE(sent.outcomes[0].ok);
    EXPECT_EQ(sent.outcomes[0].text, Responder::kNoAnswerMessage);

    // Moving hands the channel on; only the new owner answers.
    Responder a = sent.make();
    Responder b = std::move(a);
    b.resolve(true);
    EXPECT_EQ(sent.outcomes.size(), 2u);

    // Assigning over an unanswered responder settles it first.
    Responder c = sent.make();
    // The count goes to 1 for the drop, 2 for b and 3 for the overwritten c. The responder now in
    // c settles when the test ends, after the last count.
    c = sent.make();
    EXPECT_EQ(sent.outcomes.size(), 3u);
    EXPECT_EQ(sent.outcomes[2].text, Responder::kNoAnswerMessage);
}

TEST(OpenableAddress, OnlyWebMailAndTelephone) {
    struct Case {
        const char* address;
        bool ok;
    };
    // Schemes match in lower case only, and a line break inside the address refuses the whole of
    // it.
    const Case cases[] = {
        {"https://example.com/feedback", true},
        {"http://a.b", true},
        {"mailto:someone@example.com", true},
        {"tel:+15551234", false},  // '+' is not a word character
        {"tel:5551234", true},
        {"https://x", false},  // nothing after the first word character
        {"https:///etc/passwd", false},
        {"file:///etc/passwd", false},
        {"/etc/passwd", false},
        {"javascript:alert(1)", false},
        {"HTTPS://example.com", false},
        {"ftp://example.com", false},
        {"https://exa\nmple.com", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_openable_address(c.address), c.ok) << c.address;
}

TEST(FakeShell, CloseHandlerDecidesAndWindowOpsAreRecorded) {
    FakeShell shell;
    ASSERT_TRUE(shell.has_window(kMainWindow));
    EXPECT_FALSE(shell.set_close_handler("other", [] { return true; }));
    ASSERT_TRUE(shell.set_close_handler(kMainWindow, [&] {
        shell.hide_window(kMainWindow);
        return true;
    }));
    // True from the handler keeps the window: the close is not carried out, and main is still
    // there, only hidden.
    EXPECT_FALSE(shell.request_close(kMainWindow));
    ASSERT_TRUE(shell.window(kMainWindow));
    EXPECT_FALSE(shell.window(kMainWindow)->visible);
    EXPECT_EQ(shell.window_ops(), std::vector<std::string>{"hide main"});
    EXPECT_FALSE(shell.open_url("file:///etc/passwd"));
    EXPECT_TRUE(shell.open_url("https://example.com/x"));
    EXPECT_EQ(shell.opened_urls(), std::vector<std::string>{"https://example.com/x"});
}

}  // namespace
}  // namespace korvel::shell
