// One read of a file that feeds every requested digest and every other
// consumer of its bytes (a copy's destinations): the pass's configuration,
// the control its caller lends it, its consumers and its read buffers.
//
// A pass blocks the calling thread. Over a file of more than 256 KiB it is
// a small pipeline: a reader thread fills a ring of buffers, one thread per
// algorithm hashes every chunk, and one thread per sink consumes it (the
// threads come from the process's cache of pass threads); smaller files are
// done by the calling thread, where threads would cost more than they save.
// Either way the digests, the progress calls and their order are exactly
// those of a plain loop that reads a chunk, hashes it, writes it and
// reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "hash/algorithm.hpp"
#include "hash/input_file.hpp"
#include "util/cancel.hpp"
#include "util/result.hpp"

namespace korvel::hash_engine {

// The cancellation's text, as the hash engine's callers have named it.
using korvel::kCancelledMessage;

// Read buffers: 0 means the default, anything above the maximum is clamped.
inline constexpr std::uint64_t kDefaultBufferSize = 4u << 20;  // 4 MiB
inline constexpr std::uint64_t kMaxBufferSize = 256u << 20;    // 256 MiB
std::size_t effective_buffer_size(std::uint64_t requested);

struct HashConfig {
    std::vector<HashAlgorithm> algorithms;  // any order, repetitions allowed
    std::uint64_t buffer_size = kDefaultBufferSize;
};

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

}  // namespace korvel::hash_engine
