// Random version-4 UUIDs for streaming sessions, events and batches, drawn
// from a ChaCha12 keystream.
//
// Threads: `generateUuid()` may be called from any thread (the process-wide
// generator is guarded by its own mutex). A `ChaCha12Random` object serves one
// thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>

namespace quarn {

/// The ChaCha stream cipher with 12 rounds used as a random number engine:
/// 32-bit words of the keystream in order, block after block, without gaps.
/// State: the four constant words, an 8-word key, a 64-bit block counter
/// (state words 12 and 13, low word first) and a 64-bit nonce (words 14, 15).
class ChaCha12Random {
public:
    using result_type = uint32_t;
    using Seed = std::array<uint32_t, 12>;

    /// Seed words 1 to 8 are the key, words 11 and 12 the nonce; words 9 and
    /// 10 would be the block counter and are discarded (it starts at 0).
    explicit ChaCha12Random(const Seed& seed) noexcept;

    /// Twelve words from `std::random_device` ("default").
    static Seed osSeed();

    static constexpr result_type min() noexcept { return 0; }
    static constexpr result_type max() noexcept { return std::numeric_limits<result_type>::max(); }
    /// The next keystream word.
    result_type operator()() noexcept;

private:
    void refill() noexcept;

    std::array<uint32_t, 16> state_{};
    std::array<uint32_t, 16> block_{};
    uint64_t index_ = 16;
};

/// A version-4 UUID from four words of `random`: lowercase 8-4-4-4-12, the
/// words laid out little-endian, version nibble 4, variant bits 10.
std::string generateUuid(ChaCha12Random& random);

/// A UUID from the process-wide generator, seeded from the OS on first use
/// and never reseeded.
std::string generateUuid();

}  // namespace quarn
