// The media steps of whole offload runs: a card of tiny lavfi clips, copied
// to two drives with proxies on; clip metadata, thumbnails, camera columns,
// proxies and their events; a terminate while proxies are made.
#include "workflow/media_steps.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "camera/media_clips.hpp"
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
    EXPECT_EQ(job_status(wf.config.job_id), "completed");

    {
        auto g = db_->lock();
        auto camera = (*g)->prepare(
            "SELECT camera_brand, camera_model, reel_name, clip_count, first_clip, last_clip FROM jobs WHERE id = ?1");
        ASSERT_TRUE(camera && camera->bind_all(wf.config.job_id) && *camera->step());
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
        const auto rows = media_rows(wf.config.job_id, c.rel);
        ASSERT_EQ(rows.size(), 2u) << c.rel;  // one per destination, both filled
        for (const MediaRow& r : rows) {
            EXPECT_EQ(r.resolution, "320x180") << c.rel;
            EXPECT_EQ(r.codec, c.codec) << c.rel;
            EXPECT_EQ(r.frame_rate, c.rate) << c.rel;
            EXPECT_EQ(r.timecode, c.timecode) << c.rel;
            EXPECT_EQ(fs::path(r.thumbnail).parent_path(), wf.config.app_data_dir / "thumbnails") << c.rel;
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
    EXPECT_NE(media_rows(wf.config.job_id, clips[0].rel)[0].thumbnail,
              media_rows(wf.config.job_id, clips[1].rel)[0].thumbnail);
    for (const MediaRow& r : media_rows(wf.config.job_id, "DCIM/notes.txt"))
        EXPECT_TRUE(r.resolution.empty() && r.codec.empty() && r.thumbnail.empty() && r.proxy.empty());

    EXPECT_FALSE(any_tmp_below(dest(1)));
    EXPECT_FALSE(any_tmp_below(wf.config.app_data_dir));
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
    EXPECT_EQ(job_status(wf.config.job_id), "completed");
    EXPECT_EQ(media_rows(wf.config.job_id, "MVI_0002.MOV")[0].codec, "Apple ProRes");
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
    for (const MediaRow& r : media_rows(wf.config.job_id, "MVI_0002.MOV")) EXPECT_EQ(r.proxy, beside.string());
    EXPECT_TRUE(has_warning(evs, "MVI_0002_proxy_1.mp4")) << (warnings(evs).empty() ? "" : warnings(evs).front());
    for (const MediaRow& r : media_rows(wf.config.job_id, "Proxies/MVI_0002_proxy.mp4")) EXPECT_TRUE(r.proxy.empty());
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
    wf.on_phase_end = after_copy([&] {
        // Every copy is written: the card was released before this.
        released = card.unmount();
    });
    auto result = wf.execute();
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(released);
    EXPECT_FALSE(fs::exists(src() / "MVI_0002.MOV"));  // the card is gone
    const auto evs = events();
    EXPECT_EQ(only<Event::SourceReleased>(evs).size(), 1u);
    EXPECT_TRUE(warnings(evs).empty()) << warnings(evs).front();
    EXPECT_EQ(job_status(wf.config.job_id), "completed");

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
        const auto rows = media_rows(wf.config.job_id, clip.rel);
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
    EXPECT_NE(job_status(wf.config.job_id), "completed");
}

}  // namespace
}  // namespace korvel::workflow
