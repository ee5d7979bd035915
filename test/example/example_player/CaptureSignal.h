// A test signal whose every frame can be told apart, and the check that a
// PipeWire capture heard it whole and in order.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/PipewireSandbox.h"

namespace capturetest {

using View = testsupport::PipewireCapture::View;

/// Frame `n` of the test signal: never silent on either channel.
inline int16_t left(uint64_t n) {
    return static_cast<int16_t>(n % 30000 + 1);
}
inline int16_t right(uint64_t n) {
    return static_cast<int16_t>(-left(n));
}

inline bool sounding(const View& view, size_t frame) {
    return view.samples[2 * frame] != 0 || view.samples[2 * frame + 1] != 0;
}

/// The indices of the frames that carry sound.
inline std::vector<size_t> soundingFrames(const View& view) {
    std::vector<size_t> out;
    for (size_t f = 0; f < view.frames(); ++f) {
        if (sounding(view, f)) {
            out.push_back(f);
        }
    }
    return out;
}

/// Whether the sounding frames are the test signal from its first frame on,
/// in order and bit-exact. Without a gap in the signal, or with at most one
/// gap of up to `gapFrames` frames.
inline ::testing::AssertionResult heardInOrder(const View& view, uint64_t gapFrames = 0) {
    auto frames = soundingFrames(view);
    uint64_t skipped = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
        size_t f = frames[k];
        uint64_t n = k + skipped;
        if (view.samples[2 * f] != left(n) || view.samples[2 * f + 1] != right(n)) {
            // The frame the signal went on with, if it is within the gap.
            auto gap = static_cast<uint64_t>((view.samples[2 * f] - left(n) + 30000) % 30000);
            if (skipped == 0 && gap > 0 && gap <= gapFrames && view.samples[2 * f] == left(n + gap) &&
                view.samples[2 * f + 1] == right(n + gap)) {
                skipped = gap;
                continue;
            }
            return ::testing::AssertionFailure()
                   << "signal frame " << n << " heard as " << view.samples[2 * f] << "," << view.samples[2 * f + 1]
                   << " (expected " << left(n) << "," << right(n) << ") at capture frame " << f;
        }
    }
    return ::testing::AssertionSuccess() << frames.size() << " frames, " << skipped << " skipped";
}

/// Writes frames [first, first + count) of the signal as a 48 kHz stereo
/// 16-bit WAV file.
inline bool writeSignalWav(const std::string& path, uint64_t first, uint64_t count) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&out](uint32_t v) {
        const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 24)};
        out.write(b, 4);
    };
    auto u16 = [&out](uint16_t v) {
        const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
        out.write(b, 2);
    };
    const auto bytes = static_cast<uint32_t>(count * 4);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);  // PCM
    u16(2);
    u32(48000);
    u32(48000 * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    for (uint64_t n = first; n < first + count; ++n) {
        u16(static_cast<uint16_t>(left(n)));
        u16(static_cast<uint16_t>(right(n)));
    }
    return static_cast<bool>(out);
}

}  // namespace capturetest
