// An overwrite of a file a destination's ASC MHL history already lists,
// through the real dispatcher: two offloads of one card to one drive, the
// second replacing a file with new content.
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/harness.hpp"
#include "commands/offload.hpp"
#include "mhl/history.hpp"
#include "mhl/mhl_test_support.hpp"
#include "mhl/reader.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;

class MhlOverwrite : public ::testing::Test {
protected:
    CommandHarness h;
    Card card{h.dir() / "card"};
    fs::path dest = h.dir() / "shuttle";

    // Runs one offload of the card to `dest` to its end; answers the job id.
    std::string offload(json::Json conflict_resolutions = json::Json::array()) {
        return h.offload_to_end({{"name", "Day 1 A-cam"},
                                 {"sourcePath", card.root.string()},
                                 {"destPaths", {dest.string()}},
                                 {"conflictResolutions", conflict_resolutions}});
    }

    std::string status_of(const std::string& job) {
        return h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job));
    }

    std::vector<std::string> warnings_of(const std::string& job) {
        std::vector<std::string> out;
        for (const auto& e : h.shell().events())
            if (e.event == "offload-event" && e.payload["jobId"] == job && e.payload["event"]["type"] == "warning")
                out.push_back(e.payload["event"]["message"].get<std::string>());
        return out;
    }
};

TEST_F(MhlOverwrite, AReplacedFileIsRecordedFailedWarnedAndReportedOnTheNextVerification) {
    const std::string first = offload();
    ASSERT_EQ(status_of(first), "completed");

    card.files["NOTES.txt"] = "roll 1, corrected";
    write_file(card.root / "NOTES.txt", card.files["NOTES.txt"]);
    const std::string second = offload(json::Json::array(
        {{{"relPath", "NOTES.txt"}, {"destPath", (dest / "NOTES.txt").string()}, {"action", "overwrite"}}}));
    EXPECT_EQ(read_file(dest / "NOTES.txt"), "roll 1, corrected");

    // The run warned and did not end clean.
    EXPECT_EQ(status_of(second), "completed_with_errors");
    EXPECT_EQ(warnings_of(second),
              std::vector<std::string>{(dest / "NOTES.txt").string() +
                                       " replaced a file listed in this destination's ASC MHL history; the history "
                                       "now records it as changed"});

    // The second generation records the replaced file as failed (files the
    // run found already in place are not claimed again).
    auto history = mhl::load_or_create_history(dest);
    ASSERT_TRUE(history);
    ASSERT_EQ(history->chain.size(), 2u);
    auto manifest = mhl::reader::parse_manifest_file(history->history_dir() / history->chain[1].path);
    ASSERT_TRUE(manifest);
    std::map<std::string, std::vector<mhl::MhlHashAction>> actions;
    for (const auto& f : manifest->files)
        for (const auto& [format, digest] : f.digests) {
            ASSERT_TRUE(digest.action) << f.path;
            actions[f.path].push_back(*digest.action);
        }
    ASSERT_TRUE(actions.contains("NOTES.txt"));
    EXPECT_EQ(actions["NOTES.txt"], std::vector<mhl::MhlHashAction>(2, mhl::MhlHashAction::Failed));
    for (const auto& [path, recorded] : actions) {
        if (path != "NOTES.txt") {
            EXPECT_EQ(std::count(recorded.begin(), recorded.end(), mhl::MhlHashAction::Failed), 0) << path;
        }
    }

    // The drive's next verification reports the replaced file, and only it.
    const Reply verified = h.call("verify_mhl_path", {{"path", dest.string()}});
    ASSERT_TRUE(verified.success()) << verified.text;
    const json::Json& summary = verified.data().at("summary");
    EXPECT_EQ(summary.at("success"), false);
    EXPECT_EQ(summary.at("failed"), 1);
    EXPECT_EQ(summary.at("passed"), 2);
    ASSERT_FALSE(verified.data().at("issues").empty());
    for (const json::Json& issue : verified.data().at("issues")) {
        EXPECT_EQ(issue.at("kind"), "hashMismatch");
        EXPECT_EQ(issue.at("relPath"), "NOTES.txt");
    }

    for (const auto& e : history->chain)
        EXPECT_EQ(mhl::test::schema_problems(history->history_dir() / e.path, mhl::test::manifest_xsd()), "");
    EXPECT_EQ(mhl::test::schema_problems(history->chain_path(), mhl::test::chain_xsd()), "");
}

}  // namespace
}  // namespace korvel::test
