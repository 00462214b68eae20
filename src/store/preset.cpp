/*
 * Turns presets into JSON and back and keeps them as one list on disk. Creating, updating and
 * deleting take the same path: load_presets reads and parses the list, the vector is changed in
 * memory, and save_presets puts the new text in place of the old. A failed load ends the operation
 * before the write, so content that could not be parsed is not overwritten. load_presets marks
 * such content as ErrorKind::Damaged, and move_presets_aside renames the file only when it sees
 * that mark.
 */
#include "store/preset.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "files/atomic_file.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace korvel::preset {
namespace fs = std::filesystem;
using json::Fields;
using json::Json;
using json::OJson;

namespace {

constexpr std::string_view kPresetsFile = "presets.json";

fs::path presets_path(const fs::path& dir) { return dir / kPresetsFile; }

// Members without a parameter here keep the defaults of WorkflowPreset: no proxies, no automatic
// report, no destination paths. post_verify has no parameter either, so every built-in preset
// checks its copies.
WorkflowPreset builtin(std::string id, std::string name, std::string description, std::vector<std::string> algorithms,
                       bool source_verify, bool generate_mhl, bool cascade, std::uint64_t buffer_size,
                       std::uint32_t max_retries, const std::string& now) {
    WorkflowPreset p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.description = std::move(description);
    p.hash_algorithms = std::move(algorithms);
    p.source_verify = source_verify;
    p.post_verify = true;
    p.generate_mhl = generate_mhl;
    p.cascade = cascade;
    p.buffer_size = buffer_size;
    p.max_retries = max_retries;
    p.created_at = now;
    p.updated_at = now;
    return p;
}

}  // namespace

// Also the member default of WorkflowPreset, so a change here reaches stored presets whose JSON
// has no "hashAlgorithms". The built-in presets name their algorithms themselves and would not
// follow.
std::vector<std::string> default_algorithms() { return {"XXH64", "SHA256"}; }

// Each key must stay the same as the one from_json reads. Most keys are optional there, so one
// renamed on a single side would not fail the load: the stored value would quietly give way to the
// default.
OJson WorkflowPreset::to_json() const {
    OJson o = OJson::object();
    o["id"] = id;
    o["name"] = name;
    o["description"] = description;
    o["hashAlgorithms"] = hash_algorithms;
    o["generateProxies"] = generate_proxies;
    o["proxyConfig"] = proxy_config.to_json();
    o["autoExportReport"] = auto_export_report;
    o["sourceVerify"] = source_verify;
    o["postVerify"] = post_verify;
    o["generateMhl"] = generate_mhl;
    o["bufferSize"] = buffer_size;
    o["maxRetries"] = max_retries;
    o["cascade"] = cascade;
    o["defaultDestPaths"] = default_dest_paths;
    o["createdAt"] = created_at;
    o["updatedAt"] = updated_at;
    return o;
}

// The fallbacks are read from the fresh `p`, so the member initialisers are the one place where
// defaults are kept. {"id": "a", "name": "b"}, for example, gives XXH64 and SHA256, a buffer of
// 4194304 bytes, 3 retries and no cascade.
Result<WorkflowPreset> WorkflowPreset::from_json(const Json& v) {
    auto f = KTRY(Fields::of(v, "struct WorkflowPreset"));
    WorkflowPreset p;
    p.id = KTRY(f.req<std::string>("id"));
    p.name = KTRY(f.req<std::string>("name"));
    p.description = KTRY(f.opt<std::string>("description", p.description));
    p.hash_algorithms = KTRY(f.opt("hashAlgorithms", p.hash_algorithms));
    p.generate_proxies = KTRY(f.opt("generateProxies", p.generate_proxies));
    p.proxy_config = KTRY(f.opt("proxyConfig", p.proxy_config));
    p.auto_export_report = KTRY(f.opt("autoExportReport", p.auto_export_report));
    p.source_verify = KTRY(f.opt("sourceVerify", p.source_verify));
    p.post_verify = KTRY(f.opt("postVerify", p.post_verify));
    p.generate_mhl = KTRY(f.opt("generateMhl", p.generate_mhl));
    p.buffer_size = KTRY(f.opt("bufferSize", p.buffer_size));
    p.max_retries = KTRY(f.opt("maxRetries", p.max_retries));
    p.cascade = KTRY(f.opt("cascade", p.cascade));
    p.default_dest_paths = KTRY(f.opt("defaultDestPaths", p.default_dest_paths));
    p.created_at = KTRY(f.opt("createdAt", p.created_at));
    p.updated_at = KTRY(f.opt("updatedAt", p.updated_at));
    return p;
}

OJson PresetStore::to_json() const {
    // Made an array before the loop, so that an empty list is written as [] and not as null; the
    // required key then still holds a list when it is read back.
    OJson list = OJson::array();
    for (const auto& p : presets) list.push_back(p.to_json());
    OJson o = OJson::object();
    o["presets"] = std::move(list);
    return o;
}

Result<PresetStore> PresetStore::from_json(const Json& v) {
    auto f = KTRY(Fields::of(v, "struct PresetStore"));
    PresetStore s;
    s.presets = KTRY(f.req<std::vector<WorkflowPreset>>("presets"));
    return s;
}

// Does not catch what the JSON library may throw; save_presets does that for its own call, other
// callers must be ready for it.
std::string presets_file_text(const std::vector<WorkflowPreset>& presets) {
    return json::dump_pretty(PresetStore{presets}.to_json());
}

Result<std::vector<WorkflowPreset>> load_presets(const fs::path& app_data_dir) {
    const fs::path path = presets_path(app_data_dir);
    std::error_code ec;
    // Follows symbolic links: a link whose target is gone counts as no file and gives the empty
    // list.
    const auto st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return std::vector<WorkflowPreset>{};  // no file (or no way to see it)

    const std::string failed_read = fmt::format("Failed to read presets from {}", text::quoted(path));
    // Read on the window's thread: a FIFO or a device in its place is refused
    // as damaged at once, never waited on.
    auto bytes = atomic_file::read_regular_file(path);
    if (!bytes) return fail(bytes.error().context(failed_read));
    // A file that is there but holds no preset list is damaged: told by its
    // kind, so that callers can offer to move it aside.
    const auto damaged = [](std::string outer, const Error& reason) {
        // The reason's whole chain becomes the message of one inner error that carries the kind,
        // while the outer text says which step failed.
        return Error(std::move(outer), Error(ErrorKind::Damaged, reason.chain()));
    };
    // Checked ahead of the parser, so that wrong bytes are told as a failed read and not as a JSON
    // syntax error.
    if (!text::is_valid_utf8(*bytes)) return fail(damaged(failed_read, Error("stream did not contain valid UTF-8")));
    auto doc = json::parse(*bytes);
    if (!doc) return fail(damaged("Failed to parse presets JSON", doc.error()));
    auto store = PresetStore::from_json(*doc);
    if (!store) return fail(damaged("Failed to parse presets JSON", store.error()));
    return std::move(store->presets);
}

Result<fs::path> move_presets_aside(const fs::path& app_data_dir, std::chrono::system_clock::time_point now) {
    const fs::path path = presets_path(app_data_dir);
    std::error_code ec;
    // symlink_status looks at the entry itself, not at what a link points to, so a link counts as
    // present even when its target is missing.
    if (!fs::exists(fs::symlink_status(path, ec)))
        return fail(Error(ErrorKind::NotFound, fmt::format("There is no {} to move aside", text::quoted(path))));
    // Only a damaged file is moved: a healthy one keeps the user's presets
    // where the list finds them, and a file that cannot be read now (its
    // permissions, a failing drive) is no proof of damage.
    auto loaded = load_presets(app_data_dir);
    if (loaded)
        return fail(ErrorKind::Refused,
                    "{} is not damaged: its presets stay where they are and nothing was moved aside",
                    text::quoted(path));
    if (!loaded.error().is(ErrorKind::Damaged))
        return fail(loaded.error().kind(), "{} was not moved aside: {}", text::quoted(path), loaded.error().chain());
    // The new name stays in the same directory, so the rename does not cross file systems. The
    // time in it goes down to the second: two moves within one second get the same name, and the
    // check below stops the second.
    const fs::path kept =
        path.parent_path() / (path.filename().string() + ".damaged-" + timestamp::format_local(now, "%Y%m%d-%H%M%S"));
    // A rename may silently replace an existing file, as it does on POSIX systems, which would
    // lose a copy kept earlier.
    if (fs::exists(kept, ec))
        return fail(ErrorKind::Refused, "Cannot move {} aside: {} exists", text::quoted(path), text::quoted(kept));
    fs::rename(path, kept, ec);
    if (ec) return fail(kind_of(ec), "Cannot move {} aside: {}", text::quoted(path), ec.message());
    return kept;
}

Status save_presets(const fs::path& app_data_dir, const std::vector<WorkflowPreset>& presets) {
    const fs::path path = presets_path(app_data_dir);
    std::string text;
    try {
        // The text is complete before the file is touched, so a preset that cannot be serialised
        // leaves the stored list as it was. The exception becomes an ordinary error here, as
        // callers expect a Status.
        text = presets_file_text(presets);
    } catch (const std::exception& e) {
        return fail(Error("Failed to serialize presets", Error(e.what())));
    }
    auto written = atomic_file::replace_file(path, text);
    if (!written)
        return fail(written.error().context(fmt::format("Failed to write presets to {}", text::quoted(path))));
    return ok();
}

Result<WorkflowPreset> create_preset(const fs::path& app_data_dir, WorkflowPreset preset) {
    auto presets = KTRY(load_presets(app_data_dir));
    if (preset.id.empty()) preset.id = text::random_uuid();
    // Read once, so that a new preset has equal created and updated times; whatever times the
    // caller put in are overwritten.
    const std::string now = timestamp::rfc3339_utc_now();
    preset.created_at = now;
    preset.updated_at = now;
    // Stored as a copy, because the preset is also the answer. An id given by the caller is not
    // compared with those in the list.
    presets.push_back(preset);
    KTRY(save_presets(app_data_dir, presets));
    return preset;
}

Result<WorkflowPreset> update_preset(const fs::path& app_data_dir, WorkflowPreset preset) {
    auto presets = KTRY(load_presets(app_data_dir));
    auto it = std::find_if(presets.begin(), presets.end(), [&](const WorkflowPreset& p) { return p.id == preset.id; });
    if (it == presets.end()) return fail(ErrorKind::NotFound, "Preset not found: {}", preset.id);
    // Must come before the assignment below, which overwrites the stored time. Everything else is
    // taken from the caller's preset as it is, so a field left at its default replaces the stored
    // value.
    preset.created_at = it->created_at;
    preset.updated_at = timestamp::rfc3339_utc_now();
    *it = preset;
    KTRY(save_presets(app_data_dir, presets));
    return preset;
}

Status delete_preset(const fs::path& app_data_dir, std::string_view id) {
    auto presets = KTRY(load_presets(app_data_dir));
    const auto removed = std::erase_if(presets, [&](const WorkflowPreset& p) { return p.id == id; });
    // Returns before the save, so an unknown id leaves the file unwritten.
    if (removed == 0) return fail(ErrorKind::NotFound, "Preset not found: {}", id);
    return save_presets(app_data_dir, presets);
}

// Only builds the list and saves nothing. The ids are fixed and stay the same from call to call;
// the times do not, but all presets of one call share them.
std::vector<WorkflowPreset> builtin_presets() {
    const std::string now = timestamp::rfc3339_utc_now();
    std::vector<WorkflowPreset> out;
    // The three flags are, in order, source_verify, generate_mhl and cascade. They are plain
    // bools, so the compiler would not notice two of them swapped.
    out.push_back(builtin("builtin-paranoid", "Paranoid (Full Verify)",
                          "Maximum safety: source hash + copy + post-verify + MHL seal. Use for "
                          "critical footage.",
                          {"XXH64", "SHA256"}, true, true, false, 4194304, 3, now));
    // Twice the default buffer (8388608 bytes, 8 MiB, against 4 MiB) and 1 retry in place of 3.
    // The copy is still verified afterwards, as builtin sets post_verify.
    out.push_back(builtin("builtin-fast", "Fast Copy (XXH64 Only)",
                          "Speed-optimized: skip source verify, use fastest hash only. Good for "
                          "review copies.",
                          {"XXH64"}, false, false, false, 8388608, 1, now));
    // Has the same options as the paranoid preset except for cascade, which is on.
    out.push_back(builtin("builtin-cascade", "Cascade (SSD First)",
                          "Copy to fast SSD first, then cascade to shuttle drives. Frees source "
                          "card sooner.",
                          {"XXH64", "SHA256"}, true, true, true, 4194304, 3, now));
    return out;
}

}  // namespace korvel::preset
