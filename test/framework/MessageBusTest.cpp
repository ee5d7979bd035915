/*
 * Exercises message delivery between services registered with a ServiceManager. The checks cover
 * per-sender ordering under concurrent sends, self-posts queued behind pending work, messages held
 * for an unstarted target, drops on unknown targets or after finish, fan-out to target lists,
 * masked trace logging and survival of handler exceptions. Most tests send from "b" and read back
 * what "a" recorded through handled(). Handling runs on another thread, so they poll with
 * waitUntil. Gates hold a handler partway through a message so more work can be queued in a known
 * order before it is released.
 */
#include <gtest/gtest.h>

#include <thread>

#include "TestServices.h"
#include "framework/Message.h"
#include "framework/ServiceManager.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

namespace {

using quarn::Json;
using testsupport::RecordingService;
using testsupport::waitUntil;

// Each test gets a fresh manager with "a" and "b" registered but not started, so the test decides
// which workers run. TearDown finishes every registered service so no worker outlives the test.
class MessageBus : public ::testing::Test {
protected:
    void SetUp() override {
        manager = std::make_shared<quarn::ServiceManager>();
        a = std::make_shared<RecordingService>("a");
        b = std::make_shared<RecordingService>("b");
        manager->registerService(a);
        manager->registerService(b);
    }
    void TearDown() override { manager->finishAll(); }

    /// Starts "a" and has it handle message 1 from "b", holding its handler
    /// until `gate` opens. True once the handler is entered.
    bool startBlockedInFirstMessage(testsupport::Gate& gate) {
        // The block fields are plain members, so they are set before start() and before the
        // message is sent; the handler reads them only after they are in place.
        a->blockId = 1;
        a->blockGate = &gate;
        a->start();
        b->sendMessage("a", 1, Json());
        // Callers ASSERT on this result, so a handler that is never entered fails the test instead
        // of leaving the later steps to race.
        return a->entered.wait();
    }

    std::shared_ptr<quarn::ServiceManager> manager;
    std::shared_ptr<RecordingService> a;
    std::shared_ptr<RecordingService> b;
};

// Four threads each send 2000 numbered messages to "a" at once. Messages from different senders
// may interleave freely, but each sender's seq values must arrive as 0, 1, 2 and so on.
TEST_F(MessageBus, ConcurrentSendersKeepTheirOrderAtOneTarget) {
    constexpr int kSenders = 4;
    constexpr int kPerSender = 2000;
    std::vector<std::shared_ptr<RecordingService>> senders;
    for (int i = 0; i < kSenders; ++i) {
        static const char* kNames[] = {"s0", "s1", "s2", "s3"};
        senders.push_back(std::make_shared<RecordingService>(kNames[i]));
        manager->registerService(senders.back());
    }
    manager->startAll();
    std::vector<std::thread> threads;
    for (int i = 0; i < kSenders; ++i) {
        threads.emplace_back([&, i] {
            for (int seq = 0; seq < kPerSender; ++seq) {
                senders[i]->sendMessage("a", 0x100, Json{{"from", i}, {"seq", seq}});
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Waits for all 4 × 2000 = 8000 messages. next[from] holds the seq that sender must show next;
    // for example, after s2's seq 0 and 1 have been seen, next[2] is 2.
    ASSERT_TRUE(waitUntil([&] { return a->count() == kSenders * kPerSender; }, std::chrono::seconds(30)));
    std::vector<int> next(kSenders, 0);
    for (const auto& [id, data] : a->handled()) {
        int from = static_cast<int>(quarn::json::getInt(data, "from"));
        ASSERT_EQ(quarn::json::getInt(data, "seq"), next[from]) << "sender " << from;
        ++next[from];
    }
}

// While "a" is held inside message 1, message 2 from "b" is queued before self-post 3. The handled
// order must therefore be 1, 2, 3: postToSelf joins the back of the same queue rather than jumping
// ahead.
TEST_F(MessageBus, SelfPostIsHandledAfterWhatIsAlreadyQueued) {
    testsupport::Gate gate;
    ASSERT_TRUE(startBlockedInFirstMessage(gate));
    b->sendMessage("a", 2, Json());
    a->postToSelf(3, Json());
    gate.open();
    ASSERT_TRUE(waitUntil([&] { return a->count() == 3; }));
    auto handled = a->handled();
    EXPECT_EQ(handled[1].first, 2u);
    EXPECT_EQ(handled[2].first, 3u);
}

// Messages sent before start are kept rather than dropped. Start then delivers them in send order
// with their payload intact.
TEST_F(MessageBus, MessageToUnstartedServiceWaitsUntilStart) {
    b->sendMessage("a", 7, Json{{"k", "v"}});
    b->sendMessage("a", 8, Json());
    EXPECT_EQ(a->count(), 0u);
    a->start();
    ASSERT_TRUE(waitUntil([&] { return a->count() == 2; }));
    EXPECT_EQ(a->handled()[0].first, 7u);
    EXPECT_EQ(quarn::json::getString(a->handled()[0].second, "k"), "v");
}

// A send to a name that no service registered produces exactly one critical record, and nothing is
// delivered.
TEST_F(MessageBus, UnknownTargetIsLoggedAndDropped) {
    testsupport::LogCapture capture(4);
    a->start();
    b->sendMessage("nobody", 5, Json{{"x", 1}});
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "[ASSERT] sendMessage(0)");
    EXPECT_EQ(records[0].level, spdlog::level::critical);
}

// A service never registered with a manager has nowhere to send, and the send must log nothing.
TEST_F(MessageBus, UnregisteredCoreDropsSilently) {
    testsupport::LogCapture capture(6);
    RecordingService loose("loose");
    loose.sendMessage("a", 1, Json());
    EXPECT_TRUE(capture.records().empty());
}

// An empty list sends nothing. A list with duplicates sends once per entry in list order, so "a"
// gets two copies of message 2, "b" gets one, and message 1 never appears.
TEST_F(MessageBus, TargetListFansOutInOrderAndEmptyListSendsNothing) {
    a->start();
    b->start();
    b->sendMessage(std::vector<std::string>{}, 1, Json());
    b->sendMessage(std::vector<std::string>{"a", "a", "b"}, 2, Json{{"n", 1}});
    ASSERT_TRUE(waitUntil([&] { return a->count() == 2 && b->count() == 1; }));
    EXPECT_EQ(a->handled()[0].first, 2u);
    EXPECT_EQ(a->handled()[1].first, 2u);
}

// The finisher thread blocks until the held handler returns. After the gate opens, message 1
// completes and the queued 2 and 3 are discarded. Message 4, sent while "a" is stopped, is kept,
// so the restarted service records it second.
TEST_F(MessageBus, FinishDropsQueuedMessagesAndRestartHandlesOnlyNewOnes) {
    testsupport::Gate gate;
    ASSERT_TRUE(startBlockedInFirstMessage(gate));
    b->sendMessage("a", 2, Json());
    b->sendMessage("a", 3, Json());
    std::thread finisher([&] { a->finish(); });
    ASSERT_TRUE(waitUntil([&] { return a->stopRequested(); }));
    gate.open();  // the handler in progress completes; 2 and 3 are dropped
    finisher.join();
    EXPECT_FALSE(a->isStarted());
    ASSERT_EQ(a->count(), 1u);
    b->sendMessage("a", 4, Json());
    a->start();
    ASSERT_TRUE(waitUntil([&] { return a->count() == 2; }));
    EXPECT_EQ(a->handled()[1].first, 4u);
}

// Every message is traced at send, receive and end. Ids print as eight hex digits and an empty
// Json prints as null. Values under secret-like keys, at any depth and inside arrays, print as
// ***, while ordinary fields such as mediaId and title keep their values.
TEST_F(MessageBus, TraceLinesShowHexIdsNullPayloadsAndMaskSecrets) {
    testsupport::LogCapture capture(6);
    a->start();
    b->sendMessage("a", 0x00080101u, Json());
    const Json payload = {
        {"packet",
         {{"accessToken", "tok-1"},
          {"httpHeaderFields", {{"Authorization", "Bearer tok-2"}, {"Cookie", "id=tok-3"}}},
          {"apps", {{{"grant", {{"access_token", "tok-4"}, {"client_secret", "tok-5"}}}, {"mediaId", "m-1"}}}},
          {"session", {{"sessionCredential", "tok-6"}, {"refresh_token", "tok-7"}, {"X-Api-Key", "tok-8"}}},
          {"title", "song"}}}};
    b->sendMessage("a", quarn::kMsgCommonSendPacket, payload);
    // "a" handles messages in order, so once the second message's end line appears, all three
    // lines for the first message are already logged.
    ASSERT_TRUE(capture.waitFor("msg end : b->a,0x80000201"));
    EXPECT_TRUE(capture.contains("msg send: b->a,0x00080101,null"));
    EXPECT_TRUE(capture.contains("msg recv: b->a,0x00080101,null"));
    EXPECT_TRUE(capture.contains("msg end : b->a,0x00080101"));
    // Checking every record, not only the send and receive lines, catches a secret leaking through
    // any trace line.
    for (const auto& r : capture.records()) {
        EXPECT_EQ(r.message.find("tok-"), std::string::npos) << r.message;
    }
    for (const char* line : {"msg send: b->a,0x80000201,", "msg recv: b->a,0x80000201,"}) {
        auto traced = capture.find(line);
        ASSERT_EQ(traced.size(), 1u) << line;
        const std::string& text = traced[0].message;
        for (const char* shown :
             {R"("accessToken":"***")", R"("Authorization":"***")", R"("Cookie":"***")", R"("access_token":"***")",
              R"("client_secret":"***")", R"("sessionCredential":"***")", R"("refresh_token":"***")",
              R"("X-Api-Key":"***")", R"("mediaId":"m-1")", R"("title":"song")"}) {
            EXPECT_NE(text.find(shown), std::string::npos) << shown << " in " << text;
        }
    }
    // The handler still sees the real values.
    ASSERT_TRUE(waitUntil([&] { return a->count() == 2; }));
    // Masking affects only the log text. The payload delivered to the handler still equals the
    // original.
    EXPECT_EQ(a->handled()[1].second, payload);
}

// Throws on id 1 and counts every other id, to show that an exception does not stop the worker.
class ThrowingService : public quarn::Service {
public:
    using quarn::Service::start;
    ThrowingService() : Service("thrower") {}
    void handleMessage(uint32_t id, const Json&) override {
        if (id == 1) {
            throw std::runtime_error("boom");
        }
        ++handled;
    }
    std::atomic<int> handled{0};
};

// Message 1 throws, yet message 2 must still be handled, and the exception's text must reach the
// log.
TEST_F(MessageBus, HandlerExceptionIsLoggedAndTheWorkerGoesOn) {
    testsupport::LogCapture capture(4);
    auto thrower = std::make_shared<ThrowingService>();
    manager->registerService(thrower);
    thrower->start();
    b->sendMessage("thrower", 1, Json());
    b->sendMessage("thrower", 2, Json());
    ASSERT_TRUE(waitUntil([&] { return thrower->handled == 1; }));
    EXPECT_TRUE(capture.contains("boom"));
    thrower->finish();
}

// A plain Service that does not override handleMessage logs an assert record for each message it
// receives.
TEST_F(MessageBus, BaseHandlerLogsAssert) {
    testsupport::LogCapture capture(4);
    auto plain = std::make_shared<quarn::Service>("plain");
    manager->registerService(plain);
    plain->start();
    b->sendMessage("plain", 9, Json());
    ASSERT_TRUE(capture.waitFor("[ASSERT] handleMessage(0)"));
    plain->finish();
}

}  // namespace
