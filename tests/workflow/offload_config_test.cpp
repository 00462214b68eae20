/*
 * Checks how an offload configuration is written as JSON, read back and normalised. sample() gives
 * a filled-in record for the writing tests, and required_only() gives a small JSON object that the
 * reading tests erase keys from or overwrite. Writing blanks the cloud secret in the text but
 * leaves the record in memory untouched. Reading refuses missing, mistyped and repeated keys,
 * fills absent optional ones with defaults, and applies the same clean-up of paths and algorithms
 * as normalize_config. The tests share no state, so they can run in any order.
 */
#include "workflow/offload_config.hpp"

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace korvel::workflow {
namespace {

namespace fs = std::filesystem;
using hash_engine::HashAlgorithm;

// Optional fields are set to values other than their defaults, so a key dropped on writing or
// reading shows up as a difference. The proxy settings left alone, burnTimecode and crf, appear in
// the expected text with their default values.
OffloadConfig sample() {
    OffloadConfig c;
    c.job_id = "6f1c2b8e-0d3a-4c55-9a77-1e2f3a4b5c6d";
    c.job_name = "Day 1 – A cam";
    c.source_path = "/media/ana/A001";
    // The two roots differ only in letter case and must stay two destinations; folding case
    // anywhere would merge them.
    c.dest_paths = {"/mnt/Backup", "/mnt/backup"};
    c.hash_algorithms = {HashAlgorithm::XXH64, HashAlgorithm::SHA256};
    c.buffer_size = 4194304;
    c.source_verify = true;
    c.post_verify = true;
    c.generate_mhl = true;
    c.max_retries = 3;
    c.cascade = true;
    // Each key joins the relative path and the full destination path with "::", so one clip can
    // have a different choice on each destination.
    c.conflict_resolutions = {{"A001/C001.MOV::/mnt/Backup/A001/C001.MOV", ConflictAction::KeepBoth},
                              {"A001/C002.MOV::/mnt/backup/A001/C002.MOV", ConflictAction::Skip}};
    c.app_data_dir = "/home/ana/.local/share/korvel";
    c.generate_proxies = true;
    c.proxy_config.format = camera::transcode::ProxyFormat::ProResProxy;
    c.proxy_config.width = 1280;
    c.cloud_config.enabled = true;
    c.cloud_config.remote_path = "/Shoot";
    // The last field is the secret. Its text occurs nowhere else in the record, so a plain search
    // of the output is enough to find a leak.
    c.cloud_config.provider.target = cloud_sync::CloudProvider::S3{"https://s3.example", "eu-west-1", "dailies",
                                                                   "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG"};
    return c;
}

// A minimal stored configuration: the ten required keys.
json::Json required_only() {
    // Each call parses a new object, so a test can erase or replace keys without disturbing
    // another case.
    return json::parse(R"({"job_id":"j","job_name":"n","source_path":"/src","dest_paths":["/d"],)"
                       R"("hash_algorithms":["MD5"],"buffer_size":1024,"source_verify":false,)"
                       R"("post_verify":true,"generate_mhl":false,"max_retries":2})")
        .value();
}

TEST(OffloadConfig, JsonTextHasKeysInOrderAndNoSecret) {
    const auto text = sample().to_json_text();
    ASSERT_TRUE(text) << text.error().message();
    // Comparing the whole text pins key order, spelling and spacing together. Top-level keys use
    // underscores while the nested proxy and cloud keys are in camel case, and the secret's key is
    // still written, with an empty value.
    EXPECT_EQ(*text, R"({"job_id":"6f1c2b8e-0d3a-4c55-9a77-1e2f3a4b5c6d","job_name":"Day 1 – A cam",)"
                     R"("source_path":"/media/ana/A001","dest_paths":["/mnt/Backup","/mnt/backup"],)"
                     R"("hash_algorithms":["XXH64","SHA256"],"buffer_size":4194304,"source_verify":true,)"
                     R"("post_verify":true,"generate_mhl":true,"max_retries":3,"cascade":true,)"
                     R"("conflict_resolutions":{"A001/C001.MOV::/mnt/Backup/A001/C001.MOV":"keepBoth",)"
                     R"("A001/C002.MOV::/mnt/backup/A001/C002.MOV":"skip"},)"
                     R"("app_data_dir":"/home/ana/.local/share/korvel","generate_proxies":true,)"
                     R"("proxy_config":{"format":"ProResProxy","width":1280,"burnTimecode":true,"crf":24},)"
                     R"("cloud_config":{"enabled":true,"provider":{"type":"s3","endpoint":"https://s3.example",)"
                     R"("region":"eu-west-1","bucket":"dailies","accessKey":"AKIDEXAMPLE","secretKey":""},)"
                     R"("remotePath":"/Shoot","syncProxies":false}})");
    // Kept apart from the exact comparison, so that a later change to the expected text cannot let
    // the secret in unnoticed.
    EXPECT_EQ(text->find("wJalrXUtnFEMI"), std::string::npos);
}

TEST(OffloadConfig, RoundTripBlanksOnlyTheSecret) {
    // The two provider kinds keep their secret in different fields, so blanking has to be shown
    // for both.
    for (bool webdav : {false, true}) {
        OffloadConfig c = sample();
        if (webdav)
            c.cloud_config.provider.target =
                cloud_sync::CloudProvider::WebDav{"https://dav.example", "ana", "hunter2", "/dailies"};
        const auto text = c.to_json_text();
        ASSERT_TRUE(text);
        EXPECT_EQ(text->find(webdav ? "hunter2" : "wJalrXUtnFEMI"), std::string::npos);
        auto back = OffloadConfig::from_json_text(*text);
        ASSERT_TRUE(back) << back.error().message();

        // The expectation is a copy with only the secret cleared. Comparing whole records then
        // catches any other field that was lost, and c itself stays intact for the last check of
        // the loop.
        OffloadConfig want = c;
        want.cloud_config.provider.secret().clear();
        EXPECT_EQ(*back, want);
        // The in-memory record still holds its secret for the run.
        EXPECT_FALSE(c.cloud_config.provider.secret().empty());
    }
}

TEST(OffloadConfig, MissingOptionalKeysTakeDefaults) {
    auto c = OffloadConfig::from_json(required_only());
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_FALSE(c->cascade);
    EXPECT_TRUE(c->conflict_resolutions.empty());
    EXPECT_EQ(c->app_data_dir, fs::path());
    EXPECT_FALSE(c->generate_proxies);
    EXPECT_EQ(c->proxy_config, camera::transcode::ProxyConfig{});
    // The comparison before this one would follow any change to the default proxy settings; the
    // literal 1920 pins the value that older stored jobs without this key will get.
    EXPECT_EQ(c->proxy_config.width, 1920u);
    EXPECT_EQ(c->cloud_config, cloud_sync::CloudConfig::defaults());
    EXPECT_FALSE(c->cloud_config.enabled);
    // generate_mhl is false in the minimal object, so a list with one algorithm is not extended.
    EXPECT_EQ(c->hash_algorithms, std::vector<HashAlgorithm>{HashAlgorithm::MD5});
    EXPECT_EQ(c->max_retries, 2u);
}

TEST(OffloadConfig, ReadFailures) {
    const char* required[] = {"job_id",      "job_name",      "source_path", "dest_paths",   "hash_algorithms",
                              "buffer_size", "source_verify", "post_verify", "generate_mhl", "max_retries"};
    // One key is removed at a time from a full object, so the message can only be about that key,
    // whatever order the reader checks them in.
    for (const char* key : required) {
        json::Json j = required_only();
        j.erase(key);
        auto r = OffloadConfig::from_json(j);
        ASSERT_FALSE(r) << key;
        EXPECT_EQ(r.error().top_message(), fmt::format("missing field `{}`", key));
    }

    // The value is JSON text put in place of the key's good value; the name serves only to
    // identify a failing case.
    struct Case {
        const char* name;
        const char* key;
        const char* value;
    };
    // Names must match exactly: "SHA-256" and "sha256" both fail where "SHA256" is accepted.
    // Numbers must be plain whole ones in range, so 1e3 is refused although it equals 1000, and
    // 4294967296 is one more than 32 bits can hold.
    const Case bad[] = {
        {"unknown algorithm", "hash_algorithms", R"(["SHA-256"])"},
        {"algorithm case", "hash_algorithms", R"(["sha256"])"},
        {"negative buffer", "buffer_size", "-1"},
        {"fractional buffer", "buffer_size", "1.5"},
        {"exponent", "buffer_size", "1e3"},
        {"retries above u32", "max_retries", "4294967296"},
        {"null", "source_verify", "null"},
        {"string for bool", "post_verify", R"("true")"},
        {"action case", "conflict_resolutions", R"({"a::/d/a":"Skip"})"},
        {"action keep_both", "conflict_resolutions", R"({"a::/d/a":"keep_both"})"},
        {"action not a text", "conflict_resolutions", R"({"a::/d/a":1})"},
        {"proxy config missing crf", "proxy_config", R"({"format":"H264","width":1,"burnTimecode":true})"},
        {"cloud null", "cloud_config", "null"},
    };
    for (const auto& c : bad) {
        json::Json j = required_only();
        // The value is parsed on its own first, so it is valid JSON and the refusal has to come
        // from from_json, not from the parser.
        j[c.key] = json::parse(c.value).value();
        EXPECT_FALSE(OffloadConfig::from_json(j)) << c.name;
    }

    auto r = OffloadConfig::from_json(json::Json::array());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().top_message().find("struct OffloadConfig"), std::string::npos);

    // A key given twice fails the whole read, naming it.
    auto dup = OffloadConfig::from_json_text(
        R"({"job_id":"j","job_id":"k","job_name":"n","source_path":"/s","dest_paths":[],"hash_algorithms":[],)"
        R"("buffer_size":1,"source_verify":false,"post_verify":false,"generate_mhl":false,"max_retries":0})");
    // This goes through the text reader because assigning to a key of a built object replaces the
    // value and cannot repeat the key. All ten required keys are present, so the repeated one is
    // the only thing that can be named.
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().message().find("job_id"), std::string::npos) << dup.error().message();

    // Unknown keys are skipped; the largest retry count is accepted.
    json::Json j = required_only();
    j["something_new"] = 1;
    // This is 2^32 - 1, the neighbour of the value refused among the bad cases, so the two
    // together fix the exact limit.
    j["max_retries"] = 4294967295u;
    auto okay = OffloadConfig::from_json(j);
    ASSERT_TRUE(okay) << okay.error().message();
    EXPECT_EQ(okay->max_retries, 4294967295u);
}

TEST(ConflictAction, Texts) {
    EXPECT_EQ(to_string(ConflictAction::Skip), "skip");
    EXPECT_EQ(to_string(ConflictAction::Overwrite), "overwrite");
    EXPECT_EQ(to_string(ConflictAction::KeepBoth), "keepBoth");
    EXPECT_EQ(read_conflict_action(json::Json("keepBoth")).value(), ConflictAction::KeepBoth);
    // Only the letter case is wrong here, and the error must list every accepted spelling.
    auto bad = read_conflict_action(json::Json("KEEPBOTH"));
    ASSERT_FALSE(bad);
    const std::string& m = bad.error().top_message();
    EXPECT_NE(m.find("`skip`"), std::string::npos) << m;
    EXPECT_NE(m.find("`overwrite`"), std::string::npos) << m;
    EXPECT_NE(m.find("`keepBoth`"), std::string::npos) << m;
}

TEST(OffloadConfig, NormalisedWhenBuilt) {
    struct Case {
        const char* name;
        std::vector<HashAlgorithm> algorithms;
        bool mhl;
        std::vector<HashAlgorithm> want;
    };
    // Sealing means generate_mhl is true. An empty list takes the defaults with or without it.
    // SHA256 alone becomes XXH64 and SHA256 when sealing but stays as it is otherwise, while the
    // lists with MD5, XXH128 or XXH3 are left alone, order included.
    const Case cases[] = {
        {"empty list", {}, false, {HashAlgorithm::XXH64, HashAlgorithm::SHA256}},
        {"empty list, sealing", {}, true, {HashAlgorithm::XXH64, HashAlgorithm::SHA256}},
        {"SHA-256 only, sealing", {HashAlgorithm::SHA256}, true, {HashAlgorithm::XXH64, HashAlgorithm::SHA256}},
        {"SHA-256 only, no sealing", {HashAlgorithm::SHA256}, false, {HashAlgorithm::SHA256}},
        {"MD5 and SHA-256, sealing",
         {HashAlgorithm::SHA256, HashAlgorithm::MD5},
         true,
         {HashAlgorithm::SHA256, HashAlgorithm::MD5}},
        {"XXH128, sealing", {HashAlgorithm::XXH128}, true, {HashAlgorithm::XXH128}},
        {"XXH3, sealing", {HashAlgorithm::XXH3}, true, {HashAlgorithm::XXH3}},
    };
    for (const auto& c : cases) {
        OffloadConfig config = sample();
        config.hash_algorithms = c.algorithms;
        config.generate_mhl = c.mhl;
        normalize_config(config);
        EXPECT_EQ(config.hash_algorithms, c.want) << c.name;
    }

    OffloadConfig config = sample();
    config.source_path = "/media/ana/A001/";
    // The bare root must survive: removing its trailing separator as for the others would leave an
    // empty path.
    config.dest_paths = {"/mnt/Backup/", "/mnt//backup/./", "/"};
    normalize_config(config);
    EXPECT_EQ(config.source_path, fs::path("/media/ana/A001"));
    // Path equality compares element by element, and a trailing separator counts as an extra empty
    // element, so this does notice one left behind.
    EXPECT_EQ(config.dest_paths, (std::vector<fs::path>{"/mnt/Backup", "/mnt/backup", "/"}));

    // A stored configuration is normalised as it is read.
    json::Json j = required_only();
    // Reading alone must turn "/d/" into "/d" and the empty list into the defaults, with no call
    // to normalize_config by the reader's caller.
    j["dest_paths"] = json::Json::array({"/d/"});
    j["hash_algorithms"] = json::Json::array();
    auto read = OffloadConfig::from_json(j);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->dest_paths, std::vector<fs::path>{"/d"});
    EXPECT_EQ(read->hash_algorithms, default_hash_algorithms());
}

TEST(OffloadConfig, PathThatIsNotUtf8CannotBeWritten) {
    OffloadConfig c = sample();
    // The byte 0xe9 opens a three-byte UTF-8 sequence and nothing follows it. Writing has to fail
    // here, since a replacement character would store the name of a different folder.
    c.dest_paths.push_back(fs::path(std::string("/mnt/caf\xe9")));
    auto r = c.to_json_text();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().top_message(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace korvel::workflow
