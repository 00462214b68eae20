// The media steps of whole offload runs: a card of tiny lavfi clips, copied
// to two drives with proxies on; clip metadata, thumbnails, camera columns,
// proxies and their events; a terminate while proxies are made.
#include "workflow/media_steps.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "camera/media_clips.hpp"
#include "camera/tools.hpp"
#include "hash/read_pass.hpp"
#include "rushes_log/rushes_log.hpp"
#include "support/loop_mount.hpp"
#include "workflow/offload_fixture.hpp"

namespace korvel::workflow {
namespace {

namespace fs = std::filesystem;
using namespace test_support;
using namespace camera::test_clips;
using Event = OffloadEvent;

class MediaRun : public OffloadFixture {
protected:
    void SetUp() override {
        OffloadFixture::SetUp();
        // Two clips of one name in two folders, one at the card's root, and
        // a file that is not video.
        make_drop_frame_clip(src() / "DCIM/101CANON/MVI_0001.MP4");
        make_clip(src() / "DCIM/100CANON/MVI_0001.MP4",
                  picture("25", "1") +
                      std::vector<std::string>{"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
        make_clip(src() / "MVI_0002.MOV",
                  picture("24", "1") + std::vector<std::string>{"-c:v", "prores_ks", "-profile:v", "0", "-c:a",
                                                                "pcm_s16le", "-timecode", "02:00:00:00"});
        test::write_file(src() / "DCIM/notes.txt", "notes");
    }

    OffloadConfig proxies_config() const {
        OffloadConfig c = base_config({dest(1), dest(2)});
        c.generate_proxies = true;
        c.proxy_config = {camera::transcode::ProxyFormat::H264, 160, true, 30};
        return c;
    }

    struct MediaRow {
        std::string resolution, codec, frame_rate, timecode, thumbnail, proxy;
    };
    std::vector<MediaRow> media_rows(const std::string& job, std::string_view rel) {
        std::vector<MediaRow> rows;
        auto g = db_->lock();
        auto stmt = (*g)->prepare(
            "SELECT resolution, codec, frame_rate, timecode_start, thumbnail_path, proxy_path FROM copy_tasks "
            "WHERE job_id = ?1 AND source_path = ?2 ORDER BY rowid");
        EXPECT_TRUE(stmt && stmt->bind_all(job, (src() / rel).string()));
        while (*stmt->step())
            rows.push_back({*stmt->get<std::string>(0), *stmt->get<std::string>(1), *stmt->get<std::string>(2),
                            *stmt->get<std::string>(3), *stmt->get<std::string>(4), *stmt->get<std::string>(5)});
        return rows;
    }
};

TEST_F(MediaRun, AnOffloadWithProxiesDescribesTheCardAndMakesEveryProxy) {
    auto& wf = make(proxies_config());
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    const auto evs = events();
    EXPECT_TRUE(result->warnings.empty());
    EXPECT_TRUE(warnings(evs).empty()) << warnings(evs).front();
    EXPECT_EQ(job_status(wf.config().job_id), "completed");

    {
        auto g = db_->lock();
        auto camera = (*g)->prepare(
            "SELECT camera_brand, camera_model, reel_name, clip_count, first_clip, last_clip FROM jobs WHERE id = ?1");
        ASSERT_TRUE(camera && camera->bind_all(wf.config().job_id) && *camera->step());
        EXPECT_EQ(*camera->get<std::string>(0), "Generic");
        EXPECT_EQ(*camera->get<std::string>(1), "");
        EXPECT_EQ(*camera->get<std::string>(2), "src");
        EXPECT_EQ(*camera->get<std::int64_t>(3), 3);
        EXPECT_EQ(*camera->get<std::string>(4), "MVI_0001.MP4");
        EXPECT_EQ(*camera->get<std::string>(5), "MVI_0002.MOV");
    }

    struct Clip {
        const char* rel;
        const char* codec;
        const char* rate;
        const char* timecode;
        fs::path proxy;
    };
    const Clip clips[] = {
        {"DCIM/100CANON/MVI_0001.MP4", "H.264", "25", "", dest(1) / "Proxies/DCIM/100CANON/MVI_0001_proxy.mp4"},
        {"DCIM/101CANON/MVI_0001.MP4", "H.264", "29.97", "01:00:00;00",
         dest(1) / "Proxies/DCIM/101CANON/MVI_0001_proxy.mp4"},
        {"MVI_0002.MOV", "Apple ProRes", "24", "02:00:00:00", dest(1) / "Proxies/MVI_0002_proxy.mp4"},
    };
    for (const Clip& c : clips) {
        const auto rows = media_rows(wf.config().job_id, c.rel);
        ASSERT_EQ(rows.size(), 2u) << c.rel;  // one per destination, both filled
        for (const MediaRow& r : rows) {
            EXPECT_EQ(r.resolution, "320x180") << c.rel;
            EXPECT_EQ(r.codec, c.codec) << c.rel;
            EXPECT_EQ(r.frame_rate, c.rate) << c.rel;
            EXPECT_EQ(r.timecode, c.timecode) << c.rel;
            EXPECT_EQ(fs::path(r.thumbnail).parent_path(), wf.config().app_data_dir / "thumbnails") << c.rel;
            EXPECT_GT(fs::file_size(r.thumbnail), 0u) << c.rel;
            EXPECT_EQ(r.proxy, c.proxy.string()) << c.rel;
        }
        const Probed p = probe(c.proxy);
        EXPECT_EQ(p.video["codec_name"], "h264") << c.rel;
        EXPECT_EQ(p.video["width"], 160) << c.rel;
        EXPECT_TRUE(p.has_audio) << c.rel;
    }
    // Two clips of one name keep two thumbnails; the file that is not video
    // has no media columns.
    EXPECT_NE(media_rows(wf.config().job_id, clips[0].rel)[0].thumbnail,
              media_rows(wf.config().job_id, clips[1].rel)[0].thumbnail);
    for (const MediaRow& r : media_rows(wf.config().job_id, "DCIM/notes.txt"))
        EXPECT_TRUE(r.resolution.empty() && r.codec.empty() && r.thumbnail.empty() && r.proxy.empty());

    EXPECT_FALSE(any_tmp_below(dest(1)));
    EXPECT_FALSE(any_tmp_below(wf.config().app_data_dir));
    EXPECT_FALSE(fs::exists(dest(2) / "Proxies"));
    EXPECT_TRUE(verify_history(dest(1)).summary.success);

    // The proxy step sits between verification and sealing; each clip is
    // started, then completed, in scan order.
    std::vector<std::string> order;
    for (const Event& e : evs) {
        if (auto ph = e.get_if<Event::PhaseChanged>()) order.push_back(std::string(to_string(ph->phase)));
        if (auto s = e.get_if<Event::ProxyTranscodeStarted>())
            order.push_back(fmt::format("started {} {}/{}", s->rel_path, s->file_index, s->total_files));
        if (auto d = e.get_if<Event::ProxyTranscodeCompleted>())
            order.push_back(fmt::format("completed {} {}/{} {}", d->rel_path, d->file_index, d->total_files,
                                        fs::path(d->proxy_path).filename().string()));
    }
    const std::vector<std::string> expected = {
        "PreFlight",
        "SourceVerify",
        "Copying",
        "Verifying",
        "Verifying" /* the final guard */,
        "Transcoding",
        "started DCIM/100CANON/MVI_0001.MP4 0/3",
        "completed DCIM/100CANON/MVI_0001.MP4 0/3 MVI_0001_proxy.mp4",
        "started DCIM/101CANON/MVI_0001.MP4 1/3",
        "completed DCIM/101CANON/MVI_0001.MP4 1/3 MVI_0001_proxy.mp4",
        "started MVI_0002.MOV 2/3",
        "completed MVI_0002.MOV 2/3 MVI_0002_proxy.mp4",
        "Sealing",
        "Complete",
    };
    EXPECT_EQ(order, expected);
    EXPECT_LT(phase_index(evs, OffloadPhase::Transcoding, "Generating proxies for 3 video files..."), evs.size());
}

TEST_F(MediaRun, WithoutProxiesTheClipsAreStillDescribed) {
    OffloadConfig c = proxies_config();
    c.generate_proxies = false;
    auto& wf = make(c);
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(job_status(wf.config().job_id), "completed");
    EXPECT_EQ(media_rows(wf.config().job_id, "MVI_0002.MOV")[0].codec, "Apple ProRes");
    EXPECT_FALSE(fs::exists(dest(1) / "Proxies"));
    const auto evs = events();
    EXPECT_EQ(first_index<Event::ProxyTranscodeStarted>(evs), evs.size());
    EXPECT_EQ(phase_index(evs, OffloadPhase::Transcoding, "Generating proxies for 3 video files..."), evs.size());
}

TEST_F(MediaRun, AResumeDescribesAndProxiesEveryFinishedClip) {
    // A job that ran without proxies and was then stopped, its clip
    // descriptions lost (as a job whose run never reached them).
    OffloadConfig first = proxies_config();
    first.generate_proxies = false;
    const std::string id = first.job_id;
    ASSERT_TRUE(make(first).execute());
    set_job_status(id, "terminated");
    {
        auto g = db_->lock();
        ASSERT_TRUE(
            (*g)->execute("UPDATE copy_tasks SET resolution = '', codec = '', thumbnail_path = '' "
                          "WHERE job_id = ?1",
                          id));
    }
    events();

    OffloadConfig again = proxies_config();
    again.job_id = id;
    auto& wf = make(again);
    auto result = wf.execute_resume();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(job_status(id), "completed");
    const auto evs = events();
    EXPECT_EQ(only<Event::ProxyTranscodeCompleted>(evs).size(), 3u);
    EXPECT_TRUE(fs::exists(dest(1) / "Proxies/DCIM/101CANON/MVI_0001_proxy.mp4"));
    for (const MediaRow& r : media_rows(id, "MVI_0002.MOV")) {
        EXPECT_EQ(r.codec, "Apple ProRes");
        EXPECT_FALSE(r.thumbnail.empty());
        EXPECT_EQ(r.proxy, (dest(1) / "Proxies/MVI_0002_proxy.mp4").string());
    }
}

TEST_F(MediaRun, AProxyNeverReplacesACopiedFile) {
    // The card carries its own proxy folder, named as the proxy step names
    // its proxies.
    test::write_file(src() / "Proxies/MVI_0002_proxy.mp4", random_bytes(4096, 7));
    const std::string card_proxy = test::read_file(src() / "Proxies/MVI_0002_proxy.mp4");
    auto& wf = make(proxies_config());
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    const auto evs = events();

    // The copy stays the card's bytes and the seal still holds; the proxy
    // went beside it, and a warning says so.
    EXPECT_EQ(test::read_file(dest(1) / "Proxies/MVI_0002_proxy.mp4"), card_proxy);
    EXPECT_TRUE(verify_history(dest(1)).summary.success);
    const fs::path beside = dest(1) / "Proxies/MVI_0002_proxy_1.mp4";
    EXPECT_EQ(probe(beside).video["width"], 160);
    for (const MediaRow& r : media_rows(wf.config().job_id, "MVI_0002.MOV")) EXPECT_EQ(r.proxy, beside.string());
    EXPECT_TRUE(has_warning(evs, "MVI_0002_proxy_1.mp4")) << (warnings(evs).empty() ? "" : warnings(evs).front());
    for (const MediaRow& r : media_rows(wf.config().job_id, "Proxies/MVI_0002_proxy.mp4")) EXPECT_TRUE(r.proxy.empty());
}

TEST_F(MediaRun, ACardTakenAwayWhenReleasedStillGivesEveryClipItsMedia) {
    // The card on a file system of its own, taken away once it is released.
    const fs::path staging = dir_ / "staging";
    fs::rename(src(), staging);
    test::LoopMount card(dir_ / "card.img", src());
    if (card.problem()) GTEST_SKIP() << "no loop-mounted card: " << *card.problem();
    fs::copy(staging, src(), fs::copy_options::recursive);

    OffloadConfig c = proxies_config();
    c.cascade = true;
    auto& wf = make(c);
    bool released = false;
    wf.set_phase_listener(after_copy([&] {
        // Every copy is written: the card was released before this.
        released = card.unmount();
    }));
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(released);
    EXPECT_FALSE(fs::exists(src() / "MVI_0002.MOV"));  // the card is gone
    const auto evs = events();
    EXPECT_EQ(only<Event::SourceReleased>(evs).size(), 1u);
    EXPECT_TRUE(warnings(evs).empty()) << warnings(evs).front();
    EXPECT_EQ(job_status(wf.config().job_id), "completed");

    const struct {
        const char* rel;
        const char* codec;
        const char* timecode;
        fs::path proxy;
    } clips[] = {
        {"DCIM/100CANON/MVI_0001.MP4", "H.264", "", dest(1) / "Proxies/DCIM/100CANON/MVI_0001_proxy.mp4"},
        {"DCIM/101CANON/MVI_0001.MP4", "H.264", "01:00:00;00", dest(1) / "Proxies/DCIM/101CANON/MVI_0001_proxy.mp4"},
        {"MVI_0002.MOV", "Apple ProRes", "02:00:00:00", dest(1) / "Proxies/MVI_0002_proxy.mp4"},
    };
    for (const auto& clip : clips) {
        const auto rows = media_rows(wf.config().job_id, clip.rel);
        ASSERT_EQ(rows.size(), 2u) << clip.rel;
        for (const MediaRow& r : rows) {
            EXPECT_EQ(r.resolution, "320x180") << clip.rel;
            EXPECT_EQ(r.codec, clip.codec) << clip.rel;
            EXPECT_EQ(r.timecode, clip.timecode) << clip.rel;
            ASSERT_FALSE(r.thumbnail.empty()) << clip.rel;
            EXPECT_GT(fs::file_size(r.thumbnail), 0u) << clip.rel;
            EXPECT_EQ(r.proxy, clip.proxy.string()) << clip.rel;
        }
        EXPECT_EQ(probe(clip.proxy).video["width"], 160) << clip.rel;
    }
}

TEST_F(MediaRun, ATerminateDuringProxiesLeavesNoPartialProxy) {
    auto& wf = make(proxies_config());
    std::atomic<bool> done{false};
    std::vector<Event> seen;
    std::thread listener([&] {
        while (!done) {
            auto e = rx_->recv_for(std::chrono::milliseconds(20));
            if (!e) continue;
            if (e->is<Event::ProxyTranscodeStarted>()) cancel_.cancel();
            seen.push_back(std::move(*e));
        }
    });
    auto result = wf.execute();
    done = true;
    listener.join();
    for (auto& e : events()) seen.push_back(std::move(e));

    ASSERT_FALSE(result);
    // A cancellation, told by its kind; its text is the one the user is shown.
    EXPECT_TRUE(result.error().is(ErrorKind::Cancelled)) << result.error().chain();
    EXPECT_EQ(result.error().message(), hash_engine::kCancelledMessage);
    // At most the first clip's proxy, finished before the terminate landed;
    // nothing half-written, no seal, no "complete".
    EXPECT_FALSE(any_tmp_below(dest(1)));
    EXPECT_LE(files_below(dest(1) / "Proxies").size(), 1u);
    EXPECT_LE(only<Event::ProxyTranscodeStarted>(seen).size(), 1u);
    EXPECT_EQ(first_index<Event::Complete>(seen), seen.size());
    EXPECT_FALSE(fs::exists(dest(1) / "ascmhl"));
    EXPECT_NE(job_status(wf.config().job_id), "completed");
}

// A prober held at a gate the test opens: each run tells "started" through
// one FIFO, then waits for a byte on another, then runs the real ffprobe.
class HeldProber {
public:
    explicit HeldProber(const fs::path& dir) : dir_(dir) {
        EXPECT_EQ(::mkfifo((dir_ / "started").c_str(), 0600), 0);
        EXPECT_EQ(::mkfifo((dir_ / "gate").c_str(), 0600), 0);
        // Held open both ways here, so neither end ever blocks on its open.
        started_ = ::open((dir_ / "started").c_str(), O_RDWR | O_CLOEXEC);
        gate_ = ::open((dir_ / "gate").c_str(), O_RDWR | O_CLOEXEC);
        const auto real = subprocess::find_program("ffprobe");
        EXPECT_TRUE(real);
        const std::string d = dir_.native();
        test::write_file(dir_ / "korvel-test-held-ffprobe",
                         fmt::format("#!/bin/sh\nif [ ! -e '{0}/released' ]; then echo x > '{0}/started'; "
                                     "head -c 1 '{0}/gate' > /dev/null; fi\nexec '{1}' \"$@\"\n",
                                     d, real->native()));
        fs::permissions(dir_ / "korvel-test-held-ffprobe", fs::perms::owner_all);
        camera::testing::set_tool_lookup(camera::ToolLookup{"ffmpeg", "korvel-test-held-ffprobe", {dir_}});
    }
    ~HeldProber() {
        release();
        camera::testing::set_tool_lookup(std::nullopt);
        ::close(started_);
        ::close(gate_);
    }
    // Whether a probe reached the gate within a generous limit.
    bool wait_started() {
        pollfd p{started_, POLLIN, 0};
        return ::poll(&p, 1, 60'000) == 1;
    }
    // Every probe held now or later goes on.
    void release() {
        if (released_.exchange(true)) return;
        test::write_file(dir_ / "released", "");
        const std::string bytes(64, 'x');
        EXPECT_EQ(::write(gate_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

private:
    fs::path dir_;
    int started_ = -1, gate_ = -1;
    std::atomic<bool> released_{false};
};

TEST_F(MediaRun, TheCopyRunsWhileTheCardsClipsAreProbed) {
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    HeldProber prober(bin);
    auto& wf = make(base_config({dest(1), dest(2)}));
    std::promise<bool> copied;
    wf.set_phase_listener(after_copy([&] {
        // Every file is copied while a probe of the card is still held.
        copied.set_value(prober.wait_started());
        prober.release();
    }));
    auto run = std::async(std::launch::async, [&] { return wf.execute(); });
    auto copied_future = copied.get_future();
    const bool copy_ended = copied_future.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    prober.release();  // a run that waits for its probes goes on now
    auto result = run.get();
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(copy_ended) << "the copy waited for the probes";
    EXPECT_TRUE(copied_future.get()) << "no probe was held while the copy ran";

    // The probes' records are all there in the end, from the card or from
    // the copies.
    EXPECT_EQ(job_status(wf.config().job_id), "completed");
    for (const char* rel : {"DCIM/100CANON/MVI_0001.MP4", "DCIM/101CANON/MVI_0001.MP4", "MVI_0002.MOV"})
        for (const MediaRow& r : media_rows(wf.config().job_id, rel)) {
            EXPECT_EQ(r.resolution, "320x180") << rel;
            EXPECT_FALSE(r.thumbnail.empty()) << rel;
        }
}

// A card of frames: a DPX sequence ffmpeg reads, an ARRIRAW-named sequence
// it cannot, and one clip.
class FrameRun : public OffloadFixture {
protected:
    void SetUp() override {
        OffloadFixture::SetUp();
        make_clip(src() / "A002/A002C001.%07d.dpx",
                  std::vector<std::string>{"-f", "lavfi", "-i", "testsrc=size=320x180:rate=24", "-frames:v", "12",
                                           "-start_number", "86400", "-c:v", "dpx"});
        for (int i = 0; i < 5; ++i)
            test::write_file(src() / fmt::format("A002/A002C002.{:07}.ari", i), random_bytes(4096, 7 + i));
        make_clip(src() / "CLIPS/A002C003.mov",
                  picture("24", "1") +
                      std::vector<std::string>{"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
    }

    std::vector<std::string> media_of(const std::string& job) {
        std::vector<std::string> out;
        auto g = db_->lock();
        auto stmt = (*g)->prepare(
            "SELECT source_path, resolution, thumbnail_path, proxy_path FROM copy_tasks WHERE job_id = ?1 AND "
            "dest_path LIKE ?2 ORDER BY source_path");
        EXPECT_TRUE(stmt && stmt->bind_all(job, dest(1).string() + "/%"));
        while (*stmt->step())
            out.push_back(fmt::format("{} {} {} {}", fs::path(*stmt->get<std::string>(0)).filename().string(),
                                      *stmt->get<std::string>(1), stmt->get<std::string>(2)->empty() ? "-" : "still",
                                      fs::path(*stmt->get<std::string>(3)).filename().string()));
        return out;
    }
};

TEST_F(FrameRun, ANumberedFrameSequenceIsOneClip) {
    OffloadConfig c = base_config({dest(1), dest(2)});
    c.generate_proxies = true;
    c.proxy_config = {camera::transcode::ProxyFormat::H264, 160, false, 30};
    auto& wf = make(c);
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    const auto evs = events();
    EXPECT_EQ(job_status(wf.config().job_id), "completed");

    // Every frame is copied, verified and listed in the history one by one.
    EXPECT_EQ(result->total_files, 18u);
    for (int d : {1, 2}) {
        EXPECT_EQ(files_below(dest(d) / "A002").size(), 17u);
        const auto history = verify_history(dest(d));
        EXPECT_TRUE(history.summary.success);
    }

    // One probe, one still and one proxy per clip, recorded with the first
    // frame; the other frames carry none.
    const std::vector<std::string> rows = media_of(wf.config().job_id);
    ASSERT_EQ(rows.size(), 18u);
    EXPECT_EQ(rows[0], "A002C001.0086400.dpx 320x180 still A002C001_proxy.mp4");
    for (std::size_t i = 1; i < 12; ++i) EXPECT_EQ(rows[i], fmt::format("A002C001.{:07}.dpx  - ", 86400 + i));
    for (std::size_t i = 12; i < 17; ++i) EXPECT_EQ(rows[i], fmt::format("A002C002.{:07}.ari  - ", i - 12));
    EXPECT_EQ(rows[17], "A002C003.mov 320x180 still A002C003_proxy.mp4");

    // The sequence's proxy holds every frame, read as one clip.
    const fs::path proxy = dest(1) / "Proxies/A002/A002C001_proxy.mp4";
    const Probed p = probe(proxy);
    EXPECT_EQ(p.video["width"], 160);
    EXPECT_EQ(p.video["nb_frames"], "12");

    // The sequence ffmpeg cannot read is told once, not frame by frame.
    std::size_t cannot = 0;
    for (const std::string& w : warnings(evs))
        if (w.find("cannot make a proxy of this format") != std::string::npos) {
            ++cannot;
            EXPECT_NE(w.find("A002/A002C002.[0000000-0000004].ari"), std::string::npos) << w;
        }
    EXPECT_EQ(cannot, 1u);
    std::vector<std::string> started;
    for (const auto& s : only<Event::ProxyTranscodeStarted>(evs))
        started.push_back(fmt::format("{} {}/{}", s.rel_path, s.file_index, s.total_files));
    EXPECT_EQ(started, (std::vector<std::string>{"A002/A002C001.[0086400-0086411].dpx 0/3", "CLIPS/A002C003.mov 2/3"}));

    // The rushes log counts one clip per sequence, named by its frames.
    std::string date;
    {
        auto g = db_->lock();
        date = *(*g)->query_value<std::string>("SELECT date(created_at) FROM jobs WHERE id = ?1", wf.config().job_id);
    }
    auto g = db_->lock();
    auto log = rushes_log::get_rushes_log(**g, date);
    ASSERT_TRUE(log) << log.error().message();
    ASSERT_EQ(log->entries.size(), 1u);
    const rushes_log::RushesLogEntry& e = log->entries[0];
    EXPECT_EQ(e.clip_count, 3u);
    EXPECT_EQ(e.total_files, 18u);
    EXPECT_EQ(e.first_clip, "A002C001.[0086400-0086411].dpx");
    EXPECT_EQ(e.last_clip, "A002C003.mov");
    EXPECT_EQ(e.proxy_status, rushes_log::ProxyStatus::Generated);
    EXPECT_EQ(log->summary.total_clips, 3u);
}

}  // namespace
}  // namespace korvel::workflow
