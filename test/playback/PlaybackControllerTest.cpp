// The "playback" service on the real bus, with probe services in place of
// "clientcomm", "speaker", "queue" and "session", the real generic engine
// and a scripted media player.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/ServiceManager.h"
#include "playback/EventsServer.h"
#include "playback/FakeStreamingService.h"
#include "playback/PlaybackControllerImpl.h"
#include "playback/PlaybackEngineVelmo.h"
#include "playback/PlaybackMessages.h"
#include "playback/ProbeService.h"
#include "playback/ScriptedPlayer.h"
#include "speaker/SpeakerMessages.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

namespace {

using quarn::Json;
using quarn::PlayerState;
using testsupport::ProbeService;
using testsupport::ScriptedPlayer;
using Messages = std::vector<ProbeService::Message>;

// Every packet for the apps or the speaker travels under this one message id, so each expected
// message below pairs it with the packet's JSON.
constexpr uint32_t kSendPacket = quarn::kMsgCommonSendPacket;
constexpr uint32_t kSessionState = quarn::kMsgCommonNotifySessionState;
// Message ids the queue probe is expected to receive from playback; a changed id in the service
// must be mirrored here, or every expectation on the queue probe fails.
constexpr uint32_t kQueueNext = 0x00040106;
constexpr uint32_t kQueueMediaEnded = 0x00040202;
constexpr uint32_t kQueueRequestNext = 0x00040203;
constexpr uint32_t kQueueTokenExpired = 0x00040204;
// Default socket of app requests: results of requests from it go to clientcomm, while the row that
// sends with socket 0 expects its result on the speaker probe instead.
constexpr int kAppSocket = 7;

Json mediaInfo(int n) {
    return {{"mediaId", "m" + std::to_string(n)},
            {"srcUrl", "http://127.0.0.1/" + std::to_string(n) + ".mp3"},
            {"metadata", {{"title", "Track " + std::to_string(n)}, {"duration", 180000}}}};
}
// Has to match the "srcUrl" of mediaInfo(n), because the scripted player records each prepare as
// "prepare <url>".
std::string urlOf(int n) {
    return "http://127.0.0.1/" + std::to_string(n) + ".mp3";
}

// The extra fields come first and "command" and "requestId" overwrite any of the same name; e.g.
// appRequest("seek", 2, {{"position", 5000}}) gives {"socketId": 7, "packet": {"position": 5000,
// "command": "seek", "requestId": 2}}.
Json appRequest(const char* command, int requestId, Json extra = Json::object(), int socketId = kAppSocket) {
    Json packet = std::move(extra);
    packet["command"] = command;
    packet["requestId"] = requestId;
    return {{"socketId", socketId}, {"packet", packet}};
}

// The reply the service sends to a request; resultCode 0 is success, and the other codes the rows
// expect are used as they stand. The socketId has to be the request's for the messages to compare
// equal.
ProbeService::Message result(int requestId, int code, int socketId = kAppSocket) {
    return {kSendPacket,
            {{"packet", {{"command", "notifyRequestResult"}, {"requestId", requestId}, {"resultCode", code}}},
             {"socketId", socketId}}};
}
// Unlike result, a status packet carries no socketId; duration and progress are in milliseconds as
// mediaInfo and the seeks use them.
ProbeService::Message status(const char* state, int progress, int duration) {
    return {kSendPacket,
            {{"packet",
              {{"command", "notifyPlayerStatusChanged"},
               {"duration", duration},
               {"playerState", state},
               {"progress", progress}}}}};
}
// Expected when a media becomes current, with the mediaInfo echoed as it was sent.
ProbeService::Message mediaChanged(const Json& media) {
    return {kSendPacket, {{"packet", {{"command", "notifyMediaChanged"}, {"mediaInfo", media}}}}};
}
// "details" is added only when given, so playbackError(1301) matches only a packet that has no
// "details" key at all.
ProbeService::Message playbackError(int code, Json details = nullptr) {
    Json packet = {{"command", "notifyPlaybackError"}, {"errorCode", code}};
    if (!details.is_null()) {
        packet["details"] = details;
    }
    return {kSendPacket, {{"packet", packet}}};
}

std::string describe(const quarn::MetadataImage& image) {
    return image.url + " " + std::to_string(image.width) + "x" + std::to_string(image.height);
}
std::string describe(const quarn::Metadata& m) {
    std::string artists;
    for (const auto& artist : m.artists) {
        artists += (artists.empty() ? "" : ",") + artist;
    }
    return m.title + "|" + artists + "|" + m.albumTitle + "|" + std::to_string(m.duration) + "|" + describe(m.low) +
           "|" + describe(m.medium) + "|" + describe(m.high);
}

/// A generic engine that records what the service hands to each preparation
/// by media id (one line per call) and prepares the player with
/// "https://cdn.example/<media id>" by the URL forms.
class RecordingEngine : public quarn::PlaybackEngineGeneric {
public:
    using PlaybackEngineGeneric::prepare;
    using PlaybackEngineGeneric::prepareNext;

    // Records the call before delegating, so the test sees what the service handed over even when
    // the generic preparation that follows fails.
    quarn::status_t prepare(uint32_t seq, const quarn::ContentServerInfo& server, const std::string& mediaId,
                            uint32_t mediaType, bool implicit, const std::string& properties,
                            const quarn::Metadata& metadata) override {
        // One line per call in a fixed field order; the tests compare whole lines, so a new field
        // here changes every expected line.
        add("prepare " + std::to_string(seq) + " " + mediaId + " type=" + std::to_string(mediaType) +
            " implicit=" + (implicit ? "1" : "0") + " props=" + properties + " user=" + server.sessionCredential +
            " server=" + server.serverUrl + " meta=" + describe(metadata));
        // The server information is not used past the record: the base engine is prepared with a
        // URL built from the media id alone.
        return PlaybackEngineGeneric::prepare(seq, "https://cdn.example/" + mediaId);
    }
    // As prepare, less the implicit flag, which the service does not pass to a next media.
    quarn::status_t prepareNext(uint32_t seq, const quarn::ContentServerInfo& server, const std::string& mediaId,
                                uint32_t mediaType, const std::string& properties,
                                const quarn::Metadata& metadata) override {
        // Same layout as the prepare line, starting with "prepareNext" and lacking "implicit=", so
        // expected lines of the two calls cannot be confused.
        add("prepareNext " + std::to_string(seq) + " " + mediaId + " type=" + std::to_string(mediaType) +
            " props=" + properties + " user=" + server.sessionCredential + " server=" + server.serverUrl +
            " meta=" + describe(metadata));
        return PlaybackEngineGeneric::prepareNext(seq, "https://cdn.example/" + mediaId);
    }
    // Returns a copy under the lock, because the service calls the engine on its own thread while
    // the test thread reads.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    // Appends under the same lock that calls() takes.
    void add(std::string call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Used only in failure output: one indented line per message, with its id in decimal and then the
// JSON.
std::string describe(const Messages& messages) {
    std::string out;
    for (const auto& m : messages) {
        out += "  " + std::to_string(m.first) + " " + m.second.dump() + "\n";
    }
    return out;
}

// The members build the services; SetUp puts them on the bus. The table test replaces manager,
// player and playback and runs SetUp and TearDown again for each row.
class PlaybackControllerTest : public ::testing::Test {
protected:
    // The four probes are registered and started before playback, so each of them is on the bus by
    // the time playback starts.
    void SetUp() override {
        for (auto& probe : {clientcomm, queue, session, speaker}) {
            manager->registerService(probe);
            probe->start();
        }
        manager->registerService(playback);
        playback->start();
    }
    // Finishes every service registered with the current manager; the table test also calls it
    // before it swaps in new services.
    void TearDown() override { manager->finishAll(); }

    // Every message to playback is sent with the session probe as its sender, the transport
    // commands included.
    void send(uint32_t id, const Json& data) { session->sendMessage("playback", id, data); }

    /// Every message sent so far, and what its handling posted and sent in
    /// turn, has been handled and recorded.
    void settle() {
        // Each round's query goes through playback's thread behind everything already queued, and
        // the probes then drain what they got. A further round catches what a handling posted to
        // itself or a reply sent in turn; three rounds are what the tests rely on.
        for (int round = 0; round < 3; ++round) {
            // The answer is empty and ignored; only the wait for the playback thread matters.
            playback->runQuery([] { return std::string(); });
            drainProbes();
        }
    }
    // Drains without clearing: the recorded messages stay until clearAll.
    void drainProbes() {
        for (auto& probe : {clientcomm, queue, session, speaker}) {
            probe->drain();
        }
    }
    // Leaves the log, the service's state and the scripted player's settings as they are.
    void clearAll() {
        for (auto& probe : {clientcomm, queue, session, speaker}) {
            probe->clear();
        }
        player->clearCalls();
    }

    // State 2 with app information starts a session. The appId chooses the engine: "velmo" uses
    // the registered engine, other ids the default one, and the credential reaches the engine as
    // "user=".
    void startSession(const std::string& appId = "app", const std::string& credential = "cred") {
        send(kSessionState, {{"command", "notifySessionState"},
                             {"state", 2},
                             {"appInfo", {{"appId", appId}, {"appName", "App"}, {"sessionCredential", credential}}}});
    }
    // Always a new queue and not implicit; position is the start position in milliseconds, and a
    // negative one counts as 0.
    void setMedia(uint32_t seq, const Json& media, int64_t position = 0) {
        send(quarn::kMsgPlaybackSetMedia, {{"newQueue", true},
                                           {"mediaSeqNo", seq},
                                           {"mediaInfo", media},
                                           {"position", position},
                                           {"implicit", false}});
    }
    /// IDLE, then media 1 (start position 3000) prepared and paused.
    void toStarted() {
        // Without a session the service has no engine, and a set media is dropped.
        startSession();
        setMedia(1, mediaInfo(1), 3000);
        settle();
        // ASSERT stops the calling test at this point if the media was not prepared.
        ASSERT_EQ(stateName(), "STARTED");
    }

    // Runs the dump on playback's thread, so it reads the state between two handlings.
    std::string dump(const std::string& target) {
        return playback->runQuery([&] { return playback->dump(target); });
    }
    /// The word of the dump's state line.
    std::string stateName() {
        // E.g. "state               : NO_ENGINE \nserver_url ..." gives "NO_ENGINE": after the
        // first ": " up to the first " \n".
        const std::string text = dump("state");
        // find returns npos when there is no ": ", and npos + 2 wraps to 1, so a dump without a
        // state line does not yield an empty word.
        const auto start = text.find(": ") + 2;
        return text.substr(start, text.find(" \n") - start);
    }

    // On failure the message shows both lists, one message per line, with the probe's name.
    void expectMessages(ProbeService& probe, const Messages& expected) {
        const Messages actual = probe.messages();
        EXPECT_EQ(actual, expected) << probe.getName() << " got:\n"
                                    << describe(actual) << "expected:\n"
                                    << describe(expected);
    }

    // Members are destroyed in reverse order, so the capture goes last, after every service whose
    // threads still log.
    testsupport::LogCapture log;  // first: outlives every thread
    // Each service is held by a shared pointer, the form the manager registers.
    std::shared_ptr<quarn::ServiceManager> manager = std::make_shared<quarn::ServiceManager>();
    std::shared_ptr<ProbeService> clientcomm = std::make_shared<ProbeService>("clientcomm");
    std::shared_ptr<ProbeService> queue = std::make_shared<ProbeService>("queue");
    std::shared_ptr<ProbeService> session = std::make_shared<ProbeService>("session");
    std::shared_ptr<ProbeService> speaker = std::make_shared<ProbeService>("speaker");
    std::shared_ptr<ScriptedPlayer> player = std::make_shared<ScriptedPlayer>();
    // The controller takes the scripted player at construction; a new player therefore needs a new
    // controller, as the table test shows.
    std::shared_ptr<quarn::PlaybackControllerImpl> playback = std::make_shared<quarn::PlaybackControllerImpl>(player);
};

TEST_F(PlaybackControllerTest, TransportCommandsInEveryState) {
    enum Setup { kNoEngine, kIdle, kPreparing, kStarted, kCompleted, kStopped };
    // One request in one state: what clientcomm and the speaker must receive, the player calls it
    // makes and the state after it.
    struct Row {
        const char* name;
        Setup setup;
        uint32_t id;
        Json request;
        Messages toClientcomm;
        Messages toSpeaker;
        std::vector<std::string> playerCalls;
        const char* stateAfter;
    };
    // Rows run in order, and the log checks after the loop take lines from rows of every kind.
    const Row rows[] = {
        {"play without engine",
         kNoEngine,
         quarn::kMsgPlaybackPlay,
         appRequest("play", 1),
         {result(1, 1002)},
         {},
         {},
         "NO_ENGINE"},
        {"seek while idle",
         kIdle,
         quarn::kMsgPlaybackSeek,
         appRequest("seek", 2, {{"position", 5000}}),
         {result(2, 1002)},
         {},
         {},
         "IDLE"},
        {"stop while idle", kIdle, quarn::kMsgPlaybackStop, appRequest("stop", 3), {result(3, 1002)}, {}, {}, "IDLE"},
        {"play while preparing: buffering now, played once prepared",
         kPreparing,
         quarn::kMsgPlaybackPlay,
         appRequest("play", 4),
         {status("BUFFERING", 3000, 180000), result(4, 0)},
         {status("BUFFERING", 3000, 180000)},
         {"seekTo 3000", "play"},
         "STARTED"},
        {"seek while preparing replaces the start position",
         kPreparing,
         quarn::kMsgPlaybackSeek,
         appRequest("seek", 5, {{"position", 5000}}),
         {result(5, 0)},
         {},
         {"seekTo 5000", "pause"},
         "STARTED"},
        {"stop while preparing",
         kPreparing,
         quarn::kMsgPlaybackStop,
         appRequest("stop", 6),
         {status("IDLE", 0, 0), result(6, 0)},
         {status("IDLE", 0, 0)},
         {"stop"},
         "STOPPED"},
        {"play when started",
         kStarted,
         quarn::kMsgPlaybackPlay,
         appRequest("play", 7),
         {status("PLAYING", 3000, 180000), result(7, 0)},
         {status("PLAYING", 3000, 180000)},
         {"play"},
         "STARTED"},
        {"pause when already paused",
         kStarted,
         quarn::kMsgPlaybackPause,
         appRequest("pause", 8),
         {result(8, 0)},
         {},
         {},
         "STARTED"},
        {"negative seek position is 0",
         kStarted,
         quarn::kMsgPlaybackSeek,
         appRequest("seek", 9, {{"position", -10}}),
         {result(9, 0)},
         {},
         {"seekTo 0"},
         "STARTED"},
        {"stop when started",
         kStarted,
         quarn::kMsgPlaybackStop,
         appRequest("stop", 10),
         {status("IDLE", 0, 0), result(10, 0)},
         {status("IDLE", 0, 0)},
         {"stop"},
         "STOPPED"},
        {"controller play: result to the speaker only",
         kStarted,
         quarn::kMsgPlaybackPlay,
         appRequest("play", 11, Json::object(), 0),
         {status("PLAYING", 3000, 180000)},
         {status("PLAYING", 3000, 180000), result(11, 0, 0)},
         {"play"},
         "STARTED"},
        {"play when completed waits for a media",
         kCompleted,
         quarn::kMsgPlaybackPlay,
         appRequest("play", 12),
         {status("PAUSED", 3000, 180000), result(12, 0)},
         {status("PAUSED", 3000, 180000)},
         {},
         "COMPLETED"},
        {"seek when completed calls the engine",
         kCompleted,
         quarn::kMsgPlaybackSeek,
         appRequest("seek", 13, {{"position", 5000}}),
         {result(13, 0)},
         {},
         {"seekTo 5000"},
         "COMPLETED"},
        {"seek when stopped",
         kStopped,
         quarn::kMsgPlaybackSeek,
         appRequest("seek", 14, {{"position", 1}}),
         {result(14, 1002)},
         {},
         {},
         "STOPPED"},
        {"play when stopped",
         kStopped,
         quarn::kMsgPlaybackPlay,
         appRequest("play", 15),
         {status("IDLE", 0, 0), result(15, 0)},
         {status("IDLE", 0, 0)},
         {},
         "STOPPED"},
        {"stop when stopped",
         kStopped,
         quarn::kMsgPlaybackStop,
         appRequest("stop", 16),
         {result(16, 0)},
         {},
         {},
         "STOPPED"},
    };
    // Each row runs on services built anew, so no row sees the state, the messages or the player
    // calls of the one before.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The old services are finished before their pointers are replaced, which lets their
        // threads end while they are still reachable.
        TearDown();
        manager = std::make_shared<quarn::ServiceManager>();
        player = std::make_shared<ScriptedPlayer>();
        playback = std::make_shared<quarn::PlaybackControllerImpl>(player);
        // The same four probe objects go on the new manager; their recordings of the previous row
        // are cleared later by clearAll.
        SetUp();

        // kNoEngine rows never start a session, so the request reaches a service without an
        // engine.
        if (row.setup != kNoEngine) {
            startSession();
        }
        // Holds the playback thread inside the player's prepare, so the row's request waits in the
        // queue and is handled while preparing.
        if (row.setup == kPreparing) {
            settle();
            player->holdNext("prepare");
            setMedia(1, mediaInfo(1), 3000);
            // Only once the thread is held is the request certain to arrive during preparation.
            ASSERT_TRUE(player->waitHeld());
            drainProbes();
            clearAll();
            send(row.id, row.request);  // queued while the playback thread is held in prepare
            // Past this release, the prepare ends and the queued request is handled, and the final
            // settle waits for both.
            player->release();
        } else {
            // kStarted, kCompleted and kStopped all need media 1 prepared at start position 3000.
            if (row.setup >= kStarted) {
                setMedia(1, mediaInfo(1), 3000);
            }
            settle();
            if (row.setup == kCompleted) {
                // Completion without a next media, so the service ends up COMPLETED.
                player->report([](auto& d) { d.onPlaybackCompleted(false); });
            } else if (row.setup == kStopped) {
                // A stop with null data, without an app request, so no result packet is expected
                // for it.
                send(quarn::kMsgPlaybackStop, nullptr);
            }
            // The second settle takes in what the completion or the stop caused, before clearAll
            // wipes it.
            settle();
            clearAll();
            send(row.id, row.request);
        }
        // Needed in both branches, because the request is only queued by this point.
        settle();
        expectMessages(*clientcomm, row.toClientcomm);
        expectMessages(*speaker, row.toSpeaker);
        // No row of the table may make the service send to the queue.
        expectMessages(*queue, {});
        EXPECT_EQ(player->calls(), row.playerCalls);
        EXPECT_EQ(stateName(), row.stateAfter);
    }
    // The log is not cleared between rows, so these lines only have to come from some row of the
    // table.
    EXPECT_TRUE(log.contains("Illegal state:0"));
    EXPECT_TRUE(log.contains("Ignore play request because playback state is not STARTED. state_=2"));
    EXPECT_TRUE(log.contains("This message is old. state_=5, wait=0, recv=1"));  // 0x80401 after the stop
}

TEST_F(PlaybackControllerTest, SetMediaNotifiesAndPreparesAndASecondPlayChangesNothing) {
    startSession();
    settle();
    // The session start alone makes the player calls init and setDelegate.
    EXPECT_EQ(player->calls(), (std::vector<std::string>{"init", "setDelegate"}));
    clearAll();

    const Json media = mediaInfo(1);
    player->holdNext("prepare");
    // Start position -5 becomes 0, so no "seekTo" is expected in the player calls.
    setMedia(1, media, -5);  // a negative start position is 0: no seek
    ASSERT_TRUE(player->waitHeld());
    // Queued while the prepare is held, which makes it a play during preparation.
    send(quarn::kMsgPlaybackPlay, appRequest("play", 1));
    player->release();
    settle();
    // Set media: changed, then PAUSED (nothing asked yet); play: BUFFERING
    // while preparing; the player then plays (its report comes while
    // preparing and is not sent).
    expectMessages(*clientcomm,
                   {mediaChanged(media), status("PAUSED", 0, 180000), status("BUFFERING", 0, 180000), result(1, 0)});
    expectMessages(*speaker, {mediaChanged(media), status("PAUSED", 0, 180000), status("BUFFERING", 0, 180000)});
    // One prepare with the media's URL and one play; no pause, because the play came before
    // preparation ended.
    EXPECT_EQ(player->calls(), (std::vector<std::string>{"prepare " + urlOf(1), "play"}));
    ASSERT_EQ(stateName(), "STARTED");

    clearAll();
    send(quarn::kMsgPlaybackPlay, appRequest("play", 2));
    settle();
    expectMessages(*clientcomm, {result(2, 0)});
    EXPECT_TRUE(player->calls().empty());
    // The log line gives the service's state and player state as numbers, taken as they stand.
    EXPECT_TRUE(log.contains("Ignore play request because player state is already PLAYING. state_=3, playstate_=1"));

    // Progress from the player's thread: sent while started; an unknown
    // duration (-1) keeps the last one.
    clearAll();
    // Duration -1 keeps the last one, so the first status reports 180000 and the second reports
    // 200000.
    player->report([](auto& d) { d.onProgressUpdated(4000, -1); });
    player->report([](auto& d) { d.onProgressUpdated(5000, 200000); });
    // Only the probes are drained, without a settle round; the test relies on these reports being
    // sent from the reporting calls.
    drainProbes();
    expectMessages(*speaker, {status("PLAYING", 4000, 180000), status("PLAYING", 5000, 200000)});

    // A pause the player makes on its own is mirrored: a later pause command
    // has nothing to do.
    clearAll();
    // The player reports PAUSED on its own; the following pause command must then make no player
    // call.
    player->report([](auto& d) { d.onStatusUpdated(PlayerState::PAUSED, quarn::MediaInfo()); });
    send(quarn::kMsgPlaybackPause, appRequest("pause", 3));
    settle();
    // The mirrored pause goes out with progress 5000 and duration 200000 from the last report.
    expectMessages(*clientcomm, {status("PAUSED", 5000, 200000), result(3, 0)});
    EXPECT_TRUE(player->calls().empty());
}

TEST_F(PlaybackControllerTest, APreparedReportOvertakenByANewerMediaIsStale) {
    startSession();
    settle();
    player->holdNext("prepare");
    setMedia(1, mediaInfo(1));
    ASSERT_TRUE(player->waitHeld());
    // Media 2 takes the next number, so the prepared report of media 1 arrives after media 2 was
    // asked for.
    setMedia(2, mediaInfo(2));  // queued before the report of media 1
    player->release();
    settle();
    // "wait" is the number the service waits for and "recv" the number the message carries: 2 and
    // 1 here.
    EXPECT_TRUE(log.contains("This message is old. state_=2, wait=2, recv=1"));
    // Media 1 is stopped before media 2 is prepared; media 2 is then paused as the start position
    // asks.
    EXPECT_EQ(player->calls(), (std::vector<std::string>{"init", "setDelegate", "prepare " + urlOf(1), "stop",
                                                         "prepare " + urlOf(2), "pause"}));
    EXPECT_EQ(stateName(), "STARTED");
}

TEST_F(PlaybackControllerTest, CompletionWithAndWithoutAKeptNextMedia) {
    toStarted();
    const Json next = mediaInfo(2);
    // Numbered 1, the current media, so it is kept and the player gets prepareNext.
    send(quarn::kMsgPlaybackSetNextMedia, {{"mediaSeqNo", 1}, {"mediaInfo", next}, {"implicit", true}});
    send(quarn::kMsgPlaybackSetNextMedia, {{"mediaSeqNo", 7}, {"mediaInfo", mediaInfo(7)}});  // stale
    settle();
    // The second next media carries 7 while the service waits for 1, so it is dropped and only
    // logged.
    EXPECT_TRUE(log.contains("This message is old. state_=3, wait=1, recv=7"));
    EXPECT_EQ(player->calls().back(), "prepareNext " + urlOf(2));

    // The player asks for more and goes on to the next media without a stop.
    clearAll();
    // Both reports come from the player's side; the queue hears the request and the end, in that
    // order, under the current number 1.
    player->report([](auto& d) { d.onRequestNextMedia(); });
    player->report([](auto& d) { d.onPlaybackCompleted(true); });
    settle();
    // hasNextMedia true: the service moves to the kept next media without a stop and sends its
    // mediaChanged.
    expectMessages(*queue, {{kQueueRequestNext, {{"mediaSeqNo", 1}}},
                            {kQueueMediaEnded, {{"hasNextMedia", true}, {"mediaSeqNo", 1}}}});
    expectMessages(*clientcomm, {mediaChanged(next)});
    EXPECT_EQ(stateName(), "STARTED");

    // Reported as gone on to a next media that playback does not hold.
    clearAll();
    // No next media is held any more, so this completion ends the media and the state becomes
    // COMPLETED.
    player->report([](auto& d) { d.onPlaybackCompleted(true); });
    settle();
    expectMessages(*queue, {{kQueueMediaEnded, {{"hasNextMedia", false}, {"mediaSeqNo", 1}}}});
    // The status keeps media 1's numbers: progress 3000 and duration 180000.
    expectMessages(*clientcomm, {status("PAUSED", 3000, 180000)});
    EXPECT_EQ(stateName(), "COMPLETED");

    // The next media of the queue comes with a new number; withdrawing its
    // next media empties the player's.
    setMedia(2, next);
    settle();
    clearAll();
    // Withdrawing the next media calls prepareNext without a URL, which empties the player's.
    send(quarn::kMsgPlaybackCancelNextMedia, nullptr);
    settle();
    // The player records the call as bare "prepareNext" with nothing after it.
    EXPECT_EQ(player->calls(), (std::vector<std::string>{"prepareNext"}));
    // Completion without a next media, reported under number 2.
    player->report([](auto& d) { d.onPlaybackCompleted(false); });
    settle();
    expectMessages(*queue, {{kQueueMediaEnded, {{"hasNextMedia", false}, {"mediaSeqNo", 2}}}});
    EXPECT_EQ(stateName(), "COMPLETED");

    // Without engine after the session ended a cancel is dropped.
    send(kSessionState, {{"state", 0}});
    // Dropped without a player call: the last call is still the removeDelegate of the session end.
    send(quarn::kMsgPlaybackCancelNextMedia, nullptr);
    settle();
    EXPECT_EQ(player->calls().back(), "removeDelegate");
}

TEST_F(PlaybackControllerTest, RefusedStreamReloadsOnceUntilPlaying) {
    toStarted();
    // This progress is the position the reload seeks to later on: 12000.
    player->report([](auto& d) { d.onProgressUpdated(12000, 180000); });
    settle();
    clearAll();
    // The 403 and "Forbidden" show up as subCode and description once the error is notified.
    const quarn::PlaybackError forbidden{9, 403, "Forbidden"};

    // Reloaded at the last position, same number, no error notification.
    player->report([&](auto& d) { d.onPlayerError(forbidden); });
    // One reload: stop, prepare with the same URL, seek to the last progress, pause; the media
    // number stays 1.
    settle();
    EXPECT_EQ(player->calls(), (std::vector<std::string>{"stop", "prepare " + urlOf(1), "seekTo 12000", "pause"}));
    // Packets do go out, but none of them may be an error notification.
    EXPECT_TRUE(clientcomm->with(kSendPacket).size() >= 2);
    for (const auto& m : clientcomm->messages()) {
        EXPECT_NE(m.second["packet"]["command"], "notifyPlaybackError");
    }
    EXPECT_EQ(stateName(), "STARTED");

    // Playing again lifts the cap: the next refusal reloads once more.
    send(quarn::kMsgPlaybackPlay, appRequest("play", 1));
    settle();
    player->report([&](auto& d) { d.onPlayerError(forbidden); });
    settle();
    EXPECT_EQ(stateName(), "STARTED");
    // After the second reload the play is resumed, so "play" is the last player call.
    EXPECT_EQ(player->calls().back(), "play");

    // A further refusal before PLAYING is an error like any other.
    clearAll();
    player->setAutoReports(false);  // the reloaded stream never plays
    // The first refusal after this reloads; the reloaded stream is never reported as PLAYING, so
    // the second refusal is notified.
    player->report([&](auto& d) { d.onPlayerError(forbidden); });
    settle();
    player->report([&](auto& d) { d.onPlayerError(forbidden); });
    settle();
    std::vector<Json> errors;
    for (const auto& packet : clientcomm->with(kSendPacket)) {
        if (packet["packet"]["command"] == "notifyPlaybackError") {
            errors.push_back(packet["packet"]);
        }
    }
    // Exactly one error notification: errorCode 1011 with the player's description and subcode.
    EXPECT_EQ(errors, std::vector<Json>({{{"command", "notifyPlaybackError"},
                                          {"details", {{"description", "Forbidden"}, {"subCode", 403}}},
                                          {"errorCode", 1011}}}));
    // After the notified error the service ends up stopped.
    EXPECT_EQ(stateName(), "STOPPED");
}

TEST_F(PlaybackControllerTest, StaleErrorsAfterANewMediaAndWhileStopping) {
    toStarted();
    clearAll();
    // The playback thread is held inside a seek while a new media is queued
    // and the player fails the old one.
    player->holdNext("seekTo");
    send(quarn::kMsgPlaybackSeek, appRequest("seek", 1, {{"position", 1000}}));
    ASSERT_TRUE(player->waitHeld());
    setMedia(2, mediaInfo(2));
    // The error is reported from its own thread, so the test thread stays free to wait for the
    // notification and then release the held seek; the thread is joined only after the release.
    std::thread failing([&] { player->report([](auto& d) { d.onPlayerError(quarn::PlaybackError{2, 0, ""}); }); });
    // The error notification goes out while the playback thread is still held.
    ASSERT_TRUE(clientcomm->waitCount(kSendPacket, 1));  // the error is notified at once
    player->release();
    failing.join();
    settle();
    // The stop it posted names media 1 and is dropped once media 2 is current.
    EXPECT_TRUE(log.contains("This message is old. state_=2, wait=2, recv=1"));
    EXPECT_EQ(stateName(), "STARTED");
    // The first packet is the error itself, with errorCode 1301 and no details.
    EXPECT_EQ(clientcomm->with(kSendPacket).front()["packet"],
              Json({{"command", "notifyPlaybackError"}, {"errorCode", 1301}}));

    // Errors numbered 0 come from a stopping engine; other numbers are old.
    clearAll();
    // With the service stopped, the errors that follow are not acted on.
    send(quarn::kMsgPlaybackStop, nullptr);
    settle();
    // The player's report carries 0 and gives the "recv=0" line; the three direct calls pass 1 and
    // give exactly three "recv=1" lines.
    player->report([](auto& d) { d.onPlayerError(quarn::PlaybackError{2, 0, ""}); });
    playback->onPlaybackError(1, quarn::PlaybackError{2, 0, ""});
    playback->onContentServerError(1, false, quarn::HttpResponse());
    playback->onNextContentServerError(1, false, quarn::HttpResponse());
    settle();
    EXPECT_TRUE(log.contains("old notify. wait=0, recv=0"));
    EXPECT_EQ(log.find("old notify. wait=0, recv=1").size(), 3u);
    // Only the stop's IDLE status reaches clientcomm, and none of the stale errors.
    expectMessages(*clientcomm, {status("IDLE", 0, 0)});
    expectMessages(*queue, {});
}

TEST_F(PlaybackControllerTest, ContentServerErrorsOfTheCurrentAndTheNextMedia) {
    toStarted();
    clearAll();
    quarn::HttpResponse refused;
    refused.status = 401;
    // A body with a subStatus, so the service hears a refusal it can recover from.
    const std::string body = "{\"subStatus\":11002}";
    refused.body.assign(body.begin(), body.end());

    playback->onNextContentServerError(1, true, refused);  // skip: nothing
    // An error for the next media that is not skipped asks the queue for a new token with
    // isNextMedia true.
    playback->onNextContentServerError(1, false, refused);
    // Skipped on the current media: the queue is asked for the next media under number 1.
    playback->onContentServerError(1, true, refused);
    settle();
    // The order is that of the calls, since the skipped next-media error sends nothing.
    expectMessages(*queue, {{kQueueTokenExpired, {{"isNextMedia", true}}}, {kQueueNext, {{"mediaSeqNo", 1}}}});
    EXPECT_EQ(stateName(), "STARTED");

    clearAll();
    // Without a body the refusal is notified as errorCode 1012 with only the HTTP status as
    // subCode, and playback stops.
    refused.body.clear();
    playback->onContentServerError(1, false, refused);
    settle();
    // The token request still goes out, now with isNextMedia false.
    expectMessages(*queue, {{kQueueTokenExpired, {{"isNextMedia", false}}}});
    expectMessages(
        *clientcomm,
        {{kSendPacket,
          {{"packet",
            {{"command", "notifyContentServerError"}, {"details", {{"subCode", 401}}}, {"errorCode", 1012}}}}},
         status("IDLE", 0, 0)});
    expectMessages(*speaker, {status("IDLE", 0, 0)});  // the apps alone hear of the server
    EXPECT_EQ(stateName(), "STOPPED");
}

TEST_F(PlaybackControllerTest, RefusedMediaAfterStoppingTheEngineEndsStopped) {
    startSession();
    settle();
    Json noUrl = mediaInfo(1);
    // Without "srcUrl" the default engine refuses the media.
    noUrl.erase("srcUrl");
    clearAll();
    setMedia(1, noUrl);  // while idle: only the error
    settle();
    // While idle there is nothing to stop, so only the error is sent.
    expectMessages(*clientcomm, {playbackError(1301)});
    EXPECT_EQ(stateName(), "IDLE");
    EXPECT_TRUE(player->calls().empty());

    // Media 2 is played first, so the next refused media finds a running media to stop.
    setMedia(2, mediaInfo(2));
    settle();
    clearAll();
    setMedia(3, noUrl);  // the running media is stopped first
    // Queued behind the refused media; it finds the service stopped and gets result code 1002.
    send(quarn::kMsgPlaybackSeek, appRequest("seek", 1, {{"position", 5}}));
    settle();
    // The player's and the engine's stop reports while started, the error,
    // then stopped.
    expectMessages(*clientcomm, {status("IDLE", 0, 0), status("IDLE", 0, 0), status("IDLE", 0, 0), playbackError(1301),
                                 status("IDLE", 0, 0), result(1, 1002)});
    EXPECT_EQ(player->calls(), (std::vector<std::string>{"stop"}));
    EXPECT_EQ(stateName(), "STOPPED");
}

TEST_F(PlaybackControllerTest, SessionSwitchEndAndEngineChoice) {
    auto registered = std::make_shared<quarn::PlaybackEngineGeneric>();
    // Engines are registered by appId before any session exists.
    playback->registerEngine("velmo", registered);
    playback->registerEngine("velmo", std::make_shared<quarn::PlaybackEngineGeneric>());  // the first one stays

    // A media arriving without engine is dropped.
    setMedia(1, mediaInfo(1));
    send(quarn::kMsgPlaybackCancelNextMedia, nullptr);
    settle();
    // The set media arrives without a session and is dropped, with the ASSERT line logged.
    EXPECT_TRUE(log.contains("[ASSERT] procSetMedia(state_ != State::NO_ENGINE)"));
    expectMessages(*clientcomm, {});
    // Only init: without a session the player gets no delegate.
    EXPECT_EQ(player->calls(), (std::vector<std::string>{"init"}));

    toStarted();
    // The registered engine has prepared nothing yet, so its number is still 0.
    EXPECT_EQ(registered->mediaSeqNo(), 0u);  // "app" plays through the default engine
    clearAll();
    // A session with another appId resets the service, removes the old engine and installs the
    // registered one.
    startSession("velmo");
    settle();
    // Reset (IDLE sent), old engine out, registered engine in.
    expectMessages(*clientcomm, {status("IDLE", 0, 0)});
    EXPECT_EQ(player->calls(), (std::vector<std::string>{"stop", "removeDelegate", "setDelegate"}));
    EXPECT_EQ(stateName(), "IDLE");
    setMedia(5, mediaInfo(5));
    settle();
    // The registered engine holds the number of the media it prepared.
    EXPECT_EQ(registered->mediaSeqNo(), 5u);

    // Case matters: "Velmo" is not registered.
    startSession("Velmo");
    setMedia(6, mediaInfo(6));
    settle();
    // Back to 0 once the session has moved to another engine.
    EXPECT_EQ(registered->mediaSeqNo(), 0u);

    // The session ends: no engine, status requests are not answered.
    clearAll();
    send(kSessionState, {{"state", 0}});
    // After the session end, the status request is not answered.
    send(quarn::kMsgCommonRequestStatusNotification, {{"socketId", 3}});
    settle();
    EXPECT_EQ(stateName(), "NO_ENGINE");
    // The player is stopped and loses its delegate.
    EXPECT_EQ(player->calls(), (std::vector<std::string>{"stop", "removeDelegate"}));
    expectMessages(*clientcomm, {status("IDLE", 0, 0)});
}

TEST_F(PlaybackControllerTest, StatusRequestInterruptAudioFormatAndUnknownIds) {
    // None of these three gets an answer while no engine exists.
    send(quarn::kMsgCommonRequestStatusNotification, {{"socketId", 3}});
    send(quarn::kMsgPlaybackInterrupt, appRequest("interrupt", 1, {{"interrupt_on", true}}, 0));
    // The id is not known to the service; the log gives it in decimal: 0x00080299 is 524953.
    send(0x00080299, nullptr);
    settle();
    expectMessages(*clientcomm, {});
    expectMessages(*speaker, {});
    EXPECT_TRUE(log.contains("command:524953"));

    toStarted();
    clearAll();
    send(quarn::kMsgCommonRequestStatusNotification, {{"socketId", 3}});
    // Every interrupt call fails from here on; the ASSERT line is logged for each, and the
    // notification is still sent.
    player->setResult("interrupt", quarn::status_t::kError);
    send(quarn::kMsgPlaybackInterrupt, appRequest("interrupt", 2, {{"interrupt_on", true}}, 0));
    // No "interrupt_on": the check is logged, and the command goes ahead as off, giving "interrupt
    // 0" and a notification with false.
    send(quarn::kMsgPlaybackInterrupt, {{"socketId", 0}, {"packet", {{"command", "interrupt"}}}});
    settle();
    // The fields come out as mediaformat 1, audioCodec 4, streamType 0, audioChannels 2,
    // audioBitPerSample 16, audioSamplingRate 44100 and audioBitrate 1411, sent to the speaker
    // alone.
    player->report([](auto& d) { d.onAudioFormatUpdated(quarn::AudioFormat{1, 4, 0, 2, 16, 44100, 1411}); });
    settle();
    // The status request to socket 3 is answered with the media and its status, as packets without
    // a socketId.
    expectMessages(*clientcomm, {mediaChanged(mediaInfo(1)), status("PAUSED", 3000, 180000)});
    expectMessages(*speaker, {mediaChanged(mediaInfo(1)),
                              status("PAUSED", 3000, 180000),
                              {kSendPacket, {{"packet", {{"command", "notifyInterrupted"}, {"interrupt_on", true}}}}},
                              {kSendPacket, {{"packet", {{"command", "notifyInterrupted"}, {"interrupt_on", false}}}}},
                              {quarn::kMsgSpeakerNotifyAudioFormat,
                               {{"audioBitPerSample", 16},
                                {"audioBitrate", 1411},
                                {"audioChannels", 2},
                                {"audioCodec", 4},
                                {"audioSamplingRate", 44100},
                                {"command", "notifyAudioFormatUpdated"},
                                {"mediaformat", 1},
                                {"streamType", 0}}}});
    // Both interrupts reach the player, although the player fails them.
    EXPECT_EQ(player->calls(), (std::vector<std::string>{"interrupt 1", "interrupt 0"}));
    EXPECT_EQ(log.find("[ASSERT] procInterruptSpeaker(active_engine_->interrupt(on) == status_t::kSuccess)").size(),
              2u);
    EXPECT_TRUE(log.contains("[ASSERT] procInterruptSpeaker(CHK_PARAM(data[kJsonPacket], kJsonInterruptOn, bool))"));
}

TEST_F(PlaybackControllerTest, ResetForgetsMediaAndServerRecord) {
    toStarted();
    // The server record set here is what the reset has to forget.
    send(quarn::kMsgPlaybackSetServerInfo, {{"serverUrl", "https://127.0.0.1:1/resolve"}});
    settle();
    clearAll();
    send(quarn::kMsgPlaybackReset, nullptr);
    send(quarn::kMsgPlaybackReset, nullptr);  // already idle
    settle();
    expectMessages(*clientcomm, {status("IDLE", 0, 0)});
    EXPECT_EQ(player->calls(), (std::vector<std::string>{"stop"}));
    // The second reset finds the service idle already and only logs.
    EXPECT_TRUE(log.contains("Illegal state:1"));
    EXPECT_EQ(stateName(), "IDLE");
    // Without the record the media is prepared by its URL again.
    setMedia(2, mediaInfo(2));
    settle();
    // Index 0 is the reset's "stop", so index 1 is the prepare of media 2 with its "srcUrl".
    EXPECT_EQ(player->calls()[1], "prepare " + urlOf(2));
}

// Media type, properties (else the current media's custom data), metadata,
// implicit and the session's credential reach the engine; the credential
// stays through new server information and the queue's reset before a load.
TEST_F(PlaybackControllerTest, WhatTheServiceHandsToTheEnginesPreparations) {
    // The recording engine is used for the "velmo" session, so each preparation leaves a line.
    auto engine = std::make_shared<RecordingEngine>();
    playback->registerEngine("velmo", engine);
    // "4711" is the credential every line expects as "user=".
    startSession("velmo", "4711");
    const Json server = {{"serverUrl", "https://content.example/a"}};
    send(quarn::kMsgPlaybackSetServerInfo, server);
    const Json metadata = {{"title", "T"},
                           {"artists", {"A", "B"}},
                           {"albumTitle", "Al"},
                           {"duration", 180000},
                           {"images",
                            {{"low", {{"url", "https://img/l"}, {"width", 1}, {"height", 2}}},
                             {"medium", {{"url", "https://img/m"}, {"width", 3}, {"height", 4}}},
                             {"high", {{"url", "https://img/h"}, {"width", 5}, {"height", 6}}}}}};
    // The metadata above through describe.
    const std::string meta = "T|A,B|Al|180000|https://img/l 1x2|https://img/m 3x4|https://img/h 5x6";
    // Empty metadata: empty texts, duration 0 and three empty images.
    const std::string none = "|||0| 0x0| 0x0| 0x0";
    // "properties" are handed to the engine as JSON text, and "customData" is not used when
    // properties exist.
    send(quarn::kMsgPlaybackSetMedia, {{"mediaSeqNo", 1},
                                       {"implicit", true},
                                       {"mediaInfo",
                                        {{"mediaId", "a"},
                                         {"mediaType", 1},
                                         {"properties", {{"source_id", "9"}, {"source_type", "ALBUM"}}},
                                         {"customData", "not this"},
                                         {"metadata", metadata}}}});
    send(quarn::kMsgPlaybackPlay, appRequest("play", 1));
    settle();
    ASSERT_EQ(stateName(), "STARTED");
    // Numbered 1, the current media, so it goes to prepareNext; its customData is not handed on,
    // so props stays empty.
    send(quarn::kMsgPlaybackSetNextMedia,
         {{"mediaSeqNo", 1}, {"mediaInfo", {{"mediaId", "b"}, {"customData", "no fallback"}, {"metadata", metadata}}}});
    // The queue's next load: reset, server information, media.
    send(quarn::kMsgPlaybackReset, nullptr);
    send(quarn::kMsgPlaybackSetServerInfo, server);
    // Without properties, customData goes to the engine as it stands: {"x":1}.
    send(quarn::kMsgPlaybackSetMedia,
         {{"mediaSeqNo", 3}, {"mediaInfo", {{"mediaId", "c"}, {"customData", R"({"x":1})"}, {"metadata", metadata}}}});
    send(quarn::kMsgPlaybackSetServerInfo, server);  // an update within the load
    // No metadata, so the line ends with the empty form.
    send(quarn::kMsgPlaybackSetMedia, {{"mediaSeqNo", 4}, {"mediaInfo", {{"mediaId", "d"}}}});
    settle();
    // Four lines only; media 3 may be replaced by media 4 before it plays, and both preparations
    // are still recorded.
    EXPECT_EQ(
        engine->calls(),
        (std::vector<std::string>{
            R"(prepare 1 a type=1 implicit=1 props={"source_id":"9","source_type":"ALBUM"} user=4711 )"
            "server=https://content.example/a meta=" +
                meta,
            "prepareNext 1 b type=0 props= user=4711 server=https://content.example/a meta=" + meta,
            R"(prepare 3 c type=0 implicit=0 props={"x":1} user=4711 server=https://content.example/a meta=)" + meta,
            "prepare 4 d type=0 implicit=0 props= user=4711 server=https://content.example/a meta=" + none,
        }));
}

// The end or a switch of a session forgets the content server also while
// nothing plays: the next session's media are prepared by "srcUrl" again,
// and the next server information carries the next session's credential.
TEST_F(PlaybackControllerTest, ASessionChangeForgetsTheContentServerInEveryState) {
    auto engine = std::make_shared<RecordingEngine>();
    playback->registerEngine("velmo", engine);
    const struct {
        const char* name;
        bool end;
    } cases[] = {{"switch", false}, {"end", true}};
    // Each session gets its own credential, "1" and then "2".
    int user = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startSession("velmo", std::to_string(user));
        // A server record that the change of session must forget.
        send(quarn::kMsgPlaybackSetServerInfo, {{"serverUrl", "https://content.example/" + std::to_string(user)}});
        Json refused = mediaInfo(1);
        refused.erase("mediaId");  // refused by media id: the service stays idle
        setMedia(1, refused);
        settle();
        // A media without an id is refused by the recording engine's server path, so the service
        // stays idle.
        ASSERT_EQ(stateName(), "IDLE");
        if (c.end) {
            send(kSessionState, {{"state", 0}});
        }
        ++user;
        startSession("velmo", std::to_string(user));
        settle();
        clearAll();
        setMedia(2, refused);  // by its URL now
        settle();
        // Prepared by its "srcUrl" again: mediaInfo(1)'s URL, even under number 2.
        EXPECT_EQ(player->calls(), (std::vector<std::string>{"prepare " + urlOf(1), "pause"}));
        // The dump shows an empty server_url after the change.
        EXPECT_NE(dump("state").find("server_url          : \n"), std::string::npos);
        send(quarn::kMsgPlaybackSetServerInfo, {{"serverUrl", "https://content.example/new"}});
        setMedia(3, mediaInfo(3));
        settle();
        // The new server and the new session's credential both reach the engine.
        EXPECT_EQ(engine->calls().back(),
                  "prepare 3 m3 type=0 implicit=0 props= user=" + std::to_string(user) +
                      " server=https://content.example/new meta=Track 3|||180000| 0x0| 0x0| 0x0");
        // Leaves the service idle for the next case.
        send(quarn::kMsgPlaybackReset, nullptr);
        settle();
    }
}

// The configuration's disableWebSecurity_ (--disable-web-security) reaches
// the certificate checks of both engines: a content server and an event host
// whose certificate no trusted CA signed are refused unless it is set.
TEST_F(PlaybackControllerTest, DisabledWebSecurityReachesTheEnginesCertificateChecks) {
    // Both peers present a certificate that no trusted CA signed.
    streamtest::FakeStreamingService untrusted(true);
    testsupport::EventsServer untrustedEvents(true);
    auto velmo = std::make_shared<quarn::PlaybackEngineVelmo>("velmo-client", "Test Speaker");
    velmo->setEventHost(untrustedEvents.host());
    playback->registerEngine("velmo", velmo);
    const struct {
        const char* appId;
        bool disabled;
    } rows[] = {{"app", false}, {"app", true}, {"velmo", false}, {"velmo", true}};
    uint32_t seq = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.appId) + (row.disabled ? " unchecked" : " checked"));
        // The configuration takes effect at start, so the service is restarted for each row.
        playback->finish();
        playback->setConfig(quarn::PlaybackController::Config{row.disabled});
        playback->start();
        clearAll();
        untrusted.clearSeen();
        startSession(row.appId, "42");
        // "app" uses the generic engine, which asks the resolve URL; "velmo" uses the streaming
        // engine with its token and information routes.
        const bool generic = std::string(row.appId) == "app";
        send(quarn::kMsgPlaybackSetServerInfo,
             {{"serverUrl", generic ? untrusted.resolveUrl() : untrusted.serverUrl()},
              {"authInfo", {{"headerAuth", "Bearer s"}, {"oauthServerInfo", {{"serverUrl", untrusted.oauthUrl()}}}}}});
        // Media id "t"; the fake answers with cdn("t") on both routes.
        setMedia(++seq, {{"mediaId", "t"}, {"metadata", Json::object()}});
        // With the check off, the player is prepared with the URL the fake served.
        if (row.disabled) {
            EXPECT_TRUE(testsupport::waitUntil([&] {
                const auto calls = player->calls();
                return std::find(calls.begin(), calls.end(), "prepare " + streamtest::cdn("t")) != calls.end();
            }));
        } else {
            // With the check on, the request fails and a content server error reaches clientcomm.
            EXPECT_TRUE(testsupport::waitUntil([&] {
                for (const auto& m : clientcomm->with(kSendPacket)) {
                    if (m["packet"]["command"] == "notifyContentServerError") {
                        return true;
                    }
                }
                return false;
            }));
        }
        // Only the streaming engine posts events, and only when the event host's certificate is
        // accepted.
        if (!generic && row.disabled) {
            settle();
            send(quarn::kMsgPlaybackPlay, appRequest("play", 1));
            send(quarn::kMsgPlaybackPause, appRequest("pause", 2));  // a send point
            EXPECT_TRUE(untrustedEvents.waitForPosts(1));
        }
        send(kSessionState, {{"state", 0}});
        settle();
        // With the check on, no request reaches the fake's handler, so it records nothing.
        EXPECT_EQ(untrusted.seen().empty(), !row.disabled);
    }
    EXPECT_TRUE(log.contains("disable-web-security : true"));
}

// A player whose init or deinit fails is logged; the service starts, plays
// and finishes all the same, and its finish still lets the engine go.
TEST_F(PlaybackControllerTest, PlayerInitAndDeinitFailuresAreLoggedAndChangeNothingElse) {
    // Restarted, so that the failing init results are used at start.
    playback->finish();
    player->setResult("init", quarn::status_t::kError);
    player->setResult("deinit", quarn::status_t::kInvalidState);
    // Only the lines of this start and what follows count.
    log.clear();
    playback->start();
    // Both failures are logged with the player's status as a number, taken as it stands.
    EXPECT_TRUE(log.contains("player init failed. 1"));
    EXPECT_TRUE(log.contains("[ASSERT] start(false)"));
    toStarted();
    clearAll();
    playback->finish();
    EXPECT_TRUE(log.contains("player deinit failed. 2"));
    EXPECT_TRUE(log.contains("[ASSERT] finish(false)"));
    // Even with deinit failing, the engine is stopped and the delegate removed first.
    EXPECT_EQ(player->calls(), (std::vector<std::string>{"stop", "removeDelegate", "deinit"}));
    EXPECT_FALSE(player->hasDelegate());
}

TEST_F(PlaybackControllerTest, DumpAndDebug) {
    EXPECT_EQ(dump("state"),
              "state               : NO_ENGINE \nserver_url          : \noauth_server_url    : \n"
              "player_state        : IDLE \n");
    // An empty target gives the state dump.
    EXPECT_EQ(dump(""), dump("state"));
    EXPECT_EQ(dump("config"), "disableWebSecurity  : 0");
    // An unknown target gives an empty text, while the debug command below answers "Invalid
    // target".
    EXPECT_EQ(dump("nosuch"), "");
    // Without an engine the debug error cannot be raised.
    EXPECT_EQ(manager->debug("playback", "playbackerr", {}), "Engine not found");
    EXPECT_EQ(manager->debug("playback", "other", {}), "Invalid target");

    toStarted();
    clearAll();
    // This goes through the engine's error path like a player error, so the service notifies 1301
    // and stops.
    EXPECT_EQ(manager->debug("playback", "playbackerr", {}), "Successfully called onPlaybackError");
    settle();
    expectMessages(*clientcomm, {playbackError(1301), status("IDLE", 0, 0)});
    EXPECT_EQ(stateName(), "STOPPED");

    // Nested information: the dump below masks every auth header, token, secret and Authorization
    // header value.
    send(quarn::kMsgPlaybackSetServerInfo,
         {{"serverUrl", "https://content.example/resolve"},
          {"authInfo",
           {{"headerAuth", "Bearer h"},
            {"oauthServerInfo",
             {{"serverUrl", "https://auth.example/token"},
              {"authInfo",
               {{"headerAuth", "Basic x"}, {"oauthParameters", {{"accessToken", "AT"}, {"refreshToken", ""}}}}},
              {"httpHeaderFields", {"X-Device: 1", "Authorization: Bearer zz", 5}},
              {"formParameters", {{"Grant_Type", "refresh"}, {"client_secret", "s3"}}}}}}},
          {"queryParameters", {{"Market", "DE"}, {"access_token", "q"}}},
          {"httpHeaderFields", {"X-Auth-Token: t", "Accept: */*"}}});
    settle();
    // Masked values read "***", the empty refresh token stays empty, and the number 5 becomes an
    // empty entry. Form and query keys are lower-cased: "Grant_Type" is shown as "grant_type" and
    // "Market" as "market".
    EXPECT_EQ(dump("server"),
              "contentServerInfo\n"
              "  server_url                  : https://content.example/resolve\n"
              "  authInfo\n"
              "    header_auth               : ***\n"
              "    oauthServerInfo\n"
              "      server_url              : https://auth.example/token\n"
              "      authInfo\n"
              "        header_auth           : ***\n"
              "        oauthParameters\n"
              "          access_token        : ***\n"
              "          refresh_token       : \n"
              "      httpHeaderFields        : X-Device: 1, Authorization: ***, , \n"
              "      formParameters\n"
              "        grant_type : refresh\n"
              "        client_secret : ***\n"
              "  httpHeaderFields\n"
              "    X-Auth-Token: ***\n"
              "    Accept: */*\n"
              "  queryParameters\n"
              "    market : DE\n"
              "    access_token : ***\n");
    const std::string state = dump("state");
    // The state dump shows both URLs unmasked.
    EXPECT_NE(state.find("server_url          : https://content.example/resolve\n"), std::string::npos);
    EXPECT_NE(state.find("oauth_server_url    : https://auth.example/token\n"), std::string::npos);
}

}  // namespace
