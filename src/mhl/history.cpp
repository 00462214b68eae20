#include "mhl/history.hpp"

#include <algorithm>
#include <optional>

#include <unistd.h>

#include <fmt/format.h>

#include "files/atomic_file.hpp"
#include "files/ignore.hpp"
#include "mhl/lineage.hpp"
#include "mhl/reader.hpp"
#include "mhl/root_lock.hpp"
#include "mhl/xml_writer.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "version/version.hpp"

namespace korvel::mhl {
namespace fs = std::filesystem;
namespace {

bool exists_following_links(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

std::string history_name(const fs::path& root) {
    fs::path p = root.lexically_normal();
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    const std::string name = fs::path(s).filename().string();
    if (name.empty() || name == "." || name == ".." || name == "/" || !text::is_valid_utf8(name)) return "media";
    return name;
}

std::optional<std::string> host_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    std::string_view s(buf);
    if (!text::is_valid_utf8(s)) return std::nullopt;
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// A manifest path must name a file below the media root plainly: relative,
// no empty, "." or ".." components. Walks only ever produce such paths.
bool is_plain_relative(std::string_view p) {
    if (p.empty() || p.front() == '/') return false;
    std::size_t start = 0;
    while (start <= p.size()) {
        const std::size_t slash = std::min(p.find('/', start), p.size());
        const std::string_view c = p.substr(start, slash - start);
        if (c.empty() || c == "." || c == "..") return false;
        start = slash + 1;
    }
    return true;
}

// A chain line names a manifest inside the history folder by file name.
bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The earlier generations that count as records: the manifests that still
// match their chain lines. A manifest that is gone, unreadable or changed
// since it was chained is no reference for anything; its line stays in the
// chain, where the verifier reports it.
std::vector<std::optional<reader::MhlManifest>> earlier_records(const files::Folder& dir, const fs::path& history_dir,
                                                                const std::vector<MhlChainEntry>& chain) {
    std::vector<std::optional<reader::MhlManifest>> out(chain.size());
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const MhlChainEntry& entry = chain[i];
        if (!is_plain_file_name(entry.path)) continue;
        auto bytes = atomic_file::read_file_at(dir, entry.path, history_dir);
        if (!bytes) continue;
        const std::string actual = entry.format == HashFormat::SHA256 ? sha256_hex(*bytes) : c4_id(*bytes);
        if (!same_digest(entry.format, actual, entry.hash)) continue;
        if (auto manifest = reader::parse_manifest_xml(*bytes)) out[i] = std::move(*manifest);
    }
    return out;
}

// Each file is compared with its first original, as every reader of the
// history will judge it: equal is "verified", different is "failed" (also
// when this transfer overwrote the file on purpose), no record "original".
MhlHashAction action_for(const std::string& path, std::span<const hash_engine::HashResult> results,
                         const Lineage& lineage) {
    const std::map<HashFormat, std::string> refs = lineage.references_after(path);
    bool matched = false;
    bool differed = false;
    for (const hash_engine::HashResult& r : results) {
        const HashFormat f = format_of(r.algorithm);
        const auto ref = refs.find(f);
        if (ref == refs.end()) continue;
        if (same_digest(f, ref->second, r.hex_digest)) matched = true;
        else differed = true;
    }
    if (differed) return MhlHashAction::Failed;
    // Digests in formats never recorded before were taken in the same read
    // as the ones that matched, so they share the verdict.
    return matched ? MhlHashAction::Verified : MhlHashAction::Original;
}

// The ignore patterns a generation records: those of the newest earlier
// generation, so that no reader starts hashing in what an earlier writer
// left out, then the configured ones that list lacks.
std::vector<std::string> carried_ignore_patterns(const std::vector<std::optional<reader::MhlManifest>>& records,
                                                 const std::vector<std::string>& configured) {
    std::vector<std::string> out;
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        if (*it) {
            out = (*it)->ignore_patterns;
            break;
        }
    for (const std::string& p : configured)
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    return out;
}

// Chain lines of the older SHA-256 form become C4 IDs when their manifest
// still has that digest; a line that no longer matches stays as evidence.
void upgrade_legacy_entries(const files::Folder& dir, const fs::path& history_dir, std::vector<MhlChainEntry>& chain) {
    for (MhlChainEntry& e : chain) {
        if (e.format != HashFormat::SHA256 || !is_plain_file_name(e.path)) continue;
        auto bytes = atomic_file::read_file_at(dir, e.path, history_dir);
        if (!bytes || !same_digest(HashFormat::SHA256, sha256_hex(*bytes), e.hash)) continue;
        e.hash = c4_id(*bytes);
        e.format = HashFormat::C4;
    }
}

// The chain file of the history folder held open as `dir`; none when it
// does not exist.
Result<std::optional<std::vector<MhlChainEntry>>> read_chain(const files::Folder& dir, const fs::path& history_dir) {
    if (!dir.stat(CHAIN_FILE_NAME)) return std::optional<std::vector<MhlChainEntry>>();
    const fs::path path = history_dir / CHAIN_FILE_NAME;
    auto bytes = atomic_file::read_file_at(dir, CHAIN_FILE_NAME, history_dir);
    if (!bytes) return fail(bytes.error().context(fmt::format("Failed to read chain file: {}", text::quoted(path))));
    return std::optional(KTRY(reader::parse_chain_xml(*bytes)));
}

}  // namespace

std::string MhlHistory::generation_filename(std::string_view name, std::uint32_t sequence_nr, TimePoint time) {
    return fmt::format("{:04}_{}_{}Z.mhl", sequence_nr, name, timestamp::utc_manifest_stamp(time));
}

MhlConfig MhlConfig::defaults() {
    MhlConfig c;
    c.creator.tool_name = "Korvel";
    c.creator.tool_version = version::VersionInfo::current().full_string;
    c.creator.hostname = host_name();
    c.ignore_patterns = files::default_ignore_patterns();
    return c;
}

HashFormat format_of(hash_engine::HashAlgorithm a) {
    using A = hash_engine::HashAlgorithm;
    switch (a) {
        case A::XXH64: return HashFormat::XXH64;
        case A::XXH3: return HashFormat::XXH3;
        case A::XXH128: return HashFormat::XXH128;
        case A::SHA256: return HashFormat::SHA256;
        case A::MD5: return HashFormat::MD5;
    }
    return HashFormat::XXH64;
}

std::optional<hash_engine::HashAlgorithm> engine_algorithm(HashFormat f) {
    using A = hash_engine::HashAlgorithm;
    switch (f) {
        case HashFormat::XXH64: return A::XXH64;
        case HashFormat::XXH3: return A::XXH3;
        case HashFormat::XXH128: return A::XXH128;
        case HashFormat::SHA256: return A::SHA256;
        case HashFormat::MD5: return A::MD5;
        case HashFormat::C4:
        case HashFormat::SHA1: return std::nullopt;
    }
    return std::nullopt;
}

bool has_standard_format(std::span<const hash_engine::HashAlgorithm> algorithms) {
    return std::any_of(algorithms.begin(), algorithms.end(),
                       [](hash_engine::HashAlgorithm a) { return is_standard_format(format_of(a)); });
}

json::OJson MhlChainVerifyResult::to_json() const {
    json::OJson j = json::OJson::object();
    j["generation"] = generation;
    j["valid"] = valid;
    return j;
}

Result<std::vector<MhlChainVerifyResult>> verify_chain(const MhlHistory& history) {
    std::vector<MhlChainVerifyResult> out;
    out.reserve(history.chain.size());
    for (const MhlChainEntry& e : history.chain) {
        const fs::path manifest = history.history_dir() / e.path;
        if (!is_plain_file_name(e.path) || !exists_following_links(manifest))
            return fail(ErrorKind::NotFound, "Manifest file not found: {}", text::quoted(manifest));
        auto bytes = atomic_file::read_file(manifest);
        if (!bytes) return fail(bytes.error());
        const std::string actual = e.format == HashFormat::SHA256 ? sha256_hex(*bytes) : c4_id(*bytes);
        out.push_back(MhlChainVerifyResult{e.sequence_nr, actual == e.hash});
    }
    return out;
}

Result<MhlHistory> load_or_create_history(const fs::path& root) {
    std::shared_ptr<const files::Folder> root_dir;
    if (auto opened = files::Folder::open(root)) root_dir = std::make_shared<const files::Folder>(std::move(*opened));
    else if (!opened.error().is(ErrorKind::NotFound)) return fail(std::move(opened).error());
    return load_or_create_history(std::move(root_dir), root);
}

Result<MhlHistory> load_or_create_history(std::shared_ptr<const files::Folder> root_dir, const fs::path& root) {
    MhlHistory h{root, history_name(root), {}, std::move(root_dir)};
    if (!h.root_dir) return h;
    auto dir = h.root_dir->open_folder(HISTORY_DIR_NAME, false);
    if (!dir) return h;
    if (auto chain = KTRY(read_chain(*dir, h.history_dir()))) h.chain = std::move(*chain);
    return h;
}

namespace {

// What a generation lists: its files in byte order of their paths, each
// once, judged against the history's records.
struct Listing {
    const std::vector<ListedFile>& files;
    const Lineage& lineage;
    TimePoint now;
};

MhlHashEntry entry_of(const ListedFile& file, const Listing& listing, std::vector<std::string>& failed_paths) {
    MhlHashEntry e;
    e.path = file.path;
    if (file.facts) {
        e.size = file.facts->size;
        e.last_modified = file.facts->last_modified;
    } else {
        e.last_modified = listing.now;
    }
    const MhlHashAction action = action_for(file.path, file.hashes, listing.lineage);
    if (action == MhlHashAction::Failed) failed_paths.push_back(file.path);
    for (const hash_engine::HashResult& r : file.hashes)
        e.hashes.push_back(MhlFileHash{r.hex_digest, listing.now, action, format_of(r.algorithm)});
    return e;
}

// Writes the manifest of `g` with the entries of `listing` as `file_name` in
// `folder`, rendered and written a piece at a time, entry by entry in byte
// order of the paths: a generation of many files is never held whole.
// Answers the C4 ID of the bytes rendered; the paths listed as "failed" are
// added to `failed_paths`. A render that fails (a path XML cannot carry)
// fails with its own cause, not as a failure to write.
Result<std::string> write_manifest(const files::Folder& folder, const std::string& file_name, const fs::path& dir,
                                   const MhlGeneration& g, const Listing& listing,
                                   std::vector<std::string>& failed_paths) {
    C4Digest rendered;
    std::optional<Error> render_failure;
    const auto write = [&](const atomic_file::Sink& sink) -> Status {
        bool sink_failed = false;
        xml_writer::ManifestWriter writer(g, [&](std::string_view piece) {
            rendered.update(piece);
            Status written = sink(piece);
            sink_failed = !written;
            return written;
        });
        const auto rendering = [&](Status st) -> Status {
            if (!st && !sink_failed) render_failure = st.error();
            return st;
        };
        KTRY(rendering(writer.start()));
        for (const ListedFile& file : listing.files) KTRY(rendering(writer.add(entry_of(file, listing, failed_paths))));
        return rendering(writer.finish());
    };
    if (auto st = atomic_file::replace_file_at_in_pieces(folder, file_name, write, dir); !st) {
        if (render_failure) return fail(std::move(*render_failure));
        return fail(st.error().context(fmt::format("Failed to write manifest: {}", text::quoted(dir / file_name))));
    }
    return rendered.id();
}

}  // namespace

Result<fs::path> create_generation(MhlHistory& history, const MhlConfig& config, MhlProcessType process_type,
                                   const FileHashMap& file_hashes, const FileMetadataMap& file_metadata,
                                   std::vector<std::string>* changed) {
    std::vector<ListedFile> files;
    files.reserve(file_hashes.size());
    for (const auto& [path, results] : file_hashes) {
        ListedFile& f = files.emplace_back(ListedFile{path, results, std::nullopt});
        if (const auto m = file_metadata.find(path); m != file_metadata.end()) f.facts = m->second;
    }
    return create_generation(history, config, process_type, std::move(files), changed);
}

Result<fs::path> create_generation(MhlHistory& history, const MhlConfig& config, MhlProcessType process_type,
                                   std::vector<ListedFile> files, std::vector<std::string>* changed) {
    // Byte order of the paths, each once: of a path given twice, the last.
    std::stable_sort(files.begin(), files.end(),
                     [](const ListedFile& a, const ListedFile& b) { return a.path < b.path; });
    {
        auto kept = files.begin();
        for (auto it = files.begin(); it != files.end(); ++it) {
            if (std::next(it) != files.end() && std::next(it)->path == it->path) continue;
            if (kept != it) *kept = std::move(*it);
            ++kept;
        }
        files.erase(kept, files.end());
    }

    const fs::path dir = history.history_dir();
    if (!history.root_dir) {
        auto made = files::Folder::open_or_create(history.root);
        if (!made) return fail(std::move(made).error().context("Failed to create ascmhl directory"));
        history.root_dir = std::make_shared<const files::Folder>(std::move(*made));
    }
    auto opened = history.root_dir->open_folder(HISTORY_DIR_NAME, true);
    if (!opened) return fail(std::move(opened).error().context("Failed to create ascmhl directory"));
    const files::Folder& folder = *opened;
    RootLock lock = KTRY(RootLock::acquire(folder));

    // The chain as it is on disk now: another writer may have added to it
    // since the caller loaded the history.
    std::vector<MhlChainEntry> chain;
    if (auto on_disk = KTRY(read_chain(folder, dir))) chain = std::move(*on_disk);

    const TimePoint now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    const std::uint32_t seq = chain.empty() ? 1 : chain.back().sequence_nr + 1;  // wraps after 2^32-1

    const std::vector<std::optional<reader::MhlManifest>> records = earlier_records(folder, dir, chain);
    std::vector<const reader::MhlManifest*> record_ptrs;
    for (const auto& r : records) record_ptrs.push_back(r ? &*r : nullptr);
    const Lineage lineage(record_ptrs);
    std::vector<std::string> failed_paths;

    MhlGeneration g;
    g.creator = config.creator;
    g.creation_date = now;
    g.sequence_nr = seq;
    g.process_type = process_type;
    g.ignore_patterns = carried_ignore_patterns(records, config.ignore_patterns);
    for (const ListedFile& file : files)
        if (!is_plain_relative(file.path))
            return fail(ErrorKind::Refused, "{} is not a plain relative path and cannot be listed in a manifest",
                        text::quoted(file.path));

    const std::string file_name = MhlHistory::generation_filename(history.name, seq, now);
    if (std::any_of(chain.begin(), chain.end(), [&](const MhlChainEntry& e) { return e.path == file_name; }))
        return fail(ErrorKind::Refused, "The chain in {} already lists {}", text::quoted(dir), text::quoted(file_name));
    const fs::path manifest_path = dir / file_name;

    const std::string rendered_id =
        KTRY(write_manifest(folder, file_name, dir, g, Listing{files, lineage, now}, failed_paths));

    // The chain records what is on the drive, so the digest is taken from
    // the bytes read back, which must be those written.
    C4Digest read_back;
    KTRY(atomic_file::read_file_at_in_pieces(folder, file_name, dir,
                                             [&](std::string_view piece) { read_back.update(piece); }));
    const std::string written_id = read_back.id();
    if (written_id.empty() || written_id != rendered_id)
        return fail("Manifest {} did not read back as written", text::quoted(manifest_path));

    upgrade_legacy_entries(folder, dir, chain);
    chain.push_back(MhlChainEntry{file_name, written_id, seq, HashFormat::C4});
    const std::string chain_xml = KTRY(xml_writer::generate_chain_xml(chain));
    if (auto st = atomic_file::replace_file_at(folder, CHAIN_FILE_NAME, chain_xml, dir); !st)
        return fail(
            st.error().context(fmt::format("Failed to write chain file: {}", text::quoted(history.chain_path()))));

    history.chain = std::move(chain);
    if (changed) *changed = std::move(failed_paths);
    return manifest_path;
}

}  // namespace korvel::mhl
