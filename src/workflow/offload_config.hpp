// The configuration of one offload job.
//
// The command interface builds it when a job is started (or re-run from the
// stored configuration), the engine runs by it, and the job's `jobs` row
// keeps it as compact JSON with snake_case keys in `config_json`.
//
// Building a configuration always ends in `normalize_config`, which puts it
// in the one form every step relies on: destination roots lexically normal
// without a trailing separator, never an empty algorithm list, and an ASC MHL
// format among the algorithms when the job seals its destinations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "camera/transcode.hpp"
#include "hash/algorithm.hpp"
#include "store/cloud_config.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel::workflow {

// The user's decision for a file already present at a destination.
enum class ConflictAction { Skip, Overwrite, KeepBoth };

// "skip", "overwrite", "keepBoth".
std::string_view to_string(ConflictAction action);
// Exactly one of the three texts (case matters); anything else fails naming
// them.
Result<ConflictAction> read_conflict_action(const json::Json& value);

struct OffloadConfig {
    std::string job_id;
    std::string job_name;
    std::filesystem::path source_path;
    std::vector<std::filesystem::path> dest_paths;  // the first is the primary
    std::vector<hash_engine::HashAlgorithm> hash_algorithms;
    std::uint64_t buffer_size = 0;
    bool source_verify = false;
    bool post_verify = false;
    bool generate_mhl = false;
    std::uint32_t max_retries = 0;
    bool cascade = false;
    // Conflict key ("<rel_path>::<destination file>") to the user's decision.
    std::map<std::string, ConflictAction> conflict_resolutions;
    std::filesystem::path app_data_dir;
    bool generate_proxies = false;
    camera::transcode::ProxyConfig proxy_config;
    cloud_sync::CloudConfig cloud_config = cloud_sync::CloudConfig::defaults();

    // The JSON object, keys in declaration order. The cloud provider's secret
    // is written as empty text: the configuration is stored in the clear and
    // the secret lives in the credential store. Fails with "path contains
    // invalid UTF-8 characters" when a path is not UTF-8 text.
    Result<json::OJson> to_json() const;
    // The compact text of to_json(), as stored in `config_json`.
    Result<std::string> to_json_text() const;

    // The first ten keys are required; the rest take their defaults. A key
    // given twice, a wrong type, an unknown algorithm or action, a negative
    // or fractional number fail the read. The result is normalised.
    static Result<OffloadConfig> from_json(const json::Json& value);
    static Result<OffloadConfig> from_json_text(std::string_view text);

    bool operator==(const OffloadConfig&) const = default;
};

// The algorithms a job uses when it names none.
std::vector<hash_engine::HashAlgorithm> default_hash_algorithms();  // XXH64, SHA256

// Whether ASC MHL has a standard hash element for the algorithm (SHA-256
// has none).
bool is_mhl_standard(hash_engine::HashAlgorithm algorithm);

// Puts a freshly built configuration into its one form:
//   - source and destination roots lexically normal, no trailing separator;
//   - an empty algorithm list becomes XXH64 + SHA256;
//   - when MHL sealing is on and no algorithm has a standard ASC MHL element,
//     XXH64 is added (first), so the manifests get a digest other tools can
//     check, computed in the same single read.
void normalize_config(OffloadConfig& config);

}  // namespace korvel::workflow

namespace korvel::json {
template <>
struct Reader<workflow::ConflictAction> {
    static Result<workflow::ConflictAction> read(const Json& v) { return workflow::read_conflict_action(v); }
};
}  // namespace korvel::json
