// CloudClient against real storage servers on 127.0.0.1 (s3rver with its
// signature check, rclone's WebDAV server) and against a stub whose
// requests fail on purpose.
#include "cloud_sync/cloud_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "cloud_sync/servers.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace korvel::test {
namespace {

namespace fs = std::filesystem;
using cloud_sync::CloudClient;
using cloud_sync::CloudProvider;
using cloud_sync::kChunkSize;

// Repeatable bytes from a xorshift generator: the same size and seed give the same content, so a
// test can build the expected bytes again instead of keeping them. A state of zero would stay zero
// for good; the + 1 keeps seed 0 away from it.
std::string pattern(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// A newline at the end adds no empty last item, but an empty line inside does count: "a\n\nb\n"
// gives "a", "" and "b". Empty text gives no items.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Compares whole items, not parts of them. The request checks rely on this: "DELETE /x" does not
// match a logged "DELETE /x?uploadId=1".
bool contains(const std::vector<std::string>& items, std::string_view item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

CloudProvider s3(std::string endpoint, std::string region, std::string bucket) {
    CloudProvider p;
    p.target = CloudProvider::S3{std::move(endpoint), std::move(region), std::move(bucket), "key", "secret"};
    return p;
}
CloudProvider webdav(std::string endpoint, std::string password) {
    CloudProvider p;
    p.target = CloudProvider::WebDav{std::move(endpoint), "user", std::move(password), "/"};
    return p;
}

TEST(CloudClientCreate, RefusesSettingsItCannotUse) {
    struct Case {
        CloudProvider provider;
        // Compared as a prefix of the message, so a row may stop early, as the "is not a valid
        // URL: " row does before the detail that follows the colon.
        std::string reason;  // empty: accepted
    };
    std::vector<Case> cases = {
        {s3("", "us-east-1", "b"), "S3 endpoint is empty"},
        {s3("s3.example.com", "us-east-1", "b"), "S3 endpoint \"s3.example.com\" is not a valid URL: "},
        {s3("ftp://s3.example.com", "us-east-1", "b"), "S3 endpoint \"ftp://s3.example.com\" must use http or https"},
        {s3("https://s3.example.com", "us-east-1", ""), "S3 bucket is empty"},
        {s3("https://s3.example.com", "", "b"), "S3 region is empty"},
        {s3("https://s3.example.com/", "eu-west-3", "b"), ""},
        {s3("http://s3.example.com", "eu-west-3", "b"), ""},  // the secret is never sent, only a signature
        {webdav("", "pw"), "WebDAV endpoint is empty"},
        {webdav("http://dav.example.com/remote.php", "pw"),
         "WebDAV endpoint \"http://dav.example.com/remote.php\" uses plain http: a password goes to dav.example.com "
         "only over https (plain http would send it in clear); use an https address such as "
         "https://dav.example.com/dav"},
        // A name that only begins like a loopback address is another host.
        {webdav("http://127.evil.example/dav", "pw"),
         "WebDAV endpoint \"http://127.evil.example/dav\" uses plain http: a password goes to 127.evil.example only "
         "over https"},
        {webdav("http://127.0.0.1.evil.example/dav", "pw"),
         "WebDAV endpoint \"http://127.0.0.1.evil.example/dav\" uses plain http"},
        // The placeholder the Settings view once showed.
        {webdav("http://192.168.1.10:5244/dav", "pw"),
         "WebDAV endpoint \"http://192.168.1.10:5244/dav\" uses plain http"},
        {webdav("http://127.0.0.1:8080", "pw"), ""},
        {webdav("http://127.10.0.3:8080", "pw"), ""},
        {webdav("http://localhost:8080", "pw"), ""},
        {webdav("http://LocalHost:8080", "pw"), ""},
        {webdav("http://[::1]:8080", "pw"), ""},
        {webdav("http://dav.example.com", ""), ""},
        {webdav("https://dav.example.com/dav/", "pw"), ""},
    };
    // Every field that goes into a header or the address refuses control
    // characters, naming the field; a CR/LF would add a header line.
    const auto s3_with = [](std::size_t field, std::string value) {
        CloudProvider::S3 t{"https://s3.example.com", "us-east-1", "b", "key", "secret"};
        // The index in the calls below follows this order, from 0 for the endpoint to 4 for the
        // secret key. The other fields keep usable values, so a refusal can only come from the
        // field that was replaced.
        std::string* fields[] = {&t.endpoint, &t.region, &t.bucket, &t.access_key, &t.secret_key};
        *fields[field] = std::move(value);
        CloudProvider p;
        // Copied only now because the pointers above reach into t, not into p; a copy made before
        // the write would hold the old value.
        p.target = t;
        return p;
    };
    const auto dav_with = [](std::size_t field, std::string value) {
        CloudProvider::WebDav t{"https://dav.example.com", "user", "pw", "/"};
        // The order again gives the index: 0 endpoint, 1 username, 2 password, 3 root.
        std::string* fields[] = {&t.endpoint, &t.username, &t.password, &t.root};
        *fields[field] = std::move(value);
        CloudProvider p;
        p.target = t;
        return p;
    };
    const char* kControl = " holds a control character";
    cases.push_back({s3_with(0, "https://s3.example.com\r\nX-Evil: 1"), std::string("S3 endpoint") + kControl});
    cases.push_back({s3_with(1, "us-east-1\r\nX-Evil: 1"), std::string("S3 region") + kControl});
    cases.push_back({s3_with(2, "b\n"), std::string("S3 bucket") + kControl});
    cases.push_back({s3_with(3, "AKIA\r\nX-Injected: yes"), std::string("S3 access key") + kControl});
    // A tab in the middle of the value: the rule covers control characters in general, not just
    // line ends, and not just at the end of a field.
    cases.push_back({s3_with(4, "sec\tret"), std::string("S3 secret key") + kControl});
    cases.push_back({dav_with(0, "https://dav.example.com/\r\nX: 1"), std::string("WebDAV endpoint") + kControl});
    cases.push_back({dav_with(1, "user\r\nX: 1"), std::string("WebDAV username") + kControl});
    cases.push_back({dav_with(2, "pw\n"), std::string("WebDAV password") + kControl});
    cases.push_back({dav_with(3, "/dav\r\n"), std::string("WebDAV root") + kControl});
    for (const Case& c : cases) {
        auto client = CloudClient::create(c.provider);
        if (c.reason.empty()) {
            // The streamed part runs only when the expectation fails, so error() is not called on
            // a client that was created.
            EXPECT_TRUE(client.has_value()) << c.provider.to_json().dump() << ": " << client.error().message();
        } else {
            // Has to be an ASSERT: the next line calls error(), which must not be used on a Result
            // that holds a value.
            ASSERT_FALSE(client.has_value()) << c.provider.to_json().dump();
            EXPECT_TRUE(client.error().message().starts_with(c.reason)) << client.error().message();
        }
    }
}

TEST(CloudClientCreate, RemoteParent) {
    // The cut is at the last slash. A file right under the root keeps "/" as its parent, a name
    // without a slash has none, and a trailing slash counts as an empty name, so "/job/" gives
    // "/job".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/job/MHL/a.mhl", "/job/MHL"}, {"/a.mhl", "/"}, {"a.mhl", ""}, {"/job/", "/job"}, {"", ""}};
    for (const auto& [remote, parent] : cases) EXPECT_EQ(cloud_sync::remote_parent(remote), parent) << remote;
}

// Files of no, one and three pieces, the last piece smaller.
struct Sample {
    std::string name;
    std::string content;
};
// Built anew on each call, but the fixed seeds give the same bytes, so the files write_samples()
// stored can be compared with the content of a later call.
std::vector<Sample> samples() {
    return {{"empty.bin", ""}, {"one.bin", pattern(1000, 1)}, {"three.bin", pattern(2 * kChunkSize + 12345, 2)}};
}

// Each test starts its own server inside dir. The server is a local of the test body and dir a
// member of the fixture, so the server object is destroyed first and never outlives the folder it
// works in.
class RealStorage : public ::testing::Test {
protected:
    TempDir dir;

    void write_samples() {
        for (const Sample& s : samples()) write_file(dir / "local" / s.name, s.content);
    }
};

TEST_F(RealStorage, S3RoundTripsFilesAndRefusesAWrongSecret) {
    auto server = StorageServer::s3(dir / "s3");
    write_samples();
    auto client = CloudClient::create(server->s3_provider());
    ASSERT_TRUE(client) << client.error().message();

    for (const Sample& s : samples()) {
        const std::string remote = "/Korvel_Sync/job-1/Clips/" + s.name;
        Status up = client->upload_file(dir / "local" / s.name, remote);
        ASSERT_TRUE(up) << s.name << ": " << up.error().chain();
        // The content is read from the server's own folder, not fetched back through the client,
        // so a mistake the client made the same way in both directions could not hide. The path is
        // bucket, then key, then the suffix s3rver gives its object files.
        const fs::path stored =
            server->data() / "korvel" / "Korvel_Sync" / "job-1" / "Clips" / (s.name + "._S3rver_object");
        EXPECT_EQ(read_file(stored), s.content) << s.name;
    }
    // A name with a space and a non-ASCII letter is signed as sent.
    write_file(dir / "local" / "A001 Clip é.txt", "clip");
    ASSERT_TRUE(client->upload_file(dir / "local" / "A001 Clip é.txt", "/A001 Clip é.txt"));
    EXPECT_EQ(read_file(server->data() / "korvel" / "A001 Clip é.txt._S3rver_object"), "clip");

    auto root = client->list("/");
    ASSERT_TRUE(root) << root.error().chain();
    EXPECT_TRUE(contains(*root, "A001 Clip é.txt"));
    auto job = client->list("/Korvel_Sync/job-1/");
    ASSERT_TRUE(job);
    // In an S3 listing a folder carries a trailing slash and files do not; names come back
    // relative to the folder that was asked for.
    EXPECT_TRUE(contains(*job, "Clips/"));
    auto folder = client->list("/Korvel_Sync/job-1/Clips/");
    ASSERT_TRUE(folder);
    for (const Sample& s : samples()) EXPECT_TRUE(contains(*folder, s.name)) << s.name;

    auto wrong = CloudClient::create(server->s3_provider("not-the-secret"));
    // A wrong secret does not stop create(), which judges only the form of the settings; the
    // refusal comes with the first request.
    ASSERT_TRUE(wrong);
    Status refused = wrong->upload_file(dir / "local" / "one.bin", "/refused/one.bin");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to finalize upload for /refused/one.bin");
    ASSERT_NE(refused.error().cause(), nullptr);
    // The outer error names the step and the remote path, its cause holds the storage's answer.
    // Both levels are checked because a caller that shows only message() would lose the 403.
    EXPECT_EQ(refused.error().cause()->message(), "HTTP 403 SignatureDoesNotMatch");
    EXPECT_FALSE(fs::exists(server->data() / "korvel" / "refused"));
    EXPECT_FALSE(wrong->list("/"));
}

// Above the part size an S3 upload goes in parts (one PUT is refused above
// 5 GiB by every S3 service); the part size is made small here. A part the
// storage keeps refusing is retried, then the whole upload is aborted: no
// object and no stored part is left.
TEST_F(RealStorage, S3UploadsInPartsAboveThePartSizeAndAbortsOnFailure) {
    auto server = StorageServer::s3(dir / "s3");
    const std::uint64_t part = 5 * 1024 * 1024;
    // The third argument is the part size; {} leaves the timeouts at their defaults. S3 takes no
    // part below 5 MiB except the last one, so a smaller value here would not match a real
    // service.
    auto client = CloudClient::create(server->s3_provider(), {}, part);
    ASSERT_TRUE(client) << client.error().message();
    const fs::path log = dir / "s3" / "requests.log";
    // Reads the log again on each call, so a count covers what was sent since the log was last
    // removed. Inside the lambda the parameter hides the function pattern().
    const auto requests = [&](std::string_view pattern) {
        std::vector<std::string> out;
        for (const std::string& line : split_lines(read_file(log)))
            if (line.find(pattern) != std::string::npos) out.push_back(line);
        return out;
    };

    // The limit itself still goes as one PUT; parts start one byte above it. So part gives 0
    // parts, part + 1 gives 2 (a full one and a single byte), and 2.5 parts plus 17 bytes give 3.
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t parts;  // 0: one plain PUT
    } cases[] = {
        {"at the part size", part, 0},
        {"one byte above", part + 1, 2},
        {"three parts, the last smaller", 2 * part + part / 2 + 17, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the counts below at zero for this row. Removing a log that does not exist yet is
        // no error.
        fs::remove(log);
        const std::string content = pattern(c.size, static_cast<unsigned>(c.size));
        write_file(dir / "local" / "clip.mov", content);
        Status up = client->upload_file(dir / "local" / "clip.mov", "/Korvel_Sync/job-2/Proxies/clip.mov");
        ASSERT_TRUE(up) << up.error().chain();
        EXPECT_EQ(read_file(server->data() / "korvel" / "Korvel_Sync" / "job-2" / "Proxies" /
                            "clip.mov._S3rver_object"),
                  content);
        EXPECT_EQ(requests("?uploads=").size(), c.parts ? 1u : 0u);
        // The total alone would miss one part sent twice and another left out, so the loop below
        // also looks for each number exactly once. Part numbers start at 1.
        EXPECT_EQ(requests("?partNumber=").size(), c.parts);
        for (std::size_t n = 1; n <= c.parts; ++n)
            EXPECT_EQ(requests(fmt::format("?partNumber={}&uploadId=", n)).size(), 1u) << n;
    }

    // The second part is refused every time: three attempts, then the abort.
    fs::remove(log);
    // The content is the number of the part to refuse. The file works as a switch: it stays in
    // force until it is removed further down.
    write_file(dir / "s3" / "refuse-part", "2");
    const std::string content = pattern(2 * part + 99, 7);
    write_file(dir / "local" / "long.mov", content);
    Status refused = client->upload_file(dir / "local" / "long.mov", "/Korvel_Sync/job-3/long.mov");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to upload chunk to /Korvel_Sync/job-3/long.mov");
    // Parts go up in order, and a later one waits for the one before. So part 1 is sent once, part
    // 2 uses up its three attempts, and part 3 is never sent.
    EXPECT_EQ(requests("?partNumber=1&").size(), 1u);
    EXPECT_EQ(requests("?partNumber=2&").size(), 3u);
    EXPECT_EQ(requests("?partNumber=3&").size(), 0u);
    const auto aborts = requests("DELETE ");
    ASSERT_FALSE(aborts.empty());
    // The uploadId in the address makes this an abort of the multipart upload; a DELETE without it
    // would remove the object at that path.
    EXPECT_NE(aborts.front().find("long.mov?uploadId="), std::string::npos) << aborts.front();
    EXPECT_FALSE(fs::exists(server->data() / "korvel" / "Korvel_Sync" / "job-3" / "long.mov._S3rver_object"));
    const fs::path uploads = server->data() / "korvel" / "._S3rver_uploads";
    // is_empty() throws on a path that does not exist, and the folder need not be there once its
    // uploads are gone.
    if (fs::exists(uploads)) {
        EXPECT_TRUE(fs::is_empty(uploads));
    }

    // Once the storage takes the part again the same file goes up whole.
    fs::remove(dir / "s3" / "refuse-part");
    ASSERT_TRUE(client->upload_file(dir / "local" / "long.mov", "/Korvel_Sync/job-3/long.mov"));
    EXPECT_EQ(read_file(server->data() / "korvel" / "Korvel_Sync" / "job-3" / "long.mov._S3rver_object"), content);
}

// A failed upload deletes only what it stored itself. A path that held an
// object before (the good copy of an earlier run) keeps it whatever step of
// the new upload failed; a multipart upload that fails is aborted and never
// followed by a delete of its path; an abort the storage refuses is logged,
// since the parts sent so far stay stored.
TEST_F(RealStorage, AFailedUploadKeepsWhatItsPathHeldBefore) {
    auto server = StorageServer::s3(dir / "s3");
    const std::uint64_t part = 5 * 1024 * 1024;
    auto client = CloudClient::create(server->s3_provider(), {}, part);
    ASSERT_TRUE(client) << client.error().message();
    const fs::path out = dir / "s3";
    const fs::path log_file = dir / "korvel.log";
    log::Config config;
    // The log goes to a file so that the warning about the refused abort can be read back at the
    // end of the test.
    config.to_stdout = false;
    config.file = log_file;
    ASSERT_TRUE(log::init(config));
    const auto requests = [&] { return split_lines(read_file(out / "requests.log")); };

    struct Case {
        const char* name;
        std::size_t size;                                           // of the failing upload
        std::vector<std::pair<const char*, const char*>> refusals;  // control file, content
        bool held_before;
        const char* message;  // "{}": the remote path
        bool multipart;
    };
    // The size decides the way an upload takes: 2 * part + 99 bytes make three parts, part + 1
    // makes two with a last part of one byte, and 1000 bytes go as one plain PUT. Refusing part 2
    // therefore works in each multipart row that uses it.
    const Case cases[] = {
        {"a part refused in a re-upload",
         2 * part + 99,
         {{"refuse-part", "2"}},
         true,
         "Failed to upload chunk to {}",
         true},
        {"a part refused in a first upload",
         2 * part + 99,
         {{"refuse-part", "2"}},
         false,
         "Failed to upload chunk to {}",
         true},
        {"the completion refused",
         2 * part + 99,
         {{"refuse-complete", ""}},
         true,
         "Failed to finalize upload for {}",
         true},
        {"a single PUT refused", 1000, {{"refuse-put", ""}}, true, "Failed to finalize upload for {}", false},
        {"the abort refused too",
         part + 1,
         {{"refuse-part", "2"}, {"refuse-abort", ""}},
         true,
         "Failed to upload chunk to {}",
         true},
    };
    // Gives each row its own job folder, so no row sees another's object. The log check after the
    // loop looks for job-5, the row with the refused abort; a row added before it moves that
    // number.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string job = fmt::format("job-{}", ++n);
        const std::string remote = "/Korvel_Sync/" + job + "/Proxies/A001C001.mov";
        const fs::path stored =
            server->data() / "korvel" / "Korvel_Sync" / job / "Proxies" / "A001C001.mov._S3rver_object";
        // Size and seed both differ from the failing upload's, so the old copy, the new one and a
        // mix of them cannot be taken for each other.
        const std::string good = pattern(2 * part + 11, 40 + static_cast<unsigned>(n));
        if (c.held_before) {
            write_file(dir / "local" / "good.mov", good);
            ASSERT_TRUE(client->upload_file(dir / "local" / "good.mov", remote));
            ASSERT_EQ(read_file(stored), good);
        }
        // Comes after the good copy went up, so the log holds only the requests of the upload that
        // is meant to fail.
        fs::remove(out / "requests.log");
        for (const auto& [control, content] : c.refusals) write_file(out / control, content);
        write_file(dir / "local" / "again.mov", pattern(c.size, 90 + static_cast<unsigned>(n)));
        Status up = client->upload_file(dir / "local" / "again.mov", remote);
        // Lifted before the checks, because the next row must be able to store its good copy
        // without a refusal.
        for (const auto& [control, content] : c.refusals) fs::remove(out / control);
        ASSERT_FALSE(up);
        // fmt checks its format strings at compile time; this one comes from the table, so it has
        // to go through fmt::runtime.
        EXPECT_EQ(up.error().message(), fmt::format(fmt::runtime(c.message), remote));

        if (c.held_before) EXPECT_EQ(read_file(stored), good);
        else EXPECT_FALSE(fs::exists(stored));
        const std::vector<std::string> sent = requests();
        // A whole line without a query would be a delete of the object itself. It must be missing
        // even in the row whose path held nothing: a multipart upload that was not completed has
        // stored no object there.
        EXPECT_FALSE(contains(sent, "DELETE /korvel" + remote)) << read_file(out / "requests.log");
        if (c.multipart) {
            EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const std::string& line) {
                return line.starts_with("DELETE /korvel" + remote + "?uploadId=");
            })) << read_file(out / "requests.log");
        }
    }
    // Flushed before the file is read, so that the warning from the last row is in it.
    log::flush();
    const std::string logged = read_file(log_file);
    log::shutdown();
    EXPECT_NE(logged.find("Cannot abort the multipart upload "), std::string::npos) << logged;
    EXPECT_NE(logged.find(" of /Korvel_Sync/job-5/Proxies/A001C001.mov: HTTP 500 InternalError; the parts sent so far "
                          "stay on the storage"),
              std::string::npos)
        << logged;
}

TEST_F(RealStorage, WebDavRoundTripsFilesUnderItsRootAndRefusesAWrongPassword) {
    auto server = StorageServer::webdav(dir / "dav");
    write_samples();
    // The root is put in front of each remote path on the server, and listings start below it:
    // list("/") shows what is in /team/korvel, not the team folder.
    auto client = CloudClient::create(server->webdav_provider("/team/korvel"));
    ASSERT_TRUE(client) << client.error().message();

    for (const Sample& s : samples()) {
        Status up = client->upload_file(dir / "local" / s.name, "/Korvel_Sync/job-1/Clips/" + s.name);
        ASSERT_TRUE(up) << s.name << ": " << up.error().chain();
        EXPECT_EQ(read_file(server->data() / "team" / "korvel" / "Korvel_Sync" / "job-1" / "Clips" / s.name), s.content)
            << s.name;
    }
    auto root = client->list("/");
    ASSERT_TRUE(root) << root.error().chain();
    // The exact list, like the count of 3 below, also shows that the asked folder itself is not
    // among the entries. Folder names have no trailing slash here, unlike in the S3 listing.
    EXPECT_EQ(*root, std::vector<std::string>{"Korvel_Sync"});
    auto folder = client->list("/Korvel_Sync/job-1/Clips/");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->size(), 3u);

    auto wrong = CloudClient::create(server->webdav_provider("/team/korvel", "not-the-password"));
    ASSERT_TRUE(wrong);
    Status refused = wrong->upload_file(dir / "local" / "one.bin", "/refused/one.bin");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to finalize upload for /refused/one.bin");
    EXPECT_EQ(refused.error().cause()->message(), "HTTP 401");
    EXPECT_FALSE(fs::exists(server->data() / "team" / "korvel" / "refused"));
    EXPECT_FALSE(wrong->list("/"));
}

class StubStorage : public ::testing::Test {
protected:
    TempDir dir;
    // Must stay below dir: members are built in order of declaration and this one uses dir, and in
    // the reverse order of destruction the server goes before its folder.
    std::unique_ptr<StorageServer> server = StorageServer::stub(dir / "stub");

    // One second for each limit, so a row where the stub stalls ends soon instead of waiting out
    // the default times.
    static cloud_sync::Timeouts short_timeouts() {
        const cloud_sync::Millis second{1000};
        return {second, second, second, second, second, second, second};
    }
    CloudClient client() {
        auto c = CloudClient::create(server->webdav_provider("/"), short_timeouts());
        // ASSERT_TRUE cannot be used here, since it returns without a value and this function has
        // to return a client.
        EXPECT_TRUE(c);
        return std::move(*c);
    }
};

TEST_F(StubStorage, EachFailingStepHasItsTextAndDeletesWhatIsPartial) {
    write_file(dir / "small.bin", "12345");
    // Three full pieces and one byte more, so a failure can strike while pieces are still being
    // sent. The 5 bytes of small.bin fit into one piece, and their rows fail at the finish or
    // later.
    write_file(dir / "large.bin", pattern(3 * kChunkSize + 1, 3));
    struct Case {
        std::string remote;
        std::string local;
        std::string message;
        bool deleted;
    };
    // The first folder of the remote path picks the step at which the stub fails. A stalled chunk
    // is the one failure here without a DELETE; a stall at the finish or at the check has one. A
    // missing length counts as 0, hence local=5 remote=0.
    const std::vector<Case> cases = {
        {"/ok/a.bin", "small.bin", "", false},
        {"/chunk-refused/a.bin", "large.bin", "Failed to upload chunk to /chunk-refused/a.bin", true},
        {"/chunk-stall/a.bin", "large.bin", "Timed out uploading chunk to /chunk-stall/a.bin", false},
        {"/finish-refused/a.bin", "small.bin", "Failed to finalize upload for /finish-refused/a.bin", true},
        {"/finish-stall/a.bin", "small.bin", "Timed out finalizing upload for /finish-stall/a.bin", true},
        {"/stat-refused/a.bin", "small.bin", "Failed to stat uploaded object /stat-refused/a.bin", true},
        {"/stat-stall/a.bin", "small.bin", "Timed out verifying remote object /stat-stall/a.bin", true},
        {"/no-length/a.bin", "small.bin", "Remote size mismatch for /no-length/a.bin: local=5 remote=0", true},
        {"/wrong-length/a.bin", "small.bin", "Remote size mismatch for /wrong-length/a.bin: local=5 remote=6", true},
    };
    CloudClient c = client();
    for (const Case& k : cases) {
        Status up = c.upload_file(dir / k.local, k.remote);
        if (k.message.empty()) {
            EXPECT_TRUE(up) << k.remote << ": " << up.error().chain();
        } else {
            ASSERT_FALSE(up) << k.remote;
            EXPECT_EQ(up.error().message(), k.message);
        }
        const auto log = server->requests();
        EXPECT_TRUE(contains(log, "PUT " + k.remote)) << k.remote;
        // Each row has its own remote path, so a request found here belongs to this row's upload.
        EXPECT_EQ(contains(log, "DELETE " + k.remote), k.deleted) << k.remote;
    }
    // A non-empty upload to a server that reports no length is a mismatch;
    // an empty one matches.
    write_file(dir / "empty.bin", "");
    EXPECT_TRUE(c.upload_file(dir / "empty.bin", "/no-length/empty.bin"));
}

// A path that held an object before the upload keeps it when the upload's
// own write fails; once the storage has taken the upload, a stored object
// that fails its check is this upload's and is deleted.
TEST_F(StubStorage, AFailedWriteDeletesOnlyAPathThatHeldNothing) {
    write_file(dir / "small.bin", "12345");
    write_file(dir / "large.bin", pattern(3 * kChunkSize + 1, 3));
    struct Case {
        std::string remote;
        std::string local;
        std::string message;
        bool deleted;
    };
    // The same failures as in the test before, now on paths that are taken: the three failed
    // writes lose their DELETE, and only the wrong length, found after the PUT went through, keeps
    // it.
    const std::vector<Case> cases = {
        {"/chunk-refused/held.bin", "large.bin", "Failed to upload chunk to /chunk-refused/held.bin", false},
        {"/finish-refused/held.bin", "small.bin", "Failed to finalize upload for /finish-refused/held.bin", false},
        {"/finish-stall/held.bin", "small.bin", "Timed out finalizing upload for /finish-stall/held.bin", false},
        {"/wrong-length/held.bin", "small.bin", "Remote size mismatch for /wrong-length/held.bin: local=5 remote=6",
         true},
    };
    std::string present;
    for (const Case& k : cases) present += k.remote + "\n";
    // One path per line, the ones the stub reports as already there. It has to be written before
    // the first upload, because the client asks about the path before its PUT.
    write_file(server->data() / "present", present);
    CloudClient c = client();
    for (const Case& k : cases) {
        Status up = c.upload_file(dir / k.local, k.remote);
        ASSERT_FALSE(up) << k.remote;
        EXPECT_EQ(up.error().message(), k.message);
        const auto log = server->requests();
        EXPECT_TRUE(contains(log, "PROPFIND " + k.remote)) << k.remote;
        EXPECT_TRUE(contains(log, "PUT " + k.remote)) << k.remote;
        EXPECT_EQ(contains(log, "DELETE " + k.remote), k.deleted) << k.remote;
    }
}

TEST_F(StubStorage, FoldersLocalFilesUnreachableServersAndRedirects) {
    write_file(dir / "a.mhl", "<hashlist/>");
    CloudClient c = client();

    // The parent folder and every folder above it; none for a file directly
    // under the root.
    ASSERT_TRUE(c.upload_file(dir / "a.mhl", "/ok/job-1/MHL/a.mhl"));
    // No MKCOL is expected for this one, as its parent is the root. In the list below folders come
    // from the top down, since WebDAV makes no folder whose parent is missing, and the PROPFIND
    // after each PUT checks the stored size.
    ASSERT_TRUE(c.upload_file(dir / "a.mhl", "/a.mhl"));
    // Before each PUT the path is asked what it holds.
    EXPECT_EQ(server->requests(), (std::vector<std::string>{"MKCOL /ok/", "MKCOL /ok/job-1/", "MKCOL /ok/job-1/MHL/",
                                                            "PROPFIND /ok/job-1/MHL/a.mhl", "PUT /ok/job-1/MHL/a.mhl",
                                                            "PROPFIND /ok/job-1/MHL/a.mhl", "PROPFIND /a.mhl",
                                                            "PUT /a.mhl", "PROPFIND /a.mhl"}));

    Status missing = c.upload_file(dir / "gone.mov", "/ok/gone.mov");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), fmt::format("Failed to open local file \"{}\"", (dir / "gone.mov").string()));
    EXPECT_FALSE(contains(server->requests(), "PUT /ok/gone.mov"));

    // Redirects are not followed to plain http.
    Status redirected = c.upload_file(dir / "a.mhl", "/redirect/a.mhl");
    ASSERT_FALSE(redirected);
    // A redirect that was followed would show up as a PUT under /ok/.
    EXPECT_FALSE(contains(server->requests(), "PUT /ok/a.mhl"));
    EXPECT_FALSE(c.list("/redirect/"));

    CloudProvider nobody = server->webdav_provider("/");
    // A copy of settings that work, with only the address changed to a port where no server was
    // started, so the failure below comes from the connection alone.
    std::get<CloudProvider::WebDav>(nobody.target).endpoint = "http://127.0.0.1:" + std::to_string(free_port());
    auto unreachable = CloudClient::create(nobody, short_timeouts());
    ASSERT_TRUE(unreachable);
    Status refused = unreachable->upload_file(dir / "a.mhl", "/a.mhl");
    ASSERT_FALSE(refused);
    // With no connection the upload already fails at its start, and the text differs from that of
    // a refused chunk or finish. The file lies right under the root, so no folder has to be made
    // first.
    EXPECT_EQ(refused.error().message(), "Failed to initialize cloud writer for /a.mhl");
}

}  // namespace
}  // namespace korvel::test
