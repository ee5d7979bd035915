// The "queue" service with the streaming service's loader against an
// in-process HTTPS queue and content server (verified with the test CA):
// what the server receives, and what the service tells the probes on the
// real message bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeQueueServer.h"
#include "QueueServiceSupport.h"
#include "queue/VelmoQueueWindowLoader.h"
#include "support/Gate.h"

namespace {

using namespace queuetest;
using quarn::Json;
using std::chrono::milliseconds;

// Socket id of every app request in these tests; answers and the 401 server errors are expected to
// carry it back as socketId.
constexpr int kSocket = 11;

// Builds the clientcomm send the service is expected to make for notifyQueueServerError. A details
// object is added only when subCode is nonzero, so a description alone is dropped. socketId is
// added only when socket is nonzero. For example, serverError(1012, 401, "expired", kSocket) gives
// details {subCode:401, description:"expired"} and socketId 11.
Sent serverError(int errorCode, int subCode = 0, const std::string& description = "", int socket = 0) {
    Json packet{{"command", "notifyQueueServerError"}, {"errorCode", errorCode}};
    if (subCode != 0) {
        packet["details"] = Json{{"subCode", subCode}, {"description", description}};
    }
    Json data{{"packet", packet}};
    if (socket != 0) {
        data["socketId"] = socket;
    }
    return {"clientcomm", kSend, data};
}

/// True when `expected` occurs in `sent` in this order (other messages may
/// lie between).
::testing::AssertionResult inOrder(const std::vector<Sent>& sent, const std::vector<Sent>& expected) {
    // Index of the next expected entry still to be found. A single greedy pass is enough for a
    // subsequence check. For example, sent [A,B,A,C] against expected [A,C] matches A at index 0
    // and C at index 3.
    size_t at = 0;
    for (const auto& s : sent) {
        // A duplicate in expected needs as many matching occurrences in sent, each later than the
        // one before.
        if (at < expected.size() && s == expected[at]) {
            ++at;
        }
    }
    // An empty expected list always succeeds.
    if (at == expected.size()) {
        return ::testing::AssertionSuccess();
    }
    // at is below expected.size() here, so expected[at] is the first entry that could not be
    // matched. The whole of sent is listed after it for diagnosis.
    auto failure = ::testing::AssertionFailure() << "missing " << expected[at] << "\nin:";
    for (const auto& s : sent) {
        failure << "\n  " << s;
    }
    return failure;
}

// Members are built in declaration order: log, server, velmo, then bus, which takes log and velmo.
// They are destroyed in reverse, so the service goes first, while the fake server and the log
// still exist.
class ServerQueue : public ::testing::Test {
protected:
    // Every test starts in session state 2 with "velmo". Each test that builds its own bus repeats
    // this call.
    void SetUp() override { bus->sessionState(2, "velmo"); }

    /// A new server and a new service in a "velmo" session.
    void fresh() {
        server = std::make_unique<FakeQueueServer>();
        // The old bus is released before the new one is built, so two services never exist at
        // once. The new bus gets its own loader, so settings made on `velmo` no longer apply after
        // fresh().
        bus.reset();
        bus = std::make_unique<QueueBus>(log, std::make_shared<quarn::VelmoQueueWindowLoader>());
        bus->sessionState(2, "velmo");
    }

    // The default queue server sends headerAuth "Basic QA" and no extra headers. The tests expect
    // "Basic QA" as the Authorization of every queue server request unless new server information
    // replaces it.
    Json queueServer(Json auth = Json{{"headerAuth", "Basic QA"}}, Json headers = Json::array()) const {
        return Json{{"serverUrl", server->url()}, {"authInfo", std::move(auth)}, {"httpHeaderFields", headers}};
    }
    // The content server uses an OAuth access token and an X-Content header. The tests check that
    // this header appears only on requests under /cs/.
    Json contentServer() const {
        return Json{
            {"serverUrl", server->contentUrl()},
            {"authInfo", {{"oauthServerInfo", {{"authInfo", {{"oauthParameters", {{"accessToken", "CTOKEN"}}}}}}}}},
            {"httpHeaderFields", {"X-Content: c"}}};
    }
    /// loadCloudQueue (request 1) around i<current>.
    void loadCloud(int current, Json qs, Json queueInfo = Json::object(), Json extraPacket = Json::object()) {
        Json packet{{"command", "loadCloudQueue"}, {"queueServerInfo", std::move(qs)}};
        // Keys from extraPacket are copied in last, so they would override command or
        // queueServerInfo if given.
        for (auto it = extraPacket.begin(); it != extraPacket.end(); ++it) {
            packet[it.key()] = it.value();
        }
        // The request id is always 1, so tests wait for waitResult(1) after a load.
        bus->load(kSocket, 1, current, std::move(queueInfo), std::move(packet));
    }
    /// A server queue with track radio around i<current>.
    void loadWithRadio(int current) {
        Json media = appItem(current);
        // customData is a JSON string, not an object. It turns on track radio, and the content
        // server requests are expected to carry countryCode=DE.
        media["customData"] = R"({"enableTrackRadio":true,"countryCode":"DE"})";
        loadCloud(current, queueServer(), Json::object(),
                  {{"contentServerInfo", contentServer()}, {"currentMediaInfo", media}});
    }
    /// The packets of this command that reached the apps.
    std::vector<Json> packets(const std::string& command) {
        std::vector<Json> out;
        // Scans every clientcomm send recorded so far. A packet whose command differs, or has
        // none, is skipped.
        for (const auto& data : bus->clientcomm->with(kSend)) {
            if (quarn::json::getString(data["packet"], "command") == command) {
                out.push_back(data["packet"]);
            }
        }
        return out;
    }
    /// The result code of request `requestId` (-1: none came).
    int waitResult(int requestId, milliseconds timeout = milliseconds(10000)) {
        // Stays -1 if no result for the request arrives before the timeout. The return value of
        // waitUntil is ignored and the code alone reports the outcome. The first matching packet
        // wins.
        int code = -1;
        testsupport::waitUntil(
            [&] {
                for (const auto& p : packets("notifyRequestResult")) {
                    if (p["requestId"] == requestId) {
                        code = p["resultCode"].get<int>();
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return code;
    }
    bool waitPacket(const std::string& command, size_t count = 1) {
        // Counts all packets of this command seen so far, so a second error is waited for with
        // count 2.
        return testsupport::waitUntil([&] { return packets(command).size() >= count; }, milliseconds(10000));
    }
    std::string state() {
        const std::string dump = bus->manager->dump("queue", "state");
        // Only the first line of the state dump is kept.
        return dump.substr(0, dump.find('\n'));
    }
    bool waitState(const std::string& word) {
        // The comparison is exact, padding and trailing space included, for example "state
        // : LOADED ".
        return testsupport::waitUntil([&] { return state() == "state             : " + word + " "; });
    }

    testsupport::LogCapture log;
    std::unique_ptr<FakeQueueServer> server = std::make_unique<FakeQueueServer>();
    std::shared_ptr<quarn::VelmoQueueWindowLoader> velmo = std::make_shared<quarn::VelmoQueueWindowLoader>();
    std::unique_ptr<QueueBus> bus = std::make_unique<QueueBus>(log, velmo);
};

// ---- window loads ---------------------------------------------------------------------------------------

TEST_F(ServerQueue, WindowRequestsCarryTheQueueServersAuthorisationAndSegments) {
    struct Case {
        const char* name;
        Json auth;
        Json headers;
        const char* queueId;
        const char* authorization;
        const char* rawPath;
    };
    const Json oauth{{"oauthServerInfo", {{"authInfo", {{"oauthParameters", {{"accessToken", "QT"}}}}}}}};
    // headerAuth and an access token are set together. The first case expects headerAuth to win
    // over the token.
    Json both = oauth;
    both["headerAuth"] = "Basic QA";
    // The queue id must become one path segment: '/' turns into %2F and '?' into %3F. Dots inside
    // a longer id stay as they are, but ".." alone is encoded as %2E%2E.
    const std::vector<Case> cases = {
        {"headerAuth before the access token", both, Json::array(), "q", "Basic QA", "/qs/q/window"},
        {"access token as Bearer", oauth, {"X-One: 1", "X-Two: 2"}, "q", "Bearer QT", "/qs/q/window"},
        {"no authorisation", Json::object(), Json::array(), "q", "<none>", "/qs/q/window"},
        {"queue id as one segment", oauth, Json::array(), "a/../b?x", "Bearer QT", "/qs/a%2F..%2Fb%3Fx/window"},
        {"dots alone stay a segment", oauth, Json::array(), "..", "Bearer QT", "/qs/%2E%2E/window"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server and bus for each case, so seen() holds only this case's requests.
        server = std::make_unique<FakeQueueServer>();
        bus.reset();
        bus = std::make_unique<QueueBus>(log, std::make_shared<quarn::VelmoQueueWindowLoader>());
        bus->sessionState(2, "velmo");
        loadCloud(6, queueServer(c.auth, c.headers), {{"queueId", c.queueId}});
        ASSERT_EQ(waitResult(1), 0);
        const auto windows = server->seen("GET window");
        ASSERT_EQ(windows.size(), 1u);
        const auto& r = windows[0];
        // With no sizes given, the window is asked for 20 items before and 20 after the current
        // item i6.
        EXPECT_EQ(r.target, std::string(c.rawPath) + "?aftersize=20&beforesize=20&itemid=i6");
        // The server decodes the path back to the raw queue id, which must equal the id that was
        // sent.
        EXPECT_EQ(r.queueId, c.queueId);
        EXPECT_EQ(r.header("Authorization"), c.authorization);
        // X-Two reaches the queue server only in the case that configures extra header fields.
        EXPECT_EQ(r.header("X-Two"), c.headers.empty() ? "<none>" : "2");
        EXPECT_EQ(r.header("X-Content"), "<none>");
        EXPECT_EQ(state(), "state             : LOADED ");
        // On failure the whole window dump is printed.
        EXPECT_NE(bus->manager->dump("queue", "window").find("itemlist num : 27\n"), std::string::npos)
            << bus->manager->dump("queue", "window");
    }
}

// Each case scripts the window replies, the number of requests the server should see, the expected
// error, and how to pick the serverUrl. Every case must end with the state back at IDLE.
TEST_F(ServerQueue, EveryFailedWindowRequestReachesTheServiceAndTheLoaderIsIdle) {
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        size_t requests;
        Sent error;
        std::function<std::string(FakeQueueServer&)> url;
    };
    // A port on which nothing listens, so the connection itself fails.
    httptest::ClosedPort closed;
    // A second HTTPS server; its case name expects its certificate authority to be unknown to the
    // service.
    FakeQueueServer otherCa(30, true);
    auto own = [](FakeQueueServer& s) { return s.url(); };
    // Cases with an HTTP answer expect 1012 with the status and body as details, 200 included when
    // the body does not parse or has no items. Cases where no request reaches the server expect
    // 1011 without details. Four 500 replies mean four requests before the report.
    const std::vector<Case> cases = {
        {"400", {{400, "bad"}}, 1, serverError(1012, 400, "bad"), own},
        {"404", {{404, "gone"}}, 1, serverError(1012, 404, "gone"), own},
        {"403", {{403, "no"}}, 1, serverError(1012, 403, "no"), own},
        {"409", {{409, "c"}}, 1, serverError(1012, 409, "c"), own},
        {"500 four times", {{500, "x"}, {500, "x"}, {500, "x"}, {500, "x"}}, 4, serverError(1012, 500, "x"), own},
        {"a window that does not parse", {{200, "nope"}}, 1, serverError(1012, 200, "nope"), own},
        {"a window without items", {{200, "{}"}}, 1, serverError(1012, 200, "{}"), own},
        {"204 with an empty body", {{204, ""}}, 1, serverError(1012, 204, ""), own},
        {"a closed port",
         {},
         0,
         serverError(1011),
         [&](FakeQueueServer&) { return "https://127.0.0.1:" + std::to_string(closed.port()) + "/qs"; }},
        {"an unknown CA", {}, 0, serverError(1011), [&](FakeQueueServer&) { return otherCa.url(); }},
        {"an ftp URL is never requested",
         {},
         0,
         serverError(1011),
         [](FakeQueueServer& s) { return "ftp" + s.url().substr(5); }},
        {"a URL without a host is never requested",
         {},
         0,
         serverError(1011),
         [](FakeQueueServer&) { return std::string("https:///qs"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server = std::make_unique<FakeQueueServer>();
        bus.reset();
        bus = std::make_unique<QueueBus>(log, std::make_shared<quarn::VelmoQueueWindowLoader>());
        bus->sessionState(2, "velmo");
        // The cases that never reach this server script no replies.
        server->script("GET window", c.replies);
        // Takes the sends made so far, so the sequence compared below starts with this load.
        bus->takeSent();
        Json qs = queueServer();
        qs["serverUrl"] = c.url(*server);
        loadCloud(6, qs);
        ASSERT_TRUE(waitPacket("notifyQueueServerError"));
        ASSERT_TRUE(waitState("IDLE"));
        EXPECT_EQ(server->seen().size(), c.requests);
        // The answer to the load request (1003) comes before the error. These errors carry no
        // socketId, unlike the 401 error in the next tests.
        EXPECT_EQ(bus->takeSent(), seq({{toPlayback(kReset), setMedia(true, 2, appItem(6), false), queueChanged(),
                                         speakerMode(), toPlayback(kReset), answer(kSocket, 1, 1003), c.error}}));
    }
    // Every handshake with the other server must fail before any request is recorded there.
    EXPECT_TRUE(otherCa.seen().empty());
}

TEST_F(ServerQueue, ABusyServerIsAskedAgainAfterHalfOneAndTwoSecondsThenReported) {
    server->script("GET window", {{503, "busy"}, {503, "busy"}, {503, "busy"}, {503, "busy"}});
    loadCloud(6, queueServer());
    ASSERT_TRUE(waitPacket("notifyQueueServerError"));
    const auto windows = server->seen("GET window");
    ASSERT_EQ(windows.size(), 4u);
    // Only lower bounds are checked: 500, 1000 and 2000 ms between the first and second, second
    // and third, and third and fourth request.
    const milliseconds pauses[] = {milliseconds(500), milliseconds(1000), milliseconds(2000)};
    for (size_t k = 1; k < windows.size(); ++k) {
        EXPECT_GE(windows[k].at - windows[k - 1].at, pauses[k - 1]) << k;
    }
    // Only the packet is compared, so the socketId of the send does not matter here.
    EXPECT_EQ(packets("notifyQueueServerError").back(), serverError(1012, 503, "busy").data["packet"]);
    EXPECT_TRUE(waitState("IDLE"));
}

TEST_F(ServerQueue, UnauthorisedWaitsForNewServerInformationAndLoadsWithIt) {
    server->script("GET window", {{401, "expired"}});
    loadCloud(6, queueServer());
    ASSERT_TRUE(waitPacket("notifyQueueServerError"));
    // A 401 is reported with the app's socketId, and the load is neither answered nor ended.
    EXPECT_EQ(packets("notifyQueueServerError")[0], serverError(1012, 401, "expired", kSocket).data["packet"]);
    EXPECT_EQ(state(), "state             : LOADING ");
    EXPECT_EQ(server->seen("GET window").size(), 1u);

    // The new server information arrives as request 2. Both requests are expected to be answered
    // with 0 once the window is fetched again with the new authorisation.
    bus->command(quarn::kMsgQueueUpdateServerInfo, "updateServerInfo", kSocket, 2,
                 {{"queueServerInfo", queueServer({{"headerAuth", "Basic NEW"}})}});
    // Each wait looks only for its own request's result, so the order of the two answers is not
    // checked.
    EXPECT_EQ(waitResult(2), 0);
    EXPECT_EQ(waitResult(1), 0);
    EXPECT_TRUE(waitState("LOADED"));
    const auto windows = server->seen("GET window");
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[1].header("Authorization"), "Basic NEW");
}

// Each case is a mode change, the PUT it should cause and its body, and the two notifications
// expected before the answer. The shuffle body also carries the current item i6.
TEST_F(ServerQueue, RepeatAndShuffleAreSetAtTheServerConfirmedAndTheWindowFetchedAgain) {
    struct Case {
        const char* name;
        uint32_t msg;
        Json extra;
        const char* key;
        const char* body;
        Sent confirmation;
        Sent mode;
    };
    const std::vector<Case> cases = {
        {"repeat all",
         quarn::kMsgQueueSetRepeatMode,
         {{"command", "setRepeatMode"}, {"repeatMode", "ALL"}},
         "PUT repeatmode",
         R"({"repeat_mode":"all"})",
         itemsChanged("REPEAT_MODE_CHANGED", queueInfo("q", "ALL")),
         speakerMode("ALL")},
        {"repeat one",
         quarn::kMsgQueueSetRepeatMode,
         {{"command", "setRepeatMode"}, {"repeatMode", "ONE"}},
         "PUT repeatmode",
         R"({"repeat_mode":"one"})",
         itemsChanged("REPEAT_MODE_CHANGED", queueInfo("q", "ONE")),
         speakerMode("ONE")},
        {"shuffle",
         quarn::kMsgQueueSetShuffle,
         {{"command", "setShuffle"}, {"shuffle", true}},
         "PUT shuffle",
         R"({"current_item":"i6","shuffle":true})",
         itemsChanged("SHUFFLE_CHANGED", queueInfo("q", "OFF", true)),
         speakerMode("OFF", true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server = std::make_unique<FakeQueueServer>();
        bus.reset();
        bus = std::make_unique<QueueBus>(log, std::make_shared<quarn::VelmoQueueWindowLoader>());
        bus->sessionState(2, "velmo");
        loadCloud(6, queueServer());
        ASSERT_EQ(waitResult(1), 0);
        bus->takeSent();
        // Unlike bus->command, the packet here is sent as given, with its command, through the
        // clientcomm endpoint.
        Json packet = c.extra;
        packet["requestId"] = 2;
        bus->send(*bus->clientcomm, c.msg, envelope(kSocket, packet));
        EXPECT_EQ(waitResult(2), 0);
        EXPECT_TRUE(waitState("LOADED"));
        // The change is put at the server between the load's window and a second window fetch.
        EXPECT_EQ(server->keys(), (std::vector<std::string>{"GET window", c.key, "GET window"}));
        const auto put = server->seen(c.key).at(0);
        EXPECT_EQ(put.body, c.body);
        EXPECT_EQ(put.header("Content-Type"), "application/json");
        EXPECT_EQ(put.header("Authorization"), "Basic QA");
        // The confirmation, the speaker mode and the answer to request 2 must come in this order;
        // other sends may lie between them.
        EXPECT_TRUE(inOrder(bus->takeSent(), {c.confirmation, c.mode, answer(kSocket, 2, 0)}));
    }
}

TEST_F(ServerQueue, AMoveLoadsTheWindowAroundTheNewItem) {
    // Window sizes of 2 before and 2 after are passed in the queue information.
    loadCloud(6, queueServer(), {{"maxBeforeSize", 2}, {"maxAfterSize", 2}});
    ASSERT_EQ(waitResult(1), 0);
    bus->next(kSocket, 2);
    EXPECT_EQ(waitResult(2), 0);
    ASSERT_TRUE(server->waitSeen("GET window", 2));
    // After next, the second window is asked around i7.
    EXPECT_EQ(server->seen("GET window")[1].param("itemid"), "i7");
    EXPECT_TRUE(waitState("LOADED"));
    EXPECT_TRUE(log.contains("current: item_id=i7/media_id=m7/active=true"));
}

TEST_F(ServerQueue, AStaleAnswerIsDroppedAndTheNewerRequestCounts) {
    loadCloud(6, queueServer());
    ASSERT_EQ(waitResult(1), 0);
    // The fourth field of a Reply holds the answer at the server until it is released.
    server->script("PUT shuffle", {{0, "", {}, true}});
    bus->command(quarn::kMsgQueueSetShuffle, "setShuffle", kSocket, 2, {{"shuffle", true}});
    // The shuffle's answer is held, so the refresh below is issued while the shuffle is still in
    // progress.
    ASSERT_TRUE(testsupport::waitUntil([&] { return server->held() == 1; }));
    // Request 3 replaces the held shuffle. Once released, the shuffle's answer is logged as old
    // and causes no notification.
    bus->command(quarn::kMsgQueueRefreshQueue, "refreshQueue", kSocket, 3);
    server->release();
    EXPECT_EQ(waitResult(3), 0);
    EXPECT_TRUE(log.waitFor("task_id is old. now request["));
    EXPECT_TRUE(packets("notifyQueueItemsChanged").size() == 1u);  // the refresh's, not the shuffle's
    EXPECT_EQ(packets("notifyQueueItemsChanged")[0]["reason"], "REFRESH_REQUESTED");
}

TEST_F(ServerQueue, ARefusedRepeatOrShuffleChangeIsMadeAgainWithNewServerInformation) {
    // Both PUT attempts are scripted as 401. The third attempt falls back to the fake server's
    // default reply.
    struct Case {
        const char* name;
        uint32_t msg;
        Json packet;
        const char* key;
        Sent confirmation;
    };
    const std::vector<Case> cases = {
        {"repeat",
         quarn::kMsgQueueSetRepeatMode,
         {{"repeatMode", "ALL"}},
         "PUT repeatmode",
         itemsChanged("REPEAT_MODE_CHANGED", queueInfo("q", "ALL"))},
        {"shuffle",
         quarn::kMsgQueueSetShuffle,
         {{"shuffle", true}},
         "PUT shuffle",
         itemsChanged("SHUFFLE_CHANGED", queueInfo("q", "OFF", true))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        loadCloud(6, queueServer());
        ASSERT_EQ(waitResult(1), 0);
        bus->takeSent();
        server->script(c.key, {{401, "expired"}, {401, "expired"}});
        Json packet = c.packet;
        packet["requestId"] = 2;
        bus->send(*bus->clientcomm, c.msg, envelope(kSocket, packet));
        ASSERT_TRUE(waitPacket("notifyQueueServerError"));

        // The change itself is asked again; refused again, it waits again.
        bus->command(quarn::kMsgQueueUpdateServerInfo, "updateServerInfo", kSocket, 3,
                     {{"queueServerInfo", queueServer({{"headerAuth", "Basic NEW"}})}});
        EXPECT_EQ(waitResult(3), 0);
        ASSERT_TRUE(waitPacket("notifyQueueServerError", 2));
        EXPECT_EQ(state(), "state             : LOADING ");

        bus->command(quarn::kMsgQueueUpdateServerInfo, "updateServerInfo", kSocket, 4,
                     {{"queueServerInfo", queueServer({{"headerAuth", "Basic NEWER"}})}});
        EXPECT_EQ(waitResult(4), 0);
        EXPECT_EQ(waitResult(2), 0);
        EXPECT_TRUE(waitState("LOADED"));
        // Three PUTs, one per server information (the initial one, NEW, NEWER), then the window is
        // fetched again.
        EXPECT_EQ(server->keys(), (std::vector<std::string>{"GET window", c.key, c.key, c.key, "GET window"}));
        EXPECT_EQ(server->seen(c.key).at(2).header("Authorization"), "Basic NEWER");
        EXPECT_EQ(server->seen("GET window").at(1).header("Authorization"), "Basic NEWER");
        // The change is answered once, after the queue server confirmed it.
        const auto sent = bus->takeSent();
        // The refusal is sent with the app's socketId.
        const Sent refused = serverError(1012, 401, "expired", kSocket);
        EXPECT_TRUE(inOrder(sent, {refused, answer(kSocket, 3, 0), refused, answer(kSocket, 4, 0), c.confirmation,
                                   answer(kSocket, 2, 0)}));
        // Request 2 must be answered exactly once in all the sends, even though it was asked three
        // times at the server.
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                                [](const Sent& s) {
                                    return quarn::json::getInt(quarn::json::get(s.data, "packet"), "requestId") == 2;
                                }),
                  1);
    }
}

TEST_F(ServerQueue, AnErrorOfARequestThatANewerOneReplacedIsDropped) {
    loadCloud(6, queueServer());
    ASSERT_EQ(waitResult(1), 0);
    bus->takeSent();
    // Both window replies are held. The first, a 404, belongs to the first refresh and the second
    // to the refresh that replaces it.
    server->script("GET window", {{404, "gone", {}, true}, {0, "", {}, true}});
    bus->command(quarn::kMsgQueueRefreshQueue, "refreshQueue", kSocket, 2);
    ASSERT_TRUE(testsupport::waitUntil([&] { return server->held() == 1; }));

    // With the service's thread held, a second refresh is queued and the
    // first one's error is posted behind it.
    testsupport::Gate entered;
    testsupport::Gate leave;
    // Occupies the service's thread with a query that blocks until `leave` opens, so messages
    // reach the service but wait in its queue.
    std::thread holder([&] {
        bus->queue->runQuery([&] {
            entered.open();
            leave.wait();
            return std::string();
        });
    });
    // Only once the thread is blocked is the second refresh sent, so it is queued before the first
    // refresh's error.
    ASSERT_TRUE(entered.wait());
    bus->clientcomm->sendMessage("queue", quarn::kMsgQueueRefreshQueue,
                                 envelope(kSocket, {{"command", "refreshQueue"}, {"requestId", 3}}));
    server->releaseHeld();
    // Waiting for the 404 in the log before unblocking ensures the error is posted while the
    // service thread is still held.
    const bool posted = log.waitFor("status code:404");
    leave.open();
    holder.join();
    // Asserted only after join, so a failure never leaves a joinable std::thread to be destroyed.
    ASSERT_TRUE(posted);

    bus->settle();
    EXPECT_TRUE(testsupport::waitUntil([&] { return server->held() == 1; }));  // the second refresh's window
    EXPECT_TRUE(log.contains("QueueWindowLoader is still processing"));
    EXPECT_EQ(state(), "state             : LOADING ");
    server->release();
    EXPECT_EQ(waitResult(3), 0);
    EXPECT_TRUE(waitState("LOADED"));
    // The replaced refresh is answered with 1003, and no notifyQueueServerError for its 404
    // appears anywhere in the sequence.
    EXPECT_EQ(bus->takeSent(), seq({{itemsChanged("REFRESH_REQUESTED", queueInfo(), kSocket), answer(kSocket, 2, 1003),
                                     itemsChanged("REFRESH_REQUESTED", queueInfo(), kSocket), answer(kSocket, 3, 0)}}));
}

TEST_F(ServerQueue, AtTheEndOfTheQueuePreviousPlaysTheItemJustBefore) {
    struct Case {
        const char* name;
        // Moves past the last item, either by an app's next or by the end of the current media.
        std::function<void(QueueBus&)> atTheEnd;
    };
    const std::vector<Case> cases = {
        {"next", [](QueueBus& b) { b.next(kSocket, 2); }},
        {"the end of the media", [](QueueBus& b) { b.mediaEnded(2, false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        // i9..i29, every item played before (active), i29 the last of the queue.
        loadCloud(29, queueServer());
        ASSERT_EQ(waitResult(1), 0);
        // At the end of the queue this move sends no setMedia, so the three counted below are the
        // load's and the two previous ones.
        c.atTheEnd(*bus);
        bus->previous(kSocket, 3);
        bus->previous(kSocket, 4);
        // Nothing went to playback before the previous ones.
        ASSERT_TRUE(bus->playback->waitCount(kSetMedia, 3));
        const auto media = bus->playback->with(kSetMedia);
        ASSERT_EQ(media.size(), 3u);
        // media[0] is the load's. The first previous plays i28 with media sequence number 3, and
        // the second plays i27.
        EXPECT_EQ(media[1]["mediaInfo"]["itemId"], "i28");
        EXPECT_EQ(media[1]["mediaSeqNo"], 3);
        EXPECT_EQ(media[2]["mediaInfo"]["itemId"], "i27");
        EXPECT_EQ(waitResult(3), 0);
        EXPECT_EQ(waitResult(4), 0);
    }
}

TEST_F(ServerQueue, TheDebugConsoleReadsTheQueueAtTheServer) {
    loadCloud(6, queueServer());
    ASSERT_EQ(waitResult(1), 0);
    // The repeat and shuffle values in the expected text are those the fake server reports for its
    // queue.
    EXPECT_EQ(bus->manager->debug("queue", "queueapi", {"queueapi", "getqueue"}),
              "------------------------------------------\nget queue successfully.\nrepeat :  all\nshuffle : on\n");
    ASSERT_EQ(server->seen("GET queue").size(), 1u);
    // The queue read goes to the queue path with its id as a query parameter, carrying the queue
    // server's Authorization.
    EXPECT_EQ(server->seen("GET queue")[0].target, "/qs/q?id=q");
    EXPECT_EQ(server->seen("GET queue")[0].header("Authorization"), "Basic QA");
}

TEST_F(ServerQueue, TheDebugConsolesQueueReadWaitsOnItsOwnThreadAndEndsAtItsTimeOut) {
    // Set on the fixture's shared loader, which this test keeps because it does not call fresh().
    velmo->setDebugRequestTimeout(std::chrono::seconds(1));
    loadCloud(6, queueServer());
    ASSERT_EQ(waitResult(1), 0);
    server->script("GET queue", {{0, "", {}, true}});  // the server does not answer
    // The console call blocks, so it runs on its own thread while the test goes on.
    auto console = std::async(std::launch::async, [&] {
        return bus->manager->debug("queue", "queueapi", {"queueapi", "getqueue"});
    });
    ASSERT_TRUE(testsupport::waitUntil([&] { return server->held() == 1; }));
    // Request 2 must be answered while the console's read is still unanswered at the server.
    bus->next(kSocket, 2);
    EXPECT_EQ(waitResult(2), 0) << "a queue message waited behind the console's request";
    // If the console never returns, the held answer is released so that console.get() cannot block
    // the test forever.
    if (console.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the console's request had no time-out";
        server->release();
    }
    EXPECT_EQ(console.get(), "get queue failed: no answer within 1 s\n");
}

// ---- deletes ----------------------------------------------------------------------------------------------

TEST_F(ServerQueue, AFailedDeleteIsSentFourTimesAndThenDropped) {
    // Only delete requests fail. The load and the move itself succeed.
    server->script("DELETE before", {{500, "x"}, {500, "x"}, {500, "x"}, {500, "x"}});
    loadCloud(6, queueServer());
    ASSERT_EQ(waitResult(1), 0);
    bus->next(kSocket, 2);
    // The delete of played items is made four times; the log counts retries up to 3.
    ASSERT_TRUE(log.waitFor("retry:3"));
    ASSERT_TRUE(log.waitForCount("delete Item error, status code:500", 4));
    const auto deletes = server->seen("DELETE before");
    ASSERT_EQ(deletes.size(), 4u);
    for (const auto& d : deletes) {
        // Every attempt deletes the active items before i7, the item that became current.
        EXPECT_EQ(d.target, "/qs/q/items/before?itemid=i7&onlyactives=true");
        EXPECT_EQ(d.header("Authorization"), "Basic QA");
    }
    EXPECT_TRUE(log.contains("Active Track delete Error. queueId:q itemId:i7 retry:1"));
    // A delete that keeps failing is dropped without notifying the apps.
    EXPECT_TRUE(packets("notifyQueueItemsChanged").empty());
}

TEST_F(ServerQueue, TwoDeletesAreReportedOnceAfterTheLastSucceeds) {
    // Only the first delete is held; the second gets the server's default reply.
    server->script("DELETE before", {{0, "", {}, true}});
    loadCloud(6, queueServer());
    ASSERT_EQ(waitResult(1), 0);
    bus->next(kSocket, 2);
    ASSERT_TRUE(testsupport::waitUntil([&] { return server->held() == 1; }));
    // Request 3 is answered while the first delete is still held at the server.
    bus->next(kSocket, 3);
    EXPECT_EQ(waitResult(3), 0);
    server->release();
    ASSERT_TRUE(server->waitSeen("DELETE before", 2));
    ASSERT_TRUE(waitPacket("notifyQueueItemsChanged"));
    ASSERT_TRUE(log.waitForCount("delete Item success.", 2));
    // Settling first means a late second notification would be counted below.
    bus->settle();
    EXPECT_EQ(packets("notifyQueueItemsChanged").size(), 1u);
    EXPECT_EQ(packets("notifyQueueItemsChanged")[0]["reason"], "ITEM_DELETED");
    // The second delete is made for i8, the item current after the second next.
    EXPECT_EQ(server->seen("DELETE before")[1].param("itemid"), "i8");
}

// ---- mixes ------------------------------------------------------------------------------------------------

TEST_F(ServerQueue, AMixIsAppendedWithItsOwnAuthorisationAndTheWindowReloaded) {
    // Loads at i29, the last item, with track radio on, so moving on starts a mix.
    loadWithRadio(29);
    ASSERT_EQ(waitResult(1), 0);
    // New content server information alone: the loader takes it and stays
    // a server queue.
    Json newContent = contentServer();
    newContent["authInfo"] = {{"headerAuth", "Bearer CNEW"}};
    bus->command(quarn::kMsgQueueUpdateServerInfo, "updateServerInfo", kSocket, 5, {{"contentServerInfo", newContent}});
    ASSERT_EQ(waitResult(5), 0);
    // 26 is the length of the "server_url              : " label, so the first line must still
    // show the queue server URL after new content server information.
    EXPECT_EQ(bus->manager->dump("queue", "server").substr(0, 26 + server->url().size()),
              "server_url              : " + server->url());
    bus->next(kSocket, 2);
    EXPECT_EQ(waitResult(2), 0);
    // Waits until the last setMedia sent to playback is the mix's first item, x101.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return !bus->playback->with(kSetMedia).empty() &&
               bus->playback->with(kSetMedia).back()["mediaInfo"]["itemId"] == "x101";
    }));
    // The played i29 goes once x101 plays.
    ASSERT_TRUE(server->waitSeen("DELETE before", 2));
    // Mix steps in order: the mix, its items, a delete of every item before i29 (not only active
    // ones), a queue read, the append, then a window reload and, once x101 plays, a delete of the
    // played items.
    EXPECT_EQ(server->keys(), (std::vector<std::string>{"GET window", "GET mix", "GET mixitems", "DELETE before",
                                                        "GET queue", "PUT items", "GET window", "DELETE before"}));
    EXPECT_EQ(server->seen("DELETE before")[1].target, "/qs/q/items/before?itemid=x101&onlyactives=true");
    // Every request to /cs/ must carry the new content authorisation, the X-Content header and
    // countryCode=DE. Queue server requests keep "Basic QA" and get no X-Content.
    for (const auto& r : server->seen()) {
        SCOPED_TRACE(r.key);
        const bool content = r.target.rfind("/cs/", 0) == 0;
        EXPECT_EQ(r.header("Authorization"), content ? "Bearer CNEW" : "Basic QA");
        EXPECT_EQ(r.header("X-Content"), content ? "c" : "<none>");
        if (content) {
            EXPECT_EQ(r.param("countryCode"), "DE");
        }
    }
    EXPECT_EQ(server->seen("GET mix")[0].target, "/cs/tracks/m29/mix?countryCode=DE");
    EXPECT_EQ(server->seen("GET mixitems")[0].target, "/cs/mixes/mix-m29/items?countryCode=DE");
    EXPECT_EQ(server->seen("DELETE before")[0].target, "/qs/q/items/before?itemid=i29&onlyactives=false");
    const auto put = server->seen("PUT items")[0];
    // The append is guarded by the ETag from the queue read.
    EXPECT_EQ(put.header("If-Match"), "\"e2\"");
    // The mix items are appended as inactive with consecutive original_order values; the video
    // keeps its type.
    EXPECT_EQ(put.body,
              R"({"items":[{"media_id":"101","properties":{"active":"false","original_order":"30"},"type":"track"},)"
              R"({"media_id":"v7","properties":{"active":"false","original_order":"31"},"type":"video"}],)"
              R"("mode":"append"})");
    EXPECT_EQ(server->queueItems(), (std::vector<std::string>{"x101:101:30:-", "xv7:v7:31:-:v"}));
    EXPECT_EQ(packets("notifyQueueItemsChanged").at(0)["reason"], "ITEMS_CHANGED");
    EXPECT_TRUE(waitState("LOADED"));
    // No log record may contain either content token or the queue server's header authorisation.
    for (const auto& record : log.records()) {
        for (const char* secret : {"CNEW", "CTOKEN", "Basic QA"}) {
            EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
        }
    }
}

TEST_F(ServerQueue, TheETagIsReadWhateverItsFormAndOnlyFromTheQueueServer) {
    struct Case {
        const char* name;
        const char* header;
        const char* value;
    };
    // The header name's case and whether the value is quoted vary; a bare value is expected to be
    // sent quoted in If-Match.
    const std::vector<Case> cases = {
        {"ETag quoted", "ETag", "\"abc\""},
        {"lower case, bare", "etag", "abc"},
        {"upper case, quoted", "ETAG", "\"abc\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server = std::make_unique<FakeQueueServer>();
        bus.reset();
        bus = std::make_unique<QueueBus>(log, std::make_shared<quarn::VelmoQueueWindowLoader>());
        bus->sessionState(2, "velmo");
        server->script("GET window", {{0, "", {{c.header, c.value}}}});
        // The content server's ETag must never be used as If-Match at the queue server.
        server->script("GET mix", {{0, "", {{"ETag", "\"content\""}}}});
        loadWithRadio(29);
        ASSERT_EQ(waitResult(1), 0);
        bus->next(kSocket, 2);
        ASSERT_TRUE(server->waitSeen("DELETE before", 2));  // the mix's, then the played item's
        // The ETag of the window answer is stale by then: 412, a fresh read, success.
        EXPECT_EQ(server->keys(),
                  (std::vector<std::string>{"GET window", "GET mix", "GET mixitems", "DELETE before", "PUT items",
                                            "GET queue", "PUT items", "GET window", "DELETE before"}));
        EXPECT_EQ(server->seen("PUT items")[0].header("If-Match"), "\"abc\"");
        EXPECT_EQ(server->seen("PUT items")[1].header("If-Match"), "\"e2\"");
    }
}

// Each case fails, or retries, one mix step. A next issued while the mix is still being fetched
// then waits and is answered with waitingNext: 0 when the mix is appended, 1001 when the mix
// fails.
TEST_F(ServerQueue, AMixAttemptThatFailsKeepsTheQueueAndAnswersTheNextThatWaited) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::vector<Reply>>> scripts;
        int waitingNext;
        std::vector<std::string> keys;
        const char* logLine;
    };
    // The requests every case beyond the mix items shares, up to the queue read before the append.
    const std::vector<std::string> road = {"GET window", "GET mix", "GET mixitems", "DELETE before", "GET queue"};
    auto withTail = [&](std::vector<std::string> tail) {
        auto keys = road;
        keys.insert(keys.end(), tail.begin(), tail.end());
        return keys;
    };
    const std::vector<Case> cases = {
        {"one 412 is read again and appended",
         {{"PUT items", {{412}}}},
         0,
         withTail({"PUT items", "GET queue", "PUT items", "GET window", "DELETE before"}),
         "recv data="},
        {"five 412",
         {{"PUT items", {{412}, {412}, {412}, {412}, {412}}}},
         1001,
         withTail({"PUT items", "GET queue", "PUT items", "GET queue", "PUT items", "GET queue", "PUT items",
                   "GET queue", "PUT items"}),
         "Too many retries for etag"},
        {"a track without mix", {{"GET mix", {{404, "none"}}}}, 1001, {"GET window", "GET mix"}, "status code:404"},
        {"a mix without id", {{"GET mix", {{200, "{}"}}}}, 1001, {"GET window", "GET mix"}, "no mix Id"},
        {"mix items that do not parse",
         {{"GET mixitems", {{200, "nope"}}}},
         1001,
         {"GET window", "GET mix", "GET mixitems"},
         "parse error : "},
        {"an empty mix",
         {{"GET mixitems", {{200, R"({"items":[]})"}}}},
         1001,
         {"GET window", "GET mix", "GET mixitems"},
         "no items in list"},
        {"the queue server refuses the delete",
         {{"DELETE before", {{403, "no"}}}},
         1001,
         {"GET window", "GET mix", "GET mixitems", "DELETE before"},
         "status code:403"},
        {"the queue server wants a new token",
         {{"DELETE before", {{401, "expired"}}}},
         1001,
         {"GET window", "GET mix", "GET mixitems", "DELETE before"},
         "status code:401"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server = std::make_unique<FakeQueueServer>();
        bus.reset();
        bus = std::make_unique<QueueBus>(log, std::make_shared<quarn::VelmoQueueWindowLoader>());
        bus->sessionState(2, "velmo");
        log.clear();
        bool mixScripted = false;
        for (const auto& [key, replies] : c.scripts) {
            // When the case scripts the mix itself, its first reply is held. Otherwise a held
            // default reply is scripted, so the mix is always in progress when the second next
            // arrives.
            std::vector<Reply> held = replies;
            if (key == "GET mix") {
                held.front().hold = true;
                mixScripted = true;
            }
            server->script(key, held);
        }
        if (!mixScripted) {
            server->script("GET mix", {{0, "", {}, true}});
        }
        loadWithRadio(29);
        ASSERT_EQ(waitResult(1), 0);
        bus->next(kSocket, 2);
        // The first next is answered at once, before the mix answer.
        EXPECT_EQ(waitResult(2), 0);
        ASSERT_TRUE(testsupport::waitUntil([&] { return server->held() == 1; }));
        bus->next(kSocket, 3);  // waits for the mix
        server->release();
        EXPECT_EQ(waitResult(3), c.waitingNext);
        EXPECT_TRUE(waitState("LOADED"));
        // The result of the wait is ignored; the exact comparison below reports a shortfall.
        testsupport::waitUntil([&] { return server->keys().size() >= c.keys.size(); });
        EXPECT_EQ(server->keys(), c.keys);
        EXPECT_TRUE(log.contains(c.logLine));
        // Only the case whose name mentions a token expects an error packet: one 401 without
        // socketId. A failed mix reports nothing else to the apps.
        const bool newToken = std::string(c.name).find("token") != std::string::npos;
        const auto errors = packets("notifyQueueServerError");
        ASSERT_EQ(errors.size(), newToken ? 1u : 0u);
        if (newToken) {
            EXPECT_EQ(errors[0], serverError(1012, 401, "expired").data["packet"]);
        }
        // Only the load resets playback; a failed mix never does.
        EXPECT_TRUE(bus->playback->with(kReset).size() == 1u);  // only the load's
    }
}

// The retries of a session's request never keep the loader's one worker
// from the next session: the end or switch of the session cancels them. A
// mix step is refused once and its retry held at the server; a delete of
// played items is held, and the queue's own reset at the session's end makes
// it fail (it closes the connections in use), which would start its retry.
// The next session loads twice: both windows come at once.
TEST_F(ServerQueue, ASessionsRetriesEndWithIt) {
    // Each case scripts the replies of one step, starts the session's work and says whether the
    // session switches or ends.
    struct Case {
        const char* name;
        const char* key;
        std::vector<Reply> replies;
        std::function<void()> start;
        bool switched;
    };
    const Reply held{0, "", {}, true};
    const std::vector<Case> cases = {
        {"a mix request, the session ends",
         "GET mix",
         {{503, "busy"}, held},
         [this] {
             loadWithRadio(29);
             ASSERT_EQ(waitResult(1), 0);
             bus->next(kSocket, 2);
         },
         false},
        {"a mix's items put, the session switches",
         "PUT items",
         {{503, "busy"}, held},
         [this] {
             loadWithRadio(29);
             ASSERT_EQ(waitResult(1), 0);
             bus->next(kSocket, 2);
         },
         true},
        {"a delete of played items, the session ends",
         "DELETE before",
         {held, held},
         [this] {
             loadCloud(6, queueServer());
             ASSERT_EQ(waitResult(1), 0);
             bus->next(kSocket, 2);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server = std::make_unique<FakeQueueServer>();
        bus.reset();
        bus = std::make_unique<QueueBus>(log, std::make_shared<quarn::VelmoQueueWindowLoader>());
        bus->sessionState(2, "velmo");
        server->script(c.key, c.replies);
        c.start();
        ASSERT_TRUE(server->waitSeen(c.key, 1));
        // A switch sends state 3 before the reset; an end resets first and then sends state 0.
        if (c.switched) {
            bus->sessionState(3, "velmo");
            bus->reset();
        } else {
            bus->reset();
            bus->sessionState(0);
        }
        bus->sessionState(2, "velmo");
        // The fake queue is reset, so the new session's loads see the server's initial queue.
        server->resetQueue();
        for (int requestId : {3, 4}) {
            // Counted before each load, so each load must cause exactly one new window request of
            // its own.
            const size_t windows = server->seen("GET window").size();
            bus->load(kSocket, requestId, 6, Json::object(),
                      {{"command", "loadCloudQueue"}, {"queueServerInfo", queueServer()}});
            EXPECT_TRUE(server->waitSeen("GET window", windows + 1)) << requestId;
            EXPECT_EQ(waitResult(requestId), 0);
        }
    }
}

// The session service tells the app that its session has started just
// before it broadcasts the casting state, so the app's first load may reach
// the queue before that broadcast. The previous session is forgotten at the
// states broadcast before the app hears of its session (an end, a start, a
// switch), never at the casting state: the load that overtook it goes on.
TEST_F(ServerQueue, ALoadThatOvertakesItsSessionsCastingStateGoesOn) {
    // Both paths that forget the previous session are run, the load then sent before state 2
    // arrives.
    for (const bool switched : {false, true}) {
        SCOPED_TRACE(switched ? "a switch" : "a start after an end");
        fresh();
        if (switched) {
            bus->sessionState(3, "velmo");
            bus->reset();
        } else {
            bus->reset();
            bus->sessionState(0);
            // State 1 arrives before the load; state 2 comes only after the window request is
            // made.
            bus->sessionState(1, "velmo");
        }
        // The window answer is held until the casting state has been handled, so the load is still
        // in progress when it arrives.
        server->script("GET window", {Reply{0, "", {}, true}});
        loadCloud(6, queueServer());
        ASSERT_TRUE(server->waitSeen("GET window", 1));
        bus->sessionState(2, "velmo");
        bus->settle();  // the casting state has been handled
        server->releaseHeld();
        EXPECT_EQ(waitResult(1), 0);
    }
}

// ---- life -------------------------------------------------------------------------------------------------

/// What a `HeldLoader` hands on: whether to hold the next response, gates
/// around that hold and the count of responses handled. Shared with the
/// test, so that it outlives the loader.
struct Deliveries {
    // Read and cleared in one step by the loader, so exactly one response is held per setting.
    std::atomic<bool> holdNext{false};
    testsupport::Gate entered;  ///< the held response is being handled
    testsupport::Gate go;       ///< the held response may be handled on
    // Counted after the base handling returns, so a held response counts only once it is fully
    // handled.
    std::atomic<int> handled{0};
};

/// The streaming service's loader, whose handling of a response can be held
/// on the HTTP worker (with the loader mutex held) until the test lets it go.
class HeldLoader : public quarn::VelmoQueueWindowLoader {
public:
    explicit HeldLoader(std::shared_ptr<Deliveries> deliveries) : deliveries_(std::move(deliveries)) {}
    // Runs before deliveries_ is released, because a destructor's body precedes the destruction of
    // its members.
    ~HeldLoader() override { detachResponses(); }

protected:
    void handleResponse(uint32_t taskId, const quarn::HttpResponse& response) override {
        // exchange(false) lets only the first response after holdNext was set wait at the gates.
        if (deliveries_->holdNext.exchange(false)) {
            deliveries_->entered.open();
            deliveries_->go.wait();
        }
        VelmoQueueWindowLoader::handleResponse(taskId, response);
        ++deliveries_->handled;
    }

private:
    const std::shared_ptr<Deliveries> deliveries_;
};

TEST_F(ServerQueue, ReleasingTheServiceWhileAnswersAreDeliveredIsSafe) {
    // Four rounds repeat the release while a response is being handled.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        auto deliveries = std::make_shared<Deliveries>();
        server = std::make_unique<FakeQueueServer>();
        bus.reset();
        bus = std::make_unique<QueueBus>(log, std::make_shared<HeldLoader>(deliveries));
        bus->sessionState(2, "velmo");
        loadCloud(6, queueServer());
        ASSERT_EQ(waitResult(1), 0);
        // A delete is not cancelled by the service's finish: its answer is
        // handled while the service and its loaders go. The handling is held
        // until the service's thread has ended, so the release waits for it.
        server->script("DELETE before", {{0, "", {}, true}});
        bus->next(kSocket, 2);
        ASSERT_TRUE(testsupport::waitUntil([&] { return server->held() == 1; }));
        // Responses handled so far, so exactly one more must follow: the held delete's.
        const int handledBefore = deliveries->handled;
        deliveries->holdNext = true;
        server->release();
        ASSERT_TRUE(deliveries->entered.wait());
        // Cleared so that the line waited for comes from this release, not from an earlier round.
        log.clear();
        // Opens `go` once the service logs its finish, or after ten seconds in any case, so the
        // held handler is never left blocked.
        std::thread releaser([&] {
            log.waitFor("finished :: queue", std::chrono::seconds(10));
            deliveries->go.open();
        });
        // Released on the test's thread while the delete's answer is held inside the loader.
        bus.reset();
        releaser.join();
        // The held answer was handled fully during the release, and its success was logged.
        EXPECT_EQ(deliveries->handled, handledBefore + 1);
        EXPECT_TRUE(log.contains("delete Item success."));
    }
}

}  // namespace
