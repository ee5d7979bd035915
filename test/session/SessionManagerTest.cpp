// The "session" service on the real message bus, with small recording
// services in place of clientcomm, speaker, playback and queue. What the
// service sends is read, in send order, from the bus trace.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/ServiceManager.h"
#include "session/SessionManager.h"
#include "session/SessionMessages.h"
#include "support/LogCapture.h"
#include "support/RecordingService.h"
#include "support/Wait.h"

namespace {

using quarn::Json;
using testsupport::Recorder;

// Message ids as they appear in the bus trace. takeSent reads ids back in base 16, so they compare
// equal to these constants.
constexpr uint32_t kAdmit = 0x00010201;
constexpr uint32_t kClose = 0x00010202;
constexpr uint32_t kSend = 0x80000201;
constexpr uint32_t kState = 0x80000202;
constexpr uint32_t kStatus = 0x80000203;
constexpr uint32_t kQueueReset = 0x00040201;
constexpr uint32_t kRequest = 0x00100201;
constexpr uint32_t kRelease = 0x00100202;

/// One message the session service sent.
struct Sent {
    std::string target;
    uint32_t id;
    Json data;
    bool operator==(const Sent& o) const { return target == o.target && id == o.id && data == o.data; }
};

std::ostream& operator<<(std::ostream& out, const Sent& s) {
    return out << s.target << ",0x" << std::hex << s.id << std::dec << "," << s.data.dump();
}

/// Every "sessionId" value replaced by "<sid>": ids are random draws.
void normalise(Json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "sessionId" && it.value().is_string()) {
                it.value() = "<sid>";
            } else {
                normalise(it.value());
            }
        }
    }
}

// ---- what the service is expected to send ------------------------------------------------------------

Json app(const char* id = "app") {
    // The trace shows the credential masked.
    return Json{{"appId", id}, {"appName", std::string("Name of ") + id}, {"sessionCredential", "***"}};
}
// The same notifySessionState data goes to playback, speaker and queue, in that order. Sent and
// expected lists compare element by element, so this order is part of what is checked. appInfo is
// added only when one is given.
std::vector<Sent> broadcast(int state, const Json& appInfo = Json()) {
    Json data{{"command", "notifySessionState"}, {"state", state}};
    if (!appInfo.is_null()) {
        data["appInfo"] = appInfo;
    }
    return {{"playback", kState, data}, {"speaker", kState, data}, {"queue", kState, data}};
}
// Wraps a packet for one socket; clientcomm is the service that receives it with kSend.
Sent toApp(int socket, Json packet) {
    return {"clientcomm", kSend, Json{{"socketId", socket}, {"packet", std::move(packet)}}};
}
Sent admit(int socket) {
    return {"clientcomm", kAdmit, Json{{"socketId", socket}, {"enable", false}}};
}
Sent closeConnection(int socket) {
    return {"clientcomm", kClose, Json{{"socketId", socket}}};
}
// In every expected error, notifySessionError is followed at once by closing the app's connection.
std::vector<Sent> error(int socket, const char* command, int code) {
    return {toApp(socket, {{"command", "notifySessionError"}, {"requestedCommand", command}, {"errorCode", code}}),
            closeConnection(socket)};
}
// The table passes joined as true only when a second socket starts the same app while casting; a
// start that creates the session passes false.
std::vector<Sent> started(int socket, bool joined) {
    return {admit(socket),
            toApp(socket, {{"command", "notifySessionStarted"}, {"sessionId", "<sid>"}, {"joined", joined}})};
}
// notifySessionEnded is always followed by closing the connection. suspended is true only in the
// row where the app leaves without stopCasting.
std::vector<Sent> ended(int socket, bool suspended) {
    return {toApp(socket, {{"command", "notifySessionEnded"}, {"sessionId", "<sid>"}, {"suspended", suspended}}),
            closeConnection(socket)};
}
// The answer to the speaker carries no socketId. It echoes the request id with the result code the
// row expects.
Sent answer(int requestId, int code) {
    return {"speaker", kSend,
            Json{{"packet", {{"command", "notifyRequestResult"}, {"requestId", requestId}, {"resultCode", code}}}}};
}
// A status message carries only the socket id; the rows send it to queue, to speaker, or to both.
Sent status(const char* target, int socket) {
    return {target, kStatus, Json{{"socketId", socket}}};
}
Sent queueReset() {
    return {"queue", kQueueReset, Json()};
}
Sent requestResources() {
    return {"speaker", kRequest, Json{{"command", "requestResources"}}};
}
Sent releaseResources() {
    return {"speaker", kRelease, Json{{"command", "releaseResources"}}};
}

// Concatenates the parts in order, so a row can mix helper sequences and single messages.
std::vector<Sent> seq(std::initializer_list<std::vector<Sent>> parts) {
    std::vector<Sent> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// ---- events ----------------------------------------------------------------------------------------

/// An event for the service; "$sid" in a session id stands for the current one.
struct Event {
    enum Kind { kStart, kEnd, kResume, kGrant, kRevoke, kLost } kind;
    int socket = 0;    // app events
    std::string text;  // credential (start) or session id (end, resume)
    bool stopCasting = false;
    int requestId = 0;  // firmware events
    const char* appId = "app";
};
Event start(int socket, const char* credential, const char* appId = "app") {
    return {Event::kStart, socket, credential, false, 0, appId};
}
Event end(int socket, const char* sid, bool stop) {
    return {Event::kEnd, socket, sid, stop, 0, "app"};
}
Event resume(int socket, const char* sid) {
    return {Event::kResume, socket, sid, false, 0, "app"};
}
// Grant and revoke carry socket 0 and an empty text, because the send helper takes them from the
// speaker rather than from an app.
Event grant(int requestId) {
    return {Event::kGrant, 0, "", false, requestId, "app"};
}
Event revoke(int requestId) {
    return {Event::kRevoke, 0, "", false, requestId, "app"};
}
Event lost(int socket) {
    return {Event::kLost, socket, "", false, 0, "app"};
}

class SessionManagerTest : public ::testing::Test {
protected:
    // getInstance supplies the session service, registered on each fresh manager after the four
    // recorders. startAll then begins message handling for all of them.
    void SetUp() override {
        session = quarn::SessionManager::getInstance();
        for (auto* probe : {&clientcomm, &speaker, &playback, &queue}) {
            manager->registerService(*probe);
        }
        manager->registerService(session);
        manager->startAll();
    }
    // finishAll stops the services at the end of each test. The table test also calls it between
    // rows to return the session to IDLE.
    void TearDown() override { manager->finishAll(); }

    // Example: a dump beginning "sessionId  : abc\n" gives "abc". When no session exists the dump
    // is "no session..." and the result is empty.
    std::string sessionId() {
        const std::string dump = manager->dump("session", "state");
        const std::string head = "sessionId  : ";
        if (dump.rfind(head, 0) != 0) {
            return "";
        }
        return dump.substr(head.size(), dump.find('\n') - head.size());
    }

    /// The connections of the session record, in order, as the dump lists them.
    std::vector<uint32_t> socketsListed() {
        std::vector<uint32_t> out;
        const std::string dump = manager->dump("session", "state");
        const std::string head = "socketId[";
        for (size_t at = dump.find(head); at != std::string::npos; at = dump.find(head, at + 1)) {
            const size_t value = dump.find("]: ", at) + 3;
            out.push_back(static_cast<uint32_t>(std::stoul(dump.substr(value, dump.find('\n', value) - value))));
        }
        return out;
    }

    /// Sends one event as its real sender would and waits until it is handled.
    void send(const Event& e) {
        // "$sid" is resolved from the dump at send time, so end and resume events can quote the
        // live random session id.
        std::string sid = e.text == "$sid" ? sessionId() : e.text;
        // Grant and revoke come from the speaker recorder and every other event from clientcomm.
        // The completion record below names the sender, so the choice also decides which record is
        // awaited.
        Recorder& from = (e.kind == Event::kGrant || e.kind == Event::kRevoke) ? *speaker : *clientcomm;
        switch (e.kind) {
            case Event::kStart:
                from.sendMessage("session", quarn::kMsgSessionStartSession,
                                 Json{{"socketId", e.socket},
                                      {"packet",
                                       {{"command", "startSession"},
                                        {"appId", e.appId},
                                        {"appName", std::string("Name of ") + e.appId},
                                        {"sessionCredential", e.text}}}});
                break;
            case Event::kEnd:
                from.sendMessage(
                    "session", quarn::kMsgSessionEndSession,
                    Json{{"socketId", e.socket},
                         {"packet", {{"command", "endSession"}, {"sessionId", sid}, {"stopCasting", e.stopCasting}}}});
                break;
            case Event::kResume:
                from.sendMessage(
                    "session", quarn::kMsgSessionResumeSession,
                    Json{{"socketId", e.socket}, {"packet", {{"command", "resumeSession"}, {"sessionId", sid}}}});
                break;
            case Event::kGrant:
                from.sendMessage(
                    "session", quarn::kMsgSessionGrantResources,
                    Json{{"socketId", 0}, {"packet", {{"command", "grantResources"}, {"requestId", e.requestId}}}});
                break;
            case Event::kRevoke:
                from.sendMessage(
                    "session", quarn::kMsgSessionRevokeResources,
                    Json{{"socketId", 0}, {"packet", {{"command", "revokeResources"}, {"requestId", e.requestId}}}});
                break;
            case Event::kLost:
                from.sendMessage("session", quarn::kMsgSessionLostConnection, Json{{"socketId", e.socket}});
                break;
        }
        // handled counts the completion records already awaited for each sender since the last
        // takeSent. Waiting for one more than that targets this message's record, not an earlier
        // one.
        const std::string ended = "msg end : " + from.getName() + "->session,";
        ASSERT_TRUE(log.waitForCount(ended, ++handled[ended]));
    }

    /// What the service sent since the last call, in send order.
    std::vector<Sent> takeSent() {
        std::vector<Sent> out;
        const std::string head = "msg send: session->";
        for (const auto& record : log.records()) {
            if (record.message.rfind(head, 0) != 0) {
                continue;
            }
            const std::string rest = record.message.substr(head.size());
            const auto comma = rest.find(',');
            const auto second = rest.find(',', comma + 1);
            Sent s{rest.substr(0, comma),
                   static_cast<uint32_t>(std::stoul(rest.substr(comma + 1, second - comma - 1), nullptr, 16)),
                   Json::parse(rest.substr(second + 1))};
            normalise(s.data);
            out.push_back(std::move(s));
        }
        log.clear();
        handled.clear();
        return out;
    }

    testsupport::LogCapture log;  // first: outlives every thread
    // A fresh manager is built for each test, while the session service comes from getInstance.
    std::shared_ptr<quarn::ServiceManager> manager = std::make_shared<quarn::ServiceManager>();
    std::shared_ptr<Recorder> clientcomm = std::make_shared<Recorder>("clientcomm");
    std::shared_ptr<Recorder> speaker = std::make_shared<Recorder>("speaker");
    std::shared_ptr<Recorder> playback = std::make_shared<Recorder>("playback");
    std::shared_ptr<Recorder> queue = std::make_shared<Recorder>("queue");
    std::shared_ptr<quarn::SessionManager> session;
    // Keyed by the "msg end" prefix that send waits for; takeSent clears it.
    std::map<std::string, std::size_t> handled;
};

struct Case {
    const char* name;
    std::vector<Event> before;  // brings the service into the state under test
    Event event;
    std::vector<Sent> expected;
    /// When set, the connections that the session lists afterwards.
    std::optional<std::vector<uint32_t>> sockets = std::nullopt;
};

// Preset histories. kStarting leaves a start pending, kCasting has it granted, and kCanceling has
// the starting app end it before any grant. kCanceling's empty id is enough because the starting
// app may end with any id, as the STARTING row with "whatever" shows.
const std::vector<Event> kIdle = {};
const std::vector<Event> kStarting = {start(11, "c")};
const std::vector<Event> kCasting = {start(11, "c"), grant(1)};
const std::vector<Event> kCanceling = {start(11, "c"), end(11, "", false)};

// Each row restarts the services, replays its history, discards that output, then sends one event
// and requires exactly the expected messages in order. An empty list means nothing was sent. For
// example, STARTING grant answers the speaker first, then broadcasts, admits and notifies socket
// 11, and sends a status to the speaker only. CASTING join broadcasts nothing and sends a status
// to both queue and speaker.
TEST_F(SessionManagerTest, EveryStateAndEventSendsExactlyThis) {
    const Case cases[] = {
        {"IDLE startSession", kIdle, start(11, "c"), seq({broadcast(1, app()), {requestResources()}})},
        {"IDLE endSession", kIdle, end(11, "x", true), error(11, "endSession", 1101)},
        {"IDLE resumeSession", kIdle, resume(11, "x"), error(11, "resumeSession", 1101)},
        {"IDLE grant", kIdle, grant(5), {answer(5, 0)}},
        {"IDLE revoke", kIdle, revoke(5), {answer(5, 1002)}},
        {"IDLE lost", kIdle, lost(11), {}},

        {"STARTING startSession", kStarting, start(12, "c"), error(12, "startSession", 1002)},
        {"STARTING endSession by the starting app", kStarting, end(11, "whatever", true),
         seq({broadcast(4), {admit(11)}, ended(11, false)})},
        {"STARTING endSession by another app", kStarting, end(12, "$sid", true), error(12, "endSession", 1002)},
        {"STARTING resumeSession", kStarting, resume(12, "$sid"), error(12, "resumeSession", 1002)},
        {"STARTING grant", kStarting, grant(5),
         seq({{answer(5, 0)}, broadcast(2, app()), started(11, false), {status("speaker", 11)}})},
        {"STARTING revoke", kStarting, revoke(5), seq({error(11, "startSession", 1002), broadcast(0), {answer(5, 0)}})},
        {"STARTING lost starting app", kStarting, lost(11), broadcast(4)},
        {"STARTING lost other app", kStarting, lost(12), {}},

        {"CASTING join", kCasting, start(12, "c"),
         seq({started(12, true), {status("queue", 12), status("speaker", 12)}})},
        {"CASTING switch", kCasting, start(12, "d", "other"),
         seq({broadcast(3, app("other")),
              {queueReset()},
              ended(11, false),
              broadcast(2, app("other")),
              started(12, false)})},
        {"CASTING endSession wrong id", kCasting, end(11, "nope", true), error(11, "endSession", 1102)},
        {"CASTING endSession stopCasting", kCasting, end(11, "$sid", true),
         seq({{queueReset()}, ended(11, false), {releaseResources()}, broadcast(0)})},
        {"CASTING endSession leave", kCasting, end(11, "$sid", false), ended(11, true)},
        {"CASTING resumeSession", kCasting, resume(12, "$sid"),
         seq({{admit(12), toApp(12, {{"command", "notifySessionResumed"}, {"sessionId", "<sid>"}})},
              {status("queue", 12), status("speaker", 12)}})},
        {"CASTING resumeSession wrong id", kCasting, resume(12, ""), error(12, "resumeSession", 1102)},
        {"CASTING grant", kCasting, grant(5), {answer(5, 0)}},
        {"CASTING revoke", kCasting, revoke(5),
         seq({{queueReset()}, ended(11, false), {releaseResources()}, broadcast(0), {answer(5, 0)}})},
        {"CASTING lost", kCasting, lost(11), {}, std::vector<uint32_t>{}},

        {"CANCELING startSession", kCanceling, start(12, "c"), error(12, "startSession", 1002)},
        {"CANCELING endSession", kCanceling, end(12, "x", true), error(12, "endSession", 1002)},
        {"CANCELING resumeSession", kCanceling, resume(12, "x"), error(12, "resumeSession", 1002)},
        {"CANCELING grant", kCanceling, grant(5), seq({{answer(5, 0), releaseResources()}, broadcast(0)})},
        // The firmware refuses a start that the app has already given up:
        // nothing was granted, so nothing is released.
        {"CANCELING revoke", kCanceling, revoke(5), seq({broadcast(0), {answer(5, 0)}})},
        {"CANCELING lost", kCanceling, lost(11), broadcast(4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager->finishAll();  // back to IDLE, queues dropped
        manager->startAll();
        for (const auto& e : c.before) {
            send(e);
        }
        // Output of the history is discarded, so only the event's own messages are compared.
        takeSent();
        send(c.event);
        EXPECT_EQ(takeSent(), c.expected);
        // Only CASTING lost sets sockets: after that connection is lost, the session lists no
        // connection at all.
        if (c.sockets) {
            EXPECT_EQ(socketsListed(), *c.sockets);
        }
    }
}

// A second start by the same app keeps the session id and appends socket 12 as socketId[1]. A
// start by another app id draws a new id and lists 13 as socketId[0].
TEST_F(SessionManagerTest, JoinKeepsTheSessionIdAndSwitchDrawsANewOne) {
    for (const auto& e : kCasting) {
        send(e);
    }
    const std::string first = sessionId();
    ASSERT_FALSE(first.empty());
    send(start(12, "c"));
    EXPECT_EQ(sessionId(), first);
    EXPECT_NE(manager->dump("session", "state").find("socketId[1]: 12\n"), std::string::npos);
    send(start(13, "d", "other"));
    EXPECT_NE(sessionId(), first);
    EXPECT_NE(manager->dump("session", "state").find("socketId[0]: 13\n"), std::string::npos);
}

// If the starting app's connection is lost, a later grant is answered and the resources are
// released at once. A broadcast follows and no session remains.
TEST_F(SessionManagerTest, AStartingAppThatLeavesIsNeverCastTo) {
    send(start(11, "c"));
    send(lost(11));
    takeSent();
    send(grant(7));
    EXPECT_EQ(takeSent(), seq({{answer(7, 0), releaseResources()}, broadcast(0)}));
    EXPECT_EQ(manager->dump("session", "state"), "no session...");
}

// A refused cancelled start only broadcasts and answers, with no releaseResources. After that, a
// new app's start and grant run as they would from idle, and only socket 12 is listed.
TEST_F(SessionManagerTest, AFirmwareThatRefusesACancelledStartLeavesTheDeviceFree) {
    send(start(11, "c"));
    send(end(11, "", false));
    takeSent();
    send(revoke(5));
    EXPECT_EQ(takeSent(), seq({broadcast(0), {answer(5, 0)}}));
    EXPECT_EQ(manager->dump("session", "state"), "no session...");
    // The next app starts and casts once the firmware grants.
    send(start(12, "d", "next"));
    EXPECT_EQ(takeSent(), seq({broadcast(1, app("next")), {requestResources()}}));
    send(grant(6));
    EXPECT_EQ(takeSent(),
              seq({{answer(6, 0)}, broadcast(2, app("next")), started(12, false), {status("speaker", 12)}}));
    EXPECT_EQ(socketsListed(), std::vector<uint32_t>{12});
}

// The dump and every captured log record show the credential only masked, as "***". The broadcast
// to playback carries the raw value.
TEST_F(SessionManagerTest, TheCredentialIsMaskedInLogAndDumpButNotOnTheWire) {
    send(start(11, "secret-credential"));
    send(grant(1));
    const std::string dump = manager->dump("session", "state");
    EXPECT_NE(dump.find("credential : ***\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("socketId[0]: 11\n"), std::string::npos) << dump;
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.formatted.find("secret-credential"), std::string::npos) << record.formatted;
    }
    EXPECT_TRUE(log.contains("11: startSession, aid=app, sc=***"));
    // The broadcast carries it unchanged to the services that follow the session.
    Json casting;
    // Polls the playback recorder, since the broadcast arrives there asynchronously. It waits for
    // the state-2 broadcast, which the STARTING grant row sends with appInfo.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        for (const auto& m : playback->messages()) {
            if (m.first == kState && quarn::json::getInt(m.second, "state") == 2) {
                casting = m.second;
                return true;
            }
        }
        return false;
    }));
    EXPECT_EQ(casting["appInfo"]["sessionCredential"], "secret-credential");
}

TEST_F(SessionManagerTest, UnknownIdIsAnAssertAndSocketIdsKeepTheirBits) {
    // The id 0x00020199 has no event helper, so its completion record is awaited directly and
    // takeSent discards whatever followed.
    clientcomm->sendMessage("session", 0x00020199, Json());
    ASSERT_TRUE(log.waitFor("msg end : clientcomm->session,0x00020199"));
    EXPECT_TRUE(log.contains("[ASSERT] handleMessage(0)"));
    takeSent();
    // A socket id above 2^31 travels as the same 32 bits, signed.
    send(start(-5, "c"));
    takeSent();
    send(grant(1));
    EXPECT_EQ(takeSent(), seq({{answer(1, 0)}, broadcast(2, app()), started(-5, false), {status("speaker", -5)}}));
    EXPECT_NE(manager->dump("session", "state").find("socketId[0]: 4294967291\n"), std::string::npos);
}

}  // namespace
