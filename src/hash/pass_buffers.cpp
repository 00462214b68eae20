/*
 * Sizes the rings of read passes, counts their bytes against a process-wide budget and recycles
 * the mapped buffers. A RingShare reserves bytes in an atomic counter, while BufferPool separately
 * counts what is really mapped, under its mutex. Small files bypass both and use a pair of buffers
 * held per thread.
 */
#include "hash/pass_buffers.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <iterator>

namespace korvel::hash_engine {
namespace {

// The bytes of all rings' shares taken now.
std::atomic<std::size_t> g_ring_bytes{0};

}  // namespace

// `buffer_size` must not be 0. Buffers of 4 MiB give 16 slots, 1 MiB is capped at 32, and 64 MiB
// is raised to 2.
std::size_t ring_slots(std::size_t buffer_size) {
    return std::clamp<std::size_t>(kRingBytes / buffer_size, 2, kMaxRingSlots);
}

// With 4 MiB configured, a 300 KiB file gets 512 KiB buffers. The outer minimum matters when the
// configured size is no power of two: 3 MiB stays 3 MiB for a 2.5 MiB file.
std::size_t ring_buffer_size(std::size_t configured, std::uint64_t file_size) {
    if (file_size >= configured) return configured;
    return std::min(configured, std::bit_ceil(static_cast<std::size_t>(std::max<std::uint64_t>(file_size, 1))));
}

// ---------------------------------------------------------------- RingShare

RingShare::RingShare(std::size_t buffer_size, std::uint64_t file_size) {
    // One extra slot for a partial last chunk and one for the read that finds the end: 10 MiB in 4
    // MiB buffers gives 4.
    const std::uint64_t chunks = file_size / buffer_size + 2;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(ring_slots(buffer_size), chunks));
    std::size_t used = g_ring_bytes.load();
    for (;;) {
        const std::size_t room = used < kAllRingsBytes ? (kAllRingsBytes - used) / buffer_size : 0;
        // `wanted` is at least 2, so the clamp's bounds are in order. With 156 MiB used and 4 MiB
        // buffers there is room for 1, yet 2 are taken and the total passes the budget.
        slots_ = std::clamp<std::size_t>(room, 2, wanted);
        // A failed exchange reloads `used`, so the room is worked out again from the current
        // total.
        if (g_ring_bytes.compare_exchange_weak(used, used + slots_ * buffer_size)) break;
    }
    bytes_ = slots_ * buffer_size;
}

RingShare::~RingShare() { g_ring_bytes.fetch_sub(bytes_); }

// ---------------------------------------------------------------- Buffer

Buffer::~Buffer() {
    if (data_) ::munmap(data_, size_);
}

// Call it only on an empty buffer, as an earlier mapping would be overwritten without being
// unmapped. On failure the buffer stays empty.
bool Buffer::allocate(std::size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<std::byte*>(p);
    size_ = size;
    return true;
}

// ---------------------------------------------------------------- BufferPool

BufferPool& BufferPool::shared() {
    // Never destroyed: a pass may still run on another thread while the
    // process ends.
    static BufferPool* const pool = new BufferPool();
    return *pool;
}

Buffer BufferPool::take(std::size_t size) {
    std::vector<Buffer> evicted;
    {
        std::lock_guard lock(mutex_);
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
            if (it->size() != size) continue;
            Buffer b = std::move(*it);
            // A reverse iterator's base is one past its element, hence the step before base().
            // `mapped_` stays as it is because kept buffers are already counted.
            kept_.erase(std::next(it).base());
            return b;
        }
        while (!kept_.empty() && mapped_ + size > kAllRingsBytes) {
            mapped_ -= kept_.front().size();
            evicted.push_back(std::move(kept_.front()));
            kept_.erase(kept_.begin());
        }
    }
    // Unmaps the evicted buffers, oldest first chosen, with the lock released, so other passes
    // need not wait for it.
    evicted.clear();
    Buffer b;
    if (!b.allocate(size)) return b;
    std::lock_guard lock(mutex_);
    mapped_ += size;
    return b;
}

void BufferPool::give(Buffer b) {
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

std::size_t BufferPool::kept_bytes() {
    std::lock_guard lock(mutex_);
    std::size_t sum = 0;
    for (const Buffer& b : kept_) sum += b.size();
    return sum;
}

// `gone` is declared before the lock and so destroyed after it is released; the unmapping happens
// outside the mutex.
void BufferPool::release() {
    std::vector<Buffer> gone;
    std::lock_guard lock(mutex_);
    gone.swap(kept_);
    for (const Buffer& b : gone) mapped_ -= b.size();
}

// ---------------------------------------------------------------- SerialBuffers

SerialBuffers::Use::Use(std::size_t size) {
    SerialBuffers& kept = mine();
    if (kept.in_use_) {
        buffers_ = own_;  // a pass inside a pass (never expected): its own pair
        return;
    }
    kept.in_use_ = true;
    kept_ = &kept;
    if (kept.size_ != size) {
        // Assignment swaps, so the temporary carries the old mapping away and unmaps it. The pass
        // allocates the new size when it first needs each buffer.
        kept.buffers_[0] = Buffer();
        kept.buffers_[1] = Buffer();
        kept.size_ = size;
    }
    buffers_ = kept.buffers_;
}

SerialBuffers::Use::~Use() {
    // An inner Use has no `kept_` and leaves the outer one's flag alone.
    if (kept_) kept_->in_use_ = false;
}

SerialBuffers& SerialBuffers::mine() {
    thread_local SerialBuffers kept;
    return kept;
}

}  // namespace korvel::hash_engine
