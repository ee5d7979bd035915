// The PipeWire sink against a private PipeWire server: what the delegate
// serves is heard bit-exact on the server's null sink (to its end when the
// sink is closed), unserved parts of a buffer are silent, and pause silences
// the stream without losing audio or waking the feed thread.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "example/example_player/CaptureSignal.h"
#include "example/example_player/PipewireSink.h"
#include "support/PipewireSandbox.h"

namespace {

using testsupport::PipewireCapture;
using velmo::sink::IPcmSink;
using velmo::sink::PipewireSink;
using View = PipewireCapture::View;
using capturetest::heardInOrder;
using capturetest::left;
using capturetest::right;
using capturetest::soundingFrames;

constexpr size_t kSecond = PipewireCapture::kRate;

constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

/// Serves the test signal, at most `perCall` frames per request and `total`
/// frames in all.
class PatternSource : public IPcmSink::Delegate {
public:
    explicit PatternSource(uint64_t perCall = kUnlimited, uint64_t total = kUnlimited)
        : perCall_(perCall), total_(total) {}

    uint64_t onFramesRequested(uint8_t* buffer, uint64_t frames, bool fillSilence) override {
        EXPECT_FALSE(fillSilence);
        uint64_t first = served_.load();
        uint64_t n = std::min({frames, perCall_, total_ - first});
        auto* out = reinterpret_cast<int16_t*>(buffer);
        for (uint64_t i = 0; i < n; ++i) {
            out[2 * i] = left(first + i);
            out[2 * i + 1] = right(first + i);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        served_ = first + n;
        asked_.push_back(frames);
        ++calls_;
        threads_.insert(std::this_thread::get_id());
        tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
        cond_.notify_all();
        return n;
    }

    bool waitCalls(uint64_t calls) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ >= calls; });
    }
    uint64_t calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    /// The frames asked for by every request so far.
    std::vector<uint64_t> asked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }
    uint64_t served() { return served_.load(); }
    size_t threads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_.size();
    }
    /// The kernel's id of the thread of the last request.
    pid_t tid() {
        std::lock_guard<std::mutex> lock(mutex_);
        return tid_;
    }

private:
    const uint64_t perCall_;
    const uint64_t total_;
    std::atomic<uint64_t> served_{0};
    std::mutex mutex_;
    std::condition_variable cond_;
    uint64_t calls_ = 0;
    std::vector<uint64_t> asked_;
    std::set<std::thread::id> threads_;
    pid_t tid_ = 0;
};

/// How often thread `tid` of this process has gone to sleep and woken up.
long wakeUps(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return std::stol(line.substr(line.find(':') + 1));
        }
    }
    return -1;
}

class PipewireSinkCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pipewire_.ready()) << pipewire_.diagnostics();
        capture_ = std::make_unique<PipewireCapture>();
        ASSERT_TRUE(capture_->waitRunning()) << pipewire_.diagnostics();
        sink_.init(nullptr);
    }

    void play(PatternSource& source) {
        sink_.setDelegate(&source);
        ASSERT_EQ(sink_.open(static_cast<int>(PipewireCapture::kRate), IPcmSink::kSampleS16LE), 0);
        ASSERT_TRUE(sink_.isOpen());
        ASSERT_EQ(sink_.start(), 0);
        ASSERT_EQ(sink_.start(), 0);  // already running: no second thread
    }

    bool waitSounding(size_t frames) {
        return capture_->waitUntil([&](const View& v) { return v.soundingFrames >= frames; });
    }

    testsupport::PrivatePipewire pipewire_;
    std::unique_ptr<PipewireCapture> capture_;
    PipewireSink sink_;
};

TEST_F(PipewireSinkCaptureTest, ServedFramesArriveBitExactAndCloseLetsThemPlayOut) {
    const uint64_t total = kSecond;
    PatternSource source(kUnlimited, total);
    play(source);
    ASSERT_TRUE(source.waitCalls(1));
    // Closed as soon as the whole signal has been handed over: it is still
    // heard to its last frame.
    ASSERT_TRUE(testsupport::waitUntil([&] { return source.served() == total; }, std::chrono::seconds(10)));
    EXPECT_EQ(sink_.close(), 0);
    EXPECT_FALSE(sink_.isOpen());
    capture_->waitUntil([&](const View& v) { return v.soundingFrames >= total; });
    View view = capture_->snapshot();
    EXPECT_TRUE(heardInOrder(view));
    EXPECT_EQ(soundingFrames(view).size(), total);
    EXPECT_EQ(source.threads(), 1u);
}

TEST_F(PipewireSinkCaptureTest, UnservedPartOfEveryBufferIsSilent) {
    for (uint64_t perCall : {uint64_t{0}, uint64_t{100}}) {
        SCOPED_TRACE(perCall);
        PatternSource source(perCall);
        size_t before = capture_->frames();
        play(source);
        ASSERT_TRUE(source.waitCalls(6));
        // What the first five requests were asked for has been heard.
        auto asked = source.asked();
        uint64_t askedFive = 0;
        for (size_t call = 0; call < 5; ++call) {
            ASSERT_GT(asked[call], perCall);
            askedFive += asked[call];
        }
        ASSERT_TRUE(capture_->waitUntil(
            [&](const View& v) { return v.soundingFrames >= 5 * perCall && v.frames() > before + askedFive; }));
        sink_.stop();
        sink_.close();
        View view = capture_->snapshot();
        EXPECT_TRUE(heardInOrder(view));
        auto frames = soundingFrames(view);
        if (perCall == 0) {
            EXPECT_TRUE(frames.empty());
            continue;
        }
        // Every buffer: `perCall` frames of signal, then silence up to the
        // size asked for.
        ASSERT_GE(frames.size(), 5 * perCall);
        for (size_t run = 0; run + 1 < 5; ++run) {
            size_t start = frames[run * perCall];
            EXPECT_EQ(frames[run * perCall + perCall - 1], start + perCall - 1) << "run " << run;
            EXPECT_EQ(frames[(run + 1) * perCall], start + asked[run]) << "run " << run;
        }
    }
}

TEST_F(PipewireSinkCaptureTest, PauseSilencesAndStartResumesOnTheSameThread) {
    PatternSource source;
    play(source);
    ASSERT_TRUE(waitSounding(kSecond / 2));

    EXPECT_EQ(sink_.pause(), 0);
    uint64_t callsAtPause = source.calls();
    uint64_t servedAtPause = source.served();
    long wakeUpsAtPause = wakeUps(source.tid());
    // 300 ms of silence: the stream is no longer heard, nothing was asked of
    // the delegate meanwhile, and the feed thread slept throughout.
    ASSERT_TRUE(capture_->waitUntil([](const View& v) { return v.trailingSilence >= kSecond * 3 / 10; }));
    EXPECT_EQ(source.calls(), callsAtPause);
    // At most the one sleep into the wait, which may come after the count
    // was read (a 5 ms timer would give some 60).
    EXPECT_GE(wakeUpsAtPause, 0);
    EXPECT_LE(wakeUps(source.tid()) - wakeUpsAtPause, 1);

    EXPECT_EQ(sink_.start(), 0);
    ASSERT_TRUE(waitSounding(servedAtPause + kSecond / 2));
    sink_.stop();
    EXPECT_EQ(source.threads(), 1u);
    // What was queued at the pause is heard after it, in order. PipeWire can
    // drop the one graph cycle (1024 frames here) that is in flight when the
    // stream is deactivated; seen only under ThreadSanitizer's slowness.
    EXPECT_TRUE(heardInOrder(capture_->snapshot(), 1024));
}

}  // namespace
