// The example player on the PipeWire sink against a private PipeWire server:
// what the player decodes is heard on the server's null sink, whole and
// without gaps, and pause, play and a change of track lose nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "example/example_player/CaptureSignal.h"
#include "example/example_player/ExamplePlayer.h"
#include "example/example_player/PipewireSink.h"
#include "example/example_player/PlayerTestSupport.h"
#include "support/PipewireSandbox.h"
#include "support/TempDir.h"
#include "util/httpclient/HttpTestPeer.h"

namespace {

using playertest::Recorder;
using quarn::ExamplePlayer;
using quarn::PlayerState;
using quarn::status_t;
using testsupport::PipewireCapture;
using View = PipewireCapture::View;

constexpr int kRate = 48000;
/// Frames of one cycle of the private server's graph.
constexpr size_t kCycleFrames = 1024;

/// The first and one past the last frame with a sample that is not 0.
struct Span {
    size_t begin = 0;
    size_t end = 0;
    size_t frames() const { return end - begin; }
};

Span soundingSpan(const std::vector<int16_t>& stereo) {
    Span span;
    const size_t frames = stereo.size() / 2;
    auto loud = [&](size_t f) { return stereo[2 * f] != 0 || stereo[2 * f + 1] != 0; };
    while (span.begin < frames && !loud(span.begin)) {
        ++span.begin;
    }
    span.end = frames;
    while (span.end > span.begin && !loud(span.end - 1)) {
        --span.end;
    }
    return span;
}

/// The lengths of the near-silent runs of at least `shortest` samples
/// between the first and the last sounding sample.
std::vector<size_t> silentRuns(const std::vector<int16_t>& mono, size_t shortest, int threshold = 200) {
    auto loud = [threshold](int16_t s) { return std::abs(static_cast<int>(s)) > threshold; };
    const auto first = std::find_if(mono.begin(), mono.end(), loud);
    const auto last = std::find_if(mono.rbegin(), mono.rend(), loud).base();
    std::vector<size_t> runs;
    size_t run = 0;
    for (auto it = first; it < last; ++it) {
        if (loud(*it)) {
            if (run >= shortest) {
                runs.push_back(run);
            }
            run = 0;
        } else {
            ++run;
        }
    }
    return runs;
}

std::vector<int16_t> readPcm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

class PlayerOnPipewire : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pipewire_.ready()) << pipewire_.diagnostics();
        capture_ = std::make_unique<PipewireCapture>();
        ASSERT_TRUE(capture_->waitRunning()) << pipewire_.diagnostics();
        server_.mount(dir_.path());
        player_ =
            std::make_unique<ExamplePlayer>(STREAMD_TEST_DECODER_MODULE, std::make_shared<velmo::sink::PipewireSink>());
        player_->init();
        player_->setDelegate(&recorder_);
    }
    void TearDown() override {
        server_.release();
        player_.reset();
    }
    status_t prepare(const std::string& name) {
        quarn::MediaInfo media;
        media.url = server_.url("/files/" + name);
        return player_->prepare(media);
    }
    /// Waits for the `nth` completion (counted from 1) and the IDLE after it.
    void waitCompleted(size_t nth) {
        int at = -1;
        for (size_t i = 0; i < nth; ++i) {
            at = recorder_.waitFor("completed", static_cast<size_t>(at + 1));
            ASSERT_GE(at, 0) << "completion " << i + 1;
        }
        ASSERT_GT(recorder_.waitState(PlayerState::IDLE, static_cast<size_t>(at)), at);
    }

    testsupport::PrivatePipewire pipewire_;
    std::unique_ptr<PipewireCapture> capture_;
    testsupport::TempDir dir_;
    httptest::TestServer server_;
    Recorder recorder_;
    std::unique_ptr<ExamplePlayer> player_;
};

struct Format {
    const char* name;
    const char* file;
    std::string make;  // ffmpeg arguments before the output file
    int frequency;
};

void PrintTo(const Format& format, std::ostream* os) {
    *os << format.name;
}

std::string sine(int frequency, double seconds) {
    return "-f lavfi -i sine=frequency=" + std::to_string(frequency) +
           ":sample_rate=48000:duration=" + std::to_string(seconds) + " ";
}

class HeardFormats : public PlayerOnPipewire, public ::testing::WithParamInterface<Format> {};

// The tone is heard at its frequency with no gap, and the sounding part of
// the capture is as long as the sounding part of ffmpeg's own decode.
TEST_P(HeardFormats, ToneIsHeardWholeAtItsFrequency) {
    const Format& f = GetParam();
    const std::string file = dir_.file(f.file);
    ASSERT_TRUE(playertest::ffmpeg(f.make + file)) << f.make;
    const std::string reference = dir_.file("reference.pcm");
    ASSERT_GT(playertest::ffmpegFrames(file, reference), 0);
    const Span expected = soundingSpan(readPcm(reference));
    ASSERT_GT(expected.frames(), 0u);

    ASSERT_EQ(prepare(f.file), status_t::kSuccess);
    ASSERT_EQ(player_->play(), status_t::kSuccess);
    waitCompleted(1);
    // The sink has played out what it held before the completion came; the
    // capture sees it a graph cycle or so later.
    capture_->waitUntil([](const View& v) { return v.soundingFrames > 0 && v.trailingSilence >= 4800; });
    const View view = capture_->snapshot();
    const Span heard = soundingSpan(view.samples);
    const auto mono = playertest::left(view.samples, heard.begin, heard.frames());
    EXPECT_NEAR(playertest::frequency(mono, kRate), f.frequency, f.frequency * 0.01);
    // As long as ffmpeg's decode, with no silence of 1 ms or more inside.
    // Under a sanitizer on a loaded machine one graph cycle (1024 frames) can
    // go missing: the server plays silence in place of a cycle the slowed
    // feed thread missed (the length stays exact), or the capture misses a
    // cycle (the capture is that much shorter). Seen once each, under ASan
    // and under TSan; at most one such cycle is allowed.
    const auto gaps = silentRuns(mono, 48);
    const size_t missing = expected.frames() - std::min(expected.frames(), heard.frames());
    EXPECT_TRUE(heard.frames() == expected.frames() || missing == kCycleFrames)
        << heard.frames() << " frames heard, " << expected.frames() << " decoded";
    EXPECT_LE(gaps.size() + (missing > 0 ? 1 : 0), 1u);
    for (size_t gap : gaps) {
        EXPECT_LE(gap, kCycleFrames);
    }
    EXPECT_EQ(recorder_.count("error"), 0u);
    EXPECT_EQ(recorder_.states(), (std::vector<int64_t>{2, 3, 1, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeardFormats,
    ::testing::Values(Format{"wav", "tone.wav", sine(1000, 2) + "-ac 2 ", 1000},
                      Format{"mp3", "tone.mp3", sine(1500, 2) + "-ac 1 -c:a libmp3lame ", 1500},
                      Format{"flac51", "tone.flac",
                             sine(1000, 2) + "-af pan='5.1|FL=c0|FR=c0|FC=c0|LFE=c0|BL=c0|BR=c0' -c:a flac ", 1000},
                      Format{"opus", "tone.opus", sine(1000, 2) + "-ac 2 -c:a libopus ", 1000}),
    [](const ::testing::TestParamInfo<Format>& row) { return std::string(row.param.name); });

// Two tracks carry one signal between them: the first is paused and played
// again, the second is prepared when the first has completed. The signal is
// heard in order to its last frame, except that PipeWire may drop the one
// graph cycle (1024 frames) in flight when the paused stream is deactivated
// (seen only under ThreadSanitizer's slowness).
TEST_F(PlayerOnPipewire, PauseThenPlayAndATrackChangeLoseNothing) {
    constexpr uint64_t kFirst = 3 * kRate;
    constexpr uint64_t kSecond = 2 * kRate;
    ASSERT_TRUE(capturetest::writeSignalWav(dir_.file("a.wav"), 0, kFirst));
    ASSERT_TRUE(capturetest::writeSignalWav(dir_.file("b.wav"), kFirst, kSecond));

    ASSERT_EQ(prepare("a.wav"), status_t::kSuccess);
    ASSERT_EQ(player_->play(), status_t::kSuccess);
    ASSERT_TRUE(capture_->waitUntil([](const View& v) { return v.soundingFrames >= kRate; }));
    ASSERT_EQ(player_->pause(), status_t::kSuccess);
    ASSERT_GT(recorder_.waitState(PlayerState::PAUSED, 3), 0);
    // Heard as paused: 300 ms of silence.
    ASSERT_TRUE(capture_->waitUntil([](const View& v) { return v.trailingSilence >= kRate * 3 / 10; }));
    const size_t heardAtPause = capture_->snapshot().soundingFrames;
    ASSERT_EQ(player_->play(), status_t::kSuccess);
    waitCompleted(1);

    ASSERT_EQ(prepare("b.wav"), status_t::kSuccess);
    ASSERT_EQ(player_->play(), status_t::kSuccess);
    waitCompleted(2);
    capture_->waitUntil([](const View& v) { return v.soundingFrames >= kFirst + kSecond; });
    const View view = capture_->snapshot();
    EXPECT_TRUE(capturetest::heardInOrder(view, 1024));
    EXPECT_GE(view.soundingFrames, kFirst + kSecond - 1024);
    EXPECT_LE(view.soundingFrames, kFirst + kSecond);
    EXPECT_GE(heardAtPause, static_cast<size_t>(kRate));
    EXPECT_EQ(recorder_.count("error"), 0u);
    EXPECT_EQ(recorder_.states(), (std::vector<int64_t>{2, 3, 1, 2, 3, 1, 0, 2, 3, 1, 0}));
}

}  // namespace
