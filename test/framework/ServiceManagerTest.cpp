/*
 * Tests ServiceManager lifecycle and diagnostics. Covered cases are duplicate names, an activator
 * started by name that later issues startAll and finishAllOthers from its own worker, races
 * between those commands, and dump and debug answers for stopped and running services. Query
 * timeouts and debug work deferred to the asking thread are tested too. The helper services give
 * queries state that the worker changes, gates that hold a query or config dump partway through,
 * and an activator holding a weak reference to its manager. Several tests loop over many rounds
 * because the faults they probe appear only under some interleavings.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestServices.h"
#include "framework/ServiceManager.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

namespace {

using quarn::Json;
using testsupport::RecordingService;
using testsupport::waitUntil;

/// A service that answers the diagnostic queries from state its handler
/// changes, so a query that runs beside the worker is a data race.
class StatefulService : public quarn::Service {
public:
    using quarn::Service::start;
    explicit StatefulService(const char* name) : Service(name) {}
    void handleMessage(uint32_t, const Json& data) override {
        counter_ += 1;
        text_ = quarn::json::getString(data, "text");
    }
    // Unknown targets return an empty string. DiagnosticTexts expects the manager to turn that
    // into "unsupported target: <target>".
    std::string dump(const std::string& target) override {
        if (target == "state") {
            return std::to_string(counter_) + ":" + text_;
        }
        if (target == "config") {
            return "config of " + getName();
        }
        return "";
    }
    // Echoes the target and the parameter count, for example "servererr/2" for two params, showing
    // which arguments reached the service.
    std::string debug(const std::string& target, const std::vector<std::string>& params) override {
        return target + "/" + std::to_string(params.size());
    }

private:
    int counter_ = 0;
    std::string text_;
};

/// The activator: on message 1 starts all services, on 2 finishes all others.
class ActivatorService : public RecordingService {
public:
    using quarn::Service::start;
    ActivatorService() : RecordingService("speaker") {}
    // Keeps only a weak_ptr, so the service never extends the manager's lifetime. The mutex is
    // needed because start runs on the caller's thread while handleMessage reads the pointer on
    // the worker.
    bool start(std::shared_ptr<quarn::IServiceManager> activator) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            activator_ = activator;
        }
        return Service::start(activator);
    }
    // Runs the manager command inside its own handler, on the activator's worker thread; this is
    // how the race tests overlap startAll and finishAllOthers with calls from the main thread. The
    // lock is held only to copy the pointer, so the command runs unlocked. The message is recorded
    // after the command returns, so count() == 1 means the command has finished.
    void handleMessage(uint32_t id, const Json& data) override {
        std::shared_ptr<quarn::IServiceManager> manager;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            manager = activator_.lock();
        }
        if (manager && id == 1) {
            manager->startAll();
        } else if (manager && id == 2) {
            manager->finishAllOthers(getName());
        }
        RecordingService::handleMessage(id, data);
    }

private:
    std::mutex mutex_;
    std::weak_ptr<quarn::IServiceManager> activator_;
};

/// A service whose config dump waits for a gate; `entered` opens when the
/// dump begins.
class SlowDumpService : public quarn::Service {
public:
    SlowDumpService(const char* name, testsupport::Gate* gate) : Service(name), gate_(gate) {}
    // Only the config target blocks. Tests depend on startAll asking each service it starts for
    // its config dump.
    std::string dump(const std::string& target) override {
        if (target == "config") {
            entered.open();
            gate_->wait();
        }
        return "config of " + getName();
    }
    testsupport::Gate entered;

private:
    testsupport::Gate* gate_;
};

/// A service whose queries wait for a gate and then record the target and
/// the parameters they were given.
class BlockingQueryService : public quarn::Service {
public:
    BlockingQueryService(const char* name, testsupport::Gate* gate) : Service(name), gate_(gate) {}
    // Config answers at once so that startAll does not block on it. Every other dump and every
    // debug call goes through record and waits at the gate.
    std::string dump(const std::string& target) override {
        return target == "config" ? std::string("config") : record("dump " + target);
    }
    std::string debug(const std::string& target, const std::vector<std::string>& params) override {
        std::string text = "debug " + target;
        for (const auto& param : params) {
            text += " " + param;
        }
        return record(text);
    }
    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    testsupport::Gate entered;

private:
    // Opens entered before waiting so a test can tell a query is in progress. The text is appended
    // only after the gate opens, so seen() stays empty while the query is held.
    std::string record(const std::string& text) {
        entered.open();
        gate_->wait();
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(text);
        return text;
    }
    testsupport::Gate* gate_;
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

/// A service whose debug target "deferred" leaves its answer to work that
/// waits until the service has handled a message.
class DeferringService : public RecordingService {
public:
    DeferringService() : RecordingService("deferring") {}
    // For "deferred", returns a callable that posts message 9 to itself and waits for the worker
    // to handle it. Run on the worker, it would wait on its own queue and report "worker held".
    // Other targets fall through to the base, which answers "no data".
    DebugAnswer debugQuery(const std::string& target, const std::vector<std::string>& params) override {
        if (target != "deferred") {
            return Service::debugQuery(target, params);
        }
        RecordingService* self = this;
        return {"unused", [self] {
                    self->postToSelf(9, Json());
                    const bool handled = waitUntil([self] { return self->count() == 1; });
                    std::ostringstream answer;
                    answer << (handled ? "handled meanwhile" : "worker held") << " on " << std::this_thread::get_id();
                    return answer.str();
                }};
    }
};

// A second service under a taken name still gets a registration log line. Messages and startAll
// reach only the first service, and the second is never started.
TEST(ServiceManager, DuplicateNameKeepsTheFirstService) {
    testsupport::LogCapture capture(4);
    auto manager = std::make_shared<quarn::ServiceManager>();
    auto first = std::make_shared<RecordingService>("dup");
    auto second = std::make_shared<RecordingService>("dup");
    auto sender = std::make_shared<RecordingService>("sender");
    manager->registerService(first);
    manager->registerService(second);
    manager->registerService(sender);
    EXPECT_EQ(capture.find("service registered: dup").size(), 2u);
    manager->startAll();
    sender->sendMessage("dup", 1, Json());
    ASSERT_TRUE(waitUntil([&] { return first->count() == 1; }));
    EXPECT_FALSE(second->isStarted());
    EXPECT_EQ(second->count(), 0u);
    manager->finishAll();
}

// The activator is started alone by name, and startAll then starts the rest without starting it
// again. Its start logs a different line from startAll's per-service lines. startAll also logs
// each started service's config dump.
TEST(ServiceManager, ActivatorStartsFirstAndStartAllSkipsIt) {
    testsupport::LogCapture capture(5);
    auto manager = std::make_shared<quarn::ServiceManager>();
    auto speaker = std::make_shared<ActivatorService>();
    auto other = std::make_shared<StatefulService>("other");
    manager->registerService(other);
    manager->registerService(speaker);
    EXPECT_TRUE(manager->start("speaker"));
    EXPECT_TRUE(speaker->isStarted());
    EXPECT_FALSE(other->isStarted());
    manager->startAll();
    EXPECT_TRUE(other->isStarted());
    EXPECT_FALSE(capture.contains("service started: speaker"));
    EXPECT_EQ(capture.find("started  :: speaker").size(), 1u);
    EXPECT_TRUE(capture.contains("service started: other"));
    EXPECT_TRUE(capture.contains("\nconfig of other"));
    manager->finishAll();
    EXPECT_FALSE(speaker->isStarted());
    EXPECT_TRUE(capture.contains("service finished: speaker"));
    EXPECT_TRUE(capture.contains("finished :: other"));
}

// A null manager is refused with a log line and the service stays stopped. An unknown name returns
// false and logs an assert. A manager not owned by a shared_ptr throws bad_weak_ptr from start, so
// it must be created with make_shared.
TEST(ServiceManager, ActivatorRuleRefusesNullAndUnknownNames) {
    testsupport::LogCapture capture(4);
    auto manager = std::make_shared<quarn::ServiceManager>();
    auto service = std::make_shared<RecordingService>("x");
    manager->registerService(service);
    EXPECT_FALSE(service->start(std::shared_ptr<quarn::IServiceManager>()));
    EXPECT_TRUE(capture.contains("This service is not activator!"));
    EXPECT_FALSE(service->isStarted());
    EXPECT_FALSE(manager->start("nope"));
    EXPECT_TRUE(capture.contains("[ASSERT] start(0)"));

    quarn::ServiceManager unshared;
    EXPECT_THROW(unshared.start("x"), std::bad_weak_ptr);
}

// Message 2 makes the activator finish every other service while it keeps running. Message 42 to
// the stopped "other" waits in its queue. Message 1's startAll restarts "other", which then
// handles 42.
TEST(ServiceManager, StopServiceThenStartServiceRestartsOthersWithQueuedMessages) {
    auto manager = std::make_shared<quarn::ServiceManager>();
    auto speaker = std::make_shared<ActivatorService>();
    auto other = std::make_shared<RecordingService>("other");
    manager->registerService(speaker);
    manager->registerService(other);
    manager->start("speaker");
    manager->startAll();
    speaker->postToSelf(2, Json());  // finish all others
    ASSERT_TRUE(waitUntil([&] { return speaker->count() == 1; }));
    EXPECT_FALSE(other->isStarted());
    EXPECT_TRUE(speaker->isStarted());
    speaker->sendMessage("other", 42, Json());  // waits in the queue
    speaker->postToSelf(1, Json());             // start all
    ASSERT_TRUE(waitUntil([&] { return other->count() == 1; }));
    EXPECT_EQ(other->handled()[0].first, 42u);
    manager->finishAll();
}

/// True when the services other than "speaker" either all run or are all
/// finished.
::testing::AssertionResult allOrNone(const std::vector<std::shared_ptr<quarn::Service>>& services) {
    size_t running = 0;
    std::string states;
    for (const auto& service : services) {
        running += service->isStarted() ? 1 : 0;
        states += " " + service->getName() + (service->isStarted() ? "=running" : "=finished");
    }
    // running == 0 means all are finished and running == size means all are running; an empty list
    // passes. Anything else fails and lists each state, for example "mixed: slow=finished
    // late=running last=running".
    if (running == 0 || running == services.size()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "mixed:" << states;
}

// startAll is held inside slow's config dump while the activator's worker receives message 2. The
// 500 ms wait's result is ignored: whether or not the stop reaches slow in that time, the services
// must end all running or all finished once both commands complete.
TEST(ServiceManager, StopServiceDuringAStartAllsConfigDumpFinishesEveryServiceStarted) {
    testsupport::Gate gate;
    auto manager = std::make_shared<quarn::ServiceManager>();
    auto speaker = std::make_shared<ActivatorService>();
    auto slow = std::make_shared<SlowDumpService>("slow", &gate);
    auto late = std::make_shared<RecordingService>("late");
    auto last = std::make_shared<RecordingService>("last");
    manager->registerService(speaker);
    manager->registerService(slow);
    manager->registerService(late);
    manager->registerService(last);
    manager->start("speaker");
    std::thread starter([&] { manager->startAll(); });
    ASSERT_TRUE(slow->entered.wait());  // startAll now waits for slow's config dump
    speaker->postToSelf(2, Json());     // the controller's "stopService"
    // Were the stop to run now, it would be finishing slow (waiting for the
    // dump to end) while the others are still to be started.
    waitUntil([&] { return slow->stopRequested(); }, std::chrono::milliseconds(500));
    gate.open();
    starter.join();
    ASSERT_TRUE(waitUntil([&] { return speaker->count() == 1; }));
    EXPECT_TRUE(speaker->isStarted());
    EXPECT_TRUE(allOrNone({slow, late, last}));
    manager->finishAll();
}

// Over 200 rounds, message 2 is posted and startAll runs on the main thread at nearly the same
// moment. In either order, the five others must end all running or all finished. finishAll runs
// before the asserts so a failing round leaves no workers behind.
TEST(ServiceManager, StartAllAndStopServiceRacingLeaveTheServicesAllRunningOrAllFinished) {
    for (int round = 0; round < 200; ++round) {
        auto manager = std::make_shared<quarn::ServiceManager>();
        auto speaker = std::make_shared<ActivatorService>();
        std::vector<std::shared_ptr<quarn::Service>> others;
        for (const char* name : {"clientcomm", "queue", "playback", "session", "mdns"}) {
            others.push_back(std::make_shared<RecordingService>(name));
            manager->registerService(others.back());
        }
        manager->registerService(speaker);
        manager->start("speaker");
        speaker->postToSelf(2, Json());  // "stopService" while the main thread starts the others
        manager->startAll();
        const bool stopped = waitUntil([&] { return speaker->count() == 1; });
        const auto consistent = allOrNone(others);
        manager->finishAll();
        ASSERT_TRUE(stopped) << "round " << round;
        ASSERT_TRUE(consistent) << "round " << round;
    }
}

// clear() discards the registration records. After that, finish on a never-started service and
// finishAll with nothing running must log nothing.
TEST(ServiceManager, FinishOfNeverStartedServiceDoesNothing) {
    testsupport::LogCapture capture(6);
    auto manager = std::make_shared<quarn::ServiceManager>();
    auto idle = std::make_shared<RecordingService>("idle");
    manager->registerService(idle);
    capture.clear();
    idle->finish();
    manager->finishAll();
    EXPECT_TRUE(capture.records().empty());
}

// Each case runs twice, first with the services stopped and then after startAll, and must give the
// same answer both times. "0:" still holds in the running round because no message was sent.
TEST(ServiceManager, DiagnosticTexts) {
    auto manager = std::make_shared<quarn::ServiceManager>();
    auto stateful = std::make_shared<StatefulService>("stateful");
    auto plain = std::make_shared<quarn::Service>("plain");
    manager->registerService(stateful);
    manager->registerService(plain);
    struct Case {
        const char* service;
        const char* target;
        std::string expected;
    };
    const Case cases[] = {
        {"stateful", "bogus", "unsupported target: bogus"},
        {"stateful", "state", "0:"},
        {"plain", "anything", "no data"},
        {"missing", "state", "Service not found"},
    };
    for (int round = 0; round < 2; ++round) {  // stopped, then running
        for (const auto& c : cases) {
            EXPECT_EQ(manager->dump(c.service, c.target), c.expected) << c.service << " " << c.target;
        }
        EXPECT_EQ(manager->debug("stateful", "servererr", {"servererr", "1"}), "servererr/2");
        EXPECT_EQ(manager->debug("plain", "t", {}), "no data");
        EXPECT_EQ(manager->debug("missing", "t", {}), "Service not found");
        manager->startAll();
    }
    manager->finishAll();
}

// 2000 messages change the stateful service's counter and text on its worker while the main thread
// runs 200 dumps, each of which must return a whole "count:text" pair. The final check matches by
// prefix, for example "2000:" followed by 49 x's, since message 1999 carries 1999 % 50 = 49.
TEST(ServiceManager, DumpDoesNotRaceWithTheWorker) {
    auto manager = std::make_shared<quarn::ServiceManager>();
    auto stateful = std::make_shared<StatefulService>("stateful");
    auto sender = std::make_shared<RecordingService>("sender");
    manager->registerService(stateful);
    manager->registerService(sender);
    manager->startAll();
    std::thread producer([&] {
        for (int i = 0; i < 2000; ++i) {
            sender->sendMessage("stateful", 1, Json{{"text", std::string(i % 50, 'x')}});
        }
    });
    for (int i = 0; i < 200; ++i) {
        auto answer = manager->dump("stateful", "state");
        ASSERT_NE(answer.find(':'), std::string::npos);
    }
    producer.join();
    ASSERT_TRUE(waitUntil([&] { return manager->dump("stateful", "state").rfind("2000:", 0) == 0; }));
    manager->finishAll();
}

// With a 200 ms timeout, a query held at the gate returns "service busy" while it keeps running.
// The caller then overwrites its arguments with '#' and lets them go out of scope. The recorded
// text must still show the originals, for example "debug servererr servererr 503" from params
// {"servererr", "503"}.
TEST(ServiceManager, AQueryThatRunsTooLongAnswersServiceBusyAndKeepsItsOwnArguments) {
    const std::vector<std::string> expected{"dump state-of-things", "debug servererr servererr 503"};
    for (size_t which = 0; which < expected.size(); ++which) {
        SCOPED_TRACE(expected[which]);
        testsupport::Gate gate;
        auto manager = std::make_shared<quarn::ServiceManager>();
        auto blocking = std::make_shared<BlockingQueryService>("blocking", &gate);
        manager->registerService(blocking);
        manager->startAll();
        blocking->setQueryTimeout(std::chrono::milliseconds(200));
        {
            // Arguments that live only for the call: the query runs on after it.
            std::string target = which == 0 ? std::string("state-of-") + "things" : std::string("server") + "err";
            std::vector<std::string> params{target, std::to_string(500 + 3)};
            const std::string answer =
                which == 0 ? manager->dump("blocking", target) : manager->debug("blocking", target, params);
            EXPECT_EQ(answer, "service busy");
            target.assign(target.size(), '#');
            params.assign(2, std::string(16, '#'));
        }
        gate.open();
        EXPECT_TRUE(waitUntil([&] { return !blocking->seen().empty(); }));
        EXPECT_EQ(blocking->seen(), std::vector<std::string>{expected[which]});
        manager->finishAll();
    }
}

// The deferred callable must run on the thread that called debug, leaving the worker free to
// handle message 9. The expected text embeds this test thread's id.
TEST(ServiceManager, TheBlockingPartOfADebugAnswerRunsOnTheAskingThread) {
    auto manager = std::make_shared<quarn::ServiceManager>();
    auto deferring = std::make_shared<DeferringService>();
    manager->registerService(deferring);
    manager->startAll();
    std::ostringstream expected;
    expected << "handled meanwhile on " << std::this_thread::get_id();
    EXPECT_EQ(manager->debug("deferring", "deferred", {"deferred"}), expected.str());
    EXPECT_EQ(manager->debug("deferring", "other", {}), "no data");
    manager->finishAll();
}

// Each round posts 20 alternating start-all and finish-others commands, then calls finishAll from
// another thread. A deadlock would hang at join. Afterwards the activator and all five others must
// be stopped.
TEST(ServiceManager, ConcurrentActivatorCommandsAndStopNeverDeadlock) {
    for (int round = 0; round < 20; ++round) {
        auto manager = std::make_shared<quarn::ServiceManager>();
        auto speaker = std::make_shared<ActivatorService>();
        std::vector<std::shared_ptr<RecordingService>> others;
        static const char* kNames[] = {"clientcomm", "queue", "playback", "session", "mdns"};
        for (const char* name : kNames) {
            others.push_back(std::make_shared<RecordingService>(name));
            manager->registerService(others.back());
        }
        manager->registerService(speaker);
        manager->start("speaker");
        manager->startAll();
        // The controller flips the services on and off while the main thread stops.
        for (int i = 0; i < 20; ++i) {
            speaker->postToSelf(static_cast<uint32_t>(1 + (i % 2)), Json());
        }
        std::thread mainStop([&] { manager->finishAll(); });
        mainStop.join();
        EXPECT_FALSE(speaker->isStarted());
        for (auto& other : others) {
            EXPECT_FALSE(other->isStarted()) << other->getName() << " round " << round;
        }
    }
}

// Two threads start and finish the same service 200 times each, sending messages in between. One
// more finish then leaves it stopped, and a fresh start must still deliver message 2 as the last
// record. Earlier message-1 records may or may not be present, so only the last entry is checked.
TEST(ServiceManager, ConcurrentStartAndFinishOfOneService) {
    auto manager = std::make_shared<quarn::ServiceManager>();
    auto service = std::make_shared<RecordingService>("svc");
    auto sender = std::make_shared<RecordingService>("sender");
    manager->registerService(service);
    manager->registerService(sender);
    std::thread starter([&] {
        for (int i = 0; i < 200; ++i) {
            service->start();
            sender->sendMessage("svc", 1, Json());
        }
    });
    std::thread finisher([&] {
        for (int i = 0; i < 200; ++i) {
            service->finish();
        }
    });
    starter.join();
    finisher.join();
    service->finish();
    EXPECT_FALSE(service->isStarted());
    service->start();
    sender->sendMessage("svc", 2, Json());
    ASSERT_TRUE(waitUntil([&] {
        auto handled = service->handled();
        return !handled.empty() && handled.back().first == 2u;
    }));
    service->finish();
}

}  // namespace
