// Test support for the "queue" service on the real message bus: recording
// probes in place of "playback", "clientcomm", "speaker" and "session", a
// loader that takes up additional items, message builders, and what the
// service sent, read in send order from the bus trace.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "framework/ServiceManager.h"
#include "queue/QueueManagerImpl.h"
#include "queue/QueueMessages.h"
#include "support/LogCapture.h"
#include "support/RecordingService.h"

namespace queuetest {

using quarn::Json;
using testsupport::Recorder;

// Message ids not taken from QueueMessages. Each is compared with the hex id parsed from a trace
// record. kSend is the id of every builder below that targets clientcomm or speaker with a
// socketId or packet, and kSessionState is what sessionState() sends.
constexpr uint32_t kSend = 0x80000201;
constexpr uint32_t kSessionState = 0x80000202;
constexpr uint32_t kStatus = 0x80000203;
// Ids for expected messages to playback (kPlay through kCancelNextMedia) and to speaker (kMode).
// setMedia and setNextMedia use kSetMedia and kSetNextMedia.
constexpr uint32_t kPlay = 0x00080101;
constexpr uint32_t kStop = 0x00080103;
constexpr uint32_t kReset = 0x00080201;
constexpr uint32_t kServerInfo = 0x00080202;
constexpr uint32_t kSetMedia = 0x00080203;
constexpr uint32_t kSetNextMedia = 0x00080204;
constexpr uint32_t kCancelNextMedia = 0x00080205;
constexpr uint32_t kMode = 0x00100204;

/// A loader that takes up "load additional items" and reports the window
/// loaded when the test says so, from the test's thread as a worker would.
class AdditionalLoader : public quarn::QueueWindowLoader {
public:
    // Keeps only the newest window, so a second request replaces the first one that reportLoaded()
    // would hand on. The call count goes up either way.
    bool loadAdditionalItems(const std::shared_ptr<quarn::QueueWindow>& window) override {
        std::lock_guard<std::mutex> lock(mutex_);
        window_ = window;
        ++asked_;
        return true;
    }
    // Lets a test check how many times the service asked for more items, read under the same lock
    // the service's call takes.
    int asked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return asked_;
    }
    // The window is copied out under mutex_, and that lock is released before loaderMutex() is
    // taken, so the two locks are never held together. If nothing was asked yet, the window passed
    // on is empty. If lockDelegate() yields nothing, nothing is reported.
    void reportLoaded() {
        std::shared_ptr<quarn::QueueWindow> window;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            window = window_;
        }
        std::lock_guard<std::mutex> lock(loaderMutex());
        if (auto delegate = lockDelegate()) {
            delegate->onLoaded(window);
        }
    }

private:
    // Guards window_ and asked_, which the service's thread writes and the test's thread reads.
    std::mutex mutex_;
    std::shared_ptr<quarn::QueueWindow> window_;
    int asked_ = 0;
};

/// One message the queue service sent.
struct Sent {
    std::string target;
    uint32_t id;
    Json data;
    // All three fields must match, so a test can compare whole expected and actual sequences with
    // one equality check.
    bool operator==(const Sent& o) const { return target == o.target && id == o.id && data == o.data; }
};

// The id is printed in hex and the stream is switched back to decimal afterwards, so later output
// through the same stream is unaffected.
inline std::ostream& operator<<(std::ostream& out, const Sent& s) {
    return out << s.target << ",0x" << std::hex << s.id << std::dec << "," << s.data.dump();
}

// Joins expected runs in order, for example seq({{a}, {b, c}}) gives a, b, c.
inline std::vector<Sent> seq(std::initializer_list<std::vector<Sent>> parts) {
    std::vector<Sent> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// ---- what the apps send --------------------------------------------------------------------------------

inline std::string id(const char* prefix, int n) {
    // For example id("i", 3) gives "i3".
    return prefix + std::to_string(n);
}

/// An item of the app-fed queue, in the app's shape.
inline Json appItem(int n) {
    // appItem(2) has item "i2", media "m2" and title "t2".
    return Json{{"itemId", id("i", n)}, {"mediaId", id("m", n)}, {"metadata", {{"title", id("t", n)}}}};
}

inline Json envelope(int socket, Json packet) {
    return Json{{"socketId", socket}, {"packet", std::move(packet)}};
}

// ---- what the service sends ----------------------------------------------------------------------------

/// An app item as the service describes it to playback.
inline Json mediaInfo(int n) {
    // Built from the same n as appItem, so mediaInfo(n) is what the service is expected to send
    // for appItem(n). It adds a mediaType of 0 and empty properties.
    return Json{{"itemId", id("i", n)},
                {"mediaId", id("m", n)},
                {"mediaType", 0},
                {"metadata", {{"title", id("t", n)}}},
                {"properties", Json::object()}};
}

// The defaults match load(): queue "q", with before and after sizes of 20 as in requestItems.
inline Json queueInfo(const char* queueId = "q", const char* repeat = "OFF", bool shuffled = false, int before = 20,
                      int after = 20) {
    return Json{{"queueId", queueId},
                {"repeatMode", repeat},
                {"shuffled", shuffled},
                {"maxBeforeSize", before},
                {"maxAfterSize", after}};
}

// Socket 0 is the controller, so its result goes to speaker. Any other socket's result goes to
// clientcomm.
inline Sent answer(int socket, int requestId, int code) {
    return {socket != 0 ? "clientcomm" : "speaker", kSend,
            Json{{"socketId", socket},
                 {"packet", {{"command", "notifyRequestResult"}, {"requestId", requestId}, {"resultCode", code}}}}};
}
inline Sent toPlayback(uint32_t msg, Json data = Json()) {
    return {"playback", msg, std::move(data)};
}
inline Sent setMedia(bool newQueue, int seqNo, Json info, bool implicit, int position = 0) {
    return toPlayback(kSetMedia, Json{{"newQueue", newQueue},
                                      {"mediaSeqNo", seqNo},
                                      {"mediaInfo", std::move(info)},
                                      {"position", position},
                                      {"implicit", implicit}});
}
inline Sent setNextMedia(int seqNo, Json info) {
    return toPlayback(kSetNextMedia, Json{{"mediaSeqNo", seqNo}, {"mediaInfo", std::move(info)}, {"implicit", true}});
}
/// requestQueueItems; the window id reads "<id>".
inline Sent requestItems(int socket, const char* itemId, int before = 20, int after = 20, const char* queueId = "q") {
    // The window id is a fixed placeholder because takeSent() replaces every real queueRequestId
    // with "<id>" before comparing.
    return {"clientcomm", kSend,
            Json{{"socketId", socket},
                 {"packet",
                  {{"command", "requestQueueItems"},
                   {"queueRequestId", "<id>"},
                   {"queueId", queueId},
                   {"itemId", itemId},
                   {"beforeSize", before},
                   {"afterSize", after}}}}};
}
inline Sent queueChanged(Json info = queueInfo()) {
    // Carries no socketId, unlike the answers and requests to single sockets.
    return {"clientcomm", kSend, Json{{"packet", {{"command", "notifyQueueChanged"}, {"queueInfo", std::move(info)}}}}};
}
inline Sent itemsChanged(const char* reason, Json info = queueInfo(), int exception = 0) {
    Json data{{"packet", {{"command", "notifyQueueItemsChanged"}, {"reason", reason}, {"queueInfo", std::move(info)}}}};
    // The key is added only for a non-zero socket, so the default matches messages that lack it.
    if (exception != 0) {
        data["exception_socket"] = exception;
    }
    return {"clientcomm", kSend, std::move(data)};
}
inline Sent speakerMode(const char* repeat = "OFF", bool shuffled = false) {
    return {"speaker", kMode, Json{{"repeatMode", repeat}, {"shuffled", shuffled}}};
}

// ---- the bus ---------------------------------------------------------------------------------------------

/// A fresh "queue" service with its probes on a bus of their own.
class QueueBus {
public:
    /// `velmo`, when given, serves the application id "velmo".
    explicit QueueBus(testsupport::LogCapture& log, std::shared_ptr<quarn::QueueWindowLoader> velmo = nullptr)
        : log_(log) {
        // The four probes are registered first. Then the queue is registered with its loaders
        // ("mix" always, "velmo" only when given), and startAll() runs last.
        for (auto* probe : {&clientcomm, &speaker, &playback, &session}) {
            manager->registerService(*probe);
        }
        queue = std::make_shared<quarn::QueueManagerImpl>();
        queue->registerQueueWindowLoader("mix", mix);
        if (velmo) {
            queue->registerQueueWindowLoader("velmo", std::move(velmo));
        }
        manager->registerService(queue);
        manager->startAll();
    }
    // Stops every registered service before the probes and the queue are released.
    ~QueueBus() { manager->finishAll(); }
    // Not copyable: it holds a reference to the log and owns one running bus.
    QueueBus(const QueueBus&) = delete;
    QueueBus& operator=(const QueueBus&) = delete;

    /// Sends one message as `from` would and returns once the service has
    /// handled it and whatever it posted to itself meanwhile.
    void send(Recorder& from, uint32_t msg, const Json& data) {
        from.sendMessage("queue", msg, data);
        settle();
    }
    void settle() {
        // Each pass runs an empty query through the service and discards its result. Three passes
        // let work the service posted to itself during one pass be handled in a later one.
        for (int i = 0; i < 3; ++i) {
            queue->runQuery([] { return std::string(); });
        }
    }

    // App and controller commands; socket 0 is the controller.
    void load(int socket, int requestId, int current, Json extraQueueInfo = Json::object(),
              Json extraPacket = Json::object()) {
        // Keys from extraQueueInfo are added or overwrite, for example {"queueId": "x"} replaces
        // "q".
        Json info{{"queueId", "q"}};
        for (auto it = extraQueueInfo.begin(); it != extraQueueInfo.end(); ++it) {
            info[it.key()] = it.value();
        }
        Json packet{{"command", "loadLocalQueue"},
                    {"requestId", requestId},
                    {"queueInfo", info},
                    {"currentMediaInfo", appItem(current)}};
        // extraPacket is merged last, so it can override even command, requestId or
        // currentMediaInfo.
        for (auto it = extraPacket.begin(); it != extraPacket.end(); ++it) {
            packet[it.key()] = it.value();
        }
        send(*clientcomm, quarn::kMsgQueueLoadLocalQueue, envelope(socket, packet));
    }
    /// Items first..last answer the newest requestQueueItems (or `queueRequestId`).
    void respond(int socket, int requestId, int first, int last, bool hasBegin, bool hasEnd,
                 int64_t queueRequestId = -1) {
        // first..last is inclusive: respond(s, r, 1, 3, ...) sends i1, i2, i3, and first > last
        // sends an empty array.
        Json infos = Json::array();
        for (int n = first; n <= last; ++n) {
            infos.push_back(appItem(n));
        }
        // A negative queueRequestId means the id is read from the trace with lastQueueRequestId(),
        // which does not clear the log.
        send(*clientcomm, quarn::kMsgQueueRespondQueueItems,
             envelope(socket, {{"command", "respondQueueItems"},
                               {"requestId", requestId},
                               {"queueRequestId", queueRequestId >= 0 ? queueRequestId : lastQueueRequestId()},
                               {"mediaInfos", infos},
                               {"hasBegin", hasBegin},
                               {"hasEnd", hasEnd}}));
    }
    void command(uint32_t msg, const char* word, int socket, int requestId, Json extra = Json::object()) {
        Json packet{{"command", word}, {"requestId", requestId}};
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            packet[it.key()] = it.value();
        }
        // The controller's commands come from the speaker probe. App commands come from
        // clientcomm.
        send(socket == 0 ? *speaker : *clientcomm, msg, envelope(socket, packet));
    }
    void next(int socket, int requestId) { command(quarn::kMsgQueueNext, "next", socket, requestId); }
    void previous(int socket, int requestId) { command(quarn::kMsgQueuePrevious, "previous", socket, requestId); }
    void select(int socket, int requestId, int n) {
        command(quarn::kMsgQueueSelectQueueItem, "selectQueueItem", socket, requestId, {{"mediaInfo", appItem(n)}});
    }
    void mediaEnded(int seqNo, bool hasNext) {
        send(*playback, quarn::kMsgQueueNotifyMediaEnded, Json{{"mediaSeqNo", seqNo}, {"hasNextMedia", hasNext}});
    }
    void requestNext(int seqNo) { send(*playback, quarn::kMsgQueueRequestNextMedia, Json{{"mediaSeqNo", seqNo}}); }
    void playbackNext(int seqNo) { send(*playback, quarn::kMsgQueueNext, Json{{"mediaSeqNo", seqNo}}); }
    void sessionState(int state, const char* appId = nullptr) {
        Json data{{"command", "notifySessionState"}, {"state", state}};
        // appInfo is attached only when an appId is given, so a null appId sends the state alone.
        if (appId != nullptr) {
            data["appInfo"] = {{"appId", appId}, {"appName", "n"}, {"sessionCredential", "c"}};
        }
        send(*session, kSessionState, data);
    }
    void reset() { send(*session, quarn::kMsgQueueReset, Json()); }

    /// What the service sent to others since the last call, in send order;
    /// "queueRequestId" values read "<id>".
    std::vector<Sent> takeSent() {
        // Records are read before the log is cleared, so the next call sees only what was sent
        // afterwards. The remembered window id survives the clear.
        std::vector<Sent> out = parse(true);
        log_.clear();
        return out;
    }
    /// The window id of the newest requestQueueItems.
    int64_t lastQueueRequestId() {
        // Parses without normalising only to refresh last_queue_request_id_. If no record carries
        // an id, the earlier value (or 0) is returned.
        parse(false);
        return last_queue_request_id_;
    }

    std::shared_ptr<quarn::ServiceManager> manager = std::make_shared<quarn::ServiceManager>();
    std::shared_ptr<Recorder> clientcomm = std::make_shared<Recorder>("clientcomm");
    std::shared_ptr<Recorder> speaker = std::make_shared<Recorder>("speaker");
    std::shared_ptr<Recorder> playback = std::make_shared<Recorder>("playback");
    std::shared_ptr<Recorder> session = std::make_shared<Recorder>("session");
    std::shared_ptr<AdditionalLoader> mix = std::make_shared<AdditionalLoader>();
    std::shared_ptr<quarn::QueueManagerImpl> queue;

private:
    // Each record is expected to read "msg send: queue-><target>,<hex id>,<json>". For example
    // "msg send: queue->a,10,{}" gives target "a", id 16 and an empty object.
    std::vector<Sent> parse(bool normalise) {
        std::vector<Sent> out;
        const std::string head = "msg send: queue->";
        for (const auto& record : log_.records()) {
            // A prefix test: only records that start with the head are kept.
            if (record.message.rfind(head, 0) != 0) {
                continue;
            }
            const std::string rest = record.message.substr(head.size());
            const auto comma = rest.find(',');
            // Only the first two commas split fields. Everything after the second comma is JSON
            // and may contain commas of its own.
            const auto second = rest.find(',', comma + 1);
            Sent s{rest.substr(0, comma),
                   static_cast<uint32_t>(std::stoul(rest.substr(comma + 1, second - comma - 1), nullptr, 16)),
                   Json::parse(rest.substr(second + 1))};
            // Messages the service sends to itself are dropped, so only what reached others is
            // returned.
            if (s.target == "queue") {
                continue;  // its own events
            }
            // The newest id is remembered whether or not the copy is normalised, and later records
            // overwrite earlier ones.
            if (s.data.is_object() && s.data.contains("packet") && s.data["packet"].contains("queueRequestId")) {
                Json& requestId = s.data["packet"]["queueRequestId"];
                last_queue_request_id_ = requestId.get<int64_t>();
                if (normalise) {
                    requestId = "<id>";
                }
            }
            out.push_back(std::move(s));
        }
        return out;
    }

    testsupport::LogCapture& log_;
    // Stays 0 until a record with a queueRequestId has been parsed.
    int64_t last_queue_request_id_ = 0;
};

}  // namespace queuetest
