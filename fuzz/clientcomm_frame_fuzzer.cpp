// Fuzzes the client communicator's reading of app frames. Arbitrary text
// frames from one connection, admitted or not, go through its parse,
// admission filter and routing onto the real message bus, where probe
// services stand in for the owners of the commands; each frame that parses
// is also handed to the delivery handler. Every message a probe
// gets must be the envelope of a frame that was routable from that
// connection, under the owner's id; the connection's close must reach
// "session" exactly once.
#include <fuzzer/FuzzedDataProvider.h>
#include <spdlog/sinks/null_sink.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "clientcomm/ClientCommandTable.h"
#include "clientcomm/ClientCommunicatorImpl.h"
#include "clientcomm/ClientCommunicatorMessages.h"
#include "framework/ServiceManager.h"
#include "framework/log/Log.h"

namespace {

using quarn::Json;

constexpr uint32_t kFence = 0xfffffffe;
constexpr uint32_t kLostConnection = 0x00020203;
const std::vector<std::string> kSessionWords = {"startSession", "resumeSession", "endSession", "notifySessionError"};

/// Records what it is sent until the fence arrives.
class Probe : public quarn::Service {
public:
    using quarn::Service::start;
    explicit Probe(const char* name) : Service(name) {}

    void handleMessage(uint32_t id, const Json& data) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (id == kFence) {
            fenced_ = true;
            cond_.notify_all();
            return;
        }
        messages_.emplace_back(id, data);
    }
    /// Waits for the fence and hands over what came before it.
    std::vector<std::pair<uint32_t, Json>> takeUntilFence() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cond_.wait_for(lock, std::chrono::seconds(30), [this] { return fenced_; })) {
            std::abort();  // the bus lost a message
        }
        fenced_ = false;
        return std::exchange(messages_, {});
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool fenced_ = false;
    std::vector<std::pair<uint32_t, Json>> messages_;
};

/// Sends the fences: a core on the bus that is not itself registered.
class FenceSender : public quarn::MessageCore {
public:
    FenceSender() : MessageCore("fuzzer") {}
};

struct Harness {
    Harness() {
        // Every record is formatted (the level stays at trace) but written
        // nowhere. Done before any thread of the harness logs.
        quarn::getLogger()->sinks().assign({std::make_shared<spdlog::sinks::null_sink_mt>()});
        quarn::setLogLevel(6);
        for (const char* name : {"session", "playback", "queue", "speaker"}) {
            probes.push_back(std::make_shared<Probe>(name));
        }
        manager->registerService(clientcomm);
        for (auto& probe : probes) {
            manager->registerService(probe);
            probe->start();
        }
        fence.setSender(manager->sender());
    }
    ~Harness() { manager->finishAll(); }

    std::shared_ptr<quarn::ServiceManager> manager = std::make_shared<quarn::ServiceManager>();
    // Never started: the fuzzer calls its delegate operations and its
    // handler directly, as the websocket thread and its own thread would.
    std::shared_ptr<quarn::ClientCommunicatorImpl> clientcomm = std::make_shared<quarn::ClientCommunicatorImpl>();
    std::vector<std::shared_ptr<Probe>> probes;
    FenceSender fence;
    quarn::ClientCommandTable table;
};

Harness& harness() {
    static Harness instance;
    return instance;
}

bool isSessionWord(const std::string& word) {
    for (const auto& allowed : kSessionWords) {
        if (word == allowed) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness& h = harness();
    FuzzedDataProvider provider(data, size);
    const int socketId = provider.ConsumeIntegral<int>();
    const bool admitted = provider.ConsumeBool();

    h.clientcomm->onOpen(socketId);
    if (admitted) {
        h.clientcomm->handleMessage(quarn::kMsgClientCommSocketRestriction,
                                    Json{{"socketId", socketId}, {"enable", false}});
    }
    size_t routable = 0;
    while (provider.remaining_bytes() > 0) {
        const std::string frame = provider.ConsumeRandomLengthString(8192);
        h.clientcomm->onReceivePacket(socketId, frame);
        Json parsed;
        if (quarn::json::parse(frame, parsed)) {
            const std::string word = quarn::json::getString(parsed, "command");
            if (h.table.find(word).id != 0 && (admitted || isSessionWord(word))) {
                ++routable;
            }
            // The same value as a delivery from a service: read and
            // serialised, with no server to write to.
            h.clientcomm->handleMessage(quarn::kMsgCommonSendPacket, parsed);
        }
    }
    h.clientcomm->onClose(socketId);

    for (auto& probe : h.probes) {
        h.fence.sendMessage(probe->getName(), kFence, Json());
    }
    size_t routed = 0;
    size_t lost = 0;
    for (auto& probe : h.probes) {
        for (const auto& [id, envelope] : probe->takeUntilFence()) {
            if (id == kLostConnection && probe->getName() == "session") {
                if (envelope != Json{{"socketId", socketId}}) {
                    std::abort();
                }
                ++lost;
                continue;
            }
            const Json& packet = quarn::json::get(envelope, "packet");
            const std::string word = quarn::json::getString(packet, "command");
            const quarn::ClientCommandRoute route = h.table.find(word);
            const bool wellFormed = envelope.is_object() && envelope.size() == 2 && packet.is_object() &&
                                    quarn::json::get(envelope, "socketId") == Json(socketId);
            if (!wellFormed || route.id != id || route.service != probe->getName() ||
                (!admitted && !isSessionWord(word))) {
                std::abort();
            }
            ++routed;
        }
    }
    if (routed != routable || lost != 1) {
        std::abort();
    }
    return 0;
}
