// Event reporting benchmark: the work the streaming engine does under its
// engine mutex (which the player's reports wait for) when it sends.
//
//  - BM_BuildAndSerialiseBatch: a batch of 200 waiting events (40 items of
//    five events, each play log with 10 actions and each statistics with 2
//    stalls) built and written as the request body.
//  - BM_GenerateUuid: one identifier from the process-wide generator.
//
//   build/bench/events_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "framework/log/Log.h"
#include "playback/EventManager.h"
#include "playback/Uuid.h"

namespace {

void fillItem(quarn::EventManager& m, int n) {
    const std::string mediaId = std::to_string(100000 + n);
    m.createEvents("1234567890", mediaId, 0, R"({"source_type":"ALBUM","source_id":"42"})", n > 0, false);
    auto fetch = std::move(m.playbackInfoFetchEvent());
    fetch->start_timestamp = fetch->end_timestamp = m.now();
    fetch->end_reason = "COMPLETE";
    m.addEvent(std::move(fetch));
    auto end = std::move(m.streamingSessionEndEvent());
    end->timestamp = m.now();
    m.addEvent(std::move(end));
    auto statistics = std::move(m.playbackStatisticsEvent());
    statistics->ideal_start_timestamp = statistics->actual_start_timestamp = statistics->end_timestamp = m.now();
    statistics->actual_product_id = mediaId;
    statistics->end_reason = "COMPLETE";
    statistics->stalls.push_back({"SEEK", 12.5, m.now(), m.now()});
    statistics->stalls.push_back({"UNEXPECTED", 80.25, m.now(), m.now()});
    m.addEvent(std::move(statistics));
    auto log = std::move(m.playLogEvent());
    log->start_timestamp = log->end_timestamp = m.now();
    log->actual_product_id = mediaId;
    for (int a = 0; a < 10; ++a) {
        log->addAction(a % 2 == 0 ? "PLAYBACK_STOP" : "PLAYBACK_START", 1000 * a + 1500, m.now());
    }
    m.addEvent(std::move(log));
}

void BM_BuildAndSerialiseBatch(benchmark::State& state) {
    quarn::setLogLevel(0);
    quarn::EventManager manager("client-id", "Model X");
    manager.setAccessToken("access-token-of-some-length-0123456789");
    for (int n = 0; n < 40; ++n) {
        fillItem(manager, n);
    }
    if (manager.waitingCount() != 200) {
        state.SkipWithError("not 200 events");
        return;
    }
    size_t bytes = 0;
    for (auto _ : state) {
        std::string body = quarn::json::dump(manager.buildBatch());
        bytes = body.size();
        benchmark::DoNotOptimize(body);
    }
    state.counters["body_bytes"] = static_cast<double>(bytes);
    quarn::setLogLevel(4);
}
BENCHMARK(BM_BuildAndSerialiseBatch)->Unit(benchmark::kMicrosecond);

void BM_GenerateUuid(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(quarn::generateUuid());
    }
}
BENCHMARK(BM_GenerateUuid);

}  // namespace

BENCHMARK_MAIN();
