// Queue server benchmark: the "queue" service with the streaming service's
// loader against the in-process HTTPS queue and content server of the tests
// (test/queue/FakeQueueServer.h) holding a queue of 10,000 items.
//
//  - BM_CloudNextToSetMedia: an app's "next" until a probe "playback" has
//    the set media, in a loaded window of 20 + 1 + 20 items (the window moves
//    now and then in the background).
//  - BM_CloudNextToMovedWindow: an app's "next" in a window of 5 + 1 + 5
//    items, where every step moves the window, until the moved window is
//    loaded from the server (the service is LOADED again).
//  - BM_MixLoad: an app's "next" at the queue's last item until the first
//    track of the appended mix is the set media: mix id, mix items, delete,
//    queue read, append and the window reload.
//
// Each reports the median and the 99th percentile in microseconds.
//
//   build/bench/queue_server_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/ServiceManager.h"
#include "framework/log/Log.h"
#include "queue/FakeQueueServer.h"
#include "queue/QueueManagerImpl.h"
#include "queue/QueueMessages.h"
#include "queue/VelmoQueueWindowLoader.h"

namespace {

using Clock = std::chrono::steady_clock;
using quarn::Json;

constexpr int kItems = 10000;

class Probe : public quarn::Service {
public:
    using quarn::Service::start;
    explicit Probe(const char* name) : Service(name) {}
    void handleMessage(uint32_t id, const Json& data) override {
        if (id == 0x00080203u) {
            std::lock_guard<std::mutex> lock(mutex_);
            lastItem_ = quarn::json::getString(quarn::json::get(data, "mediaInfo"), "itemId");
            setMedia.fetch_add(1, std::memory_order_release);
        }
        const Json& packet = quarn::json::get(data, "packet");
        if (quarn::json::getString(packet, "command") == "notifyRequestResult") {
            results.fetch_add(1, std::memory_order_release);
        }
    }
    std::string lastItem() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastItem_;
    }
    std::atomic<uint64_t> setMedia{0};
    std::atomic<uint64_t> results{0};

private:
    std::mutex mutex_;
    std::string lastItem_;
};

/// The service with its probes and the streaming service's loader, in a
/// "velmo" session, and the fake server.
struct Rig {
    Rig() {
        quarn::setLogLevel(0);
        static const bool init = (quarn::HttpClient::globalInit(httptest::TestPki::instance().caFile()), true);
        (void)init;
        for (const auto& probe : {clientcomm, playback, speaker, session}) {
            manager->registerService(probe);
        }
        queue->registerQueueWindowLoader("velmo", std::make_shared<quarn::VelmoQueueWindowLoader>());
        manager->registerService(queue);
        manager->startAll();
        session->sendMessage("queue", 0x80000202u,
                             Json{{"state", 2}, {"appInfo", {{"appId", "velmo"}, {"appName", "n"}}}});
    }
    ~Rig() { manager->finishAll(); }

    /// Loads the queue around i<current> and waits for its answer.
    void load(int current, int window) {
        Json media{{"itemId", "i" + std::to_string(current)},
                   {"mediaId", "m" + std::to_string(current)},
                   {"customData", R"({"enableTrackRadio":true,"countryCode":"DE"})"}};
        const uint64_t results = clientcomm->results.load();
        clientcomm->sendMessage(
            "queue", quarn::kMsgQueueLoadCloudQueue,
            Json{{"socketId", 7},
                 {"packet",
                  {{"command", "loadCloudQueue"},
                   {"requestId", 1},
                   {"queueInfo", {{"queueId", "q"}, {"maxBeforeSize", window}, {"maxAfterSize", window}}},
                   {"currentMediaInfo", media},
                   {"queueServerInfo", {{"serverUrl", server.url()}, {"authInfo", {{"headerAuth", "Basic QA"}}}}},
                   {"contentServerInfo",
                    {{"serverUrl", server.contentUrl()}, {"authInfo", {{"headerAuth", "Bearer C"}}}}}}}});
        while (clientcomm->results.load(std::memory_order_acquire) == results) {
            std::this_thread::yield();
        }
    }
    void next() {
        clientcomm->sendMessage("queue", quarn::kMsgQueueNext, Json{{"socketId", 7}, {"packet", {{"requestId", 2}}}});
    }
    bool loaded() { return manager->dump("queue", "state").rfind("state             : LOADED", 0) == 0; }

    queuetest::FakeQueueServer server{kItems};
    std::shared_ptr<quarn::ServiceManager> manager = std::make_shared<quarn::ServiceManager>();
    std::shared_ptr<Probe> clientcomm = std::make_shared<Probe>("clientcomm");
    std::shared_ptr<Probe> playback = std::make_shared<Probe>("playback");
    std::shared_ptr<Probe> speaker = std::make_shared<Probe>("speaker");
    std::shared_ptr<Probe> session = std::make_shared<Probe>("session");
    std::shared_ptr<quarn::QueueManagerImpl> queue = std::make_shared<quarn::QueueManagerImpl>();
};

void report(benchmark::State& state, std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples.empty() ? 0.0 : samples[samples.size() / 2];
    state.counters["p99_us"] = samples.empty() ? 0.0 : samples[samples.size() * 99 / 100];
}

void BM_CloudNextToSetMedia(benchmark::State& state) {
    Rig rig;
    rig.load(1000, 20);
    std::vector<double> samples;
    for (auto _ : state) {
        const uint64_t before = rig.playback->setMedia.load(std::memory_order_acquire);
        const auto start = Clock::now();
        rig.next();
        while (rig.playback->setMedia.load(std::memory_order_acquire) == before) {
        }
        const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        samples.push_back(elapsed);
        state.SetIterationTime(elapsed / 1e6);
        state.PauseTiming();
        while (!rig.loaded()) {  // a move started by this step ends first
            std::this_thread::yield();
        }
        state.ResumeTiming();
    }
    report(state, samples);
}
BENCHMARK(BM_CloudNextToSetMedia)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_CloudNextToMovedWindow(benchmark::State& state) {
    Rig rig;
    rig.load(1000, 5);
    std::vector<double> samples;
    for (auto _ : state) {
        const uint64_t before = rig.playback->setMedia.load(std::memory_order_acquire);
        const auto start = Clock::now();
        rig.next();
        while (rig.playback->setMedia.load(std::memory_order_acquire) == before || !rig.loaded()) {
            std::this_thread::yield();
        }
        const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        samples.push_back(elapsed);
        state.SetIterationTime(elapsed / 1e6);
    }
    report(state, samples);
}
BENCHMARK(BM_CloudNextToMovedWindow)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_MixLoad(benchmark::State& state) {
    Rig rig;
    std::vector<double> samples;
    for (auto _ : state) {
        state.PauseTiming();
        rig.server.resetQueue();
        rig.load(kItems - 1, 20);
        while (rig.playback->lastItem() != "i" + std::to_string(kItems - 1)) {
            std::this_thread::yield();
        }
        state.ResumeTiming();
        const auto start = Clock::now();
        rig.next();
        while (rig.playback->lastItem() != "x101") {
            std::this_thread::yield();
        }
        const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        samples.push_back(elapsed);
        state.SetIterationTime(elapsed / 1e6);
    }
    report(state, samples);
}
BENCHMARK(BM_MixLoad)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
