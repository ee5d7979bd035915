// A single-producer, single-consumer byte ring.
//
// Threads: one writer thread calls `write` and `free`; one reader thread
// calls `read`; `available` and `capacity` may be called from either. `reset`
// empties the ring; the caller must make sure that no `read` and no `write`
// runs at the same time (the player does it under a lock that its reader
// also takes). The storage is allocated at construction without being
// touched, so unused pages cost no memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace quarn {

class RingBuffer {
public:
    /// Throws std::bad_alloc when the storage cannot be allocated.
    explicit RingBuffer(size_t capacity);

    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    size_t capacity() const noexcept { return size_ - 1; }
    /// Bytes that can be read.
    size_t available() const noexcept;
    /// Bytes that can be written.
    size_t free() const noexcept { return capacity() - available(); }
    /// Copies up to `n` bytes in (cut to the free space); returns the count.
    size_t write(const uint8_t* data, size_t n) noexcept;
    /// Copies up to `n` bytes out (cut to what is available); returns the count.
    size_t read(uint8_t* dest, size_t n) noexcept;
    /// Empties the ring (see the header comment for the caller's duty).
    void reset() noexcept;

private:
    struct FreeDeleter {
        void operator()(uint8_t* p) const noexcept { std::free(p); }
    };

    size_t size_;  // capacity + 1: one byte always stays empty
    std::unique_ptr<uint8_t, FreeDeleter> storage_;
    std::atomic<size_t> read_{0};
    std::atomic<size_t> write_{0};
};

}  // namespace quarn
