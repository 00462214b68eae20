/*
 * Checks how a Dispatcher turns a named call with JSON arguments into an answer, using a small
 * hand-built table and a fake shell. A test builds its call through Sent, passes it to handle()
 * and reads what the responder pushed into a shared vector. Async and Network work goes to
 * injected queue functions, so the test decides when a task runs and on which thread. The last
 * test swaps in command_table() with a queue function that runs its task on the spot.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_shell.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_dir.hpp"
#include "version/version.hpp"

namespace korvel::commands {
namespace {

// A call with a recorded answer.
struct Sent {
    // Shared with the responders, because a queued task may be destroyed, and so answer its call,
    // after this Sent is gone. The fixture declares sent last, so it is destroyed before the
    // queue.
    std::shared_ptr<std::vector<shell::Outcome>> outcomes = std::make_shared<std::vector<shell::Outcome>>();

    shell::Call call(std::string name, json::Json args = json::Json::object(), bool bytes = false) {
        // The lambda copies the pointer instead of capturing this, which keeps the vector alive
        // for as long as a responder exists.
        auto out = outcomes;
        return shell::Call{std::move(name), std::move(args), bytes,
                           shell::Responder([out](shell::Outcome o) { out->push_back(std::move(o)); })};
    }
    std::size_t count() const { return outcomes->size(); }
    // Needs at least one recorded answer, since back() on an empty vector is undefined. Check
    // count() first.
    const shell::Outcome& last() const { return outcomes->back(); }
};

// The caller owns the counter, which must outlive the table. Only the bodies of echo and two raise
// it, so a count of zero speaks for those two commands.
Table test_table(int* bodies_run) {
    Table t;
    t.add<Needs::Nothing>("echo", Mode::Sync, keys<std::string>("text"), [bodies_run](std::string text) -> Answer {
        ++*bodies_run;
        return json::OJson(text);
    });
    // The key names pair with the body's parameters by position, so both lists must keep the same
    // order and types. An absent outputPath reaches the body as an empty optional and is shown as
    // "-".
    t.add<Needs::Nothing>("two", Mode::Sync,
                          keys<std::string, std::string, std::optional<std::string>>("date", "format", "outputPath"),
                          [bodies_run](std::string date, std::string format, std::optional<std::string> out) -> Answer {
                              ++*bodies_run;
                              return json::OJson{{"date", date}, {"format", format}, {"out", out ? *out : "-"}};
                          });
    t.add<Needs::Nothing>("days", Mode::Sync, keys<std::optional<std::uint32_t>>("olderThanDays"),
                          [](std::optional<std::uint32_t> d) -> Answer {
                              // Null stands for no value, which keeps an absent argument apart
                              // from a given 0.
                              return d ? json::OJson(*d) : json::OJson(nullptr);
                          });
    t.add<Needs::Nothing>("resolve", Mode::Sync, keys<std::int64_t>("id"),
                          [](std::int64_t id) -> Answer { return json::OJson(id); });
    // Returns a CommandResult where the other bodies return an Answer, so the page gets the
    // envelope with success, data and error. Two ids give "data":2.
    t.add<Needs::Nothing>("batch", Mode::Sync, keys<std::vector<std::string>>("jobIds"),
                          [](std::vector<std::string> ids) -> CommandResult {
                              return CommandResult::ok(static_cast<std::uint64_t>(ids.size()));
                          });
    // The state parameter comes from the dispatcher's state getter and not from the arguments,
    // which is why the key list is empty.
    t.add<Needs::State>("data_dir", Mode::Sync, keys<>(),
                        [](AppState& state) -> Answer { return json::OJson(state.app_data_dir.string()); });
    t.add<Needs::Nothing>("refuses", Mode::Sync, keys<>(),
                          []() -> Answer { return fail("poisoned lock: another task failed inside"); });
    t.add<Needs::Nothing>("throws", Mode::Sync, keys<>(), []() -> Answer { throw std::runtime_error("boom"); });
    t.add<Needs::Nothing>("later", Mode::Async, keys<std::string>("path"),
                          [](std::string path) -> Answer { return json::OJson("async " + path); });
    t.add<Needs::Nothing>("remote", Mode::Network, keys<>(), []() -> Answer { return json::OJson("remote"); });
    // Takes both the shell and the state. The emitted event lets a test see that the body was
    // given the fixture's own shell.
    t.add<Needs::AppAndState>("with_app", Mode::Async, keys<>(), [](shell::Shell& shell, AppState&) -> Answer {
        shell.emit("offload-event", json::OJson{{"jobId", "j"}});
        return json::OJson(true);
    });
    return t;
}

// Member order matters: the dispatcher's functions capture this and use state, state_registered
// and queued, and its table points at bodies_run. Being declared after them, the dispatcher is
// destroyed before them.
struct Dispatch : ::testing::Test {
    test::TempDir dir;
    shell::FakeShell shell;
    std::unique_ptr<AppState> state;
    int bodies_run = 0;
    std::vector<std::move_only_function<void()>> queued;
    // The getter reads this flag when it is called, so a test can withdraw the state after SetUp
    // while the AppState itself stays alive.
    bool state_registered = true;
    std::unique_ptr<Dispatcher> dispatcher;
    Sent sent;

    void SetUp() override {
        auto conn = db::init_database((dir / "korvel.db").string());
        // A fatal check, because the connection is dereferenced and moved from just below.
        ASSERT_TRUE(conn) << conn.error().top_message();
        state = std::make_unique<AppState>(std::move(*conn), dir.path(), settings::AppSettings::defaults(),
                                           std::make_shared<MemoryCredentialStore>());
        dispatcher = std::make_unique<Dispatcher>(
            test_table(&bodies_run), shell, [this] { return state_registered ? state.get() : nullptr; },
            [this](std::move_only_function<void()> job) { queued.push_back(std::move(job)); });
    }

    // Dispatches one call; answers what the page receives (running queued tasks).
    shell::Outcome dispatch(std::string name, json::Json args = json::Json::object(), bool bytes = false) {
        auto call = sent.call(std::move(name), std::move(args), bytes);
        // Only for names in the table: an unknown one makes handle() return false and fails here.
        EXPECT_TRUE(dispatcher->handle(call));
        // Sync commands queue nothing, so the loop has work only for Async and Network ones. A job
        // must not queue another job, since growing the vector would invalidate this iteration.
        for (auto& job : queued) job();
        queued.clear();
        // ASSERT_ macros cannot be used in a function that returns a value, so a missing answer is
        // reported here and an empty outcome is returned.
        EXPECT_GE(sent.count(), 1u);
        return sent.count() ? sent.last() : shell::Outcome{};
    }
};

TEST_F(Dispatch, UnknownNamesAreLeftToTheShell) {
    // Names match exactly: a capital letter or a space at either end makes "echo" a different
    // name.
    for (const char* name : {"nope", "Echo", "echo ", " echo", ""}) {
        // Taken anew in each round, because the reject() that ends a round adds an outcome of its
        // own.
        const std::size_t before = sent.count();
        auto call = sent.call(name);
        EXPECT_FALSE(dispatcher->handle(call)) << name;
        EXPECT_FALSE(call.responder.answered()) << name;
        EXPECT_EQ(sent.count(), before) << name;
        // After handle() returns false the responder is still usable, so whoever made the call can
        // answer it.
        call.responder.reject("answered by the shell");
    }
}

TEST_F(Dispatch, ArgumentRefusalsNameTheKeyAndCommand) {
    struct Case {
        const char* name;
        json::Json args;
        bool bytes;
        const char* text;
    };
    // The expected texts are compared whole. A row passes only if the refusal names the right key,
    // the command and the exact reason, such as a missing key, a wrong type or a bytes payload.
    const std::vector<Case> cases = {
        {"echo", json::Json::object(), false,
         "invalid args `text` for command `echo`: command echo missing required key text"},
        // Arguments that are not an object are a malformed call, not a
        // call without keys.
        {"echo", json::Json::array(), false,
         "invalid args `text` for command `echo`: malformed call: invalid type: sequence, expected an object of "
         "arguments"},
        {"echo",
         {{"text", nullptr}},
         false,
         "invalid args `text` for command `echo`: invalid type: null, expected a string"},
        {"echo",
         {{"text", 5}},
         false,
         "invalid args `text` for command `echo`: invalid type: integer `5`, expected a string"},
        {"echo",
         {{"text", "x"}},
         true,
         "invalid args `text` for command `echo`: command echo expected a value for key text but the IPC call used a "
         "bytes payload"},
        // Only the first missing key is named.
        {"two",
         {{"date", "2025-03-01"}},
         false,
         "invalid args `format` for command `two`: command two missing required key format"},
        {"days",
         {{"olderThanDays", -1}},
         false,
         "invalid args `olderThanDays` for command `days`: invalid value: integer `-1`, expected u32"},
        {"days",
         {{"olderThanDays", 2.5}},
         false,
         "invalid args `olderThanDays` for command `days`: invalid type: floating point `2.5`, expected u32"},
        {"resolve",
         {{"id", "3"}},
         false,
         "invalid args `id` for command `resolve`: invalid type: string \"3\", expected i64"},
        {"batch",
         {{"jobIds", "a"}},
         false,
         "invalid args `jobIds` for command `batch`: invalid type: string \"a\", expected a sequence"},
        {"later", json::Json::object(), false,
         "invalid args `path` for command `later`: command later missing required key path"},
    };
    for (const Case& c : cases) {
        auto out = dispatch(c.name, c.args, c.bytes);
        EXPECT_FALSE(out.ok) << c.name;
        EXPECT_EQ(out.text, c.text) << c.name;
    }
    // Six of the rows call echo or two, the commands that count their runs, so zero shows that a
    // refusal comes before the body.
    EXPECT_EQ(bodies_run, 0);
}

TEST_F(Dispatch, ArgumentsReadInTableOrderAndExtraMembersIgnored) {
    // The members arrive in another order than the table's, yet date and format reach their own
    // parameters. Extra members named app and state are ignored like other.
    auto out = dispatch("two", {{"format", "html"}, {"date", "2025-03-01"}, {"app", 1}, {"state", 2}, {"other", 3}});
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.text, R"({"date":"2025-03-01","format":"html","out":"-"})");
    // An absent optional and an explicit null both read as no value.
    EXPECT_EQ(dispatch("days", json::Json::object()).text, "null");
    EXPECT_EQ(dispatch("days", {{"olderThanDays", nullptr}}).text, "null");
    // 4294967295 is 2^32 - 1, the largest u32, so the upper end of the range is accepted.
    EXPECT_EQ(dispatch("days", {{"olderThanDays", 4294967295u}}).text, "4294967295");
    EXPECT_EQ(dispatch("resolve", {{"id", -3}}).text, "-3");
    EXPECT_EQ(dispatch("batch", {{"jobIds", {"a", "b"}}}).text,
              R"({"success":true,"data":2,"error":null,"errorInfo":null})");
}

TEST_F(Dispatch, StateIsSuppliedOrTheCallIsRefused) {
    auto out = dispatch("data_dir");
    ASSERT_TRUE(out.ok);
    // The expected path goes through the same JSON writer, so quotes and escapes match whatever
    // the temporary folder is called.
    EXPECT_EQ(out.text, json::dump(json::OJson(dir.path().string())));

    state_registered = false;
    out = dispatch("data_dir");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text,
              "state not managed for field `state` on command `data_dir`. You must call `.manage()` before using this "
              "command");
}

TEST_F(Dispatch, BodyErrorsAndFailuresReject) {
    auto out = dispatch("refuses");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, "poisoned lock: another task failed inside");
    // The exception's own text, "boom", does not reach the page. A fixed message replaces it,
    // whereas a body that returns fail() has its text passed on unchanged.
    out = dispatch("throws");
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.text, "background task failed");
    EXPECT_EQ(sent.count(), 2u);  // each call answered once
}

TEST_F(Dispatch, AsyncCommandsAreHandledAtOnceAndAnsweredByTheirTask) {
    auto call = sent.call("later", {{"path", "/media/card"}});
    EXPECT_TRUE(dispatcher->handle(call));
    EXPECT_EQ(sent.count(), 0u);  // nothing answered yet
    ASSERT_EQ(queued.size(), 1u);

    // The task runs on another thread, as on the runtime's pool.
    std::thread worker(std::move(queued[0]));
    // The answer vector has no lock, so the worker must be joined before sent is read.
    worker.join();
    // Removes the moved-from entry. Otherwise the dispatch() below would try to run it along with
    // its own job.
    queued.clear();
    ASSERT_EQ(sent.count(), 1u);
    EXPECT_TRUE(sent.last().ok);
    EXPECT_EQ(sent.last().text, "\"async /media/card\"");

    auto out = dispatch("with_app");
    EXPECT_TRUE(out.ok);
    ASSERT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(shell.events()[0].event, "offload-event");

    // A task dropped unrun still settles its call.
    auto dropped = sent.call("later", {{"path", "x"}});
    EXPECT_TRUE(dispatcher->handle(dropped));
    // Destroying the queued task is what answers the call here, as its body has not run.
    queued.clear();
    EXPECT_FALSE(sent.last().ok);
    EXPECT_EQ(sent.last().text, shell::Responder::kNoAnswerMessage);
}

TEST_F(Dispatch, NetworkCommandsWaitOnTheirOwnLaneAndTheOthersOnTheWorkers) {
    // Declared before lanes so that it outlives the dispatcher whose function refers to it.
    std::vector<std::move_only_function<void()>> network;
    // The fifth argument is the network lane. The fixture's dispatcher is built without one, which
    // the end of this test relies on.
    Dispatcher lanes(
        test_table(&bodies_run), shell, [this] { return state.get(); },
        [this](std::move_only_function<void()> job) { queued.push_back(std::move(job)); },
        [&network](std::move_only_function<void()> job) { network.push_back(std::move(job)); });
    auto remote = sent.call("remote");
    auto later = sent.call("later", {{"path", "/p"}});
    // The network call is handed over first but run last, so the answers below show that the two
    // lanes do not wait for each other.
    EXPECT_TRUE(lanes.handle(remote));
    EXPECT_TRUE(lanes.handle(later));
    EXPECT_EQ(network.size(), 1u);
    ASSERT_EQ(queued.size(), 1u);
    // The worker's call answers while the network call still waits.
    queued[0]();
    queued.clear();
    ASSERT_EQ(sent.count(), 1u);
    EXPECT_EQ(sent.last().text, "\"async /p\"");
    network[0]();
    ASSERT_EQ(sent.count(), 2u);
    EXPECT_EQ(sent.last().text, "\"remote\"");

    // Without a lane of their own they run with the others.
    auto alone = sent.call("remote");
    EXPECT_TRUE(dispatcher->handle(alone));
    EXPECT_EQ(queued.size(), 1u);
    queued[0]();
    queued.clear();
    EXPECT_EQ(sent.last().text, "\"remote\"");
}

TEST(CommandTable, GetAppVersionAnswersTheBareRecordWhateverThePayload) {
    shell::FakeShell shell;
    // With no state to offer and tasks run on the spot, the command must answer without either
    // state or a queue.
    Dispatcher dispatcher(
        command_table(), shell, [] { return nullptr; }, [](std::move_only_function<void()> j) { j(); });
    const std::string expected = json::dump(version::VersionInfo::current().to_json());
    Sent sent;
    // An array and a bytes payload make echo refuse its call, but this command has to accept them
    // along with null and unknown members.
    for (auto [args, bytes] : std::vector<std::pair<json::Json, bool>>{{json::Json::object(), false},
                                                                       {nullptr, false},
                                                                       {json::Json::array({1, 2}), false},
                                                                       {{{"x", 1}}, false},
                                                                       {json::Json::object(), true}}) {
        auto call = sent.call("get_app_version", args, bytes);
        ASSERT_TRUE(dispatcher.handle(call));
        ASSERT_TRUE(sent.last().ok);
        EXPECT_EQ(sent.last().text, expected);
    }
    // The record is sent bare, without the envelope that a CommandResult is wrapped in.
    EXPECT_EQ(expected.find("\"success\""), std::string::npos);
    // rfind with position 0 can match only at the start, so this is a prefix check. The version
    // number is written out, so this line must change along with it.
    EXPECT_EQ(expected.rfind("{\"version\":\"1.4.0\",\"preRelease\":", 0), 0u);
    const Table table = command_table();
    // Fatal, because the lines below dereference the result of find().
    ASSERT_NE(table.find("get_app_version"), nullptr);
    EXPECT_EQ(table.find("get_app_version")->mode, Mode::Sync);
    EXPECT_EQ(table.find("get_app_version")->needs, Needs::Nothing);
}

}  // namespace
}  // namespace korvel::commands
