/*
 * Implements a ChaCha12 keystream engine and a version-4 UUID formatter built on it. The
 * constructor lays out the constant words, key and nonce with a zero block counter. Each call to
 * operator() hands out the next word of the current 16-word block; when the block is spent, refill
 * computes a new block and advances the 64-bit counter. generateUuid(random) draws four words and
 * formats them, and the no-argument form sends every caller through one OS-seeded engine behind a
 * mutex.
 */
#include "playback/Uuid.h"

#include <mutex>
#include <random>

namespace quarn {

namespace {

// The fixed words that open every ChaCha state; the constructor copies them into state words 0 to
// 3.
constexpr std::array<uint32_t, 4> kConstant{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

// Callers pass only 7, 8, 12 or 16, so neither shift reaches 32.
constexpr uint32_t rotl(uint32_t v, int n) noexcept {
    return (v << n) | (v >> (32 - n));
}

// Mixes four state words by add, xor and rotate.
inline void quarterRound(std::array<uint32_t, 16>& x, int a, int b, int c, int d) noexcept {
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = rotl(x[b] ^ x[c], 7);
}

}  // namespace

ChaCha12Random::ChaCha12Random(const Seed& seed) noexcept {
    for (size_t i = 0; i < 4; ++i) {
        state_[i] = kConstant[i];
    }
    // Seed words 8 and 9 land in state words 12 and 13 and are overwritten with zero just below,
    // which is why they are discarded.
    for (size_t i = 0; i < 12; ++i) {
        state_[4 + i] = seed[i];
    }
    state_[12] = 0;
    state_[13] = 0;
}

ChaCha12Random::Seed ChaCha12Random::osSeed() {
    std::random_device device("default");
    Seed seed{};
    for (auto& word : seed) {
        word = device();
    }
    return seed;
}

void ChaCha12Random::refill() noexcept {
    std::array<uint32_t, 16> x = state_;
    // Each pass runs four column rounds and then four diagonal rounds, so six passes make the
    // twelve rounds.
    for (int round = 0; round < 12; round += 2) {
        quarterRound(x, 0, 4, 8, 12);
        quarterRound(x, 1, 5, 9, 13);
        quarterRound(x, 2, 6, 10, 14);
        quarterRound(x, 3, 7, 11, 15);
        quarterRound(x, 0, 5, 10, 15);
        quarterRound(x, 1, 6, 11, 12);
        quarterRound(x, 2, 7, 8, 13);
        quarterRound(x, 3, 4, 9, 14);
    }
    for (size_t i = 0; i < 16; ++i) {
        // Adding the input state to the mixed words yields the keystream block.
        block_[i] = x[i] + state_[i];
    }
    // Word 12 is the low half of the counter: when it wraps from 0xffffffff to 0, the carry goes
    // into word 13.
    if (++state_[12] == 0) {
        ++state_[13];
    }
    index_ = 0;
}

ChaCha12Random::result_type ChaCha12Random::operator()() noexcept {
    // index_ starts at 16, so the first call builds block 0 before returning anything.
    if (index_ >= 16) {
        refill();
    }
    return block_[index_++];
}

std::string generateUuid(ChaCha12Random& random) {
    uint8_t bytes[16];
    for (int w = 0; w < 4; ++w) {
        const uint32_t word = random();
        for (int b = 0; b < 4; ++b) {
            // Little-endian: the word 0x11223344 gives the bytes 44 33 22 11.
            bytes[w * 4 + b] = static_cast<uint8_t>(word >> (8 * b));
        }
    }
    // Keeps the low nibble and forces the high nibble to 4, so 0xab becomes 0x4b; the next line
    // forces the top two bits to 10, so 0xff becomes 0xbf.
    bytes[6] = static_cast<uint8_t>(0x40 | (bytes[6] & 0x0F));
    bytes[8] = static_cast<uint8_t>(0x80 | (bytes[8] & 0x3F));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0x0F]);
        // Hyphens after bytes 3, 5, 7 and 9 give groups of 8, 4, 4, 4 and 12 hex digits, 36
        // characters in all.
        if (i == 3 || i == 5 || i == 7 || i == 9) {
            text.push_back('-');
        }
    }
    return text;
}

std::string generateUuid() {
    // Both statics are initialised once, even under concurrent first calls; the lock then lets
    // only one thread advance the engine at a time.
    static std::mutex mutex;
    static ChaCha12Random random(ChaCha12Random::osSeed());
    std::lock_guard<std::mutex> lock(mutex);
    return generateUuid(random);
}

}  // namespace quarn
