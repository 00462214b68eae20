// The run's warnings: one call records each, tells the window the kinds it
// is told, and keeps it where its kind lists it.
#include "workflow/run_notes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace korvel::workflow {
namespace {

std::vector<std::string> told(runtime::Receiver<OffloadEvent>& rx) {
    std::vector<std::string> out;
    while (auto e = rx.try_recv())
        if (const auto* w = e->get_if<OffloadEvent::Warning>()) out.push_back(w->message);
    return out;
}

TEST(RunWarnings, EachKindReachesWhereItsRuleSays) {
    auto [tx, rx] = runtime::channel<OffloadEvent>();
    RunNotes notes;
    notes.tell_warnings_to(tx);
    notes.warn({WarningKind::DriveLost, "/d2", Error("d2 left")});
    notes.warn({WarningKind::CopyFailed, "A/C1.MOV", Error("EIO")});
    notes.warn({WarningKind::UploadFailed, "/d1/x.mhl", Error("refused")});
    notes.warn({WarningKind::LeftOut, "fifo", Error("fifo left out")});
    notes.warn({WarningKind::ReadBackFailed, {}, Error("Hash mismatch: A -> B")});
    notes.warn({WarningKind::ProxyMissing, "C1.MOV", Error("Proxy failed for C1.MOV: no codec")});

    // Told in the order of the calls, the read-back's failure excepted (its
    // copy's own event told it).
    EXPECT_EQ(told(rx), (std::vector<std::string>{"d2 left", "Copy failed for A/C1.MOV: EIO",
                                                  "Cloud sync upload failed for /d1/x.mhl: refused", "fifo left out",
                                                  "Proxy failed for C1.MOV: no codec"}));
    // The run's own first, then the drives that left; the uploads after
    // those make no status.
    EXPECT_EQ(notes.status_warnings(), (std::vector<std::string>{"fifo left out", "Hash mismatch: A -> B", "d2 left"}));
    EXPECT_EQ(notes.outcome_warnings(), (std::vector<std::string>{"fifo left out", "Hash mismatch: A -> B", "d2 left",
                                                                  "Cloud sync upload failed for /d1/x.mhl: refused"}));
    ASSERT_EQ(notes.cloud_failures().size(), 1u);
    EXPECT_EQ(notes.cloud_failures().front().file, "/d1/x.mhl");
    EXPECT_EQ(notes.proxy_problems(), std::vector<std::string>{"Proxy failed for C1.MOV: no codec"});
    EXPECT_TRUE(turns_status(WarningKind::DriveLost));
    EXPECT_FALSE(turns_status(WarningKind::CopyFailed));
    EXPECT_FALSE(turns_status(WarningKind::ProxyMissing));
}

// A narrowed step's notes share the run's record: what they warn is the
// run's. Workers warn side by side and none is lost.
TEST(RunWarnings, NarrowedNotesAndWorkersShareOneRecord) {
    auto [tx, rx] = runtime::channel<OffloadEvent>();
    RunNotes notes;
    notes.tell_warnings_to(tx);
    RunNotes part = notes.for_narrowed_guard();
    part.warn({WarningKind::SealFailed, "/d1", Error("not sealed")});
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&notes, w] {
            for (int i = 0; i < 50; ++i) notes.warn({WarningKind::FolderNotMade, std::to_string(w), Error("folder")});
        });
    for (std::thread& t : workers) t.join();
    EXPECT_EQ(notes.status_warnings().size(), 201u);
    EXPECT_EQ(notes.status_warnings().front(), "not sealed");
    EXPECT_EQ(told(rx).size(), 201u);
}

}  // namespace
}  // namespace korvel::workflow
