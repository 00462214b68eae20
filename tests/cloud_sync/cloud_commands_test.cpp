// The cloud step of an offload and the connection test, through the real
// dispatcher, against storage servers on 127.0.0.1.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cloud_sync/servers.hpp"
#include "commands/harness.hpp"
#include "commands/offload.hpp"
#include "shell/tray.hpp"
#include "workflow/offload_workflow.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;
using cloud_sync::CloudProvider;

TEST(CloudLayout, JobFolderAndHashListFolders) {
    const std::vector<std::pair<std::string, std::string>> folders = {{"/Korvel_Sync", "/Korvel_Sync/job-1"},
                                                                      {"/Korvel_Sync//", "/Korvel_Sync/job-1"},
                                                                      {"", "/job-1"},
                                                                      {"/", "/job-1"},
                                                                      {"Shoots/Day 1/", "Shoots/Day 1/job-1"}};
    for (const auto& [remote, folder] : folders)
        EXPECT_EQ(workflow::cloud_job_folder(remote, "job-1"), folder) << remote;

    const std::vector<fs::path> dests = {"/mnt/RAID_A", "/mnt/RAID_A2", "/media/shuttle/"};
    EXPECT_EQ(workflow::cloud_mhl_folder(dests, "/mnt/RAID_A/ascmhl/0001_card.mhl"), "MHL/1_RAID_A");
    EXPECT_EQ(workflow::cloud_mhl_folder(dests, "/mnt/RAID_A2/ascmhl/0001_card.mhl"), "MHL/2_RAID_A2");
    EXPECT_EQ(workflow::cloud_mhl_folder(dests, "/media/shuttle/ascmhl/0001_card.mhl"), "MHL/3_shuttle");
    EXPECT_EQ(workflow::cloud_mhl_folder(dests, "/elsewhere/0001_card.mhl"), "MHL");
}

class CloudCommands : public ::testing::Test {
protected:
    CommandHarness h;

    Reply test_connection(const CloudProvider& provider) {
        return h.call("test_cloud_connection", {{"provider", *json::parse(provider.to_json().dump())}});
    }
};

TEST_F(CloudCommands, ConnectionTestListsTheRootOfWhatItIsGiven) {
    auto dav = StorageServer::webdav(h.dir() / "dav");
    auto s3 = StorageServer::s3(h.dir() / "s3");
    fs::create_directories(dav->data() / "empty-root");
    const std::string settings_before = read_file(h.data_dir() / "settings.json");

    struct Case {
        CloudProvider provider;
        std::string error;        // empty: success; else the answer's start
        std::string reason = "";  // a part of the reason that follows it
    };
    // The coded text, then the reason: the storage's HTTP status or
    // libcurl's own words.
    const std::string unreachable = "Connection failed: Cloud connection check failed (could not list root): ";
    CloudProvider no_bucket = s3->s3_provider();
    std::get<CloudProvider::S3>(no_bucket.target).bucket = "";
    CloudProvider other_bucket = s3->s3_provider();
    std::get<CloudProvider::S3>(other_bucket.target).bucket = "no-such-bucket";
    // A line break in a field would add a header line to the request.
    CloudProvider injected_key = s3->s3_provider();
    std::get<CloudProvider::S3>(injected_key.target).access_key = "S3RVER\r\nX-Injected: yes";
    CloudProvider injected_region = s3->s3_provider();
    std::get<CloudProvider::S3>(injected_region.target).region = "us-east-1\r\nX-Injected: yes";
    const int dead_port = free_port();
    CloudProvider dead = dav->webdav_provider("/");
    std::get<CloudProvider::WebDav>(dead.target).endpoint = fmt::format("http://127.0.0.1:{}", dead_port);
    CloudProvider dead_v6 = s3->s3_provider();
    std::get<CloudProvider::S3>(dead_v6.target).endpoint = fmt::format("http://[::1]:{}", dead_port);
    CloudProvider long_endpoint = dav->webdav_provider("/");
    std::get<CloudProvider::WebDav>(long_endpoint.target).endpoint =
        fmt::format("http://127.0.0.1:{}/{}", dead_port, std::string(1 << 20, 'a'));
    const std::vector<Case> cases = {
        {dav->webdav_provider("/"), ""},
        {dav->webdav_provider("/empty-root"), ""},
        {dav->webdav_provider("/", "wrong-password"), unreachable + "HTTP 401"},
        {dav->webdav_provider("/no-such-folder"), unreachable + "HTTP 404"},
        {s3->s3_provider(), ""},
        {s3->s3_provider("wrong-secret"), unreachable + "HTTP 403 SignatureDoesNotMatch"},
        {other_bucket, unreachable + "HTTP 404 NoSuchBucket"},
        {dead, unreachable, "Couldn't connect to server"},
        {dead_v6, unreachable, "Couldn't connect to server"},
        {long_endpoint, unreachable, ""},
        {no_bucket, "Invalid configuration: S3 bucket is empty"},
        {injected_key,
         "Invalid configuration: S3 access key holds a control character (a line break or tab, for "
         "example); remove it"},
        {injected_region,
         "Invalid configuration: S3 region holds a control character (a line break or tab, for "
         "example); remove it"},
    };
    for (const Case& c : cases) {
        const Reply r = test_connection(c.provider);
        ASSERT_TRUE(r.resolved) << r.text;
        if (c.error.empty()) {
            EXPECT_TRUE(r.success()) << c.provider.to_json().dump() << ": " << r.text;
            EXPECT_EQ(r.data(), true);
        } else {
            const std::string shown = c.provider.to_json().dump().substr(0, 200);
            EXPECT_FALSE(r.success()) << shown;
            if (c.error.ends_with(": ")) {
                EXPECT_TRUE(r.error().starts_with(c.error)) << shown << ": " << r.error();
                EXPECT_GT(r.error().size(), c.error.size()) << shown << ": " << r.error();
                EXPECT_NE(r.error().find(c.reason), std::string::npos) << shown << ": " << r.error();
                EXPECT_LT(r.error().size(), 1000u) << shown;
            } else {
                EXPECT_EQ(r.error(), c.error) << shown;
            }
        }
    }
    // Nothing with a line break went on the wire.
    EXPECT_EQ(read_file(h.dir() / "s3" / "requests.log").find("X-Injected"), std::string::npos);
    // Unsaved settings are tested as they are: nothing is stored.
    EXPECT_EQ(read_file(h.data_dir() / "settings.json"), settings_before);
    EXPECT_TRUE(h.credentials().items().empty());

    // A provider that cannot be read is refused before the command runs.
    const Reply unreadable = h.call("test_cloud_connection", {{"provider", {{"type", "ftp"}}}});
    EXPECT_FALSE(unreadable.resolved);
    EXPECT_NE(unreadable.text.find("s3"), std::string::npos) << unreadable.text;
}

// An offload of the harness's card to two destinations with the cloud step
// on; where a test makes its two clips real, with proxies, the media step
// makes the thumbnails and, from the first destination's copies, the proxies.
class CloudOffload : public ::testing::Test {
protected:
    CommandHarness h;
    Card card{h.dir() / "card"};
    // Two drives with folders of the same name: hash lists of the same name.
    fs::path dest_a = h.dir() / "shuttle" / "day01";
    fs::path dest_b = h.dir() / "raid" / "day01";
    fs::path gone_thumbnail = h.data_dir() / "thumbnails" / "gone.jpg";

    void SetUp() override {
        ASSERT_TRUE(tray::setup_tray(h.shell()));
        // A thumbnail whose file is gone is passed over: the text file's
        // rows, which the media step leaves alone, name one.
        h.state().phase_end_listener = [this](const std::string&, workflow::OffloadPhase ended) {
            if (ended != workflow::OffloadPhase::Copying) return;
            h.exec(fmt::format("UPDATE copy_tasks SET thumbnail_path = '{}' WHERE source_path LIKE '%/NOTES.txt'",
                               gone_thumbnail.string()));
        };
    }
    void TearDown() override { h.state().phase_end_listener = nullptr; }

    // The card's two clips made real (the project's small H.264 clip with a
    // start timecode), so the media step has thumbnails and proxies to make.
    void use_real_clips() {
        const fs::path clip = fs::path(KORVEL_SOURCE_DIR) / "tests" / "fixtures" / "media" / "A001C001.MOV";
        for (const char* name : {"C0001.MOV", "C0002.MOV"})
            fs::copy_file(clip, card.root / "A001" / name, fs::copy_options::overwrite_existing);
    }

    // The distinct non-empty values of a copy_tasks path column of `job`.
    std::vector<fs::path> task_paths(const std::string& job, std::string_view column) {
        std::vector<fs::path> out;
        auto guard = h.state().db->lock();
        EXPECT_TRUE(guard);
        if (!guard) return out;
        auto stmt = (*guard)->prepare(
            fmt::format("SELECT DISTINCT {0} FROM copy_tasks WHERE job_id = ?1 AND {0} != '' ORDER BY {0}", column));
        EXPECT_TRUE(stmt && stmt->bind_all(job));
        while (stmt && *stmt->step()) out.emplace_back(*stmt->get<std::string>(0));
        return out;
    }

    // Settings with the cloud step on; the provider's secret only in the
    // credential store, as saved settings leave it.
    void enable_cloud(CloudProvider provider, bool sync_proxies = true) {
        const std::string secret = provider.secret();
        ASSERT_TRUE(h.credentials().set(provider.secret_account(), secret));
        provider.secret().clear();
        auto settings = h.state().settings.lock();
        ASSERT_TRUE(settings);
        (*settings)->cloud.enabled = true;
        (*settings)->cloud.provider = std::move(provider);
        (*settings)->cloud.remote_path = "/Korvel_Sync/";
        (*settings)->cloud.sync_proxies = sync_proxies;
    }

    std::string run_offload(bool proxies = true) {
        return h.offload_to_end(
            {{"name", "Day 1 A-cam"},
             {"sourcePath", card.root.string()},
             {"destPaths", {dest_a.string(), dest_b.string()}},
             {"generateProxies", proxies},
             {"proxyConfig", {{"format", "H264"}, {"width", 160}, {"burnTimecode", true}, {"crf", 30}}}});
    }

    // "phase: message" of the CloudSync phase events and "warning: message"
    // of the warnings, in order (of one job when given).
    std::vector<std::string> cloud_events(const std::string& job = "") {
        std::vector<std::string> out;
        for (const auto& e : h.shell().events()) {
            if (e.event != "offload-event") continue;
            if (!job.empty() && e.payload["jobId"] != job) continue;
            const json::OJson& ev = e.payload["event"];
            if (ev["type"] == "phaseChanged" && ev["phase"] == "CloudSync")
                out.push_back("CloudSync: " + ev["message"].get<std::string>());
            if (ev["type"] == "warning") out.push_back("warning: " + ev["message"].get<std::string>());
        }
        return out;
    }

    std::vector<fs::path> manifests() {
        std::vector<fs::path> out;
        for (const fs::path& dest : {dest_a, dest_b})
            for (const auto& entry : fs::directory_iterator(dest / "ascmhl"))
                if (entry.path().extension() == ".mhl") out.push_back(entry.path());
        return out;
    }
};

TEST_F(CloudOffload, UploadsBothHashListsThumbnailsAndProxiesUnderTheJobFolder) {
    auto dav = StorageServer::webdav(h.dir() / "dav");
    use_real_clips();
    enable_cloud(dav->webdav_provider("/team"));
    const std::string job = run_offload();
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job)), "completed");

    const std::vector<std::string> events = cloud_events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), "CloudSync: Initializing cloud synchronization...");
    EXPECT_EQ(events.back(), "CloudSync: Cloud synchronization completed");
    const fs::path remote = dav->data() / "team" / "Korvel_Sync" / job;
    const std::vector<fs::path> lists = manifests();
    ASSERT_EQ(lists.size(), 2u);
    // Each destination's list in its own folder, both kept.
    EXPECT_EQ(read_file(remote / "MHL" / "1_day01" / lists[0].filename()), read_file(lists[0]));
    EXPECT_EQ(read_file(remote / "MHL" / "2_day01" / lists[1].filename()), read_file(lists[1]));
    EXPECT_NE(read_file(lists[0]), read_file(lists[1]));

    // The media step's thumbnails of both clips and their proxies on the
    // first destination, each uploaded byte for byte; the missing thumbnail
    // is not.
    const std::vector<fs::path> thumbnails = task_paths(job, "thumbnail_path");
    const std::vector<fs::path> proxies = task_paths(job, "proxy_path");
    ASSERT_EQ(thumbnails.size(), 3u);
    ASSERT_EQ(proxies.size(), 2u);
    std::size_t expected_files = lists.size();
    for (const fs::path& t : thumbnails) {
        if (t == gone_thumbnail) {
            EXPECT_FALSE(fs::exists(remote / "Thumbnails" / t.filename()));
            continue;
        }
        ++expected_files;
        EXPECT_EQ(t.parent_path(), h.data_dir() / "thumbnails");
        EXPECT_EQ(read_file(remote / "Thumbnails" / t.filename()), read_file(t)) << t;
    }
    for (const fs::path& p : proxies) {
        ++expected_files;
        EXPECT_EQ(p.parent_path(), dest_a / "Proxies" / "A001");
        EXPECT_GT(fs::file_size(p), 0u) << p;
        EXPECT_EQ(read_file(remote / "Proxies" / p.filename()), read_file(p)) << p;
    }
    std::size_t entries = 0;
    std::vector<std::string> uploaded;
    for (const auto& e : fs::recursive_directory_iterator(remote))
        if (e.is_regular_file()) {
            ++entries;
            uploaded.push_back(e.path().filename().string());
        }
    EXPECT_EQ(entries, expected_files);
    // Each upload is told as it begins, with its file: the card says what
    // is being uploaded for as long as it takes.
    ASSERT_EQ(events.size(), expected_files + 2) << fmt::format("{}", fmt::join(events, "\n"));
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        bool named = false;
        for (const std::string& name : uploaded)
            named = named || events[i] == fmt::format("CloudSync: Uploading {} ({}/{})...", name, i, expected_files);
        EXPECT_TRUE(named) << events[i];
    }
    // The secret came from the credential store and stayed out of the job.
    const Reply config = h.call("get_job_config", {{"jobId", job}});
    ASSERT_TRUE(config.success());
    EXPECT_EQ(config.data().get<std::string>().find("webdav-secret"), std::string::npos);
}

// The hash lists and proxies uploaded are the files the run wrote, read
// through the destination's held folder: once the folder was moved away
// after sealing and another put in its place holding files of the same
// names, it is still the run's own that are uploaded.
TEST_F(CloudOffload, UploadsTheFilesTheRunWroteWhateverTheirPathsLeadTo) {
    auto dav = StorageServer::webdav(h.dir() / "dav");
    use_real_clips();
    enable_cloud(dav->webdav_provider("/team"));
    const fs::path moved = h.dir() / "shuttle-moved" / "day01";
    h.state().phase_end_listener = [&](const std::string&, workflow::OffloadPhase ended) {
        if (ended != workflow::OffloadPhase::Sealing) return;
        fs::rename(h.dir() / "shuttle", h.dir() / "shuttle-moved");
        for (const auto& e : fs::recursive_directory_iterator(moved))
            if (e.is_regular_file()) write_file(dest_a / e.path().lexically_relative(moved), "another folder's file");
    };
    const std::string job = run_offload();
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job)), "completed");

    const fs::path remote = dav->data() / "team" / "Korvel_Sync" / job;
    std::size_t lists = 0;
    for (const auto& e : fs::directory_iterator(moved / "ascmhl"))
        if (e.path().extension() == ".mhl") {
            ++lists;
            EXPECT_EQ(read_file(remote / "MHL" / "1_day01" / e.path().filename()), read_file(e.path()));
        }
    EXPECT_EQ(lists, 1u);
    const std::vector<fs::path> proxies = task_paths(job, "proxy_path");
    ASSERT_EQ(proxies.size(), 2u);
    for (const fs::path& p : proxies) {
        const fs::path made = moved / p.lexically_relative(dest_a);
        EXPECT_GT(fs::file_size(made), 0u) << made;
        EXPECT_EQ(read_file(remote / "Proxies" / p.filename()), read_file(made)) << p;
    }
}

TEST_F(CloudOffload, FailedUploadsAndUnusableSettingsAreWarningsOnly) {
    auto dav = StorageServer::webdav(h.dir() / "dav");
    // The proxies stay local when they are not to be synced; the two hash
    // lists and the two thumbnails are refused.
    use_real_clips();
    enable_cloud(dav->webdav_provider("/", "wrong-password"), false);
    const std::string job = run_offload();
    EXPECT_EQ(h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job)), "completed");
    EXPECT_EQ(task_paths(job, "proxy_path").size(), 2u);
    const std::vector<std::string> events = cloud_events();
    // Each of the four uploads is told as it begins, then its failure.
    ASSERT_EQ(events.size(), 10u) << fmt::format("{}", fmt::join(events, "\n"));
    EXPECT_EQ(events.front(), "CloudSync: Initializing cloud synchronization...");
    const std::vector<fs::path> lists = manifests();
    EXPECT_EQ(events[1], fmt::format("CloudSync: Uploading {} (1/4)...", lists[0].filename().string()));
    // The server's answer follows the client's text.
    EXPECT_EQ(events[2], fmt::format("warning: Cloud sync upload failed for {}: Failed to finalize upload for "
                                     "/Korvel_Sync/{}/MHL/1_day01/{}: HTTP 401",
                                     lists[0].string(), job, lists[0].filename().string()));
    const std::string thumbnail_failure =
        "warning: Cloud sync upload failed for " + (h.data_dir() / "thumbnails").string();
    EXPECT_TRUE(events[5].starts_with("CloudSync: Uploading thumb_")) << events[5];
    EXPECT_TRUE(events[6].starts_with(thumbnail_failure)) << events[6];
    EXPECT_TRUE(events[7].ends_with(" (4/4)...")) << events[7];
    EXPECT_TRUE(events[8].starts_with(thumbnail_failure)) << events[8];
    EXPECT_EQ(events.back(), "CloudSync: Cloud synchronization completed with 4 failed upload(s)");
    EXPECT_TRUE(fs::is_empty(dav->data()));
    // Every failed upload is a row of the error log with its cause; the
    // local copies alone made the job's status.
    EXPECT_EQ(h.count_of(fmt::format("SELECT COUNT(*) FROM error_log WHERE job_id = '{}' AND error_code = 'E1604' "
                                     "AND severity = 'warning' AND message LIKE '%: HTTP 401'",
                                     job)),
              4);
    EXPECT_EQ(h.text_of(fmt::format("SELECT message FROM error_log WHERE job_id = '{}' AND error_code = 'E1604' "
                                    "ORDER BY id LIMIT 1",
                                    job)),
              fmt::format("[E1604] Cloud upload failed: {}: Failed to finalize upload for "
                          "/Korvel_Sync/{}/MHL/1_day01/{}: HTTP 401",
                          lists[0].string(), job, lists[0].filename().string()));
    // The job's report lists them too.
    const Reply report = h.call("get_job_report", {{"jobId", job}});
    ASSERT_TRUE(report.success()) << report.text;
    ASSERT_TRUE(report.data().contains("warnings")) << report.text;
    std::size_t cloud_rows = 0;
    for (const auto& w : report.data()["warnings"])
        if (w.get<std::string>().starts_with("[E1604] Cloud upload failed: ")) ++cloud_rows;
    EXPECT_EQ(cloud_rows, 4u);
}

// A failed upload of the cloud step never deletes what an earlier run
// stored at the same place: the objects are stored there while the run is
// held after sealing, then every new upload is refused. The job's own
// status does not depend on the uploads.
TEST_F(CloudOffload, AFailedUploadKeepsTheObjectAnEarlierRunStored) {
    struct Case {
        const char* name;
        bool s3;  // else the stub, whose paths pick how it answers
    };
    const Case cases[] = {{"S3 refusing every upload", true}, {"WebDAV refusing every upload", false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path here = h.dir() / fmt::format("case-{}", ++n);
        auto server = c.s3 ? StorageServer::s3(here / "server") : StorageServer::stub(here / "server");
        const std::string base = c.s3 ? "/Korvel_Sync" : "/finish-refused/Korvel_Sync";
        enable_cloud(c.s3 ? server->s3_provider() : server->webdav_provider("/"), false);
        {
            auto settings = h.state().settings.lock();
            ASSERT_TRUE(settings);
            (*settings)->cloud.remote_path = base;
        }
        dest_a = here / "shuttle" / "day01";
        dest_b = here / "raid" / "day01";

        // Once sealed, the remote paths of the job's lists hold the lists of
        // an earlier run; from then on the storage refuses every upload.
        std::vector<std::string> held;
        h.state().phase_end_listener = [&](const std::string& job, workflow::OffloadPhase ended) {
            if (ended != workflow::OffloadPhase::Sealing) return;
            for (const fs::path& list : manifests()) {
                const std::string remote =
                    fmt::format("{}/{}/{}/{}", base, job, workflow::cloud_mhl_folder({dest_a, dest_b}, list),
                                list.filename().string());
                held.push_back(remote);
                if (c.s3) {
                    auto client = cloud_sync::CloudClient::create(server->s3_provider());
                    ASSERT_TRUE(client);
                    write_file(here / "earlier.mhl", "the list of an earlier run");
                    ASSERT_TRUE(client->upload_file(here / "earlier.mhl", remote));
                }
            }
            std::string present;
            for (const std::string& remote : held) present += remote + "\n";
            write_file(here / "server" / "present", present);
            write_file(here / "server" / "refuse-put", "");
        };
        const std::string job = run_offload(false);
        ASSERT_FALSE(job.empty());
        EXPECT_EQ(h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job)), "completed");
        ASSERT_EQ(held.size(), 2u);
        const std::vector<std::string> events = cloud_events(job);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), "CloudSync: Cloud synchronization completed with 2 failed upload(s)")
            << fmt::format("{}", fmt::join(events, "\n"));

        const std::string log = read_file(here / "server" / "requests.log");
        for (const std::string& remote : held) {
            if (c.s3) {
                EXPECT_EQ(read_file(server->data() / "korvel" / (remote.substr(1) + "._S3rver_object")),
                          "the list of an earlier run")
                    << remote;
                EXPECT_EQ(log.find("DELETE /korvel" + remote + "\n"), std::string::npos) << log;
            } else {
                EXPECT_NE(log.find("PUT " + remote + "\n"), std::string::npos) << log;
                EXPECT_EQ(log.find("DELETE " + remote + "\n"), std::string::npos) << log;
            }
        }
    }
}

TEST_F(CloudOffload, AProviderThatCannotBeBuiltEndsTheStepWithAWarning) {
    CloudProvider no_bucket;
    no_bucket.target = CloudProvider::S3{"http://127.0.0.1:9", "us-east-1", "", "S3RVER", "S3RVER"};
    enable_cloud(no_bucket);
    const std::string job = run_offload(false);
    EXPECT_EQ(h.text_of(fmt::format("SELECT status FROM jobs WHERE id = '{}'", job)), "completed");
    EXPECT_EQ(cloud_events(),
              (std::vector<std::string>{"CloudSync: Initializing cloud synchronization...",
                                        "warning: Cloud sync failed to initialize: S3 bucket is empty"}));
}

}  // namespace
}  // namespace korvel::test
