// The streaming engine's reports: a scripted player, the loopback fake of the
// streaming service, the loopback events server and a clock the test sets.
// The batches the events server receives are checked field by field.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "playback/EventsServer.h"
#include "playback/FakeStreamingService.h"
#include "playback/PlaybackEngineVelmo.h"
#include "playback/RecordingEngineDelegate.h"
#include "playback/ScriptedPlayer.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

namespace {

using quarn::Json;
using quarn::PlayerState;
using quarn::status_t;
using streamtest::cdn;
using testsupport::EventsServer;
using testsupport::waitUntil;
using Delegate = quarn::IMediaPlayer::Delegate;

// Drives PlaybackEngineVelmo through scripted playback and checks the event batches it uploads,
// down to single fields. The fixture wires a settable clock, the events server's host, a scripted
// player and a recording delegate into the engine before connect. Each step sets the clock with
// at(), calls the engine API or feeds a player callback through ScriptedPlayer::report, then waits
// on the delegate's records, the server's posts, the log or the engine's pending count. An event's
// "ts" is the clock value when it was queued, so an expected time is kT0 plus the offset set
// before that step.
constexpr uint64_t kT0 = 1'700'000'000'000;
constexpr char kAppAccessToken[] = "app-acc3ss-t0ken";

// Builds a playback-info reply whose manifest names one flac URL with encryption type NONE. The
// manifest is base64-encoded JSON and replaces the one in the fake's default info, and trackId is
// set. The gapless test shows that the trackId comes back as the events' actualProductId ("456").
std::string infoWithTrack(int64_t trackId, const std::string& mediaId) {
    Json manifest = {{"codecs", "flac"}, {"encryptionType", "NONE"}, {"urls", {cdn(mediaId)}}};
    Json info = streamtest::FakeStreamingService::defaultInfo();
    info["trackId"] = trackId;
    info["manifest"] = streamtest::base64(quarn::json::dump(manifest));
    return quarn::json::dump(info);
}

class VelmoEngineEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Closing kept-alive connections first makes this test's requests open new connections to
        // this test's loopback servers.
        quarn::HttpClient::globalCloseAllKeepalive();
        // Clock and event host are set before connect, so every event queued in the test takes its
        // time from the clock and goes to the loopback server.
        engine->setClock(clock);
        engine->setEventHost(events.host());
        engine->connect(player, delegate);
    }
    // Held or stalled replies are released before disconnect. The disconnect test shows that
    // disconnect posts pending events, and a held reply would leave it waiting.
    void TearDown() override {
        service.release();
        events.release();
        // Tests that already disconnected clear this flag, so the engine is not disconnected
        // twice.
        if (connected) {
            engine->disconnect();
        }
    }

    quarn::ContentServerInfo serverInfo() {
        quarn::ContentServerInfo info;
        info.serverUrl = service.serverUrl();
        info.authInfo.headerAuth = "Bearer subject";
        info.authInfo.oauthServerInfo.serverUrl = service.oauthUrl();
        info.authInfo.oauthServerInfo.authInfo.oauthParameters.accessToken = kAppAccessToken;
        // The events carry this credential as the user id (42) and the OAuth access token as
        // user.accessToken. The first test checks both on every event.
        info.sessionCredential = "42";
        return info;
    }
    /// Prepares `mediaId` as item `seq` and waits until the player has it.
    void prepare(uint32_t seq, const std::string& mediaId, bool implicit = false) {
        // The bare "" and {} arguments are left empty in every test. The implicit flag decides
        // whether streaming_session_start says IMPLICIT or EXPLICIT. The delegate record pairs the
        // sequence number with the CDN URL that the fake handed out.
        ASSERT_EQ(engine->prepare(seq, serverInfo(), mediaId, 0, implicit, "", {}), status_t::kSuccess);
        ASSERT_TRUE(delegate->waitFor("prepared " + std::to_string(seq) + " " + cdn(mediaId)));
    }
    // Sets an absolute time, not a step. For example, at(1500) after at(1000) moves the clock by
    // 500 ms, not 1500.
    void at(uint64_t offset) { clock->set(kT0 + offset); }
    /// A report from the player's own thread.
    void progress(int64_t position) {
        // The duration of 300000 stays fixed. Only the position matters to the expectations, and
        // it feeds the asset positions of the actions and stalls.
        player->report([position](Delegate& d) { d.onProgressUpdated(position, 300000); });
    }
    void status(PlayerState state) {
        player->report([state](Delegate& d) { d.onStatusUpdated(state, {}); });
    }
    /// Waits until every event queued so far has been delivered.
    bool allDelivered() {
        // Returns false if waitUntil gives up before the pending count reaches zero. Callers wrap
        // it in ASSERT so that later checks do not read a half-delivered state.
        return waitUntil([this] { return engine->pendingEventCount() == 0; });
    }
    /// The events of every batch received, in order.
    std::vector<Json> sentEvents() {
        std::vector<Json> out;
        // Posts are walked in the order the server received them. An index into the result
        // therefore counts events across batches, so the first batch's two events are entries 0
        // and 1.
        for (const auto& post : events.posts()) {
            for (const auto& event : post.batch.at("events")) {
                out.push_back(event);
            }
        }
        return out;
    }
    /// The names of the events of post `index`.
    std::vector<std::string> namesOf(size_t index) {
        std::vector<std::string> out;
        const auto posts = events.posts();
        for (const auto& event : posts.at(index).batch.at("events")) {
            out.push_back(event.at("name").get<std::string>());
        }
        return out;
    }
    /// The payload of the last event named `name` received.
    Json lastPayload(const std::string& name) {
        // Later matches overwrite earlier ones, so the last such event wins. If no event matches,
        // a default-constructed Json is returned, and a following .at() makes the test fail.
        Json found;
        for (const auto& event : sentEvents()) {
            if (event.at("name") == name) {
                found = event.at("payload");
            }
        }
        return found;
    }
    /// The session id that the playback information request for `mediaId` carried.
    std::string sessionIdOfRequest(const std::string& mediaId) {
        // Only the first recorded request for the media id is read. An empty string means either
        // no request or a request without the session header.
        for (const auto& request : service.seen()) {
            if (request.mediaId == mediaId) {
                auto header = request.headers.find("x-velmo-streamingsessionid");
                return header == request.headers.end() ? "" : header->second;
            }
        }
        return "";
    }

    // Declared first, so the log capture is built before the servers and the engine and destroyed
    // after them.
    testsupport::LogCapture log;
    streamtest::FakeStreamingService service;
    EventsServer events;
    std::shared_ptr<testsupport::SetClock> clock = std::make_shared<testsupport::SetClock>(kT0);
    std::shared_ptr<testsupport::ScriptedPlayer> player = std::make_shared<testsupport::ScriptedPlayer>();
    std::shared_ptr<testsupport::RecordingDelegate> delegate = std::make_shared<testsupport::RecordingDelegate>();
    // Declared last, so the engine is destroyed first, before the player, the clock and the
    // servers it was wired to.
    std::shared_ptr<quarn::PlaybackEngineVelmo> engine =
        std::make_shared<quarn::PlaybackEngineVelmo>("velmo-client", "Test Speaker");
    bool connected = true;
};

// Builds an expected play-log action. The position is in seconds and the timestamp is kT0 plus the
// offset.
Json action(const char* type, double position, uint64_t offset) {
    return {{"actionType", type}, {"assetPosition", position}, {"timestamp", kT0 + offset}};
}

// Builds an expected stall entry. Both timestamps are offsets from kT0, and the position is in
// seconds: 1200 ms of progress gives 1.2.
Json stall(const char* reason, double position, uint64_t start, uint64_t end) {
    return {
        {"reason", reason}, {"assetPosition", position}, {"startTimestamp", kT0 + start}, {"endTimestamp", kT0 + end}};
}

TEST_F(VelmoEngineEventsTest, OneItemFromPrepareToCompletion) {
    prepare(1, "t1");
    at(100);
    // A seek before play changes no action. It only makes the play log's startAssetPosition 30.0.
    ASSERT_EQ(engine->seekTo(30000), status_t::kSuccess);  // before the start: only the start position
    at(1000);
    // The play at 1000 is the item's ideal start, and the play log's start.
    ASSERT_EQ(engine->play(false), status_t::kSuccess);  // the player reports PLAYING
    progress(30000);
    at(5000);
    // The PAUSED state is a send point, so the session start and fetch queued at prepare (ts kT0)
    // go out as the first batch.
    ASSERT_EQ(engine->pause(), status_t::kSuccess);  // the player reports PAUSED: a batch
    ASSERT_TRUE(events.waitForPosts(1));
    ASSERT_TRUE(allDelivered());
    EXPECT_EQ(namesOf(0), (std::vector<std::string>{"streaming_session_start", "playback_info_fetch"}));

    at(6000);
    ASSERT_EQ(engine->play(false), status_t::kSuccess);  // a resume
    at(7000);
    // The seek at 7000 closes the play span at 35.0 (34 plus 1 s of playing since 6000) and opens
    // a new one at 1.0.
    ASSERT_EQ(engine->seekTo(1000), status_t::kSuccess);
    progress(1000);
    // The buffering starts 1500 ms after the seek and ends at 9000, which gives a SEEK stall at
    // 1.2 s from 8500 to 9000. The first PLAYING after it, at 9000, is the actualStartTimestamp.
    at(8500);  // buffering 1500 ms after the seek: a seek stall
    progress(1200);
    status(PlayerState::BUFFERING);
    at(9000);  // playing again at 1200 ms: still the start
    status(PlayerState::PLAYING);
    at(10000);
    ASSERT_EQ(engine->seekTo(2000), status_t::kSuccess);
    // The buffering starts 2500 ms after the seek at 10000, which makes an UNEXPECTED stall at 2.5
    // s from 12500 to 13000. The actual start stays at 9000.
    at(12500);  // 2500 ms after the seek: unexpected
    progress(2500);
    status(PlayerState::BUFFERING);
    at(13000);  // playing again at 2500 ms: the start stays
    status(PlayerState::PLAYING);
    at(20000);
    // Completion is the second send point. It queues session end, statistics and session at 20000
    // and uploads them.
    player->report([](Delegate& d) { d.onPlaybackCompleted(false); });
    ASSERT_TRUE(delegate->waitFor("completed 1 0"));
    ASSERT_TRUE(events.waitForPosts(2));
    ASSERT_TRUE(allDelivered());
    ASSERT_EQ(events.posts().size(), 2u);
    EXPECT_EQ(namesOf(1),
              (std::vector<std::string>{"streaming_session_end", "playback_statistics", "playback_session"}));

    const auto sent = sentEvents();
    ASSERT_EQ(sent.size(), 5u);
    const std::string sessionId = sessionIdOfRequest("t1");
    EXPECT_EQ(sessionId.size(), 36u);
    // The queue times per event: start and fetch at prepare, the three end events at completion.
    const std::vector<uint64_t> queuedAt = {0, 0, 20000, 20000, 20000};
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(sent[i].dump());
        EXPECT_EQ(sent[i].at("ts"), kT0 + queuedAt[i]);
        const Json& payload = sent[i].at("payload");
        // The session-start and fetch payloads carry the id as streamingSessionId, the play log as
        // playbackSessionId. Every event must match the header that the info request sent.
        EXPECT_EQ(
            payload.contains("streamingSessionId") ? payload.at("streamingSessionId") : payload.at("playbackSessionId"),
            sessionId);
        EXPECT_EQ(sent[i].at("user").at("accessToken"), kAppAccessToken);
        EXPECT_EQ(sent[i].at("user").at("id"), 42u);
    }
    EXPECT_EQ(sent[0].at("payload").at("startReason"), "EXPLICIT");
    EXPECT_EQ(sent[0].at("payload").at("timestamp"), kT0);
    const Json& fetch = sent[1].at("payload");
    EXPECT_EQ(fetch.at("startTimestamp"), kT0);
    EXPECT_EQ(fetch.at("endTimestamp"), kT0);
    EXPECT_EQ(fetch.at("endReason"), "COMPLETE");
    EXPECT_TRUE(fetch.at("errorMessage").is_null());
    EXPECT_EQ(sent[2].at("payload").at("timestamp"), kT0 + 20000);

    const Json& statistics = sent[3].at("payload");
    // The ideal start is the play at 1000, not the prepare at 0. The actual start waits for the
    // PLAYING that followed the seek stall.
    EXPECT_EQ(statistics.at("idealStartTimestamp"), kT0 + 1000);
    EXPECT_EQ(statistics.at("actualStartTimestamp"), kT0 + 9000);
    EXPECT_EQ(statistics.at("endTimestamp"), kT0 + 20000);
    EXPECT_EQ(statistics.at("endReason"), "COMPLETE");
    // "123" is the trackId of the fake's default info. The gapless test shows a scripted 456
    // taking its place.
    EXPECT_EQ(statistics.at("actualProductId"), "123");
    EXPECT_EQ(statistics.at("actualQuality"), "HI");
    EXPECT_EQ(statistics.at("cdm"), "NONE");
    EXPECT_EQ(statistics.at("stalls"),
              Json::array({stall("SEEK", 1.2, 8500, 9000), stall("UNEXPECTED", 2.5, 12500, 13000)}));

    const Json& playLog = sent[4].at("payload");
    EXPECT_EQ(playLog.at("startTimestamp"), kT0 + 1000);
    EXPECT_EQ(playLog.at("startAssetPosition"), 30.0);
    EXPECT_EQ(playLog.at("endTimestamp"), kT0 + 20000);
    EXPECT_EQ(playLog.at("endAssetPosition"), 9.5);  // 2500 ms plus 7 s of playing
    EXPECT_EQ(playLog.at("actualProductId"), "123");
    EXPECT_EQ(playLog.at("requestedProductId"), "t1");
    // Each pause or seek closes a span and opens a new one. For example, the seek at 10000 stops
    // at 2.2 (1.2 + 1 s since 9000) and restarts at 2.0.
    EXPECT_EQ(playLog.at("actions"),
              Json::array({action("PLAYBACK_STOP", 34.0, 5000), action("PLAYBACK_START", 34.0, 6000),
                           action("PLAYBACK_STOP", 35.0, 7000), action("PLAYBACK_START", 1.0, 7000),
                           action("PLAYBACK_STOP", 2.2, 10000), action("PLAYBACK_START", 2.0, 10000)}));
}

TEST_F(VelmoEngineEventsTest, IdealStartOfAnItem) {
    struct Case {
        const char* name;
        bool implicit;
        bool autoPlay;
        uint64_t ideal;  // offset from kT0
    };
    // Each case ends an earlier item at 1500, prepares at 2000 and plays at 3000. The expected
    // ideal start is the moment that the play mode selects.
    const Case cases[] = {
        {"play by hand: the play", false, false, 3000},
        {"play after preparing: the prepare", false, true, 2000},
        {"implicit: the end of the previous item", true, true, 1500},
    };
    uint32_t seq = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An item that ends at 1500 ms.
        at(0);
        // The earlier item is prepared at 0 with autoplay and completed at 1500. This gives the
        // implicit case a previous end to use as its ideal start.
        prepare(++seq, "before");
        ASSERT_EQ(engine->play(true), status_t::kSuccess);
        at(1500);
        player->report([](Delegate& d) { d.onPlaybackCompleted(false); });
        ASSERT_TRUE(allDelivered());  // so that the batches arrive in order
        at(2000);
        prepare(++seq, c.name, c.implicit);
        at(3000);
        // For an implicit item, the ideal start is the previous item's end at 1500.
        ASSERT_EQ(engine->play(c.autoPlay), status_t::kSuccess);
        at(4000);
        ASSERT_EQ(engine->stop(), status_t::kSuccess);
        ASSERT_TRUE(allDelivered());
        // Stop at 4000 is the send point for this case. lastPayload picks this case's batch
        // because the earlier batches were delivered first.
        EXPECT_EQ(lastPayload("playback_statistics").at("idealStartTimestamp"), kT0 + c.ideal);
        EXPECT_EQ(lastPayload("streaming_session_start").at("startReason"), c.implicit ? "IMPLICIT" : "EXPLICIT");
    }
}

TEST_F(VelmoEngineEventsTest, HowAnItemEnds) {
    struct Case {
        const char* name;
        bool play;
        bool playerError;
        const char* endReason;  // nullptr: nothing is sent
    };
    // stop is always at 1000, so a case that sends anything expects that time as the end of both
    // statistics and play log.
    const Case cases[] = {
        {"stop before play", false, false, nullptr},
        {"stop after play", true, false, "OTHER"},
        {"player error", true, true, "ERROR"},
    };
    uint32_t seq = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The count taken before each case lets the wait target exactly one new post. The pending
        // start and fetch left by the first case ride along in that post.
        const size_t postsBefore = events.posts().size();
        at(0);
        prepare(++seq, "item");
        if (c.play) {
            ASSERT_EQ(engine->play(false), status_t::kSuccess);
        }
        if (c.playerError) {
            // The error goes through the player's thread before the stop. The stop at 1000 still
            // sets the end time, and the error only decides the reason.
            player->report([](Delegate& d) { d.onPlayerError({}); });
        }
        at(1000);
        ASSERT_EQ(engine->stop(), status_t::kSuccess);
        if (c.endReason == nullptr) {
            // The session start and the fetch wait; no upload was started.
            EXPECT_EQ(events.posts().size(), postsBefore);
            // Only the start and fetch are queued, because an item that never played has no end
            // events to queue.
            EXPECT_EQ(engine->pendingEventCount(), 2u);
            continue;
        }
        ASSERT_TRUE(events.waitForPosts(postsBefore + 1));
        ASSERT_TRUE(allDelivered());
        const Json statistics = lastPayload("playback_statistics");
        EXPECT_EQ(statistics.at("endReason"), c.endReason);
        EXPECT_EQ(statistics.at("endTimestamp"), kT0 + 1000);
        EXPECT_EQ(lastPayload("playback_session").at("endTimestamp"), kT0 + 1000);
    }
}

// An item prepared by media id that never started reports no play: neither
// a URL item prepared after it (with or without a stop between) nor that
// item's stop sends its session end, statistics or play log.
TEST_F(VelmoEngineEventsTest, AnItemThatNeverStartedReportsNoPlay) {
    const struct {
        const char* name;
        bool stopFirst;
    } cases[] = {{"a URL item at once", false}, {"stopped, then a URL item", true}};
    uint32_t seq = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Events from earlier cases stay in the server's list, so only those after this index are
        // checked.
        const size_t before = sentEvents().size();
        prepare(++seq, "never");
        if (c.stopFirst) {
            ASSERT_EQ(engine->stop(), status_t::kSuccess);
        }
        // The two-argument prepare takes a bare URL with no content server. The play and stop that
        // follow belong to this URL item.
        ASSERT_EQ(engine->prepare(++seq, "https://cdn.example/by-url.flac"), status_t::kSuccess);
        ASSERT_EQ(engine->play(false), status_t::kSuccess);
        ASSERT_EQ(engine->stop(), status_t::kSuccess);  // a send point
        ASSERT_TRUE(allDelivered());
        std::vector<std::string> names;
        const auto sent = sentEvents();
        for (size_t i = before; i < sent.size(); ++i) {
            names.push_back(sent[i].at("name").get<std::string>());
        }
        // Both cases give the same list: the never-started item's start and fetch, flushed by the
        // URL item's stop, and nothing of its own.
        EXPECT_EQ(names, (std::vector<std::string>{"streaming_session_start", "playback_info_fetch"}));
    }
}

// An item played by its URL (no content server) is a normal path: playing,
// pausing and seeking it, and a URL item that follows another gaplessly,
// report nothing and log no assertion.
TEST_F(VelmoEngineEventsTest, UrlItemsPlayWithoutEventsOrAssertions) {
    const struct {
        const char* name;
        bool reportedFirst;  // the first item by media id, the next by URL
    } cases[] = {{"URL items only", false}, {"a URL item after a reported one", true}};
    uint32_t seq = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = sentEvents().size();
        ++seq;
        if (c.reportedFirst) {
            // In the reported case the first item goes through the content server, so its own five
            // events are expected once it ends.
            prepare(seq, "reported");
        } else {
            ASSERT_EQ(engine->prepare(seq, "https://cdn.example/first.flac"), status_t::kSuccess);
        }
        ASSERT_EQ(engine->play(false), status_t::kSuccess);
        status(PlayerState::PLAYING);
        if (!c.reportedFirst) {
            ASSERT_EQ(engine->pause(), status_t::kSuccess);
            ASSERT_EQ(engine->seekTo(1000), status_t::kSuccess);
            ASSERT_EQ(engine->play(false), status_t::kSuccess);
        }
        // The next item is a URL given under the same sequence number. The completion with true
        // then moves playback onto it.
        ASSERT_EQ(engine->prepareNext(seq, "https://cdn.example/next.flac"), status_t::kSuccess);
        player->report([](Delegate& d) { d.onPlaybackCompleted(true); });
        // The trailing 1 is the delegate's record of a completion reported with true.
        ASSERT_TRUE(delegate->waitFor("completed " + std::to_string(seq) + " 1"));
        ASSERT_EQ(engine->pause(), status_t::kSuccess);
        ASSERT_EQ(engine->seekTo(2000), status_t::kSuccess);
        ASSERT_EQ(engine->play(false), status_t::kSuccess);
        ASSERT_EQ(engine->stop(), status_t::kSuccess);
        ASSERT_TRUE(allDelivered());
        // Any record at critical level or above fails the case, and the message is shown.
        for (const auto& record : log.records()) {
            EXPECT_LT(record.level, spdlog::level::critical) << record.message;
        }
        std::vector<std::string> names;
        const auto sent = sentEvents();
        for (size_t i = before; i < sent.size(); ++i) {
            names.push_back(sent[i].at("name").get<std::string>());
        }
        if (c.reportedFirst) {
            // The reported item's own events, once it has ended; nothing of the URL item.
            EXPECT_EQ(names.size(), 5u);
        } else {
            EXPECT_TRUE(names.empty());
        }
    }
}

TEST_F(VelmoEngineEventsTest, GaplessPromotionGivesTheNextItemItsOwnSession) {
    prepare(1, "first");
    ASSERT_EQ(engine->play(true), status_t::kSuccess);
    // The next fetch is answered with track 456 at once, because the third field is false (the
    // cancel test uses true to stall a reply).
    service.scriptInfo({{200, infoWithTrack(456, "second"), false}});
    at(1000);
    ASSERT_EQ(engine->prepareNext(1, serverInfo(), "second", 0, "", {}), status_t::kSuccess);
    ASSERT_TRUE(delegate->waitFor("preparedNext 1 " + cdn("second")));
    at(5000);
    player->report([](Delegate& d) { d.onPlaybackCompleted(true); });
    // The gapless completion at 5000 ends the first item and starts the second. The first batch
    // follows.
    ASSERT_TRUE(events.waitForPosts(1));
    at(8000);
    // The stop at 8000 ends the second item with reason OTHER and sends its end events.
    ASSERT_EQ(engine->stop(), status_t::kSuccess);
    ASSERT_TRUE(events.waitForPosts(2));
    ASSERT_TRUE(allDelivered());

    const std::string first = sessionIdOfRequest("first");
    const std::string second = sessionIdOfRequest("second");
    // The second item's session id is a 36-character UUID string, distinct from the first, so the
    // promotion opened a new session.
    ASSERT_EQ(second.size(), 36u);
    EXPECT_NE(first, second);
    // The first batch: the first item's five events and the second item's
    // session start and fetch.
    size_t ofSecond = 0;
    for (const auto& event : sentEvents()) {
        const Json& payload = event.at("payload");
        const Json& id =
            payload.contains("streamingSessionId") ? payload.at("streamingSessionId") : payload.at("playbackSessionId");
        ofSecond += id == second ? 1 : 0;
        if (id == second && event.at("name") == "streaming_session_start") {
            EXPECT_EQ(payload.at("startReason"), "IMPLICIT");
        }
    }
    // Five events carry the second id: its start and fetch from the first batch, and its session
    // end, statistics and play log from the second.
    EXPECT_EQ(ofSecond, 5u);
    const Json statistics = lastPayload("playback_statistics");
    EXPECT_EQ(statistics.at("streamingSessionId"), second);
    // Both starts are the promotion time at 5000, not the prepareNext at 1000.
    EXPECT_EQ(statistics.at("idealStartTimestamp"), kT0 + 5000);
    EXPECT_EQ(statistics.at("actualStartTimestamp"), kT0 + 5000);
    EXPECT_EQ(statistics.at("endReason"), "OTHER");
    EXPECT_EQ(statistics.at("actualProductId"), "456");
    const Json playLog = lastPayload("playback_session");
    EXPECT_EQ(playLog.at("startTimestamp"), kT0 + 5000);
    EXPECT_EQ(playLog.at("endTimestamp"), kT0 + 8000);
    EXPECT_EQ(playLog.at("actualProductId"), "456");
}

// The reply for a withdrawn next item never lands on the playing item, also
// when the withdrawal came with an outdated number and the request went on.
TEST_F(VelmoEngineEventsTest, CancelNextDuringTheNextFetchLeavesThePlayingItemAlone) {
    struct Case {
        const char* name;
        uint32_t cancelSeq;
    };
    // The outdated number first: the fake holds only its first stalled reply.
    const Case cases[] = {{"outdated number", 7}, {"current number", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.clearSeen();
        delegate->clear();
        prepare(1, "playing");
        ASSERT_EQ(engine->play(true), status_t::kSuccess);
        const int stalledBefore = service.stalled();
        // A next-item request counts as finished when the log shows either its end or its discard.
        // Either one suffices, because the cases differ in which is expected.
        auto finished = [this] { return log.find("url fetch end").size() + log.find("url fetch discard").size(); };
        const size_t finishedBefore = finished();
        // true stalls this reply in the fake until release, which the stalled count below detects.
        service.scriptInfo({{200, infoWithTrack(456, "next"), true}});
        ASSERT_EQ(engine->prepareNext(1, serverInfo(), "next", 0, "", {}), status_t::kSuccess);
        // Cancelling only after the request is held at the fake makes the reply arrive after the
        // withdrawal.
        ASSERT_TRUE(waitUntil([&] { return service.stalled() == stalledBefore + 1; }));
        engine->cancelNext(c.cancelSeq);
        service.release();
        ASSERT_TRUE(waitUntil([&] { return finished() > finishedBefore; }));  // the next item's request is over
        ASSERT_EQ(engine->stop(), status_t::kSuccess);
        ASSERT_TRUE(allDelivered());
        // Both payloads keep the playing item's 123, so the next item's 456 reply was not applied
        // to it.
        EXPECT_EQ(lastPayload("playback_statistics").at("actualProductId"), "123");
        EXPECT_EQ(lastPayload("playback_session").at("actualProductId"), "123");
    }
}

TEST_F(VelmoEngineEventsTest, AFailedBatchIsSentAgainWithNewUuids) {
    // Only the first post gets a server error. Later posts are answered normally.
    events.script({EventsServer::kServerError});
    prepare(1, "t1");
    ASSERT_EQ(engine->play(false), status_t::kSuccess);
    ASSERT_EQ(engine->pause(), status_t::kSuccess);
    ASSERT_TRUE(log.waitFor("Received velmo event response: "));
    // The response log line carries the status code between commas, so ", 500, " shows that the
    // failure reached the engine.
    EXPECT_NE(log.find("Received velmo event response: ").at(0).message.find(", 500, "), std::string::npos);
    // The two events of the failed batch stay pending rather than being dropped.
    EXPECT_EQ(engine->pendingEventCount(), 2u);
    ASSERT_EQ(engine->stop(), status_t::kSuccess);
    ASSERT_TRUE(events.waitForPosts(2));
    ASSERT_TRUE(allDelivered());

    const auto posts = events.posts();
    const Json& failed = posts[0].batch.at("events");
    const Json& again = posts[1].batch.at("events");
    ASSERT_EQ(failed.size(), 2u);
    // The resent batch carries the two failed events first, then the three end events queued at
    // stop.
    ASSERT_EQ(again.size(), 5u);
    EXPECT_NE(posts[0].batch.at("batchId"), posts[1].batch.at("batchId"));
    // Apart from uuid, each retried event equals its first attempt, including its original ts and
    // payload.
    for (size_t i = 0; i < failed.size(); ++i) {
        EXPECT_NE(failed[i].at("uuid"), again[i].at("uuid"));
        Json a = failed[i];
        Json b = again[i];
        a.erase("uuid");
        b.erase("uuid");
        EXPECT_EQ(a, b);
    }
}

TEST_F(VelmoEngineEventsTest, TwoOutstandingSendsBothSettle) {
    // The first post is held unanswered and the second answered, so two uploads are in flight at
    // once.
    events.script({EventsServer::kHold, EventsServer::kOk});
    prepare(1, "t1");
    ASSERT_EQ(engine->play(false), status_t::kSuccess);
    ASSERT_EQ(engine->pause(), status_t::kSuccess);  // the first upload is held
    ASSERT_TRUE(events.waitForHeld(1));
    ASSERT_EQ(engine->play(false), status_t::kSuccess);
    ASSERT_EQ(engine->stop(), status_t::kSuccess);  // the second is answered
    ASSERT_TRUE(events.waitForPosts(2));
    ASSERT_TRUE(log.waitForCount("Received velmo event response: ", 1));
    // Only the second upload's response has arrived, so the count shows that the held batch's
    // start and fetch stay pending.
    EXPECT_EQ(engine->pendingEventCount(), 2u);  // the held upload's
    events.release();
    ASSERT_TRUE(allDelivered());
    // The second batch has only the end events, so a held batch's events are not sent again in the
    // next one.
    EXPECT_EQ(namesOf(1),
              (std::vector<std::string>{"streaming_session_end", "playback_statistics", "playback_session"}));
}

// Uploads held by an event host that does not answer leave the stream URL
// requests their workers: the next item's request reaches the content server
// long before the uploads' time-out.
TEST_F(VelmoEngineEventsTest, StalledUploadsDoNotHoldUpTheNextItem) {
    // Both uploads are held, which occupies two requests to the event host while the next prepare
    // runs.
    events.script({EventsServer::kHold, EventsServer::kHold});
    prepare(1, "t1");
    ASSERT_EQ(engine->play(false), status_t::kSuccess);
    ASSERT_EQ(engine->pause(), status_t::kSuccess);  // the player reports PAUSED: an upload
    ASSERT_EQ(engine->play(false), status_t::kSuccess);
    player->report([](Delegate& d) { d.onPlaybackCompleted(false); });  // the item's end: another
    ASSERT_TRUE(events.waitForHeld(2));
    // The implicit prepare of t2 must reach the fake while both uploads are still held.
    ASSERT_EQ(engine->prepare(2, serverInfo(), "t2", 0, true, "", {}), status_t::kSuccess);
    // Three seconds bounds the wait for the t2 request, so the check fails if the request waits on
    // the held uploads.
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const auto& request : service.seen()) {
                if (request.mediaId == "t2") {
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(3)));
    EXPECT_TRUE(delegate->waitFor("prepared 2 " + cdn("t2")));
    // After release both held uploads are answered, which the two response log lines confirm.
    events.release();
    EXPECT_TRUE(log.waitForCount("Received velmo event response: ", 2));
}

TEST_F(VelmoEngineEventsTest, DisconnectDeliversWhatWasPending) {
    prepare(1, "t1");
    // A stop before play queues no end events and starts no upload, so the start and fetch stay
    // pending.
    ASSERT_EQ(engine->stop(), status_t::kSuccess);
    ASSERT_EQ(engine->pendingEventCount(), 2u);
    EXPECT_TRUE(events.posts().empty());
    engine->disconnect();
    connected = false;
    // The count is read with no wait, so disconnect has already posted the pending batch when it
    // returns.
    ASSERT_EQ(events.posts().size(), 1u);
    EXPECT_EQ(namesOf(0), (std::vector<std::string>{"streaming_session_start", "playback_info_fetch"}));
    EXPECT_EQ(engine->pendingEventCount(), 0u);
    EXPECT_FALSE(log.contains("undelivered"));
}

TEST_F(VelmoEngineEventsTest, WithoutAnEventHostPendingIsEmptyAfterEachSendPoint) {
    // An empty host turns reporting off. Send points then leave nothing pending and nothing is
    // posted.
    engine->setEventHost("");
    prepare(1, "t1");
    ASSERT_EQ(engine->play(false), status_t::kSuccess);
    ASSERT_EQ(engine->pause(), status_t::kSuccess);
    EXPECT_EQ(engine->pendingEventCount(), 0u);
    ASSERT_EQ(engine->play(false), status_t::kSuccess);
    player->report([](Delegate& d) { d.onPlaybackCompleted(false); });
    EXPECT_EQ(engine->pendingEventCount(), 0u);
    prepare(2, "t2");
    ASSERT_EQ(engine->play(false), status_t::kSuccess);
    ASSERT_EQ(engine->stop(), status_t::kSuccess);
    EXPECT_EQ(engine->pendingEventCount(), 0u);
    engine->disconnect();
    connected = false;
    EXPECT_TRUE(events.posts().empty());
    // The off state is logged once for the whole test, not at each send point.
    EXPECT_EQ(log.find("event reporting off").size(), 1u);
}

}  // namespace
