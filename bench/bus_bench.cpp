// Message bus benchmark: throughput from one service to another, and the
// one-way hop latency (posted on one thread until handled on the other).
//
//   build/bench/bus_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "framework/ServiceManager.h"
#include "framework/log/Log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts every message it handles and, for id 2, also records how long the message took from the
// timestamp it carries.
class Sink : public quarn::Service {
public:
    using quarn::Service::start;
    Sink() : Service("sink") {}
    void handleMessage(uint32_t id, const quarn::Json& data) override {
        if (id == 2) {
            // "t" is the sender's steady_clock tick count turned back into a time point; it
            // compares correctly because both threads read the same clock in one process.
            auto sent = Clock::time_point(Clock::duration(quarn::json::getInt(data, "t")));
            hops.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        }
        // Release pairs with the benchmarks' acquire loads, so a sender that sees the count reach
        // its total also sees the sink's earlier writes.
        handled.fetch_add(1, std::memory_order_release);
    }
    std::atomic<uint64_t> handled{0};
    std::vector<double> hops;  // worker thread only, read after finish
};

// Registered but never started: the benchmarks call sendMessage on it from their own thread.
class Source : public quarn::Service {
public:
    using quarn::Service::start;
    Source() : Service("source") {}
};

struct Bus {
    Bus() {
        quarn::setLogLevel(3);
        manager = std::make_shared<quarn::ServiceManager>();
        sink = std::make_shared<Sink>();
        source = std::make_shared<Source>();
        manager->registerService(sink);
        manager->registerService(source);
        // Only the sink is started, so it is the only service with a worker handling messages.
        sink->start();
    }
    // finishAll runs in the destructor body, before the shared pointers to the services are
    // released.
    ~Bus() { manager->finishAll(); }
    std::shared_ptr<quarn::ServiceManager> manager;
    std::shared_ptr<Sink> sink;
    std::shared_ptr<Source> source;
};

void BM_BusThroughput(benchmark::State& state) {
    Bus bus;
    const quarn::Json payload = {{"command", "notifyPlaybackState"}, {"state", "PLAYING"}, {"position", 12345}};
    uint64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            bus.source->sendMessage("sink", 1, payload);
        }
        // Each iteration posts 1000 messages, so items processed counts messages, not iterations.
        sent += 1000;
    }
    // The drain happens after the timed loop, so its time is left out of the posting rate.
    while (bus.sink->handled.load(std::memory_order_acquire) < sent) {
        std::this_thread::yield();
    }
    state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_BusThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

// state.range(0): microseconds the sender idles between messages, so that the
// worker has gone to sleep (0: back-to-back, the worker is still spinning).
void BM_BusHopLatency(benchmark::State& state) {
    Bus bus;
    uint64_t sent = 0;
    const auto idle = std::chrono::microseconds(state.range(0));
    for (auto _ : state) {
        if (idle.count() > 0) {
            state.PauseTiming();
            auto until = Clock::now() + idle;
            while (Clock::now() < until) {
            }
            state.ResumeTiming();
        }
        // The timestamp is taken just before posting, so the hop covers the send, the queue and
        // the handling.
        auto now = Clock::now().time_since_epoch().count();
        bus.source->sendMessage("sink", 2, quarn::Json{{"t", static_cast<int64_t>(now)}});
        ++sent;
        // Spins until this very message is handled, so each iteration measures one hop and the
        // next send finds the worker with nothing queued.
        while (bus.sink->handled.load(std::memory_order_acquire) < sent) {
        }
    }
    bus.sink->finish();
    auto& hops = bus.sink->hops;
    std::sort(hops.begin(), hops.end());
    // With 20000 iterations the median is hops[10000] and the p99 is hops[19800].
    state.counters["median_hop_us"] = hops.empty() ? 0.0 : hops[hops.size() / 2];
    state.counters["p99_hop_us"] = hops.empty() ? 0.0 : hops[hops.size() * 99 / 100];
}
// The fixed 20000 iterations give both arguments the same sample count for their percentiles.
BENCHMARK(BM_BusHopLatency)->Arg(0)->Arg(200)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
