/*
 * Pins the JSON that offload events turn into, character by character. Each event is built in C++,
 * passed through to_json() and the JSON writer, and compared with a literal string, so a renamed
 * key, a changed order or a different number format fails a test. A second test does the same for
 * the phase names and for the envelope that ties an event to its job. Nothing is shared between
 * the tests, and no offload is run.
 */
#include "workflow/events.hpp"

#include <gtest/gtest.h>

#include <set>

#include "util/json.hpp"

namespace korvel::workflow {
namespace {

using hash_engine::HashAlgorithm;
using E = OffloadEvent;

// Compares text rather than parsed values, so the order of the keys and the way numbers are
// written are part of what is checked.
std::string dumped(const OffloadEvent& e) { return json::dump(e.to_json()); }

// Goes through a table of events and their exact JSON, then makes sure that no kind of event was
// left out of the table.
TEST(OffloadEvent, GoldenJsonOfEveryVariant) {
    // Two algorithms in one list show that the entries keep their order. The FileCopyCompleted
    // case takes only the first, and its empty.txt case has none, which must give an empty array
    // and not a missing key.
    const E::HashList hashes = {{HashAlgorithm::XXH64, "ef46db3751d8e999"},
                                {HashAlgorithm::SHA256,
                                 "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}};
    // One event and the exact text it must produce. Kinds with optional or empty parts have more
    // than one entry, to show both forms.
    struct Case {
        OffloadEvent event;
        const char* golden;
    };
    // Absent values are not all treated alike. A phaseChanged without a name and a jobProgress
    // without a message leave the key out, while a fileVerified without a detail writes
    // "mismatchDetail":null. Whole seconds keep their fraction, as in 2.0 and 0.0, and quotes
    // inside a message are escaped. The second Complete gives only its first five values, so the
    // rest show their defaults: zero counts, an empty status and no destinations. In the first,
    // the copies of /mnt/b add up: 10 completed, 1 failed and 1 pending make 12.
    const Case cases[] = {
        {E::PhaseChanged{OffloadPhase::PreFlight, "Scanning source and checking destinations...", "Day 1 A-cam"},
         R"({"type":"phaseChanged","phase":"PreFlight","message":"Scanning source and checking destinations...","name":"Day 1 A-cam"})"},
        {E::PhaseChanged{OffloadPhase::Verifying, "Verifying primary destination...", std::nullopt},
         R"({"type":"phaseChanged","phase":"Verifying","message":"Verifying primary destination..."})"},
        {E::SourceHashCompleted{"A001/C001.MOV", hashes, 0, 12},
         R"({"type":"sourceHashCompleted","relPath":"A001/C001.MOV","hashes":[{"algorithm":"XXH64","hexDigest":"ef46db3751d8e999"},{"algorithm":"SHA256","hexDigest":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}],"fileIndex":0,"totalFiles":12})"},
        {E::FileCopyStarted{"A001/C001.MOV", 1048576, 2},
         R"({"type":"fileCopyStarted","relPath":"A001/C001.MOV","fileSize":1048576,"destCount":2})"},
        {E::FileCopyCompleted{"A001/C001.MOV", 1048576, {hashes[0]}, 3, 12},
         R"({"type":"fileCopyCompleted","relPath":"A001/C001.MOV","fileSize":1048576,"hashes":[{"algorithm":"XXH64","hexDigest":"ef46db3751d8e999"}],"fileIndex":3,"totalFiles":12})"},
        {E::FileCopyCompleted{"empty.txt", 0, {}, 0, 1},
         R"({"type":"fileCopyCompleted","relPath":"empty.txt","fileSize":0,"hashes":[],"fileIndex":0,"totalFiles":1})"},
        {E::FileVerified{"A001/C001.MOV", "/mnt/b/A001/C001.MOV", true, std::nullopt},
         R"({"type":"fileVerified","relPath":"A001/C001.MOV","destPath":"/mnt/b/A001/C001.MOV","verified":true,"mismatchDetail":null})"},
        {E::FileVerified{"A001/C001.MOV", "/mnt/b/A001/C001.MOV", false, "XXH64 mismatch"},
         R"({"type":"fileVerified","relPath":"A001/C001.MOV","destPath":"/mnt/b/A001/C001.MOV","verified":false,"mismatchDetail":"XXH64 mismatch"})"},
        {E::ProxyTranscodeStarted{"A001/C001.MOV", 1, 4},
         R"({"type":"proxyTranscodeStarted","relPath":"A001/C001.MOV","fileIndex":1,"totalFiles":4})"},
        {E::ProxyTranscodeCompleted{"A001/C001.MOV", "/mnt/b/Proxies/C001_proxy.mp4", 1, 4},
         R"({"type":"proxyTranscodeCompleted","relPath":"A001/C001.MOV","proxyPath":"/mnt/b/Proxies/C001_proxy.mp4","fileIndex":1,"totalFiles":4})"},
        {E::JobProgress{2, 10, 2048, 10240, OffloadPhase::Copying, 1.5, "Copying (3/10) A001/C003.MOV..."},
         R"({"type":"jobProgress","completedFiles":2,"totalFiles":10,"completedBytes":2048,"totalBytes":10240,"phase":"Copying","elapsedSecs":1.5,"message":"Copying (3/10) A001/C003.MOV..."})"},
        {E::JobProgress{10, 10, 10240, 10240, OffloadPhase::SourceVerify, 2.0, std::nullopt},
         R"({"type":"jobProgress","completedFiles":10,"totalFiles":10,"completedBytes":10240,"totalBytes":10240,"phase":"SourceVerify","elapsedSecs":2.0})"},
        {E::Warning{"Space check: Insufficient space"},
         R"({"type":"warning","message":"Space check: Insufficient space"})"},
        {E::Complete{12,
                     123456789,
                     42.25,
                     {"/mnt/a/ascmhl/0001_a_2025-03-01_140509Z.mhl"},
                     1,
                     11,
                     123450000,
                     "completed_with_errors",
                     {{"/mnt/a", 12, 12, 0, 0, 123456789, 123456789, true},
                      {"/mnt/b", 12, 10, 1, 1, 123456789, 123400000, false}}},
         R"({"type":"complete","totalFiles":12,"totalBytes":123456789,"durationSecs":42.25,"mhlPaths":["/mnt/a/ascmhl/0001_a_2025-03-01_140509Z.mhl"],"failedFiles":1,"completedFiles":11,"completedBytes":123450000,"status":"completed_with_errors","destinations":[{"path":"/mnt/a","totalCopies":12,"completedCopies":12,"failedCopies":0,"pendingCopies":0,"totalBytes":123456789,"completedBytes":123456789,"sealed":true},{"path":"/mnt/b","totalCopies":12,"completedCopies":10,"failedCopies":1,"pendingCopies":1,"totalBytes":123456789,"completedBytes":123400000,"sealed":false}]})"},
        {E::Complete{0, 0, 0.0, {}, 0},
         R"({"type":"complete","totalFiles":0,"totalBytes":0,"durationSecs":0.0,"mhlPaths":[],"failedFiles":0,"completedFiles":0,"completedBytes":0,"status":"","destinations":[]})"},
        {E::Error{"No files found in source directory: \"/src\""},
         R"({"type":"error","message":"No files found in source directory: \"/src\""})"},
        {E::FileSkipped{"A001/C001.MOV", "User chose skip"},
         R"({"type":"fileSkipped","relPath":"A001/C001.MOV","reason":"User chose skip"})"},
        {E::DuplicateConflict{"A001/C001.MOV", "aaaa", "bbbb"},
         R"({"type":"duplicateConflict","relPath":"A001/C001.MOV","sourceHash":"aaaa","destHash":"bbbb"})"},
        {E::Paused{}, R"({"type":"paused"})"},
        {E::Resumed{}, R"({"type":"resumed"})"},
        {E::Terminated{}, R"({"type":"terminated"})"},
        {E::SourceReleased{"/media/ana/A001"}, R"({"type":"sourceReleased","sourcePath":"/media/ana/A001"})"},
    };
    // EXPECT rather than ASSERT, so a single run shows each event whose JSON has changed.
    for (const auto& c : cases) EXPECT_EQ(dumped(c.event), c.golden);

    // Every variant is covered above.
    std::set<std::string_view> types;
    // The set drops repeated kinds: the 22 entries above come down to 17 names. The size must
    // equal the number of alternatives in the variant, so adding a new kind of event without an
    // entry fails here, and so do two kinds that share a name.
    for (const auto& c : cases) types.insert(c.event.type());
    EXPECT_EQ(types.size(), std::variant_size_v<OffloadEvent::Variant>);
}

TEST(OffloadEvent, PhasesAndEnvelope) {
    // Entry i here belongs to entry i of names. A new phase has to be added to both lists at the
    // same place, because the loop takes its length from this one and uses the same index for the
    // other.
    const OffloadPhase phases[] = {OffloadPhase::PreFlight, OffloadPhase::SourceVerify, OffloadPhase::Copying,
                                   OffloadPhase::Cascading, OffloadPhase::Verifying,    OffloadPhase::Transcoding,
                                   OffloadPhase::CloudSync, OffloadPhase::Sealing,      OffloadPhase::Complete,
                                   OffloadPhase::Failed,    OffloadPhase::Terminated};
    const char* names[] = {"PreFlight", "SourceVerify", "Copying",  "Cascading", "Verifying", "Transcoding",
                           "CloudSync", "Sealing",      "Complete", "Failed",    "Terminated"};
    // These names also appear as the "phase" value in the JSON above, so changing one changes what
    // readers of the events receive.
    for (std::size_t i = 0; i < std::size(phases); ++i) EXPECT_EQ(to_string(phases[i]), names[i]);

    // The event stays a nested object with its own "type", next to the job's id and not merged
    // with it. Paused has no fields, so the expected text shows little more than the envelope
    // itself.
    const OffloadEventEnvelope envelope{"0b7c3c1e-2f55-4d7e-9d1a-5f3e2b1c0a99", E::Paused{}};
    EXPECT_EQ(json::dump(envelope.to_json()),
              R"({"jobId":"0b7c3c1e-2f55-4d7e-9d1a-5f3e2b1c0a99","event":{"type":"paused"}})");
}

}  // namespace
}  // namespace korvel::workflow
