/*
 * Turns the records of a verification run into JSON and reads a run's options from JSON. The
 * report's to_json calls the ones of its summary, chain results and issues, so each record alone
 * decides its keys. MhlVerifySummary::start leaves `success` false and computed_success only
 * returns a verdict, so the caller has to store that verdict before to_json, which writes the flag
 * as it stands.
 */
#include "mhl/verify_records.hpp"

#include <utility>

#include "util/text.hpp"

namespace korvel::mhl::verifier {
namespace {

// A present value, or null.
template <class T>
json::OJson or_null(const std::optional<T>& v) {
    // Only absence becomes null: a present 0 or empty string is written as that value, so a caller
    // wanting null must leave the optional empty.
    return v ? json::OJson(*v) : json::OJson(nullptr);
}

}  // namespace

std::string_view issue_kind_text(IssueKind kind) {
    switch (kind) {
        case IssueKind::ChainMismatch: return "chainMismatch";
        case IssueKind::ChainError: return "chainError";
        case IssueKind::UnsafePath: return "unsafePath";
        case IssueKind::Missing: return "missing";
        case IssueKind::ReadError: return "readError";
        case IssueKind::HashMismatch: return "hashMismatch";
        case IssueKind::NotInHistory: return "notInHistory";
    }
    // Reached only by a value outside the enumerators. With no default case above, compilers can
    // warn about a new kind that lacks its text.
    return "readError";
}

json::OJson MhlVerifyIssue::to_json() const {
    json::OJson j = json::OJson::object();
    j["kind"] = issue_kind_text(kind);
    j["message"] = message;
    j["generation"] = or_null(generation);
    j["relPath"] = or_null(rel_path);
    j["manifestPath"] = or_null(manifest_path);
    // The enum needs its display name, so or_null, which converts the held value directly, does
    // not fit here.
    j["algorithm"] = algorithm ? json::OJson(display_name(*algorithm)) : json::OJson(nullptr);
    j["expected"] = or_null(expected);
    j["actual"] = or_null(actual);
    return j;
}

json::OJson MhlChainCheckResult::to_json() const {
    json::OJson j = json::OJson::object();
    j["generation"] = generation;
    j["manifestPath"] = manifest_path;
    j["expectedHash"] = expected_hash;
    j["actualHash"] = or_null(actual_hash);
    j["valid"] = valid;
    j["error"] = or_null(error);
    return j;
}

MhlVerifySummary MhlVerifySummary::start(const std::filesystem::path& path, std::string mode, bool chain_only) {
    MhlVerifySummary s;
    s.path = text::path_text(path);
    s.mode = std::move(mode);
    s.chain_only = chain_only;
    return s;
}

// Looks at the counts alone, so an issue appended without raising one leaves the verdict true.
// With 9 passed and 1 missing it is false; with nothing checked and no problem counted it is true.
bool MhlVerifySummary::computed_success() const {
    return failed == 0 && missing == 0 && errors == 0 && not_in_history == 0 && chain_invalid == 0;
}

json::OJson MhlVerifySummary::to_json() const {
    json::OJson j = json::OJson::object();
    j["path"] = path;
    j["mode"] = mode;
    j["success"] = success;
    j["chainOnly"] = chain_only;
    j["chainEntries"] = chain_entries;
    j["chainValid"] = chain_valid;
    j["chainInvalid"] = chain_invalid;
    j["totalFiles"] = total_files;
    j["passed"] = passed;
    j["failed"] = failed;
    j["missing"] = missing;
    j["errors"] = errors;
    j["notInHistory"] = not_in_history;
    j["verifiedGenerations"] = verified_generations;
    j["durationSecs"] = duration_secs;
    return j;
}

json::OJson MhlVerifyReport::to_json() const {
    json::OJson j = json::OJson::object();
    j["summary"] = summary.to_json();
    // Set before the loop so that an empty list is written as [] and the key stays present.
    j["chainResults"] = json::OJson::array();
    for (const auto& r : chain_results) j["chainResults"].push_back(r.to_json());
    j["issues"] = json::OJson::array();
    for (const auto& i : issues) j["issues"].push_back(i.to_json());
    return j;
}

Result<MhlVerifyOptions> MhlVerifyOptions::from_json(const json::Json& v) {
    MhlVerifyOptions o;
    if (v.is_array()) {
        // Checked before any element is read, so an overlong array fails whatever it holds.
        if (v.size() > 3)
            return fail(json::invalid_value(v, "fewer elements in array")
                            .context(json::invalid_length(v.size(), "fewer elements in array").message()));
        // Positions past the end keep their defaults: [true] sets only `chain_only`, and []
        // changes nothing.
        if (v.size() > 0) o.chain_only = KTRY(json::read<bool>(v[0]));
        if (v.size() > 1) o.verify_all_generations = KTRY(json::read<bool>(v[1]));
        if (v.size() > 2) o.generation = KTRY(json::read<std::optional<std::uint32_t>>(v[2]));
        return o;
    }
    const json::Fields f = KTRY(json::Fields::of(v, "struct MhlVerifyOptions"));
    o.chain_only = KTRY(f.opt<bool>("chainOnly", false));
    o.verify_all_generations = KTRY(f.opt<bool>("verifyAllGenerations", false));
    o.generation = KTRY(f.maybe<std::uint32_t>("generation"));
    return o;
}

}  // namespace korvel::mhl::verifier
