/*
 * Keeps a streaming engine's event slots and upload queue. `createEvents` fills the playing or
 * prepared slots and queues the session start. The engine moves finished events into `pending_`
 * through `addEvent`, and `sendEvents` ships every waiting entry as one batch task. Each entry
 * carries an in-flight flag and its task id; `markInFlight` sets them and `onSendResult` settles
 * them per task, so uploads may overlap. `outstanding_` gates which completions count, and `reset`
 * empties it together with the queue.
 */
#include "playback/EventManager.h"

#include <arpa/inet.h>

#include <chrono>
#include <stdexcept>
#include <utility>

#include "framework/log/Log.h"
#include "playback/Uuid.h"

namespace quarn {

namespace {

bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

bool isAlnum(char c) noexcept {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A DNS name (dot-separated labels of letters, digits and inner hyphens),
// which includes dotted IPv4 addresses.
bool isHostName(const std::string& name) {
    // Caps follow DNS limits: 253 characters for the whole name and 63 per label (checked in the
    // loop); "" is refused here.
    if (name.empty() || name.size() > 253) {
        return false;
    }
    size_t start = 0;
    while (true) {
        size_t dot = name.find('.', start);
        const size_t end = dot == std::string::npos ? name.size() : dot;
        const size_t length = end - start;
        // Each pass takes one label up to the next dot or the end. An empty label refuses leading,
        // doubled or trailing dots, e.g. "a..b" or "a.b.", and labels may not start or end with a
        // hyphen.
        if (length == 0 || length > 63 || name[start] == '-' || name[end - 1] == '-') {
            return false;
        }
        for (size_t i = start; i < end; ++i) {
            // Only ASCII letters, digits and hyphens pass, so "my_host" fails on the underscore.
            if (!isAlnum(name[i]) && name[i] != '-') {
                return false;
            }
        }
        if (dot == std::string::npos) {
            return true;
        }
        start = dot + 1;
    }
}

bool isPort(const std::string& text) {
    // At most five digits keeps `std::stoi` within int range, so it cannot throw here. "65536"
    // passes this check but fails the range test below, as does "0". Leading zeros pass: "00080"
    // is port 80.
    if (text.empty() || text.size() > 5) {
        return false;
    }
    for (char c : text) {
        if (!isDigit(c)) {
            return false;
        }
    }
    const int port = std::stoi(text);
    return port >= 1 && port <= 65535;
}

}  // namespace

// A null clock falls back to the system clock, as in `setClock`.
EventManager::EventManager(std::string clientId, std::string modelName, std::shared_ptr<const Clock> clock)
    : clientId_(std::move(clientId)),
      modelName_(std::move(modelName)),
      clock_(clock ? std::move(clock) : systemClock()),
      deadline_(std::make_shared<EventSendDeadline>()) {}

bool EventManager::isValidEventHost(const std::string& host) {
    std::string name = host;
    std::string port;
    // Bracketed IPv6: "[::1]:8080" gives address "::1" and rest ":8080". "[::1]" alone is valid;
    // anything after "]" other than ":port" is refused.
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) {
            return false;
        }
        const std::string address = host.substr(1, close - 1);
        in6_addr parsed{};
        if (::inet_pton(AF_INET6, address.c_str(), &parsed) != 1) {
            return false;
        }
        const std::string rest = host.substr(close + 1);
        if (rest.empty()) {
            return true;
        }
        return rest.front() == ':' && isPort(rest.substr(1));
    }
    // Unbracketed text splits at the first colon, so a bare IPv6 address such as "::1" yields an
    // empty name or a non-numeric port and is refused. "host:" fails on the empty port.
    const size_t colon = host.find(':');
    if (colon != std::string::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        if (!isPort(port)) {
            return false;
        }
    }
    return isHostName(name);
}

void EventManager::setEventHost(const std::string& host) {
    // Validation comes before assignment, so a throw leaves the previous host in place.
    if (!host.empty() && !isValidEventHost(host)) {
        throw std::invalid_argument("invalid event host");
    }
    eventHost_ = host;
    if (host.empty()) {
        reportOff();
    } else {
        // Re-arms the one-time log so that a later switch-off reports again.
        offReported_ = false;
    }
}

void EventManager::reportOff() {
    if (!offReported_) {
        offReported_ = true;
        QLOG_INFO("event reporting off");
    }
}

void EventManager::setClock(std::shared_ptr<const Clock> clock) {
    clock_ = clock ? std::move(clock) : systemClock();
}

void EventManager::setAccessToken(const std::string& accessToken) {
    accessToken_ = accessToken;
}

void EventManager::createEvents(const std::string& userIdText, const std::string& requestedProductId, int mediaType,
                                const std::string& properties, bool implicitStart, bool prepared) {
    auto playLog =
        std::make_unique<PlayLogEvent>(userIdText, accessToken_, clientId_, requestedProductId, mediaType, properties);
    auto start =
        std::make_unique<StreamingMetrics::StreamingSessionStart>(userIdText, accessToken_, clientId_, modelName_);
    auto fetch = std::make_unique<StreamingMetrics::PlaybackInfoFetch>(userIdText, accessToken_, clientId_);
    auto end = std::make_unique<StreamingMetrics::StreamingSessionEnd>(userIdText, accessToken_, clientId_);
    auto statistics =
        std::make_unique<StreamingMetrics::PlaybackStatistics>(userIdText, accessToken_, clientId_, mediaType);

    // One UUID links all five events. The play log stores it as its playback session id, which
    // `getStreamingSessionId` reads back.
    const std::string sessionId = generateUuid();
    start->streaming_session_id = sessionId;
    fetch->streaming_session_id = sessionId;
    end->streaming_session_id = sessionId;
    statistics->streaming_session_id = sessionId;
    playLog->playback_session_id = sessionId;

    // The start event is queued at once with its timestamp set to now; `addEvent` also stamps its
    // `ts`.
    start->timestamp = now();
    start->start_reason = implicitStart ? "IMPLICIT" : "EXPLICIT";
    addEvent(std::move(start));

    playback_info_fetch_event_ = std::move(fetch);
    if (prepared) {
        prepared_play_log_event_ = std::move(playLog);
        prepared_streaming_session_end_event_ = std::move(end);
        prepared_playback_statistics_event_ = std::move(statistics);
    } else {
        // The fetch event was replaced above in both branches. Only here, for a playing item, are
        // the prepared events dropped, after the new ones have taken the playing slots.
        play_log_event_ = std::move(playLog);
        streaming_session_end_event_ = std::move(end);
        playback_statistics_event_ = std::move(statistics);
        clearPreparedEvents();
    }
}

std::string EventManager::getStreamingSessionId(bool prepared) const {
    const auto& slot = prepared ? prepared_play_log_event_ : play_log_event_;
    if (!slot) {
        QLOG_ASSERT("getStreamingSessionId", "play_log_event");
        return {};
    }
    return slot->playback_session_id;
}

// Returns the slot itself, so a caller can fill it or move the event out.
std::unique_ptr<PlayLogEvent>& EventManager::newestPlayLogEvent() noexcept {
    return prepared_play_log_event_ ? prepared_play_log_event_ : play_log_event_;
}

std::unique_ptr<StreamingMetrics::PlaybackStatistics>& EventManager::newestPlaybackStatisticsEvent() noexcept {
    return prepared_playback_statistics_event_ ? prepared_playback_statistics_event_ : playback_statistics_event_;
}

void EventManager::addEvent(std::unique_ptr<VelmoEvent> event) {
    if (!event) {
        return;
    }
    event->ts = now();
    pending_.push_back(Entry{std::move(event), false, 0});
    if (pending_.size() <= kMaxPending) {
        return;
    }
    size_t dropped = 0;
    // Trims from the front, skipping in-flight entries because their running upload still settles
    // them. Example: 1000 entries, the first 400 in flight; one more makes 1001. The loop skips
    // the 400, erases entry 401, leaves 1000 and logs 1 dropped.
    for (auto it = pending_.begin(); it != pending_.end() && pending_.size() > kMaxPending;) {
        if (it->inFlight) {
            ++it;
        } else {
            it = pending_.erase(it);
            ++dropped;
        }
    }
    QLOG_WARN("event queue full: dropped {} oldest unsent events", dropped);
}

void EventManager::playingTrackCompleted() {
    if (!prepared_play_log_event_) {
        QLOG_ASSERT("playingTrackCompleted", "prepared_play_log_event_");
    } else {
        play_log_event_ = std::move(prepared_play_log_event_);
    }
    if (!prepared_playback_statistics_event_) {
        QLOG_ASSERT("playingTrackCompleted", "prepared_playback_statistics_event_");
    } else {
        playback_statistics_event_ = std::move(prepared_playback_statistics_event_);
    }
    if (!prepared_streaming_session_end_event_) {
        QLOG_ASSERT("playingTrackCompleted", "prepared_streaming_session_end_event_");
    } else {
        streaming_session_end_event_ = std::move(prepared_streaming_session_end_event_);
    }
}

void EventManager::clearPreparedEvents() noexcept {
    prepared_play_log_event_.reset();
    prepared_playback_statistics_event_.reset();
    prepared_streaming_session_end_event_.reset();
}

void EventManager::clearPlayingEvents() noexcept {
    play_log_event_.reset();
    playback_info_fetch_event_.reset();
    streaming_session_end_event_.reset();
    playback_statistics_event_.reset();
}

void EventManager::reset() {
    clearPlayingEvents();
    clearPreparedEvents();
    accessToken_.clear();
    if (!pending_.empty()) {
        QLOG_WARN("dropped {} undelivered events", pending_.size());
    }
    pending_.clear();
    // Forgetting the outstanding ids makes later completions of older tasks return false in
    // `handleSendCompletion`, so they leave the new queue alone.
    outstanding_.clear();
    // Tasks still around keep the old deadline; new ones start without.
    deadline_ = std::make_shared<EventSendDeadline>();
}

Json EventManager::buildBatch() const {
    Json events = Json::array();
    for (const auto& entry : pending_) {
        if (!entry.inFlight) {
            events.push_back(entry.event->toJson());
        }
    }
    Json batch = Json::object();
    batch["events"] = std::move(events);
    // A new id is drawn on every call, so a batch rebuilt after a failed send carries a new batch
    // id.
    batch["batchId"] = generateUuid();
    return batch;
}

std::shared_ptr<VelmoEventSendTask> EventManager::createSendTask() const {
    // The task is handed the serialised batch, the current access token and the peer-verification
    // flag at creation.
    return std::make_shared<VelmoEventSendTask>(json::dump(buildBatch()), *this, accessToken_, verifyPeer_);
}

void EventManager::markInFlight(uint32_t taskId) {
    // Marks exactly the entries `buildBatch` just serialised, as long as no `addEvent` runs in
    // between, which holds inside `sendEvents`.
    for (auto& entry : pending_) {
        if (!entry.inFlight) {
            entry.inFlight = true;
            entry.taskId = taskId;
        }
    }
    outstanding_.insert(taskId);
}

void EventManager::onSendResult(uint32_t taskId, bool success) {
    outstanding_.erase(taskId);
    // Only this task's entries change; entries of other overlapping sends stay in flight. An
    // unknown id matches nothing.
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (!it->inFlight || it->taskId != taskId) {
            ++it;
        } else if (success) {
            it = pending_.erase(it);
        } else {
            // The entry goes back to waiting with its id cleared, so the next `sendEvents` puts it
            // into a new batch.
            it->inFlight = false;
            it->taskId = 0;
            ++it;
        }
    }
}

size_t EventManager::waitingCount() const noexcept {
    size_t waiting = 0;
    for (const auto& entry : pending_) {
        waiting += entry.inFlight ? 0 : 1;
    }
    return waiting;
}

void EventManager::dropWaiting() {
    for (auto it = pending_.begin(); it != pending_.end();) {
        // In-flight entries stay so their send result can still settle them.
        it = it->inFlight ? std::next(it) : pending_.erase(it);
    }
}

uint32_t EventManager::sendEvents(ThreadPool& pool) {
    // Checked first: with no host the waiting entries are discarded, not kept for a later host.
    if (eventHost_.empty()) {
        reportOff();
        dropWaiting();
        return 0;
    }
    // No task is made for an empty batch.
    if (waitingCount() == 0) {
        return 0;
    }
    const uint32_t taskId = pool.addTask(createSendTask());
    // A zero id is taken as no task added; the entries stay waiting for the next send point.
    if (taskId == 0) {
        QLOG_ASSERT("sendEvents", "event_task_id_ != 0");
        return 0;
    }
    markInFlight(taskId);
    return taskId;
}

bool EventManager::handleSendCompletion(const std::shared_ptr<ThreadPool::ITask>& task) {
    // The outstanding check runs before the cast, so tasks of other kinds or from before `reset`
    // return false and change nothing.
    if (!task || !isOutstandingSend(task->getId())) {
        return false;
    }
    const auto* send = dynamic_cast<const VelmoEventSendTask*>(task.get());
    if (send == nullptr) {
        return false;
    }
    const int status = send->getHttpResponse().status;
    QLOG_DEBUG("Received velmo event response: {}, {}, {}", task->getId(), status, send->maskedResponseBody());
    // Only status 200 counts as delivered; e.g. 204 or 500 puts the entries back to waiting.
    onSendResult(task->getId(), status == 200);
    return true;
}

uint32_t EventManager::queueFinalBatch(ThreadPool& pool) {
    const uint32_t taskId = sendEvents(pool);
    // Set even when nothing new was sent, so uploads already in flight are bounded too. It uses
    // steady_clock, not the injected `Clock`, so a test clock does not move it.
    deadline_->set(std::chrono::steady_clock::now() + VelmoEventSendTask::kTransferTimeout);
    return taskId;
}

}  // namespace quarn
