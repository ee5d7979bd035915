// The example player against real peers: tones made by the ffmpeg tool,
// served over loopback HTTP(S), decoded by the player's decoder module and
// pulled by an in-process sink that records the PCM.
#include "example/example_player/ExamplePlayer.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "example/example_player/PlayerTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "util/httpclient/HttpTestPeer.h"

namespace {

using playertest::CaptureSink;
using playertest::Event;
using playertest::Recorder;
using quarn::ExamplePlayer;
using quarn::PlayerState;
using quarn::status_t;

constexpr int kRate = 48000;

std::string sine(int frequency, double seconds) {
    return "-f lavfi -i sine=frequency=" + std::to_string(frequency) +
           ":sample_rate=48000:duration=" + std::to_string(seconds) + " ";
}

/// A player on a sink, with its recorder, serving files of a temp dir.
struct Rig {
    explicit Rig(double speed = 0, bool tls = false, std::string module = ExamplePlayer::decoderModulePath(),
                 std::string caFile = {})
        : sink(std::make_shared<CaptureSink>(speed)),
          recorder(sink.get()),
          server(tls),
          player(std::move(module), sink, std::move(caFile)) {
        server.mount(dir.path());
        player.init();
        player.setDelegate(&recorder);
    }
    ~Rig() {
        server.release();
        player.stop();
    }
    status_t prepare(const std::string& url) {
        quarn::MediaInfo media;
        media.url = url;
        return player.prepare(media);
    }

    testsupport::TempDir dir;
    std::shared_ptr<CaptureSink> sink;
    Recorder recorder;
    httptest::TestServer server;
    ExamplePlayer player;
};

struct Format {
    const char* name;
    const char* file;
    std::string make;  // ffmpeg arguments before the output file
    int frequency;
    int channels;
    int codec;
};

void PrintTo(const Format& format, std::ostream* os) {
    *os << format.name;
}

class Formats : public ::testing::TestWithParam<Format> {};

// Each format plays whole: the tone's frequency, no gap inside it, exactly
// the frames ffmpeg decodes (nothing cut, no junk, the decoder drained),
// the first stream only, completion only after the last frame, then IDLE.
TEST_P(Formats, PlaysTheWholeToneThenCompletes) {
    const Format& f = GetParam();
    Rig rig;
    const std::string file = rig.dir.file(f.file);
    ASSERT_TRUE(playertest::ffmpeg(f.make + file)) << f.make;
    const int64_t expected = playertest::ffmpegFrames(file, rig.dir.file("reference.pcm"));
    ASSERT_GT(expected, 0);

    ASSERT_EQ(rig.prepare(rig.server.url(std::string("/files/") + f.file)), status_t::kSuccess);
    const int format = rig.recorder.waitFor("format");
    ASSERT_GE(format, 0);
    const quarn::AudioFormat reported = rig.recorder.events()[static_cast<size_t>(format)].format;
    EXPECT_EQ(reported.audioCodec, f.codec);
    EXPECT_EQ(reported.audioChannels, f.channels);
    EXPECT_EQ(reported.audioBitPerSample, 16);
    EXPECT_EQ(reported.audioSamplingRate, kRate);
    ASSERT_EQ(rig.player.play(), status_t::kSuccess);

    const int completed = rig.recorder.waitFor("completed");
    ASSERT_GE(completed, 0);
    ASSERT_GE(rig.recorder.waitState(PlayerState::IDLE, static_cast<size_t>(completed)), completed);
    const auto pcm = rig.sink->samples();
    EXPECT_EQ(rig.recorder.events()[static_cast<size_t>(completed)].samplesAtEvent, pcm.size());
    EXPECT_EQ(static_cast<int64_t>(pcm.size() / 2), expected);
    const auto mono = playertest::left(pcm);
    EXPECT_NEAR(playertest::frequency(mono, kRate), f.frequency, f.frequency * 0.01);
    EXPECT_LT(playertest::longestSilence(mono), 48u);  // under 1 ms
    EXPECT_EQ(rig.recorder.count("error"), 0u);
    EXPECT_EQ(rig.recorder.states(), (std::vector<int64_t>{2, 3, 1, 0}));  // PAUSED BUFFERING PLAYING IDLE
}

const std::string kCover = "-f lavfi -i color=c=red:s=32x32:d=0.1 -frames:v 1 ";

INSTANTIATE_TEST_SUITE_P(
    Table, Formats,
    ::testing::Values(Format{"wav", "tone.wav", sine(1000, 2) + "-ac 2 ", 1000, 2, 0},
                      Format{"mp3", "tone.mp3",
                             // mono with a cover picture after the audio
                             sine(1500, 2) + kCover +
                                 "-map 0:a -map 1:v -ac 1 -c:a libmp3lame -c:v mjpeg -disposition:v attached_pic ",
                             1500, 1, 2},
                      Format{"adts", "tone.aac", sine(1000, 2) + "-c:a aac -f adts ", 1000, 1, 3},
                      Format{"m4a", "tone.m4a", sine(800, 2) + "-ac 2 -c:a aac ", 800, 2, 3},
                      Format{"flac51", "tone.flac",
                             sine(1000, 2) + "-af pan='5.1|FL=c0|FR=c0|FC=c0|LFE=c0|BL=c0|BR=c0' -c:a flac ", 1000, 6,
                             4},
                      Format{"vorbis", "tone.ogg", sine(700, 8) + "-ac 2 -c:a libvorbis ", 700, 2, 0},
                      Format{"opus", "tone.opus", sine(1000, 2) + "-ac 2 -c:a libopus ", 1000, 2, 0},
                      Format{"wma", "tone.wma", sine(1000, 2) + "-ac 2 -c:a wmav2 ", 1000, 2, 0},
                      Format{"mpegts", "tone.ts", sine(1000, 2) + "-c:a aac -f mpegts ", 1000, 1, 3},
                      Format{"mka2", "tone.mka",
                             // two tracks: only the first (1200 Hz) is heard
                             sine(1200, 2) + sine(2400, 2) + "-map 0:a -map 1:a -c:a flac ", 1200, 1, 4}),
    [](const ::testing::TestParamInfo<Format>& row) { return std::string(row.param.name); });

}  // namespace
