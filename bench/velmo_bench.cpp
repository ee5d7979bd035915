// Stream URL resolution overhead: an engine's `prepare` by media id until the
// delegate's `onPrepared`, against loopback HTTPS peers (keep-alive sessions
// reused), with a player that reports at once.
//
//  - BM_VelmoCachedToken: the streaming engine with its device token cached
//    (one GET of the playback information per item).
//  - BM_VelmoTokenSwitch: the streaming engine with its token dropped before
//    every item (a POST of the token switch, then the GET).
//  - BM_GenericOneGet: the generic engine's one GET of the URL from the same
//    peer, for scale.
//
//   build/bench/velmo_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/log/Log.h"
#include "playback/FakeStreamingService.h"
#include "playback/PlaybackEngineVelmo.h"
#include "util/httpclient/HttpTestPeer.h"

namespace {

using Clock = std::chrono::steady_clock;

/// A player that reports its state changes synchronously.
class InstantPlayer : public quarn::IMediaPlayer {
public:
    // Reports success without doing anything; only `prepare` and the delegate calls matter for the
    // timing.
    quarn::status_t init() override { return quarn::status_t::kSuccess; }
    quarn::status_t deinit() override { return quarn::status_t::kSuccess; }
    // Stores the delegate atomically, so `prepare` can read it without a lock even if it is called
    // on another thread.
    quarn::status_t setDelegate(Delegate* delegate) override {
        delegate_.store(delegate);
        return quarn::status_t::kSuccess;
    }
    quarn::status_t removeDelegate() override {
        delegate_.store(nullptr);
        return quarn::status_t::kSuccess;
    }
    // Reports PAUSED inside the call itself, so no player latency is added to the time between
    // `prepare` and `onPrepared`.
    quarn::status_t prepare(const quarn::MediaInfo& media) override {
        if (auto* d = delegate_.load()) {
            d->onStatusUpdated(quarn::PlayerState::PAUSED, media);
        }
        return quarn::status_t::kSuccess;
    }
    quarn::status_t prepareNext(const quarn::MediaInfo&) override { return quarn::status_t::kSuccess; }
    quarn::status_t play() override { return quarn::status_t::kSuccess; }
    quarn::status_t pause() override { return quarn::status_t::kSuccess; }
    quarn::status_t stop() override { return quarn::status_t::kSuccess; }
    quarn::status_t seekTo(uint64_t) override { return quarn::status_t::kSuccess; }
    // Always reports IDLE, whatever calls came before.
    quarn::status_t getPlayerState(quarn::PlayerState& state) override {
        state = quarn::PlayerState::IDLE;
        return quarn::status_t::kSuccess;
    }
    quarn::status_t interrupt(bool) override { return quarn::status_t::kError; }

private:
    // Null until `setDelegate`, and again after `removeDelegate`. While it is null, `prepare`
    // reports nothing.
    std::atomic<Delegate*> delegate_{nullptr};
};

/// Notes the number of the last prepared item and of the last failure.
class Delegate : public quarn::PlaybackEngineGeneric::Delegate {
public:
    // Stores the sequence number; `run` waits until this equals the number of the item it just
    // prepared.
    void onPrepared(uint32_t seq, const quarn::MediaInfo&) override { prepared.store(seq); }
    void onStatusUpdated(const quarn::PlayerState&, const quarn::MediaInfo&) override {}
    void onProgressUpdated(int64_t, int64_t) override {}
    void onAudioFormatUpdated(const quarn::AudioFormat&) override {}
    void onPlaybackCompleted(uint32_t, bool) override {}
    // Stores the failed sequence number, so `run` stops waiting and marks the benchmark skipped
    // instead of spinning forever.
    void onContentServerError(uint32_t seq, bool, const quarn::HttpResponse&) override { failed.store(seq); }
    void onNextContentServerError(uint32_t, bool, const quarn::HttpResponse&) override {}
    void onPlaybackError(uint32_t, const quarn::PlaybackError&) override {}
    void onRequestNextMedia(uint32_t) override {}
    void onPreparedNext(uint32_t, const quarn::MediaInfo&) override {}

    // Both start at 0. `run` numbers items from 1, so the starting value never matches a live
    // item.
    std::atomic<uint32_t> prepared{0};
    std::atomic<uint32_t> failed{0};
};

// Sorts the samples and reads the median from index size/2 and p99 from index size*99/100. With
// 1000 samples these are indexes 500 and 990. With no samples both are 0.
void report(benchmark::State& state, std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples.empty() ? 0.0 : samples[samples.size() / 2];
    state.counters["p99_us"] = samples.empty() ? 0.0 : samples[samples.size() * 99 / 100];
}

/// Times `prepare(seq)` until `onPrepared(seq)`; `between` runs untimed
/// before each item.
template <typename Prepare, typename Between>
void run(benchmark::State& state, const std::shared_ptr<quarn::PlaybackEngineGeneric>& engine, Prepare prepare,
         Between between) {
    quarn::setLogLevel(3);
    auto player = std::make_shared<InstantPlayer>();
    auto delegate = std::make_shared<Delegate>();
    // Wires the instant player and the recording delegate into the engine before any item is
    // prepared.
    engine->connect(player, delegate);
    engine->setWebSecurityEnabled(true);
    std::vector<double> samples;
    uint32_t seq = 0;
    for (auto _ : state) {
        // Runs before the clock starts, so work such as dropping the token is left out of the
        // sample.
        between();
        // A fresh number per item, so a late callback for an earlier item can never end this
        // item's wait.
        ++seq;
        const auto start = Clock::now();
        prepare(seq);
        // Spins with yield until this item's `onPrepared`. On failure it breaks out, and the
        // elapsed time is still recorded.
        while (delegate->prepared.load() != seq) {
            if (delegate->failed.load() == seq) {
                state.SkipWithError("resolution failed");
                break;
            }
            std::this_thread::yield();
        }
        const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        samples.push_back(elapsed);
        // Manual timing takes seconds, so the microseconds are divided by 1e6: 250 µs gives
        // 0.00025 s.
        state.SetIterationTime(elapsed / 1e6);
    }
    // Detaches the player and delegate once the loop ends; only then are the samples summarised.
    engine->disconnect();
    report(state, samples);
}

// Points at the fake service's server and OAuth URLs, with a bearer header and one audio-quality
// query parameter.
quarn::ContentServerInfo velmoServer(const streamtest::FakeStreamingService& service) {
    quarn::ContentServerInfo info;
    info.serverUrl = service.serverUrl();
    info.authInfo.headerAuth = "Bearer app-token";
    info.authInfo.oauthServerInfo.serverUrl = service.oauthUrl();
    info.queryParameters = {{"audioquality", "high"}};
    return info;
}

void BM_VelmoCachedToken(benchmark::State& state) {
    streamtest::FakeStreamingService service;
    auto engine = std::make_shared<quarn::PlaybackEngineVelmo>("bench-client", "bench");
    const auto info = velmoServer(service);
    run(
        state, engine, [&](uint32_t seq) { engine->prepare(seq, info, "track", 0, false, "", {}); }, [] {});
}
BENCHMARK(BM_VelmoCachedToken)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_VelmoTokenSwitch(benchmark::State& state) {
    streamtest::FakeStreamingService service;
    auto engine = std::make_shared<quarn::PlaybackEngineVelmo>("bench-client", "bench");
    const auto info = velmoServer(service);
    run(
        state, engine, [&](uint32_t seq) { engine->prepare(seq, info, "track", 0, false, "", {}); },
        [&] { engine->clearCachedToken(); });
}
BENCHMARK(BM_VelmoTokenSwitch)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_GenericOneGet(benchmark::State& state) {
    streamtest::FakeStreamingService service;
    auto engine = std::make_shared<quarn::PlaybackEngineGeneric>();
    quarn::ContentServerInfo info;
    // Drops the last three characters of the streaming server's URL and appends "/resolve". For a
    // URL of n characters, that keeps the first n−3 and then adds the suffix.
    info.serverUrl = service.serverUrl().substr(0, service.serverUrl().size() - 3) + "/resolve";
    run(
        state, engine, [&](uint32_t seq) { engine->prepare(seq, info, "track", 0, false, "", {}); }, [] {});
}
BENCHMARK(BM_GenericOneGet)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Trusts the test CA before any benchmark runs, so the HTTPS clients accept the loopback
    // peers. The cleanup runs only after every benchmark has finished.
    quarn::HttpClient::globalInit(httptest::TestPki::instance().caFile());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    quarn::HttpClient::globalCleanup();
    return 0;
}
