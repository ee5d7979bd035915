// The generic engine between a scripted player and a recording delegate,
// resolving media ids at a loopback HTTPS content server.
#include "playback/PlaybackEngineGeneric.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/ServiceManager.h"
#include "playback/PlaybackControllerImpl.h"
#include "playback/PlaybackMessages.h"
#include "playback/ProbeService.h"
#include "playback/RecordingEngineDelegate.h"
#include "playback/ScriptedPlayer.h"
#include "support/LogCapture.h"
#include "support/Wait.h"
#include "util/httpclient/HttpTestPeer.h"

namespace {

using httptest::ReleaseOnExit;
using httptest::TestServer;
using quarn::status_t;
using testsupport::ScriptedPlayer;
using testsupport::waitUntil;
using Events = std::vector<std::string>;
using testsupport::RecordingDelegate;

class PlaybackEngineGenericTest : public ::testing::Test {
protected:
    void SetUp() override {
        quarn::HttpClient::globalCloseAllKeepalive();
        engine->connect(player, delegate);
        engine->setWebSecurityEnabled(true);
        server.setMediaAnswer("missing", 404, "<html><body>Not Found</body></html>");
    }
    void TearDown() override {
        server.release();
        if (connected) {
            engine->disconnect();
        }
    }

    quarn::ContentServerInfo serverInfo() {
        quarn::ContentServerInfo info;
        info.serverUrl = server.url("/resolve");
        info.httpHeaderFields = {"X-Test: yes"};
        info.authInfo.headerAuth = "not sent by this engine";
        return info;
    }
    status_t prepareById(uint32_t seq, const std::string& mediaId) {
        return engine->prepare(seq, serverInfo(), mediaId, 1, false, "{}", quarn::Metadata());
    }
    status_t prepareNextById(uint32_t seq, const std::string& mediaId) {
        return engine->prepareNext(seq, serverInfo(), mediaId, 1, "", quarn::Metadata());
    }
    static std::string cdn(const std::string& id) { return "https://127.0.0.1:9/" + id + ".flac"; }

    testsupport::LogCapture log;
    TestServer server{true};
    ReleaseOnExit releaseServer{server};
    std::shared_ptr<ScriptedPlayer> player = std::make_shared<ScriptedPlayer>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<quarn::PlaybackEngineGeneric> engine = std::make_shared<quarn::PlaybackEngineGeneric>();
    bool connected = true;
};

TEST_F(PlaybackEngineGenericTest, UrlFormSequenceNumbersAndPlayerReports) {
    // A player that reports synchronously, also an error from inside prepare.
    player->onCall("prepare", [](auto& d) { d.onPlayerError(quarn::PlaybackError{3, 0, ""}); });
    EXPECT_EQ(engine->prepare(5, "http://127.0.0.1/a.mp3"), status_t::kSuccess);
    EXPECT_EQ(delegate->events(),
              (Events{"status PAUSED", "playbackError 5 3 0", "prepared 5 http://127.0.0.1/a.mp3"}));

    EXPECT_EQ(engine->prepareNext(4, "http://127.0.0.1/b.mp3"), status_t::kError);
    EXPECT_TRUE(log.contains("old media_seqno: now=5, in=4"));
    player->setResult("prepareNext", status_t::kInvalidState);
    EXPECT_EQ(engine->prepareNext(5, "http://127.0.0.1/b.mp3"), status_t::kInvalidState);
    EXPECT_EQ(delegate->events().back(), "preparedNext 5 http://127.0.0.1/b.mp3");

    // Reports from the player's thread carry the current number.
    delegate->clear();
    player->report([](auto& d) {
        d.onProgressUpdated(1000, -1);
        d.onAudioFormatUpdated(quarn::AudioFormat{0, 4, 0, 2, 16, 48000, 0});
        d.onRequestNextMedia();
        d.onPlaybackCompleted(true);
    });
    EXPECT_EQ(delegate->events(), (Events{"progress 1000 -1", "format 48000", "requestNext 5", "completed 5 1"}));

    // Transport calls pass the player's results through.
    player->setResult("interrupt", status_t::kError);
    EXPECT_EQ(engine->play(true), status_t::kSuccess);
    EXPECT_EQ(engine->seekTo(42), status_t::kSuccess);
    EXPECT_EQ(engine->pause(), status_t::kSuccess);
    EXPECT_EQ(engine->interrupt(true), status_t::kError);

    // Stop reports IDLE and no progress even when the player's stop fails.
    delegate->clear();
    player->setAutoReports(false);
    player->setResult("stop", status_t::kError);
    EXPECT_EQ(engine->reset(), status_t::kError);
    EXPECT_EQ(delegate->events(), (Events{"status IDLE", "progress 0 0"}));
    EXPECT_EQ(engine->cancelNext(5), status_t::kError);
    EXPECT_TRUE(log.contains("old media_seqno: now=0, in=5"));
    player->report([](auto& d) { d.onPlayerError(quarn::PlaybackError()); });
    EXPECT_EQ(delegate->events().back(), "playbackError 0 0 0");

    EXPECT_EQ(engine->debug({"playbackerr"}), "Successfully called onPlaybackError");
    EXPECT_EQ(engine->debug({"servererr"}), "Invalid target");
    EXPECT_EQ(player->calls(), (std::vector<std::string>{"setDelegate", "prepare http://127.0.0.1/a.mp3",
                                                         "prepareNext http://127.0.0.1/b.mp3", "play", "seekTo 42",
                                                         "pause", "interrupt 1", "stop"}));

    engine->disconnect();
    connected = false;
    EXPECT_EQ(engine->debug({"playbackerr"}), "Delegate not found");
    EXPECT_EQ(player->calls().back(), "removeDelegate");
    EXPECT_EQ(engine->prepare(6, "http://127.0.0.1/c.mp3"), status_t::kError);
    EXPECT_TRUE(log.contains("[ASSERT] prepare(player_ != nullptr)"));
}

TEST_F(PlaybackEngineGenericTest, ContentServerRepliesThatAreNoStreamUrlNeverReachThePlayer) {
    struct Row {
        const char* mediaId;
        int status;
        const char* body;  // null: the server's default answer
        bool next;
        std::string expected;
    };
    const std::string notFound = "<html><body>Not Found</body></html>";
    const std::vector<Row> rows = {
        {"plain", 0, nullptr, false, "prepared 1 " + cdn("plain")},
        {"crlf", 200, "https://127.0.0.1:9/crlf.flac\r\n", false, "prepared 1 https://127.0.0.1:9/crlf.flac"},
        {"upper", 200, "HTTPS://Cdn.Example:8443/x?y=1", false, "prepared 1 HTTPS://Cdn.Example:8443/x?y=1"},
        {"missing", 404, nullptr, false, "serverError 1 0 404 " + notFound},
        {"ok-body-bad-status", 500, "https://127.0.0.1:9/x.flac", false,
         "serverError 1 0 500 https://127.0.0.1:9/x.flac"},
        {"local", 200, "file:///etc/passwd", false, "serverError 1 0 200 file:///etc/passwd"},
        {"space", 200, "https://127.0.0.1:9/a b.flac", false, "serverError 1 0 200 https://127.0.0.1:9/a b.flac"},
        {"nohost", 200, "http:///x", false, "serverError 1 0 200 http:///x"},
        {"empty", 200, "", false, "serverError 1 0 200 "},
        {"twolines", 200, "https://a.example/x\nhttps://b.example/y", false,
         "serverError 1 0 200 https://a.example/x\nhttps://b.example/y"},
        {"next-ok", 0, nullptr, true, "preparedNext 1 " + cdn("next-ok")},
        {"missing", 404, nullptr, true, "nextServerError 1 0 404"},
        {"local", 200, "file:///etc/passwd", true, "nextServerError 1 0 200"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mediaId);
        if (row.body != nullptr) {
            server.setMediaAnswer(row.mediaId, row.status, row.body);
        }
        if (row.next) {
            ASSERT_EQ(engine->prepare(1, "http://127.0.0.1/current.mp3"), status_t::kSuccess);
        }
        player->clearCalls();
        delegate->clear();
        ASSERT_EQ(row.next ? prepareNextById(1, row.mediaId) : prepareById(1, row.mediaId), status_t::kSuccess);
        ASSERT_TRUE(delegate->waitFor(row.expected)) << delegate->events().size();
        const bool prepared = row.expected.rfind("prepared", 0) == 0;
        std::vector<std::string> calls;
        if (prepared) {
            calls.push_back((row.next ? "prepareNext " : "prepare ") +
                            row.expected.substr(row.expected.rfind(' ') + 1));
        }
        EXPECT_EQ(player->calls(), calls);
    }
    // The request: GET with the media id and the server's own header lines.
    const auto seen = server.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().method, "GET");
    EXPECT_EQ(seen.front().target, "/resolve?media_id=plain");
    EXPECT_EQ(seen.front().headers.find("X-Test")->second, "yes");
    EXPECT_TRUE(log.contains("url fetch error: "));
}

// The resolved URL is logged without its user-info and query values, a
// refusal's body with its secrets masked (also in what the service hears).
TEST_F(PlaybackEngineGenericTest, LogLinesKeepNoSecretsOfTheContentServer) {
    server.setMediaAnswer("signed", 200, "https://us3r:pa55@cdn.example:8443/a.flac?sig=S1GN3D&exp=9\n");
    server.setMediaAnswer("refused", 401, R"({"error":"expired","access_token":"B0DY-T0KEN"})");
    ASSERT_EQ(prepareById(1, "signed"), status_t::kSuccess);
    ASSERT_TRUE(delegate->waitFor("prepared 1 https://us3r:pa55@cdn.example:8443/a.flac?sig=S1GN3D&exp=9"));
    ASSERT_EQ(prepareById(2, "refused"), status_t::kSuccess);
    ASSERT_TRUE(delegate->waitFor(R"(serverError 2 0 401 {"access_token":"***","error":"expired"})"));
    EXPECT_TRUE(log.contains("url fetch end: 1, https://cdn.example:8443/a.flac?sig=***&exp=***"));
    EXPECT_TRUE(log.contains(R"(url fetch error: 2, 401, {"access_token":"***","error":"expired"})"));
    for (const auto& record : log.records()) {
        for (const char* secretText : {"us3r", "pa55", "S1GN3D", "B0DY-T0KEN"}) {
            EXPECT_EQ(record.message.find(secretText), std::string::npos) << record.message;
        }
    }
}

TEST_F(PlaybackEngineGenericTest, ANewerPrepareReplacesAnOutstandingRequest) {
    ASSERT_EQ(prepareById(1, "held-first"), status_t::kSuccess);
    ASSERT_TRUE(waitUntil([&] { return server.stalled() == 1; }));
    ASSERT_EQ(prepareById(2, "second"), status_t::kSuccess);
    ASSERT_TRUE(delegate->waitFor("prepared 2 " + cdn("second")));
    server.release();
    // One more request through the single worker: the first has ended by then.
    ASSERT_EQ(prepareById(3, "third"), status_t::kSuccess);
    ASSERT_TRUE(delegate->waitFor("prepared 3 " + cdn("third")));
    EXPECT_EQ(player->calls(),
              (std::vector<std::string>{"setDelegate", "prepare " + cdn("second"), "prepare " + cdn("third")}));
    for (const auto& event : delegate->events()) {
        EXPECT_EQ(event.find("prepared 1"), std::string::npos) << event;
    }
}

TEST_F(PlaybackEngineGenericTest, CancelNextEndsOnlyARequestForTheNextItem) {
    ASSERT_EQ(engine->prepare(1, "http://127.0.0.1/current.mp3"), status_t::kSuccess);
    ASSERT_EQ(prepareNextById(1, "held-next"), status_t::kSuccess);
    ASSERT_TRUE(waitUntil([&] { return server.stalled() == 1; }));
    EXPECT_EQ(engine->cancelNext(1), status_t::kSuccess);
    ASSERT_EQ(prepareNextById(1, "later"), status_t::kSuccess);
    ASSERT_TRUE(delegate->waitFor("preparedNext 1 " + cdn("later")));

    // A request for the current item stays.
    ASSERT_EQ(prepareById(2, "held-current"), status_t::kSuccess);
    ASSERT_TRUE(waitUntil([&] { return server.stalled() == 2; }));
    EXPECT_EQ(engine->cancelNext(2), status_t::kSuccess);
    server.release();
    ASSERT_TRUE(delegate->waitFor("prepared 2 " + cdn("held-current")));
    EXPECT_EQ(player->calls(), (std::vector<std::string>{"setDelegate", "prepare http://127.0.0.1/current.mp3",
                                                         "prepareNext", "prepareNext " + cdn("later"), "prepareNext",
                                                         "prepare " + cdn("held-current")}));
    for (const auto& event : delegate->events()) {
        EXPECT_EQ(event.find("held-next"), std::string::npos) << event;
    }
}

TEST_F(PlaybackEngineGenericTest, StopDuringAStalledRequest) {
    ASSERT_EQ(prepareById(1, "held-stall"), status_t::kSuccess);
    ASSERT_TRUE(waitUntil([&] { return server.stalled() == 1; }));
    delegate->clear();
    EXPECT_EQ(engine->stop(), status_t::kSuccess);  // does not wait for the server
    EXPECT_EQ(delegate->events(), (Events{"status IDLE", "status IDLE", "progress 0 0"}));
    EXPECT_EQ(engine->prepareNext(1, "http://127.0.0.1/n.mp3"), status_t::kError);
    server.release();
    ASSERT_EQ(prepareById(2, "after"), status_t::kSuccess);
    ASSERT_TRUE(delegate->waitFor("prepared 2 " + cdn("after")));
    EXPECT_EQ(player->calls(), (std::vector<std::string>{"setDelegate", "stop", "prepare " + cdn("after")}));
}

TEST_F(PlaybackEngineGenericTest, DisconnectWhileAReplyIsDelivered) {
    delegate->holdPrepared();
    ASSERT_EQ(prepareById(1, "slow"), status_t::kSuccess);
    ASSERT_TRUE(delegate->waitInPrepared());  // on the HTTP worker, the player prepared
    std::atomic<bool> disconnecting{false};
    auto done = std::async(std::launch::async, [&] {
        disconnecting = true;
        engine->disconnect();
    });
    ASSERT_TRUE(waitUntil([&] { return disconnecting.load(); }));
    delegate->releasePrepared();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    connected = false;
    EXPECT_EQ(delegate->events(), (Events{"status PAUSED", "prepared 1 " + cdn("slow")}));
    EXPECT_EQ(player->calls(), (std::vector<std::string>{"setDelegate", "prepare " + cdn("slow"), "removeDelegate"}));

    // Connected again, it works as before.
    engine->connect(player, delegate);
    connected = true;
    ASSERT_EQ(prepareById(2, "again"), status_t::kSuccess);
    ASSERT_TRUE(delegate->waitFor("prepared 2 " + cdn("again")));
}

TEST_F(PlaybackEngineGenericTest, AStopWaitsForAReplyInTheHandsOfThePlayer) {
    player->holdNext("prepare");
    ASSERT_EQ(prepareById(1, "busy"), status_t::kSuccess);
    ASSERT_TRUE(player->waitHeld());
    auto stopped = std::async(std::launch::async, [&] { return engine->stop(); });
    ASSERT_TRUE(waitUntil([&] { return player->calls().size() >= 2; }));
    EXPECT_NE(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    player->release();
    EXPECT_EQ(stopped.get(), status_t::kSuccess);
    EXPECT_EQ(player->calls(), (std::vector<std::string>{"setDelegate", "prepare " + cdn("busy"), "stop"}));
    EXPECT_EQ(delegate->events(),
              (Events{"status PAUSED", "prepared 1 " + cdn("busy"), "status IDLE", "status IDLE", "progress 0 0"}));
}

// The service preparing by media id through the generic engine and this
// content server.
TEST_F(PlaybackEngineGenericTest, TheServiceResolvesMediaIdsAndReportsRefusals) {
    engine->disconnect();
    connected = false;
    auto manager = std::make_shared<quarn::ServiceManager>();
    auto clientcomm = std::make_shared<testsupport::ProbeService>("clientcomm");
    auto queue = std::make_shared<testsupport::ProbeService>("queue");
    auto service = std::make_shared<quarn::PlaybackControllerImpl>(player);
    for (auto& probe : {clientcomm, queue}) {
        manager->registerService(probe);
        probe->start();
    }
    manager->registerService(service);
    service->start();

    clientcomm->sendMessage("playback", quarn::kMsgCommonNotifySessionState,
                            {{"state", 2}, {"appInfo", {{"appId", "any"}, {"sessionCredential", "c"}}}});
    clientcomm->sendMessage("playback", quarn::kMsgPlaybackSetServerInfo,
                            {{"serverUrl", server.url("/resolve")}, {"httpHeaderFields", {"X-Test: yes"}}});
    const quarn::Json media = {{"mediaId", "tune"}, {"metadata", {{"duration", 1000}}}, {"properties", {{"a", 1}}}};
    clientcomm->sendMessage("playback", quarn::kMsgPlaybackSetMedia, {{"mediaSeqNo", 4}, {"mediaInfo", media}});
    ASSERT_TRUE(waitUntil([&] { return player->calls().size() >= 6; }));
    EXPECT_EQ(player->calls(), (std::vector<std::string>{"setDelegate", "removeDelegate", "init", "setDelegate",
                                                         "prepare " + cdn("tune"), "pause"}));

    clientcomm->sendMessage(
        "playback", quarn::kMsgPlaybackSetMedia,
        {{"mediaSeqNo", 5}, {"mediaInfo", {{"mediaId", "missing"}, {"metadata", quarn::Json::object()}}}});
    ASSERT_TRUE(queue->waitCount(0x00040204, 1));
    EXPECT_EQ(queue->with(0x00040204).front(), quarn::Json({{"isNextMedia", false}}));
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& m : clientcomm->with(quarn::kMsgCommonSendPacket)) {
            if (m["packet"]["command"] == "notifyContentServerError") {
                return m["packet"] ==
                       quarn::Json(
                           {{"command", "notifyContentServerError"},
                            {"details", {{"description", "<html><body>Not Found</body></html>"}, {"subCode", 404}}},
                            {"errorCode", 1012}});
            }
        }
        return false;
    }));
    ASSERT_TRUE(waitUntil([&] {
        return service->runQuery([&] { return service->dump("state"); }).rfind("state               : STOPPED", 0) == 0;
    }));
    manager->finishAll();
}

}  // namespace
