#include "example/example_player/RingBuffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

// Writes and reads cut to the space, wrap around the end of the storage
// and keep the bytes in order.
TEST(RingBuffer, CutsToTheSpaceAndWrapsInOrder) {
    quarn::RingBuffer ring(10);
    EXPECT_EQ(ring.capacity(), 10u);
    std::vector<uint8_t> in(16);
    std::iota(in.begin(), in.end(), 0);
    std::vector<uint8_t> out(16);

    EXPECT_EQ(ring.write(in.data(), 16), 10u);  // cut to the free space
    EXPECT_EQ(ring.free(), 0u);
    EXPECT_EQ(ring.read(out.data(), 7), 7u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 7), std::vector<uint8_t>(in.begin(), in.begin() + 7));
    EXPECT_EQ(ring.write(in.data() + 10, 6), 6u);  // wraps
    EXPECT_EQ(ring.available(), 9u);
    EXPECT_EQ(ring.read(out.data(), 16), 9u);  // cut to what is there, across the end
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 9), std::vector<uint8_t>(in.begin() + 7, in.end()));
    EXPECT_EQ(ring.read(out.data(), 1), 0u);

    ring.write(in.data(), 3);
    ring.reset();
    EXPECT_EQ(ring.available(), 0u);
    EXPECT_EQ(ring.free(), 10u);
}

}  // namespace
