// The "mdns" service without an Avahi daemon: configuration and its limits,
// dumps, the answers to "changeFriendlyName" while nothing is announced, and
// a start that finds no bus. A recording service stands in for "speaker".
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/ServiceManager.h"
#include "mdns/MdnsMessages.h"
#include "mdns/MdnsServerImpl.h"
#include "support/LogCapture.h"
#include "support/NoSystemBus.h"
#include "support/Wait.h"

namespace {

using quarn::Json;
using quarn::MdnsServer;
using testsupport::waitUntil;

// Thirty-two '0' characters: the device id in the configuration that MdnsServer::getInstance()
// starts with, as the dumps and the TXT record below show.
const std::string kZeros(32, '0');

/// Stands in for "speaker": records the packets it is sent.
class Speaker : public quarn::Service {
public:
    Speaker() : Service("speaker") {}
    // Keeps only kMsgCommonSendPacket messages, whole and in arrival order; the mutex lets the
    // test thread copy the list while messages are still being handled.
    void handleMessage(uint32_t id, const Json& data) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (id == quarn::kMsgCommonSendPacket) {
            packets_.push_back(data);
        }
    }
    std::vector<Json> packets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return packets_;
    }
    /// Waits for the `count`th packet and returns it.
    Json packet(size_t count) {
        // count is 1-based; if the packet never comes the test fails here and an empty Json is
        // returned, so the caller's comparison fails instead of indexing past the end.
        EXPECT_TRUE(waitUntil([&] { return packets().size() >= count; })) << "no packet " << count;
        auto all = packets();
        return all.size() >= count ? all[count - 1] : Json();
    }

private:
    std::mutex mutex_;
    std::vector<Json> packets_;
};

// Rename and setConfig requests both take this shape: socket 0, with the request under "packet".
Json renameRequest(const Json& packet) {
    return {{"socketId", 0}, {"packet", packet}};
}

// The reply mdns sends to a rename: a notifyRequestResult packet that echoes the request id along
// with a result code.
Json answer(int64_t requestId, int code) {
    return {{"socketId", 0},
            {"packet", {{"command", "notifyRequestResult"}, {"requestId", requestId}, {"resultCode", code}}}};
}

class MdnsServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        mdns = MdnsServer::getInstance();
        manager->registerService(speaker);
        manager->registerService(mdns);
        // Only the speaker is started here; each test starts mdns itself after setConfig, so that
        // start sees the test's configuration.
        speaker->start();
    }
    void TearDown() override { manager->finishAll(); }

    // Valid names: "Model" plus "-" plus the 32-byte id makes a 38-byte instance name; port and
    // capability keep their defaults.
    MdnsServer::Config config(bool autoStart) {
        MdnsServer::Config c;
        c.autoStart_ = autoStart;
        c.serviceType_ = "_velmoconnect._tcp";
        c.modelName_ = "Model";
        c.deviceId = "0123456789abcdef0123456789abcdef";
        c.friendlyName_ = "Hall";
        return c;
    }
    void send(uint32_t id, const Json& data) { speaker->sendMessage("mdns", id, data); }
    std::string state() { return manager->dump("mdns", "state"); }
    /// Waits until the service has handled everything sent so far.
    void drain() { state(); }

    testsupport::LogCapture log;  // first: outlives every thread
    std::shared_ptr<quarn::ServiceManager> manager = std::make_shared<quarn::ServiceManager>();
    std::shared_ptr<Speaker> speaker = std::make_shared<Speaker>();
    std::shared_ptr<MdnsServer> mdns;
};

TEST_F(MdnsServerTest, ConstructorDefaultsDumpsAndTxtRecord) {
    EXPECT_EQ(MdnsServer::getInstance(), mdns);
    EXPECT_EQ(mdns->getName(), "mdns");
    const MdnsServer::Config& c = mdns->getConfig();
    // The instance name is the model name, "-", then the device id.
    EXPECT_EQ(c.serviceName_, "model name-" + kZeros);
    EXPECT_EQ(quarn::MdnsServerImpl::makeTxtRecord(c).entries(),
              (std::vector<std::string>{"mn=model name", "ca=0", "id=" + kZeros, "fn=friendly name", "ve=1"}));
    MdnsServer::Config both = c;
    // Capability bits 0x1 and 0x4 give 5, which the TXT entry writes in decimal as "ca=5".
    both.capability = 0x1 | 0x4;
    EXPECT_EQ(quarn::MdnsServerImpl::makeTxtRecord(both).entries()[1], "ca=5");

    EXPECT_EQ(state(), "state       : 0\nannounced   : 0");
    // An empty dump target gives the state dump; an unknown target gives the refusal text checked
    // below.
    EXPECT_EQ(manager->dump("mdns", ""), state());
    EXPECT_EQ(manager->dump("mdns", "config"),
              "useDaemon   : 0\nautoStart   : 1\nserviceName : model name-" + kZeros +
                  "\nserviceType : _anonymousservice._tcp\nmodelName   : model name\ncapability  : 0\n"
                  "port        : 2020\ndeviceId    : " +
                  kZeros + "\nfriendlyName: friendly name");
    EXPECT_EQ(manager->dump("mdns", "bogus"), "no such target name. (bogus)");
}

TEST_F(MdnsServerTest, SetConfigBuildsTheInstanceNameItself) {
    MdnsServer::Config c = config(true);
    c.serviceName_ = "x";
    ASSERT_TRUE(mdns->setConfig(c));
    // The given serviceName_ "x" is dropped: setConfig rebuilds it from the model name and device
    // id and logs the result.
    EXPECT_EQ(mdns->getConfig().serviceName_, "Model-0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(log.contains("serviceName : Model-0123456789abcdef0123456789abcdef"));
}

TEST_F(MdnsServerTest, SetConfigRefusesNamesThatWouldNotFit) {
    const std::string e_acute = "\xc3\xa9";  // two bytes
    auto repeat = [](const std::string& text, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) {
            out += text;
        }
        return out;
    };
    struct Case {
        const char* what;
        void (*change)(MdnsServer::Config&, const std::string&);
        std::string value;
        std::string refusal;  // empty: accepted
    };
    // The instance name is one DNS label of at most 63 bytes, so 30 + 1 + 32 = 63 fits and 31 m's
    // make 64; with a 57-byte id, 5 + 1 + 57 = 63 also fits. "fn=" plus the friendly name must
    // stay within 255 bytes, so 3 + 252 fits, 253 does not, and 127 two-byte é's make 254 bytes. A
    // 300-byte model name is reported by its own length, not by the instance name's.
    const std::vector<Case> cases = {
        {"model name filling the label", [](auto& c, auto& v) { c.modelName_ = v; }, std::string(30, 'm'), ""},
        {"model name one byte over", [](auto& c, auto& v) { c.modelName_ = v; }, std::string(31, 'm'),
         "config.serviceName_:64"},
        {"model name far over", [](auto& c, auto& v) { c.modelName_ = v; }, std::string(300, 'm'),
         "config.modelName_:300"},
        {"friendly name filling the TXT entry", [](auto& c, auto& v) { c.friendlyName_ = v; }, std::string(252, 'f'),
         ""},
        {"friendly name one byte over", [](auto& c, auto& v) { c.friendlyName_ = v; }, std::string(253, 'f'),
         "config.friendlyName_:253"},
        {"friendly name counted in bytes", [](auto& c, auto& v) { c.friendlyName_ = v; }, repeat(e_acute, 127),
         "config.friendlyName_:254"},
        {"longer device id", [](auto& c, auto& v) { c.deviceId = v; }, std::string(57, 'd'), ""},
        {"device id one byte over", [](auto& c, auto& v) { c.deviceId = v; }, std::string(58, 'd'),
         "config.serviceName_:64"},
        {"given instance name", [](auto& c, auto& v) { c.serviceName_ = v; }, std::string(256, 's'),
         "config.serviceName_:256"},
        {"service type", [](auto& c, auto& v) { c.serviceType_ = v; }, std::string(256, 't'),
         "config.serviceType_:256"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // Each case starts from an accepted configuration, so `before` holds the names that a
        // refusal must leave in place.
        ASSERT_TRUE(mdns->setConfig(config(true)));
        const MdnsServer::Config before = mdns->getConfig();
        MdnsServer::Config c = config(true);
        tc.change(c, tc.value);
        // Cleared for each case so that exactly one refusal line is found below.
        log.clear();
        if (tc.refusal.empty()) {
            // checkConfig returns an empty string for an accepted config, and otherwise the same
            // line that setConfig logs at critical.
            EXPECT_EQ(MdnsServer::checkConfig(c), "");
            EXPECT_TRUE(mdns->setConfig(c));
            continue;
        }
        const std::string line = "setConfig argument invalid " + tc.refusal;
        EXPECT_EQ(MdnsServer::checkConfig(c), line);
        EXPECT_FALSE(mdns->setConfig(c));
        auto found = log.find("setConfig argument invalid");
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].message, line);
        EXPECT_EQ(found[0].level, spdlog::level::critical);
        EXPECT_EQ(mdns->getConfig().serviceName_, before.serviceName_);
        EXPECT_EQ(mdns->getConfig().friendlyName_, before.friendlyName_);
        EXPECT_EQ(mdns->getConfig().serviceType_, before.serviceType_);
    }
}

TEST_F(MdnsServerTest, RenameWhileNothingIsAnnounced) {
    ASSERT_TRUE(mdns->setConfig(config(false)));
    mdns->start();
    EXPECT_EQ(state(), "state       : 0\nannounced   : 0");

    // Stored for the next announcement, but nothing was updated.
    send(quarn::kMsgMdnsChangeFriendlyName,
         renameRequest({{"command", "changeFriendlyName"}, {"requestId", 7}, {"friendlyName", "Kitchen"}}));
    // With nothing announced, the name is still stored, but the answer is kMdnsResultNotAnnounced.
    EXPECT_EQ(speaker->packet(1), answer(7, quarn::kMdnsResultNotAnnounced));
    EXPECT_EQ(mdns->getConfig().friendlyName_, "Kitchen");

    // Too long for its TXT entry: refused, the stored name stays.
    send(quarn::kMsgMdnsChangeFriendlyName,
         renameRequest({{"command", "changeFriendlyName"}, {"requestId", 8}, {"friendlyName", std::string(253, 'k')}}));
    // The 253-byte name fails the same TXT limit as in setConfig and is answered with
    // kMdnsResultConfigRefused.
    EXPECT_EQ(speaker->packet(2), answer(8, quarn::kMdnsResultConfigRefused));
    EXPECT_TRUE(log.contains("avahi setConfig failed."));
    EXPECT_TRUE(log.contains("setConfig argument invalid config.friendlyName_:253"));
    EXPECT_EQ(mdns->getConfig().friendlyName_, "Kitchen");

    // A request id that is no number reads as 0; a missing name as empty.
    send(quarn::kMsgMdnsChangeFriendlyName, renameRequest({{"command", "changeFriendlyName"}, {"requestId", "9"}}));
    EXPECT_EQ(speaker->packet(3), answer(0, quarn::kMdnsResultNotAnnounced));
    EXPECT_EQ(mdns->getConfig().friendlyName_, "");

    // An unknown message id is logged in decimal: 0x00200299 is 2097817.
    send(0x00200299, Json());
    EXPECT_TRUE(log.waitFor("[avahi handlMessage Error]unknown command:2097817"));
}

TEST_F(MdnsServerTest, NoBusFailsTheStartUntilStopped) {
    ASSERT_TRUE(mdns->setConfig(config(true)));
    mdns->start();
    // With no system bus the automatic start fails, yet isStarted() is still true and the state
    // dump shows 2 after a single client creation attempt.
    EXPECT_TRUE(mdns->isStarted());
    EXPECT_EQ(state(), "state       : 2\nannounced   : 0");
    EXPECT_TRUE(log.contains("config.useDaemon_:false"));
    EXPECT_TRUE(log.contains("config.autoStart_:true"));
    EXPECT_EQ(log.find("avahi_client_new() FAILED: Daemon not running").size(), 1u);
    EXPECT_TRUE(log.contains("avahi start failed."));

    // Failed: no second attempt, and no new names, until a stop.
    send(quarn::kMsgMdnsStartServer, Json());
    send(quarn::kMsgMdnsSetConfig, renameRequest({{"modelName", "Other"}, {"friendlyName", "Den"}}));
    drain();
    // In state 2 the start message makes no new client attempt, and the new names are refused as
    // "already started".
    EXPECT_EQ(log.find("avahi_client_new() FAILED").size(), 1u);
    EXPECT_TRUE(log.contains("avahi server already started."));
    EXPECT_EQ(mdns->getConfig().modelName_, "Model");

    send(quarn::kMsgMdnsStopServer, Json());
    // A stop returns the state to 0; after that, names are accepted again and a start tries again.
    EXPECT_EQ(state(), "state       : 0\nannounced   : 0");
    // An empty or missing name keeps the stored one.
    send(quarn::kMsgMdnsSetConfig, renameRequest({{"modelName", "Other"}, {"friendlyName", ""}}));
    drain();
    EXPECT_TRUE(log.contains("[procSetConfig()] modelName:Other"));
    EXPECT_EQ(mdns->getConfig().modelName_, "Other");
    // The instance name is rebuilt from the new model name.
    EXPECT_EQ(mdns->getConfig().serviceName_, "Other-0123456789abcdef0123456789abcdef");
    EXPECT_EQ(mdns->getConfig().friendlyName_, "Hall");
    // 31 + 1 + 32 makes a 64-byte instance name, so it is refused and the model name stays
    // "Other".
    send(quarn::kMsgMdnsSetConfig, renameRequest({{"modelName", std::string(31, 'm')}}));
    drain();
    EXPECT_TRUE(log.contains("avahi setConfig failed."));
    EXPECT_EQ(mdns->getConfig().modelName_, "Other");

    send(quarn::kMsgMdnsStartServer, Json());
    EXPECT_EQ(state(), "state       : 2\nannounced   : 0");
    // The start after the stop made a second client creation attempt, which failed like the first.
    EXPECT_EQ(log.find("avahi_client_new() FAILED").size(), 2u);

    mdns->finish();
    // finish() from the failed state also returns the service to state 0.
    EXPECT_EQ(state(), "state       : 0\nannounced   : 0");
    EXPECT_TRUE(log.contains("MdnsServerImpl::finish()"));
}

}  // namespace
