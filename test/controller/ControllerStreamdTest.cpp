// The controller library against the real `streamd` of this build.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "controller/Controller.h"
#include "controller/ControllerTestSupport.h"
#include "controller/StreamdProcess.h"
#include "support/TempDir.h"

namespace quarn {
namespace {

using testsupport::RecordingDelegate;

// Members are built in declaration order, so `daemon` exists before `controller` reads its socket
// path, and `delegate` exists before its address is handed over; each test gets a fresh daemon
// process, recorder and non-shared controller.
class ControllerStreamdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both checks run before any test body, so a test never talks to a daemon that has not
        // started or is not yet accepting connections.
        ASSERT_TRUE(daemon.running());
        ASSERT_TRUE(daemon.waitListening()) << daemon.output();
    }
    void TearDown() override {
        // The daemon's output is printed only when the test failed, so passing runs stay quiet.
        if (HasFailure()) {
            std::cerr << "streamd output:\n" << daemon.output();
        }
    }

    /// Connects `controller` and checks what a new link reports.
    void connectUp(Controller& which, RecordingDelegate& recorder) {
        // These are ASSERTs in a void helper: a failure returns from the helper only, and the
        // calling test goes on. `next` takes events strictly in order, so the link must report
        // onConnected, then repeat mode 0, then shuffle 0, with nothing in between.
        ASSERT_TRUE(which.connect());
        ASSERT_EQ(recorder.next(), "onConnected");
        ASSERT_EQ(recorder.next(), "onRepeatModeChanged(0)");
        ASSERT_EQ(recorder.next(), "onShuffleChanged(0)");
    }

    testsupport::StreamdProcess daemon{STREAMD_BINARY};
    RecordingDelegate delegate;
    // The third argument false asks for an instance of its own rather than the shared one.
    std::shared_ptr<Controller> controller = Controller::create(daemon.socketPath(), &delegate, false);
};

TEST_F(ControllerStreamdTest, ConnectReportsTheModesInOrderAndVolumeResultsArrive) {
    connectUp(*controller, delegate);
    // setVolumeMute returns the request id; the first request on a link gets 1, and its outcome
    // arrives later through onRequestResult with the same id.
    EXPECT_EQ(controller->setVolumeMute(false, 0.5), 1);
    EXPECT_EQ(delegate.next(), "onRequestResult(1,ResultCode::SUCCESS)");
    // A level of 1.5 is rejected by the daemon as INVALID_REQUEST, yet it still takes the next id,
    // 2.
    EXPECT_EQ(controller->setVolumeMute(true, 1.5), 2);
    EXPECT_EQ(delegate.next(), "onRequestResult(2,ResultCode::INVALID_REQUEST)");

    EXPECT_TRUE(controller->disconnect());
    // disconnect returns after onDisconnected has run.
    EXPECT_EQ(delegate.events().back(), "onDisconnected(Reason::DISCONNECTED)");
}

TEST_F(ControllerStreamdTest, ServicesStartAndStopOnlyFromTheReportedState) {
    connectUp(*controller, delegate);
    EXPECT_FALSE(controller->stopService());  // nothing reported on a fresh link
    EXPECT_TRUE(controller->startService());
    EXPECT_EQ(delegate.next(), "onServiceStateChanged(ServiceState::STARTED)");
    // A start while the reported state is already STARTED is refused and records no event, so the
    // next event is the STOPPED from the stop below.
    EXPECT_FALSE(controller->startService());
    EXPECT_TRUE(controller->stopService());
    EXPECT_EQ(delegate.next(), "onServiceStateChanged(ServiceState::STOPPED)");
    EXPECT_FALSE(controller->stopService());
}

TEST_F(ControllerStreamdTest, SecondControllerReplacesTheFirst) {
    connectUp(*controller, delegate);
    EXPECT_TRUE(controller->startService());
    EXPECT_EQ(delegate.next(), "onServiceStateChanged(ServiceState::STARTED)");
    EXPECT_EQ(controller->setVolumeMute(false, 0.3), 1);
    EXPECT_EQ(delegate.next(), "onRequestResult(1,ResultCode::SUCCESS)");

    RecordingDelegate second_delegate;
    // This is a separate non-shared controller on the same daemon; its connecting makes the daemon
    // drop the first link.
    auto second = Controller::create(daemon.socketPath(), &second_delegate, false);
    connectUp(*second, second_delegate);
    EXPECT_EQ(delegate.next(), "onDisconnected(Reason::DISCONNECTED)");

    // The first one starts afresh: nothing cached, ids from 1, and it can
    // take the link back.
    EXPECT_FALSE(controller->disconnect());
    // After being dropped, the first controller reports IDLE and a progress pair of (0, 0).
    EXPECT_EQ(controller->getPlaybackState(), PlaybackState::IDLE);
    EXPECT_EQ(controller->getProgress(), std::make_pair(uint64_t{0}, uint64_t{0}));
    connectUp(*controller, delegate);
    // Taking the link back drops the second controller in turn.
    EXPECT_EQ(second_delegate.next(), "onDisconnected(Reason::DISCONNECTED)");
    EXPECT_FALSE(controller->stopService());  // the STARTED it saw is forgotten
    EXPECT_EQ(controller->setVolumeMute(false, 0.4), 1);
    EXPECT_EQ(delegate.next(), "onRequestResult(1,ResultCode::SUCCESS)");
}

TEST_F(ControllerStreamdTest, DaemonStoppedBySigintEndsTheLink) {
    connectUp(*controller, delegate);
    daemon.interrupt();
    // Waits up to 60 s for the daemon to wind down after the interrupt.
    EXPECT_EQ(delegate.next(std::chrono::seconds(60)), "onDisconnected(Reason::DISCONNECTED)");
    EXPECT_TRUE(daemon.stop());
    // With no link, play returns 0 instead of a request id.
    EXPECT_EQ(controller->play(), 0);
}

TEST(ControllerNoDaemonTest, ConnectionFailsAfterTheAttempts) {
    testsupport::TempDir dir;
    RecordingDelegate delegate;
    auto controller = Controller::create(dir.file("nobody"), &delegate, false);
    // connect returns true at once; the failure comes later, through the delegate, after the
    // attempts have run.
    ASSERT_TRUE(controller->connect());
    EXPECT_EQ(delegate.next(std::chrono::seconds(30)), "onConnectionFailed(Reason::CONNECTION_ERROR)");
    EXPECT_FALSE(controller->disconnect());
    // Exactly one event is recorded: the failure, with no connect or disconnect events.
    EXPECT_EQ(delegate.count(), 1u);
}

}  // namespace
}  // namespace quarn
