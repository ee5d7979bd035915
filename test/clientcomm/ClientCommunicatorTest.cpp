// The "clientcomm" service on the real message bus with probe services in
// place of "session", "playback", "queue" and "speaker", and real TLS app
// connections.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "AppLinkTestSupport.h"
#include "clientcomm/ClientCommunicatorImpl.h"
#include "framework/ServiceManager.h"
#include "support/LogCapture.h"
#include "support/RecordingService.h"
#include "support/Wait.h"

namespace {

using quarn::Json;
using testsupport::Recorder;
using testsupport::TestIdentity;
using testsupport::WebsocketTlsClient;
using namespace std::chrono_literals;

// Ids exchanged with "clientcomm" through the bus: the "session" probe sends the first three to
// it, and the "session" probe receives the last two from it. A test sends them with `sendMessage`
// and reads them back with `with` or `messages`.
constexpr uint32_t kSocketRestriction = 0x10201;
constexpr uint32_t kCloseSocket = 0x10202;
constexpr uint32_t kSendPacket = 0x80000201;
constexpr uint32_t kStartSession = 0x20101;
constexpr uint32_t kLostConnection = 0x20203;

class ClientCommunicatorTest : public ::testing::Test {
protected:
    // The identity is read before `build`, because the server factory copies it and every start of
    // the service builds its server from that copy.
    void SetUp() override {
        identity = TestIdentity::get();
        build(quarn::WebsocketServer::kDefaultKeepAliveIntervalMs, quarn::WebsocketServer::kDefaultKeepAliveLimit);
    }
    // Only the manager in use at the end is finished here; the test that replaces `manager`
    // finishes each earlier one itself before dropping it.
    void TearDown() override { manager->finishAll(); }

    /// A service whose servers have the given keep-alive and idle time-out
    /// (and draw socket ids from `socketIds` when set); registered and
    /// started with the probes.
    void build(uint32_t intervalMs, uint32_t limit, uint32_t idleMs = quarn::WebsocketServer::kDefaultIdleTimeoutMs) {
        const TestIdentity id = identity;
        // The factory runs at every start of the service, not once, and it reads `socketIds` at
        // that moment. A test that wants its own ids sets them before `build` or before a restart.
        auto factory = [this, id, intervalMs, limit, idleMs](const quarn::ClientCommunicator::Config& config) {
            auto server = std::make_unique<quarn::WebsocketServerTls>(config.recipientKeyPath, intervalMs, limit,
                                                                      testsupport::storeOf(id.certificate), idleMs);
            // An empty `socketIds` leaves the server with its own id source.
            if (socketIds) {
                server->setSocketIdSource(socketIds);
            }
            // `current` does not own the server; the service does. A restart replaces it, so
            // `port` must be read again after every `start`.
            current = server.get();
            ++builds;
            return std::unique_ptr<quarn::WebsocketServer>(std::move(server));
        };
        clientcomm = std::make_shared<quarn::ClientCommunicatorImpl>(factory);
        quarn::ClientCommunicator::Config config;
        // Port 0 lets the system pick a free port, which `listeningPort` reports once the service
        // has started.
        config.port = 0;
        config.recipientKeyPath = identity.recipientFile;
        clientcomm->setConfig(config);
        manager->registerService(clientcomm);
        for (auto& probe : {session, playback, queue, speaker}) {
            manager->registerService(probe);
        }
        manager->startAll();
        port = current->listeningPort();
        ASSERT_NE(port, 0);
    }

    /// Connects an app and learns its socket id from a "startSession".
    std::pair<WebsocketTlsClient::ConnectionPtr, int> connectApp() {
        auto app = client.connect(port);
        EXPECT_TRUE(app->isOpen());
        // The count is taken first, so that a "startSession" from an earlier connection is not
        // taken for this one.
        const size_t before = session->with(kStartSession).size();
        client.send(app, R"({"command":"startSession","requestId":1})");
        EXPECT_TRUE(testsupport::waitUntil([&] { return session->with(kStartSession).size() > before; }, 10s));
        auto starts = session->with(kStartSession);
        // The id is taken from the newest "startSession" the probe saw. It is 0 when none arrived,
        // and the wait above has then already failed.
        const int id = starts.empty() ? 0 : static_cast<int>(starts.back()["socketId"].get<int64_t>());
        return {app, id};
    }

    /// What "session" sends to admit (false) or restrict (true) a connection.
    void restrict(int socketId, bool enable) {
        session->sendMessage("clientcomm", kSocketRestriction, Json{{"socketId", socketId}, {"enable", enable}});
    }
    void deliver(Json data) { session->sendMessage("clientcomm", kSendPacket, data); }
    void unicast(int socketId, const std::string& command) {
        deliver({{"socketId", socketId}, {"packet", {{"command", command}}}});
    }

    /// Admits a connection and waits until a packet for admitted
    /// connections reaches it.
    void admit(const WebsocketTlsClient::ConnectionPtr& app, int socketId) {
        restrict(socketId, false);
        // A unicast reaches a connection only once it is admitted, and both messages pass through
        // the same bus in order. A received "notifyAdmitted" therefore proves the admission has
        // taken effect.
        unicast(socketId, "notifyAdmitted");
        EXPECT_EQ(app->nextMessage(), R"({"command":"notifyAdmitted"})");
    }

    testsupport::LogCapture log;  // first: outlives every thread
    TestIdentity identity;
    std::shared_ptr<quarn::ServiceManager> manager = std::make_shared<quarn::ServiceManager>();
    std::shared_ptr<Recorder> session = std::make_shared<Recorder>("session");
    std::shared_ptr<Recorder> playback = std::make_shared<Recorder>("playback");
    std::shared_ptr<Recorder> queue = std::make_shared<Recorder>("queue");
    std::shared_ptr<Recorder> speaker = std::make_shared<Recorder>("speaker");
    std::shared_ptr<quarn::ClientCommunicatorImpl> clientcomm;
    std::function<uint32_t()> socketIds;
    quarn::WebsocketServer* current = nullptr;  // the server of the last start
    int builds = 0;                             // servers built
    uint16_t port = 0;
    WebsocketTlsClient client{TestIdentity::get().caFile};
};

// The log prints socket ids as unsigned 32-bit numbers, so an id of -1 appears as "4294967295".
std::string idText(int socketId) {
    return std::to_string(static_cast<uint32_t>(socketId));
}

TEST_F(ClientCommunicatorTest, ANewConnectionMaySendOnlyTheSessionWords) {
    auto app = client.connect(port);
    ASSERT_TRUE(app->isOpen());
    client.send(app, R"({"command":"play","requestId":2})");
    client.send(app, R"([1,2])");
    client.send(app, R"({"command":"startSession","requestId":3,"appId":"velmo"})");
    // Only "startSession" gets through from a connection that is not yet admitted. The "play" sent
    // before it never reaches any probe, so the total stays at one.
    ASSERT_TRUE(session->waitTotal(1));
    auto envelope = session->messages()[0];
    EXPECT_EQ(envelope.first, kStartSession);
    const int id = static_cast<int>(envelope.second["socketId"].get<int64_t>());
    EXPECT_EQ(envelope.second, Json({{"socketId", id},
                                     {"packet", {{"command", "startSession"}, {"requestId", 3}, {"appId", "velmo"}}}}));
    EXPECT_TRUE(log.contains("Block incoming command: " + idText(id) + ":play"));
    // An array has no word: blocked with an empty one.
    EXPECT_EQ(log.find("Block incoming command: " + idText(id) + ":").size(), 2u);
    EXPECT_TRUE(playback->messages().empty());
}

TEST_F(ClientCommunicatorTest, AnAdmittedConnectionReachesTheOwnerOfEveryWord) {
    auto [app, id] = connectApp();
    admit(app, id);
    struct Route {
        const char* word;
        std::shared_ptr<Recorder> probe;
        uint32_t id;
    };
    // The speaker ids match `kMsgSpeakerSetVolume` and `kMsgSpeakerSetMute` as checked in
    // SpeakerMessages.h.
    const std::vector<Route> table = {
        {"play", playback, 0x80101},          {"pause", playback, 0x80102},
        {"stop", playback, 0x80103},          {"seek", playback, 0x80104},
        {"startSession", session, 0x20101},   {"resumeSession", session, 0x20103},
        {"endSession", session, 0x20102},     {"next", queue, 0x40106},
        {"previous", queue, 0x40105},         {"loadMedia", queue, 0x40101},
        {"loadLocalQueue", queue, 0x40102},   {"loadCloudQueue", queue, 0x40103},
        {"updateServerInfo", queue, 0x4010B}, {"selectQueueItem", queue, 0x40107},
        {"setRepeatMode", queue, 0x40109},    {"setShuffle", queue, 0x4010A},
        {"refreshQueue", queue, 0x40108},     {"respondQueueItems", queue, 0x40104},
        {"setVolume", speaker, 0x100101},     {"setMute", speaker, 0x100102},
    };
    // Each frame is awaited before the next one is sent, so `back()` is always the envelope of
    // this frame.
    for (const auto& route : table) {
        SCOPED_TRACE(route.word);
        const size_t before = route.probe->messages().size();
        const Json packet = {{"command", route.word}, {"requestId", 7}};
        client.send(app, packet.dump());
        ASSERT_TRUE(route.probe->waitTotal(before + 1));
        auto last = route.probe->messages().back();
        EXPECT_EQ(last.first, route.id);
        EXPECT_EQ(last.second, Json({{"socketId", id}, {"packet", packet}}));
    }

    // Dropped with the assertion line: not JSON, no object, no word, a word
    // of another case, an unknown word, a word that is no string.
    const std::vector<std::string> dropped = {
        "not json", "[1,2]", "{}", R"({"command":"Play"})", R"({"command":"shutdown"})", R"({"command":5})", "",
    };
    // Assertions logged earlier are counted first, so the wait looks for exactly one new line per
    // dropped frame.
    const size_t asserted = log.find("[ASSERT] onReceivePacket(0)").size();
    const size_t routed = playback->messages().size();
    for (const auto& frame : dropped) {
        client.send(app, frame);
    }
    EXPECT_TRUE(log.waitForCount("[ASSERT] onReceivePacket(0)", asserted + dropped.size()));
    // The connection stays open and what follows is routed.
    client.send(app, R"({"command":"pause"})");
    ASSERT_TRUE(playback->waitTotal(routed + 1));
    EXPECT_EQ(playback->messages().back().second["packet"], Json({{"command", "pause"}}));
    // After admission, malformed frames fail the assertion instead of being blocked, so no "Block"
    // line appears at all.
    EXPECT_TRUE(log.find("Block incoming command").empty());
}

TEST_F(ClientCommunicatorTest, DeliveryFollowsTheTargetAndTheAdmission) {
    auto [restricted, idR] = connectApp();  // oldest, never admitted
    auto [a, idA] = connectApp();
    auto [b, idB] = connectApp();
    admit(a, idA);
    admit(b, idB);
    struct Case {
        const char* name;
        Json data;
        std::vector<bool> reached;  // restricted, a, b
    };
    // The expected results show that anycast goes to a single connection: the oldest one allowed
    // to receive the word. For an ordinary word that is `a`, and for a session word it is the
    // restricted connection.
    const std::vector<Case> cases = {
        {"multicast", {{"packet", {{"command", "notifyMediaChanged"}}}}, {false, true, true}},
        {"multicast but a",
         {{"packet", {{"command", "notifyMediaChanged"}}}, {"exception_socket", idA}},
         {false, false, true}},
        {"null socket id is multicast", {{"socketId", nullptr}, {"packet", {{"command", "x"}}}}, {false, true, true}},
        {"anycast", {{"socketId", 0}, {"packet", {{"command", "notifyRequestResult"}}}}, {false, true, false}},
        {"anycast of a session word",
         {{"socketId", 0}, {"packet", {{"command", "notifySessionError"}}}},
         {true, false, false}},
        {"unicast", {{"socketId", idB}, {"packet", {{"command", "notifyRequestResult"}}}}, {false, false, true}},
        {"unicast to a restricted connection",
         {{"socketId", idR}, {"packet", {{"command", "notifyRequestResult"}}}},
         {false, false, false}},
        {"unicast of a session word",
         {{"socketId", idR}, {"packet", {{"command", "notifySessionError"}}}},
         {true, false, false}},
        {"multicast of a session word", {{"packet", {{"command", "endSession"}}}}, {true, true, true}},
    };
    const std::vector<WebsocketTlsClient::ConnectionPtr> apps = {restricted, a, b};
    // A session word sent to everyone reaches even the restricted connection, so every app
    // receives the round marker. An app whose next message is the marker proves it missed the
    // case's packet, with no timing involved.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        deliver(c.data);
        // A session word to everyone closes the round.
        deliver({{"packet", {{"command", "resumeSession"}, {"round", c.name}}}});
        // Only the packet's text travels to the app; the envelope's target fields are never sent.
        const std::string text = quarn::json::dump(c.data["packet"]);
        for (size_t i = 0; i < apps.size(); ++i) {
            if (c.reached[i]) {
                EXPECT_EQ(apps[i]->nextMessage(), text) << i;
            }
            auto marker = apps[i]->nextMessage();
            ASSERT_TRUE(marker.has_value()) << i;
            EXPECT_EQ(Json::parse(*marker)["round"], c.name) << i;
        }
    }
    EXPECT_TRUE(log.contains("unicast: notifyRequestResult"));
    EXPECT_TRUE(log.contains("anycast: notifySessionError"));
    EXPECT_TRUE(log.contains("multicast: notifyMediaChanged"));
}

TEST_F(ClientCommunicatorTest, ARestrictionThatStandsTwiceIsLiftedOnceAtATime) {
    // Restrictions are counted, so one lift leaves the connection still restricted.
    auto [app, id] = connectApp();  // restricted once at open
    restrict(id, true);             // and a second time
    restrict(id, false);
    unicast(id, "notifyRequestResult");  // still restricted: dropped
    restrict(id, false);
    unicast(id, "notifyAdmitted");
    // The dropped "notifyRequestResult" would have arrived first, so receiving "notifyAdmitted"
    // next proves it was never delivered.
    EXPECT_EQ(app->nextMessage(), R"({"command":"notifyAdmitted"})");
}

TEST_F(ClientCommunicatorTest, TheAppsCloseIsReportedAndACloseTheSessionOrderedIsNot) {
    auto [closedByServer, idS] = connectApp();
    auto [closedByApp, idA] = connectApp();
    session->sendMessage("clientcomm", kCloseSocket, Json{{"socketId", idS}});
    ASSERT_TRUE(closedByServer->waitClosed());
    EXPECT_EQ(closedByServer->closeCode(), 1000);
    // A close ordered by "session" ends with code 1000 and a single-space reason.
    EXPECT_EQ(closedByServer->closeReason(), " ");

    client.close(closedByApp);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !session->with(kLostConnection).empty(); }, 10s));
    ASSERT_TRUE(closedByApp->waitClosed());
    // The marker: a command of a third app comes after both closes.
    auto [third, idT] = connectApp();
    EXPECT_EQ(session->with(kLostConnection), std::vector<Json>{Json({{"socketId", idA}})});
    EXPECT_NE(idT, 0);
}

TEST_F(ClientCommunicatorTest, EveryCloseForgetsTheConnectionAndTheSessionHearsOfThoseItDidNotOrder) {
    // Every connection draws the same id, as a later connection may by
    // chance: a close that left the id restricted would keep the next
    // connection with that id from being admitted.
    constexpr uint32_t kId = 7;
    std::atomic<int> draws{0};
    // The first 1000 draws return 7. After that, the post-increment makes the 1001st draw return
    // 1000 + 1001 = 2001, so ids only start to differ well past this test.
    socketIds = [&draws] { return draws++ < 1000 ? kId : 1000u + static_cast<uint32_t>(draws); };
    enum Cause { kKeepAlive, kIdle, kSendQueue, kOrdered, kStop };
    struct Case {
        const char* name;
        Cause cause;
        bool reported;
    };
    const Case cases[] = {
        {"keep-alive time-out", kKeepAlive, true},
        {"idle time-out", kIdle, true},
        {"full send queue", kSendQueue, true},
        {"ordered by the session", kOrdered, false},
        {"stop", kStop, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round finishes the previous service (the one built in `SetUp` on the first round)
        // and registers fresh copies of it and the same probes with a new manager.
        manager->finishAll();
        manager = std::make_shared<quarn::ServiceManager>();
        switch (c.cause) {
            case kKeepAlive:
                // A keep-alive of 50 ms with a limit of two lets this close happen within the
                // test's waits.
                build(50, 2);
                break;
            case kIdle:
                // A keep-alive limit of 1000 keeps that time-out out of reach, so the 200 ms idle
                // time-out is the one that fires.
                build(50, 1000, 200);
                break;
            default:
                build(quarn::WebsocketServer::kDefaultKeepAliveIntervalMs,
                      quarn::WebsocketServer::kDefaultKeepAliveLimit);
                break;
        }
        // Messages from earlier rounds, and from finishing the previous service, are cleared so
        // that only this round's closes are counted.
        session->clear();
        if (c.cause == kSendQueue) {
            // The peer's 4096-byte receive buffer fills quickly because it never reads, so the
            // server's send queue for it grows.
            testsupport::RawTlsPeer stalled(port);  // never reads
            ASSERT_TRUE(stalled.upgraded());
            const std::string line = "socket[" + std::to_string(kId) + "] is closed because it does not read";
            // The stalled peer is never admitted, so the packet carries a session word, which
            // reaches restricted connections too. Each round queues 8 × 128 KiB = 1 MiB, for at
            // most 400 rounds.
            const Json big{{"socketId", static_cast<int>(kId)},
                           {"packet", {{"command", "notifySessionError"}, {"pad", std::string(128 * 1024, 'z')}}}};
            bool closed = false;
            for (int round = 0; round < 400 && !closed; ++round) {
                for (int i = 0; i < 8; ++i) {
                    deliver(big);
                }
                closed = log.waitFor(line, 50ms);
            }
            ASSERT_TRUE(closed);
            // A dump waits in the same queue: the deliveries still queued
            // for the old connection are done before the next one opens.
            manager->dump("clientcomm", "state");
        } else {
            auto first = client.connect(port);
            ASSERT_TRUE(first->isOpen());
            // The idle case sends nothing, so that the connection stays idle.
            if (c.cause != kIdle) {
                client.send(first, R"({"command":"startSession"})");
                ASSERT_TRUE(testsupport::waitUntil([&] { return !session->with(kStartSession).empty(); }, 10s));
            }
            if (c.cause == kOrdered) {
                session->sendMessage("clientcomm", kCloseSocket, Json{{"socketId", static_cast<int>(kId)}});
            } else if (c.cause == kStop) {
                // Stopping closes the app. A restart builds a new server on a new port, which is
                // read again here.
                clientcomm->finish();
                clientcomm->start();
                port = current->listeningPort();
            }
            ASSERT_TRUE(first->waitClosed());
            EXPECT_EQ(first->closeCode(), 1000);
        }
        // The next connection with the same id is admitted at the first word.
        auto [next, nextId] = connectApp();
        // The new connection drew 7 again, so a lingering restriction or entry left under that id
        // would show up in the admission below.
        ASSERT_EQ(nextId, static_cast<int>(kId));
        admit(next, nextId);
        std::vector<Json> lost;
        for (const auto& m : session->messages()) {
            if (m.first == kLostConnection) {
                lost.push_back(m.second);
            }
        }
        // Only closes the session did not order are reported. The ordered close and the stop leave
        // no lost-connection message.
        EXPECT_EQ(lost,
                  c.reported ? std::vector<Json>{Json({{"socketId", static_cast<int>(kId)}})} : std::vector<Json>{});
    }
}

TEST_F(ClientCommunicatorTest, DumpsAndAnUnknownMessage) {
    // Before any app connects, the state dump says so in a line of its own.
    EXPECT_EQ(manager->dump("clientcomm", "state"), "no connected client.\n");
    auto [app, id] = connectApp();
    const std::string state = manager->dump("clientcomm", "");
    // Connections are listed starting at 1, each line beginning with its socket id.
    EXPECT_EQ(state.rfind("1: " + idText(id) + ", ", 0), 0u) << state;
    EXPECT_EQ(manager->dump("clientcomm", "config"),
              "websocket-port      : 0\ndisable-app-security: 0\nenable-websocket-log: 0");
    EXPECT_EQ(manager->dump("clientcomm", "other"), "unsupported target: other");

    // A service that was never configured or started reports its default port, 2020.
    quarn::ClientCommunicatorImpl fresh;
    EXPECT_EQ(fresh.dump("config"), "websocket-port      : 2020\ndisable-app-security: 0\nenable-websocket-log: 0");
    EXPECT_EQ(fresh.getName(), "clientcomm");

    // The service does not handle this id and reports it through the assertion line, as the test's
    // name says.
    session->sendMessage("clientcomm", 0x10299, Json());
    EXPECT_TRUE(log.waitFor("[ASSERT] handleMessage(0)"));
}

TEST_F(ClientCommunicatorTest, FinishWithoutAppsClosesTheListener) {
    clientcomm->finish();
    // The listener is closed as well, so a plain TCP connect is refused.
    EXPECT_TRUE(testsupport::connectRefused(port));
    clientcomm->start();
    port = current->listeningPort();
    auto [app, id] = connectApp();
    EXPECT_NE(id, 0);
}

TEST_F(ClientCommunicatorTest, FinishClosesTheAppsAndAStartServesAnew) {
    auto [app, id] = connectApp();
    clientcomm->finish();
    ASSERT_TRUE(app->waitClosed());
    EXPECT_EQ(app->closeCode(), 1000);
    // Closing the apps because the service finished is not reported to "session" as a lost
    // connection.
    EXPECT_TRUE(session->with(kLostConnection).empty());
    EXPECT_TRUE(testsupport::connectRefused(port));

    // The first server came from `build` in `SetUp`; the start below asks the factory for a second
    // one.
    ASSERT_EQ(builds, 1);
    clientcomm->start();
    ASSERT_EQ(builds, 2);
    port = current->listeningPort();
    auto [again, againId] = connectApp();
    EXPECT_NE(againId, 0);
    EXPECT_TRUE(again->isOpen());
}

TEST(ClientCommunicatorInstance, IsProcessWideWhileHeld) {
    auto first = quarn::ClientCommunicator::getInstance();
    EXPECT_EQ(quarn::ClientCommunicator::getInstance(), first);
    EXPECT_EQ(first->getConfig().port, 2020);
    EXPECT_EQ(first->getConfig().recipientKeyPath, "/etc/velmo_connect_recipient.pem");
    // The instance is shared while someone holds it, and releasing the last holder frees it, since
    // the getter does not keep it alive.
    std::weak_ptr<quarn::ClientCommunicator> weak = first;
    first.reset();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
