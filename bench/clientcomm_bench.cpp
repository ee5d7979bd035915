// The app link under load:
//  - TlsConnect: TLS websocket connections per second, each one a full TLS
//    and websocket handshake (the server decrypts the device certificate file
//    for every connection) and a close handshake.
//  - CommandRoundTrip/N: with N apps connected and admitted, the time from
//    one app's "setVolume" frame through "clientcomm" to a probe "speaker"
//    service on the bus and back to that app as a "notifyRequestResult"
//    packet.
// The identity comes from scripts/make-test-identity.sh.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "clientcomm/ClientCommunicatorImpl.h"
#include "clientcomm/WebsocketServerTls.h"
#include "framework/ServiceManager.h"
#include "framework/log/Log.h"
#include "support/TestIdentity.h"
#include "support/WebsocketTlsClient.h"
#include "util/certkeystore/CertKeyStore.h"

namespace {

using quarn::Json;
using testsupport::TestIdentity;
using testsupport::WebsocketTlsClient;

// Message ids exchanged with clientcomm on the bus: ProbeService sends the first two and compares
// incoming ids against the last two.
constexpr uint32_t kSocketRestriction = 0x10201;
constexpr uint32_t kSendPacket = 0x80000201;
constexpr uint32_t kStartSession = 0x20101;
constexpr uint32_t kSetVolume = 0x100101;

std::shared_ptr<quarn::ICertKeyStore> storeOf(const std::string& path) {
    // Each call makes a fresh store over the one certificate path.
    return std::make_shared<quarn::CertKeyStore>(std::vector<std::string>{path});
}

void BM_TlsConnect(benchmark::State& state) {
    quarn::setLogLevel(2);
    const TestIdentity identity = TestIdentity::get();
    quarn::WebsocketServerTls server(identity.recipientFile, 5000, 6, storeOf(identity.certificate));
    server.start(0, 0);
    WebsocketTlsClient client(identity.caFile);
    for (auto _ : state) {
        // The port is read back from the server rather than fixed.
        auto app = client.connect(server.listeningPort());
        if (!app->isOpen()) {
            state.SkipWithError("connection failed");
            break;
        }
        // Waiting for the close inside the iteration makes every measured connection include its
        // close handshake, and keeps open connections from piling up.
        client.close(app);
        app->waitClosed();
    }
    // One connection per iteration, so items per second is connections per second.
    state.SetItemsProcessed(state.iterations());
    server.stop();
}
BENCHMARK(BM_TlsConnect)->Unit(benchmark::kMillisecond)->UseRealTime();

/// "session" admits every app that starts a session; "speaker" answers
/// "setVolume" at once.
class ProbeService : public quarn::Service {
public:
    using quarn::Service::start;
    explicit ProbeService(const char* name) : Service(name) {}

    void handleMessage(uint32_t id, const Json& data) override {
        // Both handled ids carry a socketId naming the app's connection; each answer is addressed
        // back to it through clientcomm.
        const Json& socketId = data["socketId"];
        if (id == kStartSession) {
            // The restriction message with enable false is sent before notifySessionStarted.
            sendMessage("clientcomm", kSocketRestriction, Json{{"socketId", socketId}, {"enable", false}});
            sendMessage("clientcomm", kSendPacket,
                        Json{{"socketId", socketId}, {"packet", {{"command", "notifySessionStarted"}}}});
        } else if (id == kSetVolume) {
            // Echoes the app's requestId so the app can match the answer to its request; every
            // answer carries result code 0.
            Json result = {
                {"command", "notifyRequestResult"}, {"requestId", data["packet"]["requestId"]}, {"resultCode", 0}};
            sendMessage("clientcomm", kSendPacket, Json{{"socketId", socketId}, {"packet", std::move(result)}});
        }
    }
};

void BM_CommandRoundTrip(benchmark::State& state) {
    quarn::setLogLevel(2);
    const TestIdentity identity = TestIdentity::get();
    quarn::WebsocketServer* server = nullptr;
    // server stays null until clientcomm calls this factory; the benchmark reads it only after
    // startAll, while clientcomm keeps ownership of the server.
    auto clientcomm = std::make_shared<quarn::ClientCommunicatorImpl>([&](const quarn::ClientCommunicator::Config&) {
        auto built =
            std::make_unique<quarn::WebsocketServerTls>(identity.recipientFile, 5000, 6, storeOf(identity.certificate));
        server = built.get();
        return std::unique_ptr<quarn::WebsocketServer>(std::move(built));
    });
    quarn::ClientCommunicator::Config config;
    // Port 0, with the actual port read back through listeningPort below.
    config.port = 0;
    clientcomm->setConfig(config);
    auto manager = std::make_shared<quarn::ServiceManager>();
    manager->registerService(clientcomm);
    manager->registerService(std::make_shared<ProbeService>("session"));
    manager->registerService(std::make_shared<ProbeService>("speaker"));
    manager->startAll();

    WebsocketTlsClient client(identity.caFile);
    std::vector<WebsocketTlsClient::ConnectionPtr> apps;
    for (int64_t i = 0; i < state.range(0); ++i) {
        auto app = client.connect(server->listeningPort());
        client.send(app, R"({"command":"startSession","requestId":0})");
        // Each app's first message must be exactly notifySessionStarted; anything else stops the
        // benchmark before the timed loop.
        if (!app->isOpen() || app->nextMessage() != std::string(R"({"command":"notifySessionStarted"})")) {
            state.SkipWithError("app not admitted");
            manager->finishAll();
            return;
        }
        apps.push_back(std::move(app));
    }
    // Only the first app sends; the rest stay connected as load, so Arg(50) times one app's round
    // trip with 49 other admitted apps open.
    const auto& app = apps.front();
    int64_t requestId = 0;
    for (auto _ : state) {
        // requestId counts up from 1 each iteration; the session requests used 0.
        client.send(app, R"({"command":"setVolume","level":0.5,"requestId":)" + std::to_string(++requestId) + "}");
        // An empty result ends the run instead of timing a round trip that never finished.
        if (!app->nextMessage()) {
            state.SkipWithError("no answer");
            break;
        }
    }
    manager->finishAll();
}
BENCHMARK(BM_CommandRoundTrip)->Arg(1)->Arg(50)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
