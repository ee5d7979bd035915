// The window is shared by the service thread and a loader's worker: a loader
// thread stores items while the service steps through the queue and the
// debug console dumps it. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "QueueServiceSupport.h"

namespace {

using namespace queuetest;
using quarn::Json;

TEST(QueueConcurrency, LoaderStoresWhileTheServiceStepsAndTheConsoleDumps) {
    testsupport::LogCapture log(2);
    QueueBus bus(log);
    bus.sessionState(2, "mix");  // the loader the test drives from its own thread
    bus.load(11, 1, 50);
    Json infos = Json::array();
    std::vector<quarn::QueueItem> items;
    for (int n = 0; n <= 200; ++n) {
        infos.push_back(appItem(n));
        items.emplace_back(appItem(n), true);
    }
    bus.send(*bus.clientcomm, quarn::kMsgQueueRespondQueueItems,
             envelope(11, {{"queueRequestId", bus.lastQueueRequestId()},
                           {"mediaInfos", infos},
                           {"hasBegin", false},
                           {"hasEnd", false}}));

    std::atomic<bool> done{false};
    std::thread loaderThread([&] {
        while (!done.load()) {
            // Stores into whatever window the service is loading (none: logged).
            bus.mix->respondQueueItems(items, false, false);
        }
    });
    std::thread consoleThread([&] {
        while (!done.load()) {
            for (const char* target : {"state", "window", "server"}) {
                EXPECT_FALSE(bus.manager->dump("queue", target).empty());
            }
        }
    });
    for (int i = 0; i < 300; ++i) {
        bus.clientcomm->sendMessage("queue", i % 3 == 2 ? quarn::kMsgQueuePrevious : quarn::kMsgQueueNext,
                                    envelope(11, {{"requestId", i}}));
        if (i % 50 == 0) {
            bus.clientcomm->sendMessage("queue", quarn::kMsgQueueSelectQueueItem,
                                        envelope(11, {{"requestId", i}, {"mediaInfo", appItem(60 + i / 10)}}));
        }
        if (i % 10 == 0) {
            bus.settle();
        }
    }
    bus.settle();
    done.store(true);
    loaderThread.join();
    consoleThread.join();
    bus.settle();
    EXPECT_EQ(bus.manager->dump("queue", "state").rfind("state             : ", 0), 0u);
}

}  // namespace
