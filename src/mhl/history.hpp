// The ASC MHL history of one media root (as a rule a destination folder of
// an offload): the folder "ascmhl" with one manifest per generation and the
// chain file "ascmhl_chain.xml" naming every manifest with its C4 ID.
//
// Every call here blocks (file access); callers on the async runtime run
// them on its blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "files/folder.hpp"
#include "hash/algorithm.hpp"
#include "mhl/records.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel::mhl {

inline constexpr std::string_view HISTORY_DIR_NAME = "ascmhl";
inline constexpr std::string_view CHAIN_FILE_NAME = "ascmhl_chain.xml";

struct MhlHistory {
    std::filesystem::path root;        // as the caller named it
    std::string name;                  // the root folder's name, or "media"
    std::vector<MhlChainEntry> chain;  // in file order; empty for a new history
    // The root held open: a generation is written through it alone. Empty
    // when the root did not exist yet (the generation then makes it).
    std::shared_ptr<const files::Folder> root_dir;

    std::filesystem::path history_dir() const { return root / HISTORY_DIR_NAME; }
    std::filesystem::path chain_path() const { return history_dir() / CHAIN_FILE_NAME; }

    // "{:04}_{name}_{%Y-%m-%d_%H%M%S of time in UTC}Z.mhl"; a sequence number
    // beyond four digits is written whole.
    static std::string generation_filename(std::string_view name, std::uint32_t sequence_nr, TimePoint time);
};

// The hash-list settings of one generation.
struct MhlConfig {
    MhlCreatorInfo creator;
    std::vector<std::string> ignore_patterns;

    // Creator "Korvel", the running build's full version text, the machine's
    // host name (absent when it cannot be had as UTF-8), no authors; the
    // default ignore list. Make a fresh one for every generation.
    static MhlConfig defaults();
};

// The digests of a generation's files: relative path ("/" separated) to the
// file's digests, in the caller's order.
using FileHashMap = std::map<std::string, std::vector<hash_engine::HashResult>>;

struct FileFacts {
    std::uint64_t size = 0;
    TimePoint last_modified;
};
// Size and modification time per relative path.
using FileMetadataMap = std::map<std::string, FileFacts>;

// One file a generation lists, in the form a generation of many files is
// made from: its relative path ("/" separated), its digests, and its size and
// modification time when known (without them the entry carries no size and
// the generation's time). The digests are the caller's: they must outlive
// the call that lists them.
struct ListedFile {
    std::string path;
    std::span<const hash_engine::HashResult> hashes;
    std::optional<FileFacts> facts;
};

// The history of `root`: the chain read from "ascmhl/ascmhl_chain.xml", or an
// empty chain when the folder or the file does not exist. Failures: "Failed
// to read chain file: {}" (the path quoted), "Error parsing chain XML at
// position {}: {}" (the byte offset, then the parser's reason quoted).
Result<MhlHistory> load_or_create_history(const std::filesystem::path& root);
// The same for a root the caller holds open (`root` names it in messages):
// the chain is read, and later generations are written, through `root_dir`
// alone.
Result<MhlHistory> load_or_create_history(std::shared_ptr<const files::Folder> root_dir,
                                          const std::filesystem::path& root);

// Writes the next generation of `history` and appends it to the chain; gives
// the manifest's full path. Every file of the history folder is made, read
// and renamed through the root's descriptor (history.root_dir).
//
// One writer per media root at a time (a lock in this process plus an
// advisory lock on the history folder for other processes); under the lock
// the chain is read again from disk, so two seals of one drive never take
// the same number or drop each other's entry. `history.chain` then holds the
// chain as written.
//
// Each file's action compares its digests with the file's first original
// in the earlier generations (the standard's reading, see mhl/lineage.hpp):
// no earlier record gives "original", equal digests "verified", a different
// digest "failed". The standard has no state for a file replaced on
// purpose, so a file this transfer overwrote with new content is "failed"
// too, and every reader of the history fails it from then on; `changed`
// (when given) receives those paths, in manifest order, for the caller to
// report. Only earlier manifests that still match their chain lines count
// as records. The ignore patterns recorded are those of the newest such
// earlier generation, then the configured ones it lacks. Older chain
// entries in the SHA-256 form whose digest still matches their manifest are
// rewritten as C4 IDs; a mismatching one is kept as it stands (the verifier
// reports it).
//
// Failures: "Failed to create ascmhl directory", "Failed to write manifest:
// {}", "Failed to write chain file: {}" (the path quoted, the system's reason
// as the cause), the chain's read and parse failures, and paths that are
// not plain relative paths. On failure the chain file on disk and `history`
// are unchanged.
Result<std::filesystem::path> create_generation(MhlHistory& history, const MhlConfig& config,
                                                MhlProcessType process_type, const FileHashMap& file_hashes,
                                                const FileMetadataMap& file_metadata,
                                                std::vector<std::string>* changed = nullptr);
// The same for files given in any order, without a copy of their digests: a
// card of many files is listed at a few dozen bytes a file. A path given
// twice is listed once, as it was given last.
Result<std::filesystem::path> create_generation(MhlHistory& history, const MhlConfig& config,
                                                MhlProcessType process_type, std::vector<ListedFile> files,
                                                std::vector<std::string>* changed = nullptr);

// One chain line's verdict: does the manifest the line names still have the
// digest the line records? JSON {"generation", "valid"}.
struct MhlChainVerifyResult {
    std::uint32_t generation = 0;
    bool valid = false;
    json::OJson to_json() const;
};

// Checks every chain line of `history` in order: the manifest's C4 ID (or,
// for a line of the older form, its SHA-256 hex) must equal the recorded
// text exactly. Ends at the first manifest that is missing ("Manifest file
// not found: {}", the path quoted) or unreadable (the system's reason).
Result<std::vector<MhlChainVerifyResult>> verify_chain(const MhlHistory& history);

// The manifest format of an engine algorithm, and back (C4 and SHA-1 are not
// engine algorithms).
HashFormat format_of(hash_engine::HashAlgorithm algorithm);
std::optional<hash_engine::HashAlgorithm> engine_algorithm(HashFormat format);
// Whether a job's algorithms hold a format the standard can carry (every one
// but SHA-256). A sealed job needs one, or other tools find no digest.
bool has_standard_format(std::span<const hash_engine::HashAlgorithm> algorithms);

}  // namespace korvel::mhl
