// The example player against real peers: tones made by the ffmpeg tool,
// served over loopback HTTP(S), decoded by the player's decoder module and
// pulled by an in-process sink that records the PCM.
#include "example/example_player/ExamplePlayer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "example/example_player/PlayerTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "util/httpclient/HttpTestPeer.h"

namespace {

using playertest::CaptureSink;
using playertest::Event;
using playertest::Recorder;
using quarn::ExamplePlayer;
using quarn::PlayerState;
using quarn::status_t;

constexpr int kRate = 48000;
/// The decoder module that this build made.
const std::string kBuiltModule = STREAMD_TEST_DECODER_MODULE;

std::string sine(int frequency, double seconds) {
    return "-f lavfi -i sine=frequency=" + std::to_string(frequency) +
           ":sample_rate=48000:duration=" + std::to_string(seconds) + " ";
}

/// A player on a sink, with its recorder, serving files of a temp dir.
struct Rig {
    explicit Rig(double speed = 0, bool tls = false, std::string module = kBuiltModule, std::string caFile = {})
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
    // Positions count from the stream's own start (MPEG-TS starts at 1.4 s).
    const int progress = rig.recorder.waitFor("progress");
    ASSERT_GE(progress, 0);
    EXPECT_GE(rig.recorder.events()[static_cast<size_t>(progress)].value, 1000);
    EXPECT_LT(rig.recorder.events()[static_cast<size_t>(progress)].value, 1100);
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

// 1000 Hz for 2 s, then 3000 Hz up to 5 s: a position can be told by ear.
const std::string kTwoTones = "-f lavfi -i 'aevalsrc=0.25*sin(2*PI*if(lt(t\\,2)\\,1000\\,3000)*t):s=48000:d=5' -ac 2 ";

// The whole stream fits in the ring, so the decoder has reached its end
// before the output starts: pause, seek and play are all handled while the
// task waits for the ring to play out. A seek back while paused drops the
// ring: play resumes at the target with a progress report at once.
TEST(ExamplePlayer, PauseSeekBackPlayThenCompletionAfterPlayout) {
    Rig rig(4);
    ASSERT_TRUE(playertest::ffmpeg(kTwoTones + rig.dir.file("two.wav")));
    EXPECT_EQ(rig.player.play(), status_t::kInvalidState);  // IDLE
    EXPECT_EQ(rig.player.pause(), status_t::kInvalidState);
    EXPECT_EQ(rig.player.interrupt(true), status_t::kError);
    EXPECT_EQ(rig.player.prepareNext(quarn::MediaInfo()), status_t::kSuccess);

    ASSERT_EQ(rig.prepare(rig.server.url("/files/two.wav")), status_t::kSuccess);
    EXPECT_EQ(rig.player.pause(), status_t::kSuccess);  // PAUSED already: nothing
    ASSERT_EQ(rig.player.play(), status_t::kSuccess);
    // A seek while the output reads the ring.
    ASSERT_GE(rig.recorder.waitFor("progress", [](const Event& e) { return e.value >= 1000; }), 0);
    ASSERT_EQ(rig.player.seekTo(2500), status_t::kSuccess);
    ASSERT_GE(rig.recorder.waitFor("progress", [](const Event& e) { return e.value >= 3000; }), 0);
    ASSERT_EQ(rig.player.pause(), status_t::kSuccess);
    const int paused = rig.recorder.waitState(PlayerState::PAUSED, 3);
    ASSERT_GT(paused, 0);

    ASSERT_EQ(rig.player.seekTo(500), status_t::kSuccess);
    ASSERT_EQ(rig.player.play(), status_t::kSuccess);
    const int back = rig.recorder.waitFor(
        "progress", [](const Event& e) { return e.value < 3000; }, static_cast<size_t>(paused));
    ASSERT_GT(back, paused);
    EXPECT_GE(rig.recorder.events()[static_cast<size_t>(back)].value, 500);
    EXPECT_LT(rig.recorder.events()[static_cast<size_t>(back)].value, 1500);

    const int completed = rig.recorder.waitFor("completed");
    ASSERT_GT(completed, back);
    ASSERT_GT(rig.recorder.waitState(PlayerState::IDLE), completed);
    EXPECT_EQ(rig.recorder.states(), (std::vector<int64_t>{2, 3, 1, 2, 3, 1, 0}));
    EXPECT_EQ(rig.recorder.count("error"), 0u);

    const auto pcm = rig.sink->samples();
    EXPECT_EQ(rig.recorder.events()[static_cast<size_t>(completed)].samplesAtEvent, pcm.size());
    const auto marks = rig.sink->startMarks();
    ASSERT_EQ(marks.size(), 2u);
    const size_t resume = marks[1] / 2;
    ASSERT_GT(resume, 4800u);
    // Before the pause the 3000 Hz part was playing; after it the target's 1000 Hz.
    EXPECT_NEAR(playertest::frequency(playertest::left(pcm, resume - 4800, 4800), kRate), 3000, 60);
    EXPECT_NEAR(playertest::frequency(playertest::left(pcm, resume, 4800), kRate), 1000, 20);
    EXPECT_NEAR(static_cast<double>(pcm.size() / 2 - resume), 4.5 * kRate, 0.02 * kRate);
}

// A prepare while playing ends the playing stream first; a seek left pending
// by a stopped stream does not move the next one.
TEST(ExamplePlayer, PrepareWhilePlayingAndNoSeekCarriedOver) {
    Rig rig(4);
    ASSERT_TRUE(playertest::ffmpeg(sine(1000, 10) + "-ac 2 " + rig.dir.file("a.wav")));
    ASSERT_TRUE(playertest::ffmpeg(sine(2000, 2) + "-ac 2 " + rig.dir.file("b.wav")));
    ASSERT_EQ(rig.prepare(rig.server.url("/files/a.wav")), status_t::kSuccess);
    ASSERT_EQ(rig.player.play(), status_t::kSuccess);
    ASSERT_GE(rig.recorder.waitFor("progress", [](const Event& e) { return e.value >= 1000; }), 0);

    const size_t before = rig.recorder.events().size();
    auto prepared = std::async(std::launch::async, [&] { return rig.prepare(rig.server.url("/files/b.wav")); });
    ASSERT_EQ(prepared.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(prepared.get(), status_t::kSuccess);
    EXPECT_GE(rig.recorder.waitState(PlayerState::PAUSED, before), static_cast<int>(before));
    ASSERT_GE(rig.recorder.waitFor("format", before), 0);
    EXPECT_TRUE(testsupport::waitUntil([&] { return rig.sink->opens() == 2; }));  // opened after the format report

    EXPECT_EQ(rig.player.stop(), status_t::kSuccess);
    EXPECT_EQ(rig.player.seekTo(1500), status_t::kSuccess);  // no stream: stays pending
    const size_t again = rig.recorder.events().size();
    ASSERT_EQ(rig.prepare(rig.server.url("/files/b.wav")), status_t::kSuccess);
    ASSERT_EQ(rig.player.play(), status_t::kSuccess);
    ASSERT_GE(rig.recorder.waitFor("completed", again), 0);
    const auto pcm = rig.sink->samples();
    const size_t start = rig.sink->startMarks().back() / 2;
    EXPECT_EQ(static_cast<int64_t>(pcm.size() / 2 - start), 2 * kRate);  // all of b, from its start
    EXPECT_NEAR(playertest::frequency(playertest::left(pcm, start), kRate), 2000, 20);
    EXPECT_EQ(rig.recorder.count("error"), 0u);
}

// A server that takes the request and never answers (or stops in the middle
// of the body) holds neither open nor stop: the stop ends the blocked read.
TEST(ExamplePlayer, StopOnAStalledServerReturnsAtOnce) {
    for (const char* path : {"/stall", "/stall-body"}) {
        SCOPED_TRACE(path);
        Rig rig(0);
        ASSERT_EQ(rig.prepare(rig.server.url(path)), status_t::kSuccess);
        ASSERT_TRUE(testsupport::waitUntil([&] { return rig.server.stalled() == 1; }));
        ASSERT_EQ(rig.player.play(), status_t::kSuccess);
        auto stopped = std::async(std::launch::async, [&] { return rig.player.stop(); });
        EXPECT_EQ(stopped.wait_for(std::chrono::seconds(1)), std::future_status::ready);
        EXPECT_EQ(stopped.get(), status_t::kSuccess);
        EXPECT_EQ(rig.recorder.count("error"), 0u);
        EXPECT_EQ(rig.recorder.states(), (std::vector<int64_t>{2, 3, 0}));
    }
}

struct Refused {
    const char* name;
    std::string url;  // "{dir}" and "{base}" are replaced
    bool missingModule;
    const char* logged;
};

void PrintTo(const Refused& row, std::ostream* os) {
    *os << row.name;
}

class RefusedStreams : public ::testing::TestWithParam<Refused> {};

// What the player must not or cannot open ends in one player error, no
// format, no sink; the state stays as prepare left it.
TEST_P(RefusedStreams, OneErrorAndNoOutput) {
    const Refused& row = GetParam();
    testsupport::LogCapture log;
    Rig rig(0, false, row.missingModule ? "/nonexistent/quarn_ffmpeg_decode.so" : kBuiltModule);
    ASSERT_TRUE(playertest::ffmpeg(sine(1000, 4) + "-ac 2 " + rig.dir.file("a.wav")));
    std::string url = row.url;
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{dir}", rig.dir.path()},
                                     std::pair<std::string, std::string>{"{base}", rig.server.url("")}}) {
        const auto at = url.find(key);
        if (at != std::string::npos) {
            url.replace(at, key.size(), value);
        }
    }
    ASSERT_EQ(rig.prepare(url), status_t::kSuccess);
    ASSERT_GE(rig.recorder.waitFor("error"), 0);
    EXPECT_TRUE(log.waitFor(row.logged)) << row.logged;
    rig.player.stop();  // the task has ended: no report can follow
    EXPECT_EQ(rig.recorder.count("error"), 1u);
    EXPECT_EQ(rig.recorder.count("format"), 0u);
    EXPECT_EQ(rig.sink->opens(), 0);
    EXPECT_EQ(rig.recorder.states(), (std::vector<int64_t>{2, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedStreams,
    ::testing::Values(Refused{"file", "file://{dir}/a.wav", false, "only http and https"},
                      Refused{"path", "{dir}/a.wav", false, "only http and https"},
                      Refused{"pipe", "pipe:0", false, "only http and https"},
                      Refused{"concat", "concat:{base}/files/a.wav|{base}/files/a.wav", false, "only http and https"},
                      Refused{"notfound", "{base}/status/404", false, "cannot open"},
                      Refused{"garbage", "{base}/size/4096", false, "cannot open"},
                      Refused{"credentials", "http://us3r:pa55@127.0.0.1:9/a.wav?sig=S1GN3D#t", false,
                              "cannot open http://127.0.0.1:9/a.wav?sig=***: "},
                      Refused{"module", "{base}/files/a.wav", true,
                              "cannot load the decoder module /nonexistent/quarn_ffmpeg_decode.so: No such file or "
                              "directory"}),
    [](const ::testing::TestParamInfo<Refused>& row) { return std::string(row.param.name); });

/// Whether this process has `path` mapped (a loaded module).
bool mapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(path) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// init only looks at the module: one in a directory that others may write to
// is named with the reason at init and again at every stream, which fails as
// one that cannot be opened, and nothing of it is loaded. Once the directory
// is mended, the next stream loads the module and plays.
TEST(ExamplePlayer, ModuleInAWritableDirectoryIsRefusedAtInitAndAtEveryStream) {
    testsupport::TempDir modules;
    const std::string dir = modules.file("lib");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
    const std::string module = dir + "/quarn_ffmpeg_decode.so";
    std::filesystem::copy_file(kBuiltModule, module);
    ASSERT_EQ(::chmod(module.c_str(), 0644), 0);

    testsupport::LogCapture log;
    Rig rig(0, false, module);
    const std::string refusal =
        "cannot load the decoder module " + module + ": " + dir + " is writable by group or others";
    EXPECT_TRUE(log.waitFor(refusal)) << refusal;
    ASSERT_TRUE(playertest::ffmpeg(sine(1000, 1) + "-ac 2 " + rig.dir.file("a.wav")));
    for (size_t round = 1; round <= 2; ++round) {
        const size_t before = rig.recorder.events().size();
        ASSERT_EQ(rig.prepare(rig.server.url("/files/a.wav")), status_t::kSuccess);
        ASSERT_GE(rig.recorder.waitFor("error", before), 0);
        EXPECT_TRUE(log.waitForCount(refusal, round + 1));
        rig.player.stop();
    }
    EXPECT_EQ(rig.recorder.count("error"), 2u);
    EXPECT_EQ(rig.recorder.count("format"), 0u);
    EXPECT_EQ(rig.sink->opens(), 0);
    EXPECT_FALSE(mapped(module));

    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(rig.prepare(rig.server.url("/files/a.wav")), status_t::kSuccess);
    ASSERT_EQ(rig.player.play(), status_t::kSuccess);
    ASSERT_GE(rig.recorder.waitFor("completed"), 0);
    EXPECT_EQ(rig.sink->samples().size() / 2, static_cast<size_t>(kRate));
    EXPECT_TRUE(mapped(module));
}

// A connection lost in the middle of the body makes every later read fail:
// one player error, then the task gives the stream up.
TEST(ExamplePlayer, StreamFailingEveryReadIsReportedOnceAndGivenUp) {
    testsupport::LogCapture log;
    Rig rig(0);
    ASSERT_TRUE(playertest::ffmpeg(sine(1000, 8) + "-ac 2 " + rig.dir.file("a.wav")));
    ASSERT_EQ(rig.prepare(rig.server.url("/cut/a.wav")), status_t::kSuccess);
    ASSERT_EQ(rig.player.play(), status_t::kSuccess);
    ASSERT_GE(rig.recorder.waitFor("error"), 0);
    EXPECT_TRUE(log.waitFor("giving the stream up"));
    rig.player.stop();
    EXPECT_EQ(rig.recorder.count("error"), 1u);
    EXPECT_EQ(rig.recorder.count("completed"), 0u);
}

// https: the server's certificate is checked against the CA file given to
// the player (or the system's trust store, which does not know the test CA).
TEST(ExamplePlayer, HttpsVerifiesTheServer) {
    for (bool trusted : {false, true}) {
        SCOPED_TRACE(trusted);
        Rig rig(0, true, kBuiltModule, trusted ? httptest::TestPki::instance().caFile() : std::string());
        ASSERT_TRUE(playertest::ffmpeg(sine(1000, 1) + "-ac 2 " + rig.dir.file("a.wav")));
        ASSERT_EQ(rig.prepare(rig.server.url("/files/a.wav")), status_t::kSuccess);
        if (trusted) {
            ASSERT_EQ(rig.player.play(), status_t::kSuccess);
            ASSERT_GE(rig.recorder.waitFor("completed"), 0);
            EXPECT_EQ(rig.sink->samples().size() / 2, static_cast<size_t>(kRate));
        } else {
            ASSERT_GE(rig.recorder.waitFor("error"), 0);
            EXPECT_EQ(rig.recorder.count("format"), 0u);
        }
    }
}

// The daemon hands its web CA path over after construction: a directory is
// refused with a warning (the stream still fails verification), a file makes
// the next stream trust the server.
TEST(ExamplePlayer, CaFileSetAfterConstructionIsUsedByTheNextStream) {
    testsupport::LogCapture log;
    Rig rig(0, true);
    ASSERT_TRUE(playertest::ffmpeg(sine(1000, 1) + "-ac 2 " + rig.dir.file("a.wav")));
    rig.player.setCaFile(rig.dir.path());
    EXPECT_TRUE(log.waitFor("is not a CA file"));
    ASSERT_EQ(rig.prepare(rig.server.url("/files/a.wav")), status_t::kSuccess);
    ASSERT_GE(rig.recorder.waitFor("error"), 0);

    rig.player.setCaFile(httptest::TestPki::instance().caFile());
    ASSERT_EQ(rig.prepare(rig.server.url("/files/a.wav")), status_t::kSuccess);
    ASSERT_EQ(rig.player.play(), status_t::kSuccess);
    ASSERT_GE(rig.recorder.waitFor("completed"), 0);
    EXPECT_EQ(rig.sink->samples().size() / 2, static_cast<size_t>(kRate));
    EXPECT_EQ(rig.recorder.count("error"), 1u);
}

}  // namespace
