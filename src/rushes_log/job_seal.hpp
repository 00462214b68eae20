// Whether a destination carries a job's own sealed hash list: the card may
// only be called safe to format on the strength of a generation that this
// job wrote, never one that an earlier job left on the drive. What a job
// sealed is recorded with it when the generation is made
// (store/seal_records.hpp); the drive is a second witness where it is there
// to ask, and the only one for a job recorded before seals were.
#pragma once

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mhl/format.hpp"

namespace korvel::rushes_log {

// True when the chain "ascmhl/ascmhl_chain.xml" under `root` has a line
// whose manifest still has the digest the line records, whose creation date
// is no earlier than `job_created` (whole seconds, UTC) and which lists every
// relative path in `files`. An unreadable chain or manifest counts as no.
bool destination_sealed_by_job(const std::filesystem::path& root, std::time_t job_created,
                               const std::set<std::string>& files);

// A digest a job recorded for one copy.
struct RecordedDigest {
    mhl::HashFormat format;
    std::string hex;
};

// As above, and each listed file's digests agree with the ones the job
// recorded for it: every format both name is the same digest, and they name
// at least one format in common.
bool destination_sealed_by_job(const std::filesystem::path& root, std::time_t job_created,
                               const std::map<std::string, std::vector<RecordedDigest>>& files);

// Whether the generation a job recorded for `root` (by its manifest's file
// name and C4 ID) still stands. The record is what the job sealed, whether
// or not the drive is there now: a drive that left, came back at another
// folder, or another drive in its place whose chain does not list that
// generation, leaves it standing. Where the chain under `root` lists the
// generation by name, its line must still carry the recorded digest and
// the manifest must still have it; a chain there that cannot be read does
// not let it stand.
bool recorded_seal_stands(const std::filesystem::path& root, std::string_view manifest_name,
                          std::string_view manifest_digest);

// "YYYY-MM-DD HH:MM:SS" (UTC, the database's form) as seconds since the
// epoch; nullopt for any other text.
std::optional<std::time_t> parse_sqlite_utc(std::string_view text);

// An RFC 3339 date and time ("T" or blank between, optional fraction, "Z" or
// a numeric offset) as whole seconds since the epoch; nullopt otherwise.
std::optional<std::time_t> parse_rfc3339(std::string_view text);

}  // namespace korvel::rushes_log
