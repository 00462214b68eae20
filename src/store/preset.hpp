// Workflow presets: named, reusable sets of offload options, kept in
// "presets.json" ({"presets": [...]}, pretty JSON, two-space indent) in the
// application data directory. Every operation reads the whole file afresh and
// rewrites it whole (atomically); nothing is held between calls, and callers
// serialise the read-modify-write cycles (the commands run one at a time).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/proxy_config.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel::preset {

// "XXH64", "SHA256", in this order.
std::vector<std::string> default_algorithms();

struct WorkflowPreset {
    std::string id;  // may be empty in a preset still to be created
    std::string name;
    std::string description;
    std::vector<std::string> hash_algorithms = default_algorithms();  // names, unvalidated
    bool generate_proxies = false;
    proxy::ProxyConfig proxy_config;  // H264, 1920, burn-in, 24
    bool auto_export_report = false;
    bool source_verify = true;
    bool post_verify = true;
    bool generate_mhl = true;
    std::uint64_t buffer_size = 4194304;
    std::uint32_t max_retries = 3;
    bool cascade = false;
    std::vector<std::string> default_dest_paths;
    std::string created_at;  // RFC 3339 UTC, set by the store
    std::string updated_at;

    // Keys in the order of the fields above, camelCase.
    json::OJson to_json() const;
    // `id` and then `name` are required; every other key takes the default
    // above when missing; unknown keys are skipped.
    static Result<WorkflowPreset> from_json(const json::Json& value);
    bool operator==(const WorkflowPreset&) const = default;
};

// The root object of "presets.json".
struct PresetStore {
    std::vector<WorkflowPreset> presets;  // file order

    json::OJson to_json() const;
    // `presets` is required.
    static Result<PresetStore> from_json(const json::Json& value);
};

// The presets in file order; no file gives an empty list (and creates none).
// Errors: "Failed to read presets from {}" (quoted path), "Failed to parse
// presets JSON" (the reader's message, with line and column, as the cause);
// a file that can be read but holds no preset list fails with
// ErrorKind::Damaged.
Result<std::vector<WorkflowPreset>> load_presets(const std::filesystem::path& app_data_dir);

// Renames a damaged "presets.json" (load_presets fails with
// ErrorKind::Damaged: no preset list, or not a regular file) to
// "presets.json.damaged-%Y%m%d-%H%M%S" (local time of `now`) beside it, so
// that it is kept while the store starts again from the built-in presets;
// gives the new name. A file that loads is refused ("{} is not damaged: ...",
// ErrorKind::Refused) and one that cannot be read for another reason keeps
// that reason's kind; neither is moved. No file: ErrorKind::NotFound.
Result<std::filesystem::path> move_presets_aside(const std::filesystem::path& app_data_dir,
                                                 std::chrono::system_clock::time_point now);

// Writes the list as the whole file. Errors: "Failed to serialize presets",
// "Failed to write presets to {}".
Status save_presets(const std::filesystem::path& app_data_dir, const std::vector<WorkflowPreset>& presets);

// Appends the preset; an empty id becomes a random UUID, and both times are
// set to now. Answers the preset as stored.
Result<WorkflowPreset> create_preset(const std::filesystem::path& app_data_dir, WorkflowPreset preset);

// Replaces the first stored preset with the same id, keeping its `createdAt`
// and setting `updatedAt` to now. Error "Preset not found: {}".
Result<WorkflowPreset> update_preset(const std::filesystem::path& app_data_dir, WorkflowPreset preset);

// Removes every stored preset with the id. Error "Preset not found: {}".
Status delete_preset(const std::filesystem::path& app_data_dir, std::string_view id);

// The three built-in presets (paranoid, fast, cascade), stamped now.
std::vector<WorkflowPreset> builtin_presets();

// The text save_presets writes for the list.
std::string presets_file_text(const std::vector<WorkflowPreset>& presets);

}  // namespace korvel::preset
