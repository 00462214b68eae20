/*
 * Converts an offload job's configuration to and from JSON and brings it into its normal form.
 * Writing goes from to_json_text through to_json, and reading from from_json_text through
 * from_json, which ends in normalize_config. The two directions share their key names and the
 * action texts, so a change to either has to be made on both sides. A failure at any step returns
 * early through KTRY, so a caller gets a whole result or an error.
 */
#include "workflow/offload_config.hpp"

#include <algorithm>

#include "files/source_paths.hpp"
#include "util/text.hpp"

namespace korvel::workflow {

namespace fs = std::filesystem;
using hash_engine::HashAlgorithm;
using json::Json;
using json::OJson;

namespace {

constexpr const char* kInvalidPathText = "path contains invalid UTF-8 characters";

// JSON text has to be UTF-8 while a native path may hold other bytes, so such a path is refused
// here rather than stored altered.
Result<std::string> utf8_path(const fs::path& p) {
    if (!text::is_valid_utf8(p.native())) return fail(ErrorKind::Refused, kInvalidPathText);
    return p.native();
}

Result<fs::path> read_path(const json::Fields& f, std::string_view key) {
    return fs::path(KTRY(f.req<std::string>(key)));
}

}  // namespace

std::string_view to_string(ConflictAction action) {
    switch (action) {
        case ConflictAction::Skip: return "skip";
        case ConflictAction::Overwrite: return "overwrite";
        case ConflictAction::KeepBoth: return "keepBoth";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn when a new action lacks a case.
    return "skip";
}

Result<ConflictAction> read_conflict_action(const Json& v) {
    // The type check has to come first, since get_ref throws on a value that is not a string.
    if (!v.is_string()) return fail(json::invalid_type(v, "enum ConflictAction"));
    const auto& s = v.get_ref<const std::string&>();
    if (s == "skip") return ConflictAction::Skip;
    if (s == "overwrite") return ConflictAction::Overwrite;
    if (s == "keepBoth") return ConflictAction::KeepBoth;
    return fail(json::unknown_variant(s, {"skip", "overwrite", "keepBoth"}));
}

std::vector<HashAlgorithm> default_hash_algorithms() { return {HashAlgorithm::XXH64, HashAlgorithm::SHA256}; }

// Every algorithm but SHA256 counts as standard, so one newly added to the enum does too until it
// is excluded here.
bool is_mhl_standard(HashAlgorithm algorithm) { return algorithm != HashAlgorithm::SHA256; }

void normalize_config(OffloadConfig& config) {
    config.source_path = source_paths::normalize_root(config.source_path);
    for (auto& dest : config.dest_paths) dest = source_paths::normalize_root(dest);
    // Has to run before the MHL check: none_of is true for an empty list, which would then end up
    // as XXH64 alone, without SHA256.
    if (config.hash_algorithms.empty()) config.hash_algorithms = default_hash_algorithms();
    // With MHL on, {SHA256} becomes {XXH64, SHA256}, while {SHA256, XXH64} keeps its order; with
    // MHL off, {SHA256} stays as it is.
    if (config.generate_mhl &&
        std::none_of(config.hash_algorithms.begin(), config.hash_algorithms.end(), is_mhl_standard))
        config.hash_algorithms.insert(config.hash_algorithms.begin(), HashAlgorithm::XXH64);
}

Result<OJson> OffloadConfig::to_json() const {
    OJson j = OJson::object();
    j["job_id"] = job_id;
    j["job_name"] = job_name;
    j["source_path"] = KTRY(utf8_path(source_path));
    OJson dests = OJson::array();
    for (const auto& d : dest_paths) dests.push_back(KTRY(utf8_path(d)));
    j["dest_paths"] = std::move(dests);
    OJson algos = OJson::array();
    for (auto a : hash_algorithms) algos.push_back(hash_engine::name(a));
    j["hash_algorithms"] = std::move(algos);
    j["buffer_size"] = buffer_size;
    j["source_verify"] = source_verify;
    j["post_verify"] = post_verify;
    j["generate_mhl"] = generate_mhl;
    j["max_retries"] = max_retries;
    j["cascade"] = cascade;
    OJson resolutions = OJson::object();
    // The map iterates in key order, so equal decisions are written in the same order.
    for (const auto& [key, action] : conflict_resolutions) resolutions[key] = to_string(action);
    j["conflict_resolutions"] = std::move(resolutions);
    j["app_data_dir"] = KTRY(utf8_path(app_data_dir));
    j["generate_proxies"] = generate_proxies;
    j["proxy_config"] = proxy_config.to_json();
    // The stored configuration never carries the secret: the cloud step reads
    // it from the credential store.
    cloud_sync::CloudConfig cloud = cloud_config;
    // Clears a copy, so the configuration in memory keeps its secret; one read back from this text
    // compares unequal if the secret was set.
    cloud.provider.secret().clear();
    j["cloud_config"] = cloud.to_json();
    return j;
}

Result<std::string> OffloadConfig::to_json_text() const { return json::dump(KTRY(to_json())); }

Result<OffloadConfig> OffloadConfig::from_json(const Json& value) {
    const json::Fields f = KTRY(json::Fields::of(value, "struct OffloadConfig"));
    OffloadConfig c;
    c.job_id = KTRY(f.req<std::string>("job_id"));
    c.job_name = KTRY(f.req<std::string>("job_name"));
    c.source_path = KTRY(read_path(f, "source_path"));
    for (auto& d : KTRY(f.req<std::vector<std::string>>("dest_paths"))) c.dest_paths.emplace_back(std::move(d));
    c.hash_algorithms = KTRY(f.req<std::vector<HashAlgorithm>>("hash_algorithms"));
    c.buffer_size = KTRY(f.req<std::uint64_t>("buffer_size"));
    c.source_verify = KTRY(f.req<bool>("source_verify"));
    c.post_verify = KTRY(f.req<bool>("post_verify"));
    c.generate_mhl = KTRY(f.req<bool>("generate_mhl"));
    c.max_retries = KTRY(f.req<std::uint32_t>("max_retries"));
    // From here on a missing key takes its default instead of failing, so a stored configuration
    // without these keys can still be read.
    c.cascade = KTRY(f.opt<bool>("cascade", false));
    using Resolutions = std::map<std::string, ConflictAction>;
    c.conflict_resolutions = KTRY(f.opt<Resolutions>("conflict_resolutions", Resolutions{}));
    c.app_data_dir = fs::path(KTRY(f.opt<std::string>("app_data_dir", "")));
    c.generate_proxies = KTRY(f.opt<bool>("generate_proxies", false));
    c.proxy_config = KTRY(f.opt<camera::transcode::ProxyConfig>("proxy_config", camera::transcode::ProxyConfig{}));
    c.cloud_config = KTRY(f.opt<cloud_sync::CloudConfig>("cloud_config", cloud_sync::CloudConfig::defaults()));
    // Comes last because it needs the roots, the algorithms and generate_mhl already read.
    normalize_config(c);
    return c;
}

Result<OffloadConfig> OffloadConfig::from_json_text(std::string_view text) {
    const Json j = KTRY(json::parse(text));
    return from_json(j);
}

}  // namespace korvel::workflow
