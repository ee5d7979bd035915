#include "framework/app/VelmoConnect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "playback/PlaybackController.h"
#include "queue/QueueManager.h"
#include "speaker/SpeakerCommunicator.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using quarn::VelmoConnect;

using testsupport::TempDir;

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

class VelmoConnectLifeCycle : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        socket_ = dir_.path() + "/controller";
    }
    TempDir dir_;
    std::string socket_;
};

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

TEST_F(VelmoConnectLifeCycle, StartTwiceStopTwiceAndStartAgain) {
    testsupport::LogCapture capture(6);
    VelmoConnect app;
    app.stop();  // without a start: nothing
    EXPECT_TRUE(capture.records().empty());

    ASSERT_EQ(apply(app, {"--clientid", "abc", "--controller-unix-socket-path", socket_}), 0);
    app.start();
    ASSERT_TRUE(app.isStarted());
    auto speaker = quarn::SpeakerCommunicator::getInstance();
    EXPECT_TRUE(speaker->isStarted());
    EXPECT_EQ(speaker->getConfig().ctrlUnixSocketPath, socket_);

    app.start();  // creates nothing
    EXPECT_EQ(count(capture, "service registered: speaker"), 1u);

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
    EXPECT_EQ(count(capture, "service finished: speaker"), 1u);
    app.stop();
    EXPECT_EQ(count(capture, "service finished: speaker"), 1u);

    // A start after a stop creates everything again.
    speaker.reset();
    app.start();
    EXPECT_TRUE(quarn::SpeakerCommunicator::getInstance()->isStarted());
    EXPECT_EQ(count(capture, "service registered: speaker"), 2u);
    app.stop();
    EXPECT_EQ(count(capture, "service finished: speaker"), 2u);
}

TEST_F(VelmoConnectLifeCycle, StartByControllerRunsOnlyTheSpeakerAndClearsAutoStart) {
    testsupport::LogCapture capture(6);
    VelmoConnect app;
    ASSERT_EQ(apply(app, {"--clientid=abc", "--controller-unix-socket-path=" + socket_}), 0);
    app.startByController();
    ASSERT_TRUE(app.isStarted());
    EXPECT_FALSE(app.settings().mdnsConfig_.autoStart_);
    EXPECT_TRUE(quarn::SpeakerCommunicator::getInstance()->isStarted());
    app.startByController();
    EXPECT_EQ(count(capture, "service registered: speaker"), 1u);
}

TEST_F(VelmoConnectLifeCycle, TheDestructorStopsInOrder) {
    testsupport::LogCapture capture(6);
    {
        VelmoConnect app;
        ASSERT_EQ(apply(app, {"--clientid=abc", "--controller-unix-socket-path", socket_}), 0);
        app.start();
    }
    auto records = capture.records();
    long finished = indexOf(records, "service finished: speaker");
    long registered = indexOf(records, "service registered: speaker");
    long started = indexOf(records, "started  :: speaker");
    EXPECT_GE(registered, 0);
    EXPECT_GT(started, registered);
    EXPECT_GT(finished, started);
    EXPECT_FALSE(quarn::SpeakerCommunicator::getInstance()->isStarted());
}

TEST_F(VelmoConnectLifeCycle, PlaybackIsConfiguredRegisteredBeforeTheSpeakerAndReleasedAtStop) {
    testsupport::LogCapture capture(6);
    VelmoConnect app;
    ASSERT_EQ(
        apply(app, {"--clientid=abc", "--controller-unix-socket-path", socket_, "--disable-web-security", "true"}), 0);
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
    EXPECT_GE(playback, 0);
    EXPECT_LT(playback, indexOf(records, "service registered: speaker"));
    EXPECT_GE(indexOf(records, "service finished: playback"), 0);
}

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
    EXPECT_LT(queue, indexOf(records, "service registered: playback"));
    EXPECT_GE(indexOf(records, " disable-web-security : true"), 0);
    EXPECT_GE(indexOf(records, "service finished: queue"), 0);
}

}  // namespace
