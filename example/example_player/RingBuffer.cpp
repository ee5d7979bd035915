/*
 * Keeps read_ and write_ as offsets into size_ bytes; one byte always stays empty, so equal
 * offsets mean empty, never full. Each side stores its offset with release only after copying, so
 * the other side's acquire load also sees the bytes.
 */
#include "example/example_player/RingBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace quarn {

RingBuffer::RingBuffer(size_t capacity)
    : size_(capacity + 1), storage_(static_cast<uint8_t*>(std::malloc(capacity + 1))) {
    if (!storage_) {
        throw std::bad_alloc();
    }
}

size_t RingBuffer::available() const noexcept {
    const size_t w = write_.load(std::memory_order_acquire);
    const size_t r = read_.load(std::memory_order_acquire);
    // When the data wraps, adding size_ keeps the result positive: with size_ 8, w 2 and r 6 this
    // gives (2 + 8 - 6) % 8 = 4 bytes.
    return (w + size_ - r) % size_;
}

size_t RingBuffer::write(const uint8_t* data, size_t n) noexcept {
    n = std::min(n, free());
    if (n == 0) {
        return 0;
    }
    const size_t w = write_.load(std::memory_order_relaxed);
    // A copy that reaches the end wraps: with size_ 8, w 6 and n 4, 2 bytes go to 6..7 and 2 to
    // 0..1, then write_ becomes 2.
    const size_t first = std::min(n, size_ - w);
    std::memcpy(storage_.get() + w, data, first);
    std::memcpy(storage_.get(), data + first, n - first);
    write_.store((w + n) % size_, std::memory_order_release);
    return n;
}

size_t RingBuffer::read(uint8_t* dest, size_t n) noexcept {
    n = std::min(n, available());
    if (n == 0) {
        return 0;
    }
    const size_t r = read_.load(std::memory_order_relaxed);
    const size_t first = std::min(n, size_ - r);
    std::memcpy(dest, storage_.get() + r, first);
    std::memcpy(dest + first, storage_.get(), n - first);
    read_.store((r + n) % size_, std::memory_order_release);
    return n;
}

void RingBuffer::reset() noexcept {
    write_.store(0, std::memory_order_release);
    read_.store(0, std::memory_order_release);
}

}  // namespace quarn
