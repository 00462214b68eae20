#include "workflow/verify_ahead.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "util/text.hpp"

#include "hash/hash_engine.hpp"
#include "hash/input_file.hpp"
#include "workflow/offload_workflow.hpp"
#include "workflow/run.hpp"
#include "workflow/run_detail.hpp"

namespace korvel::workflow {

namespace fs = std::filesystem;

namespace {

FileIdentity identity_from(const struct stat& st) {
    FileIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    id.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return id;
}

// The snapshot (size and modification time) an identity holds.
FileSnapshot snapshot_from(const FileIdentity& id) {
    FileSnapshot snap;
    snap.size = id.size;
    snap.modified = FileTime{id.mtime_ns / 1'000'000'000, static_cast<std::uint32_t>(id.mtime_ns % 1'000'000'000)};
    return snap;
}

// The identity of the open file `fd` of `file`, which must be a regular
// file, asked through the calls of its folder.
Result<FileIdentity> identity_of_open(int fd, const copy_engine::DestFile& file) {
    auto looked = file.root->calls().stat_open(fd, file.path);
    if (!looked)
        return fail(Error(fmt::format("Cannot stat file: {}", text::quoted(file.path)), std::move(looked).error()));
    const struct stat& st = *looked;
    if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Refused, "Expected regular file: {}", text::quoted(file.path));
    return identity_from(st);
}

}  // namespace

std::optional<FileIdentity> FileIdentity::of(const copy_engine::DestFile& file) {
    const std::optional<struct stat> st = file.root ? file.root->stat(file.rel) : std::nullopt;
    if (!st) return std::nullopt;
    return identity_from(*st);
}

Result<StableRead> read_stable_for_verify(const copy_engine::DestFile& file, const hash_engine::HashConfig& config,
                                          const hash_engine::TransferControl& control, bool from_medium) {
    if (!file.root) return fail(hash_engine::io_error(ENOENT));
    auto fd = file.open_to_read(O_NONBLOCK);
    if (!fd) {
        // A file that is not there reads as one that cannot be looked at.
        KTRY(FileSnapshot::read(file));
        return fail(std::move(fd).error());
    }
    // The file is judged by the descriptor it is read through: what it was
    // when opened, and what it is once read. The same descriptor is the same
    // file, so a change shows as a moved size, modification or change time.
    const FileIdentity before = KTRY(identity_of_open(fd->get(), file));
    const hash_engine::InputFile input =
        KTRY(hash_engine::InputFile::adopt(fd->release(), file.path, file.root->shared_calls()));
    // A copy is proven by the drive's bytes, never by pages still cached
    // from writing it (or from reading it earlier): neither the file's nor,
    // under a FUSE driver, its device's.
    if (from_medium) {
        (void)input.calls().drop_cached(input.fd(), file.path);
        if (file.device_cache) file.device_cache->before_read_back();
        if (file.drop_branch_pages) copy_engine::drop_branch_pages(input.fd());
    }
    StableRead read;
    read.hashes = KTRY(hash_engine::hash_open_file(input, config, control));
    const FileIdentity after = KTRY(identity_of_open(input.fd(), file));
    if (auto change = FileSnapshot::mismatch_detail(snapshot_from(before), snapshot_from(after)))
        return fail("File changed during verification: {}", *change);
    if (before == after) read.identity = after;
    return read;
}

Result<std::vector<hash_engine::HashResult>> hash_stable_for_verify(const copy_engine::DestFile& file,
                                                                    const hash_engine::HashConfig& config,
                                                                    const hash_engine::TransferControl& control,
                                                                    bool from_medium) {
    StableRead read = KTRY(read_stable_for_verify(file, config, control, from_medium));
    return std::move(read.hashes);
}

namespace {

// The room one read's packed digests take: their length, then per
// algorithm its byte, its length and its bytes (at most what one byte
// counts).
std::size_t packed_room(const hash_engine::HashConfig& config) {
    std::size_t room = 1;
    for (const hash_engine::HashAlgorithm a : config.algorithms) room += 2 + hash_engine::digest_hex_length(a) / 2;
    return std::min<std::size_t>(room, 256);
}

}  // namespace

VerifyAhead::VerifyAhead(hash_engine::HashConfig config, std::size_t parallel, CancelToken cancel, PauseToken pause)
    : config_(std::move(config)),
      parallel_(std::max<std::size_t>(parallel, 1)),
      cancel_(std::move(cancel)),
      pause_(std::move(pause)),
      record_size_(packed_room(config_)) {}

ReadAhead& VerifyAhead::lane_for(const copy_engine::DestFile& dest) {
    // The device of the destination's folder: a file system mounted below
    // it shares its readers.
    dev_t device = 0;
    if (dest.root) {
        const auto known = devices_.find(dest.root.get());
        if (known != devices_.end()) {
            device = known->second;
        } else {
            const std::optional<struct stat> st = dest.root->stat("");
            device = st ? st->st_dev : dev_t{0};
            devices_.emplace(dest.root.get(), device);
        }
    }
    auto& lane = lanes_[device];
    if (!lane) lane = std::make_unique<ReadAhead>(std::min(parallel_, read_parallelism(dest.path)), cancel_, pause_);
    return *lane;
}

std::uint32_t VerifyAhead::folder_of(const copy_engine::DestFile& dest) {
    const auto [it, fresh] = folder_index_.try_emplace(dest.root.get(), static_cast<std::uint32_t>(folders_.size()));
    if (fresh) folders_.push_back(ReadFolder{dest.root, &lane_for(dest)});
    return it->second;
}

std::uint32_t VerifyAhead::new_record() {
    if (!records_free_.empty()) {
        const std::uint32_t at = records_free_.back();
        records_free_.pop_back();
        return at;
    }
    if (records_used_ % kRecordsPerBlock == 0)
        blocks_.push_back(std::make_unique<std::uint8_t[]>(std::size_t{kRecordsPerBlock} * record_size_));
    return records_used_++;
}

bool VerifyAhead::pack(const Digests& digests, std::uint8_t* record, std::size_t room) {
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::size_t at = 1;
    for (const hash_engine::HashResult& d : digests) {
        const std::string& hex = d.hex_digest;
        const std::size_t bytes = hex.size() / 2;
        if (hex.size() % 2 != 0 || at + 2 + bytes > room) return false;
        record[at++] = static_cast<std::uint8_t>(d.algorithm);
        record[at++] = static_cast<std::uint8_t>(bytes);
        for (std::size_t k = 0; k < bytes; ++k) {
            const int high = nibble(hex[2 * k]), low = nibble(hex[2 * k + 1]);
            if (high < 0 || low < 0) return false;
            record[at++] = static_cast<std::uint8_t>(high * 16 + low);
        }
    }
    record[0] = static_cast<std::uint8_t>(at - 1);
    return true;
}

VerifyAhead::Digests VerifyAhead::unpack(const std::uint8_t* record) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t size = std::size_t{record[0]} + 1;
    Digests digests;
    for (std::size_t at = 1; at + 2 <= size;) {
        const auto algorithm = static_cast<hash_engine::HashAlgorithm>(record[at]);
        const std::size_t bytes = std::min<std::size_t>(record[at + 1], size - at - 2);
        at += 2;
        std::string hex;
        hex.reserve(2 * bytes);
        for (std::size_t k = 0; k < bytes; ++k, ++at) {
            hex.push_back(kHex[record[at] >> 4]);
            hex.push_back(kHex[record[at] & 15]);
        }
        digests.push_back(hash_engine::HashResult{algorithm, std::move(hex)});
    }
    return digests;
}

void VerifyAhead::read(copy_engine::DestFile dest) {
    auto [it, fresh] = entries_.try_emplace(dest.path.native());
    Entry& entry = it->second;
    // A copy read again (made again): its earlier read ends before its
    // entry is set anew, in the record it had.
    if (fresh) entry.record = new_record();
    else folders_[entry.folder].lane->wait(entry.ticket, nullptr);
    entry.identity = {};
    entry.stands = false;
    entry.folder = folder_of(dest);
    entry.rel.reset();
    entry.rel_size = 0;
    if (!dest.rel.empty() && dest.rel.size() <= UINT16_MAX && it->first.ends_with(dest.rel))
        entry.rel_size = static_cast<std::uint16_t>(dest.rel.size());
    else entry.rel = std::make_unique<std::string>(std::move(dest.rel));
    // A read waits behind the copies still being made, on a card of many
    // small files for most of the copy phase: it keeps only what reading
    // needs beside its entry (whose path, folder and name it reads, and
    // whose identity and record it writes: nothing else touches an entry
    // while its read is queued or under way), and rebuilds the file when it
    // begins.
    ReadFolder& folder = folders_[entry.folder];
    entry.ticket = static_cast<std::uint32_t>(folder.lane->push(
        [path = &it->first, at = &entry, root = &folder.root, digests = record(entry.record), room = record_size_,
         cache = std::move(dest.device_cache), branch = dest.drop_branch_pages, open = std::move(dest.open_for_read),
         &config = config_](const hash_engine::TransferControl& control) mutable {
            copy_engine::DestFile file;
            file.root = *root;
            file.rel = at->rel ? *at->rel : path->substr(path->size() - at->rel_size);
            file.path = fs::path(*path);
            file.device_cache = std::move(cache);
            file.drop_branch_pages = branch;
            file.open_for_read = std::move(open);
            auto read = read_stable_for_verify(file, config, control, true);  // the medium's bytes
            if (!read || !read->identity || !pack(read->hashes, digests, room)) return;
            at->identity = *read->identity;
            at->stands = true;
        }));
}

std::optional<Result<VerifyAhead::Digests>> VerifyAhead::take(const fs::path& dest,
                                                              const std::function<void(std::uint64_t)>& progress,
                                                              const std::function<void()>& stalled) {
    const auto it = entries_.find(dest.native());
    if (it == entries_.end()) return std::nullopt;
    Entry& entry = it->second;
    const ReadFolder& folder = folders_[entry.folder];
    folder.lane->wait(entry.ticket, progress, stalled);
    copy_engine::DestFile file;
    file.root = folder.root;
    file.rel = entry.rel ? std::move(*entry.rel) : it->first.substr(it->first.size() - entry.rel_size);
    const bool stands = entry.stands;
    const FileIdentity identity = entry.identity;
    std::optional<Digests> digests;
    if (stands) digests = unpack(record(entry.record));
    records_free_.push_back(entry.record);
    entries_.erase(it);
    // A read that failed or was cancelled, or of a file that has been
    // touched since, proves nothing about the file as it is now.
    if (!stands) return std::nullopt;
    const std::optional<FileIdentity> now = FileIdentity::of(file);
    if (!now || *now != identity) return std::nullopt;
    return Result<Digests>(std::move(*digests));
}

}  // namespace korvel::workflow
