/*
 * Runs the preset store's load, save, create, update and delete operations against a presets.json
 * in temporary folders, and pins both the returned values and the bytes on disk. Tests seed the
 * file through save_presets or as raw text, run an operation, then load again or compare raw
 * bytes, so the folder is the only state that passes from one call to the next. Results are
 * asserted before they are dereferenced, because a failed one holds no value to read. Failures are
 * judged by the top message and by text found further down the cause chain.
 */
#include "store/preset.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "support/temp_dir.hpp"

namespace korvel::preset {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The built-in presets as written, their times fixed for comparison.
constexpr const char* kBuiltinFile = R"json({
  "presets": [
    {
      "id": "builtin-paranoid",
      "name": "Paranoid (Full Verify)",
      "description": "Maximum safety: source hash + copy + post-verify + MHL seal. Use for critical footage.",
      "hashAlgorithms": [
        "XXH64",
        "SHA256"
      ],
      "generateProxies": false,
      "proxyConfig": {
        "format": "H264",
        "width": 1920,
        "burnTimecode": true,
        "crf": 24
      },
      "autoExportReport": false,
      "sourceVerify": true,
      "postVerify": true,
      "generateMhl": true,
      "bufferSize": 4194304,
      "maxRetries": 3,
      "cascade": false,
      "defaultDestPaths": [],
      "createdAt": "2025-03-01T14:05:09+00:00",
      "updatedAt": "2025-03-01T14:05:09+00:00"
    },
    {
      "id": "builtin-fast",
      "name": "Fast Copy (XXH64 Only)",
      "description": "Speed-optimized: skip source verify, use fastest hash only. Good for review copies.",
      "hashAlgorithms": [
        "XXH64"
      ],
      "generateProxies": false,
      "proxyConfig": {
        "format": "H264",
        "width": 1920,
        "burnTimecode": true,
        "crf": 24
      },
      "autoExportReport": false,
      "sourceVerify": false,
      "postVerify": true,
      "generateMhl": false,
      "bufferSize": 8388608,
      "maxRetries": 1,
      "cascade": false,
      "defaultDestPaths": [],
      "createdAt": "2025-03-01T14:05:09+00:00",
      "updatedAt": "2025-03-01T14:05:09+00:00"
    },
    {
      "id": "builtin-cascade",
      "name": "Cascade (SSD First)",
      "description": "Copy to fast SSD first, then cascade to shuttle drives. Frees source card sooner.",
      "hashAlgorithms": [
        "XXH64",
        "SHA256"
      ],
      "generateProxies": false,
      "proxyConfig": {
        "format": "H264",
        "width": 1920,
        "burnTimecode": true,
        "crf": 24
      },
      "autoExportReport": false,
      "sourceVerify": true,
      "postVerify": true,
      "generateMhl": true,
      "bufferSize": 4194304,
      "maxRetries": 3,
      "cascade": true,
      "defaultDestPaths": [],
      "createdAt": "2025-03-01T14:05:09+00:00",
      "updatedAt": "2025-03-01T14:05:09+00:00"
    }
  ]
})json";

// Must stay equal to the createdAt and updatedAt values inside kBuiltinFile, since the built-ins
// are stamped with it just before they are saved and compared byte for byte.
constexpr const char* kStamp = "2025-03-01T14:05:09+00:00";

// The store is handed only the folder and picks the file name itself, so this helper states the
// name it is expected to pick.
fs::path presets_path(const TempDir& dir) { return dir / "presets.json"; }

// Checks the shape only, not the calendar: a month of 99 would pass. The fraction is either absent
// or exactly 3, 6 or 9 digits, so "09.123+00:00" is a valid ending and "09.12+00:00" is not. The
// zone must be spelled +00:00; a trailing Z fails.
bool is_rfc3339_utc(const std::string& t) {
    static const std::regex re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
    return std::regex_match(t, re);
}

// Drops the value and keeps the error, so that load, create and update, which return different
// Result types, can share one Status variable with delete_preset.
template <class T>
Status status_of(const Result<T>& r) {
    if (!r) return std::unexpected(r.error());
    return ok();
}

// Leaves every other member at its default, times included. Comparing a loaded preset with
// named(...) therefore also checks that no other field was changed on the way.
WorkflowPreset named(std::string id, std::string name) {
    WorkflowPreset p;
    p.id = std::move(id);
    p.name = std::move(name);
    return p;
}

TEST(Presets, BuiltinFileBytes) {
    TempDir dir;
    auto builtins = builtin_presets();
    ASSERT_EQ(builtins.size(), 3u);
    // A copy, not a reference: the loop overwrites created_at of element 0 in its first pass, and
    // a reference would then hold kStamp and fail against the second preset. Comparing with this
    // one value requires all three built-ins to carry the same time.
    const std::string now = builtins[0].created_at;
    EXPECT_TRUE(is_rfc3339_utc(now)) << now;
    for (auto& p : builtins) {
        EXPECT_EQ(p.created_at, now);
        EXPECT_EQ(p.updated_at, now);
        // The real times come from the clock, so they are replaced once checked; otherwise the
        // file could not match a constant.
        p.created_at = p.updated_at = kStamp;
    }
    ASSERT_TRUE(save_presets(dir.path(), builtins));
    // An exact comparison, so key order, two-space indentation and the absence of a final newline
    // are part of the format being held.
    EXPECT_EQ(read_file(presets_path(dir)), kBuiltinFile);

    auto back = load_presets(dir.path());
    ASSERT_TRUE(back) << back.error().chain();
    // Loading must restore the same presets in the same order, so the fixed text is readable as
    // well as writable.
    EXPECT_EQ(*back, builtins);
}

// A folder without the file is a normal first start: load succeeds with no presets, does not fall
// back to the built-ins, and does not create the file.
TEST(Presets, MissingFileIsAnEmptyListAndCreatesNothing) {
    TempDir dir;
    auto list = load_presets(dir.path());
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    EXPECT_FALSE(fs::exists(presets_path(dir)));
}

TEST(Presets, MinimalPresetTakesTheDefaults) {
    TempDir dir;
    // Only id and name are given. The unknown keys sit at both levels, "colour" inside the preset
    // and "v" beside the list, and neither may make the load fail.
    write_file(presets_path(dir), R"({"presets": [{"id": "p1", "name": "Day 1", "colour": "red"}], "v": 2})");
    auto list = load_presets(dir.path());
    ASSERT_TRUE(list) << list.error().chain();
    ASSERT_EQ(list->size(), 1u);
    const WorkflowPreset& p = (*list)[0];
    // This equality ties the reader's defaults to those of the struct. It would still hold if both
    // changed together, so the checks below pin the actual values.
    EXPECT_EQ(p, named("p1", "Day 1"));
    EXPECT_EQ(p.description, "");
    EXPECT_EQ(p.hash_algorithms, (std::vector<std::string>{"XXH64", "SHA256"}));
    EXPECT_EQ(p.proxy_config, proxy::ProxyConfig{});
    EXPECT_TRUE(p.source_verify && p.post_verify && p.generate_mhl);
    EXPECT_FALSE(p.generate_proxies || p.auto_export_report || p.cascade);
    EXPECT_EQ(p.buffer_size, 4194304u);
    EXPECT_EQ(p.max_retries, 3u);
    EXPECT_TRUE(p.default_dest_paths.empty());
    EXPECT_EQ(p.created_at, "");

    // Keys outside the record are gone after the next save.
    ASSERT_TRUE(save_presets(dir.path(), *list));
    const std::string file = read_file(presets_path(dir));
    // The list was loaded and saved without edits, so the keys can only have vanished because the
    // record has no place to keep them.
    EXPECT_EQ(file.find("colour"), std::string::npos);
    // The quotes are part of the search, so that it finds the key itself and not a letter inside
    // another word.
    EXPECT_EQ(file.find("\"v\""), std::string::npos);
}

// Files every operation refuses, each leaving the file untouched.
TEST(Presets, ReaderRefuses) {
    // The message is a prefix of the top error and the reason is a fragment looked for anywhere in
    // the cause chain, which leaves the parser's own wording free to vary.
    struct Case {
        std::string text;
        const char* message;
        const char* reason;
    };
    // The rows go from broken JSON through wrong shapes to single bad fields. Optional keys may be
    // absent but not null, as defaultDestPaths shows, and a proxyConfig that is present must be
    // complete. In the last row the byte c3 opens a two-byte UTF-8 sequence but a quote follows,
    // so the text fails as unreadable before it is parsed. Its expected message stops at the
    // opening quote because the temporary path comes next.
    const Case cases[] = {
        {"{}", "Failed to parse presets JSON", "missing field `presets`"},
        {"", "Failed to parse presets JSON", "parse error"},
        {R"({"presets": [}")", "Failed to parse presets JSON", "line"},
        {R"({"presets": {}})", "Failed to parse presets JSON", "presets"},
        {R"({"presets": [{"name": "x"}]})", "Failed to parse presets JSON", "missing field `id`"},
        {R"({"presets": [{}]})", "Failed to parse presets JSON", "missing field `id`"},
        {R"({"presets": [{"id": "x"}]})", "Failed to parse presets JSON", "missing field `name`"},
        {R"({"presets": [{"id": "x", "name": "y", "name": "z"}]})", "Failed to parse presets JSON",
         "duplicate field `name`"},
        {R"({"presets": [{"id": "x", "name": "y", "bufferSize": -4}]})", "Failed to parse presets JSON", "bufferSize"},
        {R"({"presets": [{"id": "x", "name": "y", "maxRetries": 1.5}]})", "Failed to parse presets JSON", "maxRetries"},
        {R"({"presets": [{"id": "x", "name": "y", "defaultDestPaths": null}]})", "Failed to parse presets JSON",
         "defaultDestPaths"},
        {R"({"presets": [{"id": "x", "name": "y", "proxyConfig": {"format": "H264", "width": 1, "burnTimecode": true}}]})",
         "Failed to parse presets JSON", "missing field `crf`"},
        {R"({"presets": [{"id": "x", "name": "y", "proxyConfig": {"format": "h264", "width": 1, "burnTimecode": true, "crf": 1}}]})",
         "Failed to parse presets JSON", "unknown variant `h264`"},
        {"{\"presets\": [{\"id\": \"\xc3\", \"name\": \"y\"}]}", "Failed to read presets from \"", "UTF-8"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(presets_path(dir), c.text);
        // All four operations run on one file that is not rewritten in between, so a change made
        // by any of them is caught by the comparison after the loop.
        for (int op = 0; op < 4; ++op) {
            Status s;
            switch (op) {
                case 0: s = status_of(load_presets(dir.path())); break;
                case 1: s = status_of(create_preset(dir.path(), named("", "n"))); break;
                // Several rows do contain a preset with id "x". The refusal must still come from
                // reading the file: a "Preset not found" error would fail the prefix check below.
                case 2: s = status_of(update_preset(dir.path(), named("x", "n"))); break;
                case 3: s = delete_preset(dir.path(), "x"); break;
            }
            // Must be fatal, because the next checks read s.error(), which exists only on a failed
            // status.
            ASSERT_FALSE(s) << c.text << " op " << op;
            EXPECT_TRUE(s.error().top_message().starts_with(c.message))
                << c.text << " gave: " << s.error().top_message();
            EXPECT_NE(s.error().chain().find(c.reason), std::string::npos) << c.text << " gave: " << s.error().chain();
        }
        EXPECT_EQ(read_file(presets_path(dir)), c.text);
    }
}

TEST(Presets, CreateSetsIdAndTimes) {
    TempDir dir;
    // The empty id is what asks create_preset to generate one.
    WorkflowPreset in = named("", "Night");
    in.created_at = "1999-01-01T00:00:00+00:00";  // ignored
    auto made = create_preset(dir.path(), in);
    ASSERT_TRUE(made) << made.error().chain();
    // The shape of a random (version 4) UUID in lower case: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(
        std::regex_match(made->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << made->id;
    EXPECT_TRUE(is_rfc3339_utc(made->created_at)) << made->created_at;
    // Both fields must come from a single clock reading; two separate readings could differ in the
    // fraction.
    EXPECT_EQ(made->created_at, made->updated_at);

    // A given id stays, even when another preset already has it.
    auto kept = create_preset(dir.path(), named(made->id, "Twin"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->id, made->id);

    auto list = load_presets(dir.path());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // New presets go to the end of the list. The two share an id here, so their position and name
    // are what tell them apart.
    EXPECT_EQ((*list)[0], *made);
    EXPECT_EQ((*list)[1], *kept);
}

// Separates a missing id from an empty one: the reader insists on the key, but accepts "" as its
// value, which create_preset then replaces with a generated id.
TEST(Presets, CreateWithoutIdKeyFailsInTheReader) {
    auto r = WorkflowPreset::from_json(json::Json::parse(R"({"name": "n"})"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain().find("missing field `id`"), std::string::npos);
    EXPECT_TRUE(WorkflowPreset::from_json(json::Json::parse(R"({"id": "", "name": "n"})")));
}

TEST(Presets, UpdateKeepsCreatedAtAndReplacesOnlyTheFirstMatch) {
    TempDir dir;
    // The first two share an id on purpose, so the test can show which of them an update touches.
    WorkflowPreset a = named("same", "A"), b = named("same", "B"), c = named("other", "C");
    a.created_at = a.updated_at = "2024-01-01T00:00:00+00:00";
    b.created_at = b.updated_at = "2024-02-02T00:00:00+00:00";
    ASSERT_TRUE(save_presets(dir.path(), {a, b, c}));

    WorkflowPreset change = named("same", "A2");
    // A caller's created_at must lose against the stored one, so it is set to a value found
    // nowhere in the file.
    change.created_at = "2030-01-01T00:00:00+00:00";
    change.max_retries = 9;
    auto updated = update_preset(dir.path(), change);
    ASSERT_TRUE(updated) << updated.error().chain();
    EXPECT_EQ(updated->created_at, a.created_at);
    EXPECT_TRUE(is_rfc3339_utc(updated->updated_at));
    // The stored time lies in 2024, so a fresh clock reading differs from it without any waiting
    // in the test.
    EXPECT_NE(updated->updated_at, a.updated_at);

    auto list = load_presets(dir.path());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    // The updated preset keeps its place in the list. The second "same" and the unrelated preset
    // must come back unchanged, their times included.
    EXPECT_EQ((*list)[0], *updated);
    EXPECT_EQ((*list)[1], b);
    EXPECT_EQ((*list)[2], c);
}

// Unlike an update, which stops at the first match, a delete takes out all presets with the id,
// here the first and third of three.
TEST(Presets, DeleteRemovesEveryMatch) {
    TempDir dir;
    ASSERT_TRUE(save_presets(dir.path(), {named("d", "1"), named("k", "2"), named("d", "3")}));
    ASSERT_TRUE(delete_preset(dir.path(), "d"));
    auto list = load_presets(dir.path());
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, std::vector<WorkflowPreset>{named("k", "2")});

    ASSERT_TRUE(delete_preset(dir.path(), "k"));
    // Removing the last preset leaves a file with an empty list rather than no file.
    EXPECT_EQ(read_file(presets_path(dir)), "{\n  \"presets\": []\n}");
}

TEST(Presets, UnmatchedIdLeavesTheFileByteForByte) {
    TempDir dir;
    ASSERT_TRUE(save_presets(dir.path(), {named("a", "A")}));
    const std::string before = read_file(presets_path(dir));
    // Counting the folder's entries as well as comparing bytes would reveal a temporary or backup
    // file left behind by a refused operation.
    const auto names_before = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());

    auto u = update_preset(dir.path(), named("zz", "Z"));
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().top_message(), "Preset not found: zz");
    // Callers can tell an unknown id from a damaged file by this kind, without parsing the
    // message.
    EXPECT_TRUE(u.error().is(ErrorKind::NotFound));
    auto d = delete_preset(dir.path(), "zz");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().top_message(), "Preset not found: zz");
    EXPECT_TRUE(d.error().is(ErrorKind::NotFound));

    EXPECT_EQ(read_file(presets_path(dir)), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), names_before);
}

TEST(Presets, SaveIntoMissingFolderFails) {
    TempDir dir;
    // Saving does not create the folder. The error has to name the full file path in quotes, not
    // just the folder that was passed in.
    auto s = save_presets(dir / "gone", {named("a", "A")});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().top_message(),
              "Failed to write presets to \"" + (dir / "gone" / "presets.json").string() + "\"");
}

}  // namespace
}  // namespace korvel::preset
