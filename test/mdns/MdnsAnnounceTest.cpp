// The "mdns" service against a real Avahi daemon, checked with avahi-browse.
// Runs inside test/support/avahi_sandbox.py (private network, mount and pid
// namespaces with only lo, a private system bus); each test starts its own
// daemon. A recording service stands in for "speaker".
#include <avahi-common/thread-watch.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/ServiceManager.h"
#include "mdns/MdnsMessages.h"
#include "mdns/MdnsServer.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

namespace {

/// Runs once, in the next call of avahi_threaded_poll_stop, before the poll
/// thread is told to end: the moment between a teardown's reset of the
/// entry group and the end of the poll thread.
std::mutex beforePollStopMutex;
std::function<void()> beforePollStop;

}  // namespace

// The library's avahi_threaded_poll_stop as seen from this program: the hook
// first, then the library's own.
extern "C" int avahi_threaded_poll_stop(AvahiThreadedPoll* poll) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(beforePollStopMutex);
        hook.swap(beforePollStop);
    }
    if (hook) {
        hook();
    }
    using Stop = int (*)(AvahiThreadedPoll*);
    static const auto real = reinterpret_cast<Stop>(::dlsym(RTLD_NEXT, "avahi_threaded_poll_stop"));
    return real == nullptr ? -1 : real(poll);
}

namespace {

using quarn::Json;
using quarn::MdnsServer;
using testsupport::ChildProcess;
using testsupport::waitUntil;

constexpr char kType[] = "_velmoconnect._tcp";
constexpr char kId[] = "0123456789abcdef0123456789abcdef";
constexpr auto kAnnounceTimeout = std::chrono::seconds(30);

struct Record {
    int port = 0;
    std::set<std::string> txt;
};
using Records = std::map<std::string, Record>;

const char* sandbox() {
    return ::getenv("STREAMD_TEST_SANDBOX");
}

/// One look with avahi-browse, through the sandbox's parser; `complete` is
/// false for a look that the sandbox cut off.
Records browse(bool& complete) {
    ChildProcess look({"/usr/bin/python3", sandbox(), "browse"});
    const int status = look.finish();
    complete = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    Records out;
    for (const auto& line : look.lines()) {
        Json parsed;
        if (!quarn::json::parse(line, parsed) || !parsed.is_object()) {
            continue;
        }
        for (const auto& [name, value] : parsed.items()) {
            Record r;
            r.port = static_cast<int>(quarn::json::getInt(value, "port"));
            for (const auto& entry : quarn::json::getArray(value, "txt")) {
                r.txt.insert(quarn::json::toString(entry));
            }
            out[name] = r;
        }
    }
    return out;
}

/// Looks until a complete look satisfies `predicate`; the last look.
Records browseUntil(const std::function<bool(const Records&)>& predicate) {
    const auto deadline = std::chrono::steady_clock::now() + kAnnounceTimeout;
    for (;;) {
        bool complete = false;
        Records records = browse(complete);
        if ((complete && predicate(records)) || std::chrono::steady_clock::now() >= deadline) {
            return records;
        }
    }
}

std::set<std::string> txtOf(const std::string& model, const std::string& friendly, const std::string& ca = "5") {
    return {"mn=" + model, "ca=" + ca, std::string("id=") + kId, "fn=" + friendly, "ve=1"};
}

/// Stands in for "speaker": records the packets it is sent.
class Speaker : public quarn::Service {
public:
    Speaker() : Service("speaker") {}
    void handleMessage(uint32_t id, const Json& data) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (id == quarn::kMsgCommonSendPacket) {
            codes_.push_back(static_cast<int>(quarn::json::getInt(quarn::json::get(data, "packet"), "resultCode")));
        }
    }
    /// The result code of the `count`th answer.
    int code(size_t count) {
        EXPECT_TRUE(waitUntil([&] { return codes().size() >= count; }, std::chrono::seconds(10)));
        auto all = codes();
        return all.size() >= count ? all[count - 1] : -1;
    }

private:
    std::vector<int> codes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return codes_;
    }
    std::mutex mutex_;
    std::vector<int> codes_;
};

class MdnsAnnounceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (sandbox() == nullptr) {
            GTEST_SKIP() << "needs the private bus and namespaces of test/support/avahi_sandbox.py";
        }
        mdns = MdnsServer::getInstance();
        manager->registerService(speaker);
        manager->registerService(mdns);
        speaker->start();
    }
    void TearDown() override {
        manager->finishAll();
        stopDaemon();
    }

    void startDaemon() {
        daemon =
            std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/python3", sandbox(), "avahi-daemon"});
        ASSERT_TRUE(daemon->waitForLine("Server startup complete")) << daemon->output();
    }
    void stopDaemon(int sig = SIGTERM) {
        if (daemon) {
            daemon->stop(sig);
            daemon.reset();
        }
    }

    MdnsServer::Config config(bool autoStart, const std::string& model = "Model X") {
        MdnsServer::Config c;
        c.autoStart_ = autoStart;
        c.serviceType_ = kType;
        c.modelName_ = model;
        c.capability = 5;
        c.port = 4711;
        c.deviceId = kId;
        c.friendlyName_ = "Living Room";
        return c;
    }
    void rename(int requestId, const std::string& name) {
        speaker->sendMessage(
            "mdns", quarn::kMsgMdnsChangeFriendlyName,
            {{"socketId", 0},
             {"packet", {{"command", "changeFriendlyName"}, {"requestId", requestId}, {"friendlyName", name}}}});
    }
    std::string state() { return manager->dump("mdns", "state"); }
    bool waitState(const std::string& expected) {
        return waitUntil([&] { return state() == expected; }, kAnnounceTimeout);
    }

    testsupport::LogCapture log;  // first: outlives every thread
    std::unique_ptr<ChildProcess> daemon;
    std::shared_ptr<quarn::ServiceManager> manager = std::make_shared<quarn::ServiceManager>();
    std::shared_ptr<Speaker> speaker = std::make_shared<Speaker>();
    std::shared_ptr<MdnsServer> mdns;
};

constexpr char kRunning[] = "state       : 1\nannounced   : 1";
constexpr char kWaiting[] = "state       : 1\nannounced   : 0";
constexpr char kOff[] = "state       : 0\nannounced   : 0";

TEST_F(MdnsAnnounceTest, AnnouncesRenamesInPlaceAndWithdraws) {
    startDaemon();
    ASSERT_TRUE(mdns->setConfig(config(true)));
    mdns->start();
    const std::string name = std::string("Model X-") + kId;
    auto records = browseUntil([&](const Records& r) { return r.count(name) != 0; });
    ASSERT_EQ(records.count(name), 1u) << "not announced";
    EXPECT_EQ(records[name].port, 4711);
    EXPECT_EQ(records[name].txt, txtOf("Model X", "Living Room"));
    EXPECT_TRUE(waitState(kRunning)) << state();

    rename(1,
           "K\xc3\xbc"
           "che");
    EXPECT_EQ(speaker->code(1), quarn::kMdnsResultSuccess);
    records = browseUntil([&](const Records& r) {
        return r.count(name) && r.at(name).txt.count(
                                    "fn=K\xc3\xbc"
                                    "che");
    });
    EXPECT_EQ(records[name].txt, txtOf("Model X",
                                       "K\xc3\xbc"
                                       "che"));

    speaker->sendMessage("mdns", quarn::kMsgMdnsStopServer, Json());
    EXPECT_EQ(state(), kOff);
    records = browseUntil([&](const Records& r) { return r.empty(); });
    EXPECT_TRUE(records.empty()) << "still announced";
    rename(2, "Hall");
    EXPECT_EQ(speaker->code(2), quarn::kMdnsResultNotAnnounced);
}

TEST_F(MdnsAnnounceTest, StartedByMessageAnnouncesTheControllerNames) {
    startDaemon();
    ASSERT_TRUE(mdns->setConfig(config(false)));
    mdns->start();
    EXPECT_EQ(state(), kOff);
    // The speaker's "startService" with names: first the names, then the start.
    speaker->sendMessage("mdns", quarn::kMsgMdnsSetConfig,
                         {{"socketId", 0}, {"packet", {{"modelName", "Other"}, {"friendlyName", "Den"}}}});
    speaker->sendMessage("mdns", quarn::kMsgMdnsStartServer, Json());
    const std::string name = std::string("Other-") + kId;
    auto records = browseUntil([&](const Records& r) { return r.count(name) != 0; });
    ASSERT_EQ(records.count(name), 1u) << "not announced";
    EXPECT_EQ(records[name].txt, txtOf("Other", "Den"));
    EXPECT_EQ(records.size(), 1u);

    // While announcing, new names are refused.
    speaker->sendMessage("mdns", quarn::kMsgMdnsSetConfig,
                         {{"socketId", 0}, {"packet", {{"modelName", "Third"}, {"friendlyName", "Attic"}}}});
    EXPECT_TRUE(log.waitFor("avahi server already started."));
    EXPECT_EQ(mdns->getConfig().modelName_, "Other");
}

TEST_F(MdnsAnnounceTest, DaemonRestartBringsTheRecordBack) {
    startDaemon();
    ASSERT_TRUE(mdns->setConfig(config(true)));
    mdns->start();
    ASSERT_TRUE(waitState(kRunning)) << state();

    stopDaemon(SIGKILL);  // as if it crashed
    EXPECT_TRUE(waitState(kWaiting)) << state();
    EXPECT_TRUE(log.waitFor("avahi client failed: Daemon connection failed"));
    // Stored while the daemon is away, announced when it is back.
    rename(1, "Porch");
    EXPECT_EQ(speaker->code(1), quarn::kMdnsResultNotAnnounced);

    startDaemon();
    const std::string name = std::string("Model X-") + kId;
    auto records = browseUntil([&](const Records& r) { return r.count(name) != 0; });
    ASSERT_EQ(records.count(name), 1u) << "not back";
    EXPECT_EQ(records[name].txt, txtOf("Model X", "Porch"));
    EXPECT_TRUE(waitState(kRunning)) << state();
}

TEST_F(MdnsAnnounceTest, BusWithoutDaemonWaitsForIt) {
    ASSERT_TRUE(mdns->setConfig(config(true)));
    mdns->start();
    EXPECT_EQ(state(), kWaiting);
    EXPECT_TRUE(log.contains("avahi daemon not running: waiting for it"));
    EXPECT_FALSE(log.contains("avahi start failed."));

    startDaemon();
    const std::string name = std::string("Model X-") + kId;
    auto records = browseUntil([&](const Records& r) { return r.count(name) != 0; });
    EXPECT_EQ(records.count(name), 1u) << "not announced";
    EXPECT_TRUE(waitState(kRunning)) << state();
}

TEST_F(MdnsAnnounceTest, CollisionTakesTheAlternativeName) {
    startDaemon();
    struct Case {
        const char* what;
        std::string model;
        bool remote;  // held by another device, else by a client of our daemon
    };
    // A client of our daemon holding the name makes the daemon refuse it at
    // once; another device's record makes the registration collide. The
    // second model name makes an instance name of the longest label (63
    // bytes): its alternative is shortened to fit.
    const std::vector<Case> cases = {
        {"our daemon's client", "Model X", false},
        {"our daemon's client, longest name", "Model with exactly thirty byte", false},
        {"another device", "Model X", true},
    };
    size_t answers = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        const std::string taken = tc.model + "-" + kId;
        ASSERT_LE(taken.size(), 63u);
        std::unique_ptr<ChildProcess> holder;
        if (tc.remote) {
            holder = std::make_unique<ChildProcess>(
                std::vector<std::string>{"/usr/bin/python3", sandbox(), "remote-publish", taken, "1234"});
            ASSERT_TRUE(holder->waitForLine("published", kAnnounceTimeout)) << holder->output();
        } else {
            holder = std::make_unique<ChildProcess>(
                std::vector<std::string>{"avahi-publish", "-s", taken, kType, "1234", "fn=other"});
            ASSERT_TRUE(holder->waitForLine("Established under name")) << holder->output();
        }

        log.clear();
        ASSERT_TRUE(mdns->setConfig(config(true, tc.model)));
        mdns->start();
        ASSERT_TRUE(log.waitFor("service name collision: announcing as", kAnnounceTimeout));
        EXPECT_EQ(log.contains(" entryGroupCallback() err_code : AVAHI_ENTRY_GROUP_COLLISION"), tc.remote);
        const std::string line = log.find("service name collision: announcing as").front().message;
        const std::string ours = line.substr(line.find('"') + 1, line.rfind('"') - line.find('"') - 1);
        EXPECT_LE(ours.size(), 63u);
        EXPECT_NE(ours, taken);
        auto records = browseUntil([&](const Records& r) { return r.count(ours) != 0; });
        ASSERT_EQ(records.count(ours), 1u) << "not announced under " << ours;
        EXPECT_EQ(records[ours].port, 4711);
        EXPECT_TRUE(waitState(kRunning)) << state();

        // The TXT update goes to the name actually registered.
        rename(1, "Renamed");
        EXPECT_EQ(speaker->code(++answers), quarn::kMdnsResultSuccess);
        records = browseUntil([&](const Records& r) { return r.count(ours) && r.at(ours).txt.count("fn=Renamed"); });
        EXPECT_EQ(records[ours].txt, txtOf(tc.model, "Renamed"));
        if (!tc.remote) {
            // (The other device's record names a host without an address:
            // avahi-browse cannot resolve it.)
            EXPECT_EQ(records[taken].txt, std::set<std::string>{"fn=other"});
        }

        mdns->finish();
        holder->stop();
    }
}

/// The entry-group states that the Avahi daemon reports to its clients over
/// the bus, as a bus monitor sees them; and a failure reported the same way.
class GroupStates {
public:
    struct Report {
        std::string destination;  // the client's bus name
        std::string path;         // the group's object path
        int state;
    };

    GroupStates()
        : monitor_({"dbus-monitor", "--system",
                    "type='signal',interface='org.freedesktop.Avahi.EntryGroup',member='StateChanged'"}) {}

    /// The monitor is in place (it gives up its own bus name then).
    bool ready() { return monitor_.waitForLine("member=NameLost"); }

    /// Every report so far, in order.
    std::vector<Report> reports() {
        std::vector<Report> out;
        const auto lines = monitor_.lines();
        for (size_t i = 0; i + 1 < lines.size(); ++i) {
            const std::string& head = lines[i];
            if (head.find("member=StateChanged") == std::string::npos) {
                continue;
            }
            const auto int32 = lines[i + 1].find("int32 ");
            if (int32 == std::string::npos) {
                continue;
            }
            out.push_back(
                {field(head, "destination="), field(head, "path="), std::stoi(lines[i + 1].substr(int32 + 6))});
        }
        return out;
    }
    /// Waits until `count` reports of `state` have come; the last of them.
    std::optional<Report> waitFor(int state, size_t count) {
        std::optional<Report> found;
        waitUntil(
            [&] {
                size_t seen = 0;
                for (const auto& report : reports()) {
                    if (report.state == state && ++seen == count) {
                        found = report;
                    }
                }
                return found.has_value();
            },
            kAnnounceTimeout);
        return found;
    }

    /// Reports AVAHI_ENTRY_GROUP_FAILURE for the group of `report` to its client.
    static bool fail(const Report& report) {
        ChildProcess send({"dbus-send", "--system", "--type=signal", "--dest=" + report.destination, report.path,
                           "org.freedesktop.Avahi.EntryGroup.StateChanged", "int32:" + std::to_string(kFailure),
                           "string:org.freedesktop.Avahi.Failure"});
        const int status = send.finish();
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    static constexpr int kUncommitted = 0;
    static constexpr int kRegistering = 1;
    static constexpr int kEstablished = 2;
    static constexpr int kFailure = 4;

private:
    static std::string field(const std::string& line, const std::string& name) {
        const auto at = line.find(name);
        if (at == std::string::npos) {
            return std::string();
        }
        const auto begin = at + name.size();
        const auto end = line.find_first_of(" ;", begin);
        return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }

    ChildProcess monitor_;
};

// A failed entry group is reset and announced again after a pause that
// doubles with each failure in a row and starts again at 1 s once the group
// is established.
TEST_F(MdnsAnnounceTest, FailedGroupIsAnnouncedAgainAfterGrowingPauses) {
    startDaemon();
    GroupStates groups;
    ASSERT_TRUE(groups.ready());
    ASSERT_TRUE(mdns->setConfig(config(true)));
    mdns->start();
    auto established = groups.waitFor(GroupStates::kEstablished, 1);
    ASSERT_TRUE(established.has_value());
    ASSERT_TRUE(waitState(kRunning)) << state();
    const std::string name = std::string("Model X-") + kId;

    // First failure: the daemon withdraws the group at our reset.
    ASSERT_TRUE(GroupStates::fail(*established));
    ASSERT_TRUE(log.waitFor("announcing again in 1000 ms")) << state();
    EXPECT_TRUE(log.contains(" entryGroupCallback() err_code : AVAHI_ENTRY_GROUP_FAILURE"));
    ASSERT_TRUE(groups.waitFor(GroupStates::kUncommitted, 1).has_value());
    EXPECT_EQ(state(), kWaiting);

    // A second one before the group is back doubles the pause.
    ASSERT_TRUE(GroupStates::fail(*established));
    const auto secondFailure = std::chrono::steady_clock::now();
    ASSERT_TRUE(log.waitFor("announcing again in 2000 ms"));
    auto registering = groups.waitFor(GroupStates::kRegistering, 2);
    ASSERT_TRUE(registering.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - secondFailure, std::chrono::milliseconds(2000));
    established = groups.waitFor(GroupStates::kEstablished, 2);
    ASSERT_TRUE(established.has_value());
    EXPECT_TRUE(waitState(kRunning)) << state();
    auto records = browseUntil([&](const Records& r) { return r.count(name) != 0; });
    ASSERT_EQ(records.count(name), 1u) << "not announced again";
    EXPECT_EQ(records[name].txt, txtOf("Model X", "Living Room"));

    // Established again: the next failure waits 1 s again.
    log.clear();
    ASSERT_TRUE(GroupStates::fail(*established));
    ASSERT_TRUE(log.waitFor("announcing again in 1000 ms"));
    EXPECT_TRUE(groups.waitFor(GroupStates::kEstablished, 3).has_value());
    EXPECT_TRUE(waitState(kRunning)) << state();

    // A stop while a new announcement is pending ends it too.
    log.clear();
    ASSERT_TRUE(GroupStates::fail(*established));
    ASSERT_TRUE(log.waitFor("announcing again in 1000 ms"));
    speaker->sendMessage("mdns", quarn::kMsgMdnsStopServer, Json());
    EXPECT_TRUE(waitState(kOff)) << state();
    records = browseUntil([&](const Records& r) { return r.empty(); });
    EXPECT_TRUE(records.empty()) << "still announced";
}

// The daemon's host name changes while the service stops, after its entry
// group is gone and before the poll thread ends: the client runs again and
// makes a new group. That group goes with the client, and the service
// starts, stops and is destroyed again without touching it.
TEST_F(MdnsAnnounceTest, AGroupMadeWhileStoppingGoesWithTheClient) {
    startDaemon();
    ASSERT_TRUE(mdns->setConfig(config(true)));
    mdns->start();
    ASSERT_TRUE(waitState(kRunning)) << state();
    const std::string name = std::string("Model X-") + kId;

    bool remade = false;
    std::string renameOutput;
    {
        std::lock_guard<std::mutex> lock(beforePollStopMutex);
        beforePollStop = [&] {
            log.clear();
            ChildProcess renameHost({"avahi-set-host-name", "streamd-renamed"});
            renameHost.finish();
            renameOutput = renameHost.output();
            remade = log.waitFor("avahi service started!", kAnnounceTimeout);
        };
    }
    speaker->sendMessage("mdns", quarn::kMsgMdnsStopServer, Json());
    ASSERT_TRUE(waitState(kOff)) << state();
    ASSERT_TRUE(remade) << "no group made while stopping: " << renameOutput;

    speaker->sendMessage("mdns", quarn::kMsgMdnsStartServer, Json());
    EXPECT_TRUE(waitState(kRunning)) << state();
    auto records = browseUntil([&](const Records& r) { return r.count(name) != 0; });
    EXPECT_EQ(records.count(name), 1u) << "not announced again";
    speaker->sendMessage("mdns", quarn::kMsgMdnsStopServer, Json());
    EXPECT_TRUE(waitState(kOff)) << state();
    records = browseUntil([&](const Records& r) { return r.empty(); });
    EXPECT_TRUE(records.empty()) << "still announced";
    manager->finishAll();
    mdns.reset();
}

}  // namespace
