#include "hash/hash_engine.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <xxhash.h>

#include "util/runtime.hpp"
#include "util/text.hpp"

namespace korvel::hash_engine {

// ---------------------------------------------------------------- names

std::string_view name(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::XXH64: return "XXH64";
        case HashAlgorithm::XXH3: return "XXH3";
        case HashAlgorithm::XXH128: return "XXH128";
        case HashAlgorithm::SHA256: return "SHA256";
        case HashAlgorithm::MD5: return "MD5";
    }
    return "XXH64";
}

std::string_view display_name(HashAlgorithm algorithm) {
    return algorithm == HashAlgorithm::SHA256 ? std::string_view("SHA-256") : name(algorithm);
}

std::optional<HashAlgorithm> from_name(std::string_view text) {
    for (HashAlgorithm a : kAllAlgorithms)
        if (name(a) == text) return a;
    return std::nullopt;
}

std::optional<HashAlgorithm> parse_algorithm(std::string_view text) {
    // Upper-case the text. Every accepted name is ASCII, so beyond ASCII only
    // the characters whose full upper-case form is an ASCII letter matter:
    // U+017F (long s -> "S") and U+0131 (dotless i -> "I"). Any other
    // non-ASCII character keeps the text from matching.
    std::string upper;
    upper.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
            continue;
        }
        if (i + 1 < text.size()) {
            const auto d = static_cast<unsigned char>(text[i + 1]);
            if (c == 0xC5 && d == 0xBF) {
                upper.push_back('S');
                ++i;
                continue;
            }
            if (c == 0xC4 && d == 0xB1) {
                upper.push_back('I');
                ++i;
                continue;
            }
        }
        return std::nullopt;
    }
    if (upper == "SHA-256") return HashAlgorithm::SHA256;
    return from_name(upper);
}

Result<std::vector<HashAlgorithm>> parse_algorithm_names(std::span<const std::string> names) {
    std::vector<HashAlgorithm> out;
    out.reserve(names.size());
    for (const std::string& n : names) {
        const auto a = parse_algorithm(n);
        if (!a)
            return fail(ErrorKind::Refused,
                        "Unknown hash algorithm {}: Korvel offers XXH64, XXH3, XXH128, SHA256 (SHA-256) and MD5",
                        text::quoted(n));
        out.push_back(*a);
    }
    return out;
}

json::OJson to_json(HashAlgorithm algorithm) { return std::string(name(algorithm)); }

std::size_t digest_hex_length(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::XXH64:
        case HashAlgorithm::XXH3: return 16;
        case HashAlgorithm::XXH128:
        case HashAlgorithm::MD5: return 32;
        case HashAlgorithm::SHA256: return 64;
    }
    return 16;
}

json::OJson HashResult::to_json() const {
    json::OJson out = json::OJson::object();
    out["algorithm"] = std::string(name(algorithm));
    out["hexDigest"] = hex_digest;
    return out;
}

Result<HashResult> HashResult::from_json(const json::Json& value) {
    if (value.is_array()) {
        if (value.size() != 2) return fail(json::invalid_length(value.size(), "struct HashResult with 2 elements"));
        auto algorithm = json::read<HashAlgorithm>(value[0]);
        if (!algorithm) return fail(json::at_index(algorithm.error(), 0));
        auto digest = json::read<std::string>(value[1]);
        if (!digest) return fail(json::at_index(digest.error(), 1));
        return HashResult{*algorithm, std::move(*digest)};
    }
    auto f = KTRY(json::Fields::of(value, "struct HashResult"));
    HashResult r;
    r.algorithm = KTRY(f.req<HashAlgorithm>("algorithm"));
    r.hex_digest = KTRY(f.req<std::string>("hexDigest"));
    return r;
}

std::size_t effective_buffer_size(std::uint64_t requested) {
    // A zero-sized buffer would read nothing and make every file look empty;
    // a huge one would fail to allocate.
    if (requested == 0) return static_cast<std::size_t>(kDefaultBufferSize);
    return static_cast<std::size_t>(std::min(requested, kMaxBufferSize));
}

Error io_error(int errnum) { return os_error(errnum); }

// ---------------------------------------------------------------- gate

namespace {

bool is_set(const SharedFlag& flag) { return flag && flag->load(); }

}  // namespace

Status check_cancel_pause(const SharedFlag& cancel, const SharedFlag& pause) {
    if (is_set(cancel)) return fail_cancelled();
    if (!pause) return ok();
    for (;;) {
        if (!pause->load()) return ok();
        if (is_set(cancel)) return fail_cancelled();
        std::this_thread::sleep_for(kPausePollInterval);
    }
}

// ---------------------------------------------------------------- MultiHasher

// The deleters of the hashing states, which MultiHasher's states hold: so
// they have the linkage of that class, not the file's.
struct Xxh64Free {
    void operator()(XXH64_state_t* s) const { XXH64_freeState(s); }
};
struct Xxh3Free {
    void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
};
struct EvpFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

namespace {

// OpenSSL's reason for the failure it has just reported on this thread
// ("unsupported (Global default library context, Algorithm (SHA256 : 93),
// Properties ())"): the earliest queued error, with its detail when it has
// one. The thread's queue is emptied, so no later call reads a stale reason.
std::string openssl_reason() {
    const char* data = nullptr;
    int flags = 0;
    const unsigned long first = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    std::string reason;
    if (first == 0) {
        reason = "no reason given";
    } else {
        const char* text = ERR_reason_error_string(first);
        reason = text ? text : fmt::format("error {:#x}", first);
        if (data && *data && (flags & ERR_TXT_STRING)) reason += fmt::format(" ({})", data);
    }
    ERR_clear_error();
    return reason;
}

Error openssl_error(std::string_view what, HashAlgorithm algorithm) {
    return Error(fmt::format("{} the {} digest: {}", what, display_name(algorithm), openssl_reason()));
}

Result<std::unique_ptr<EVP_MD_CTX, EvpFree>> evp_start(HashAlgorithm algorithm, const EVP_MD* md) {
    std::unique_ptr<EVP_MD_CTX, EvpFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return fail(openssl_error("Cannot start", algorithm));
    return ctx;
}

Status evp_update(HashAlgorithm algorithm, EVP_MD_CTX* ctx, const void* p, std::size_t n) {
    if (EVP_DigestUpdate(ctx, p, n) != 1) return fail(openssl_error("Cannot update", algorithm));
    return ok();
}

Result<std::string> evp_hex(HashAlgorithm algorithm, EVP_MD_CTX* ctx) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, out, &len) != 1) return fail(openssl_error("Cannot finish", algorithm));
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex(len * 2, '0');
    for (unsigned int i = 0; i < len; ++i) {
        hex[2 * i] = kDigits[out[i] >> 4];
        hex[2 * i + 1] = kDigits[out[i] & 0xF];
    }
    return hex;
}

// An xxHash state, or the failure to allocate one.
template <class State, class Deleter>
Result<std::unique_ptr<State, Deleter>> xxh_state(State* created, HashAlgorithm algorithm) {
    if (!created) return fail("Cannot allocate the {} hashing state", name(algorithm));
    return std::unique_ptr<State, Deleter>(created);
}

}  // namespace

struct MultiHasher::States {
    std::unique_ptr<XXH64_state_t, Xxh64Free> xxh64;
    std::unique_ptr<XXH3_state_t, Xxh3Free> xxh3;
    std::unique_ptr<XXH3_state_t, Xxh3Free> xxh128;
    std::unique_ptr<EVP_MD_CTX, EvpFree> sha256;
    std::unique_ptr<EVP_MD_CTX, EvpFree> md5;
};

MultiHasher::MultiHasher(std::vector<HashAlgorithm> requested)
    : states_(std::make_unique<States>()), requested_(std::move(requested)) {}

Result<MultiHasher> MultiHasher::create(std::span<const HashAlgorithm> algorithms) {
    MultiHasher h(std::vector<HashAlgorithm>(algorithms.begin(), algorithms.end()));
    States& s = *h.states_;
    auto wants = [&](HashAlgorithm a) {
        return std::find(h.requested_.begin(), h.requested_.end(), a) != h.requested_.end();
    };
    if (wants(HashAlgorithm::XXH64)) {
        s.xxh64 = KTRY(xxh_state<XXH64_state_t, Xxh64Free>(XXH64_createState(), HashAlgorithm::XXH64));
        XXH64_reset(s.xxh64.get(), 0);
    }
    if (wants(HashAlgorithm::XXH3)) {
        s.xxh3 = KTRY(xxh_state<XXH3_state_t, Xxh3Free>(XXH3_createState(), HashAlgorithm::XXH3));
        XXH3_64bits_reset(s.xxh3.get());
    }
    if (wants(HashAlgorithm::XXH128)) {
        s.xxh128 = KTRY(xxh_state<XXH3_state_t, Xxh3Free>(XXH3_createState(), HashAlgorithm::XXH128));
        XXH3_128bits_reset(s.xxh128.get());
    }
    if (wants(HashAlgorithm::SHA256)) s.sha256 = KTRY(evp_start(HashAlgorithm::SHA256, EVP_sha256()));
    if (wants(HashAlgorithm::MD5)) s.md5 = KTRY(evp_start(HashAlgorithm::MD5, EVP_md5()));
    return h;
}

MultiHasher::MultiHasher(MultiHasher&&) noexcept = default;
MultiHasher& MultiHasher::operator=(MultiHasher&&) noexcept = default;
MultiHasher::~MultiHasher() = default;

Status MultiHasher::update(std::span<const std::byte> data) {
    bytes_processed_ += data.size();
    if (!states_ || data.empty()) return ok();
    const void* p = data.data();
    const std::size_t n = data.size();
    if (states_->xxh64) XXH64_update(states_->xxh64.get(), p, n);
    if (states_->xxh3) XXH3_64bits_update(states_->xxh3.get(), p, n);
    if (states_->xxh128) XXH3_128bits_update(states_->xxh128.get(), p, n);
    if (states_->sha256) KTRY(evp_update(HashAlgorithm::SHA256, states_->sha256.get(), p, n));
    if (states_->md5) KTRY(evp_update(HashAlgorithm::MD5, states_->md5.get(), p, n));
    return ok();
}

Result<std::vector<HashResult>> MultiHasher::finalize() {
    std::vector<HashResult> out;
    if (!states_) return out;
    const std::unique_ptr<States> s = std::move(states_);
    if (s->xxh64) out.push_back({HashAlgorithm::XXH64, fmt::format("{:016x}", XXH64_digest(s->xxh64.get()))});
    if (s->xxh3) out.push_back({HashAlgorithm::XXH3, fmt::format("{:016x}", XXH3_64bits_digest(s->xxh3.get()))});
    if (s->xxh128) {
        const XXH128_hash_t h = XXH3_128bits_digest(s->xxh128.get());
        out.push_back({HashAlgorithm::XXH128, fmt::format("{:016x}{:016x}", h.high64, h.low64)});
    }
    if (s->sha256) out.push_back({HashAlgorithm::SHA256, KTRY(evp_hex(HashAlgorithm::SHA256, s->sha256.get()))});
    if (s->md5) out.push_back({HashAlgorithm::MD5, KTRY(evp_hex(HashAlgorithm::MD5, s->md5.get()))});
    return out;
}

// ---------------------------------------------------------------- InputFile

Result<InputFile> InputFile::open(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer. Only regular
    // files are read: a FIFO or a device could block or never end.
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(io_error(errno));
    return adopt(fd);
}

Result<InputFile> InputFile::adopt(int fd) {
    InputFile file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(io_error(errno));
    if (S_ISDIR(st.st_mode)) return fail(io_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(ErrorKind::Refused, "Not a regular file");
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return file;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

// ---------------------------------------------------------------- read pass

namespace {

// The ring holds at most this many bytes of buffers (but never fewer than
// two buffers, so reading overlaps hashing and writing).
constexpr std::size_t kRingBytes = 64u << 20;
constexpr std::size_t kMaxRingSlots = 32;
// Files up to this size are read, hashed and written by one thread.
constexpr std::uint64_t kSerialLimit = 256u << 10;

std::size_t ring_slots(std::size_t buffer_size) {
    return std::clamp<std::size_t>(kRingBytes / buffer_size, 2, kMaxRingSlots);
}

// The buffers of a pipelined pass over a file of `file_size` bytes: the
// configured size, or for a file smaller than that the power of two that
// holds it. Buffers are kept for later passes (BufferPool), and a buffer
// kept from a larger file's pass stays as full as that file made it; so
// the few of a small file's ring that are new are mapped no larger than it
// needs. A file that grows while it is read is read on in chunks of this
// size.
std::size_t ring_buffer_size(std::size_t configured, std::uint64_t file_size) {
    if (file_size >= configured) return configured;
    return std::min(configured, std::bit_ceil(static_cast<std::size_t>(std::max<std::uint64_t>(file_size, 1))));
}

// The rings of all passes running at once (files hashed, copied and read
// back side by side) share this many bytes of buffers; a pass that finds the
// budget spent still gets its two buffers, so it always makes progress. This
// bounds the memory of a run whatever the number of files in flight.
constexpr std::size_t kAllRingsBytes = 160u << 20;
std::atomic<std::size_t> g_ring_bytes{0};

// One pass's part of the budget, returned when the pass ends.
class RingShare {
public:
    // `file_size`: the bytes the pass expects to read; a file that fills
    // only a few buffers takes no more slots than it can use (and one for
    // the read that finds its end).
    RingShare(std::size_t buffer_size, std::uint64_t file_size) {
        const std::uint64_t chunks = file_size / buffer_size + 2;
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(ring_slots(buffer_size), chunks));
        std::size_t used = g_ring_bytes.load();
        for (;;) {
            const std::size_t room = used < kAllRingsBytes ? (kAllRingsBytes - used) / buffer_size : 0;
            slots_ = std::clamp<std::size_t>(room, 2, wanted);
            if (g_ring_bytes.compare_exchange_weak(used, used + slots_ * buffer_size)) break;
        }
        bytes_ = slots_ * buffer_size;
    }
    ~RingShare() { g_ring_bytes.fetch_sub(bytes_); }
    RingShare(const RingShare&) = delete;
    RingShare& operator=(const RingShare&) = delete;

    std::size_t slots() const { return slots_; }

private:
    std::size_t slots_ = 2;
    std::size_t bytes_ = 0;
};

// One page-aligned read buffer. The kernel hands out zeroed pages on first
// touch, so a buffer costs memory only as far as reads fill it.
class Buffer {
public:
    Buffer() = default;
    Buffer(Buffer&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    Buffer& operator=(Buffer&& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        return *this;
    }
    ~Buffer() {
        if (data_) ::munmap(data_, size_);
    }

    bool allocate(std::size_t size) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        data_ = static_cast<std::byte*>(p);
        size_ = size;
        return true;
    }
    std::byte* data() const { return data_; }
    std::size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

// The buffers of the passes' rings. A card of hundreds of files makes a
// pass per file and step; a ring mapped for each costs a fault and a zeroed
// page for every 4 KiB it fills and, when it is unmapped, an interruption of
// every core the process runs on. So a buffer a pass is done with is kept
// mapped for the next pass, as long as all ring buffers mapped, in use or
// kept, stay within the budget of all rings; release_idle_buffers() lets go
// of those kept.
class BufferPool {
public:
    static BufferPool& shared() {
        // Never destroyed: a pass may still run on another thread while the
        // process ends.
        static BufferPool* const pool = new BufferPool();
        return *pool;
    }

    // A kept buffer of `size` bytes, or a new one; none when it cannot be
    // mapped. Kept buffers of other sizes make room for a new one within
    // the budget (a kept buffer is as full as the largest read into it, so
    // it serves only passes of its own size).
    Buffer take(std::size_t size) {
        std::vector<Buffer> evicted;
        {
            std::lock_guard lock(mutex_);
            for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
                if (it->size() != size) continue;
                Buffer b = std::move(*it);
                kept_.erase(std::next(it).base());
                return b;
            }
            while (!kept_.empty() && mapped_ + size > kAllRingsBytes) {
                mapped_ -= kept_.front().size();
                evicted.push_back(std::move(kept_.front()));
                kept_.erase(kept_.begin());
            }
        }
        evicted.clear();
        Buffer b;
        if (!b.allocate(size)) return b;
        std::lock_guard lock(mutex_);
        mapped_ += size;
        return b;
    }

    // A buffer a pass is done with: kept, or unmapped while more than the
    // budget is mapped.
    void give(Buffer b) {
        if (!b) return;
        {
            std::lock_guard lock(mutex_);
            if (mapped_ <= kAllRingsBytes) {
                kept_.push_back(std::move(b));
                return;
            }
            mapped_ -= b.size();
        }
    }

    std::size_t kept_bytes() {
        std::lock_guard lock(mutex_);
        std::size_t sum = 0;
        for (const Buffer& b : kept_) sum += b.size();
        return sum;
    }

    void release() {
        std::vector<Buffer> gone;
        std::lock_guard lock(mutex_);
        gone.swap(kept_);
        for (const Buffer& b : gone) mapped_ -= b.size();
    }

private:
    std::mutex mutex_;
    std::vector<Buffer> kept_;
    std::size_t mapped_ = 0;  // every buffer taken and not yet unmapped
};

// The two buffers of small files' passes, kept by each thread from one
// pass to the next: a thread that reads thousands of small files in a row
// would otherwise map and unmap two buffers for every file, and each
// unmapping interrupts every core the process runs on. A buffer costs
// memory only as far as reads have filled it; the thread's end frees them.
class SerialBuffers {
public:
    class Use {
    public:
        explicit Use(std::size_t size) {
            SerialBuffers& kept = mine();
            if (kept.in_use_) {
                buffers_ = own_;  // a pass inside a pass (never expected): its own pair
                return;
            }
            kept.in_use_ = true;
            kept_ = &kept;
            if (kept.size_ != size) {
                kept.buffers_[0] = Buffer();
                kept.buffers_[1] = Buffer();
                kept.size_ = size;
            }
            buffers_ = kept.buffers_;
        }
        ~Use() {
            if (kept_) kept_->in_use_ = false;
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

        Buffer* buffers() { return buffers_; }

    private:
        SerialBuffers* kept_ = nullptr;
        Buffer own_[2];
        Buffer* buffers_ = nullptr;
    };

private:
    static SerialBuffers& mine() {
        thread_local SerialBuffers kept;
        return kept;
    }
    Buffer buffers_[2];
    std::size_t size_ = 0;
    bool in_use_ = false;
};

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

// ---------------------------------------------------------------- whole files

Result<std::vector<HashResult>> hash_file_sync(const std::filesystem::path& path, const HashConfig& config) {
    InputFile file = KTRY(InputFile::open(path));
    PassResult r = KTRY(read_pass(file, 0, config, TransferControl{}));
    return std::move(r.hashes);
}

Result<std::vector<HashResult>> hash_file(const std::filesystem::path& path, const HashConfig& config) {
    return hash_file_with_control(path, config, TransferControl{});
}

Result<std::vector<HashResult>> hash_file_with_control(const std::filesystem::path& path, const HashConfig& config,
                                                       const TransferControl& control) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(io_error(errno));
    InputFile file = KTRY(InputFile::open(path));
    PassResult r = KTRY(read_pass(file, static_cast<std::uint64_t>(st.st_size), config, control));
    return std::move(r.hashes);
}

Result<std::vector<HashResult>> hash_open_file(const InputFile& file, const HashConfig& config,
                                               const TransferControl& control) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return fail(io_error(errno));
    PassResult r = KTRY(read_pass(file, static_cast<std::uint64_t>(st.st_size), config, control));
    return std::move(r.hashes);
}

}  // namespace korvel::hash_engine

namespace korvel::json {

Result<hash_engine::HashAlgorithm> Reader<hash_engine::HashAlgorithm>::read(const Json& value) {
    if (!value.is_string()) return fail(invalid_type(value, "enum HashAlgorithm"));
    const auto& text = value.get_ref<const std::string&>();
    if (auto a = hash_engine::from_name(text)) return *a;
    return fail(unknown_variant(text, {"XXH64", "XXH3", "XXH128", "SHA256", "MD5"}));
}

}  // namespace korvel::json
