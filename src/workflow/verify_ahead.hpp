// Reading finished copies back while the next files are still being copied.
//
// The copy phase is bound by the destinations' writes and leaves most cores
// idle; the verification that follows is bound by the digests. So as soon as
// a file's copies are on their media (synchronised, renamed, their pages
// dropped), they are read back from the medium and hashed here, on worker
// threads of their own. The verification step then takes each result in its
// own order and records it as if it had read the file itself, but only when
// the file is still exactly the one that was read (same file, size,
// modification and change times); a file touched since is read again. The
// final guard never uses these results: it must read at its own time.
//
// Each device has readers of its own: a slow drive's read-back never holds
// up a fast one's, and both read at the same time. A device that reads one
// file at a time (a spinning disk) gets one reader, so the destinations it
// holds are read in turn.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "copy_engine/atomic_writer.hpp"
#include "hash/algorithm.hpp"
#include "hash/read_pass.hpp"
#include "workflow/read_ahead.hpp"
#include "workflow/tokens.hpp"

namespace korvel::workflow {

// Which file a path names and whether it was touched: any write or
// attribute change moves the change time, which no tool can set back.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool operator==(const FileIdentity&) const = default;

    // Of a destination file, asked through its held folder.
    static std::optional<FileIdentity> of(const copy_engine::DestFile& file);
};

class VerifyAhead {
public:
    using Digests = std::vector<hash_engine::HashResult>;

    // `parallel`: the readers of one device at most (fewer where its medium
    // reads one file at a time).
    VerifyAhead(hash_engine::HashConfig config, std::size_t parallel, CancelToken cancel, PauseToken pause);

    // Starts reading a copy that is complete on its medium, through its
    // destination's held folder (the entry is known by `dest.path`).
    void read(copy_engine::DestFile dest);
    // Whether a read of `dest` was started (and not yet taken).
    bool has(const std::filesystem::path& dest) const { return entries_.contains(dest.native()); }
    // The digests of `dest` read ahead (waiting for the read if needed,
    // with its progress), when the file is still the one that was read;
    // otherwise none. An entry is taken once.
    // `stalled` as ReadAhead::wait's.
    std::optional<Result<Digests>> take(const std::filesystem::path& dest,
                                        const std::function<void(std::uint64_t)>& progress,
                                        const std::function<void()>& stalled = {});

private:
    // Until it is taken (the whole copy phase for the first files): what a
    // read that may stand found, and what finds the copy again, no more. A
    // card of many small files keeps one for each copy, so it is kept small
    // and the reading thread allocates nothing for it: the read writes the
    // file's identity after it here, and its digests into the entry's
    // record, in place (an entry never moves). A read that failed keeps
    // nothing, as it proves nothing; so does one whose digests do not pack
    // (a digest that is not lowercase hex): its copy is read again when it
    // is taken.
    struct Entry {
        FileIdentity identity;
        // The copy's name below its folder where it is not the end of the
        // entry's path; where it is, its length alone (rel_size).
        std::unique_ptr<std::string> rel;
        std::uint32_t ticket = 0;
        std::uint32_t record = 0;  // in records_
        std::uint32_t folder = 0;  // in folders_
        std::uint16_t rel_size = 0;
        bool stands = false;  // identity and digests written by a read that may stand
    };
    // A destination folder reads were started on, and the readers of its
    // device.
    struct ReadFolder {
        std::shared_ptr<const files::Folder> root;
        ReadAhead* lane = nullptr;
    };
    std::uint32_t folder_of(const copy_engine::DestFile& dest);
    // The readers of the device that holds `dest`.
    ReadAhead& lane_for(const copy_engine::DestFile& dest);

    // The digests of the reads, packed (first their length in bytes, then
    // per digest its algorithm, its length in bytes and its bytes), in
    // records of one size, the room the job's algorithms need: blocks of
    // records that never move, and the records given back for reuse.
    std::uint32_t new_record();
    std::uint8_t* record(std::uint32_t at) {
        return blocks_[at / kRecordsPerBlock].get() + (at % kRecordsPerBlock) * record_size_;
    }
    static constexpr std::uint32_t kRecordsPerBlock = 4096;
    static bool pack(const Digests& digests, std::uint8_t* record, std::size_t room);
    static Digests unpack(const std::uint8_t* record);

    hash_engine::HashConfig config_;
    const std::size_t parallel_;
    const CancelToken cancel_;
    const PauseToken pause_;
    const std::size_t record_size_;
    // By the copy's path as it was given (its bytes): a path spelt
    // otherwise finds nothing, and its copy is then read again.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
    std::deque<ReadFolder> folders_;  // stable: a read finds its folder there
    std::map<const files::Folder*, std::uint32_t> folder_index_;
    // The device of each destination folder a read was started on.
    std::map<const files::Folder*, dev_t> devices_;
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
    std::uint32_t records_used_ = 0;
    std::vector<std::uint32_t> records_free_;
    // Last: their workers stop before the entries go.
    std::map<dev_t, std::unique_ptr<ReadAhead>> lanes_;
};

// What one read-back found: the digests, and the identity of the file read
// (none when it was touched while it was read: the read proves nothing
// about it as it is now, though its digests stand for what was read).
struct StableRead {
    std::vector<hash_engine::HashResult> hashes;
    std::optional<FileIdentity> identity;
};

// Hashes a destination file that must not change while it is read, opened
// through its destination's held folder and judged by that descriptor: fails
// with "File changed during verification: {}" when its size or modification
// time moved during the read, or the failure of a file that cannot be
// looked at ("Cannot stat file: {}"). With `from_medium` its cached pages
// are dropped first, so the drive's bytes are read, not this copy's cache.
Result<StableRead> read_stable_for_verify(const copy_engine::DestFile& file, const hash_engine::HashConfig& config,
                                          const hash_engine::TransferControl& control, bool from_medium);

// Hashes a destination file that must not change while it is read, opened
// through its destination's held folder: fails with "File changed during
// verification: {}" when its size or modification time moved. With
// `from_medium` its cached pages are dropped first, so the drive's bytes are
// read, not this copy's cache.
Result<std::vector<hash_engine::HashResult>> hash_stable_for_verify(const copy_engine::DestFile& file,
                                                                    const hash_engine::HashConfig& config,
                                                                    const hash_engine::TransferControl& control,
                                                                    bool from_medium);

}  // namespace korvel::workflow
