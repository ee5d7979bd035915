// The controller library against a scripted daemon that frames by hand over a
// real Unix socket.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "controller/Controller.h"
#include "controller/ControllerTestSupport.h"
#include "controller/SpkconClient.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "util/json/Json.h"

namespace quarn {
namespace {

using nlohmann::json;
using testsupport::RawSpkconClient;
using testsupport::RecordingDelegate;
using testsupport::ScriptedPeer;

constexpr const char* kSentinel = R"({"command":"setShuffle","shuffle":true})";
constexpr const char* kSentinelEvent = "onShuffleChanged(1)";

class ControllerPeerTest : public ::testing::Test {
protected:
    void connectUp() {
        ASSERT_TRUE(controller->connect());
        ASSERT_TRUE(peer.accept(link));
        ASSERT_EQ(delegate.next(), "onConnected");
    }

    /// Sends `payload` and then the sentinel; the events in between are the
    /// payload's.
    std::vector<std::string> eventsOf(const std::string& payload) {
        EXPECT_TRUE(link.sendFrame(payload));
        EXPECT_TRUE(link.sendFrame(kSentinel));
        std::vector<std::string> events;
        for (;;) {
            std::string event = delegate.next();
            if (event.empty() || event == kSentinelEvent) {
                EXPECT_FALSE(event.empty()) << "sentinel missing after " << payload;
                return events;
            }
            events.push_back(event);
        }
    }

    testsupport::TempDir dir;
    std::string path = dir.file("controller");
    ScriptedPeer peer{path};
    RecordingDelegate delegate;
    std::shared_ptr<Controller> controller = Controller::create(path, &delegate, false);
    RawSpkconClient link;
};

std::string mediaPayload(const std::string& title, int64_t duration, const json& artists) {
    json image = {{"url", "http://i/low"}, {"width", 64}, {"height", 48}};
    json metadata = {{"title", title},
                     {"artists", artists},
                     {"albumTitle", "Album"},
                     {"duration", duration},
                     {"images", {{"low", image}, {"medium", {{"url", "http://i/med"}, {"width", 300}}}}}};
    return json{{"command", "notifyMediaChanged"}, {"mediaInfo", {{"mediaId", "m1"}, {"metadata", metadata}}}}.dump();
}

TEST_F(ControllerPeerTest, NotificationsReachCallbacksAndCache) {
    connectUp();
    struct Row {
        std::string payload;
        std::vector<std::string> events;
    };
    const Row rows[] = {
        // Service state: only a change is reported.
        {R"({"command":"notifyServiceStateChanged","serviceState":0})", {}},
        {R"({"command":"notifyServiceStateChanged","serviceState":1})",
         {"onServiceStateChanged(ServiceState::STARTED)"}},
        {R"({"command":"notifyServiceStateChanged","serviceState":1})", {}},
        {R"({"command":"requestResources"})", {"onResourcesRequested"}},
        {R"({"command":"releaseResources"})", {"onResourcesReleased"}},
        {R"({"command":"setVolumeMute","volume":{"level":0.25,"mute":true}})", {"onVolumeChanged(0.25,1)"}},
        {R"({"command":"setVolumeMute"})", {"onVolumeChanged(0,0)"}},
        {R"({"command":"notifySessionState","state":2,"appInfo":{"appId":"a1","appName":"App"}})",
         {"onSessionStateChanged(SessionState::CASTING,a1,App)"}},
        {R"({"command":"notifySessionState","state":1,"appInfo":{"appId":"a1","appName":"App"}})",
         {"onSessionStateChanged(SessionState::STARTING,,)"}},
        {R"({"command":"notifySessionState","state":3,"appInfo":{"appId":"a2","appName":"Other"}})",
         {"onSessionStateChanged(SessionState::SWITCHING,a2,Other)"}},
        {mediaPayload("Song", 200000, {"A", "B"}),
         {"onMediaChanged(Song|A,B|Album|200000|http://i/low 64x48;http://i/med 300x0; 0x0;)"}},
        {R"({"command":"notifyPlayerStatusChanged","playerState":"PLAYING","progress":1000,"duration":0})",
         {"onPlayerStatusChanged(PlaybackState::PLAYING,1000)"}},
        {R"({"command":"notifyPlayerStatusChanged","playerState":"PAUSED","progress":1500,"duration":300000})",
         {"onPlayerStatusChanged(PlaybackState::PAUSED,1500)"}},
        // Dropped whole: a non-zero result code, an unknown or absent state word.
        {R"({"command":"notifyPlayerStatusChanged","resultCode":1002,"playerState":"BUFFERING","progress":9})", {}},
        {R"({"command":"notifyPlayerStatusChanged","playerState":"STOPPED","progress":9})", {}},
        {R"({"command":"notifyPlayerStatusChanged","playerState":"INVALID","progress":9})", {}},
        {R"({"command":"notifyPlayerStatusChanged","progress":9})", {}},
        {R"({"command":"notifyAudioFormatUpdated","mediaformat":1,"audioCodec":4,"streamType":2,"audioChannels":2,)"
         R"("audioBitPerSample":16,"audioSamplingRate":44100,"audioBitrate":320000})",
         {"onAudioFormatUpdated(1,4,2,2,16,44100,320000)"}},
        {R"({"command":"notifyPlaybackError","errorCode":1101,"details":{"subCode":404}})", {"onPlaybackError(1101)"}},
        {R"({"command":"notifyInterrupted","interrupt_on":true})", {"onInterrupted(1)"}},
        {R"({"command":"notifyRequestResult","requestId":1,"resultCode":0})",
         {"onRequestResult(1,ResultCode::SUCCESS)"}},
        {R"({"command":"notifyRequestResult","requestId":2,"resultCode":1001})",
         {"onRequestResult(2,ResultCode::INVALID_REQUEST)"}},
        {R"({"command":"notifyRequestResult","requestId":3,"resultCode":1002})",
         {"onRequestResult(3,ResultCode::ILLEGAL_STATE)"}},
        {R"({"command":"notifyRequestResult","requestId":4,"resultCode":1003})",
         {"onRequestResult(4,ResultCode::CANCELED)"}},
        {R"({"command":"notifyRequestResult","requestId":5,"resultCode":1004})",
         {"onRequestResult(5,ResultCode::REPLACED)"}},
        {R"({"command":"notifyRequestResult","requestId":6.9,"resultCode":1101})",
         {"onRequestResult(6,ResultCode::INTERNAL_ERROR)"}},
        {R"({"command":"setRepeatMode","repeatMode":"ALL"})", {"onRepeatModeChanged(1)"}},
        {R"({"command":"setRepeatMode","repeatMode":"ONE"})", {"onRepeatModeChanged(2)"}},
        {R"({"command":"setRepeatMode","repeatMode":"one"})", {"onRepeatModeChanged(0)"}},
        {R"({"command":"setRepeatMode"})", {"onRepeatModeChanged(0)"}},
        {R"({"command":"setShuffle","shuffle":false})", {"onShuffleChanged(0)"}},
        // Not for the library: ignored without a trace.
        {R"({"command":"notifyContentServerError","errorCode":1})", {}},
        {R"({"command":"NotifyRequestResult","requestId":1})", {}},
        {R"({"command":5})", {}},
        {R"({"command":"notifyRequestResult")", {}},
        {R"([1,2,3])", {}},
        {"not json at all", {}},
        {R"({"command":"notifyServiceStateChanged","serviceState":0})",
         {"onServiceStateChanged(ServiceState::STOPPED)"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(eventsOf(row.payload), row.events) << row.payload;
    }
    EXPECT_EQ(controller->getAppName(), "Other");
    EXPECT_EQ(controller->getPlaybackState(), PlaybackState::PAUSED);
    EXPECT_EQ(controller->getProgress(), std::make_pair(uint64_t{1500}, uint64_t{300000}));
    MediaInfo media = controller->getMediaInfo();
    EXPECT_EQ(RecordingDelegate::describe(media), "Song|A,B|Album|200000|http://i/low 64x48;http://i/med 300x0; 0x0;");
}

TEST_F(ControllerPeerTest, NegativeIntegersReadAsZeroInUnsignedFields) {
    connectUp();
    EXPECT_EQ(eventsOf(mediaPayload("T", -1, json::array({"x", 5, nullptr}))),
              std::vector<std::string>{"onMediaChanged(T|x,,|Album|0|http://i/low 64x48;http://i/med 300x0; 0x0;)"});
    EXPECT_EQ(controller->getMediaInfo().duration, 0u);

    EXPECT_EQ(eventsOf(mediaPayload("T", 90000, json::array())).size(), 1u);
    // -1 while unknown: progress 0, and the duration falls back to the media's.
    EXPECT_EQ(eventsOf(R"({"command":"notifyPlayerStatusChanged","playerState":"BUFFERING","progress":-1,)"
                       R"("duration":-1})"),
              std::vector<std::string>{"onPlayerStatusChanged(PlaybackState::BUFFERING,0)"});
    EXPECT_EQ(controller->getProgress(), std::make_pair(uint64_t{0}, uint64_t{90000}));
    // Out of the 32-bit range: saturated, not wrapped.
    EXPECT_EQ(eventsOf(R"({"command":"notifyPlayerStatusChanged","playerState":"PLAYING","progress":-5000000000,)"
                       R"("duration":5000000000})"),
              std::vector<std::string>{"onPlayerStatusChanged(PlaybackState::PLAYING,0)"});
    EXPECT_EQ(controller->getProgress(), std::make_pair(uint64_t{0}, uint64_t{2147483647}));
}

TEST_F(ControllerPeerTest, RequestsSendTheirTextsWithRisingIds) {
    connectUp();
    ServiceConfig config;
    config.model_name_ = "Model";
    config.friendly_name_ = "Kitchen";
    config.volume = 0.5;
    config.mute = true;
    ServiceConfig invalid = config;
    invalid.volume = std::nan("");

    struct Row {
        std::function<int64_t()> call;
        int64_t result;
        const char* sent;  // nullptr: nothing is written
    };
    const Row rows[] = {
        {[&] { return controller->grantResources(); }, 1, R"({"command":"grantResources","requestId":1})"},
        {[&] { return controller->revokeResources(); }, 2, R"({"command":"revokeResources","requestId":2})"},
        {[&] { return controller->play(); }, 3, R"({"command":"play","requestId":3})"},
        {[&] { return controller->pause(); }, 4, R"({"command":"pause","requestId":4})"},
        {[&] { return controller->previous(); }, 5, R"({"command":"previous","requestId":5})"},
        {[&] { return controller->next(); }, 6, R"({"command":"next","requestId":6})"},
        {[&] { return controller->stop(); }, 7, R"({"command":"stop","requestId":7})"},
        {[&] { return controller->seek(42000); }, 8, R"({"command":"seek","requestId":8,"position":42000})"},
        {[&] { return controller->setVolumeMute(true, 0.5); }, 9,
         R"({"command":"setVolumeMute","requestId":9,"volume":{"level":0.5,"mute":true}})"},
        {[&] { return controller->setVolumeMute(false, 1.5); }, 10,
         R"({"command":"setVolumeMute","requestId":10,"volume":{"level":1.5,"mute":false}})"},
        {[&] { return controller->setShuffle(true); }, 11, R"({"command":"setShuffle","requestId":11,"shuffle":true})"},
        {[&] { return controller->setRepeatMode(RepeatMode::ALL); }, 12,
         R"({"command":"setRepeatMode","requestId":12,"repeatMode":"ALL"})"},
        {[&] { return controller->setRepeatMode(RepeatMode::ONE); }, 13,
         R"({"command":"setRepeatMode","requestId":13,"repeatMode":"ONE"})"},
        {[&] { return controller->setRepeatMode(RepeatMode::OFF); }, 14,
         R"({"command":"setRepeatMode","requestId":14,"repeatMode":"OFF"})"},
        {[&] { return controller->setRepeatMode(static_cast<RepeatMode>(7)); }, 15,
         R"({"command":"setRepeatMode","requestId":15,"repeatMode":""})"},
        {[&] { return controller->changeFriendlyName("Kitchen"); }, 16,
         R"({"command":"changeFriendlyName","requestId":16,"friendlyName":"Kitchen"})"},
        {[&] {
             controller->interrupt(true);
             return int64_t{-1};
         },
         -1, R"({"command":"interrupt","requestId":17,"interrupt_on":true})"},
        // Refused without writing; the ids are used up all the same.
        {[&] { return controller->setVolumeMute(false, std::nan("")); }, 0, nullptr},
        {[&] { return controller->setVolumeMute(false, std::numeric_limits<double>::infinity()); }, 0, nullptr},
        {[&] { return controller->changeFriendlyName(std::string(70000, 'n')); }, 0, nullptr},
        {[&] { return controller->play(); }, 21, R"({"command":"play","requestId":21})"},
        // Service commands carry no id; stop is refused until the daemon reports STARTED.
        {[&] { return int64_t{controller->stopService()}; }, 0, nullptr},
        {[&] { return int64_t{controller->startService(invalid)}; }, 0, nullptr},
        {[&] { return int64_t{controller->startService()}; }, 1, R"({"command":"startService"})"},
        {[&] { return int64_t{controller->startService(config)}; }, 1,
         R"({"command":"startService","modelName":"Model","friendlyName":"Kitchen",)"
         R"("volume":{"level":0.5,"mute":true}})"},
        {[&] { return controller->changeFriendlyName(std::string(60000, 'n')); }, 22, nullptr},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.call(), row.result) << (row.sent ? row.sent : "(nothing)");
        if (row.sent != nullptr) {
            EXPECT_EQ(json::parse(link.readFrame().value_or("null")), json::parse(row.sent));
        }
    }
    // The large but valid name went out whole.
    json big = json::parse(link.readFrame().value_or("null"));
    EXPECT_EQ(quarn::json::getString(big, "friendlyName").size(), 60000u);

    // Once STARTED is cached, start is refused and stop is sent.
    EXPECT_EQ(eventsOf(R"({"command":"notifyServiceStateChanged","serviceState":1})"),
              std::vector<std::string>{"onServiceStateChanged(ServiceState::STARTED)"});
    EXPECT_FALSE(controller->startService());
    EXPECT_FALSE(controller->startService(config));
    EXPECT_TRUE(controller->stopService());
    EXPECT_EQ(json::parse(link.readFrame().value_or("null")), json::parse(R"({"command":"stopService"})"));
}

TEST_F(ControllerPeerTest, RequestIdsStartAgainAfterEveryDisconnection) {
    // Before any link: refused, and the id is used up.
    EXPECT_EQ(controller->play(), 0);
    EXPECT_FALSE(controller->startService());
    connectUp();
    EXPECT_EQ(controller->play(), 2);
    EXPECT_FALSE(controller->connect());  // while CONNECTED

    // Ended by the program.
    EXPECT_TRUE(controller->disconnect());
    EXPECT_EQ(delegate.next(), "onDisconnected(Reason::DISCONNECTED)");
    EXPECT_FALSE(controller->disconnect());
    EXPECT_EQ(controller->play(), 0);  // takes id 1 of the new count
    connectUp();
    EXPECT_EQ(controller->play(), 2);

    // Ended by the daemon (after reading: unread data would make the close a
    // reset, reported as RECEIVE_ERROR); disconnect afterwards only joins.
    EXPECT_TRUE(link.readFrame().has_value());
    link.close();
    EXPECT_EQ(delegate.next(), "onDisconnected(Reason::DISCONNECTED)");
    EXPECT_FALSE(controller->disconnect());
    connectUp();
    EXPECT_EQ(controller->play(), 1);
    EXPECT_EQ(controller->play(), 2);
    EXPECT_EQ(controller->play(), 3);
}

TEST_F(ControllerPeerTest, FramesSplitAndCoalescedAreReassembled) {
    connectUp();
    std::string stream;
    std::vector<std::string> expected;
    for (int id = 1; id <= 300; ++id) {
        stream += RawSpkconClient::frame(
            json{{"command", "notifyRequestResult"}, {"requestId", id}, {"resultCode", 0}}.dump());
        expected.push_back("onRequestResult(" + std::to_string(id) + ",ResultCode::SUCCESS)");
    }
    // A frame that spans many reads.
    const std::string title(60000, 't');
    stream += RawSpkconClient::frame(mediaPayload(title, 1, json::array()));
    expected.push_back("onMediaChanged(" + title + "||Album|1|http://i/low 64x48;http://i/med 300x0; 0x0;)");

    ASSERT_TRUE(link.sendBytes(stream));  // coalesced: one write
    for (const auto& e : expected) {
        ASSERT_EQ(delegate.next(), e);
    }
    // The same stream one byte per write.
    for (char byte : stream.substr(0, 2000)) {
        ASSERT_TRUE(link.sendBytes(std::string(1, byte)));
    }
    ASSERT_TRUE(link.sendBytes(stream.substr(2000)));
    for (const auto& e : expected) {
        ASSERT_EQ(delegate.next(), e);
    }
}

TEST_F(ControllerPeerTest, PeerClosingMidFrameEndsTheLinkAndEmptiesTheCache) {
    connectUp();
    ASSERT_EQ(eventsOf(R"({"command":"notifySessionState","state":2,"appInfo":{"appName":"App"}})").size(), 1u);
    ASSERT_EQ(eventsOf(mediaPayload("Song", 5, json::array())).size(), 1u);
    ASSERT_EQ(eventsOf(R"({"command":"notifyPlayerStatusChanged","playerState":"PLAYING","progress":3})").size(), 1u);
    EXPECT_EQ(controller->getAppName(), "App");

    // The getters still show the old values inside the callback.
    std::mutex seen_mutex;
    std::string seen_in_callback;
    std::atomic<bool> hook_done{false};
    delegate.setHook([&](const std::string& event) {
        if (event.rfind("onDisconnected", 0) == 0) {
            std::lock_guard<std::mutex> lock(seen_mutex);
            seen_in_callback = controller->getAppName() + "|" + controller->getMediaInfo().title;
            hook_done = true;
        }
    });
    const std::string frame = RawSpkconClient::frame(mediaPayload("Next", 7, json::array()));
    ASSERT_TRUE(link.sendBytes(frame.substr(0, frame.size() / 2)));
    link.close();
    EXPECT_EQ(delegate.next(), "onDisconnected(Reason::DISCONNECTED)");
    ASSERT_TRUE(testsupport::waitUntil([&] { return hook_done.load(); }));
    {
        std::lock_guard<std::mutex> lock(seen_mutex);
        EXPECT_EQ(seen_in_callback, "App|Song");
    }
    EXPECT_FALSE(controller->disconnect());  // joins: the reset has been made
    EXPECT_EQ(controller->getAppName(), "");
    EXPECT_EQ(controller->getMediaInfo(), MediaInfo());
    EXPECT_EQ(controller->getPlaybackState(), PlaybackState::IDLE);
    EXPECT_EQ(controller->getProgress(), std::make_pair(uint64_t{0}, uint64_t{0}));
    for (const auto& event : delegate.events()) {
        EXPECT_EQ(event.find("Next"), std::string::npos) << event;  // nothing of the cut frame
    }
}

TEST_F(ControllerPeerTest, CallbacksMayCallRequestsAndGetters) {
    connectUp();
    std::atomic<int> started_again{-1};
    std::atomic<int32_t> play_id{-1};
    delegate.setHook([&](const std::string& event) {
        if (event == "onServiceStateChanged(ServiceState::STARTED)") {
            started_again = controller->startService() ? 1 : 0;
            play_id = controller->play();
            (void)controller->getMediaInfo();
        }
    });
    ASSERT_EQ(eventsOf(R"({"command":"notifyServiceStateChanged","serviceState":1})").size(), 1u);
    EXPECT_EQ(started_again.load(), 0);
    EXPECT_EQ(play_id.load(), 1);
    EXPECT_EQ(json::parse(link.readFrame().value_or("null")), json::parse(R"({"command":"play","requestId":1})"));
}

TEST_F(ControllerPeerTest, PeerThatNeverReadsDoesNotBlockCommands) {
    connectUp();
    const std::string name(60000, 'n');
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < 100; ++i) {  // far more than the socket and the queue hold
        (controller->changeFriendlyName(name) != 0 ? accepted : refused) += 1;
    }
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);                  // the queue is bounded
    EXPECT_TRUE(controller->disconnect());  // ends the blocked write too
    EXPECT_EQ(delegate.next(), "onDisconnected(Reason::DISCONNECTED)");
}

TEST_F(ControllerPeerTest, DefaultSigpipeIsNotRaisedByWritesToAClosedPeer) {
    struct sigaction previous {};
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &fallback, &previous), 0);

    connectUp();
    ASSERT_EQ(::shutdown(link.fd(), SHUT_RD), 0);  // every write from now on fails with EPIPE
    for (int i = 0; i < 1000; ++i) {
        controller->play();
    }
    ASSERT_TRUE(link.sendFrame(kSentinel));
    EXPECT_EQ(delegate.next(), kSentinelEvent);
    link.close();
    EXPECT_EQ(delegate.next(), "onDisconnected(Reason::DISCONNECTED)");
    ::sigaction(SIGPIPE, &previous, nullptr);
}

/// Names of this process's threads with their blocked-signal masks.
std::vector<std::pair<std::string, unsigned long long>> threadMasks() {
    std::vector<std::pair<std::string, unsigned long long>> out;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return out;
    }
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        std::getline(std::ifstream(base + "/comm"), name);
        std::ifstream status(base + "/status");
        unsigned long long mask = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigBlk:", 0) == 0) {
                mask = std::stoull(line.substr(7), nullptr, 16);
            }
        }
        out.emplace_back(name, mask);
    }
    ::closedir(tasks);
    return out;
}

std::atomic<int> interrupts{0};
void countInterrupt(int) {
    interrupts.fetch_add(1);
}

TEST_F(ControllerPeerTest, LibraryThreadsKeepAsynchronousSignalsBlocked) {
    struct sigaction previous {};
    struct sigaction handler {};
    handler.sa_handler = countInterrupt;  // no SA_RESTART: an interrupted read would fail
    sigemptyset(&handler.sa_mask);
    ASSERT_EQ(::sigaction(SIGINT, &handler, &previous), 0);

    connectUp();
    // A thread that has not run yet still has every signal blocked (the
    // creator's set-up mask): wait until all three show their own mask.
    const auto bit = [](int sig) { return 1ULL << (sig - 1); };
    std::string report;
    const auto masksAsExpected = [&] {
        std::set<std::string> good;
        report.clear();
        for (const auto& [name, mask] : threadMasks()) {
            if (name.rfind("quarn-", 0) != 0) {
                continue;
            }
            report += name + ":" + std::to_string(mask) + " ";
            const bool blocked = (mask & bit(SIGINT)) && (mask & bit(SIGTERM)) && (mask & bit(SIGUSR1));
            const bool deliverable = !(mask & bit(SIGSEGV)) && !(mask & bit(SIGPIPE));
            if (blocked && deliverable) {
                good.insert(name);
            }
        }
        return good == std::set<std::string>{"quarn-dispatch", "quarn-link", "quarn-writer"};
    };
    EXPECT_TRUE(testsupport::waitUntil(masksAsExpected)) << report;

    for (int i = 0; i < 50; ++i) {
        ::kill(::getpid(), SIGINT);
    }
    EXPECT_TRUE(testsupport::waitUntil([] { return interrupts.load() > 0; }));
    // The link is untouched.
    EXPECT_EQ(controller->play(), 1);
    EXPECT_EQ(json::parse(link.readFrame().value_or("null")), json::parse(R"({"command":"play","requestId":1})"));
    EXPECT_EQ(eventsOf(R"({"command":"notifyInterrupted","interrupt_on":false})"),
              std::vector<std::string>{"onInterrupted(0)"});
    ::sigaction(SIGINT, &previous, nullptr);
}

TEST_F(ControllerPeerTest, DisconnectWhileConnectingEndsTheAttempts) {
    // Nobody listens at this path yet.
    const std::string later = dir.file("later");
    auto connecting = Controller::create(later, &delegate, false);
    ASSERT_TRUE(connecting->connect());
    EXPECT_FALSE(connecting->connect());  // under way
    EXPECT_EQ(connecting->play(), 0);     // nothing is queued while connecting

    // A daemon that appears while `disconnect` runs must not be connected to.
    std::atomic<bool> disconnecting{false};
    std::unique_ptr<ScriptedPeer> late_peer;
    std::thread starter([&] {
        testsupport::waitUntil([&] { return disconnecting.load(); });
        late_peer = std::make_unique<ScriptedPeer>(later);
    });
    disconnecting = true;
    EXPECT_FALSE(connecting->disconnect());
    starter.join();
    EXPECT_EQ(delegate.events(), std::vector<std::string>{"onConnectionFailed(Reason::CONNECTION_ERROR)"});
    EXPECT_FALSE(late_peer->pending());

    // A fresh attempt connects.
    ASSERT_TRUE(connecting->connect());
    RawSpkconClient late_link;
    EXPECT_TRUE(late_peer->accept(late_link));
    EXPECT_TRUE(delegate.waitFor("onConnected"));
    EXPECT_TRUE(connecting->disconnect());
    EXPECT_EQ(delegate.count("onConnectionFailed(Reason::CONNECTION_ERROR)"), 1u);
}

TEST_F(ControllerPeerTest, PathsBeyondTheAddressFieldFailWithoutAnAttempt) {
    // "/tmp/streamd-test-XXXXXX/" is 25 bytes.
    const std::string longest = dir.path() + "/" + std::string(107 - dir.path().size() - 1, 'p');
    ASSERT_EQ(longest.size(), 107u);
    {
        ScriptedPeer edge(longest);
        auto fits = Controller::create(longest, &delegate, false);
        ASSERT_TRUE(fits->connect());
        RawSpkconClient edge_link;
        EXPECT_TRUE(edge.accept(edge_link));
        EXPECT_EQ(delegate.next(), "onConnected");
        EXPECT_TRUE(fits->disconnect());
        EXPECT_EQ(delegate.next(), "onDisconnected(Reason::DISCONNECTED)");
    }
    for (const std::string& too_long : {longest + "q", longest + std::string(400, 'q')}) {
        auto refused = Controller::create(too_long, &delegate, false);
        ASSERT_TRUE(refused->connect());
        EXPECT_EQ(delegate.next(), "onConnectionFailed(Reason::CONNECTION_ERROR)");
        EXPECT_FALSE(refused->disconnect());
    }
}

TEST_F(ControllerPeerTest, PeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer under uid 65534";
    }
    const std::string foreign = dir.file("foreign");
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls here. The credentials of the listening
        // socket are taken at listen().
        ::close(gate[1]);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, foreign.data(), foreign.size());
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0 || ::setgid(65534) != 0 ||
            ::setuid(65534) != 0 || ::listen(fd, 64) != 0) {
            ::_exit(1);
        }
        char byte;
        const ssize_t ignored = ::read(gate[0], &byte, 1);  // until the parent closes its end
        (void)ignored;
        ::_exit(0);
    }
    ::close(gate[0]);
    ASSERT_TRUE(testsupport::waitUntil([&] {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            return true;  // the child failed; the assertion below reports it
        }
        // Listening: a probe connects (and is closed at once).
        const int probe = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::memcpy(sa.sun_path, foreign.data(), foreign.size());
        const bool up = ::connect(probe, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
        ::close(probe);
        return up;
    }));

    auto wary = Controller::create(foreign, &delegate, false);
    ASSERT_TRUE(wary->connect());
    EXPECT_EQ(delegate.next(std::chrono::seconds(30)), "onConnectionFailed(Reason::CONNECTION_ERROR)");
    EXPECT_EQ(delegate.count(), 1u);

    ::close(gate[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ControllerPeerTest, ReleasingWithoutDisconnectEndsTheLink) {
    struct Case {
        const char* where;
        const char* trigger;  // the callback inside which the last reference goes; "" for the test thread
    };
    const Case cases[] = {
        {"program thread", ""},
        {"connection thread", "onConnected"},
        {"dispatcher thread", kSentinelEvent},
        {"after the link ended", "onDisconnected(Reason::DISCONNECTED)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        RecordingDelegate recorder;
        std::shared_ptr<Controller> owner = Controller::create(path, &recorder, false);
        std::atomic<bool> armed{false};  // the test thread no longer uses `owner`
        std::atomic<bool> released{false};
        const std::string trigger = c.trigger;
        recorder.setHook([&](const std::string& event) {
            if (event == trigger) {
                testsupport::waitUntil([&] { return armed.load(); });
                owner.reset();
                released = true;
            }
        });
        RawSpkconClient peer_link;
        const bool connecting = owner->connect();
        armed = true;
        ASSERT_TRUE(connecting);
        ASSERT_TRUE(peer.accept(peer_link));
        if (trigger.empty()) {
            ASSERT_TRUE(recorder.waitFor("onConnected"));
            owner.reset();  // joins before it returns
        } else if (trigger == kSentinelEvent) {
            ASSERT_TRUE(peer_link.sendFrame(kSentinel));
        } else if (trigger.rfind("onDisconnected", 0) == 0) {
            ASSERT_TRUE(recorder.waitFor("onConnected"));
            peer_link.close();
        }
        if (!trigger.empty()) {
            ASSERT_TRUE(testsupport::waitUntil([&] { return released.load(); }));
        }
        if (peer_link.connected()) {
            EXPECT_TRUE(peer_link.waitClosed());  // the library closed its end
        }
        const auto events = recorder.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), trigger.empty() ? "onConnected" : trigger);  // nothing after the release
    }
}

TEST_F(ControllerPeerTest, ReleaseWaitsForACallbackRunningOnAnotherThread) {
    RecordingDelegate recorder;
    std::shared_ptr<Controller> owner = Controller::create(path, &recorder, false);
    std::atomic<bool> releasing{false};
    std::atomic<bool> release_returned{false};
    std::atomic<bool> returned_during_callback{false};
    std::atomic<bool> hook_done{false};
    recorder.setHook([&](const std::string& event) {
        if (event.rfind("onDisconnected", 0) == 0) {
            testsupport::waitUntil([&] { return releasing.load(); });
            // The release must stay blocked until this callback has ended.
            testsupport::waitUntil([&] { return release_returned.load(); }, std::chrono::milliseconds(300));
            returned_during_callback = release_returned.load();
            hook_done = true;
        }
    });
    RawSpkconClient peer_link;
    ASSERT_TRUE(owner->connect());
    ASSERT_TRUE(peer.accept(peer_link));
    ASSERT_TRUE(recorder.waitFor("onConnected"));
    peer_link.close();
    ASSERT_TRUE(recorder.waitFor("onDisconnected(Reason::DISCONNECTED)"));
    releasing = true;
    owner.reset();
    release_returned = true;
    ASSERT_TRUE(testsupport::waitUntil([&] { return hook_done.load(); }));
    EXPECT_FALSE(returned_during_callback.load());
}

TEST_F(ControllerPeerTest, GettersStayWholeDuringAFlood) {
    connectUp();
    constexpr int kCount = 3000;
    std::thread flood([&] {
        std::string stream;
        for (int i = 1; i <= kCount; ++i) {
            stream += RawSpkconClient::frame(mediaPayload("t" + std::to_string(i), i, {"a" + std::to_string(i)}));
            stream += RawSpkconClient::frame(
                json{{"command", "notifyPlayerStatusChanged"}, {"playerState", "PLAYING"}, {"progress", i}}.dump());
            stream += RawSpkconClient::frame(json{{"command", "notifySessionState"},
                                                  {"state", 2},
                                                  {"appInfo", {{"appId", "id"}, {"appName", "n" + std::to_string(i)}}}}
                                                 .dump());
        }
        stream += RawSpkconClient::frame(kSentinel);
        link.sendBytes(stream);
    });
    int torn = 0;
    while (delegate.count(kSentinelEvent) == 0) {
        const MediaInfo media = controller->getMediaInfo();
        if (!media.title.empty() && (media.title != "t" + std::to_string(media.duration) || media.artists.size() != 1 ||
                                     media.artists[0] != "a" + std::to_string(media.duration))) {
            ++torn;
        }
        const auto progress = controller->getProgress();
        if (progress.first != 0 && progress.second != progress.first) {
            ++torn;  // each status follows the media of the same number
        }
        const std::string name = controller->getAppName();
        if (!name.empty() && name[0] != 'n') {
            ++torn;
        }
    }
    flood.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(controller->getMediaInfo().title, "t" + std::to_string(kCount));
    EXPECT_EQ(controller->getProgress(), std::make_pair(uint64_t{kCount}, uint64_t{kCount}));
}

TEST(SpkconClientTest, EmptyPathKeepsTheStoredOne) {
    testsupport::TempDir dir;
    const std::string path = dir.file("link");
    ScriptedPeer peer(path);

    struct Counter : SpkconClient::Delegate {
        virtual ~Counter() = default;
        void onConnect(Reason reason) override { last = reason; }
        void onReceivePacket(const std::string&) override {}
        void onDisconnect(Reason) override {}
        std::atomic<Reason> last{Reason::SERVICE_FINISH};
    } counter;
    auto client = SpkconClient::create();
    client->setDelegate(&counter);
    EXPECT_FALSE(client->send("{}"));  // no link

    for (const std::string& given : {path, std::string()}) {
        SCOPED_TRACE(given);
        ASSERT_TRUE(client->connect(given));
        RawSpkconClient link;
        ASSERT_TRUE(peer.accept(link));
        ASSERT_TRUE(testsupport::waitUntil([&] { return client->state() == ConnectionState::CONNECTED; }));
        EXPECT_FALSE(client->send(""));
        EXPECT_FALSE(client->send(std::string(SpkconPacket::kMaxPayloadSize + 1, 'x')));
        EXPECT_TRUE(client->send(std::string(SpkconPacket::kMaxPayloadSize, 'x')));
        EXPECT_EQ(link.readFrame().value_or("").size(), SpkconPacket::kMaxPayloadSize);
        EXPECT_TRUE(client->disconnect());
        EXPECT_EQ(client->state(), ConnectionState::DISCONNECTED);
    }
    client->setDelegate(nullptr);
}

}  // namespace
}  // namespace quarn
