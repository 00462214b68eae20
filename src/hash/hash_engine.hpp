// Digests of files: any subset of XXH64, XXH3 (64-bit), XXH128, SHA-256 and
// MD5 computed in one read of the bytes.
//
// Results always come in the fixed order of HashAlgorithm, one per distinct
// requested algorithm, whatever order (and repetitions) the request had.
//
// The whole-file functions block the calling thread; callers on the async
// runtime run them on its blocking pool. Inside, one read pass over a file of
// more than 256 KiB is a small pipeline: a reader thread fills a ring of
// buffers, one thread per algorithm hashes every chunk, and (for a copy) one
// thread per sink writes it; smaller files are done by the calling thread,
// where threads would cost more than they save. Either way the digests, the
// progress calls and their order are exactly those of a plain loop that
// reads a chunk, hashes it, writes it and reports it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace korvel::hash_engine {

// The five algorithms, in the order every result list uses.
enum class HashAlgorithm : std::uint8_t { XXH64, XXH3, XXH128, SHA256, MD5 };

inline constexpr std::array<HashAlgorithm, 5> kAllAlgorithms = {HashAlgorithm::XXH64, HashAlgorithm::XXH3,
                                                                HashAlgorithm::XXH128, HashAlgorithm::SHA256,
                                                                HashAlgorithm::MD5};

// The serialized and log name: "XXH64", "XXH3", "XXH128", "SHA256", "MD5".
std::string_view name(HashAlgorithm algorithm);
// The name shown to the user: as name(), but "SHA-256" for SHA256.
std::string_view display_name(HashAlgorithm algorithm);
// The algorithm whose serialized name is exactly `text` (case matters).
std::optional<HashAlgorithm> from_name(std::string_view text);
// The loose reading of user-given names: the text upper-cased (full Unicode
// upper-casing) must be one of the five names or "SHA-256"; nothing is
// trimmed. Unknown names give none.
std::optional<HashAlgorithm> parse_algorithm(std::string_view text);
// The algorithms a request names, each read as parse_algorithm reads it, in
// order, repeats kept. A name Korvel does not offer refuses the whole list
// (kind Refused): "Unknown hash algorithm {quoted name}: Korvel offers XXH64,
// XXH3, XXH128, SHA256 (SHA-256) and MD5". It is never dropped or replaced.
Result<std::vector<HashAlgorithm>> parse_algorithm_names(std::span<const std::string> names);

json::OJson to_json(HashAlgorithm algorithm);

// Length of the digest text: 16 hex digits for XXH64 and XXH3, 32 for XXH128
// and MD5, 64 for SHA256.
std::size_t digest_hex_length(HashAlgorithm algorithm);

// One digest of one file; `hex_digest` is lowercase hex of fixed width
// (XXH128 high 64 bits first, the canonical big-endian form).
struct HashResult {
    HashAlgorithm algorithm = HashAlgorithm::XXH64;
    std::string hex_digest;

    bool operator==(const HashResult&) const = default;

    // {"algorithm": ..., "hexDigest": ...}
    json::OJson to_json() const;
    // That object (other keys skipped), or the array [algorithm, hexDigest].
    static Result<HashResult> from_json(const json::Json& value);
};

// Read buffers: 0 means the default, anything above the maximum is clamped.
inline constexpr std::uint64_t kDefaultBufferSize = 4u << 20;  // 4 MiB
inline constexpr std::uint64_t kMaxBufferSize = 256u << 20;    // 256 MiB
std::size_t effective_buffer_size(std::uint64_t requested);

struct HashConfig {
    std::vector<HashAlgorithm> algorithms;  // any order, repetitions allowed
    std::uint64_t buffer_size = kDefaultBufferSize;
};

// A shared boolean flag set by another thread (the flags of a job's cancel
// and pause tokens); the engines only load it.
using SharedFlag = std::shared_ptr<const std::atomic<bool>>;

// What the caller lends a hashing or copying call: all three are optional.
struct TransferControl {
    // Called after every chunk with (bytes done so far, total bytes), on the
    // calling thread, one call at a time.
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
    SharedFlag cancel;
    SharedFlag pause;
    // Called once, on the calling thread, when the source has been read to
    // its end and every chunk handed to every sink, before the sinks finish
    // (a destination's final sync): a caller that paces its copies can let
    // the next one read while this one's data goes to stable storage. Not
    // called for a pass that fails or is cancelled before that point.
    std::function<void()> written;
};

inline constexpr std::string_view kCancelledMessage = "Offload cancelled by user";

// The one cancellation failure of a run (kind Cancelled, kCancelledMessage).
inline std::unexpected<Error> fail_cancelled() { return fail(ErrorKind::Cancelled, std::string(kCancelledMessage)); }
inline constexpr auto kPausePollInterval = std::chrono::milliseconds(200);

// The gate before every read: fails with kCancelledMessage when `cancel` is
// set; while `pause` is set it sleeps in steps of 200 ms, failing as soon as
// `cancel` is seen and returning once `pause` reads clear.
Status check_cancel_pause(const SharedFlag& cancel, const SharedFlag& pause);

// The streaming state of one pass over one byte stream: one state per
// distinct requested algorithm. Not shared between threads. A failure of
// OpenSSL (an algorithm its configuration does not offer, a state it cannot
// make) is an error naming the digest and carrying OpenSSL's own reason:
// "Cannot start the SHA-256 digest: unsupported (...)".
class MultiHasher {
public:
    static Result<MultiHasher> create(std::span<const HashAlgorithm> algorithms);
    MultiHasher(MultiHasher&&) noexcept;
    MultiHasher& operator=(MultiHasher&&) noexcept;
    MultiHasher(const MultiHasher&) = delete;
    MultiHasher& operator=(const MultiHasher&) = delete;
    ~MultiHasher();

    Status update(std::span<const std::byte> data);
    // One result per present state, in the fixed order. Consumes the hasher
    // (later calls answer an empty list).
    Result<std::vector<HashResult>> finalize();

    const std::vector<HashAlgorithm>& requested() const { return requested_; }
    std::uint64_t bytes_processed() const { return bytes_processed_; }

private:
    explicit MultiHasher(std::vector<HashAlgorithm> requested);

    struct States;
    std::unique_ptr<States> states_;
    std::vector<HashAlgorithm> requested_;
    std::uint64_t bytes_processed_ = 0;
};

// Blocking whole-file hash without control. Open and read failures are the
// system's I/O error, with nothing added.
Result<std::vector<HashResult>> hash_file_sync(const std::filesystem::path& path, const HashConfig& config);
// The same, for the single-file hash command and the conflict check.
Result<std::vector<HashResult>> hash_file(const std::filesystem::path& path, const HashConfig& config);
// Whole-file hash for the offload steps: the size from the file's metadata is
// the progress total; the cancel and pause gate runs before every read
// (cancellation fails with kCancelledMessage). A file that grows while it is
// read is hashed to its new end.
Result<std::vector<HashResult>> hash_file_with_control(const std::filesystem::path& path, const HashConfig& config,
                                                       const TransferControl& control);

class InputFile;
// hash_file_with_control of a file already open (a read-back opened through
// its destination's folder): the progress total is its size now.
Result<std::vector<HashResult>> hash_open_file(const InputFile& file, const HashConfig& config,
                                               const TransferControl& control);

// ---- The read pass, for engines that feed more than hashes (the copy engine).

// A consumer of a pass's bytes besides the hashes, served on its own thread.
class PassSink {
public:
    virtual ~PassSink() = default;
    // Every chunk of the pass, in order. A failure takes the sink out of the
    // pass: it is given nothing more.
    virtual Status consume(std::span<const std::byte> chunk) = 0;
    // Called once the source has been read to its end and every chunk
    // consumed, unless the sink dropped out or the pass failed. Sinks finish
    // in parallel (a destination's final sync belongs here).
    virtual void finish() = 0;
    // Called just before finish() by a pass that finishes its sinks from
    // one thread: starts what finish() would do where the sink can hand it
    // over (a destination's file handed to be synchronised with others),
    // and answers true when finish() then only has to wait for it, on the
    // calling thread. False: finish() runs on a thread of its own.
    virtual bool start_finish() { return false; }
};

enum class SinkFailure {
    DropsOut,  // the sink's failure is its own; the pass goes on
    EndsPass,  // the sink's failure is the pass's failure
};

struct PassResult {
    std::vector<HashResult> hashes;  // fixed order, distinct algorithms
    std::uint64_t bytes_read = 0;
};

// A regular file opened for one read pass (read-only, sequential
// read-ahead), closed on destruction. The open's failure is the system's I/O
// error alone ("Is a directory (os error 21)" for a folder); anything else
// that is not a regular file (a FIFO, a device) is refused with "Not a
// regular file" rather than read.
class InputFile {
public:
    static Result<InputFile> open(const std::filesystem::path& path);
    // The same checks on a descriptor the caller opened (O_RDONLY, best
    // with O_NONBLOCK); the InputFile owns it from here, also on failure.
    static Result<InputFile> adopt(int fd);
    InputFile(InputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    int fd() const { return fd_; }

private:
    explicit InputFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Reads `file` from its current offset to its end once, in chunks of the
// (effective) buffer size (a file smaller than that: in chunks of the power
// of two that holds its size then), feeding every requested algorithm and
// every sink.
// Before each read the cancel and pause gate runs; after each chunk has been
// hashed and consumed by every live sink, progress is called with the running
// byte count and `progress_total`. A read error (the system's I/O error),
// a digest OpenSSL cannot compute (MultiHasher) or the cancellation fails the
// pass; then finish() is called on no sink (only a digest failing on a small
// file's last chunk comes after the sinks have finished). The caller owns the
// file and the sinks.
Result<PassResult> read_pass(const InputFile& file, std::uint64_t progress_total, const HashConfig& config,
                             const TransferControl& control, std::span<PassSink* const> sinks = {},
                             SinkFailure on_sink_failure = SinkFailure::DropsOut);

// The most memory one pass holds in read buffers for a given buffer size
// (the ring of a pipelined pass: 64 MiB, but at least two and at most 32
// buffers).
std::size_t max_pass_buffer_bytes(std::uint64_t buffer_size);

// Unmaps the read buffers that passes have left for the next ones (at most
// the budget of all rings, 160 MiB): called when a run has ended, so that
// an idle program holds none of them.
void release_idle_buffers();

// The bytes of the buffers kept now (for tests).
std::size_t idle_buffer_bytes();

// Calls release_idle_buffers() when it goes out of scope: declared first in
// a command body that hashes files outside a run (a run's end releases
// them itself).
struct IdleBuffersReleased {
    IdleBuffersReleased() = default;
    IdleBuffersReleased(const IdleBuffersReleased&) = delete;
    IdleBuffersReleased& operator=(const IdleBuffersReleased&) = delete;
    ~IdleBuffersReleased() { release_idle_buffers(); }
};

// The system's message for an errno value ("No such file or directory (os
// error 2)"), of the kind the errno tells.
Error io_error(int errnum);

}  // namespace korvel::hash_engine

namespace korvel::json {
// The exact serialized names; anything else is an unknown variant.
template <>
struct Reader<hash_engine::HashAlgorithm> {
    static Result<hash_engine::HashAlgorithm> read(const Json& value);
};
}  // namespace korvel::json
