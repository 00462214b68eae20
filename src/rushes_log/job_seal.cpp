/*
 * Decides whether the ASC MHL history on a destination bears out that a job sealed its files
 * there. destination_sealed_by_job searches the chain through sealed_line, which checks each
 * manifest's digest, parses it, compares its creation date with the job's and then applies one of
 * the two lists_all tests. recorded_seal_stands instead starts from a generation already on record
 * and asks whether the drive contradicts it, so a missing chain means no in the first and yes in
 * the second. The two date parsers turn their texts into UTC seconds, so that both sides of the
 * date test compare directly.
 */
#include "rushes_log/job_seal.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

#include "files/atomic_file.hpp"
#include "mhl/format.hpp"
#include "mhl/history.hpp"
#include "mhl/reader.hpp"

namespace korvel::rushes_log {

namespace fs = std::filesystem;

namespace {

// Reads `count` decimal digits at `pos`; advances `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
    // `pos` moves only on success. Signs and blanks are refused, and the callers' counts of 2 and
    // 4 cannot overflow an int.
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

struct Fields {
    int year, month, day, hour, minute, second;
};

// "YYYY-MM-DD?HH:MM:SS" with `separators` allowed between date and time.
std::optional<Fields> date_time(std::string_view text, std::size_t& pos, std::string_view separators) {
    Fields f{};
    auto y = digits(text, pos, 4);
    if (!y || !expect(text, pos, '-')) return std::nullopt;
    auto mo = digits(text, pos, 2);
    if (!mo || !expect(text, pos, '-')) return std::nullopt;
    auto d = digits(text, pos, 2);
    // The separator is whichever single character the caller allows: a blank for the database's
    // form, "T", "t" or a blank for RFC 3339. On success `pos` stands just after the seconds, and
    // the caller judges what follows.
    if (!d || pos >= text.size() || separators.find(text[pos]) == std::string_view::npos) return std::nullopt;
    ++pos;
    auto h = digits(text, pos, 2);
    if (!h || !expect(text, pos, ':')) return std::nullopt;
    auto mi = digits(text, pos, 2);
    if (!mi || !expect(text, pos, ':')) return std::nullopt;
    auto s = digits(text, pos, 2);
    if (!s) return std::nullopt;
    f = Fields{*y, *mo, *d, *h, *mi, *s};
    // Second 60 is let through for leap seconds; timegm carries it over, so 23:59:60 becomes
    // midnight of the next day.
    if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31 || f.hour > 23 || f.minute > 59 || f.second > 60)
        return std::nullopt;
    return f;
}

// timegm reads the fields as UTC, where mktime would apply the machine's time zone. tm counts
// years from 1900 and months from 0: May 2024 is 124 and 4.
std::time_t to_epoch(const Fields& f) {
    std::tm tm{};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    return ::timegm(&tm);
}

// The name comes from the chain file and is joined to the history folder. A name with "../" would
// lead out of that folder, and an absolute one would replace it altogether in the path join.
bool plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Whether the chain line's manifest is the one it recorded.
bool line_matches(const std::string& bytes, const mhl::MhlChainEntry& line) {
    // Any format other than SHA256 is compared as a C4 ID, by exact text because its letters are
    // case-sensitive.
    if (line.format == mhl::HashFormat::SHA256) return mhl::same_digest(line.format, mhl::sha256_hex(bytes), line.hash);
    return mhl::c4_id(bytes) == line.hash;
}

// An entry without digests does not count as listed. Further files in the manifest do no harm, and
// an empty `files` passes.
bool lists_all(const mhl::reader::MhlManifest& manifest, const std::set<std::string>& files) {
    std::set<std::string> listed;
    for (const auto& f : manifest.files)
        if (!f.digests.empty()) listed.insert(f.path);
    for (const std::string& f : files)
        if (!listed.contains(f)) return false;
    return true;
}

bool lists_all(const mhl::reader::MhlManifest& manifest,
               const std::map<std::string, std::vector<RecordedDigest>>& files) {
    // The pointers lead into `manifest.files`, which outlives this map. If a path occurs twice,
    // the later entry with digests is the one compared.
    std::map<std::string, const mhl::reader::ManifestFileEntry*> listed;
    for (const auto& f : manifest.files)
        if (!f.digests.empty()) listed[f.path] = &f;
    for (const auto& [path, recorded] : files) {
        const auto it = listed.find(path);
        if (it == listed.end()) return false;
        // Sharing no format proves nothing, so it counts as a failure. With xxh64 and md5 recorded
        // and only xxh64 in the manifest, an equal xxh64 is enough; a manifest with only sha256
        // fails, as does a file with no recorded digest. One differing digest fails the whole
        // manifest, even when another format agrees.
        bool compared = false;
        for (const RecordedDigest& d : recorded) {
            const auto digest = it->second->digests.find(d.format);
            if (digest == it->second->digests.end()) continue;
            if (!mhl::same_digest(d.format, digest->second.value, d.hex)) return false;
            compared = true;
        }
        if (!compared) return false;
    }
    return true;
}

// The newest line of the chain under `root` whose manifest is intact, was
// made no earlier than `job_created` and passes `lists`.
template <class Lists>
bool sealed_line(const fs::path& root, std::time_t job_created, const Lists& lists) {
    const fs::path dir = root / mhl::HISTORY_DIR_NAME;
    const fs::path chain_path = dir / mhl::CHAIN_FILE_NAME;
    std::error_code ec;
    if (!fs::is_regular_file(chain_path, ec)) return false;
    auto chain = mhl::reader::parse_chain_file(chain_path);
    if (!chain) return false;

    // Newest line first: a job's own generation is as a rule the last one.
    for (auto line = chain->rbegin(); line != chain->rend(); ++line) {
        // A line that fails any test is skipped, not fatal: an older generation may still meet
        // them all. The digest is checked before the parse, so only bytes the chain vouches for
        // are read as a manifest.
        if (!plain_file_name(line->path)) continue;
        auto bytes = atomic_file::read_file(dir / line->path);
        if (!bytes || !line_matches(*bytes, *line)) continue;
        auto manifest = mhl::reader::parse_manifest_xml(*bytes);
        if (!manifest) continue;
        const auto created = parse_rfc3339(manifest->creation_date);
        // Equal seconds pass, because both times are cut to whole seconds: a manifest made at
        // 10:00:00.9 counts as 10:00:00 and still suits a job created at 10:00:00.
        if (!created || *created < job_created) continue;
        if (lists(*manifest)) return true;
    }
    return false;
}

}  // namespace

std::optional<std::time_t> parse_sqlite_utc(std::string_view text) {
    std::size_t pos = 0;
    auto f = date_time(text, pos, " ");
    // The text must end with the seconds; a fraction or a "Z" after them is refused.
    if (!f || pos != text.size()) return std::nullopt;
    return to_epoch(*f);
}

std::optional<std::time_t> parse_rfc3339(std::string_view text) {
    std::size_t pos = 0;
    auto f = date_time(text, pos, "Tt ");
    if (!f) return std::nullopt;
    // The fraction is checked but dropped, never rounded up; a dot without a digit after it is
    // refused.
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
        if (pos == start) return std::nullopt;
    }
    if (pos >= text.size()) return std::nullopt;
    long offset = 0;
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        auto oh = digits(text, pos, 2);
        if (!oh || !expect(text, pos, ':')) return std::nullopt;
        auto om = digits(text, pos, 2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        // "+02:00" gives 7200 and "-05:30" gives -19800. The offset is what local time is ahead of
        // UTC, so it is subtracted below: 10:00:00+02:00 is 08:00:00 UTC.
        offset = sign * (*oh * 3600L + *om * 60L);
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    return to_epoch(*f) - offset;
}

bool recorded_seal_stands(const fs::path& root, std::string_view manifest_name, std::string_view manifest_digest) {
    const fs::path dir = root / mhl::HISTORY_DIR_NAME;
    const fs::path chain_path = dir / mhl::CHAIN_FILE_NAME;
    std::error_code ec;
    // No chain file says nothing against the record, so it stands; a chain that exists but does
    // not parse does not let it stand.
    if (!fs::is_regular_file(chain_path, ec)) return true;
    auto chain = mhl::reader::parse_chain_file(chain_path);
    if (!chain) return false;
    // The first line with this name decides; later lines of the same name are not consulted.
    const auto line = std::find_if(chain->begin(), chain->end(),
                                   [&](const mhl::MhlChainEntry& e) { return e.path == manifest_name; });
    if (line == chain->end()) return true;
    if (!plain_file_name(line->path) || !mhl::same_digest(line->format, line->hash, manifest_digest)) return false;
    // Once the chain lists the generation, its manifest must be readable and match: a listed but
    // missing manifest answers no.
    auto bytes = atomic_file::read_file(dir / line->path);
    return bytes && line_matches(*bytes, *line);
}

// The type of `files` picks the lists_all overload: this one compares paths alone, the next one
// digests as well.
bool destination_sealed_by_job(const fs::path& root, std::time_t job_created, const std::set<std::string>& files) {
    return sealed_line(root, job_created, [&](const mhl::reader::MhlManifest& m) { return lists_all(m, files); });
}

bool destination_sealed_by_job(const fs::path& root, std::time_t job_created,
                               const std::map<std::string, std::vector<RecordedDigest>>& files) {
    return sealed_line(root, job_created, [&](const mhl::reader::MhlManifest& m) { return lists_all(m, files); });
}

}  // namespace korvel::rushes_log
