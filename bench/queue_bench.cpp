// Queue benchmark: the window on a list of 10,000 items (an app may send that
// many) and one "next" through the service to its set media.
//
//  - BM_WindowStore: a new window takes the 10,000 items and finds the
//    current item in the middle.
//  - BM_WindowNext: one step forward in a loaded 10,000-item window.
//  - BM_WindowSelect: selection of an item about 5,000 places away.
//  - BM_GetNewWindow: the successor of a loaded 10,000-item window.
//  - BM_NextToSetMedia: an app's "next" (0x40106) until a probe "playback"
//    has the set media (0x80203), the "queue" service on the real bus with
//    an app-fed window of 10,000 items.
//
//   build/bench/queue_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/ServiceManager.h"
#include "framework/log/Log.h"
#include "queue/QueueManagerImpl.h"
#include "queue/QueueMessages.h"

namespace {

using Clock = std::chrono::steady_clock;
using quarn::Json;
using quarn::QueueItem;
using quarn::QueueWindow;

// The list size. Window benchmarks start either at item 0 or in the middle at item 5000.
constexpr int kItems = 10000;

// Ids and media ids are "item-n" and "media-n", so every item in the list is distinct.
Json appItem(int n) {
    return Json{
        {"itemId", "item-" + std::to_string(n)},
        {"mediaId", "media-" + std::to_string(n)},
        {"metadata",
         {{"title", "Title " + std::to_string(n)},
          {"artists", {"Artist"}},
          {"albumTitle", "Album"},
          {"duration", 180000},
          {"images", {{"high", {{"url", "https://img/" + std::to_string(n)}, {"width", 640}, {"height", 640}}}}}}}};
}

// Built once on first use and shared by every benchmark, so the cost of building 10,000 items is
// not timed.
const std::vector<QueueItem>& items() {
    static const std::vector<QueueItem> list = [] {
        std::vector<QueueItem> out;
        out.reserve(kItems);
        for (int n = 0; n < kItems; ++n) {
            out.emplace_back(appItem(n), true);
        }
        return out;
    }();
    return list;
}

// Creates a window around items()[current] and stores the whole list into it. Callers get a fully
// loaded window.
std::shared_ptr<QueueWindow> loadedWindow(int current) {
    auto window = std::make_shared<QueueWindow>("q", 0, false, 20, 20, items()[current]);
    window->storeQueueItems(items(), true, true);
    return window;
}

// Log level 0 keeps logging out of the timed loops.
void quiet() {
    quarn::setLogLevel(0);
}

void BM_WindowStore(benchmark::State& state) {
    quiet();
    for (auto _ : state) {
        // Construction and storing are both inside the timed loop, so each sample includes
        // building the window.
        QueueWindow window("q", 0, false, 20, 20, items()[kItems / 2]);
        window.storeQueueItems(items(), true, true);
        benchmark::DoNotOptimize(window.getBeforeCount());
    }
}
BENCHMARK(BM_WindowStore)->Unit(benchmark::kMicrosecond);

void BM_WindowNext(benchmark::State& state) {
    quiet();
    // Starting at item 0 allows up to 9999 steps. When next() returns nothing, a fresh window is
    // loaded with timing paused.
    auto window = loadedWindow(0);
    int32_t report = 0;
    for (auto _ : state) {
        auto item = window->next(report);
        if (!item) {
            state.PauseTiming();
            window = loadedWindow(0);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(item);
    }
}
BENCHMARK(BM_WindowNext)->Unit(benchmark::kMicrosecond);

void BM_WindowSelect(benchmark::State& state) {
    quiet();
    auto window = loadedWindow(0);
    // Targets cycle through indexes 5000, 9999 and 10, so consecutive selections are thousands of
    // places apart: 5000→9999 is 4999 and 9999→10 is 9989.
    const std::string ids[] = {items()[kItems / 2].getItemId(), items()[kItems - 1].getItemId(),
                               items()[10].getItemId()};
    int32_t report = 0;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(window->select(ids[i++ % 3], report));
    }
}
BENCHMARK(BM_WindowSelect)->Unit(benchmark::kMicrosecond);

void BM_GetNewWindow(benchmark::State& state) {
    quiet();
    // The window is centred on item 5000.
    auto window = loadedWindow(kItems / 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(window->getNewWindow());
    }
}
BENCHMARK(BM_GetNewWindow)->Unit(benchmark::kMicrosecond);

/// Stands in for "playback", "clientcomm", "speaker": counts set media and
/// keeps the newest queueRequestId.
class Probe : public quarn::Service {
public:
    using quarn::Service::start;
    explicit Probe(const char* name) : Service(name) {}
    // Set media is counted by message id. The packet is then read for every message, whatever its
    // id.
    void handleMessage(uint32_t id, const Json& data) override {
        if (id == 0x00080203u) {
            setMedia.fetch_add(1, std::memory_order_release);
        }
        const Json& packet = quarn::json::get(data, "packet");
        if (quarn::json::getString(packet, "command") == "requestQueueItems") {
            queueRequestId.store(quarn::json::getInt(packet, "queueRequestId"), std::memory_order_release);
        } else if (quarn::json::getString(packet, "command") == "notifyRequestResult") {
            results.fetch_add(1, std::memory_order_release);
        }
    }
    std::atomic<uint64_t> setMedia{0};
    std::atomic<uint64_t> results{0};
    // -1 marks that no item request has been seen; load() resets it before each load.
    std::atomic<int64_t> queueRequestId{-1};
};

void BM_NextToSetMedia(benchmark::State& state) {
    quiet();
    auto manager = std::make_shared<quarn::ServiceManager>();
    auto clientcomm = std::make_shared<Probe>("clientcomm");
    auto playback = std::make_shared<Probe>("playback");
    auto speaker = std::make_shared<Probe>("speaker");
    auto queue = std::make_shared<quarn::QueueManagerImpl>();
    for (const auto& probe : {clientcomm, playback, speaker}) {
        manager->registerService(probe);
    }
    manager->registerService(queue);
    // The queue service is registered after the probes, then all services are started together.
    manager->startAll();

    // The 10,000-item payload is built once and reused by every load.
    Json infos = Json::array();
    for (int n = 0; n < kItems; ++n) {
        infos.push_back(appItem(n));
    }
    // Loads queue "q" with item 0 current, waits for the service to ask for items, answers with
    // all 10,000 items, and waits for two further results.
    auto load = [&] {
        clientcomm->queueRequestId.store(-1);
        clientcomm->sendMessage(
            "queue", quarn::kMsgQueueLoadLocalQueue,
            Json{{"socketId", 7}, {"packet", {{"queueInfo", {{"queueId", "q"}}}, {"currentMediaInfo", appItem(0)}}}});
        while (clientcomm->queueRequestId.load(std::memory_order_acquire) < 0) {
            std::this_thread::yield();
        }
        const uint64_t results = clientcomm->results.load();
        clientcomm->sendMessage("queue", quarn::kMsgQueueRespondQueueItems,
                                Json{{"socketId", 7},
                                     {"packet",
                                      {{"queueRequestId", clientcomm->queueRequestId.load()},
                                       {"mediaInfos", infos},
                                       {"hasBegin", true},
                                       {"hasEnd", true}}}});
        while (clientcomm->results.load(std::memory_order_acquire) < results + 2) {  // respond and load answered
            std::this_thread::yield();
        }
    };
    load();
    std::vector<double> samples;
    int steps = 0;
    for (auto _ : state) {
        // Each load serves 9999 nexts, moving from item 0 to item 9999. On iteration 10000 the
        // queue is reloaded untimed, and steps resets to 1 because that same iteration still
        // performs a next.
        if (++steps == kItems) {
            state.PauseTiming();
            load();
            steps = 1;
            state.ResumeTiming();
        }
        // The snapshot is taken before the send, so the wait ends only on a set media caused by
        // this next.
        const uint64_t before = playback->setMedia.load(std::memory_order_acquire);
        const auto start = Clock::now();
        clientcomm->sendMessage("queue", quarn::kMsgQueueNext, Json{{"socketId", 7}, {"packet", {{"requestId", 1}}}});
        while (playback->setMedia.load(std::memory_order_acquire) == before) {
        }
        const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        samples.push_back(elapsed);
        state.SetIterationTime(elapsed / 1e6);
    }
    // Same median and p99 selection as in the playback benchmark: with 20000 samples, indexes
    // 10000 and 19800.
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples.empty() ? 0.0 : samples[samples.size() / 2];
    state.counters["p99_us"] = samples.empty() ? 0.0 : samples[samples.size() * 99 / 100];
    // Services are finished only after all samples are taken.
    manager->finishAll();
}
BENCHMARK(BM_NextToSetMedia)->UseManualTime()->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
