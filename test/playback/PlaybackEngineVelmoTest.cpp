// The streaming engine between a scripted player and a recording delegate (or
// the playback service with probe services), resolving media ids at a
// loopback HTTPS fake of the streaming service.
#include "playback/PlaybackEngineVelmo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "framework/ServiceManager.h"
#include "playback/FakeStreamingService.h"
#include "playback/PlaybackControllerImpl.h"
#include "playback/PlaybackMessages.h"
#include "playback/ProbeService.h"
#include "playback/RecordingEngineDelegate.h"
#include "playback/ScriptedPlayer.h"
#include "playback/VelmoUrlFetchTask.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

namespace {

using quarn::Json;
using quarn::status_t;
using streamtest::cdn;
using streamtest::FakeStreamingService;
using streamtest::kDeviceToken;
using streamtest::Reply;
using testsupport::RecordingDelegate;
using testsupport::ScriptedPlayer;
using testsupport::waitUntil;
using Strings = std::vector<std::string>;

constexpr char kSubjectToken[] = "sub-j3ct t0k&n";
constexpr char kAppAccessToken[] = "app-acc3ss-t0ken";
constexpr char kClientSecret[] = "cl1ent-s3cret";
constexpr char kClientId[] = "velmo-client";
/// A value that survives no naive form, path or query building.
constexpr char kAwkward[] = "a&b=c+d%e/f?g#h i";

// Dumps the JSON compactly and base64-encodes it, which is the form the fake's playback-info
// replies use for their "manifest" field.
std::string base64Of(const Json& value) {
    return streamtest::base64(quarn::json::dump(value));
}

// Builds a playback-info reply body from the fake's default info with only the manifest replaced,
// so a row can vary the manifest while every other field keeps its default.
std::string infoWith(const Json& manifest) {
    Json info = FakeStreamingService::defaultInfo();
    info["manifest"] = base64Of(manifest);
    return quarn::json::dump(info);
}

// Each test gets a fresh fake service, scripted player, recording delegate and engine; SetUp
// connects the engine to the player and delegate, and TearDown releases any request the fake still
// holds before disconnecting.
class PlaybackEngineVelmoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Closes every pooled keep-alive connection so this test's requests start on fresh
        // connections to this test's own fake service.
        quarn::HttpClient::globalCloseAllKeepalive();
        engine->connect(player, delegate);
        engine->setWebSecurityEnabled(true);
    }
    void TearDown() override {
        // Held requests are let go first; the disconnect is skipped when a test has already
        // disconnected and cleared connected.
        service.release();
        if (connected) {
            engine->disconnect();
        }
    }

    // Deliberately untidy input: form keys in mixed case with "replaced" values for the access
    // token and client id, and query keys and values in mixed case. Per the first test, the engine
    // lowercases the form keys, overwrites those two values with the subject token and the
    // constructor's client id, lowercases query keys, uppercases query values except country (kept
    // verbatim), and turns PREVIEW into FULL.
    quarn::ContentServerInfo serverInfo() {
        quarn::ContentServerInfo info;
        info.serverUrl = service.serverUrl();
        info.authInfo.headerAuth = std::string("Bearer ") + kSubjectToken;
        auto& oauth = info.authInfo.oauthServerInfo;
        oauth.serverUrl = service.oauthUrl();
        oauth.authInfo.oauthParameters.accessToken = kAppAccessToken;
        oauth.formParameters = {{"ACCESS_TOKEN", "replaced"},
                                {"Client_Id", "replaced"},
                                {"client_secret", kClientSecret},
                                {"Scope", kAwkward}};
        info.queryParameters = {
            {"AudioQuality", "high"}, {"assetpresentation", "PREVIEW"}, {"audiomode", "stereo"}, {"Country", kAwkward}};
        info.sessionCredential = "42";
        return info;
    }
    // Id-form prepare with a freshly built serverInfo(); the remaining arguments pass straight
    // through to engine->prepare.
    status_t prepareById(uint32_t seq, const std::string& mediaId, uint32_t mediaType = 0,
                         const std::string& customData = "", const quarn::Metadata& metadata = {}) {
        return engine->prepare(seq, serverInfo(), mediaId, mediaType, false, customData, metadata);
    }
    /// Requests of the given kind seen so far.
    std::vector<streamtest::Recorded> seen(const std::string& kind) {
        // Filters the fake's full record and keeps arrival order; kinds seen in these tests are
        // "token", "tracks" and "videos".
        std::vector<streamtest::Recorded> out;
        for (auto& r : service.seen()) {
            if (r.kind == kind) {
                out.push_back(r);
            }
        }
        return out;
    }

    // Members are built in declaration order and destroyed in reverse, so the log capture outlives
    // the service, player, delegate and engine and records everything they log, even during
    // teardown.
    testsupport::LogCapture log;
    // Declared before the engine, so the fake server is still up while the engine is destroyed.
    FakeStreamingService service;
    std::shared_ptr<ScriptedPlayer> player = std::make_shared<ScriptedPlayer>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<quarn::PlaybackEngineVelmo> engine =
        std::make_shared<quarn::PlaybackEngineVelmo>(kClientId, "Test Speaker");
    bool connected = true;
};

// Two items and three requests: the first item needs a token switch (POST) and then its GET; the
// second reuses the cached token, so it makes only its own GET.
TEST_F(PlaybackEngineVelmoTest, OneTokenSwitchThenPlaybackInfoOnTheCachedToken) {
    ASSERT_EQ(prepareById(1, kAwkward), status_t::kSuccess);
    ASSERT_TRUE(delegate->waitFor("prepared 1 " + cdn(kAwkward)));
    // Media type 1 sends the request to the "videos" endpoint and adds videoquality=AUDIO_ONLY to
    // the query; type 0 uses "tracks".
    ASSERT_EQ(prepareById(2, "v 1", 1), status_t::kSuccess);
    ASSERT_TRUE(delegate->waitFor("prepared 2 " + cdn("v 1")));

    const auto all = service.seen();
    ASSERT_EQ(all.size(), 3u);
    const auto& post = all[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.kind, "token");
    EXPECT_EQ(post.headers.find("Content-Type")->second, "application/x-www-form-urlencoded");
    // The form the engine sends: the subject token comes from the Bearer header, client_id comes
    // from the constructor rather than "replaced", client_secret passes through, and scope arrives
    // intact after the fake decodes it, despite its reserved characters.
    EXPECT_EQ(post.form, (std::map<std::string, std::string>{{"access_token", kSubjectToken},
                                                             {"client_id", kClientId},
                                                             {"client_secret", kClientSecret},
                                                             {"scope", kAwkward}}));
    EXPECT_LT(post.body.find("access_token="), post.body.find("client_id="));  // ascending keys

    for (size_t i = 1; i < all.size(); ++i) {
        const auto& get = all[i];
        // all[1] is the first item's track request and all[2] the second item's video request.
        const bool video = i == 2;
        SCOPED_TRACE(get.target);
        EXPECT_EQ(get.method, "GET");
        EXPECT_EQ(get.kind, video ? "videos" : "tracks");
        EXPECT_EQ(get.mediaId, video ? "v 1" : kAwkward);
        // Both GETs authorise with the token from the switch reply, not with the subject token
        // from the server info.
        EXPECT_EQ(get.headers.find("authorization")->second, std::string("Bearer ") + kDeviceToken);
        // Each item's request carries its own streaming session id.
        ASSERT_EQ(get.headers.count("x-velmo-streamingsessionid"), 1u);
        // Only the presence and the 36-character length of the session id are checked here.
        EXPECT_EQ(get.headers.find("x-velmo-streamingsessionid")->second.size(), 36u);
        // Expected for both GETs: playbackmode=STREAM is added, assetpresentation is forced to
        // FULL, the audio values are uppercased, and country keeps kAwkward exactly, so it must be
        // encoded on the way out and decoded by the fake.
        httplib::Params expected{{"assetpresentation", "FULL"},
                                 {"playbackmode", "STREAM"},
                                 {"audioquality", "HIGH"},
                                 {"audiomode", "STEREO"},
                                 {"country", kAwkward}};
        if (video) {
            expected.emplace("videoquality", "AUDIO_ONLY");
        }
        EXPECT_EQ(get.query, expected);
        // Non-decreasing arrival times show the requests went out one after another: token, then
        // tracks, then videos.
        EXPECT_GE(get.at, all[i - 1].at);
    }
    // The player sees only the resolved CDN URLs, after the setDelegate that connect() makes.
    EXPECT_EQ(player->calls(), (Strings{"setDelegate", "prepare " + cdn(kAwkward), "prepare " + cdn("v 1")}));
    EXPECT_TRUE(log.contains("Http fetch successed."));
    // A prefix match: the logged body masks access_token and client_secret as *** but shows
    // client_id; the scope value after "scope=" is not asserted.
    EXPECT_TRUE(log.contains("body:access_token=***&client_id=velmo-client&client_secret=***&scope="));
    // Every record is scanned for every secret; only the part of the subject token before its
    // space is searched, so a form-encoded copy would be caught as well.
    for (const auto& record : log.records()) {
        for (const char* secretText : {kDeviceToken, "sub-j3ct", kAppAccessToken, kClientSecret}) {
            EXPECT_EQ(record.message.find(secretText), std::string::npos) << record.message;
        }
    }
}

// How the subject token is picked: a Bearer header wins; an empty header or a non-Bearer one falls
// back to the app access token (the latter logging an assert text); with neither, no request is
// made and the failure is reported.
TEST_F(PlaybackEngineVelmoTest, TheSubjectTokenOfTheSwitch) {
    struct Row {
        std::string headerAuth;
        std::string accessToken;
        std::string offered;  // empty: no request at all
        const char* logged;
    };
    const std::vector<Row> rows = {
        {"Bearer from-header", "from-app", "from-header", nullptr},
        {"", "from-app", "from-app", nullptr},
        {"Basic abc", "from-app", "from-app", "[ASSERT] execute(index != std::string::npos)"},
        {"", "", "", "access_token is not provided."},
    };
    uint32_t seq = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.headerAuth + "|" + row.accessToken);
        service.clearSeen();
        log.clear();
        // Each row must start without a cached token, or no switch POST would be made and there
        // would be nothing to inspect.
        engine->clearCachedToken();
        auto info = serverInfo();
        info.authInfo.headerAuth = row.headerAuth;
        info.authInfo.oauthServerInfo.authInfo.oauthParameters.accessToken = row.accessToken;
        ++seq;
        ASSERT_EQ(engine->prepare(seq, info, "t", 0, false, "", {}), status_t::kSuccess);
        // The failing row ends in a serverError report for its sequence number with both codes 0;
        // the others must reach the player's prepared event.
        ASSERT_TRUE(row.offered.empty() ? delegate->waitFor("serverError " + std::to_string(seq) + " 0 0 ")
                                        : delegate->waitFor("prepared " + std::to_string(seq) + " " + cdn("t")));
        const auto posts = seen("token");
        if (row.offered.empty()) {
            // With no token to offer, not even the GET is attempted: the fake records nothing at
            // all.
            EXPECT_TRUE(service.seen().empty());
        } else {
            ASSERT_EQ(posts.size(), 1u);
            EXPECT_EQ(posts[0].form.at("access_token"), row.offered);
        }
        if (row.logged != nullptr) {
            EXPECT_TRUE(log.contains(row.logged));
        }
    }
}

// Per row, the manifest codec, the encryption type and the custom data decide the media record the
// player receives; everything else comes from the fake's default info and the metadata passed in.
TEST_F(PlaybackEngineVelmoTest, TheRecordHandedToThePlayer) {
    struct Row {
        Json manifest;
        std::string customData;
        uint32_t mediaFormat;
        uint32_t audioCodec;
        std::string keyId;
        bool normalization;
    };
    // Codecs map as follows: flac gives 6/4, mp4a.40.5 gives 3/5, mp4a.40.2 gives 3/3, mha1 gives
    // 3/7, eac3 and ac4 give 3/8, and opus gives 0/0. A key id survives only with OLD_AES (the
    // NONE row drops k0). Unparsable or non-boolean normalisation settings leave normalisation on,
    // while the flac row without custom data expects it off.
    const std::vector<Row> rows = {
        {{{"codecs", "flac"}, {"encryptionType", "NONE"}, {"keyId", "k0"}}, "", 6, 4, "", false},
        {{{"codecs", "mp4a.40.5"}}, R"({"enableAudioNormalization": true})", 3, 5, "", true},
        {{{"codecs", "mp4a.40.2"}, {"encryptionType", "OLD_AES"}, {"keyId", "k3y"}}, "", 3, 3, "k3y", true},
        {{{"codecs", "mha1"}}, R"({"other": 1})", 3, 7, "", true},
        {{{"codecs", "eac3"}}, "not json", 3, 8, "", true},
        {{{"codecs", "ac4"}}, R"({"enableAudioNormalization": "no"})", 3, 8, "", true},
        {{{"codecs", "opus"}}, R"({"enableAudioNormalization": false})", 0, 0, "", false},
    };
    quarn::Metadata metadata;
    metadata.title = "Title";
    metadata.artists = {"A", "B"};
    metadata.albumTitle = "Album";
    metadata.duration = 180000;
    metadata.high.url = "https://img.example/h.jpg";
    metadata.high.width = 640;
    uint32_t seq = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(quarn::json::dump(row.manifest));
        // Every later info reply carries this manifest inside the fake's default info.
        service.setManifest(row.manifest);
        delegate->clear();
        ++seq;
        ASSERT_EQ(prepareById(seq, "m", 0, row.customData, metadata), status_t::kSuccess);
        ASSERT_TRUE(delegate->waitFor("prepared " + std::to_string(seq) + " " + cdn("m")));
        // The delegate was cleared before this prepare, so index 0 is this row's record.
        const quarn::MediaInfo media = delegate->media().at(0);
        EXPECT_EQ(media.mediaFormat, row.mediaFormat);
        EXPECT_EQ(media.audioCodec, row.audioCodec);
        EXPECT_EQ(media.streamType, 0u);
        EXPECT_EQ(media.keyId, row.keyId);
        EXPECT_EQ(media.audioNormalization, row.normalization);
        // Replay gain and peak come from the fake's default info, so they are the same in every
        // row.
        EXPECT_DOUBLE_EQ(media.albumReplayGain, -7.5);
        EXPECT_DOUBLE_EQ(media.albumPeakAmplitude, 0.98);
        Json codecs = row.manifest["codecs"];
        // The engine's stream-info string must equal this dump exactly, so both the field set and
        // the dump's form matter; only codecs varies, taken from the row's manifest.
        EXPECT_EQ(media.streamInfo, quarn::json::dump(Json{{"audioMode", "STEREO"},
                                                           {"audioQuality", "HI"},
                                                           {"bitDepth", 24},
                                                           {"codecs", codecs},
                                                           {"sampleRate", 96000},
                                                           {"trackRadioSupported", true}}));
        // The metadata handed in with prepare reaches the player field for field.
        EXPECT_EQ(media.metadata.title, "Title");
        EXPECT_EQ(media.metadata.artists, (Strings{"A", "B"}));
        EXPECT_EQ(media.metadata.albumTitle, "Album");
        EXPECT_EQ(media.metadata.duration, 180000);
        EXPECT_EQ(media.metadata.high.url, "https://img.example/h.jpg");
        EXPECT_EQ(media.metadata.high.width, 640);
    }
}

// Failures are reported to the delegate with the sequence number followed by a flag and the HTTP
// status. The flag is 1 only in the skip rows (status 400 with sub-status 4005 or 4007 under
// either key spelling), and 0 otherwise, even for sub-status 4005 with status 500.
TEST_F(PlaybackEngineVelmoTest, FailedResolutionsAreReportedAndClassified) {
    const Reply ok200{200, quarn::json::dump({{"access_token", kDeviceToken}})};
    struct Row {
        const char* name;
        std::vector<Reply> token;  // empty: the default answer
        std::vector<Reply> info;
        bool next;
        std::string mediaId;
        std::string expected;  // report, less the sequence number
        size_t requests;       // POST and GETs of this row
        const char* logged;
    };
    const std::string html = "<html>gone</html>";
    // Request counts show the retries: four 500 replies make one POST plus four GETs. A 503 or 429
    // makes one POST, one failed GET and a retried GET that gets the default reply. A 404 or 400
    // is not retried. A refused or unusable switch reply stops after the POST, and an empty id
    // makes no request.
    const std::vector<Row> rows = {
        {"skip-4005", {}, {{400, R"({"subStatus":4005})"}}, false, "i", "serverError 1 400", 2, nullptr},
        {"skip-4007", {}, {{400, R"({"sub_status":4007})"}}, false, "i", "serverError 1 400", 2, nullptr},
        {"token-11002", {}, {{401, R"({"subStatus":11002})"}}, false, "i", "serverError 0 401", 2, nullptr},
        {"server-4005",
         {},
         std::vector<Reply>(4, Reply{500, R"({"subStatus":4005})"}),
         false,
         "i",
         "serverError 0 500",
         5,
         nullptr},
        {"retried-503", {}, {{503, "busy"}}, false, "i", "prepared " + cdn("i"), 3, nullptr},
        {"retried-429", {}, {{429, "slow down"}}, false, "i", "prepared " + cdn("i"), 3, nullptr},
        {"not-json", {}, {{404, html}}, false, "i", "serverError 0 404", 2, "Invalid response: body=<html>gone"},
        {"no-sub-status", {}, {{400, R"({"status":400})"}}, false, "i", "serverError 0 400", 2, "no sub status"},
        {"switch-refused", {{401, R"({"sub_status":11003})"}}, {}, false, "i", "serverError 0 401", 1, nullptr},
        {"switch-no-token",
         {{200, R"({"token_type":"Bearer"})"}},
         {},
         false,
         "i",
         "serverError 0 200",
         1,
         "Switch token error."},
        {"switch-bad-token",
         {{200, R"({"access_token":"a\r\nX-Injected: 1"})"}},
         {},
         false,
         "i",
         "serverError 0 200",
         1,
         "access_token is not visible ASCII"},
        {"no-manifest", {}, {{200, R"({"trackId":1})"}}, false, "i", "serverError 0 200", 2, "Get stream url error."},
        {"bad-base64",
         {},
         {{200, R"({"manifest":"TWE"})"}},
         false,
         "i",
         "serverError 0 200",
         2,
         "invalid character. c="},
        {"bad-manifest",
         {},
         {{200, R"({"manifest":"bm9wZQ=="})"}},
         false,
         "i",
         "serverError 0 200",
         2,
         "Invalid manifest: decoded=nope"},
        {"no-url",
         {},
         {{200, infoWith({{"codecs", "flac"}})}},
         false,
         "i",
         "serverError 0 200",
         2,
         "url fetch error: "},
        {"local-url",
         {},
         {{200, infoWith({{"urls", {"file:///etc/passwd"}}})}},
         false,
         "i",
         "serverError 0 200",
         2,
         "url fetch error: "},
        {"empty-id", {}, {}, false, "", "serverError 0 0", 0, "media id is empty."},
        {"next-skip", {}, {{400, R"({"subStatus":4005})"}}, true, "n", "nextServerError 1 400", 2, nullptr},
        {"next-stop",
         {},
         {{500, "{}"}, {500, "{}"}, {500, "{}"}, {500, "{}"}},
         true,
         "n",
         "nextServerError 0 500",
         5,
         nullptr},
        {"next-ok", {}, {}, true, "n", "preparedNext " + cdn("n"), 2, nullptr},
    };
    uint32_t seq = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        engine->clearCachedToken();  // every row switches first
        service.clearSeen();
        // An empty script leaves the fake on its default answers.
        service.scriptToken(row.token);
        service.scriptInfo(row.info);
        log.clear();
        ++seq;
        if (row.next) {
            // Next-item rows first give the engine a current item by URL, which makes no request.
            ASSERT_EQ(engine->prepare(seq, "https://cdn.example/current.flac"), status_t::kSuccess);
        }
        // Cleared after that URL prepare so only the call for this row's item is counted below.
        player->clearCalls();
        delegate->clear();
        const status_t result =
            row.next ? engine->prepareNext(seq, serverInfo(), row.mediaId, 0, "", {}) : prepareById(seq, row.mediaId);
        ASSERT_EQ(result, status_t::kSuccess);
        // Inserts the sequence number after the first word: with seq 7, "serverError 1 400"
        // becomes "serverError 7 1 400".
        const size_t space = row.expected.find(' ');
        const std::string expected =
            row.expected.substr(0, space) + " " + std::to_string(seq) + row.expected.substr(space);
        ASSERT_TRUE(waitUntil(
            [&] {
                for (const auto& e : delegate->events()) {
                    // A prefix match, so any reply body appended to the event is ignored.
                    if (e.rfind(expected, 0) == 0) {
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(15)))
            << expected;
        EXPECT_EQ(service.seen().size(), row.requests);
        // Every scripted reply was consumed, so the retry counts match the scripts exactly.
        EXPECT_EQ(service.unused(), 0u);
        const bool prepared = row.expected.rfind("prepared", 0) == 0;
        // "preparedNext" also starts with "prepared", so next-ok expects its single player call
        // too.
        EXPECT_EQ(player->calls().size(), prepared ? 1u : 0u);  // never a player given a failure
        if (row.logged != nullptr) {
            EXPECT_TRUE(log.contains(row.logged)) << row.logged;
        }
    }
    // Sub-status 11002 dropped the token: the next item switches again.
    service.clearSeen();
    // The last row left a cached token, so x goes straight to its GET; the 11002 refusal drops the
    // token, and y's switch POST (which carries no media id) comes before y's GET.
    service.scriptInfo({{401, R"({"subStatus":11002})"}});
    ASSERT_EQ(prepareById(++seq, "x"), status_t::kSuccess);
    ASSERT_TRUE(delegate->waitFor("serverError " + std::to_string(seq) + " 0 401 {\"subStatus\":11002}"));
    ASSERT_EQ(prepareById(++seq, "y"), status_t::kSuccess);
    ASSERT_TRUE(delegate->waitFor("prepared " + std::to_string(seq) + " " + cdn("y")));
    Strings kinds;
    for (const auto& r : service.seen()) {
        kinds.push_back(r.kind + " " + r.mediaId);
    }
    EXPECT_EQ(kinds, (Strings{"tracks x", "token ", "tracks y"}));
}

TEST_F(PlaybackEngineVelmoTest, StopAndDisconnectDuringAStalledRequest) {
    // The third reply field makes the fake hold the reply until release().
    service.scriptInfo({{200, "{}", true}});
    ASSERT_EQ(prepareById(1, "held"), status_t::kSuccess);
    ASSERT_TRUE(waitUntil([&] { return service.stalled() == 1; }));
    // Run on another thread so a stop() that blocked on the held transfer would show as a timeout
    // rather than a hung test.
    auto stopped = std::async(std::launch::async, [&] { return engine->stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(stopped.get(), status_t::kSuccess);
    // stop() keeps the current sequence number.
    EXPECT_EQ(engine->mediaSeqNo(), 1u);  // the number stays
    // The server still holds the request: the transfer was aborted.
    auto disconnected = std::async(std::launch::async, [&] { engine->disconnect(); });
    ASSERT_EQ(disconnected.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Already disconnected, so TearDown must not disconnect again.
    connected = false;
    EXPECT_TRUE(log.contains("url fetch discard: 1"));
    // Only the connect, stop and disconnect calls reach the player, and the delegate hears only
    // the stop; the discarded request produces no prepared or error event.
    EXPECT_EQ(player->calls(), (Strings{"setDelegate", "stop", "removeDelegate"}));
    EXPECT_EQ(delegate->events(), (Strings{"status IDLE"}));
}

TEST_F(PlaybackEngineVelmoTest, ANewerPrepareDiscardsTheFirst) {
    service.scriptInfo({{200, "{}", true}});
    ASSERT_EQ(prepareById(1, "first"), status_t::kSuccess);
    ASSERT_TRUE(waitUntil([&] { return service.stalled() == 1; }));
    // The second item gets the fake's default reply while the first is still held.
    ASSERT_EQ(prepareById(2, "second"), status_t::kSuccess);
    ASSERT_TRUE(delegate->waitFor("prepared 2 " + cdn("second")));
    ASSERT_TRUE(log.waitFor("url fetch discard: 1"));
    EXPECT_EQ(player->calls(), (Strings{"setDelegate", "prepare " + cdn("second")}));
    // Nothing is reported for item 1: a discarded request produces no delegate event.
    EXPECT_EQ(delegate->events(), (Strings{"status PAUSED", "prepared 2 " + cdn("second")}));
}

TEST_F(PlaybackEngineVelmoTest, CancelNextEndsOnlyARequestForTheNextItem) {
    ASSERT_EQ(engine->prepare(1, "https://cdn.example/current.flac"), status_t::kSuccess);
    service.scriptInfo({{200, "{}", true}});
    // prepareNext needs a current item, which the URL prepare above provides.
    ASSERT_EQ(engine->prepareNext(1, serverInfo(), "held-next", 0, "", {}), status_t::kSuccess);
    ASSERT_TRUE(waitUntil([&] { return service.stalled() == 1; }));
    // Sequence 1 matches the pending next request, which is discarded.
    EXPECT_EQ(engine->cancelNext(1), status_t::kSuccess);
    ASSERT_TRUE(log.waitFor("url fetch discard: 1"));

    // This stalled reply resolves to a distinct URL so its completion can be told apart.
    service.scriptInfo({{200, infoWith({{"urls", {"https://cdn.example/late.flac"}}}), true}});
    ASSERT_EQ(prepareById(2, "held-current"), status_t::kSuccess);
    ASSERT_TRUE(waitUntil([&] { return service.stalled() == 2; }));
    // The held request is for the current item, so cancelNext leaves it running and it completes
    // after release().
    EXPECT_EQ(engine->cancelNext(2), status_t::kSuccess);
    service.release();
    ASSERT_TRUE(delegate->waitFor("prepared 2 https://cdn.example/late.flac"));
    // Two prepareNext calls reach the player between the current item and the late one, though no
    // next item was ever resolved.
    EXPECT_EQ(player->calls(), (Strings{"setDelegate", "prepare https://cdn.example/current.flac", "prepareNext",
                                        "prepareNext", "prepare https://cdn.example/late.flac"}));
}

TEST_F(PlaybackEngineVelmoTest, UrlFormPrepareWithASynchronouslyReportingPlayerAndDebugWords) {
    // The player reports progress and an error from inside its own prepare call.
    player->onCall("prepare", [](auto& d) {
        d.onProgressUpdated(0, -1);
        d.onPlayerError(quarn::PlaybackError{3, 0, ""});
    });
    EXPECT_EQ(engine->prepare(5, "http://127.0.0.1/a.mp3"), status_t::kSuccess);
    // The events are recorded synchronously and in this order: the pause status, whatever the
    // player reported during its prepare, and finally the engine's prepared report.
    EXPECT_EQ(delegate->events(),
              (Strings{"status PAUSED", "progress 0 -1", "playbackError 5 3 0", "prepared 5 http://127.0.0.1/a.mp3"}));
    // A URL-form prepare never contacts the streaming service.
    EXPECT_TRUE(service.seen().empty());

    const struct {
        Strings words;
        std::string answer;
    } rows[] = {
        {{"servererr", "token", "11002"}, "token HttpResponse set successfully"},
        {{"servererr", "fetch", "4005"}, "fetch HttpResponse set successfully"},
        {{"servererr", "fetch"}, "too few args"},
        {{"servererr", "fetch", "40x"}, "Invalid string. param=40x"},
        {{"servererr", "queue", "1"}, "Invalid target"},
        {{"playbackerr"}, "Successfully called onPlaybackError"},
    };
    // Debug words either set a canned error response for the token or fetch step or call the error
    // path; bad arity, a non-numeric code or an unknown target each get their own answer.
    for (const auto& row : rows) {
        EXPECT_EQ(engine->debug(row.words), row.answer);
    }
    // The canned token response uses status 400 with sub-status 11002 under the "sub_status"
    // spelling.
    const auto token = quarn::VelmoUrlFetchTask::debugErrorResponse("token");
    EXPECT_EQ(token.status, 400);
    EXPECT_EQ(std::string(token.body.begin(), token.body.end()), R"({"status":400,"sub_status":11002})");
}

// Input must be padded to a multiple of four characters with only alphabet characters before any
// '='. Otherwise the result is empty and the log shows the input from the offending character on,
// empty for unpadded input. Empty input decodes to empty without a log.
TEST(VelmoUrlFetchTask, DecodeBase64) {
    const struct {
        std::string text;
        std::string decoded;
        const char* logged;
    } rows[] = {
        {"TWE=", "\x4d\x61", nullptr},
        {"TQ==", "M", nullptr},
        {"TWFu", "Man", nullptr},
        {"", "", nullptr},
        {"TWE", "", "invalid character. c="},
        {"TW\nE=", "", "invalid character. c=\nE="},
        {"TW=u", "", "invalid character. c=u"},
        {"TW*u", "", "invalid character. c=*u"},
    };
    for (const auto& row : rows) {
        // A fresh capture for each row, so a log match cannot come from an earlier row.
        testsupport::LogCapture log;
        EXPECT_EQ(quarn::VelmoUrlFetchTask::decodeBase64(row.text), row.decoded) << row.text;
        if (row.logged != nullptr) {
            EXPECT_TRUE(log.contains(row.logged)) << row.text;
        }
    }
}

// The playback service on the bus with this engine under "velmo": what it
// makes of skipped and refused items.
TEST_F(PlaybackEngineVelmoTest, TheServiceSkipsOrStopsOnRefusals) {
    // Undoes the fixture's connection so the controller works the engine with the same player;
    // clearing connected keeps TearDown from disconnecting again.
    engine->disconnect();
    connected = false;
    auto manager = std::make_shared<quarn::ServiceManager>();
    auto clientcomm = std::make_shared<testsupport::ProbeService>("clientcomm");
    auto queue = std::make_shared<testsupport::ProbeService>("queue");
    auto playback = std::make_shared<quarn::PlaybackControllerImpl>(player);
    playback->registerEngine("velmo", engine);
    for (auto& probe : {clientcomm, queue}) {
        manager->registerService(probe);
        probe->start();
    }
    manager->registerService(playback);
    playback->start();
    // Runs finishAll even when an ASSERT below returns early.
    struct FinishOnExit {
        ~FinishOnExit() { manager->finishAll(); }
        std::shared_ptr<quarn::ServiceManager> manager;
    } finishOnExit{manager};

    // The session state and server info must reach the controller before any media message; this
    // server info carries only a scope form parameter.
    clientcomm->sendMessage("playback", quarn::kMsgCommonNotifySessionState,
                            {{"state", 2}, {"appInfo", {{"appId", "velmo"}, {"sessionCredential", "42"}}}});
    clientcomm->sendMessage(
        "playback", quarn::kMsgPlaybackSetServerInfo,
        {{"serverUrl", service.serverUrl()},
         {"authInfo",
          {{"headerAuth", std::string("Bearer ") + kSubjectToken},
           {"oauthServerInfo", {{"serverUrl", service.oauthUrl()}, {"formParameters", {{"scope", "r"}}}}}}}});
    auto setMedia = [&](const char* id, int seq, uint32_t message) {
        clientcomm->sendMessage("playback", message,
                                {{"mediaSeqNo", seq}, {"mediaInfo", {{"mediaId", id}, {"metadata", Json::object()}}}});
    };
    const uint32_t kQueueNext = 0x00040106;
    const uint32_t kQueueTokenExpired = 0x00040204;

    // A playing item, then next items refused: the stop-kind reports the
    // expired token for the next item; a skip-kind says nothing.
    setMedia("one", 1, quarn::kMsgPlaybackSetMedia);
    // Waits until the dumped state line starts with STARTED, that is, until the first item is
    // playing.
    ASSERT_TRUE(waitUntil([&] {
        return playback->runQuery([&] { return playback->dump("state"); }).rfind("state               : STARTED", 0) ==
               0;
    }));
    // Four 500 replies exhaust the retries, as in the server-4005 row; the queue hears the token
    // expired for the next item.
    service.scriptInfo(std::vector<Reply>(4, Reply{500, R"({"subStatus":4005})"}));
    setMedia("two", 1, quarn::kMsgPlaybackSetNextMedia);
    ASSERT_TRUE(queue->waitCount(kQueueTokenExpired, 1));
    EXPECT_EQ(queue->with(kQueueTokenExpired).back(), Json({{"isNextMedia", true}}));
    // A skip-kind refusal of a next item sends the queue nothing, so the test waits for the log
    // line instead.
    service.scriptInfo({{400, R"({"sub_status":4007})"}});
    setMedia("three", 1, quarn::kMsgPlaybackSetNextMedia);
    ASSERT_TRUE(log.waitFor("url fetch error: 3, 400"));

    // A current item skipped: "queue" moves on.
    service.scriptInfo({{400, R"({"subStatus":4005})"}});
    // A skipped current item makes the queue move on.
    setMedia("four", 2, quarn::kMsgPlaybackSetMedia);
    ASSERT_TRUE(queue->waitCount(kQueueNext, 1));

    // A current item refused for its token: the apps hear 1012, "queue" the
    // expired token, and the next item switches tokens again.
    service.scriptInfo({{401, R"({"subStatus":11002})"}});
    // The 11002 refusal of a current item sends the queue a token-expired message with isNextMedia
    // false and the apps a content-server error packet carrying the status and reply body.
    setMedia("five", 3, quarn::kMsgPlaybackSetMedia);
    ASSERT_TRUE(queue->waitCount(kQueueTokenExpired, 2));
    EXPECT_EQ(queue->with(kQueueTokenExpired).back(), Json({{"isNextMedia", false}}));
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& m : clientcomm->with(quarn::kMsgCommonSendPacket)) {
            if (m["packet"]["command"] == "notifyContentServerError") {
                return m["packet"] == Json({{"command", "notifyContentServerError"},
                                            {"details", {{"description", R"({"subStatus":11002})"}, {"subCode", 401}}},
                                            {"errorCode", 1012}});
            }
        }
        return false;
    }));
    // The dropped token forces a new switch before "six" can be prepared at the player.
    setMedia("six", 4, quarn::kMsgPlaybackSetMedia);
    ASSERT_TRUE(waitUntil([&] {
        const auto calls = player->calls();
        return std::find(calls.begin(), calls.end(), "prepare " + cdn("six")) != calls.end();
    }));
    // Two switches in all: one before "one" and one after the 11002 refusal dropped the token.
    EXPECT_EQ(seen("token").size(), 2u);
    manager->finishAll();  // the engine is disconnected: every report has been made
    // The exact counts show the skipped next item "three" added no queue message.
    EXPECT_EQ(queue->with(kQueueTokenExpired).size(), 2u);
    EXPECT_EQ(queue->with(kQueueNext).size(), 1u);
}

}  // namespace
