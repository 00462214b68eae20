#include "mhl/verifier.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>

#include <fmt/format.h>

#include "files/atomic_file.hpp"
#include "files/folder_walk.hpp"
#include "hash/algorithm.hpp"
#include "hash/input_file.hpp"
#include "hash/openssl_digest.hpp"
#include "hash/read_pass.hpp"
#include "mhl/history.hpp"
#include "mhl/ignore_rules.hpp"
#include "mhl/lineage.hpp"
#include "mhl/reader.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace korvel::mhl::verifier {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kReadBuffer = 4u << 20;  // 4 MiB
constexpr const char* kLogTarget = "korvel::mhl";

std::string ptext(const fs::path& p) { return text::path_text(p); }

bool exists_following_links(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

// ---------------------------------------------------------------- hashing

// Feeds the formats the hash engine's hasher does not offer (SHA-1, and
// SHA-512 for C4 IDs) from the same read pass, with the engine's OpenSSL
// digests.
class ExtraDigests final : public hash_engine::PassSink {
public:
    Status add(HashFormat f) {
        const bool c4 = f == HashFormat::C4;
        auto digest = hash_engine::OpenSslDigest::start(c4 ? hash_engine::OpenSslAlgorithm::SHA512
                                                           : hash_engine::OpenSslAlgorithm::SHA1,
                                                        c4 ? "SHA-512" : "SHA-1");
        if (!digest) return fail(std::move(digest).error().context("Cannot start a digest"));
        states_.emplace_back(f, std::move(*digest));
        return ok();
    }
    bool empty() const { return states_.empty(); }

    Status consume(std::span<const std::byte> chunk) override {
        for (auto& [f, digest] : states_)
            if (Status st = digest.update(chunk); !st)
                return fail(std::move(st).error().context("Digest update failed"));
        return ok();
    }
    void finish() override {}

    Status collect(std::map<HashFormat, std::string>& out) {
        for (auto& [f, digest] : states_) {
            if (f != HashFormat::C4) {
                auto hex = digest.finish_hex();
                if (!hex) return fail(std::move(hex).error().context("Digest failed"));
                out[f] = std::move(*hex);
                continue;
            }
            auto bytes = digest.finish();
            if (!bytes) return fail(std::move(bytes).error().context("Digest failed"));
            unsigned char sha512[64];
            std::copy(bytes->begin(), bytes->begin() + 64, sha512);
            out[f] = c4_from_sha512(sha512);
        }
        return ok();
    }

private:
    std::vector<std::pair<HashFormat, hash_engine::OpenSslDigest>> states_;
};

// ---------------------------------------------------------------- paths

// The retained names of a listed path, or the reason it is unsafe.
std::expected<fs::path, std::string> safe_relative(std::string_view listed) {
    if (listed.starts_with('/')) return std::unexpected(fmt::format("Manifest path must be relative: {}", listed));
    fs::path out;
    bool any = false;
    std::size_t start = 0;
    while (start <= listed.size()) {
        const std::size_t slash = std::min(listed.find('/', start), listed.size());
        const std::string_view c = listed.substr(start, slash - start);
        start = slash + 1;
        if (c.empty() || c == ".") continue;
        if (c == "..") return std::unexpected(fmt::format("Manifest path escapes media root: {}", listed));
        out /= std::string(c);
        any = true;
    }
    if (!any) return std::unexpected(std::string("Manifest path is empty"));
    return out;
}

bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// ---------------------------------------------------------------- histories

// Manifest mode: the media root is the manifest's folder, or the folder above
// it when the manifest lies in a history folder.
fs::path media_root_of(const fs::path& manifest) {
    fs::path parent = manifest.parent_path();
    if (parent.filename() == HISTORY_DIR_NAME) parent = parent.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

bool has_mhl_extension(const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext == ".mhl";
}

// One generation of a chain, read once for both checks.
struct Generation {
    MhlChainEntry entry;
    fs::path manifest_path;
    std::optional<std::string> bytes;  // absent when unreadable
    std::optional<Result<reader::MhlManifest>> parsed;

    void parse() {
        if (bytes && !parsed) parsed = reader::parse_manifest_xml(*bytes);
    }
    const reader::MhlManifest* manifest() const { return parsed && *parsed ? &**parsed : nullptr; }
};

// The digests to check one listing against: its references in the history
// (the first original of each format, see mhl/lineage.hpp). A digest
// recorded as "failed" describes what a check found, not what the file
// should be, so it is never a reference itself.
ExpectedFile expected_for(const Lineage& lineage, std::size_t index, const reader::ManifestFileEntry& listing) {
    ExpectedFile x;
    x.listed_path = listing.path;
    const std::map<HashFormat, std::string> refs = lineage.references(index, listing);
    bool had_failed = false;
    for (const auto& [format, digest] : listing.digests) {
        if (const auto it = refs.find(format); it != refs.end()) x.expected[format] = it->second;
        else had_failed = true;
    }
    if (x.expected.empty()) {
        if (had_failed)
            x.nothing_to_check = "its digests are recorded as failed and no earlier generation holds a reference";
        else if (!listing.unknown_formats.empty())
            x.nothing_to_check = fmt::format("the manifest lists only digest formats Korvel cannot check ({})",
                                             fmt::join(listing.unknown_formats, ", "));
        else x.nothing_to_check = "the manifest lists no digest for it";
    }
    return x;
}

struct Run {
    MhlVerifyReport report;
    std::set<std::string> visited;  // canonical roots of histories already verified
};

std::string canonical_key(const fs::path& p) {
    std::error_code ec;
    return fs::weakly_canonical(p, ec).string();
}

void add_chain_result(Run& run, const Generation& g, std::optional<std::string> actual,
                      std::optional<std::string> error, bool valid) {
    run.report.chain_results.push_back(MhlChainCheckResult{g.entry.sequence_nr, ptext(g.manifest_path), g.entry.hash,
                                                           std::move(actual), valid, std::move(error)});
}

// A problem that leaves a history (or part of it) unverified: one chain
// issue, counted as an invalid chain entry of its own.
void add_history_issue(Run& run, std::string message, std::optional<std::uint32_t> generation,
                       const std::string& manifest_path) {
    ++run.report.summary.chain_entries;
    ++run.report.summary.chain_invalid;
    run.report.issues.push_back(MhlVerifyIssue{IssueKind::ChainError, std::move(message), generation, std::nullopt,
                                               manifest_path, std::nullopt, std::nullopt, std::nullopt});
}

void chain_check(Run& run, Generation& g) {
    MhlVerifySummary& s = run.report.summary;
    const HashFormat f = g.entry.format == HashFormat::SHA256 ? HashFormat::SHA256 : HashFormat::C4;
    if (!g.bytes) {
        const std::string message = fmt::format("Failed to read manifest: {}", ptext(g.manifest_path));
        ++s.chain_invalid;
        run.report.issues.push_back(MhlVerifyIssue{IssueKind::ChainError, message, g.entry.sequence_nr, std::nullopt,
                                                   ptext(g.manifest_path), f, g.entry.hash, std::nullopt});
        add_chain_result(run, g, std::nullopt, message, false);
        return;
    }
    const std::string actual = f == HashFormat::C4 ? c4_id(*g.bytes) : sha256_hex(*g.bytes);
    const bool valid = same_digest(f, actual, g.entry.hash);
    if (valid) {
        ++s.chain_valid;
    } else {
        ++s.chain_invalid;
        run.report.issues.push_back(
            MhlVerifyIssue{IssueKind::ChainMismatch,
                           fmt::format("Generation {:04} manifest hash does not match chain reference",
                                       g.entry.sequence_nr),
                           g.entry.sequence_nr, std::nullopt, ptext(g.manifest_path), f, g.entry.hash, actual});
    }
    add_chain_result(run, g, actual, std::nullopt, valid);
}

Status verify_history(Run& run, const fs::path& root, const MhlVerifyOptions& options, bool top,
                      const std::string& prefix);

// A nested history, verified with its parent in its default way. A history
// that cannot be verified at all is one chain issue of the parent's run.
void verify_nested(Run& run, const fs::path& nested, const MhlVerifyOptions& options, const std::string& prefix,
                   std::optional<std::uint32_t> generation, const std::string& manifest_path) {
    if (run.visited.contains(canonical_key(nested))) return;
    MhlVerifyOptions nested_options;
    nested_options.chain_only = options.chain_only;
    if (auto st = verify_history(run, nested, nested_options, false, prefix); !st)
        add_history_issue(run, st.error().top_message(), generation, manifest_path);
}

// A <hashlistreference>: the nested manifest must still have its C4 ID, and
// the nested history is verified with this one.
void check_reference(Run& run, const fs::path& root, const Generation& owner, const reader::ManifestReference& ref,
                     const MhlVerifyOptions& options, const std::string& prefix) {
    MhlVerifySummary& s = run.report.summary;
    ++s.chain_entries;
    Generation g;
    g.entry = MhlChainEntry{ref.path, ref.c4, owner.entry.sequence_nr, HashFormat::C4};
    auto rel = safe_relative(ref.path);
    if (!rel) {
        ++s.chain_invalid;
        const std::string message = fmt::format("Referenced manifest {}: {}", ref.path, rel.error());
        g.manifest_path = ptext(owner.manifest_path);
        run.report.issues.push_back(MhlVerifyIssue{IssueKind::ChainError, message, owner.entry.sequence_nr,
                                                   std::nullopt, ptext(owner.manifest_path), HashFormat::C4, ref.c4,
                                                   std::nullopt});
        add_chain_result(run, g, std::nullopt, message, false);
        return;
    }
    g.manifest_path = root / *rel;
    if (auto b = atomic_file::read_file(g.manifest_path)) g.bytes = std::move(*b);
    chain_check(run, g);

    const fs::path history_dir = g.manifest_path.parent_path();
    if (history_dir.filename() != HISTORY_DIR_NAME) return;
    verify_nested(run, history_dir.parent_path(), options,
                  prefix + rel->parent_path().parent_path().generic_string() + "/", owner.entry.sequence_nr,
                  ptext(g.manifest_path));
}

// Whether a folder named "ascmhl" is a history: it holds a chain file or a
// manifest. An empty folder of that name is not.
bool holds_history(const fs::path& dir) {
    if (exists_following_links(dir / CHAIN_FILE_NAME)) return true;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (has_mhl_extension(it->path())) return true;
    return false;
}

// Histories below `root` that no reference named (a card history added
// after its day folder was last sealed): the folder tree is walked for
// "ascmhl" folders, without following links or entering a history folder,
// and every one found that was not verified yet is verified with this run.
void verify_unreferenced_nested(Run& run, const fs::path& root, const MhlVerifyOptions& options) {
    std::vector<fs::path> found;
    // Folders that may not be read are passed over; any other failure ends
    // the search where it is.
    files::WalkOptions walk_options;
    walk_options.on_failure = [](const files::WalkFailure& f) -> Status {
        if (f.step == files::WalkFailure::Step::ReadType) return ok();
        if (f.step == files::WalkFailure::Step::ListFolder && f.error == std::errc::permission_denied) return ok();
        return fail(kind_of(f.error), f.error.message());
    };
    const Status walked = files::walk(
        root, {},
        [&](const files::WalkEntry& entry) -> Result<files::Visit> {
            if (entry.type != fs::file_type::directory || entry.path.filename() != HISTORY_DIR_NAME)
                return files::Visit::Continue;
            if (entry.depth > 0 && holds_history(entry.path)) found.push_back(entry.path.parent_path());
            return files::Visit::Skip;
        },
        walk_options);
    if (!walked)
        KLOG_WARN(kLogTarget, "Walk for nested histories below {} ended early: {}", text::quoted(root),
                  walked.error().top_message());
    std::sort(found.begin(), found.end());
    for (const fs::path& nested : found)
        verify_nested(run, nested, options, nested.lexically_relative(root).generic_string() + "/", std::nullopt,
                      ptext(nested / HISTORY_DIR_NAME));
}

// The files below `root` that no generation of its history lists (see
// verify_directory), each a `notInHistory` issue. `gens` must all have
// parsed.
void report_unlisted(Run& run, const fs::path& root, const std::vector<Generation>& gens, const std::string& prefix) {
    std::unordered_set<std::string> listed;
    for (const Generation& g : gens)
        for (const reader::ManifestFileEntry& f : g.manifest()->files)
            if (auto rel = safe_relative(f.path)) listed.insert(rel->generic_string());
    const IgnoreRules rules(gens.back().manifest()->ignore_patterns);

    std::vector<std::string> unlisted;
    files::WalkOptions walk_options;
    walk_options.on_failure = [&root](const files::WalkFailure& f) -> Status {
        KLOG_WARN(kLogTarget, "Cannot look through {} for files the history of {} does not list: {}",
                  text::quoted(f.path), text::quoted(root), f.error.message());
        return ok();
    };
    (void)files::walk(
        root, {},
        [&](const files::WalkEntry& entry) -> Result<files::Visit> {
            const bool folder = entry.type == fs::file_type::directory;
            if (rules.ignores(entry.rel_path, folder)) return files::Visit::Skip;
            if (folder)
                return holds_history(entry.path / HISTORY_DIR_NAME) ? files::Visit::Skip : files::Visit::Continue;
            if (!listed.contains(entry.rel_path)) unlisted.push_back(entry.rel_path);
            return files::Visit::Continue;
        },
        walk_options);

    std::sort(unlisted.begin(), unlisted.end());
    for (const std::string& rel : unlisted) {
        const std::string shown = prefix + rel;
        ++run.report.summary.not_in_history;
        run.report.issues.push_back(MhlVerifyIssue{IssueKind::NotInHistory,
                                                   fmt::format("File not in the history: {}", shown), std::nullopt,
                                                   shown, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    }
}

bool only_white_space(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// The chain of the history at `root`, in document order; empty when the
// chain file holds only white space.
Result<std::vector<MhlChainEntry>> read_history_chain(const fs::path& root) {
    const fs::path history_dir = root / HISTORY_DIR_NAME;
    if (!exists_following_links(history_dir))
        return fail(ErrorKind::NotFound, "No ascmhl/ directory found in: {}", ptext(root));
    const fs::path chain_path = history_dir / CHAIN_FILE_NAME;
    if (!exists_following_links(chain_path))
        return fail(ErrorKind::NotFound, "No ascmhl_chain.xml found in: {}", ptext(history_dir));
    auto chain_bytes = atomic_file::read_file(chain_path);
    if (!chain_bytes)
        return fail(chain_bytes.error().context(fmt::format("Failed to read chain file: {}", ptext(chain_path))));
    std::vector<MhlChainEntry> chain;
    if (!only_white_space(*chain_bytes)) chain = KTRY(reader::parse_chain_xml(*chain_bytes));
    return chain;
}

// A history whose chain lists nothing: nothing of it can be checked, but
// the histories below it still can.
Status verify_empty_history(Run& run, const fs::path& root, const MhlVerifyOptions& options, bool top) {
    if (top && options.generation)
        return fail(ErrorKind::NotFound, "Generation {} not found in MHL chain", *options.generation);
    const fs::path chain_path = root / HISTORY_DIR_NAME / CHAIN_FILE_NAME;
    add_history_issue(run, fmt::format("Chain file is empty: {}", ptext(chain_path)), std::nullopt, ptext(chain_path));
    if (top) verify_unreferenced_nested(run, root, options);
    return ok();
}

// Which generations' files are checked, and how: every listed path once as
// its newest listing (`Newest`), or each chosen generation's own listing.
struct Selection {
    enum class Choice { Newest, Each };
    Choice choice = Choice::Newest;
    std::vector<std::size_t> chosen;  // chain indexes
};

Result<Selection> select_generations(const std::vector<MhlChainEntry>& chain, const MhlVerifyOptions& options,
                                     bool top) {
    Selection selection;
    if (top && options.generation) {
        for (std::size_t i = 0; i < chain.size(); ++i)
            if (chain[i].sequence_nr == *options.generation) selection.chosen.push_back(i);
        if (selection.chosen.empty())
            return fail(ErrorKind::NotFound, "Generation {} not found in MHL chain", *options.generation);
        selection.choice = Selection::Choice::Each;
    } else {
        for (std::size_t i = 0; i < chain.size(); ++i) selection.chosen.push_back(i);
        if (top && options.verify_all_generations) selection.choice = Selection::Choice::Each;
    }
    return selection;
}

// Every generation of the chain, read, checked against its chain line and
// parsed.
std::vector<Generation> read_generations(Run& run, const fs::path& history_dir,
                                         const std::vector<MhlChainEntry>& chain) {
    std::vector<Generation> gens(chain.size());
    for (std::size_t i = 0; i < chain.size(); ++i) {
        Generation& g = gens[i];
        g.entry = chain[i];
        g.manifest_path = history_dir / chain[i].path;
        // A chain line that names no file of the history folder reads as a
        // manifest that cannot be read.
        if (is_plain_file_name(chain[i].path))
            if (auto b = atomic_file::read_file(g.manifest_path)) g.bytes = std::move(*b);
        chain_check(run, g);
        g.parse();
    }
    return gens;
}

std::vector<const reader::MhlManifest*> manifests_of(const std::vector<Generation>& gens) {
    std::vector<const reader::MhlManifest*> manifests;
    for (const Generation& g : gens) manifests.push_back(g.manifest());
    return manifests;
}

// The history whose files are being checked: its run, its root, how its
// paths are shown, and whether it is the one asked for.
struct Scope {
    Run& run;
    const fs::path& root;
    const MhlVerifyOptions& options;
    bool top;
    const std::string& prefix;
};

// Whether a generation's listing can be used. A manifest that reads but
// does not parse (its chain line may still match) is a chain issue of its
// own, reported once; one that cannot be read is the chain error already
// recorded. Either way the run goes on with the rest.
class UsableGenerations {
public:
    UsableGenerations(Run& run, const std::vector<Generation>& gens) : run_(run), gens_(gens) {}

    bool operator()(std::size_t i) {
        const Generation& g = gens_[i];
        if (g.manifest()) return true;
        if (g.parsed && reported_.insert(i).second)
            add_history_issue(run_,
                              fmt::format("Failed to read manifest: {}: {}", ptext(g.manifest_path),
                                          g.parsed->error().top_message()),
                              g.entry.sequence_nr, ptext(g.manifest_path));
        return false;
    }

private:
    Run& run_;
    const std::vector<Generation>& gens_;
    std::set<std::size_t> reported_;
};

// Checks `files` as generation `g` lists them.
void check_generation_files(const Scope& scope, const Generation& g, std::span<const ExpectedFile> files) {
    MhlVerifySummary& s = scope.run.report.summary;
    if (scope.top) s.verified_generations.push_back(g.entry.sequence_nr);
    verify_manifest_entries(scope.root, ptext(g.manifest_path), g.entry.sequence_nr, files, s, scope.run.report.issues,
                            scope.prefix);
}

// Each chosen generation's own listing, but for paths a later generation
// renamed away.
void verify_each_generation(const Scope& scope, const std::vector<Generation>& gens, const Lineage& lineage,
                            const std::vector<std::size_t>& chosen, UsableGenerations& usable) {
    for (std::size_t i : chosen) {
        if (!usable(i)) continue;
        std::vector<ExpectedFile> files;
        for (const reader::ManifestFileEntry& f : gens[i].manifest()->files)
            if (!lineage.renamed_away(i, f.path)) files.push_back(expected_for(lineage, i, f));
        check_generation_files(scope, gens[i], files);
    }
}

// The newest usable generation listing each path.
std::unordered_map<std::string, std::size_t> newest_listings(const std::vector<Generation>& gens,
                                                             UsableGenerations& usable) {
    std::unordered_map<std::string, std::size_t> newest;
    for (std::size_t i = 0; i < gens.size(); ++i)
        if (usable(i))
            for (const reader::ManifestFileEntry& f : gens[i].manifest()->files) newest[f.path] = i;
    return newest;
}

// The paths generation `i` is the newest listing of, once each, unless a
// later generation renamed them away.
std::vector<ExpectedFile> newest_files_of(const std::vector<Generation>& gens, const Lineage& lineage,
                                          std::unordered_map<std::string, std::size_t>& newest, std::size_t i) {
    std::vector<ExpectedFile> files;
    std::set<std::string> done;
    for (const reader::ManifestFileEntry& f : gens[i].manifest()->files) {
        if (newest[f.path] != i || !done.insert(f.path).second || lineage.renamed_away(i, f.path)) continue;
        files.push_back(expected_for(lineage, i, *lineage.listing(i, f.path)));
    }
    return files;
}

// Every listed path once, as the newest generation listing it lists it,
// unless a later generation renamed it away.
void verify_newest_listings(const Scope& scope, const std::vector<Generation>& gens, const Lineage& lineage,
                            UsableGenerations& usable) {
    std::unordered_map<std::string, std::size_t> newest = newest_listings(gens, usable);
    bool any = false;
    for (std::size_t i = 0; i < gens.size(); ++i) {
        if (!gens[i].manifest()) continue;
        const std::vector<ExpectedFile> files = newest_files_of(gens, lineage, newest, i);
        if (files.empty()) continue;
        any = true;
        check_generation_files(scope, gens[i], files);
    }
    if (scope.top && !any && gens.back().manifest())
        scope.run.report.summary.verified_generations.push_back(gens.back().entry.sequence_nr);
}

// The file checks of the selected generations, then the files no
// generation lists (when every generation parsed).
void verify_history_files(const Scope& scope, const std::vector<Generation>& gens, const Selection& selection) {
    const std::vector<const reader::MhlManifest*> manifests = manifests_of(gens);
    const Lineage lineage(manifests);
    UsableGenerations usable(scope.run, gens);
    if (selection.choice == Selection::Choice::Each)
        verify_each_generation(scope, gens, lineage, selection.chosen, usable);
    else verify_newest_listings(scope, gens, lineage, usable);
    if (std::all_of(gens.begin(), gens.end(), [](const Generation& g) { return g.manifest() != nullptr; }))
        report_unlisted(scope.run, scope.root, gens, scope.prefix);
}

// Nested histories named by the chosen generations (all readable ones when
// only the chain is checked), each reference once.
void check_references(const Scope& scope, const std::vector<Generation>& gens, const std::vector<std::size_t>& chosen) {
    std::set<std::string> seen_refs;
    for (std::size_t i : chosen) {
        const reader::MhlManifest* m = gens[i].manifest();
        if (!m) continue;
        for (const reader::ManifestReference& ref : m->references)
            if (seen_refs.insert(ref.path).second)
                check_reference(scope.run, scope.root, gens[i], ref, scope.options, scope.prefix);
    }
}

Status verify_history(Run& run, const fs::path& root, const MhlVerifyOptions& options, bool top,
                      const std::string& prefix) {
    run.visited.insert(canonical_key(root));
    const std::vector<MhlChainEntry> chain = KTRY(read_history_chain(root));
    if (chain.empty()) return verify_empty_history(run, root, options, top);
    const Selection selection = KTRY(select_generations(chain, options, top));

    run.report.summary.chain_entries += chain.size();
    const std::vector<Generation> gens = read_generations(run, root / HISTORY_DIR_NAME, chain);
    const Scope scope{run, root, options, top, prefix};
    if (!options.chain_only) verify_history_files(scope, gens, selection);
    // Nested histories, named by the generations looked at, then any others
    // below.
    check_references(scope, gens, selection.chosen);
    if (top) verify_unreferenced_nested(run, root, options);
    return ok();
}

}  // namespace

// ---------------------------------------------------------------- checks

Result<std::map<HashFormat, std::string>> hash_file_formats(const fs::path& path, std::span<const HashFormat> formats) {
    hash_engine::HashConfig config;
    config.buffer_size = kReadBuffer;
    ExtraDigests extra;
    for (HashFormat f : formats) {
        if (auto a = engine_algorithm(f)) config.algorithms.push_back(*a);
        else KTRY(extra.add(f));
    }
    hash_engine::InputFile file = KTRY(hash_engine::InputFile::open(path));
    // What proves a file must come from the medium: drop any cached pages.
    ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_DONTNEED);

    hash_engine::PassSink* sinks[] = {&extra};
    const auto sink_span =
        extra.empty() ? std::span<hash_engine::PassSink* const>() : std::span<hash_engine::PassSink* const>(sinks);
    hash_engine::PassResult r = KTRY(hash_engine::read_pass(file, 0, config, hash_engine::TransferControl{}, sink_span,
                                                            hash_engine::SinkFailure::EndsPass));
    std::map<HashFormat, std::string> out;
    for (const hash_engine::HashResult& h : r.hashes) out[format_of(h.algorithm)] = h.hex_digest;
    KTRY(extra.collect(out));
    return out;
}

void verify_manifest_entries(const fs::path& media_root, const std::string& manifest_path,
                             std::optional<std::uint32_t> generation, std::span<const ExpectedFile> files,
                             MhlVerifySummary& s, std::vector<MhlVerifyIssue>& issues, const std::string& rel_prefix) {
    if (generation && *generation == 0) generation.reset();
    s.total_files += files.size();
    for (const ExpectedFile& f : files) {
        const std::string shown = rel_prefix + f.listed_path;
        const auto issue = [&](IssueKind kind, std::string message) {
            issues.push_back(MhlVerifyIssue{kind, std::move(message), generation, shown, manifest_path, std::nullopt,
                                            std::nullopt, std::nullopt});
        };

        auto rel = safe_relative(f.listed_path);
        if (!rel) {
            ++s.errors;
            issue(IssueKind::UnsafePath, rel.error());
            continue;
        }
        const fs::path place = media_root / *rel;
        if (!exists_following_links(place)) {
            ++s.missing;
            issue(IssueKind::Missing, fmt::format("File not found: {}", shown));
            continue;
        }
        // A listed file is never taken as good without a digest to prove it.
        if (f.expected.empty()) {
            ++s.errors;
            issue(IssueKind::ReadError, fmt::format("No digest to check {} against: {}", shown, f.nothing_to_check));
            continue;
        }
        std::vector<HashFormat> formats;
        for (const auto& [format, _] : f.expected) formats.push_back(format);
        auto actual = hash_file_formats(place, formats);
        if (!actual) {
            ++s.errors;
            issue(IssueKind::ReadError, fmt::format("Could not read {}: {}", shown, actual.error().top_message()));
            continue;
        }
        bool differed = false;
        for (const auto& [format, expected] : f.expected) {
            const auto it = actual->find(format);
            const std::string got = it == actual->end() ? std::string() : it->second;
            if (same_digest(format, expected, got)) continue;
            differed = true;
            issues.push_back(MhlVerifyIssue{IssueKind::HashMismatch, fmt::format("Hash mismatch for {}", shown),
                                            generation, shown, manifest_path, format, expected, got});
        }
        if (differed) ++s.failed;
        else ++s.passed;
    }
}

Result<MhlVerifyReport> verify_directory(const fs::path& root, const MhlVerifyOptions& options) {
    Run run;
    run.report.summary = MhlVerifySummary::start(root, "directory", options.chain_only);
    KTRY(verify_history(run, root, options, true, {}));
    return std::move(run.report);
}

Result<MhlVerifyReport> verify_mhl_path(const fs::path& path, const MhlVerifyOptions& options) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return fail(ErrorKind::NotFound, "Path does not exist: {}", ptext(path));
    const auto started = std::chrono::steady_clock::now();

    MhlVerifyReport report;
    if (fs::is_regular_file(st) && has_mhl_extension(path)) {
        report.summary = MhlVerifySummary::start(path, "manifest", options.chain_only);
        const reader::MhlManifest manifest = KTRY(reader::parse_manifest_file(path));
        if (options.chain_only) {
            report.summary.total_files = manifest.files.size();
        } else {
            // A lone manifest has no earlier generation to resolve "failed"
            // digests against.
            const reader::MhlManifest* alone[] = {&manifest};
            const Lineage lineage(alone);
            std::vector<ExpectedFile> files;
            for (const reader::ManifestFileEntry& f : manifest.files) files.push_back(expected_for(lineage, 0, f));
            verify_manifest_entries(media_root_of(path), ptext(path), std::nullopt, files, report.summary,
                                    report.issues);
        }
    } else if (fs::is_directory(st)) {
        report = KTRY(verify_directory(path, options));
    } else {
        return fail(ErrorKind::Refused, "Path must be a directory containing ascmhl/ or a .mhl file: {}", ptext(path));
    }
    report.summary.duration_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    report.summary.success = report.summary.computed_success();
    return report;
}

}  // namespace korvel::mhl::verifier
