// The C binding against a scripted daemon that frames by hand over a real
// Unix socket; the callbacks are the C table of BindingRecorder.c.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "controller/ControllerTestSupport.h"
#include "speaker-cli/BindingRecorder.h"
#include "speaker-cli/VelmoSC.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace {

using nlohmann::json;
using testsupport::RawSpkconClient;
using testsupport::ScriptedPeer;

/// The lines of the C recorder, process-wide (the C table has no user data).
class EventLog {
public:
    // A function-local static gives one log per process, created on first use with thread-safe
    // initialisation. The C table has no user pointer, so this is how recordEvent reaches it.
    static EventLog& instance() {
        static EventLog log;
        return log;
    }

    // Runs on the library's thread. The notification is sent after the lock is released, so woken
    // waiters need not block on the mutex. total_ counts every line ever added.
    void add(const char* line) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.emplace_back(line);
            ++total_;
        }
        cond_.notify_all();
    }

    // Drops pending lines but keeps total_, so tests comparing total() before and after still
    // count against the process-wide figure.
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

    /// The next line not yet taken; "" on time-out.
    std::string next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // The predicate covers spurious wakeups and lines that arrived before the call. Lines come
        // out in the order add stored them.
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cond_.wait_for(lock, timeout, [&] { return !events_.empty(); })) {
            return std::string();
        }
        std::string line = std::move(events_.front());
        events_.pop_front();
        return line;
    }

    /// Lines recorded since the process started.
    std::size_t total() {
        std::lock_guard<std::mutex> lock(mutex_);
        return total_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<std::string> events_;
    std::size_t total_ = 0;
};

}  // namespace

// An exception must not cross into the C caller, so any failure to store the line becomes a test
// failure instead.
extern "C" void recordEvent(const char* line) {
    try {
        EventLog::instance().add(line);
    } catch (...) {
        ADD_FAILURE() << "could not record " << line;
    }
}

namespace {

// A frame with one known effect, sent after each payload. eventsOf treats "onShuffleChanged(1)" as
// the end of the payload's lines, so no payload under test may itself produce it; the shuffle row
// sends false.
constexpr const char* kSentinel = R"({"command":"setShuffle","shuffle":true})";
constexpr const char* kSentinelEvent = "onShuffleChanged(1)";

/// Output of `action` on standard error and standard output.
std::string outputOf(const std::function<void()>& action) {
    // The capture starts on both streams, and the result is stderr followed by stdout. The tests
    // compare it with "" to check that the library printed nothing.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    action();
    std::string out = testing::internal::GetCapturedStdout();
    return testing::internal::GetCapturedStderr() + out;
}

// Builds a notifyMediaChanged frame with duration 200000 and no medium image. The recorder
// therefore prints " 0x0;" between the low and high images.
std::string mediaPayload(const std::string& title, const json& artists) {
    json metadata = {{"title", title},
                     {"artists", artists},
                     {"albumTitle", "Album"},
                     {"duration", 200000},
                     {"images",
                      {{"low", {{"url", "http://i/low"}, {"width", 64}, {"height", 48}}},
                       {"high", {{"url", "http://i/high"}, {"width", 640}, {"height", 480}}}}}};
    return json{{"command", "notifyMediaChanged"}, {"mediaInfo", {{"mediaId", "m1"}, {"metadata", metadata}}}}.dump();
}

// Each test gets a fresh socket path in a temporary directory, a peer listening there, and a
// non-shared handle (third argument 0) using the recorder table.
class BindingPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log is process-wide, so lines left over from earlier tests are dropped first.
        EventLog::instance().clear();
        handle = velmoSC_create(path.c_str(), recorderCallbacks(), 0);
        ASSERT_NE(handle, nullptr);
    }
    // velmoSC_destroy(nullptr) is accepted, so tests that destroy the handle themselves set it to
    // nullptr and this call does nothing.
    void TearDown() override { velmoSC_destroy(handle); }

    // An ASSERT here leaves only this helper on failure, not the calling test.
    void connectUp() {
        ASSERT_EQ(velmoSC_connect(handle), 0);
        ASSERT_TRUE(peer.accept(link));
        ASSERT_EQ(events.next(), "onConnected");
    }

    /// Sends `payload` and then the sentinel; the lines in between are the payload's.
    std::vector<std::string> eventsOf(const std::string& payload) {
        // Both frames go out on one link. The loop below relies on the lines arriving in the order
        // the frames were sent.
        EXPECT_TRUE(link.sendFrame(payload));
        EXPECT_TRUE(link.sendFrame(kSentinel));
        std::vector<std::string> lines;
        for (;;) {
            std::string line = events.next();
            // A time-out yields "" and ends the loop with a failure naming the payload, returning
            // whatever was collected.
            if (line.empty() || line == kSentinelEvent) {
                EXPECT_FALSE(line.empty()) << "sentinel missing after " << payload;
                return lines;
            }
            lines.push_back(line);
        }
    }

    // If no frame can be read, "null" is parsed, which compares unequal to every expected command.
    json nextSent() { return json::parse(link.readFrame().value_or("null")); }

    // Members initialise in declaration order. dir must come before path, which builds on it, and
    // path before peer, which listens on it.
    testsupport::TempDir dir;
    std::string path = dir.file("controller");
    ScriptedPeer peer{path};
    RawSpkconClient link;
    EventLog& events = EventLog::instance();
    velmoSC_Handle* handle = nullptr;
};

// ---- creation and the failure rows -----------------------------------------

TEST(BindingTest, CreateRefusesIncompleteArguments) {
    // A null table or a null path is refused for both values of the third argument, and the
    // refusal prints nothing.
    EXPECT_EQ(outputOf([] {
                  EXPECT_EQ(velmoSC_create("/tmp/x", nullptr, 0), nullptr);
                  EXPECT_EQ(velmoSC_create(nullptr, recorderCallbacks(), 0), nullptr);
                  EXPECT_EQ(velmoSC_create(nullptr, recorderCallbacks(), 1), nullptr);
              }),
              "");
    // Each entry missing in turn.
    for (std::size_t entry = 0; entry < sizeof(velmoSC_Callbacks) / sizeof(void (*)()); ++entry) {
        velmoSC_Callbacks table = *recorderCallbacks();
        std::memset(reinterpret_cast<char*>(&table) + entry * sizeof(void (*)()), 0, sizeof(void (*)()));
        EXPECT_EQ(velmoSC_create("/tmp/x", &table, 0), nullptr) << "entry " << entry;
    }
    // Destroying a null handle must simply return.
    velmoSC_destroy(nullptr);
}

TEST(BindingTest, NullHandleFailsSilentlyAndLeavesTheRequestIdAlone) {
    velmoSC_Config config{"Model", "Name", 0.5, 0};
    velmoSC_MediaInfo media{};
    uint64_t progress[2] = {7, 7};
    int state = 7;
    int id = 77;
    // Every entry point that takes a handle, called with none. Each must return -1 and leave its
    // out-parameters alone.
    const std::vector<std::function<int()>> calls = {
        [] { return velmoSC_connect(nullptr); },
        [] { return velmoSC_disconnect(nullptr); },
        [&] { return velmoSC_startService(nullptr, &config); },
        [] { return velmoSC_startService(nullptr, nullptr); },
        [] { return velmoSC_stopService(nullptr); },
        [&] { return velmoSC_grantResources(nullptr, &id); },
        [&] { return velmoSC_revokeResources(nullptr, &id); },
        [&] { return velmoSC_play(nullptr, &id); },
        [&] { return velmoSC_pause(nullptr, &id); },
        [&] { return velmoSC_previous(nullptr, &id); },
        [&] { return velmoSC_next(nullptr, &id); },
        [&] { return velmoSC_stop(nullptr, &id); },
        [&] { return velmoSC_setVolumeMute(nullptr, &id, 1, 0.5); },
        [&] { return velmoSC_seek(nullptr, &id, 1000); },
        [&] { return velmoSC_setShuffle(nullptr, &id, 1); },
        [&] { return velmoSC_setRepeatMode(nullptr, &id, 1); },
        [&] { return velmoSC_changeFriendlyName(nullptr, &id, "Name"); },
        [&] { return velmoSC_changeFriendlyName(nullptr, &id, nullptr); },
        [] { return velmoSC_interrupt(nullptr, 1); },
        [] { return velmoSC_setLogLevel(nullptr, 5); },
        [&] { return velmoSC_getMediaInfo(nullptr, &media); },
        [&] { return velmoSC_getPlaybackState(nullptr, &state); },
        [&] { return velmoSC_getProgress(nullptr, progress); },
    };
    const std::string output = outputOf([&] {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i](), -1) << "call " << i;
        }
        EXPECT_EQ(velmoSC_getAppName(nullptr), nullptr);
    });
    EXPECT_EQ(output, "");
    // The preset values 77, 7 and 7 surviving shows that no out-parameter was written.
    EXPECT_EQ(id, 77);
    EXPECT_EQ(state, 7);
    EXPECT_EQ(progress[0], 7u);
    EXPECT_EQ(media.title, nullptr);
}

TEST(BindingTest, ValidateConfig) {
    const std::string name255(255, 'n');
    const std::string name256(256, 'n');
    struct Row {
        const char* model;
        const char* friendly;
        double volume;
        int result;
    };
    // Rows probe the edges. Names of 255 characters pass and 256 fail. Volumes 0.0 and 1.0 pass,
    // while 1.5 and -0.01 fail. Empty strings pass, and null strings fail.
    const Row rows[] = {
        {"Model", "Name", 1.0, 0},
        {"Model", "Name", 0.0, 0},
        {"", "", 0.5, 0},
        {name255.c_str(), name255.c_str(), 0.5, 0},
        {"Model", "Name", 1.5, -1},
        {"Model", "Name", -0.01, -1},
        {name256.c_str(), "Name", 0.5, -1},
        {"Model", name256.c_str(), 0.5, -1},
        {nullptr, "Name", 0.5, -1},
        {"Model", nullptr, 0.5, -1},
    };
    for (const Row& row : rows) {
        const velmoSC_Config config{row.model, row.friendly, row.volume, 1};
        EXPECT_EQ(velmoSC_validateConfig(&config), row.result) << (row.model ? row.model : "NULL") << " " << row.volume;
    }
    EXPECT_EQ(velmoSC_validateConfig(nullptr), -1);
}

// With the third argument 1, only one handle may exist at a time. A handle made with 0 is
// unaffected, and after the first is destroyed, a new one with 1 succeeds.
TEST(BindingTest, OnlyOneSharedHandleAtATime) {
    testsupport::TempDir dir;
    velmoSC_Handle* first = velmoSC_create(dir.file("a").c_str(), recorderCallbacks(), 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(velmoSC_create(dir.file("b").c_str(), recorderCallbacks(), 1), nullptr);
    velmoSC_Handle* own = velmoSC_create(dir.file("b").c_str(), recorderCallbacks(), 0);
    EXPECT_NE(own, nullptr);
    velmoSC_destroy(first);
    velmoSC_Handle* again = velmoSC_create(dir.file("c").c_str(), recorderCallbacks(), 1);
    EXPECT_NE(again, nullptr);
    velmoSC_destroy(again);
    velmoSC_destroy(own);
}

TEST_F(BindingPeerTest, LinkAndServiceFailuresGiveMinusOne) {
    int id = 77;
    EXPECT_EQ(velmoSC_disconnect(handle), -1);
    EXPECT_EQ(velmoSC_startService(handle, nullptr), -1);  // not connected
    // Before any connection, play returns 0 and sets id to 0, yet the library has used up request
    // id 1, as the later next getting 2 shows.
    EXPECT_EQ(velmoSC_play(handle, &id), 0);               // ran, not sent
    EXPECT_EQ(id, 0);
    connectUp();
    EXPECT_EQ(velmoSC_connect(handle), -1);
    // A fresh link has reported no service state, so stopService is refused.
    EXPECT_EQ(velmoSC_stopService(handle), -1);  // nothing reported on a fresh link

    const std::string long_name(300, 'n');
    const velmoSC_Config too_long{"Model", long_name.c_str(), 0.5, 0};
    const velmoSC_Config no_model{nullptr, "Name", 0.5, 0};
    const velmoSC_Config no_name{"Model", nullptr, 0.5, 0};
    // The 300-character name is over the 255 that ValidateConfig accepts.
    EXPECT_EQ(velmoSC_startService(handle, &too_long), -1);
    EXPECT_EQ(velmoSC_startService(handle, &no_model), -1);
    EXPECT_EQ(velmoSC_startService(handle, &no_name), -1);

    // Out-pointers and a NULL name fail before the library: no id is used.
    EXPECT_EQ(outputOf([&] {
                  EXPECT_EQ(velmoSC_play(handle, nullptr), -1);
                  EXPECT_EQ(velmoSC_seek(handle, nullptr, 5), -1);
                  EXPECT_EQ(velmoSC_setVolumeMute(handle, nullptr, 0, 0.5), -1);
                  EXPECT_EQ(velmoSC_getPlaybackState(handle, nullptr), -1);
                  EXPECT_EQ(velmoSC_getProgress(handle, nullptr), -1);
                  EXPECT_EQ(velmoSC_getMediaInfo(handle, nullptr), -1);
              }),
              "");
    // The null name is rejected by an exception caught at the C boundary, which prints the message
    // below. The id keeps its preset 77.
    id = 77;
    EXPECT_EQ(outputOf([&] { EXPECT_EQ(velmoSC_changeFriendlyName(handle, &id, nullptr), -1); }),
              "Exception caught: basic_string: construction from null is not valid\n");
    EXPECT_EQ(id, 77);

    // Nothing of the above reached the library: the next id is 2 (1 went
    // to the play before the connection), and the peer got nothing else.
    EXPECT_EQ(velmoSC_next(handle, &id), 0);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(nextSent(), json::parse(R"({"command":"next","requestId":2})"));

    EXPECT_EQ(velmoSC_disconnect(handle), 0);
    // The program-side disconnect is reported with the same value 2 that the daemon-side close
    // gives in NotificationsReachTheCTable.
    EXPECT_EQ(events.next(), "onDisconnected(2)");
    EXPECT_EQ(velmoSC_disconnect(handle), -1);
}

// ---- commands --------------------------------------------------------------

TEST_F(BindingPeerTest, RequestsSendTheirCommands) {
    connectUp();
    int id = -1;
    const velmoSC_Config config{"Model", "Kitchen", 0.25, 7};
    struct Row {
        std::function<int()> call;
        int id;  // expected request id; -1 for calls without one
        const char* sent;
    };
    // Ids count up from 1 on this link. interrupt takes no id pointer but still uses 19. A seek
    // position of 2^40 goes out as 2147483647. Any nonzero shuffle is true. Repeat modes other
    // than 1 and 2 go out as "OFF". A config with a nonzero fourth field sends mute true.
    const Row rows[] = {
        {[&] { return velmoSC_grantResources(handle, &id); }, 1, R"({"command":"grantResources","requestId":1})"},
        {[&] { return velmoSC_revokeResources(handle, &id); }, 2, R"({"command":"revokeResources","requestId":2})"},
        {[&] { return velmoSC_play(handle, &id); }, 3, R"({"command":"play","requestId":3})"},
        {[&] { return velmoSC_pause(handle, &id); }, 4, R"({"command":"pause","requestId":4})"},
        {[&] { return velmoSC_previous(handle, &id); }, 5, R"({"command":"previous","requestId":5})"},
        {[&] { return velmoSC_next(handle, &id); }, 6, R"({"command":"next","requestId":6})"},
        {[&] { return velmoSC_stop(handle, &id); }, 7, R"({"command":"stop","requestId":7})"},
        {[&] { return velmoSC_seek(handle, &id, 42000); }, 8, R"({"command":"seek","requestId":8,"position":42000})"},
        {[&] { return velmoSC_seek(handle, &id, uint64_t{1} << 40); }, 9,
         R"({"command":"seek","requestId":9,"position":2147483647})"},
        {[&] { return velmoSC_setVolumeMute(handle, &id, 5, 0.25); }, 10,
         R"({"command":"setVolumeMute","requestId":10,"volume":{"level":0.25,"mute":true}})"},
        {[&] { return velmoSC_setVolumeMute(handle, &id, 0, 1.0); }, 11,
         R"({"command":"setVolumeMute","requestId":11,"volume":{"level":1.0,"mute":false}})"},
        {[&] { return velmoSC_setShuffle(handle, &id, 9); }, 12,
         R"({"command":"setShuffle","requestId":12,"shuffle":true})"},
        {[&] { return velmoSC_setShuffle(handle, &id, 0); }, 13,
         R"({"command":"setShuffle","requestId":13,"shuffle":false})"},
        {[&] { return velmoSC_setRepeatMode(handle, &id, 1); }, 14,
         R"({"command":"setRepeatMode","requestId":14,"repeatMode":"ALL"})"},
        {[&] { return velmoSC_setRepeatMode(handle, &id, 2); }, 15,
         R"({"command":"setRepeatMode","requestId":15,"repeatMode":"ONE"})"},
        {[&] { return velmoSC_setRepeatMode(handle, &id, 7); }, 16,
         R"({"command":"setRepeatMode","requestId":16,"repeatMode":"OFF"})"},
        {[&] { return velmoSC_setRepeatMode(handle, &id, -1); }, 17,
         R"({"command":"setRepeatMode","requestId":17,"repeatMode":"OFF"})"},
        {[&] { return velmoSC_changeFriendlyName(handle, &id, "VC one"); }, 18,
         R"({"command":"changeFriendlyName","requestId":18,"friendlyName":"VC one"})"},
        {[&] { return velmoSC_interrupt(handle, 3); }, -1,
         R"({"command":"interrupt","requestId":19,"interrupt_on":true})"},
        {[&] { return velmoSC_startService(handle, nullptr); }, -1, R"({"command":"startService"})"},
        {[&] { return velmoSC_startService(handle, &config); }, -1,
         R"({"command":"startService","modelName":"Model","friendlyName":"Kitchen","volume":{"level":0.25,"mute":true}})"},
        {[&] { return velmoSC_setLogLevel(handle, 0); }, -1, nullptr},
    };
    for (const Row& row : rows) {
        // id is reset before each row so rows without a request id show it untouched at -1.
        // setLogLevel sends no frame at all.
        id = -1;
        EXPECT_EQ(row.call(), 0) << (row.sent ? row.sent : "(nothing)");
        EXPECT_EQ(id, row.id) << (row.sent ? row.sent : "(nothing)");
        if (row.sent != nullptr) {
            EXPECT_EQ(nextSent(), json::parse(row.sent));
        }
    }
    // Once the daemon reports STARTED, stop goes out and start is refused.
    EXPECT_EQ(eventsOf(R"({"command":"notifyServiceStateChanged","serviceState":1})"),
              std::vector<std::string>{"onServiceStateChanged(1)"});
    // Waiting for the sentinel guarantees the library has handled the STARTED report before this
    // check.
    EXPECT_EQ(velmoSC_startService(handle, nullptr), -1);
    EXPECT_EQ(velmoSC_stopService(handle), 0);
    EXPECT_EQ(nextSent(), json::parse(R"({"command":"stopService"})"));
}

// ---- callbacks -------------------------------------------------------------

TEST_F(BindingPeerTest, NotificationsReachTheCTable) {
    connectUp();
    struct Row {
        std::string payload;
        std::vector<std::string> lines;
    };
    // Worth noting: an unknown repeatMode "SOME" maps to 0. "PLAYING" and "PAUSED" map to 2 and 3.
    // resultCode 1002 and 1004 reach the callback as 3 and 1, while 0 stays 0.
    const Row rows[] = {
        {R"({"command":"notifyServiceStateChanged","serviceState":1})", {"onServiceStateChanged(1)"}},
        {R"({"command":"requestResources"})", {"onResourcesRequested"}},
        {R"({"command":"releaseResources"})", {"onResourcesReleased"}},
        {R"({"command":"notifySessionState","state":2,"appInfo":{"appId":"a1","appName":"App"}})",
         {"onSessionStateChanged(2,a1,App)"}},
        {R"({"command":"notifySessionState","state":4})", {"onSessionStateChanged(4,,)"}},
        {mediaPayload("Song", json::array()),
         {"onMediaChanged(Song|0||Album|200000|http://i/low 64x48; 0x0;http://i/high 640x480;)"}},
        {mediaPayload("Song", {"A", "B"}),
         {"onMediaChanged(Song|2|A,B|Album|200000|http://i/low 64x48; 0x0;http://i/high 640x480;)"}},
        {R"({"command":"notifyAudioFormatUpdated","mediaformat":1,"audioCodec":5,"streamType":2,"audioChannels":2,)"
         R"("audioBitPerSample":24,"audioSamplingRate":96000,"audioBitrate":0})",
         {"onAudioFormatUpdated(1,5,2,2,24,96000,0)"}},
        {R"({"command":"notifyPlayerStatusChanged","playerState":"PLAYING","progress":2147483647})",
         {"onPlayerStatusChanged(2,2147483647)"}},
        {R"({"command":"notifyPlayerStatusChanged","playerState":"PAUSED","progress":1500})",
         {"onPlayerStatusChanged(3,1500)"}},
        {R"({"command":"notifyPlaybackError","errorCode":-3})", {"onPlaybackError(-3)"}},
        // The C entry takes (mute, volume).
        {R"({"command":"setVolumeMute","volume":{"level":0.3,"mute":true}})", {"onVolumeChanged(1,0.300000)"}},
        {R"({"command":"setVolumeMute","volume":{"level":1,"mute":false}})", {"onVolumeChanged(0,1.000000)"}},
        {R"({"command":"setShuffle","shuffle":false})", {"onShuffleChanged(0)"}},
        {R"({"command":"setRepeatMode","repeatMode":"ALL"})", {"onRepeatModeChanged(1)"}},
        {R"({"command":"setRepeatMode","repeatMode":"ONE"})", {"onRepeatModeChanged(2)"}},
        {R"({"command":"setRepeatMode","repeatMode":"SOME"})", {"onRepeatModeChanged(0)"}},
        {R"({"command":"notifyInterrupted","interrupt_on":true})", {"onInterrupted(1)"}},
        {R"({"command":"notifyRequestResult","requestId":4,"resultCode":1002})", {"onRequestResult(4,3)"}},
        {R"({"command":"notifyRequestResult","requestId":5,"resultCode":0})", {"onRequestResult(5,0)"}},
        {R"({"command":"notifyRequestResult","requestId":6,"resultCode":1004})", {"onRequestResult(6,1)"}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(eventsOf(row.payload), row.lines) << row.payload;
    }

    // Both getters reflect the latest reports: the PAUSED row's progress 1500 and the media
    // duration 200000. The progress array holds the position first, then the duration.
    int state = -1;
    uint64_t progress[2] = {1, 1};
    EXPECT_EQ(velmoSC_getPlaybackState(handle, &state), 0);
    EXPECT_EQ(state, velmoSC_PlaybackState_PAUSED);
    EXPECT_EQ(velmoSC_getProgress(handle, progress), 0);
    EXPECT_EQ(progress[0], 1500u);
    EXPECT_EQ(progress[1], 200000u);  // the media's duration

    // Ended by the daemon (after reading what was sent, so that the close is
    // not a reset).
    link.close();
    // The daemon-side close gives the callback the same value 2 as a program-side disconnect.
    EXPECT_EQ(events.next(), "onDisconnected(2)");
}

TEST_F(BindingPeerTest, GettersHandOutCopiesThatOnlyTheNextCallReplaces) {
    connectUp();
    // Before any session report, the app name is an empty string, not null.
    EXPECT_STREQ(velmoSC_getAppName(handle), "");
    ASSERT_EQ(
        eventsOf(R"({"command":"notifySessionState","state":2,"appInfo":{"appId":"a","appName":"First"}})").size(), 1u);
    ASSERT_EQ(eventsOf(mediaPayload("One", {"A", "B"})).size(), 1u);
    const char* first_name = velmoSC_getAppName(handle);
    velmoSC_MediaInfo first{};
    ASSERT_EQ(velmoSC_getMediaInfo(handle, &first), 0);

    // New reports change the library's cache, not what was handed out.
    ASSERT_EQ(
        eventsOf(R"({"command":"notifySessionState","state":3,"appInfo":{"appId":"b","appName":"Second"}})").size(),
        1u);
    ASSERT_EQ(eventsOf(mediaPayload("Two", json::array())).size(), 1u);
    EXPECT_STREQ(first_name, "First");
    EXPECT_STREQ(first.title, "One");
    ASSERT_EQ(first.artistCount, 2u);
    EXPECT_STREQ(first.artists[0], "A");
    EXPECT_STREQ(first.artists[1], "B");
    EXPECT_STREQ(first.albumTitle, "Album");
    EXPECT_EQ(first.duration, 200000u);
    EXPECT_STREQ(first.images.low.url, "http://i/low");
    EXPECT_EQ(first.images.high.width, 640);
    // The caller owns the artists array and releases it with free. The strings it points to are
    // not freed here.
    std::free(static_cast<void*>(first.artists));

    // A new call returns the latest report, while first_name above still read "First".
    EXPECT_STREQ(velmoSC_getAppName(handle), "Second");
    velmoSC_MediaInfo second{};
    ASSERT_EQ(velmoSC_getMediaInfo(handle, &second), 0);
    EXPECT_STREQ(second.title, "Two");
    EXPECT_EQ(second.artistCount, 0u);
    std::free(static_cast<void*>(second.artists));
}

// ---- release ---------------------------------------------------------------

TEST_F(BindingPeerTest, DestroyWhileConnectedDisconnectsBeforeTheTableGoes) {
    // Destroying while connected makes no callback, not even onDisconnected.
    connectUp();
    ASSERT_EQ(eventsOf(R"({"command":"requestResources"})").size(), 1u);
    const std::size_t before = events.total();
    velmoSC_destroy(handle);
    handle = nullptr;
    EXPECT_EQ(events.total(), before);  // no onDisconnected either

    // The daemon's notifications after the release reach nobody.
    for (int i = 0; i < 50; ++i) {
        link.sendFrame(mediaPayload("After", {"X"}));
    }
    EXPECT_TRUE(link.waitClosed());
    EXPECT_EQ(events.total(), before);
}

TEST_F(BindingPeerTest, ASharedControllerHeldElsewhereCallsNothingOnceItsHandleIsGone) {
    velmoSC_destroy(handle);
    handle = nullptr;
    // The table lives on the heap and goes with the handle, so that any read
    // of it afterwards is caught (under the address sanitizer).
    auto table = std::make_unique<velmoSC_Callbacks>(*recorderCallbacks());
    velmoSC_Handle* shared = velmoSC_create(path.c_str(), table.get(), 1);
    ASSERT_NE(shared, nullptr);
    testsupport::RecordingDelegate other;
    // With true, this create hands back the controller the shared handle made. The empty path is
    // ignored: held reaches the peer on the handle's path, and other never receives a call.
    std::shared_ptr<quarn::Controller> held = quarn::Controller::create("", &other, true);
    ASSERT_TRUE(held);
    velmoSC_destroy(shared);
    // Freeing the table right after destroy means any later read of it by the living controller
    // would touch freed memory.
    table.reset();

    // The controller the handle made lives on and reports a whole link.
    const std::size_t before = events.total();
    ASSERT_TRUE(held->connect());
    ASSERT_TRUE(peer.accept(link));
    ASSERT_TRUE(link.sendFrame(mediaPayload("After", {"X"})));
    ASSERT_TRUE(link.sendFrame(R"({"command":"requestResources"})"));
    // Polls until the controller has handled the media frame, so the requestResources that follows
    // has been delivered too.
    EXPECT_TRUE(testsupport::waitUntil([&] { return held->getMediaInfo().title == "After"; }));
    ASSERT_TRUE(held->disconnect());  // returns after onDisconnected
    EXPECT_EQ(events.total(), before);
    EXPECT_EQ(other.count(), 0u);  // a later creation's delegate is not applied
    // Dropping the last holder lets a shared handle be created again.
    held.reset();

    // Then a shared handle can be made again, and works.
    velmoSC_Handle* again = velmoSC_create(path.c_str(), recorderCallbacks(), 1);
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(velmoSC_connect(again), 0);
    ASSERT_TRUE(peer.accept(link));
    EXPECT_EQ(events.next(), "onConnected");
    velmoSC_destroy(again);
}

TEST_F(BindingPeerTest, CreateConnectAndDestroyWhileNotificationsStream) {
    velmoSC_destroy(handle);
    handle = nullptr;
    for (int round = 0; round < 20; ++round) {
        // Alternates between non-shared and shared handles on each round.
        const int shared = round % 2;
        velmoSC_Handle* streamed = velmoSC_create(path.c_str(), recorderCallbacks(), shared);
        ASSERT_NE(streamed, nullptr);
        ASSERT_EQ(velmoSC_connect(streamed), 0);
        RawSpkconClient stream_link;
        ASSERT_TRUE(peer.accept(stream_link));
        std::atomic<bool> reading{true};
        std::thread streamer([&] {
            for (int i = 0; i < 100000; ++i) {
                const std::string payload =
                    i % 2 == 0 ? mediaPayload("Song " + std::to_string(i), {"A", "B"})
                               : R"({"command":"notifySessionState","state":2,"appInfo":{"appName":"App"}})";
                // Sending fails once destroy closes the link, which ends the thread before its
                // 100000 frames.
                if (!stream_link.sendFrame(payload)) {
                    return;  // the handle has gone
                }
            }
        });
        // Another program thread reads the getters meanwhile.
        std::thread reader([&] {
            while (reading) {
                velmoSC_MediaInfo media{};
                if (velmoSC_getMediaInfo(streamed, &media) == 0) {
                    for (uint64_t i = 0; i < media.artistCount; ++i) {
                        EXPECT_EQ(std::strlen(media.artists[i]), 1u);
                    }
                    std::free(static_cast<void*>(media.artists));
                }
                const char* name = velmoSC_getAppName(streamed);
                EXPECT_TRUE(name != nullptr && (std::strlen(name) == 0 || std::strcmp(name, "App") == 0));
            }
        });
        // Notifications keep arriving while the getters are read.
        const std::size_t before = events.total();
        // Waits for 200 new lines so that destroy happens while notifications are still flowing.
        EXPECT_TRUE(testsupport::waitUntil([&] { return events.total() >= before + 200; }));
        reading = false;
        // The reader uses streamed, so it must finish before the handle is destroyed. The streamer
        // is joined only afterwards, because it stops only when its send fails.
        reader.join();
        velmoSC_destroy(streamed);
        streamer.join();
        // Lines from this round are dropped so the next round starts with an empty queue.
        events.clear();
    }
}

}  // namespace
