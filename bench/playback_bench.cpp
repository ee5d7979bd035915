// Playback benchmark: the "playback" service on the real bus with the generic
// engine and a player that reports at once.
//
//  - BM_AppPlayToNotifications: an app's "play" (0x80101) on a prepared,
//    paused media until a probe "clientcomm" has both the
//    "notifyPlayerStatusChanged" (PLAYING) and the "notifyRequestResult".
//  - BM_ProgressToNotification: a player progress report until the probe has
//    the "notifyPlayerStatusChanged" carrying it.
//
//   build/bench/playback_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/ServiceManager.h"
#include "framework/log/Log.h"
#include "playback/PlaybackControllerImpl.h"
#include "playback/PlaybackMessages.h"

namespace {

using Clock = std::chrono::steady_clock;
using quarn::Json;

/// A player that reports its state changes synchronously.
class InstantPlayer : public quarn::IMediaPlayer {
public:
    // Needs no setup or teardown, so both calls report success and do nothing else.
    quarn::status_t init() override { return quarn::status_t::kSuccess; }
    quarn::status_t deinit() override { return quarn::status_t::kSuccess; }
    // The delegate sits in an atomic because report() reads it on whichever thread calls into the
    // player, while the engine sets or clears it from its own thread.
    quarn::status_t setDelegate(Delegate* delegate) override {
        delegate_.store(delegate);
        return quarn::status_t::kSuccess;
    }
    quarn::status_t removeDelegate() override {
        delegate_.store(nullptr);
        return quarn::status_t::kSuccess;
    }
    // Reports PAUSED with the given media before returning, so the engine sees the media as
    // prepared and paused within its own prepare call, with no player delay.
    quarn::status_t prepare(const quarn::MediaInfo& media) override {
        return report(quarn::PlayerState::PAUSED, media);
    }
    quarn::status_t prepareNext(const quarn::MediaInfo&) override { return quarn::status_t::kSuccess; }
    // Each transition is reported synchronously on the caller's thread, so the timed path holds
    // only the engine's and the bus's work.
    quarn::status_t play() override { return report(quarn::PlayerState::PLAYING, {}); }
    quarn::status_t pause() override { return report(quarn::PlayerState::PAUSED, {}); }
    quarn::status_t stop() override { return report(quarn::PlayerState::IDLE, {}); }
    quarn::status_t seekTo(uint64_t) override { return quarn::status_t::kSuccess; }
    // Answers IDLE whatever state was last reported.
    quarn::status_t getPlayerState(quarn::PlayerState& state) override {
        state = quarn::PlayerState::IDLE;
        return quarn::status_t::kSuccess;
    }
    quarn::status_t interrupt(bool) override { return quarn::status_t::kError; }

    /// The engine, as the player's callback target.
    Delegate* delegate() const { return delegate_.load(); }

private:
    // With no delegate set, the change is dropped and the call still returns kSuccess.
    quarn::status_t report(quarn::PlayerState state, const quarn::MediaInfo& media) {
        if (auto* d = delegate_.load()) {
            d->onStatusUpdated(state, media);
        }
        return quarn::status_t::kSuccess;
    }
    std::atomic<Delegate*> delegate_{nullptr};
};

/// Stands in for "clientcomm" (and "speaker", "queue"): notes the last request
/// result and the player-status packets it receives.
class Probe : public quarn::Service {
public:
    using quarn::Service::start;
    explicit Probe(const char* name) : Service(name) {}
    // Only send-packet messages count. A request result records its requestId and a status change
    // records its progress and bumps the counter. The release stores pair with the acquire loads
    // in the wait loops.
    void handleMessage(uint32_t id, const Json& data) override {
        if (id != quarn::kMsgCommonSendPacket) {
            return;
        }
        const Json& packet = quarn::json::get(data, "packet");
        const std::string command = quarn::json::getString(packet, "command");
        if (command == "notifyRequestResult") {
            lastResult.store(quarn::json::getInt(packet, "requestId"), std::memory_order_release);
        } else if (command == "notifyPlayerStatusChanged") {
            lastProgress.store(quarn::json::getInt(packet, "progress"), std::memory_order_release);
            statuses.fetch_add(1, std::memory_order_release);
        }
    }
    // Starting at -1 means neither field can match a request id or a position before the first
    // packet arrives, because all of them are zero or more.
    std::atomic<int64_t> lastResult{-1};
    std::atomic<int64_t> lastProgress{-1};
    std::atomic<uint64_t> statuses{0};
};

// Builds one bus with the four probes and the real playback service, starts them, opens a session,
// sets media 1 (180000 duration, position 0), then waits for a pause answer so each benchmark
// begins on a prepared, paused media.
struct Rig {
    Rig() {
        quarn::setLogLevel(3);
        manager->registerService(clientcomm);
        manager->registerService(speaker);
        manager->registerService(queue);
        manager->registerService(app);
        manager->registerService(playback);
        for (auto& probe : {clientcomm, speaker, queue, app}) {
            probe->start();
        }
        playback->start();
        app->sendMessage("playback", quarn::kMsgCommonNotifySessionState,
                         {{"state", 2}, {"appInfo", {{"appId", "bench"}, {"sessionCredential", "c"}}}});
        app->sendMessage("playback", quarn::kMsgPlaybackSetMedia,
                         {{"mediaSeqNo", 1},
                          {"mediaInfo", {{"srcUrl", "http://127.0.0.1/a.flac"}, {"metadata", {{"duration", 180000}}}}},
                          {"position", 0}});
        // Prepared once a pause has been answered after the preparation.
        request(quarn::kMsgPlaybackPause, 0);
    }
    ~Rig() { manager->finishAll(); }

    /// Sends an app request and waits for its result at "clientcomm".
    void request(uint32_t id, int64_t requestId) {
        // Spins with yield until clientcomm has this id's result. There is no time limit, so the
        // caller waits as long as the answer takes.
        send(id, requestId);
        while (clientcomm->lastResult.load(std::memory_order_acquire) != requestId) {
            std::this_thread::yield();
        }
    }
    void send(uint32_t id, int64_t requestId) {
        // Every request uses the same socketId 7; only the requestId tells the answers apart.
        app->sendMessage("playback", id, Json{{"socketId", 7}, {"packet", {{"requestId", requestId}}}});
    }

    std::shared_ptr<quarn::ServiceManager> manager = std::make_shared<quarn::ServiceManager>();
    std::shared_ptr<Probe> clientcomm = std::make_shared<Probe>("clientcomm");
    std::shared_ptr<Probe> speaker = std::make_shared<Probe>("speaker");
    std::shared_ptr<Probe> queue = std::make_shared<Probe>("queue");
    std::shared_ptr<Probe> app = std::make_shared<Probe>("session");
    std::shared_ptr<InstantPlayer> player = std::make_shared<InstantPlayer>();
    // Members are built in declaration order, so the player exists before it is handed to the
    // playback controller.
    std::shared_ptr<quarn::PlaybackControllerImpl> playback = std::make_shared<quarn::PlaybackControllerImpl>(player);
};

// Sorts the samples and takes index size/2 as the median and size*99/100 as p99. With 20000
// samples these are indexes 10000 and 19800. An empty list gives 0 for both.
void report(benchmark::State& state, std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples.empty() ? 0.0 : samples[samples.size() / 2];
    state.counters["p99_us"] = samples.empty() ? 0.0 : samples[samples.size() * 99 / 100];
}

void BM_AppPlayToNotifications(benchmark::State& state) {
    Rig rig;
    std::vector<double> samples;
    int64_t requestId = 1;
    for (auto _ : state) {
        // Snapshotting the count lets any status packet arriving after the send count, whichever
        // of the two packets comes first.
        const uint64_t statusesBefore = rig.clientcomm->statuses.load(std::memory_order_acquire);
        // The counter starts at 1, so play ids are 2, 4, 6… and the untimed pauses use 3, 5, 7….
        // Every id is distinct, and a stale result cannot satisfy the wait.
        const int64_t playId = ++requestId;
        const auto start = Clock::now();
        rig.send(quarn::kMsgPlaybackPlay, playId);
        // Busy-waits without yielding so wake-up latency does not inflate the sample.
        while (rig.clientcomm->lastResult.load(std::memory_order_acquire) != playId ||
               rig.clientcomm->statuses.load(std::memory_order_acquire) == statusesBefore) {
        }
        const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        samples.push_back(elapsed);
        state.SetIterationTime(elapsed / 1e6);
        // Only the time passed to SetIterationTime is counted under manual time.
        rig.request(quarn::kMsgPlaybackPause, ++requestId);  // back to paused, not timed
    }
    report(state, samples);
}
BENCHMARK(BM_AppPlayToNotifications)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);

void BM_ProgressToNotification(benchmark::State& state) {
    Rig rig;
    // Plays once before the loop so the engine is playing and registered as the player's delegate.
    rig.request(quarn::kMsgPlaybackPlay, 2);
    auto* engine = rig.player->delegate();
    std::vector<double> samples;
    int64_t position = 0;
    for (auto _ : state) {
        // Positions go 10, 20, 30…, so each one is new, and the probe's last progress can only
        // match this iteration's report.
        position += 10;
        const auto start = Clock::now();
        // Calls the engine's progress callback directly on the benchmark thread, as the player
        // would.
        engine->onProgressUpdated(position, 180000);
        while (rig.clientcomm->lastProgress.load(std::memory_order_acquire) != position) {
        }
        const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        samples.push_back(elapsed);
        state.SetIterationTime(elapsed / 1e6);
    }
    report(state, samples);
}
BENCHMARK(BM_ProgressToNotification)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
