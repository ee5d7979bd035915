// One user's session after another's: the real "queue" and "playback"
// services on the bus with the streaming service's loader and engine, a
// scripted player, probes in place of "clientcomm", "speaker" and "session",
// and loopback fakes of the queue server, of the streaming service (token
// exchange, playback information; it records the mix requests too) and of
// the event host.
//
// User A casts with server information and tokens (two loads, track radio
// on), and the session ends while playing or while idle (the second load's
// current item refused). User B then casts without server information (an
// app-fed queue played by "srcUrl", stepped past its end), then with a
// content server of B's own.
//
// Then the real "session" service in place of its probe: an app's first load
// sent the moment the app hears that its session started, while the session
// thread is held right after telling it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/Message.h"
#include "framework/ServiceManager.h"
#include "playback/EventsServer.h"
#include "playback/FakeStreamingService.h"
#include "playback/PlaybackControllerImpl.h"
#include "playback/PlaybackEngineVelmo.h"
#include "playback/PlaybackMessages.h"
#include "playback/ProbeService.h"
#include "playback/ScriptedPlayer.h"
#include "queue/FakeQueueServer.h"
#include "queue/QueueManagerImpl.h"
#include "queue/QueueMessages.h"
#include "queue/VelmoQueueWindowLoader.h"
#include "session/SessionManager.h"
#include "session/SessionMessages.h"
#include "speaker/SpeakerMessages.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

namespace {

using quarn::Json;
using streamtest::cdn;
using testsupport::ProbeService;
using testsupport::waitUntil;

constexpr int kSocket = 11;
/// Every secret of user A carries this text.
constexpr char kUserA[] = "userA";

std::string text(const httplib::Headers& headers) {
    std::string out;
    for (const auto& [name, value] : headers) {
        out += name + ": " + value + "\n";
    }
    return out;
}

/// One request answered by `service` and seen by the test thread: whatever
/// the HTTP library initialises at its first request is done before the
/// other fakes start their threads. (ThreadSanitizer cannot see the library's
/// own synchronisation of that lazy start-up, and two fakes answering their
/// first requests at the same moment would look like a race.)
bool warmUp(streamtest::FakeStreamingService& service) {
    quarn::HttpClient client(false);
    client.request(quarn::HttpRequest(quarn::kHttpGet, service.resolveUrl(), {{"media_id", "warm-up"}}, {}));
    const bool answered = !service.seen().empty();
    service.clearSeen();
    return answered;
}

/// Stands between the real "session" service and the bus. Right after the
/// service has sent an app its "notifySessionStarted", and before it goes on,
/// the hook runs on the session's own thread: the app answers at once while
/// the session thread is held.
class HoldingSender : public quarn::IMessageSender {
public:
    explicit HoldingSender(std::shared_ptr<quarn::IMessageSender> bus) : bus_(std::move(bus)) {}

    void afterStarted(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }
    void sendMessage(const std::string& target, std::unique_ptr<quarn::Message>& message) override {
        const bool started =
            message && target == "clientcomm" && message->id == quarn::kMsgCommonSendPacket &&
            quarn::json::getString(quarn::json::get(message->payload(), "packet"), "command") == "notifySessionStarted";
        bus_->sendMessage(target, message);
        std::function<void()> hook;
        if (started) {
            std::lock_guard<std::mutex> lock(mutex_);
            hook.swap(hook_);
        }
        if (hook) {
            hook();
        }
    }

private:
    const std::shared_ptr<quarn::IMessageSender> bus_;
    std::mutex mutex_;
    std::function<void()> hook_;
};

/// The services, their probes and the fakes, for one run; the real "session"
/// service, behind a `HoldingSender`, with `realSession`.
class Rig {
public:
    explicit Rig(bool realSession = false) {
        quarn::HttpClient::globalCloseAllKeepalive();
        engine->setEventHost(events.host());
        playback->registerEngine("velmo", engine);
        queue->registerQueueWindowLoader("velmo", std::make_shared<quarn::VelmoQueueWindowLoader>());
        if (realSession) {
            session = quarn::SessionManager::getInstance();
        }
        for (auto& probe : {clientcomm, speaker}) {
            manager->registerService(probe);
        }
        manager->registerService(session);
        if (realSession) {
            session->setSender(holding);
        }
        manager->registerService(queue);
        manager->registerService(playback);
        manager->startAll();
    }
    ~Rig() {
        service.release();
        events.release();
        manager->finishAll();
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    void startSession(const std::string& credential) {
        session->sendMessage(
            std::vector<std::string>{"queue", "playback"}, quarn::kMsgCommonNotifySessionState,
            Json{{"command", "notifySessionState"},
                 {"state", 2},
                 {"appInfo", {{"appId", "velmo"}, {"appName", "App"}, {"sessionCredential", credential}}}});
    }
    /// As the session service ends a casting session; returns once playback
    /// has let its engine go (its last events are uploaded by then).
    bool endSession() {
        session->sendMessage("queue", quarn::kMsgQueueReset, Json());
        session->sendMessage(std::vector<std::string>{"queue", "playback"}, quarn::kMsgCommonNotifySessionState,
                             Json{{"command", "notifySessionState"}, {"state", 0}});
        return waitUntil([&] { return playbackState() == "NO_ENGINE"; });
    }
    void load(int requestId, Json packet, int socket = kSocket) {
        packet["requestId"] = requestId;
        const uint32_t id =
            packet["command"] == "loadCloudQueue" ? quarn::kMsgQueueLoadCloudQueue : quarn::kMsgQueueLoadLocalQueue;
        clientcomm->sendMessage("queue", id, Json{{"socketId", socket}, {"packet", packet}});
    }
    /// With the real session service: an app on `socket` starts a session
    /// as user `credential`.
    void appStarts(int socket, const std::string& credential) {
        clientcomm->sendMessage("session", quarn::kMsgSessionStartSession,
                                Json{{"socketId", socket},
                                     {"packet",
                                      {{"command", "startSession"},
                                       {"appId", "velmo"},
                                       {"appName", "App"},
                                       {"sessionCredential", credential}}}});
    }
    /// The firmware grants the resources that the session service asked for.
    bool grant(int requestId) {
        if (!speaker->waitCount(quarn::kMsgSpeakerRequestResources, 1)) {
            return false;
        }
        speaker->sendMessage(
            "session", quarn::kMsgSessionGrantResources,
            Json{{"socketId", 0}, {"packet", {{"command", "grantResources"}, {"requestId", requestId}}}});
        return true;
    }
    /// The app's pause: a send point of the streaming engine's events.
    void pause(int requestId) {
        clientcomm->sendMessage(
            "playback", quarn::kMsgPlaybackPause,
            Json{{"socketId", kSocket}, {"packet", {{"command", "pause"}, {"requestId", requestId}}}});
    }
    void next(int requestId) {
        clientcomm->sendMessage(
            "queue", quarn::kMsgQueueNext,
            Json{{"socketId", kSocket}, {"packet", {{"command", "next"}, {"requestId", requestId}}}});
    }
    /// Loads an app-fed queue (request `requestId`) and answers its
    /// requestQueueItems with `items`, the whole queue (request
    /// `requestId` + 1).
    bool loadAppFed(int requestId, Json packet, const Json& items) {
        const size_t asked = packets("requestQueueItems").size();
        load(requestId, std::move(packet));
        return respondItems(asked, requestId + 1, items);
    }
    /// Answers the next requestQueueItems after the `asked`th with `items`,
    /// the whole queue (request `requestId`).
    bool respondItems(size_t asked, int requestId, const Json& items, int socket = kSocket) {
        if (!waitUntil([&] { return packets("requestQueueItems").size() > asked; })) {
            return false;
        }
        clientcomm->sendMessage("queue", quarn::kMsgQueueRespondQueueItems,
                                Json{{"socketId", socket},
                                     {"packet",
                                      {{"command", "respondQueueItems"},
                                       {"requestId", requestId},
                                       {"queueRequestId", packets("requestQueueItems").back()["queueRequestId"]},
                                       {"mediaInfos", items},
                                       {"hasBegin", true},
                                       {"hasEnd", true}}}});
        return true;
    }
    /// The result code of request `requestId` (-1: none came).
    int result(int requestId, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        int code = -1;
        waitUntil(
            [&] {
                for (const auto& data : clientcomm->with(quarn::kMsgCommonSendPacket)) {
                    const Json& packet = data["packet"];
                    if (quarn::json::getString(packet, "command") == "notifyRequestResult" &&
                        quarn::json::getInt(packet, "requestId") == requestId) {
                        code = static_cast<int>(quarn::json::getInt(packet, "resultCode"));
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return code;
    }
    /// The packets with this command the apps got, in order.
    std::vector<Json> packets(const std::string& command) {
        std::vector<Json> out;
        for (const auto& data : clientcomm->with(quarn::kMsgCommonSendPacket)) {
            if (quarn::json::getString(quarn::json::get(data, "packet"), "command") == command) {
                out.push_back(data["packet"]);
            }
        }
        return out;
    }
    bool playerHas(const std::string& call) {
        const auto calls = player->calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    bool playerGot(const std::string& call) {
        return waitUntil([&] { return playerHas(call); });
    }
    std::string playbackState() {
        const std::string dump = playback->runQuery([this] { return playback->dump("state"); });
        const auto start = dump.find(": ") + 2;
        return dump.substr(start, dump.find(" \n") - start);
    }
    /// The events of every batch received from the `first`th post on.
    std::vector<Json> eventsFrom(size_t first) {
        std::vector<Json> out;
        const auto posts = events.posts();
        for (size_t i = first; i < posts.size(); ++i) {
            for (const auto& event : posts[i].batch.at("events")) {
                out.push_back(event);
            }
        }
        return out;
    }

    testsupport::LogCapture log;  // first: outlives every thread
    streamtest::FakeStreamingService service;
    const bool warmedUp = warmUp(service);
    queuetest::FakeQueueServer queueServer;
    testsupport::EventsServer events;
    std::shared_ptr<quarn::ServiceManager> manager = std::make_shared<quarn::ServiceManager>();
    std::shared_ptr<ProbeService> clientcomm = std::make_shared<ProbeService>("clientcomm");
    std::shared_ptr<ProbeService> speaker = std::make_shared<ProbeService>("speaker");
    std::shared_ptr<quarn::Service> session = std::make_shared<ProbeService>("session");
    std::shared_ptr<HoldingSender> holding = std::make_shared<HoldingSender>(manager->sender());
    std::shared_ptr<testsupport::ScriptedPlayer> player = std::make_shared<testsupport::ScriptedPlayer>();
    std::shared_ptr<quarn::PlaybackEngineVelmo> engine =
        std::make_shared<quarn::PlaybackEngineVelmo>("velmo-client", "Test Speaker");
    std::shared_ptr<quarn::QueueManagerImpl> queue = std::make_shared<quarn::QueueManagerImpl>();
    std::shared_ptr<quarn::PlaybackControllerImpl> playback = std::make_shared<quarn::PlaybackControllerImpl>(player);
};

Json contentServer(const Rig& rig, const std::string& user) {
    return {{"serverUrl", rig.service.serverUrl()},
            {"authInfo",
             {{"headerAuth", "Bearer " + user + "-content"},
              {"oauthServerInfo",
               {{"serverUrl", rig.service.oauthUrl()},
                {"authInfo", {{"oauthParameters", {{"accessToken", user + "-access"}}}}}}}}},
            {"httpHeaderFields", {"X-Who: " + user}}};
}

/// `user`'s cloud queue load around the queue server's item n (the last is i29).
Json cloudLoad(Rig& rig, int n, bool refused, const std::string& user) {
    Json current = {{"itemId", "i" + std::to_string(n)},
                    {"mediaId", "m" + std::to_string(n)},
                    {"metadata", {{"title", "t"}}},
                    {"customData", R"({"enableTrackRadio":true,"countryCode":")" + user + R"("})"}};
    if (refused) {
        current.erase("mediaId");  // refused by playback, which stays idle
    }
    return {{"command", "loadCloudQueue"},
            {"queueInfo", {{"queueId", "qa"}, {"maxBeforeSize", 2}, {"maxAfterSize", 2}}},
            {"currentMediaInfo", current},
            {"autoplay", true},
            {"queueServerInfo",
             {{"serverUrl", rig.queueServer.url()},
              {"authInfo", {{"headerAuth", "Bearer " + user + "-queue"}}},
              {"httpHeaderFields", {"X-Who: " + user}}}},
            {"contentServerInfo", contentServer(rig, user)}};
}

/// A's load around the queue server's item n.
Json loadOfA(Rig& rig, int n, bool refused) {
    return cloudLoad(rig, n, refused, kUserA);
}

Json itemOfB(int n) {
    return {{"itemId", "b" + std::to_string(n)},
            {"mediaId", "bm" + std::to_string(n)},
            {"srcUrl", cdn("b" + std::to_string(n))},
            {"metadata", {{"title", "t"}}}};
}

Json loadOfB(int n, Json contentServerInfo = nullptr) {
    Json packet = {{"command", "loadLocalQueue"},
                   {"queueInfo", {{"queueId", "qb"}, {"maxBeforeSize", 2}, {"maxAfterSize", 2}}},
                   {"currentMediaInfo", itemOfB(n)},
                   {"autoplay", true}};
    if (!contentServerInfo.is_null()) {
        packet["contentServerInfo"] = std::move(contentServerInfo);
    }
    return packet;
}

TEST(UsersAcrossSessions, NothingOfOneUserReachesTheNextAndEachUsersEventsCarryTheirId) {
    const struct {
        const char* name;
        bool endsIdle;
    } cases[] = {{"A's session ends while playing", false}, {"A's session ends while idle", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        ASSERT_TRUE(rig.warmedUp);

        // User A: two loads in one session. The queue's reset at the end of a
        // session closes the connections in use, an event upload's too: what
        // is checked has been uploaded before (at the second load's reset
        // and at a pause).
        rig.service.scriptToken({{200, R"({"access_token":"dev-userA"})"}});
        rig.startSession("1001");
        rig.load(1, loadOfA(rig, 28, false));
        ASSERT_EQ(rig.result(1), 0);
        ASSERT_TRUE(rig.playerGot("prepare " + cdn("m28")));
        ASSERT_TRUE(rig.playerGot("play"));
        rig.player->clearCalls();
        rig.load(2, loadOfA(rig, 29, c.endsIdle));
        ASSERT_EQ(rig.result(2), 0);
        if (c.endsIdle) {
            ASSERT_TRUE(waitUntil([&] { return !rig.packets("notifyPlaybackError").empty(); }));
            ASSERT_EQ(rig.playbackState(), "IDLE");
            ASSERT_TRUE(rig.events.waitForPosts(1));
        } else {
            ASSERT_TRUE(rig.playerGot("prepare " + cdn("m29")));
            ASSERT_TRUE(rig.playerGot("play"));
            rig.pause(3);
            ASSERT_TRUE(rig.events.waitForPosts(2));
        }
        ASSERT_TRUE(rig.endSession());
        std::set<std::string> itemsOfA;
        bool playedFirst = false;
        for (const auto& event : rig.eventsFrom(0)) {
            SCOPED_TRACE(event.dump());
            EXPECT_EQ(event["user"]["id"], 1001u);
            if (event["name"] == "streaming_session_start") {
                itemsOfA.insert(quarn::json::getString(event["payload"], "streamingSessionId"));
            }
            playedFirst = playedFirst || (event["name"] == "playback_session" &&
                                          quarn::json::getString(event["payload"], "requestedProductId") == "m28");
        }
        EXPECT_EQ(itemsOfA.size(), c.endsIdle ? 1u : 2u);
        EXPECT_TRUE(playedFirst);

        // User B: an app-fed queue without server information, played by its
        // source URLs and stepped past its end; then a content server of B's.
        const size_t postsBefore = rig.events.posts().size();
        const size_t serviceBefore = rig.service.seen().size();
        const size_t queueServerBefore = rig.queueServer.seen().size();
        rig.player->clearCalls();
        rig.service.scriptToken({{200, R"({"access_token":"dev-userB"})"}});
        rig.startSession("2002");
        ASSERT_TRUE(rig.loadAppFed(11, loadOfB(3), Json::array({itemOfB(1), itemOfB(2), itemOfB(3)})));
        EXPECT_EQ(rig.result(11), 0);
        EXPECT_TRUE(rig.playerGot("prepare " + cdn("b3")));
        rig.next(13);
        EXPECT_EQ(rig.result(13), 0);
        rig.player->clearCalls();
        ASSERT_TRUE(rig.loadAppFed(14, loadOfB(5, contentServer(rig, "userB")), Json::array({itemOfB(4), itemOfB(5)})));
        EXPECT_EQ(rig.result(14), 0);
        EXPECT_TRUE(rig.playerGot("prepare " + cdn("bm5")));
        EXPECT_TRUE(rig.playerGot("play"));
        rig.pause(16);
        EXPECT_TRUE(rig.events.waitForPosts(postsBefore + 1));
        ASSERT_TRUE(rig.endSession());

        const auto seen = rig.service.seen();
        for (size_t i = serviceBefore; i < seen.size(); ++i) {
            const auto& r = seen[i];
            EXPECT_EQ((r.target + text(r.headers) + r.body).find(kUserA), std::string::npos)
                << r.method << " " << r.target << "\n"
                << text(r.headers);
        }
        EXPECT_EQ(seen.size(), serviceBefore + 2) << "B's token exchange and B's playback information";
        const auto queueSeen = rig.queueServer.seen();
        EXPECT_EQ(queueSeen.size(), queueServerBefore) << queueSeen.back().target;
        const auto eventsOfB = rig.eventsFrom(postsBefore);
        EXPECT_FALSE(eventsOfB.empty());
        for (const auto& event : eventsOfB) {
            SCOPED_TRACE(event.dump());
            EXPECT_EQ(event["user"]["id"], 2002u);
            EXPECT_EQ(event["user"]["accessToken"], "userB-access");
            EXPECT_EQ(event.dump().find(kUserA), std::string::npos);
        }
    }
}

// An app sends its first load the moment it hears "notifySessionStarted".
// The session thread is held right after telling it, until that load is
// answered and its first item has reached the player (or for 5 s): whatever
// the session sends after the app's packet comes too late for the load. The
// load is answered, its first item plays, and the events of that item carry
// its user's id and token.
TEST(FirstLoadOfASession, GoesOnInTheSessionThatTheAppWasToldOf) {
    const struct {
        const char* name;
        bool switchFromA;  // A casts first; B's start switches the session
        bool appFed;       // B's first load: an app-fed queue played by "srcUrl", else a cloud queue
    } cases[] = {
        {"a fresh session, app-fed queue", false, true},
        {"a fresh session, cloud queue", false, false},
        {"a switch from user A, cloud queue", true, false},
    };
    constexpr int kSocketB = 12;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(true);
        ASSERT_TRUE(rig.warmedUp);
        if (c.switchFromA) {
            rig.service.scriptToken({{200, R"({"access_token":"dev-userA"})"}});
            rig.appStarts(kSocket, "1001");
            ASSERT_TRUE(rig.grant(5));
            ASSERT_TRUE(waitUntil([&] { return !rig.packets("notifySessionStarted").empty(); }));
            rig.load(1, loadOfA(rig, 28, false));
            ASSERT_EQ(rig.result(1), 0);
            ASSERT_TRUE(rig.playerGot("play"));
            rig.player->clearCalls();
        }

        const Json first = c.appFed ? loadOfB(3) : cloudLoad(rig, 27, false, "userB");
        const std::string prepared = "prepare " + cdn(c.appFed ? "b3" : "m27");
        std::atomic<bool> playedWhileHeld{false};
        rig.holding->afterStarted([&] {
            rig.load(11, first, kSocketB);
            playedWhileHeld =
                waitUntil([&] { return rig.result(11, std::chrono::milliseconds(0)) == 0 && rig.playerHas(prepared); },
                          std::chrono::seconds(5));
        });
        rig.service.scriptToken({{200, R"({"access_token":"dev-userB"})"}});
        const size_t postsBefore = rig.events.posts().size();
        rig.appStarts(kSocketB, "2002");
        if (!c.switchFromA) {
            ASSERT_TRUE(rig.grant(5));
        }
        if (c.appFed) {
            EXPECT_TRUE(rig.respondItems(0, 12, Json::array({itemOfB(1), itemOfB(2), itemOfB(3)}), kSocketB));
        }
        EXPECT_EQ(rig.result(11), 0);
        EXPECT_TRUE(waitUntil([&] { return playedWhileHeld.load(); }));
        EXPECT_TRUE(rig.playerGot(prepared));
        EXPECT_TRUE(rig.playerGot("play"));
        rig.session->runQuery([] { return std::string(); });  // the session has sent all it had to
        EXPECT_EQ(rig.playbackState(), "STARTED");
        for (const auto& record : rig.log.records()) {
            EXPECT_EQ(record.message.find("[ASSERT]"), std::string::npos) << record.message;
        }
        if (c.appFed) {
            continue;  // an item by URL reports no events
        }
        rig.pause(13);  // a send point of the events
        EXPECT_TRUE(waitUntil([&] {
            for (const auto& event : rig.eventsFrom(postsBefore)) {
                if (event["user"]["accessToken"] == "userB-access") {
                    return true;
                }
            }
            return false;
        })) << "no play of B's item reported";
        for (const auto& event : rig.eventsFrom(postsBefore)) {
            SCOPED_TRACE(event.dump());
            const bool ofB = event["user"]["accessToken"] == "userB-access";
            EXPECT_EQ(event["user"]["id"], ofB ? 2002u : 1001u);
        }
    }
}

}  // namespace
