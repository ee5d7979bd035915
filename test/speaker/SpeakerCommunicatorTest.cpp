// The "speaker" service with its socket server over a real Unix socket, a
// service manager with small recording services in place of the others, and a
// controller that frames by hand.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/ServiceManager.h"
#include "speaker/SpeakerCommunicator.h"
#include "speaker/SpeakerMessages.h"
#include "support/Gate.h"
#include "support/LogCapture.h"
#include "support/RecordingService.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "util/spkcon/RawSpkconClient.h"

namespace {

using quarn::Json;
using testsupport::RawSpkconClient;
using testsupport::Recorder;
using testsupport::waitUntil;

// Message ids that the speaker sends to the session and mdns recorders; the tests select recorded
// messages by them.
constexpr uint32_t kSessionGrant = 0x00020201;
constexpr uint32_t kSessionRevoke = 0x00020202;
constexpr uint32_t kMdnsSetConfig = 0x00200201;
constexpr uint32_t kMdnsStart = 0x00200202;

// Each test gets a fresh manager, a fresh socket path and five Recorders standing in for the other
// services. The SpeakerCommunicator itself is the process-wide instance, so its configuration is
// reset in SetUp.
class SpeakerCommunicatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        path = dir.file("quarn-controller");
        // getInstance returns the same object in every test, so TearDown must finish it
        // explicitly.
        speaker = quarn::SpeakerCommunicator::getInstance();
        quarn::SpeakerCommunicator::Config config;
        config.ctrlUnixSocketPath = path;
        speaker->setConfig(config);
        manager->registerService(clientcomm);
        manager->registerService(queue);
        manager->registerService(playback);
        manager->registerService(session);
        manager->registerService(speaker);
        manager->registerService(mdns);
    }
    // speaker->finish also covers tests that start the speaker directly rather than through the
    // manager.
    void TearDown() override {
        manager->finishAll();
        speaker->finish();
    }

    /// Starts "speaker" as the application does: alone, with the manager.
    void startWithManager() { ASSERT_TRUE(manager->start("speaker")); }
    /// Starts all others as the application does after "speaker".
    void startOthers() { manager->startAll(); }

    /// Connects and reads the two mode packets that every controller gets first.
    void connect(RawSpkconClient& client) {
        // Defaults when no queue change has arrived: repeat OFF and shuffle false.
        ASSERT_TRUE(client.connect(path));
        EXPECT_EQ(client.readJson(), Json({{"command", "setRepeatMode"}, {"repeatMode", "OFF"}}));
        EXPECT_EQ(client.readJson(), Json({{"command", "setShuffle"}, {"shuffle", false}}));
    }

    // The dump has the form "connect_state     : X\nvolume-level      : L\nvolume-mute       : M".
    std::string state() { return manager->dump("speaker", "state"); }

    /// A message to "speaker" as if from `from`.
    void sendToSpeaker(Recorder& from, uint32_t id, const Json& data) { from.sendMessage("speaker", id, data); }

    // Because `log` is declared first, it is destroyed last, after the manager and the recorders.
    testsupport::LogCapture log;  // first: outlives every thread
    testsupport::TempDir dir;
    std::string path;
    std::shared_ptr<quarn::ServiceManager> manager = std::make_shared<quarn::ServiceManager>();
    std::shared_ptr<Recorder> clientcomm = std::make_shared<Recorder>("clientcomm");
    std::shared_ptr<Recorder> queue = std::make_shared<Recorder>("queue");
    std::shared_ptr<Recorder> playback = std::make_shared<Recorder>("playback");
    std::shared_ptr<Recorder> session = std::make_shared<Recorder>("session");
    std::shared_ptr<Recorder> mdns = std::make_shared<Recorder>("mdns");
    std::shared_ptr<quarn::SpeakerCommunicator> speaker;
};

// Before start, the state is DISCONNECTED with level 0.2 and unmuted. Starting with a null manager
// fails, leaves the speaker stopped, and logs no activator message.
TEST_F(SpeakerCommunicatorTest, ProcessWideInstance) {
    EXPECT_EQ(quarn::SpeakerCommunicator::getInstance(), speaker);
    EXPECT_EQ(speaker->getName(), "speaker");
    EXPECT_EQ(speaker->getConfig().ctrlUnixSocketPath, path);
    EXPECT_EQ(quarn::SpeakerCommunicator::Config().ctrlUnixSocketPath, "/tmp/quarn-controller");
    EXPECT_FALSE(speaker->start(std::shared_ptr<quarn::IServiceManager>()));
    EXPECT_FALSE(speaker->isStarted());
    EXPECT_FALSE(log.contains("This service is not activator!"));
    EXPECT_EQ(state(), "connect_state     : DISCONNECTED\nvolume-level      : 0.200000\nvolume-mute       : 0");
    EXPECT_EQ(manager->dump("speaker", "config"), "ctrlUnixSocketPath: " + path);
}

TEST_F(SpeakerCommunicatorTest, ConnectGivesRepeatModeThenShuffleAndQueueChangesFollow) {
    startWithManager();
    RawSpkconClient client;
    connect(client);
    EXPECT_TRUE(log.contains("[onOpen] Connected."));

    // Only what changed is sent.
    sendToSpeaker(*queue, quarn::kMsgSpeakerQueueModeChanged, {{"repeatMode", "ALL"}, {"shuffled", false}});
    EXPECT_EQ(client.readJson(), Json({{"command", "setRepeatMode"}, {"repeatMode", "ALL"}}));
    sendToSpeaker(*queue, quarn::kMsgSpeakerQueueModeChanged, {{"repeatMode", "ALL"}, {"shuffled", true}});
    EXPECT_EQ(client.readJson(), Json({{"command", "setShuffle"}, {"shuffle", true}}));
    // This third message repeats the second, so no frame should follow it.
    sendToSpeaker(*queue, quarn::kMsgSpeakerQueueModeChanged, {{"repeatMode", "ALL"}, {"shuffled", true}});
    // The next frame answers this request: nothing came in between.
    ASSERT_TRUE(client.sendJson({{"command", "setVolumeMute"}, {"requestId", 1}, {"volume", {{"level", 0.3}}}}));
    EXPECT_EQ(client.readJson()["command"], "notifyRequestResult");

    // A newly connected controller gets the kept values.
    client.close();
    // rfind(..., 0) == 0 is a prefix test. Waiting for DISCONNECTED makes the next connection a
    // fresh one, not the replacement of a live controller.
    ASSERT_TRUE(waitUntil([&] { return state().rfind("connect_state     : DISCONNECTED", 0) == 0; }));
    RawSpkconClient next;
    ASSERT_TRUE(next.connect(path));
    EXPECT_EQ(next.readJson(), Json({{"command", "setRepeatMode"}, {"repeatMode", "ALL"}}));
    EXPECT_EQ(next.readJson(), Json({{"command", "setShuffle"}, {"shuffle", true}}));
}

// The cases run in order on one connection, and a rejected level leaves the state as it was. For
// example, 1.5 is answered with 1001 and the state stays at 1.000000 and muted from the case
// before it.
TEST_F(SpeakerCommunicatorTest, SetVolumeMuteInAndOutOfRange) {
    struct Case {
        const char* name;
        Json packet;
        int resultCode;
        const char* stateAfter;
    };
    const std::vector<Case> cases = {
        {"lowest level",
         {{"volume", {{"level", 0.0}, {"mute", false}}}},
         0,
         "volume-level      : 0.000000\nvolume-mute       : 0"},
        {"highest level, muted",
         {{"volume", {{"level", 1.0}, {"mute", true}}}},
         0,
         "volume-level      : 1.000000\nvolume-mute       : 1"},
        {"above range",
         {{"volume", {{"level", 1.5}, {"mute", false}}}},
         1001,
         "volume-level      : 1.000000\nvolume-mute       : 1"},
        {"just above range",
         {{"volume", {{"level", 1.01}}}},
         1001,
         "volume-level      : 1.000000\nvolume-mute       : 1"},
        {"below range",
         {{"volume", {{"level", -0.1}, {"mute", false}}}},
         1001,
         "volume-level      : 1.000000\nvolume-mute       : 1"},
        {"middle",
         {{"volume", {{"level", 0.5}, {"mute", false}}}},
         0,
         "volume-level      : 0.500000\nvolume-mute       : 0"},
        {"no volume object reads as level 0, unmuted", Json::object(), 0,
         "volume-level      : 0.000000\nvolume-mute       : 0"},
    };
    startWithManager();
    RawSpkconClient client;
    connect(client);
    // Request ids run from 101 upwards, one per case, so each answer can be matched to its
    // request.
    int requestId = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json packet = c.packet;
        packet["command"] = "setVolumeMute";
        packet["requestId"] = ++requestId;
        ASSERT_TRUE(client.sendJson(packet));
        EXPECT_EQ(client.readJson(),
                  Json({{"command", "notifyRequestResult"}, {"requestId", requestId}, {"resultCode", c.resultCode}}));
        EXPECT_EQ(state(), std::string("connect_state     : CONNECTED\n") + c.stateAfter);
    }
    // This assertion message is logged for the rejected levels.
    EXPECT_TRUE(log.contains("[ASSERT] handleCmdSetVolumeMute(level >= kVolumeLevelMin && level <= kVolumeLevelMax)"));
    // Not casting: the apps were not told.
    EXPECT_TRUE(clientcomm->messages().empty());
}

// startService starts every other service through the manager and answers with serviceState 1;
// stopService stops them and answers with serviceState 0, while the speaker itself keeps running.
TEST_F(SpeakerCommunicatorTest, StartServiceAndStopServiceDriveTheOtherServices) {
    startWithManager();
    RawSpkconClient client;
    connect(client);
    EXPECT_FALSE(mdns->isStarted());

    ASSERT_TRUE(client.sendJson({{"command", "startService"}}));
    EXPECT_EQ(client.readJson(), Json({{"command", "notifyServiceStateChanged"}, {"serviceState", 1}}));
    for (auto* other : {clientcomm.get(), queue.get(), playback.get(), session.get(), mdns.get()}) {
        EXPECT_TRUE(other->isStarted()) << other->getName();
    }
    // mdns receives its messages asynchronously, so the test waits for the start message before
    // checking that no configuration came with it.
    ASSERT_TRUE(mdns->waitCount(kMdnsStart, 1));
    EXPECT_TRUE(mdns->with(kMdnsSetConfig).empty());
    EXPECT_TRUE(log.contains("startAll"));

    ASSERT_TRUE(client.sendJson({{"command", "stopService"}}));
    EXPECT_EQ(client.readJson(), Json({{"command", "notifyServiceStateChanged"}, {"serviceState", 0}}));
    for (auto* other : {clientcomm.get(), queue.get(), playback.get(), session.get(), mdns.get()}) {
        EXPECT_FALSE(other->isStarted()) << other->getName();
    }
    EXPECT_TRUE(speaker->isStarted());

    // Started again, now with a configuration for the announcement.
    mdns->clear();
    // With names given, mdns receives exactly one setConfig. It holds socketId 0 and a packet with
    // only modelName and friendlyName; the volume goes into the speaker's own state instead.
    ASSERT_TRUE(client.sendJson({{"command", "startService"},
                                 {"modelName", "Model X"},
                                 {"friendlyName", "Kitchen"},
                                 {"volume", {{"level", 0.7}, {"mute", true}}}}));
    EXPECT_EQ(client.readJson(), Json({{"command", "notifyServiceStateChanged"}, {"serviceState", 1}}));
    ASSERT_TRUE(mdns->waitCount(kMdnsStart, 1));
    auto configs = mdns->with(kMdnsSetConfig);
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0], Json({{"socketId", 0}, {"packet", {{"modelName", "Model X"}, {"friendlyName", "Kitchen"}}}}));
    EXPECT_EQ(state(), "connect_state     : CONNECTED\nvolume-level      : 0.700000\nvolume-mute       : 1");

    // stopService resets the volume.
    ASSERT_TRUE(client.sendJson({{"command", "stopService"}}));
    EXPECT_EQ(client.readJson(), Json({{"command", "notifyServiceStateChanged"}, {"serviceState", 0}}));
    EXPECT_EQ(state(), "connect_state     : CONNECTED\nvolume-level      : 0.200000\nvolume-mute       : 0");
}

// Started with no manager, startService only logs "auto_start is true" and stopService sends
// nothing. Level 5 is rejected with 1001, and the 0.9 accepted earlier appears as 0.2 afterwards.
TEST_F(SpeakerCommunicatorTest, StartAndStopServiceWithoutManagerOnlyLog) {
    speaker->start();
    startOthers();
    RawSpkconClient client;
    connect(client);
    ASSERT_TRUE(client.sendJson({{"command", "setVolumeMute"}, {"requestId", 1}, {"volume", {{"level", 0.9}}}}));
    EXPECT_EQ(client.readJson()["resultCode"], 0);

    ASSERT_TRUE(client.sendJson({{"command", "startService"}}));
    ASSERT_TRUE(log.waitFor("auto_start is true"));
    ASSERT_TRUE(client.sendJson({{"command", "stopService"}}));
    // No service state either time; the next frame answers the next request.
    ASSERT_TRUE(client.sendJson({{"command", "setVolumeMute"}, {"requestId", 2}, {"volume", {{"level", 5}}}}));
    // Because this is the very next frame, it proves that neither service command produced a
    // notifyServiceStateChanged.
    EXPECT_EQ(client.readJson(), Json({{"command", "notifyRequestResult"}, {"requestId", 2}, {"resultCode", 1001}}));
    EXPECT_TRUE(mdns->isStarted());
    EXPECT_TRUE(mdns->messages().empty());
    EXPECT_EQ(state(), "connect_state     : CONNECTED\nvolume-level      : 0.200000\nvolume-mute       : 0");
}

// Each command word goes to exactly one recorder under the message id in this table. The whole
// packet, unknown fields included, arrives wrapped with socketId 0.
TEST_F(SpeakerCommunicatorTest, RoutesControllerCommandsUnchanged) {
    struct Route {
        const char* word;
        Recorder* target;
        uint32_t id;
    };
    const std::vector<Route> routes = {
        {"grantResources", session.get(), kSessionGrant},
        {"revokeResources", session.get(), kSessionRevoke},
        {"previous", queue.get(), 0x00040105},
        {"next", queue.get(), 0x00040106},
        {"setRepeatMode", queue.get(), 0x00040109},
        {"setShuffle", queue.get(), 0x0004010A},
        {"play", playback.get(), 0x00080101},
        {"pause", playback.get(), 0x00080102},
        {"stop", playback.get(), 0x00080103},
        {"seek", playback.get(), 0x00080104},
        {"interrupt", playback.get(), 0x00080206},
        {"changeFriendlyName", mdns.get(), 0x00200204},
        {"notifyDeviceStatusChanged", clientcomm.get(), 0x80000201},
    };
    startWithManager();
    startOthers();
    RawSpkconClient client;
    connect(client);
    int requestId = 0;
    for (const auto& route : routes) {
        SCOPED_TRACE(route.word);
        // The "extra" object checks that the packet is forwarded without fields being dropped or
        // rebuilt.
        Json packet = {{"command", route.word}, {"requestId", ++requestId}, {"extra", {{"kept", true}}}};
        ASSERT_TRUE(client.sendJson(packet));
        ASSERT_TRUE(route.target->waitCount(route.id, 1));
        auto received = route.target->with(route.id);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0], Json({{"socketId", 0}, {"packet", packet}}));
        // session, queue and playback each receive several routes, so clearing keeps waitCount(…,
        // 1) true only for the current packet.
        route.target->clear();
    }
}

TEST_F(SpeakerCommunicatorTest, UnknownWordsAndBadJsonAreLogged) {
    startWithManager();
    startOthers();
    RawSpkconClient client;
    connect(client);
    ASSERT_TRUE(client.sendJson({{"command", "bogus"}, {"requestId", 4}}));
    ASSERT_TRUE(log.waitFor("Invalid command received. command=bogus"));
    EXPECT_TRUE(log.waitFor("[ASSERT] handleCmdCommon(0)"));

    // A frame whose body is not JSON is logged both as a parse assertion and as an invalid command
    // with an empty name.
    ASSERT_TRUE(client.sendFrame("{not json"));
    ASSERT_TRUE(log.waitFor("[ASSERT] onReceivePacket(parse_err.empty() == true)"));
    ASSERT_TRUE(log.waitFor("Invalid command received. command="));

    // The link goes on: a valid command is still answered, and nothing was routed.
    ASSERT_TRUE(client.sendJson({{"command", "setVolumeMute"}, {"requestId", 5}, {"volume", {{"level", 0.4}}}}));
    EXPECT_EQ(client.readJson(), Json({{"command", "notifyRequestResult"}, {"requestId", 5}, {"resultCode", 0}}));
    for (auto* other : {clientcomm.get(), queue.get(), playback.get(), session.get(), mdns.get()}) {
        EXPECT_TRUE(other->messages().empty()) << other->getName();
    }
}

// A second connection closes the first one; commands from the newcomer are answered and change the
// state.
TEST_F(SpeakerCommunicatorTest, SecondControllerReplacesTheFirst) {
    startWithManager();
    RawSpkconClient first;
    connect(first);
    RawSpkconClient second;
    connect(second);
    EXPECT_TRUE(first.waitClosed());

    ASSERT_TRUE(second.sendJson({{"command", "setVolumeMute"}, {"requestId", 9}, {"volume", {{"level", 0.25}}}}));
    EXPECT_EQ(second.readJson(), Json({{"command", "notifyRequestResult"}, {"requestId", 9}, {"resultCode", 0}}));
    EXPECT_EQ(state(), "connect_state     : CONNECTED\nvolume-level      : 0.250000\nvolume-mute       : 0");
}

TEST_F(SpeakerCommunicatorTest, PeerClosingMidSendDoesNotEndTheProcess) {
    startWithManager();
    startOthers();
    RawSpkconClient client;
    connect(client);
    // Half a frame in, then many large notifications out, and the peer goes.
    ASSERT_TRUE(client.sendBytes(std::string("\xFF\x02\x01\x00{\"command\"", 14)));
    // Thirty notifications of over 50000 bytes each keep the speaker writing to the peer when it
    // closes.
    const Json big = {{"packet", {{"command", "notifyMediaChanged"}, {"mediaInfo", std::string(50000, 'm')}}}};
    for (int i = 0; i < 30; ++i) {
        sendToSpeaker(*playback, quarn::kMsgCommonSendPacket, big);
    }
    client.close();
    // reason:2 is logged when the peer closes; finish logs reason:4 instead.
    ASSERT_TRUE(log.waitFor("[onClose] Disconnected. reason:2"));
    // The speaker forwards to whichever controller is connected when it
    // handles a notification: let it finish these before the next one comes.
    ASSERT_TRUE(log.waitForCount("msg end : playback->speaker,0x80000201", 30));

    // A new controller still connects and its commands are routed, which shows that the process
    // survived the broken send.
    RawSpkconClient next;
    connect(next);
    ASSERT_TRUE(next.sendJson({{"command", "play"}, {"requestId", 1}}));
    EXPECT_TRUE(playback->waitCount(0x00080101, 1));
}

// For a send-packet message only "packet" reaches the controller, and the socketId is dropped. The
// audio-format, session-state and release messages are forwarded exactly as given.
TEST_F(SpeakerCommunicatorTest, ForwardsNotificationsToTheController) {
    startWithManager();
    startOthers();
    RawSpkconClient client;
    connect(client);

    const Json status = {{"command", "notifyPlayerStatusChanged"}, {"playerState", "PLAYING"}, {"progress", 1200}};
    sendToSpeaker(*playback, quarn::kMsgCommonSendPacket, {{"socketId", 77}, {"packet", status}});
    EXPECT_EQ(client.readJson(), status);

    const Json format = {{"command", "notifyAudioFormatUpdated"}, {"audioCodec", 4}, {"audioChannels", 2}};
    sendToSpeaker(*playback, quarn::kMsgSpeakerNotifyAudioFormat, format);
    EXPECT_EQ(client.readJson(), format);

    const Json sessionState = {{"command", "notifySessionState"}, {"state", 1}};
    sendToSpeaker(*session, quarn::kMsgCommonNotifySessionState, sessionState);
    EXPECT_EQ(client.readJson(), sessionState);

    sendToSpeaker(*session, quarn::kMsgSpeakerReleaseResources, {{"command", "releaseResources"}});
    EXPECT_EQ(client.readJson(), Json({{"command", "releaseResources"}}));
}

TEST_F(SpeakerCommunicatorTest, AppVolumeCommandsWhileCasting) {
    startWithManager();
    startOthers();
    RawSpkconClient client;
    connect(client);
    // State 2 is sent first so that the app volume commands that follow are handled as casting.
    sendToSpeaker(*session, quarn::kMsgCommonNotifySessionState, {{"command", "notifySessionState"}, {"state", 2}});
    EXPECT_EQ(client.readJson()["state"], 2);

    // A setVolume from app socket 5 produces three sends, in this order: setVolumeMute to the
    // controller with mute false, a notifyDeviceStatusChanged to every app except socket 5, and
    // the request result to socket 5 alone.
    sendToSpeaker(*clientcomm, quarn::kMsgSpeakerSetVolume,
                  {{"socketId", 5}, {"packet", {{"command", "setVolume"}, {"requestId", 3}, {"level", 0.5}}}});
    EXPECT_EQ(client.readJson(), Json({{"command", "setVolumeMute"}, {"volume", {{"level", 0.5}, {"mute", false}}}}));
    ASSERT_TRUE(clientcomm->waitCount(quarn::kMsgCommonSendPacket, 2));
    auto sent = clientcomm->with(quarn::kMsgCommonSendPacket);
    EXPECT_EQ(
        sent[0],
        Json({{"exception_socket", 5},
              {"packet", {{"command", "notifyDeviceStatusChanged"}, {"volume", {{"level", 0.5}, {"mute", false}}}}}}));
    EXPECT_EQ(sent[1], Json({{"socketId", 5},
                             {"packet", {{"command", "notifyRequestResult"}, {"requestId", 3}, {"resultCode", 0}}}}));

    // Muted: the apps see level 0, the controller the kept level.
    clientcomm->clear();
    sendToSpeaker(*clientcomm, quarn::kMsgSpeakerSetMute,
                  {{"socketId", 6}, {"packet", {{"command", "setMute"}, {"requestId", 4}, {"mute", true}}}});
    EXPECT_EQ(client.readJson(), Json({{"command", "setVolumeMute"}, {"volume", {{"level", 0.5}, {"mute", true}}}}));
    ASSERT_TRUE(clientcomm->waitCount(quarn::kMsgCommonSendPacket, 2));
    EXPECT_EQ(clientcomm->with(quarn::kMsgCommonSendPacket)[0]["packet"]["volume"],
              Json({{"level", 0.0}, {"mute", true}}));

    // A status request reaches every app (no socket left out).
    clientcomm->clear();
    sendToSpeaker(*session, quarn::kMsgCommonRequestStatusNotification, {{"socketId", 6}});
    ASSERT_TRUE(clientcomm->waitCount(quarn::kMsgCommonSendPacket, 1));
    EXPECT_FALSE(clientcomm->with(quarn::kMsgCommonSendPacket)[0].contains("exception_socket"));
}

// Four ways a resource request can end. A grant the speaker makes by itself carries null data; a
// grant answered by the controller carries its packet with socketId 0.
TEST_F(SpeakerCommunicatorTest, ResourceRequestsAreNeverLeftWaiting) {
    startWithManager();
    startOthers();
    const Json request = {{"command", "requestResources"}};

    // No controller: granted at once.
    sendToSpeaker(*session, quarn::kMsgSpeakerRequestResources, request);
    ASSERT_TRUE(session->waitCount(kSessionGrant, 1));
    EXPECT_TRUE(session->with(kSessionGrant)[0].is_null());

    // Forwarded to a controller that goes away without answering: granted.
    {
        RawSpkconClient client;
        connect(client);
        sendToSpeaker(*session, quarn::kMsgSpeakerRequestResources, request);
        EXPECT_EQ(client.readJson(), request);
        // Checked at once, with no wait: while a controller holds the request, no grant has been
        // added.
        EXPECT_EQ(session->with(kSessionGrant).size(), 1u);
    }
    // After the block, the grant for the unanswered request brings the count to 2.
    ASSERT_TRUE(session->waitCount(kSessionGrant, 2));
    EXPECT_TRUE(session->with(kSessionGrant)[1].is_null());

    // Forwarded to a controller that is replaced by a newer one: granted.
    RawSpkconClient first;
    connect(first);
    sendToSpeaker(*session, quarn::kMsgSpeakerRequestResources, request);
    EXPECT_EQ(first.readJson(), request);
    RawSpkconClient second;
    connect(second);
    // Replacing the first controller grants the request it was holding.
    ASSERT_TRUE(session->waitCount(kSessionGrant, 3));
    EXPECT_TRUE(session->with(kSessionGrant)[2].is_null());

    // Answered by the controller: its grant is routed, and its leaving grants nothing more.
    sendToSpeaker(*session, quarn::kMsgSpeakerRequestResources, request);
    EXPECT_EQ(second.readJson(), request);
    ASSERT_TRUE(second.sendJson({{"command", "grantResources"}, {"requestId", 8}}));
    ASSERT_TRUE(session->waitCount(kSessionGrant, 4));
    EXPECT_EQ(session->with(kSessionGrant)[3],
              Json({{"socketId", 0}, {"packet", {{"command", "grantResources"}, {"requestId", 8}}}}));
    // The controller already answered, so its leaving must not add a grant.
    second.close();
    ASSERT_TRUE(log.waitFor("[onClose] Disconnected. reason:2"));
    // A request with no controller is granted at once; it is the only further grant.
    ASSERT_TRUE(waitUntil([&] { return state().rfind("connect_state     : DISCONNECTED", 0) == 0; }));
    sendToSpeaker(*session, quarn::kMsgSpeakerRequestResources, request);
    ASSERT_TRUE(session->waitCount(kSessionGrant, 5));
    EXPECT_EQ(session->with(kSessionGrant).size(), 5u);
    EXPECT_TRUE(session->with(kSessionGrant)[4].is_null());
}

// finish closes the controller with reason:4 and resets the state to its defaults. A second start
// opens the same socket path again.
TEST_F(SpeakerCommunicatorTest, FinishStopsTheLinkAndStartOpensANewOne) {
    startWithManager();
    RawSpkconClient client;
    connect(client);
    speaker->finish();
    EXPECT_TRUE(client.waitClosed());
    EXPECT_TRUE(log.contains("[onClose] Disconnected. reason:4"));
    EXPECT_EQ(state(), "connect_state     : DISCONNECTED\nvolume-level      : 0.200000\nvolume-mute       : 0");

    startWithManager();
    RawSpkconClient again;
    connect(again);
}

// A service manager whose `startAll` holds the calling thread (the speaker's
// message thread, inside "startService") until released.
class HoldingManager : public quarn::IServiceManager {
public:
    // `entered` opens when startAll begins. The call then holds the caller until the test opens
    // `released`, and records a failure if the wait returns false.
    void startAll() override {
        entered.open();
        EXPECT_TRUE(released.wait());
    }
    // start reports failure, and the finish calls do nothing.
    bool start(const std::string&) override { return false; }
    void finishAll() override {}
    void finishAllOthers(const std::string&) override {}

    testsupport::Gate entered;
    testsupport::Gate released;
};

// startService holds the speaker's message thread inside startAll. Meanwhile the resource request
// and the second connection wait behind it, and the first controller is closed. After the release,
// the second controller receives the service state, then the request, and its grant is the only
// one recorded.
TEST_F(SpeakerCommunicatorTest, RequestThatReachedTheNewControllerIsAnsweredByItAlone) {
    auto holding = std::make_shared<HoldingManager>();
    ASSERT_TRUE(speaker->start(holding));
    startOthers();
    RawSpkconClient first;
    connect(first);

    // The request and the replacement queue up behind a command in progress,
    // so that the request goes out after the newcomer has been accepted.
    ASSERT_TRUE(first.sendJson({{"command", "startService"}}));
    ASSERT_TRUE(holding->entered.wait());
    const Json request = {{"command", "requestResources"}};
    sendToSpeaker(*session, quarn::kMsgSpeakerRequestResources, request);
    RawSpkconClient second;
    connect(second);
    EXPECT_TRUE(first.waitClosed());
    holding->released.open();

    // The command in progress ends first, and its answer goes to the newcomer too.
    EXPECT_EQ(second.readJson(), Json({{"command", "notifyServiceStateChanged"}, {"serviceState", 1}}));
    EXPECT_EQ(second.readJson(), request);
    ASSERT_TRUE(second.sendJson({{"command", "grantResources"}, {"requestId", 3}}));
    // The replacement was handled before this answer: a grant on the first
    // controller's behalf would have come first.
    ASSERT_TRUE(waitUntil([&] {
        auto grants = session->with(kSessionGrant);
        return !grants.empty() && !grants.back().is_null();
    }));
    EXPECT_EQ(
        session->with(kSessionGrant),
        std::vector<Json>{Json({{"socketId", 0}, {"packet", {{"command", "grantResources"}, {"requestId", 3}}}})});
}

}  // namespace
