/*
 * Runs VelmoConnect's start and stop life cycle against the real services and checks the results
 * through the communicator and controller singletons and through captured log lines. apply
 * prepends a program name and passes the strings as argv. count and indexOf search the captured
 * records, so tests can check how often, and in what order, services were registered, started and
 * finished. The fixture gives each test a temporary directory for the controller socket and a port
 * that was free when it was picked.
 */
#include "framework/app/VelmoConnect.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "clientcomm/ClientCommunicator.h"
#include "playback/PlaybackController.h"
#include "queue/QueueManager.h"
#include "speaker/SpeakerCommunicator.h"
#include "support/LogCapture.h"
#include "support/NoSystemBus.h"
#include "support/TempDir.h"
#include "util/posix/UniqueFd.h"

namespace {

using quarn::VelmoConnect;

using testsupport::TempDir;

// args is taken by value, and its strings back the argv pointers, so it must not change after the
// pointers are taken.
int apply(VelmoConnect& app, std::vector<std::string> args) {
    args.insert(args.begin(), "streamd");
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    return app.applyCommandLine(static_cast<int>(args.size()), argv.data());
}

size_t count(testsupport::LogCapture& capture, const std::string& text) {
    return capture.find(text).size();
}

/// Index of the first record containing `text`, or -1.
long indexOf(const std::vector<testsupport::LogRecord>& records, const std::string& text) {
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].message.find(text) != std::string::npos) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

/// A TCP port that nothing listens on at the moment.
std::string freePort() {
    quarn::UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    socklen_t length = sizeof(address);
    if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return "2019";
    }
    return std::to_string(ntohs(address.sin6_port));
}

class VelmoConnectLifeCycle : public ::testing::Test {
protected:
    void SetUp() override {
        // An ASSERT in SetUp stops the test if the temporary directory could not be created.
        ASSERT_FALSE(dir_.path().empty());
        socket_ = dir_.path() + "/controller";
    }
    TempDir dir_;
    std::string socket_;
    std::string port_ = freePort();
};

// start throws before anything is created: nothing is logged and no file appears at the controller
// socket path.
TEST_F(VelmoConnectLifeCycle, WithoutClientIdNothingIsCreated) {
    testsupport::LogCapture capture(6);
    VelmoConnect app;
    ASSERT_EQ(apply(app, {"--controller-unix-socket-path", socket_}), 0);
    try {
        app.start();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "clientid for VelmoConnect must be provided.");
    }
    EXPECT_FALSE(app.isStarted());
    EXPECT_TRUE(capture.records().empty()) << capture.records().front().message;
    struct stat info {};
    EXPECT_NE(::lstat(socket_.c_str(), &info), 0);
}

// stop before any start does nothing. A second start registers no service again. applyCommandLine
// throws while the app is started and leaves settings untouched, and a second stop finishes
// nothing. After the test drops its own references to the singletons, a new start registers the
// speaker a second time.
TEST_F(VelmoConnectLifeCycle, StartTwiceStopTwiceAndStartAgain) {
    testsupport::LogCapture capture(6);
    VelmoConnect app;
    app.stop();  // without a start: nothing
    EXPECT_TRUE(capture.records().empty());

    ASSERT_EQ(apply(app, {"--clientid", "abc", "--controller-unix-socket-path", socket_, "--websocket-port", port_,
                          "--vc-recipient-key-path", dir_.file("recipient.pem")}),
              0);
    app.start();
    ASSERT_TRUE(app.isStarted());
    auto speaker = quarn::SpeakerCommunicator::getInstance();
    auto clientcomm = quarn::ClientCommunicator::getInstance();
    EXPECT_TRUE(speaker->isStarted());
    EXPECT_TRUE(clientcomm->isStarted());
    EXPECT_EQ(speaker->getConfig().ctrlUnixSocketPath, socket_);
    EXPECT_EQ(std::to_string(clientcomm->getConfig().port), port_);
    EXPECT_EQ(clientcomm->getConfig().recipientKeyPath, dir_.file("recipient.pem"));

    app.start();  // creates nothing
    EXPECT_EQ(count(capture, "service registered: speaker"), 1u);
    EXPECT_EQ(count(capture, "service registered: clientcomm"), 1u);

    try {
        apply(app, {"--clientid", "other"});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot apply command line when already started");
    }
    EXPECT_EQ(app.settings().clientId_, "abc");

    app.stop();
    EXPECT_FALSE(app.isStarted());
    EXPECT_FALSE(speaker->isStarted());
    EXPECT_FALSE(clientcomm->isStarted());
    EXPECT_EQ(count(capture, "service finished: speaker"), 1u);
    EXPECT_EQ(count(capture, "service finished: clientcomm"), 1u);
    app.stop();
    EXPECT_EQ(count(capture, "service finished: speaker"), 1u);

    // A start after a stop creates everything again.
    speaker.reset();
    clientcomm.reset();
    app.start();
    EXPECT_TRUE(quarn::SpeakerCommunicator::getInstance()->isStarted());
    EXPECT_EQ(count(capture, "service registered: speaker"), 2u);
    app.stop();
    EXPECT_EQ(count(capture, "service finished: speaker"), 2u);
}

// startByController starts only the speaker and clears autoStart_ in the app's settings; a second
// call registers nothing new.
TEST_F(VelmoConnectLifeCycle, StartByControllerRunsOnlyTheSpeakerAndClearsAutoStart) {
    testsupport::LogCapture capture(6);
    VelmoConnect app;
    ASSERT_EQ(apply(app, {"--clientid=abc", "--controller-unix-socket-path=" + socket_, "--websocket-port", port_}), 0);
    app.startByController();
    ASSERT_TRUE(app.isStarted());
    EXPECT_FALSE(app.settings().mdnsConfig_.autoStart_);
    EXPECT_TRUE(quarn::SpeakerCommunicator::getInstance()->isStarted());
    EXPECT_FALSE(quarn::ClientCommunicator::getInstance()->isStarted());
    app.startByController();
    EXPECT_EQ(count(capture, "service registered: speaker"), 1u);
}

// Destroying a started app stops it. By log position, clientcomm registers before speaker, speaker
// starts before clientcomm, and each finishes after it has started. The two finish lines are not
// ordered against each other.
TEST_F(VelmoConnectLifeCycle, TheDestructorStopsInOrder) {
    testsupport::LogCapture capture(6);
    {
        VelmoConnect app;
        ASSERT_EQ(apply(app, {"--clientid=abc", "--controller-unix-socket-path", socket_, "--websocket-port", port_}),
                  0);
        app.start();
    }
    auto records = capture.records();
    // Registered clientcomm first; "speaker" started alone before the others.
    long registeredClientComm = indexOf(records, "service registered: clientcomm");
    long registered = indexOf(records, "service registered: speaker");
    long started = indexOf(records, "started  :: speaker");
    long startedClientComm = indexOf(records, "started  :: clientcomm");
    long finished = indexOf(records, "service finished: speaker");
    long finishedClientComm = indexOf(records, "service finished: clientcomm");
    EXPECT_GE(registeredClientComm, 0);
    EXPECT_GT(registered, registeredClientComm);
    EXPECT_GT(started, registered);
    EXPECT_GT(startedClientComm, started);
    EXPECT_GT(finishedClientComm, startedClientComm);
    EXPECT_GT(finished, started);
    EXPECT_FALSE(quarn::SpeakerCommunicator::getInstance()->isStarted());
    EXPECT_FALSE(quarn::ClientCommunicator::getInstance()->isStarted());
}

// Playback registers after clientcomm and before session, and it gets --disable-web-security
// through its config. The weak pointer expires after stop, once the test's own copy has left
// scope, so stop releases the app's reference.
TEST_F(VelmoConnectLifeCycle, PlaybackIsConfiguredRegisteredInItsPlaceAndReleasedAtStop) {
    testsupport::LogCapture capture(6);
    VelmoConnect app;
    ASSERT_EQ(apply(app, {"--clientid=abc", "--controller-unix-socket-path", socket_, "--websocket-port", port_,
                          "--disable-web-security", "true"}),
              0);
    app.start();
    std::weak_ptr<quarn::PlaybackController> weak;
    {
        auto playback = quarn::PlaybackController::getInstance();
        weak = playback;
        EXPECT_TRUE(playback->isStarted());
        EXPECT_TRUE(playback->getConfig().disableWebSecurity_);
    }
    app.stop();
    EXPECT_TRUE(weak.expired());
    auto records = capture.records();
    long playback = indexOf(records, "service registered: playback");
    EXPECT_GT(playback, indexOf(records, "service registered: clientcomm"));
    EXPECT_LT(playback, indexOf(records, "service registered: session"));
    EXPECT_GE(indexOf(records, "service finished: playback"), 0);
}

// Queue registers after clientcomm and before playback, and the logged configuration includes the
// disable-web-security line. No --websocket-port is given here, so the default port is used.
TEST_F(VelmoConnectLifeCycle, QueueIsConfiguredRegisteredBeforePlaybackAndReleasedAtStop) {
    testsupport::LogCapture capture(6);
    VelmoConnect app;
    ASSERT_EQ(
        apply(app, {"--clientid=abc", "--controller-unix-socket-path", socket_, "--disable-web-security", "true"}), 0);
    app.start();
    std::weak_ptr<quarn::QueueManager> weak;
    {
        auto queue = quarn::QueueManager::getInstance();
        weak = queue;
        EXPECT_TRUE(queue->isStarted());
        EXPECT_TRUE(queue->getConfig().disableWebSecurity_);
    }
    app.stop();
    EXPECT_TRUE(weak.expired());
    auto records = capture.records();
    long queue = indexOf(records, "service registered: queue");
    EXPECT_GE(queue, 0);
    EXPECT_GT(queue, indexOf(records, "service registered: clientcomm"));
    EXPECT_LT(queue, indexOf(records, "service registered: playback"));
    EXPECT_GE(indexOf(records, " disable-web-security : true"), 0);
    EXPECT_GE(indexOf(records, "service finished: queue"), 0);
}

}  // namespace
