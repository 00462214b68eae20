// The read buffers of the read passes (hash/read_pass.hpp) and the budget
// they share: a pass's share of the ring budget, the page-aligned buffers
// themselves, the pool that keeps them for the next pass, and the pair a
// thread keeps for its small files. Internal to the hash engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace korvel::hash_engine {

// The ring holds at most this many bytes of buffers (but never fewer than
// two buffers, so reading overlaps hashing and writing).
inline constexpr std::size_t kRingBytes = 64u << 20;
inline constexpr std::size_t kMaxRingSlots = 32;

// The rings of all passes running at once (files hashed, copied and read
// back side by side) share this many bytes of buffers; a pass that finds the
// budget spent still gets its two buffers, so it always makes progress. This
// bounds the memory of a run whatever the number of files in flight.
inline constexpr std::size_t kAllRingsBytes = 160u << 20;

// The buffers a full ring of `buffer_size` holds.
std::size_t ring_slots(std::size_t buffer_size);

// The buffers of a pipelined pass over a file of `file_size` bytes: the
// configured size, or for a file smaller than that the power of two that
// holds it. Buffers are kept for later passes (BufferPool), and a buffer
// kept from a larger file's pass stays as full as that file made it; so
// the few of a small file's ring that are new are mapped no larger than it
// needs. A file that grows while it is read is read on in chunks of this
// size.
std::size_t ring_buffer_size(std::size_t configured, std::uint64_t file_size);

// One pass's part of the budget, returned when the pass ends.
class RingShare {
public:
    // `file_size`: the bytes the pass expects to read; a file that fills
    // only a few buffers takes no more slots than it can use (and one for
    // the read that finds its end).
    RingShare(std::size_t buffer_size, std::uint64_t file_size);
    ~RingShare();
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
    ~Buffer();

    bool allocate(std::size_t size);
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
// kept, stay within the budget of all rings; release() lets go of those
// kept.
class BufferPool {
public:
    static BufferPool& shared();

    // A kept buffer of `size` bytes, or a new one; none when it cannot be
    // mapped. Kept buffers of other sizes make room for a new one within
    // the budget (a kept buffer is as full as the largest read into it, so
    // it serves only passes of its own size).
    Buffer take(std::size_t size);
    // A buffer a pass is done with: kept, or unmapped while more than the
    // budget is mapped.
    void give(Buffer b);
    std::size_t kept_bytes();
    void release();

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
        explicit Use(std::size_t size);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

        Buffer* buffers() { return buffers_; }

    private:
        SerialBuffers* kept_ = nullptr;
        Buffer own_[2];
        Buffer* buffers_ = nullptr;
    };

private:
    static SerialBuffers& mine();
    Buffer buffers_[2];
    std::size_t size_ = 0;
    bool in_use_ = false;
};

}  // namespace korvel::hash_engine
