#include "hash/read_pass.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>

#include "hash/multi_hasher.hpp"
#include "hash/pass_buffers.hpp"
#include "util/runtime.hpp"

namespace korvel::hash_engine {

std::size_t effective_buffer_size(std::uint64_t requested) {
    // A zero-sized buffer would read nothing and make every file look empty;
    // a huge one would fail to allocate.
    if (requested == 0) return static_cast<std::size_t>(kDefaultBufferSize);
    return static_cast<std::size_t>(std::min(requested, kMaxBufferSize));
}

namespace {

// Files up to this size are read, hashed and written by one thread.
constexpr std::uint64_t kSerialLimit = 256u << 10;

bool is_set(const SharedFlag& flag) { return flag && flag->load(); }

// Finishes every live sink: one that can hand its work over starts it at
// once and is waited for on this thread when this goes out of scope; any
// other runs finish() on a pass thread (inline if no thread can be had),
// waited for then too.
class Finishers {
public:
    Finishers(const std::vector<PassSink*>& sinks, const std::vector<bool>& live) {
        for (std::size_t i = 0; i < sinks.size(); ++i) {
            if (!live[i]) continue;
            if (sinks[i]->start_finish()) {
                waiting_.push_back(sinks[i]);
                continue;
            }
            if (!jobs_.run(runtime::ThreadCache::shared(), [s = sinks[i]] { s->finish(); })) sinks[i]->finish();
        }
    }
    ~Finishers() {
        for (PassSink* s : waiting_) s->finish();
        jobs_.wait();
    }
    Finishers(const Finishers&) = delete;
    Finishers& operator=(const Finishers&) = delete;

private:
    std::vector<PassSink*> waiting_;
    runtime::JobGroup jobs_;
};

// The pipeline of one pass. The reader fills slot (seq % depth) with chunk
// `seq`; every consumer (one hasher per algorithm, one thread per sink) takes
// the chunks in order and advances its cursor; once every live consumer is
// past a chunk, the calling thread reports it and returns its slot to the
// reader. A single mutex guards the counters; the bytes themselves are read
// outside it, which is safe because a slot is written only while no consumer
// can reach it.
class Pass {
public:
    Pass(const InputFile& file, std::uint64_t total, const HashConfig& config, const TransferControl& control,
         std::span<PassSink* const> sinks, SinkFailure on_sink_failure, std::vector<MultiHasher> hashers)
        : fd_(file.fd()),
          total_(total),
          buffer_size_(effective_buffer_size(config.buffer_size)),
          control_(control),
          sinks_(sinks.begin(), sinks.end()),
          on_sink_failure_(on_sink_failure),
          hashers_(std::move(hashers)) {
        cursors_.assign(hashers_.size() + sinks_.size(), 0);
    }
    // The ring goes back to the pool for the next pass.
    ~Pass() {
        for (Buffer& b : slots_) BufferPool::shared().give(std::move(b));
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    Result<PassResult> run();

private:
    static constexpr std::uint64_t kGone = std::numeric_limits<std::uint64_t>::max();

    class ThreadGroup;

    // One read of up to a buffer's size from the source; what read(2) gives.
    ssize_t read_chunk(std::byte* into) const;
    // The digests of every algorithm, in the fixed order.
    Result<std::vector<HashResult>> finalize_hashers();

    // Small files: threads would cost more than they save, so the calling
    // thread reads and writes chunk by chunk itself. Each chunk is hashed and
    // reported once the next read has been issued, so that the last one is
    // hashed while the sinks finish (a destination's sync) in parallel.
    Result<PassResult> run_serial();
    // Gives `chunk` to every live sink; a failing sink drops out or ends the
    // pass.
    Status feed_sinks(std::span<const std::byte> chunk, std::vector<bool>& live);
    // Hashes and reports a chunk the sinks have had.
    Status settle(std::span<const std::byte> chunk, PassResult& result);

    // Larger files: a reader, the consumers and the reporter on the ring.
    Result<PassResult> run_pipelined(std::uint64_t file_size);
    // Starts the reader and the consumers, reports on the calling thread,
    // and joins them all.
    void run_threads();

    // Ends the pass early; `why` is kept as the reader's failure when given.
    void stop(std::optional<Error> why);
    // Once the source has been read to its end and every chunk consumed:
    // tells the caller (`written`), then lets the sinks finish.
    void hand_over();
    std::uint64_t live_minimum() const;
    // The gate before a read, with the pause sleep cut short by a stop.
    Status gate(std::unique_lock<std::mutex>& lk);

    void read_loop();
    // Waits until chunk `seq` has a free slot and the gate lets the read go
    // ahead; false when the pass is stopping.
    bool wait_for_slot(std::uint64_t seq);
    // Makes the chunk just read into slot `seq` (`n` bytes; 0: the end) the
    // consumers'.
    void publish(std::uint64_t& seq, ssize_t n);

    void consume_loop(std::size_t index);
    // A sink once it has consumed every chunk: it finishes when the caller
    // has been told. Called with the lock held.
    void finish_sink(std::unique_lock<std::mutex>& lk, std::size_t index);
    // A consumer that failed, with the lock held: a hasher fails the pass, a
    // sink drops out or ends the pass, as configured.
    void drop_out(std::unique_lock<std::mutex>& lk, std::size_t index, Error error);

    // Runs on the calling thread: reports every chunk once all its consumers
    // are done with it, then hands its slot back to the reader.
    void report_loop();

    const int fd_;
    const std::uint64_t total_;
    std::size_t buffer_size_;  // a pipelined pass's: see ring_buffer_size()
    const TransferControl& control_;
    std::vector<PassSink*> sinks_;
    const SinkFailure on_sink_failure_;
    std::vector<MultiHasher> hashers_;  // one per distinct algorithm, fixed order

    // The ring of a pipelined pass: its share of the budget, then buffers.
    std::optional<RingShare> share_;
    std::size_t depth_ = 2;
    std::vector<Buffer> slots_;
    std::vector<std::size_t> lengths_;

    std::mutex mutex_;
    std::condition_variable space_;       // the reader: a slot came back, or stop
    std::condition_variable data_;        // consumers: a chunk was read, the end, or stop
    std::condition_variable progress_;    // the reporter: a consumer moved on
    std::vector<std::uint64_t> cursors_;  // next chunk of each consumer; kGone once dropped out
    std::uint64_t produced_ = 0;          // chunks read
    std::uint64_t released_ = 0;          // chunks reported and back in the ring
    bool ended_ = false;
    bool handed_over_ = false;  // the sinks may finish
    bool stopped_ = false;
    std::optional<Error> reader_error_;
    std::optional<Error> sink_error_;
    std::optional<Error> hash_error_;
    std::uint64_t bytes_read_ = 0;  // reporter's running count
};

// The threads of a pipelined pass, taken from the process's cache of pass
// threads. Waits for every started job on every exit path, after telling
// them to stop when the pass is being abandoned.
class Pass::ThreadGroup {
public:
    explicit ThreadGroup(Pass& pass) : pass_(pass) {}
    ~ThreadGroup() {
        if (started_) {
            pass_.stop(std::nullopt);
            jobs_.wait();
        }
    }
    Status add(runtime::ThreadCache::Job job) {
        KTRY(jobs_.run(runtime::ThreadCache::shared(), std::move(job)));
        started_ = true;
        return ok();
    }
    void join_all() {
        jobs_.wait();
        started_ = false;
    }

private:
    Pass& pass_;
    runtime::JobGroup jobs_;
    bool started_ = false;
};

Result<PassResult> Pass::run() {
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kSerialLimit)
        return run_serial();
    return run_pipelined(S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : total_);
}

ssize_t Pass::read_chunk(std::byte* into) const {
    ssize_t n;
    do n = ::read(fd_, into, buffer_size_);
    while (n < 0 && errno == EINTR);
    return n;
}

Result<std::vector<HashResult>> Pass::finalize_hashers() {
    std::vector<HashResult> out;
    for (MultiHasher& h : hashers_) {
        std::vector<HashResult> r = KTRY(h.finalize());
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

Result<PassResult> Pass::run_serial() {
    SerialBuffers::Use use(buffer_size_);
    Buffer* buffers = use.buffers();
    if (!buffers[0] && !buffers[0].allocate(buffer_size_))
        return fail("Cannot allocate a read buffer of {} bytes", buffer_size_);
    std::vector<bool> live(sinks_.size(), true);
    PassResult result;
    std::span<const std::byte> pending;  // written, not yet hashed and reported
    for (int cur = 0;; cur ^= 1) {
        KTRY(check_cancel_pause(control_.cancel, control_.pause));
        if (!buffers[cur] && !buffers[cur].allocate(buffer_size_))
            return fail("Cannot allocate a read buffer of {} bytes", buffer_size_);
        const ssize_t n = read_chunk(buffers[cur].data());
        if (n < 0) return fail(io_error(errno));
        if (n == 0) break;
        const std::span<const std::byte> chunk(buffers[cur].data(), static_cast<std::size_t>(n));
        KTRY(feed_sinks(chunk, live));
        if (!pending.empty()) KTRY(settle(pending, result));
        pending = chunk;
    }
    if (control_.written) control_.written();
    Status last = ok();
    {
        Finishers finishers(sinks_, live);
        if (!pending.empty()) last = settle(pending, result);
    }
    KTRY(std::move(last));
    result.hashes = KTRY(finalize_hashers());
    return result;
}

Status Pass::feed_sinks(std::span<const std::byte> chunk, std::vector<bool>& live) {
    for (std::size_t i = 0; i < sinks_.size(); ++i) {
        if (!live[i]) continue;
        if (Status st = sinks_[i]->consume(chunk); !st) {
            if (on_sink_failure_ == SinkFailure::EndsPass) return fail(std::move(st).error());
            live[i] = false;
        }
    }
    return ok();
}

Status Pass::settle(std::span<const std::byte> chunk, PassResult& result) {
    for (MultiHasher& h : hashers_) KTRY(h.update(chunk));
    result.bytes_read += chunk.size();
    if (control_.progress) control_.progress(result.bytes_read, total_);
    return ok();
}

Result<PassResult> Pass::run_pipelined(std::uint64_t file_size) {
    buffer_size_ = ring_buffer_size(buffer_size_, file_size);
    share_.emplace(buffer_size_, file_size);
    depth_ = share_->slots();
    slots_.resize(depth_);
    lengths_.assign(depth_, 0);
    run_threads();
    if (sink_error_) return fail(std::move(*sink_error_));
    if (hash_error_) return fail(std::move(*hash_error_));
    if (reader_error_) return fail(std::move(*reader_error_));
    PassResult result;
    result.bytes_read = bytes_read_;
    result.hashes = KTRY(finalize_hashers());
    return result;
}

void Pass::run_threads() {
    ThreadGroup threads(*this);
    Status started = threads.add([this] { read_loop(); });
    for (std::size_t i = 0; started && i < cursors_.size(); ++i) started = threads.add([this, i] { consume_loop(i); });
    if (!started) stop(std::move(started).error());
    report_loop();
    hand_over();
    threads.join_all();
}

void Pass::stop(std::optional<Error> why) {
    {
        std::lock_guard lk(mutex_);
        if (why && !reader_error_) reader_error_ = std::move(why);
        stopped_ = true;
    }
    space_.notify_all();
    data_.notify_all();
    progress_.notify_all();
}

void Pass::hand_over() {
    bool complete;
    {
        std::lock_guard lk(mutex_);
        complete = !stopped_ && ended_ && released_ == produced_;
    }
    if (complete && control_.written) control_.written();
    {
        std::lock_guard lk(mutex_);
        handed_over_ = true;
    }
    data_.notify_all();
}

std::uint64_t Pass::live_minimum() const {
    std::uint64_t m = produced_;
    for (std::uint64_t c : cursors_)
        if (c != kGone) m = std::min(m, c);
    return m;
}

Status Pass::gate(std::unique_lock<std::mutex>& lk) {
    if (is_set(control_.cancel)) return fail_cancelled();
    if (!control_.pause) return ok();
    for (;;) {
        if (!control_.pause->load()) return ok();
        if (is_set(control_.cancel)) return fail_cancelled();
        if (space_.wait_for(lk, kPausePollInterval, [&] { return stopped_; })) return ok();
    }
}

void Pass::read_loop() {
    std::uint64_t seq = 0;
    for (;;) {
        if (!wait_for_slot(seq)) return;
        Buffer& slot = slots_[seq % depth_];
        if (!slot) slot = BufferPool::shared().take(buffer_size_);
        if (!slot) {
            stop(Error(fmt::format("Cannot allocate a read buffer of {} bytes", buffer_size_)));
            return;
        }
        const ssize_t n = read_chunk(slot.data());
        if (n < 0) {
            stop(io_error(errno));
            return;
        }
        publish(seq, n);
        if (n == 0) return;
    }
}

bool Pass::wait_for_slot(std::uint64_t seq) {
    std::unique_lock lk(mutex_);
    space_.wait(lk, [&] { return stopped_ || seq - released_ < depth_; });
    if (stopped_) return false;
    if (auto g = gate(lk); !g) {
        lk.unlock();
        stop(std::move(g).error());
        return false;
    }
    return !stopped_;
}

void Pass::publish(std::uint64_t& seq, ssize_t n) {
    {
        std::lock_guard lk(mutex_);
        if (n == 0) {
            ended_ = true;
        } else {
            lengths_[seq % depth_] = static_cast<std::size_t>(n);
            produced_ = ++seq;
        }
    }
    data_.notify_all();
    progress_.notify_one();
}

void Pass::consume_loop(std::size_t index) {
    const bool is_hasher = index < hashers_.size();
    for (;;) {
        std::unique_lock lk(mutex_);
        data_.wait(lk, [&] { return stopped_ || cursors_[index] < produced_ || ended_; });
        if (stopped_) return;
        const std::uint64_t seq = cursors_[index];
        if (seq == produced_) {  // read to the end and everything consumed
            if (!is_hasher) finish_sink(lk, index);
            return;
        }
        const std::span<const std::byte> chunk(slots_[seq % depth_].data(), lengths_[seq % depth_]);
        lk.unlock();

        Status st = is_hasher ? hashers_[index].update(chunk) : sinks_[index - hashers_.size()]->consume(chunk);

        lk.lock();
        if (!st) {
            drop_out(lk, index, std::move(st).error());
            return;
        }
        ++cursors_[index];
        lk.unlock();
        progress_.notify_one();
    }
}

void Pass::finish_sink(std::unique_lock<std::mutex>& lk, std::size_t index) {
    data_.wait(lk, [&] { return stopped_ || handed_over_; });
    if (stopped_) return;
    lk.unlock();
    sinks_[index - hashers_.size()]->finish();
}

void Pass::drop_out(std::unique_lock<std::mutex>& lk, std::size_t index, Error error) {
    if (index < hashers_.size()) {
        // A digest that cannot be computed fails the pass.
        if (!hash_error_) hash_error_ = std::move(error);
        lk.unlock();
        stop(std::nullopt);
        return;
    }
    cursors_[index] = kGone;
    const bool ends_pass = on_sink_failure_ == SinkFailure::EndsPass;
    if (ends_pass && !sink_error_) sink_error_ = std::move(error);
    lk.unlock();
    if (ends_pass) stop(std::nullopt);
    else progress_.notify_one();
}

void Pass::report_loop() {
    for (;;) {
        std::unique_lock lk(mutex_);
        progress_.wait(lk,
                       [&] { return stopped_ || live_minimum() > released_ || (ended_ && released_ == produced_); });
        if (stopped_ || released_ == produced_) return;
        const std::size_t len = lengths_[released_ % depth_];
        lk.unlock();

        bytes_read_ += len;
        if (control_.progress) control_.progress(bytes_read_, total_);

        lk.lock();
        ++released_;
        lk.unlock();
        space_.notify_one();
    }
}

}  // namespace

void release_idle_buffers() { BufferPool::shared().release(); }

std::size_t idle_buffer_bytes() { return BufferPool::shared().kept_bytes(); }

std::size_t max_pass_buffer_bytes(std::uint64_t buffer_size) {
    const std::size_t size = effective_buffer_size(buffer_size);
    return ring_slots(size) * size;
}

Result<PassResult> read_pass(const InputFile& file, std::uint64_t progress_total, const HashConfig& config,
                             const TransferControl& control, std::span<PassSink* const> sinks,
                             SinkFailure on_sink_failure) {
    // One hasher per distinct algorithm, in the fixed order.
    std::vector<MultiHasher> hashers;
    for (HashAlgorithm a : kAllAlgorithms)
        if (std::find(config.algorithms.begin(), config.algorithms.end(), a) != config.algorithms.end())
            hashers.push_back(KTRY(MultiHasher::create(std::span<const HashAlgorithm>(&a, 1))));
    Pass pass(file, progress_total, config, control, sinks, on_sink_failure, std::move(hashers));
    return pass.run();
}

}  // namespace korvel::hash_engine
