// Play-log events, streaming metrics, their identifiers and their upload to a
// loopback HTTPS events server, with a clock the tests set.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "framework/ThreadPool.h"
#include "playback/Clock.h"
#include "playback/EventManager.h"
#include "playback/EventsServer.h"
#include "playback/Uuid.h"
#include "playback/VelmoEvent.h"
#include "playback/VelmoEventSendTask.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

namespace {

using quarn::EventManager;
using quarn::Json;
using quarn::PlayLogEvent;
using quarn::VelmoEvent;
using quarn::VelmoEventSendTask;
using testsupport::EventsServer;
using testsupport::LogCapture;
using testsupport::SetClock;
namespace metrics = quarn::StreamingMetrics;

// The fixed start time, in milliseconds, for SetClock and for every filled event. Later checks
// count from it: kStart + 5 for an explicit ts, kStart + 6 for the sixth entry added after the ten
// in the cap test, and kStart + 10 after playItem advances the clock.
constexpr uint64_t kStart = 1700000000000ULL;
// Lowercase hex in 8-4-4-4-12 groups. The third group must begin with 4 and the fourth with 8, 9,
// a or b, the version 4 layout with its variant digit, so upper case or another version fails.
const std::regex kUuidPattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// ---- Identifiers ----------------------------------------------------------------------------------

TEST(Uuid, ZeroSeedGivesTheChaCha12KeystreamWithoutGaps) {
    quarn::ChaCha12Random random(quarn::ChaCha12Random::Seed{});
    std::vector<std::string> ids;
    // Five ids are drawn in order from one generator. With 16 bytes per id, four ids use one
    // 64-byte ChaCha block, so ids[4] is the first id of the next block. Pinning it shows the
    // stream carries on without skipped bytes.
    for (int i = 0; i < 5; ++i) {
        ids.push_back(quarn::generateUuid(random));
    }
    EXPECT_EQ(ids[0], "9bf49a6a-0755-4953-811f-ce125f2683d5");  // first words of block 0
    EXPECT_EQ(ids[4], "0bd58841-203e-44fe-86fc-71338ce0173d");  // first words of block 1

    // The counter words of the seed are discarded; key and nonce count.
    quarn::ChaCha12Random::Seed counterOnly{};
    // This seed differs from the default only in words 8 and 9. The first id must still match
    // ids[0].
    counterOnly[8] = 7;
    counterOnly[9] = 9;
    quarn::ChaCha12Random sameStream(counterOnly);
    EXPECT_EQ(quarn::generateUuid(sameStream), ids[0]);
    // A change in word 11 alone must give a different first id. That shows this word feeds the
    // stream, unlike words 8 and 9.
    quarn::ChaCha12Random::Seed nonce{};
    nonce[11] = 1;
    quarn::ChaCha12Random otherStream(nonce);
    EXPECT_NE(quarn::generateUuid(otherStream), ids[0]);
}

// ASSERT stops at the first id that breaks the pattern and prints it. The set then proves that the
// 2000 ids from the shared generator hold no duplicate within this run.
TEST(Uuid, ProcessWideGeneratorGivesVersion4Pattern) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = quarn::generateUuid();
        ASSERT_TRUE(std::regex_match(id, kUuidPattern)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

// ---- Event JSON -----------------------------------------------------------------------------------

// 'i' integer, 's' string, 'b' bool, 'd' floating-point number,
// 'a' array, '0' null.
char kind(const Json& value) {
    // Integers are tested before floats, so a whole number counts as 'i' and never as 'd'. The
    // payload maps rely on that split, for example timestamps 'i' against asset positions 'd'.
    if (value.is_number_integer()) {
        return 'i';
    }
    if (value.is_number_float()) {
        return 'd';
    }
    if (value.is_string()) {
        return 's';
    }
    if (value.is_boolean()) {
        return 'b';
    }
    if (value.is_array()) {
        return 'a';
    }
    if (value.is_null()) {
        return '0';
    }
    // Objects fall through to '?'. The envelope map expects '?' for client, payload and user
    // because those three are objects, whose contents are checked on their own.
    return '?';
}

// Classifies only the top level of an object, each key mapped to kind() of its value, without
// going into nested values. std::map keeps keys sorted, so comparing two shapes does not depend on
// the order of keys in the JSON.
std::map<std::string, char> shape(const Json& object) {
    std::map<std::string, char> out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        out[it.key()] = kind(it.value());
    }
    return out;
}

// Fills every field the payload needs, so toJson logs no "[ASSERT]" record. "42" turns up as
// user.id and "cli" as client.token, as the JSON test checks.
std::unique_ptr<VelmoEvent> filledSessionStart() {
    auto e = std::make_unique<metrics::StreamingSessionStart>("42", "acc", "cli", "Model X");
    e->streaming_session_id = "sid";
    e->timestamp = kStart;
    e->start_reason = "EXPLICIT";
    return e;
}

// The end is one millisecond after the start. The error message is left unset and shows up as null
// ('0') in the payload.
std::unique_ptr<VelmoEvent> filledFetch() {
    auto e = std::make_unique<metrics::PlaybackInfoFetch>("42", "acc", "cli");
    e->streaming_session_id = "sid";
    e->start_timestamp = kStart;
    e->end_timestamp = kStart + 1;
    e->end_reason = "COMPLETE";
    return e;
}

// The last constructor argument 0 gives product type "TRACK" (1 gives "VIDEO"). The stall is built
// from reason, asset position, start and end, in that order, which the stall check in
// FieldValuesAsSent expects back under named keys.
std::unique_ptr<VelmoEvent> filledStatistics() {
    auto e = std::make_unique<metrics::PlaybackStatistics>("42", "acc", "cli", 0);
    e->streaming_session_id = "sid";
    e->ideal_start_timestamp = kStart;
    e->actual_start_timestamp = kStart + 1;
    e->end_timestamp = kStart + 2;
    e->end_reason = "COMPLETE";
    e->stalls.push_back({"SEEK", 1.5, kStart + 1, kStart + 2});
    return e;
}

// Only a session id and a timestamp. The cap test adds this event a thousand times, each with the
// clock's current ts.
std::unique_ptr<VelmoEvent> filledSessionEnd() {
    auto e = std::make_unique<metrics::StreamingSessionEnd>("42", "acc", "cli");
    e->streaming_session_id = "sid";
    e->timestamp = kStart;
    return e;
}

// The empty properties string leaves sourceType and sourceId empty. The action's 1500 turns up as
// assetPosition 1.5 in the dumped JSON, as FieldValuesAsSent checks.
std::unique_ptr<VelmoEvent> filledPlayLog() {
    auto e = std::make_unique<PlayLogEvent>("42", "acc", "cli", "123", 0, "");
    e->playback_session_id = "sid";
    e->start_timestamp = kStart;
    e->end_timestamp = kStart + 2;
    e->actual_product_id = "123";
    e->addAction("PLAYBACK_STOP", 1500, kStart + 1);
    return e;
}

// Each case pairs a factory with the group, the name and the exact payload shape that toJson must
// produce, so an added or missing payload key fails the case.
TEST(EventJson, EachKindHasItsExactKeysAndTypes) {
    struct Case {
        std::function<std::unique_ptr<VelmoEvent>()> make;
        std::string group;
        std::string name;
        std::map<std::string, char> payload;
    };
    const std::vector<Case> cases = {
        {filledSessionStart,
         "streaming_metrics",
         "streaming_session_start",
         {{"hardwarePlatform", 's'},
          {"isOfflineModeStart", 'b'},
          {"operatingSystem", 's'},
          {"operatingSystemVersion", 's'},
          {"startReason", 's'},
          {"streamingSessionId", 's'},
          {"timestamp", 'i'}}},
        {filledFetch,
         "streaming_metrics",
         "playback_info_fetch",
         {{"endReason", 's'},
          {"endTimestamp", 'i'},
          {"errorMessage", '0'},
          {"startTimestamp", 'i'},
          {"streamingSessionId", 's'}}},
        {filledStatistics,
         "streaming_metrics",
         "playback_statistics",
         {{"actualAssetPresentation", 's'},
          {"actualAudioMode", 's'},
          {"actualProductId", 's'},
          {"actualQuality", 's'},
          {"actualStartTimestamp", 'i'},
          {"cdm", 's'},
          {"endReason", 's'},
          {"endTimestamp", 'i'},
          {"hasAds", 'b'},
          {"idealStartTimestamp", 'i'},
          {"productType", 's'},
          {"stalls", 'a'},
          {"streamingSessionId", 's'}}},
        {filledSessionEnd,
         "streaming_metrics",
         "streaming_session_end",
         {{"streamingSessionId", 's'}, {"timestamp", 'i'}}},
        {filledPlayLog,
         "play_log",
         "playback_session",
         {{"actions", 'a'},
          {"actualAssetPresentation", 's'},
          {"actualAudioMode", 's'},
          {"actualProductId", 's'},
          {"actualQuality", 's'},
          {"endAssetPosition", 'd'},
          {"endTimestamp", 'i'},
          {"isPostPaywall", 'b'},
          {"playbackSessionId", 's'},
          {"productType", 's'},
          {"requestedProductId", 's'},
          {"sourceId", 's'},
          {"sourceType", 's'},
          {"startAssetPosition", 'd'},
          {"startTimestamp", 'i'}}},
    };
    // The eight top-level keys of every event. '?' marks the object-valued ones, checked
    // separately below.
    const std::map<std::string, char> envelope = {{"client", '?'}, {"group", 's'}, {"name", 's'}, {"payload", '?'},
                                                  {"ts", 'i'},     {"user", '?'},  {"uuid", 's'}, {"version", 'i'}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case means the "[ASSERT]" check sees only the logs of this event.
        LogCapture log;
        auto event = c.make();
        // ts is set by hand so the ts check can compare exactly, without depending on a clock.
        event->ts = kStart + 5;
        const Json j = event->toJson();
        EXPECT_EQ(shape(j), envelope);
        EXPECT_EQ(j["group"], c.group);
        EXPECT_EQ(j["name"], c.name);
        EXPECT_EQ(j["version"], 2);
        EXPECT_EQ(j["ts"].get<uint64_t>(), kStart + 5);
        EXPECT_EQ(j["client"], (Json{{"platform", "VELMO Connect"}, {"token", "cli"}, {"version", "1.5.2.56"}}));
        EXPECT_EQ(shape(j["user"]),
                  (std::map<std::string, char>{{"accessToken", 's'}, {"clientId", 'i'}, {"id", 'i'}}));
        EXPECT_EQ(j["user"]["id"].get<uint64_t>(), 42u);
        EXPECT_TRUE(std::regex_match(j["uuid"].get<std::string>(), kUuidPattern));
        // The uuid is made at each toJson call, so the same event serialised twice, as on a
        // resend, carries two different uuids.
        EXPECT_NE(event->toJson()["uuid"], j["uuid"]);  // new at every call
        EXPECT_EQ(shape(j["payload"]), c.payload);
        EXPECT_TRUE(log.find("[ASSERT]").empty());  // fully filled in: no check fails
    }
}

TEST(EventJson, FieldValuesAsSent) {
    auto fetch = std::make_unique<metrics::PlaybackInfoFetch>("1", "", "");
    fetch->end_reason = "ERROR";
    // The error message passes through verbatim into errorMessage.
    fetch->error_message = "http status code: 404";
    EXPECT_EQ(fetch->toJson()["payload"]["errorMessage"], "http status code: 404");

    // The fourth constructor argument picks the product type. For statistics 1 gives "VIDEO" and 0
    // "TRACK"; for the play log 1 gives "VIDEO" and 2 "TRACK".
    EXPECT_EQ(metrics::PlaybackStatistics("1", "", "", 1).product_type, "VIDEO");
    EXPECT_EQ(metrics::PlaybackStatistics("1", "", "", 0).product_type, "TRACK");
    EXPECT_EQ(PlayLogEvent("1", "", "", "9", 1, "").toJson()["payload"]["productType"], "VIDEO");
    EXPECT_EQ(PlayLogEvent("1", "", "", "9", 2, "").toJson()["payload"]["productType"], "TRACK");

    struct Source {
        std::string properties;
        std::string type;
        std::string id;
    };
    // Only a JSON object with both source_type and source_id as strings fills the two fields. A
    // numeric id, a missing key, an array, text that is not JSON and the empty string all leave
    // both fields empty.
    for (const auto& s : std::vector<Source>{
             {R"({"source_type":"ALBUM","source_id":"77"})", "ALBUM", "77"},
             {R"({"source_type":"ALBUM","source_id":77})", "", ""},
             {R"({"source_id":"77"})", "", ""},
             {R"(["ALBUM"])", "", ""},
             {"not json", "", ""},
             {"", "", ""},
         }) {
        const Json payload = PlayLogEvent("1", "", "", "9", 0, s.properties).toJson()["payload"];
        EXPECT_EQ(payload["sourceType"], s.type) << s.properties;
        EXPECT_EQ(payload["sourceId"], s.id) << s.properties;
    }

    auto log = filledPlayLog();
    // Searches the dumped text, not the parsed value, so the check also pins how the number is
    // written: 1.5 rather than 1500.
    const std::string text = quarn::json::dump(log->toJson());
    EXPECT_NE(text.find(R"("assetPosition":1.5)"), std::string::npos) << text;
    const Json stall = filledStatistics()->toJson()["payload"]["stalls"][0];
    EXPECT_EQ(
        stall,
        (Json{
            {"assetPosition", 1.5}, {"endTimestamp", kStart + 2}, {"reason", "SEEK"}, {"startTimestamp", kStart + 1}}));
}

// Only plain decimal digits that fit in 64 bits are taken. 18446744073709551615 is accepted and
// one more is refused, and a sign, a space, a letter or empty text also gives id 0.
TEST(EventJson, UserIdMustBeDigitsThatFit64Bits) {
    struct Case {
        std::string text;
        uint64_t id;
    };
    const std::vector<Case> cases = {
        {"12345", 12345}, {"18446744073709551615", 18446744073709551615ULL},
        {"0", 0},         {"18446744073709551616", 0},
        {"12abc", 0},     {"-1", 0},
        {" 7", 0},        {"7 ", 0},
        {"+7", 0},        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        metrics::StreamingSessionEnd event(c.text, "", "");
        event.timestamp = kStart;
        const std::string text = quarn::json::dump(event.toJson());
        // The closing brace makes the search hit the user object's id, the last of its keys in the
        // dump, rather than another "id" key.
        EXPECT_NE(text.find(R"("id":)" + std::to_string(c.id) + "}"), std::string::npos) << text;
        // Refused means id 0 from text other than "0". For example "12abc" must log exactly one
        // masked conversion warning, while "0" is a valid id and must log none.
        const bool refused = c.id == 0 && c.text != "0";
        EXPECT_EQ(log.find("Invalid conversion from *** to int").size(), refused ? 1u : 0u);
        // No record may contain the raw input, so a refused id is never echoed. Empty text is
        // skipped because it would be found in every message.
        for (const auto& r : log.records()) {
            if (!c.text.empty()) {
                EXPECT_EQ(r.message.find(c.text), std::string::npos) << r.message;
            }
        }
    }
}

// ---- Event host -----------------------------------------------------------------------------------

TEST(EventHost, HostOrHostAndPortOnly) {
    // Accepted: a host name, an IPv4 address with a port, and a bracketed IPv6 address with or
    // without a port in 1..65535.
    for (const std::string host : {"events.example.com", "localhost", "127.0.0.1:8443", "a-b.c1:1", "[::1]",
                                   "[::1]:443", "[2001:db8::5]:65535"}) {
        EXPECT_TRUE(EventManager::isValidEventHost(host)) << host;
    }
    // Refused: schemes, paths, port 0 or 65536, an empty port or host, bare or malformed brackets,
    // spaces, extra colons, a leading hyphen, empty labels, user info, non-digit ports and IPv4 in
    // brackets.
    for (const std::string host :
         {"", "https://x.com", "x.com/api", "x:0", "x:65536", "x:", ":80", "::1", "[::1", "[::1]x", "[zz]:80", "a b",
          "x:80:90", "-x.com", "x..y", "user@host", "x:8a", "[127.0.0.1]"}) {
        EXPECT_FALSE(EventManager::isValidEventHost(host)) << host;
    }
    // A refused host makes setEventHost throw invalid_argument, and the manager's host stays
    // empty, as it was.
    EventManager manager("c", "m");
    try {
        manager.setEventHost("http://x");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid event host");
    }
    EXPECT_EQ(manager.eventHost(), "");
}

TEST(EventClock, SystemClockByDefault) {
    EventManager manager("c", "m");
    // The reading is taken before the call, so now must be at least this value. A clock counting
    // seconds, or a clock not counting from the epoch, would fall outside the 60-second window.
    const auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const uint64_t now = manager.now();
    EXPECT_GE(now, static_cast<uint64_t>(before));
    EXPECT_LT(now, static_cast<uint64_t>(before) + 60000);
}

// ---- Sending --------------------------------------------------------------------------------------

/// What the streaming engine does around its event manager: one mutex, a pool
/// of two workers whose completions settle the sends.
class EngineStandIn : public quarn::ThreadPool::Delegate {
public:
    // clock_ is declared before manager_, so it already exists when manager_ is built with it. The
    // test advances it while the manager stamps events from it.
    EngineStandIn() : clock_(std::make_shared<SetClock>(kStart)), manager_("client-1", "Model X", clock_) {}
    ~EngineStandIn() override { pool_.stop(); }

    /// The stand-in, started; its pool is stopped on the test's thread when
    /// the handle goes, so that no worker holds the last reference.
    class Handle {
    public:
        explicit Handle(std::shared_ptr<EngineStandIn> engine) : engine_(std::move(engine)) {}
        // Stopping here runs on the test's thread before engine_ lets go of the engine, so no
        // worker is left to run ~EngineStandIn.
        ~Handle() { engine_->pool_.stop(); }
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        EngineStandIn* operator->() const { return engine_.get(); }

    private:
        std::shared_ptr<EngineStandIn> engine_;
    };

    // Host and token are set, and the delegate attached, before start(), so the first completion
    // already reaches onCompleted and no send sees an unconfigured manager.
    static Handle make(const std::string& host) {
        auto engine = std::make_shared<EngineStandIn>();
        engine->manager_.setEventHost(host);
        engine->manager_.setAccessToken("user-token");
        engine->pool_.setDelegate(engine);
        engine->pool_.start();
        return Handle(std::move(engine));
    }

    // Runs on a pool worker. Only completions that handleSendCompletion reports as handled count
    // toward settled_, and waitSettled waits on that count.
    void onCompleted(const std::shared_ptr<quarn::ThreadPool::ITask>& task) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (manager_.handleSendCompletion(task)) {
            ++settled_;
            cond_.notify_all();
        }
    }

    // Every test access to the manager goes through mutex_, the same lock the completions take, so
    // checks never race a settling send. The result of f is passed back to the caller.
    template <typename F>
    auto with(F&& f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(manager_);
    }
    /// One item's five events, finished and queued (the session start is
    /// queued by `createEvents`).
    void playItem(const std::string& mediaId) {
        // The clock moves 10 ms after createEvents, so the session start queued there carries
        // kStart and the other four carry kStart + 10. They are added as fetch, end, statistics
        // and play log, the order the batch checks expect.
        with([&](EventManager& m) {
            m.createEvents("42", mediaId, 0, "", false, false);
            clock_->advance(10);
            auto fetch = std::move(m.playbackInfoFetchEvent());
            fetch->start_timestamp = m.now();
            fetch->end_timestamp = m.now();
            fetch->end_reason = "COMPLETE";
            m.addEvent(std::move(fetch));
            auto end = std::move(m.streamingSessionEndEvent());
            end->timestamp = m.now();
            m.addEvent(std::move(end));
            auto statistics = std::move(m.playbackStatisticsEvent());
            statistics->ideal_start_timestamp = statistics->actual_start_timestamp = statistics->end_timestamp =
                m.now();
            m.addEvent(std::move(statistics));
            auto log = std::move(m.playLogEvent());
            log->start_timestamp = log->end_timestamp = m.now();
            log->actual_product_id = mediaId;
            m.addEvent(std::move(log));
            return 0;
        });
    }
    // Returns the id of the send, or 0 when nothing was sent, as with no event host.
    uint32_t send() {
        return with([this](EventManager& m) { return m.sendEvents(pool_); });
    }
    // settled_ is a running total across all sends, so callers pass cumulative counts: 1 after the
    // first send, 2 after the second.
    bool waitSettled(int count, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, timeout, [&] { return settled_ >= count; });
    }
    /// The disconnect: a last batch, the pool finishes, what is left dropped.
    void disconnect() {
        // pool_.stop() below runs without mutex_. A worker finishing the final send calls
        // onCompleted, which takes mutex_, so holding it across stop could block both threads.
        with([this](EventManager& m) { return m.queueFinalBatch(pool_); });
        pool_.stop();
        with([](EventManager& m) {
            // reset drops what did not get through, which produces the "dropped N undelivered
            // events" warning the disconnect tests look for.
            m.reset();
            return 0;
        });
    }

    std::shared_ptr<SetClock> clock_;

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    int settled_ = 0;
    EventManager manager_;
    // Two workers let two sends be in flight at once, as TwoOutstandingSendsSettleEachTheirOwn
    // needs.
    quarn::ThreadPool pool_{2};
};

std::vector<std::string> names(const Json& batch) {
    std::vector<std::string> out;
    for (const auto& e : batch["events"]) {
        const Json& payload = quarn::json::get(e, "payload");
        // Each event kind has only one of the two session id keys, so concatenating them gives
        // that one. The play log's playbackSessionId thus lands in the same place as the streaming
        // session id.
        out.push_back(quarn::json::getString(e, "name") + " " + quarn::json::getString(payload, "streamingSessionId") +
                      quarn::json::getString(payload, "playbackSessionId"));
    }
    return out;
}

TEST(EventSendTask, ThreeHeaderLinesInOrderSeenOnceEach) {
    EventsServer server;
    EventManager manager("client-1", "m");
    manager.setEventHost(server.host());
    VelmoEventSendTask task(R"({"batchId":"b","events":[]})", manager, "user-token", true);
    EXPECT_EQ(task.buildRequest().headers,
              (std::vector<std::string>{"content-type: application/json", "x-velmo-token: client-1",
                                        "Authorization: Bearer user-token"}));
    EXPECT_EQ(task.buildRequest().url, "https://" + server.host() + "/api/events");
    // An empty token still sends the Authorization line, with nothing after "Bearer ".
    EXPECT_EQ(VelmoEventSendTask("", manager, "", true).buildRequest().headers.back(), "Authorization: Bearer ");

    server.script({EventsServer::kServerError});
    LogCapture log;
    task.execute();
    // The script makes the first post answer 500.
    ASSERT_EQ(server.posts().size(), 1u);  // 500: not retried
    EXPECT_EQ(task.getHttpResponse().status, 500);
    EXPECT_TRUE(log.contains("Continue event sending result: 500"));
    const auto posts = server.posts();
    const auto& headers = posts[0].headers;
    // Each of the three headers must arrive once with its exact value, which shows none of them is
    // added twice.
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"},
                                                          {"x-velmo-token", "client-1"},
                                                          {"Authorization", "Bearer user-token"}}) {
        EXPECT_EQ(headers.count(name), 1u) << name;
        EXPECT_EQ(headers.find(name)->second, value) << name;
    }
    EXPECT_EQ(posts[0].body, R"({"batchId":"b","events":[]})");
    // The masked body must not hold the access_token value the server returns.
    EXPECT_EQ(task.maskedResponseBody().find("s3rv3r-s3cr3t"), std::string::npos);
}

TEST(EventManagerSend, ItemEventsShareOneSessionIdAndReachTheServer) {
    EventsServer server;
    auto engine = EngineStandIn::make(server.host());
    std::string firstId;
    engine->with([&](EventManager& m) {
        // Creates the first item's events. Each of the item's metric events must carry the same
        // streaming session id.
        m.createEvents("42", "100", 0, "", true, false);
        firstId = m.getStreamingSessionId(false);
        EXPECT_TRUE(std::regex_match(firstId, kUuidPattern));
        EXPECT_EQ(m.pendingCount(), 1u);  // the session start, at once
        EXPECT_EQ(m.playbackInfoFetchEvent()->streaming_session_id, firstId);
        EXPECT_EQ(m.playbackStatisticsEvent()->streaming_session_id, firstId);
        EXPECT_EQ(m.streamingSessionEndEvent()->streaming_session_id, firstId);
        // A second item with the last argument true gets its own session id. Its play log stays
        // prepared until playingTrackCompleted makes it the current one.
        m.createEvents("42", "101", 0, "", true, true);
        EXPECT_NE(m.getStreamingSessionId(true), firstId);
        EXPECT_EQ(m.newestPlayLogEvent().get(), m.preparedPlayLogEvent().get());
        m.playingTrackCompleted();
        EXPECT_EQ(m.preparedPlayLogEvent(), nullptr);
        EXPECT_EQ(m.playLogEvent()->requested_product_id, "101");
        m.reset();
        // The token is set again after reset, before the sent batch's accessToken is checked
        // against it.
        m.setAccessToken("user-token");
        return 0;
    });

    LogCapture log;
    engine->playItem("200");
    const uint32_t id = engine->send();
    EXPECT_NE(id, 0u);
    ASSERT_TRUE(engine->waitSettled(1));
    // The log line carries the send id and status 200, and the response body in it is masked.
    const auto received = log.find("Received velmo event response: " + std::to_string(id) + ", 200, ");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].message.find("s3rv3r-s3cr3t"), std::string::npos) << received[0].message;
    EXPECT_NE(received[0].message.find(R"("access_token":"***")"), std::string::npos) << received[0].message;
    ASSERT_EQ(server.posts().size(), 1u);
    const Json batch = server.posts()[0].batch;
    EXPECT_TRUE(std::regex_match(batch["batchId"].get<std::string>(), kUuidPattern));
    const auto sent = names(batch);
    ASSERT_EQ(sent.size(), 5u);
    // The session id is taken from the first entry after the space. All five entries must carry
    // that same id.
    const std::string sid = sent[0].substr(sent[0].find(' ') + 1);
    EXPECT_EQ(sent, (std::vector<std::string>{"streaming_session_start " + sid, "playback_info_fetch " + sid,
                                              "streaming_session_end " + sid, "playback_statistics " + sid,
                                              "playback_session " + sid}));
    // The start is stamped at kStart and the play log at kStart + 10, after playItem's 10 ms
    // advance.
    EXPECT_EQ(batch["events"][0]["ts"].get<uint64_t>(), kStart);
    EXPECT_EQ(batch["events"][4]["ts"].get<uint64_t>(), kStart + 10);
    EXPECT_EQ(batch["events"][0]["user"]["accessToken"], "user-token");
    engine->with([](EventManager& m) {
        EXPECT_EQ(m.pendingCount(), 0u);
        EXPECT_TRUE(m.outstandingSends().empty());
        return 0;
    });
}

TEST(EventManagerSend, FailedBatchIsResentWithNewUuids) {
    EventsServer server;
    server.script({EventsServer::kServerError});
    auto engine = EngineStandIn::make(server.host());
    engine->playItem("300");
    engine->send();
    ASSERT_TRUE(engine->waitSettled(1));
    engine->with([](EventManager& m) {
        // The 500 put all five entries back among the waiting ones, ready for the next send.
        EXPECT_EQ(m.waitingCount(), 5u);
        return 0;
    });
    engine->send();
    ASSERT_TRUE(engine->waitSettled(2));
    const auto posts = server.posts();
    ASSERT_EQ(posts.size(), 2u);
    // The resent batch has the same events in the same order with the same ts, but every uuid and
    // the batchId are new, since both are made when the batch is built.
    EXPECT_EQ(names(posts[0].batch), names(posts[1].batch));
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_NE(posts[0].batch["events"][i]["uuid"], posts[1].batch["events"][i]["uuid"]);
        EXPECT_EQ(posts[0].batch["events"][i]["ts"], posts[1].batch["events"][i]["ts"]);
    }
    EXPECT_NE(posts[0].batch["batchId"], posts[1].batch["batchId"]);
    engine->with([](EventManager& m) {
        EXPECT_EQ(m.pendingCount(), 0u);
        return 0;
    });
}

TEST(EventManagerSend, TwoOutstandingSendsSettleEachTheirOwn) {
    struct Case {
        EventsServer::Answer first;
        size_t leftWaiting;
    };
    // Hold then 200 leaves nothing behind. Hold then 500 leaves the first item's five entries
    // waiting for a later send.
    for (const auto& c : {Case{EventsServer::kHold, 0}, Case{EventsServer::kHoldServerError, 5}}) {
        EventsServer server;
        server.script({c.first, EventsServer::kOk});
        auto engine = EngineStandIn::make(server.host());
        engine->playItem("400");
        const uint32_t first = engine->send();
        // Waiting until the server holds the first post makes sure the second send starts while
        // the first is still in flight.
        ASSERT_TRUE(server.waitForHeld(1));
        engine->playItem("401");
        const uint32_t second = engine->send();
        EXPECT_NE(first, second);
        engine->with([&](EventManager& m) {
            EXPECT_EQ(m.outstandingSends(), (std::set<uint32_t>{first, second}));
            return 0;
        });
        ASSERT_TRUE(engine->waitSettled(1));  // the second, while the first is held
        ASSERT_TRUE(server.waitForPosts(2));
        // The second batch holds only the second item's five entries, so entries already in flight
        // are not sent twice.
        EXPECT_EQ(server.posts()[1].batch["events"].size(), 5u);  // only the entries not in flight
        engine->with([&](EventManager& m) {
            EXPECT_EQ(m.outstandingSends(), std::set<uint32_t>{first});
            // The five pending entries are the first item's, still in flight under the held send.
            EXPECT_EQ(m.pendingCount(), 5u);
            return 0;
        });
        server.release();
        ASSERT_TRUE(engine->waitSettled(2));
        engine->with([&](EventManager& m) {
            EXPECT_TRUE(m.outstandingSends().empty());
            EXPECT_EQ(m.pendingCount(), c.leftWaiting);
            EXPECT_EQ(m.waitingCount(), c.leftWaiting);
            return 0;
        });
    }
}

TEST(EventManagerSend, PendingIsCappedDroppingTheOldestWaiting) {
    LogCapture log(3);
    auto engine = EngineStandIn::make("127.0.0.1:9");
    engine->with([&](EventManager& m) {
        for (int i = 0; i < 10; ++i) {
            m.addEvent(filledSessionEnd());
        }
        // Marks the ten entries present now as in flight under send 77. The cap may drop only
        // waiting entries, so these survive.
        m.markInFlight(77);  // never settles: these ten stay
        // 10 + 995 = 1005 entries are added, and the log check expects five drops. Entry i of this
        // loop carries kStart + i, so dropping the five oldest waiting ones leaves kStart + 6
        // first.
        for (int i = 0; i < 995; ++i) {
            engine->clock_->advance(1);
            m.addEvent(filledSessionEnd());
        }
        EXPECT_EQ(m.pendingCount(), EventManager::kMaxPending);
        EXPECT_EQ(m.waitingCount(), EventManager::kMaxPending - 10);
        // The oldest waiting ones went: the first waiting entry is the sixth added after the ten.
        const Json batch = m.buildBatch();
        EXPECT_EQ(batch["events"][0]["ts"].get<uint64_t>(), kStart + 6);
        // Settles send 77 before reset, so the ten entries are no longer held as in flight.
        m.onSendResult(77, true);
        m.reset();
        return 0;
    });
    EXPECT_EQ(log.find("event queue full: dropped 1 oldest unsent events").size(), 5u);
}

TEST(EventManagerSend, NoEventHostDropsAtEachSendPointAndSaysSoOnce) {
    LogCapture log(4);
    auto engine = EngineStandIn::make("");
    // Each of the three sends, with no host set, returns 0 and empties pending, but the info line
    // is logged only for the first.
    for (int i = 0; i < 3; ++i) {
        engine->playItem(std::to_string(500 + i));
        EXPECT_EQ(engine->send(), 0u);
        engine->with([](EventManager& m) {
            EXPECT_EQ(m.pendingCount(), 0u);
            return 0;
        });
    }
    const auto off = log.find("event reporting off");
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].level, spdlog::level::info);
}

TEST(EventManagerSend, DisconnectDeliversWhatWasPending) {
    struct Case {
        EventsServer::Answer answer;
        const char* warning;
    };
    for (const auto& c :
         {Case{EventsServer::kOk, nullptr}, Case{EventsServer::kServerError, "dropped 5 undelivered events"}}) {
        LogCapture log(3);
        EventsServer server;
        server.script({c.answer});
        auto engine = EngineStandIn::make(server.host());
        engine->playItem("600");
        engine->disconnect();
        ASSERT_EQ(server.posts().size(), 1u);
        EXPECT_EQ(server.posts()[0].batch["events"].size(), 5u);
        const auto warnings = log.find("undelivered events");
        if (c.warning == nullptr) {
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].message, c.warning);
            EXPECT_EQ(warnings[0].level, spdlog::level::warn);
        }
    }
}

TEST(EventManagerSend, HoldingServerKeepsDisconnectNoLongerThanTheTimeout) {
    LogCapture log(3);
    EventsServer server;
    // Two holds: one for the earlier send and one for the final batch queued by disconnect.
    server.script({EventsServer::kHold, EventsServer::kHold});
    auto engine = EngineStandIn::make(server.host());
    engine->playItem("700");
    engine->send();  // an older send, held too
    ASSERT_TRUE(server.waitForHeld(1));
    engine->playItem("701");
    const auto started = std::chrono::steady_clock::now();
    engine->disconnect();
    const auto took = std::chrono::steady_clock::now() - started;
    // Disconnect may wait up to the transfer timeout for the held final batch. The two extra
    // seconds allow for the set-up and the pool shutting down.
    EXPECT_LT(took, VelmoEventSendTask::kTransferTimeout + std::chrono::seconds(2));
    EXPECT_EQ(server.posts().size(), 2u);
    const auto warnings = log.find("undelivered events");
    ASSERT_EQ(warnings.size(), 1u);
    // Both held batches count as undelivered: 5 from the earlier send plus 5 from the final batch
    // gives 10.
    EXPECT_EQ(warnings[0].message, "dropped 10 undelivered events");
}

}  // namespace
