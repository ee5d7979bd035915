// The Avahi handle owners: TXT lists, collision names, a poll thread with its
// lock and a client that finds no bus, and timeouts of the poll.
#include "avahi/Avahi.h"

#include <avahi-common/error.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/NoSystemBus.h"
#include "support/Wait.h"

namespace {

using quarn::avahi::StringList;

TEST(AvahiStringList, KeepsEntriesInTheOrderAdded) {
    StringList txt = StringList::withText("mn=Model é");
    ASSERT_TRUE(txt);
    ASSERT_TRUE(txt.addPair("ca", "5"));
    ASSERT_TRUE(txt.addPair("fn", ""));
    EXPECT_EQ(txt.entries(), (std::vector<std::string>{"mn=Model é", "ca=5", "fn="}));

    StringList moved = std::move(txt);
    EXPECT_FALSE(txt);  // NOLINT(bugprone-use-after-move): moved-from owners are empty
    EXPECT_TRUE(txt.entries().empty());
    EXPECT_EQ(moved.entries().size(), 3u);
    moved = StringList();
    EXPECT_FALSE(moved);
}

TEST(AvahiNames, AlternativeNamesCountUpAndFitALabel) {
    EXPECT_EQ(quarn::avahi::alternativeServiceName("Speaker"), "Speaker #2");
    EXPECT_EQ(quarn::avahi::alternativeServiceName("Speaker #2"), "Speaker #3");
    const std::string longest(63, 'a');
    const std::string next = quarn::avahi::alternativeServiceName(longest);
    EXPECT_LE(next.size(), 63u);
    EXPECT_EQ(next.substr(next.size() - 3), " #2");
    EXPECT_EQ(quarn::avahi::errorText(AVAHI_ERR_NO_DAEMON), "Daemon not running");
}

void noClientEvents(AvahiClient* /*client*/, AvahiClientState /*state*/, void* userdata) {
    static_cast<std::atomic<int>*>(userdata)->fetch_add(1);
}

TEST(AvahiThreadedPoll, RunsStopsAndLocksFromAnotherThread) {
    auto poll = quarn::avahi::ThreadedPoll::create();
    ASSERT_TRUE(poll);
    EXPECT_NE(poll.api(), nullptr);
    ASSERT_TRUE(poll.start());
    EXPECT_TRUE(poll.running());
    {
        quarn::avahi::PollLock lock(poll);
        // Without a bus even the client that waits for its daemon fails.
        std::atomic<int> events{0};
        int error = 0;
        auto client = quarn::avahi::Client::create(poll.api(), AVAHI_CLIENT_NO_FAIL, noClientEvents, &events, error);
        EXPECT_FALSE(client);
        EXPECT_EQ(quarn::avahi::errorText(error), "Daemon not running");
        quarn::avahi::PollLock moved = std::move(lock);
        moved.unlock();
    }
    // The lock is free again: another thread takes it.
    std::thread other([&poll] { quarn::avahi::PollLock lock(poll); });
    other.join();

    quarn::avahi::ThreadedPoll owner = std::move(poll);
    EXPECT_FALSE(poll);  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(owner.running());
    owner.stop();
    EXPECT_FALSE(owner.running());
    owner.stop();  // nothing to stop
}

void countFiring(AvahiTimeout* /*timeout*/, void* userdata) {
    static_cast<std::atomic<int>*>(userdata)->fetch_add(1);
}

TEST(AvahiTimeout, RunsOnceForEachArmingOnThePollThread) {
    auto poll = quarn::avahi::ThreadedPoll::create();
    ASSERT_TRUE(poll);
    ASSERT_TRUE(poll.start());
    std::atomic<int> fired{0};
    std::atomic<int> probed{0};
    quarn::avahi::Timeout timeout;
    quarn::avahi::Timeout probe;
    {
        quarn::avahi::PollLock lock(poll);
        timeout = quarn::avahi::Timeout::create(poll.api(), countFiring, &fired);
        probe = quarn::avahi::Timeout::create(poll.api(), countFiring, &probed);
        ASSERT_TRUE(timeout);
        ASSERT_TRUE(probe);
        timeout.arm(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return fired == 1; }));

    // Once: a later timeout of the same poll finds it still at one. A
    // disarmed timeout does not run at all.
    {
        quarn::avahi::PollLock lock(poll);
        timeout.arm(std::chrono::milliseconds(20));
        timeout.disarm();
        probe.arm(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return probed == 1; }));
    EXPECT_EQ(fired, 1);

    // Armed again (the later time replaces the earlier), it runs again.
    {
        quarn::avahi::PollLock lock(poll);
        timeout.arm(std::chrono::hours(1));
        timeout.arm(std::chrono::milliseconds(0));
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return fired == 2; }));

    // Freed before the poll, an armed one included.
    {
        quarn::avahi::PollLock lock(poll);
        timeout.arm(std::chrono::hours(1));
        quarn::avahi::Timeout moved = std::move(timeout);
        EXPECT_FALSE(timeout);  // NOLINT(bugprone-use-after-move)
        moved.reset();
        EXPECT_FALSE(moved);
        probe.reset();
    }
    poll.stop();
}

}  // namespace
