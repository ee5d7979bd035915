/*
 * Implements the session service as a state machine over `state_` and the single `Session` it may
 * hold. `handleMessage` routes each message to a `proc*` handler. Depending on the current state,
 * the handler either answers with an error and closes the socket, or runs a composite step.
 * Composite steps change state through `setState`, which broadcasts to `peers_`, and reach apps,
 * "clientcomm" and "speaker" through small sending helpers. Firmware requests carry a request id
 * that `sendRequestResult` answers. Notices to apps read the session id from `session_`, so the
 * session is reset only after they are sent.
 */
#include "session/SessionManagerImpl.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <utility>

#include "clientcomm/ClientCommunicatorMessages.h"
#include "framework/log/Log.h"
#include "queue/QueueMessages.h"
#include "session/SessionMessages.h"
#include "speaker/SpeakerMessages.h"

namespace quarn {

namespace {

constexpr const char* kServiceClientComm = "clientcomm";
constexpr const char* kServiceSpeaker = "speaker";
constexpr const char* kServiceQueue = "queue";

constexpr const char* kJsonSocketId = "socketId";
constexpr const char* kJsonPacket = "packet";
constexpr const char* kJsonCommand = "command";
constexpr const char* kJsonRequestId = "requestId";
constexpr const char* kJsonResultCode = "resultCode";
constexpr const char* kJsonSessionId = "sessionId";

// These are the error codes sent in `notifySessionError`: a command the current state does not
// allow, no session, and a session id that is not the current one.
constexpr int kErrorIllegalState = 1002;
constexpr int kErrorNoSession = 1101;
constexpr int kErrorSessionIdMismatch = 1102;

/// The socket id as the app link carries it: the same 32 bits as a signed number.
Json socketJson(uint32_t socketId) {
    // A socket id of 4294967295 goes out as -1, and `readSocketId` turns it back into 4294967295.
    return Json(static_cast<int32_t>(socketId));
}

uint32_t readSocketId(const Json& data) {
    return static_cast<uint32_t>(json::getInt(data, kJsonSocketId));
}

/// The credential as it may appear in a log line or a dump.
std::string masked(const std::string& credential) {
    // Every non-empty credential prints as the same three stars, so its length is hidden too; an
    // empty credential stays empty.
    return credential.empty() ? std::string() : std::string("***");
}

const char* boolText(bool value) noexcept {
    return value ? "true" : "false";
}

std::string drawSessionId() {
    // Each id is the decimal form of one 32-bit draw, so it has one to ten digits. Nothing here
    // checks it against earlier ids.
    std::random_device device("default");
    return std::to_string(static_cast<uint32_t>(device()));
}

}  // namespace

// ---- Session ---------------------------------------------------------------------------------------

Session::Session(AppInfo app) : sessionId_(drawSessionId()), app_(std::move(app)) {}

void Session::addSocket(uint32_t socketId) {
    // A socket appears at most once, so `removeSocket` erasing the first match removes it
    // completely.
    if (!hasSocket(socketId)) {
        socketIds_.push_back(socketId);
    }
}

void Session::removeSocket(uint32_t socketId) {
    auto it = std::find(socketIds_.begin(), socketIds_.end(), socketId);
    if (it != socketIds_.end()) {
        socketIds_.erase(it);
    }
}

bool Session::hasSocket(uint32_t socketId) const noexcept {
    return std::find(socketIds_.begin(), socketIds_.end(), socketId) != socketIds_.end();
}

// ---- SessionManager --------------------------------------------------------------------------------

std::shared_ptr<SessionManager> SessionManager::getInstance() {
    // The static holds only a weak reference. The instance lives while some caller keeps the
    // shared pointer, and the next call after the last release builds a fresh one with no session.
    // The mutex keeps two simultaneous first calls from building two instances.
    static std::mutex mutex;
    static std::weak_ptr<SessionManager> instance;
    std::lock_guard<std::mutex> lock(mutex);
    auto current = instance.lock();
    if (!current) {
        current = std::make_shared<SessionManagerImpl>();
        instance = current;
    }
    return current;
}

SessionManagerImpl::SessionManagerImpl() = default;

SessionManagerImpl::~SessionManagerImpl() = default;

const SessionManager::Config& SessionManagerImpl::getConfig() const {
    return config_;
}

void SessionManagerImpl::setConfig(const Config& /*config*/) {}

void SessionManagerImpl::finish() {
    Service::finish();
    // The state is assigned directly, not through `setState`, so stopping the service broadcasts
    // nothing; `session_` is left as it is.
    state_ = SessionState::IDLE;
}

const std::string& SessionManagerImpl::stateName() const noexcept {
    // `stateNames_` is indexed by the enum value, so it needs one name for each of the five
    // states, in enum order.
    return stateNames_[static_cast<std::size_t>(state_)];
}

void SessionManagerImpl::handleMessage(uint32_t id, const Json& data) {
    switch (id) {
        case kMsgSessionStartSession:
            procStartSession(data);
            break;
        case kMsgSessionEndSession:
            procEndSession(data);
            break;
        case kMsgSessionResumeSession:
            procResumeSession(data);
            break;
        case kMsgSessionGrantResources:
            procGrantResources(data);
            break;
        case kMsgSessionRevokeResources:
            procRevokeResources(data);
            break;
        case kMsgSessionLostConnection:
            procLostConnection(data);
            break;
        default:
            // An id outside the six session messages is only reported.
            QLOG_ASSERT("handleMessage", "0");
            break;
    }
}

// ---- handlers ---------------------------------------------------------------------------------------

void SessionManagerImpl::procStartSession(const Json& data) {
    const uint32_t socketId = readSocketId(data);
    const Json& packet = json::get(data, kJsonPacket);
    AppInfo app{json::getString(packet, "appId"), json::getString(packet, "appName"),
                json::getString(packet, "sessionCredential")};
    QLOG_INFO("{}: {}, aid={}, sc={}", socketId, "startSession", app.appId, masked(app.sessionCredential));
    // Only IDLE starts a session directly. In CASTING the credential decides between joining and
    // taking over; every other state refuses with an error and closes the socket.
    switch (state_) {
        case SessionState::IDLE:
            startNewSession(app, socketId);
            break;
        case SessionState::CASTING:
            // Credentials are compared as text, so two apps that both send an empty credential
            // join the same session.
            if (session_ && session_->getAppInfo().sessionCredential == app.sessionCredential) {
                joinSession(socketId);
            } else {
                switchSession(app, socketId);
            }
            break;
        case SessionState::STARTING:
        case SessionState::SWITCHING:
        case SessionState::CANCELING:
            QLOG_WARN("Illegal State: {}", stateName());
            notifyErrorAndClose(socketId, "startSession", kErrorIllegalState, true);
            break;
    }
}

void SessionManagerImpl::procEndSession(const Json& data) {
    const uint32_t socketId = readSocketId(data);
    const Json& packet = json::get(data, kJsonPacket);
    const std::string sessionId = json::getString(packet, kJsonSessionId);
    const bool stopCasting = json::getBool(packet, "stopCasting");
    QLOG_INFO("{}: {}, sid={}, stop={}", socketId, "endSession", sessionId, boolText(stopCasting));
    switch (state_) {
        case SessionState::IDLE:
            QLOG_WARN("No Session");
            notifyErrorAndClose(socketId, "endSession", kErrorNoSession, true);
            break;
        case SessionState::STARTING:
            // Only the app that is starting may give its start up.
            if (session_ && session_->hasSocket(socketId)) {
                abortStartingSession(socketId);
            } else {
                QLOG_WARN("Illegal State: {}", stateName());
                notifyErrorAndClose(socketId, "endSession", kErrorIllegalState, true);
            }
            break;
        case SessionState::CASTING:
            // Ending a casting session needs its current id. With `stopCasting` the session ends
            // for every app and the resources are given back; otherwise only this app leaves and
            // is told its session is suspended.
            if (!session_ || session_->getSessionId() != sessionId) {
                QLOG_WARN("Invalid SessionId: {} != {}(current)", sessionId, currentSessionId());
                notifyErrorAndClose(socketId, "endSession", kErrorSessionIdMismatch, true);
            } else if (stopCasting) {
                // A non-zero requester makes `cancelCasting` skip the request result, which only a
                // firmware revoke needs.
                cancelCasting(socketId, 0);
            } else {
                leaveSession(socketId);
            }
            break;
        case SessionState::SWITCHING:
            QLOG_ASSERT("procEndSession", "0");
            break;
        case SessionState::CANCELING:
            QLOG_WARN("Illegal State: {}", stateName());
            notifyErrorAndClose(socketId, "endSession", kErrorIllegalState, true);
            break;
    }
}

void SessionManagerImpl::procResumeSession(const Json& data) {
    const uint32_t socketId = readSocketId(data);
    const std::string sessionId = json::getString(json::get(data, kJsonPacket), kJsonSessionId);
    QLOG_INFO("{}: {}, sid={}", socketId, "resumeSession", sessionId);
    switch (state_) {
        case SessionState::IDLE:
            QLOG_WARN("No Session: {}", stateName());
            notifyErrorAndClose(socketId, "resumeSession", kErrorNoSession, true);
            break;
        case SessionState::CASTING:
            if (!session_ || session_->getSessionId() != sessionId) {
                QLOG_WARN("Invalid SessionId: {} != {}(current)", sessionId, currentSessionId());
                notifyErrorAndClose(socketId, "resumeSession", kErrorSessionIdMismatch, true);
            } else {
                // The resumed socket is added to the session's sockets, and "queue" and "speaker"
                // send it their status again.
                session_->addSocket(socketId);
                notifyResumed(socketId, sessionId);
                requestStatusNotification({kServiceQueue, kServiceSpeaker}, socketId);
            }
            break;
        case SessionState::STARTING:
        case SessionState::SWITCHING:
        case SessionState::CANCELING:
            QLOG_WARN("Illegal State: {}", stateName());
            notifyErrorAndClose(socketId, "resumeSession", kErrorIllegalState, true);
            break;
    }
}

void SessionManagerImpl::procGrantResources(const Json& data) {
    const int64_t requestId = json::getInt(json::get(data, kJsonPacket), kJsonRequestId);
    QLOG_INFO("{}, {}", "grantResources", requestId);
    // The grant is acknowledged with result 0 before the state is checked, so even a grant that is
    // then logged as illegal is answered as accepted.
    sendRequestResult(requestId, 0);  // in every state
    switch (state_) {
        case SessionState::STARTING:
            beginCasting();
            break;
        case SessionState::CANCELING:
            // The app gave up while the grant was pending, so the granted resources are handed
            // back and the service returns to IDLE.
            releaseResources();
            break;
        case SessionState::SWITCHING:
            QLOG_ASSERT("procGrantResources", "0");
            break;
        case SessionState::IDLE:
        case SessionState::CASTING:
            QLOG_WARN("Illegal State: {}", stateName());
            break;
    }
}

void SessionManagerImpl::procRevokeResources(const Json& data) {
    const int64_t requestId = json::getInt(json::get(data, kJsonPacket), kJsonRequestId);
    QLOG_INFO("{}, {}", "revokeResources", requestId);
    switch (state_) {
        case SessionState::STARTING:
            // The firmware refused the resources: the start fails.
            failStartingSession(requestId);
            break;
        case SessionState::CASTING:
            // Requester 0 marks the cancel as the firmware's, so `cancelCasting` answers
            // `requestId` with 0 once the session is gone.
            cancelCasting(0, requestId);
            break;
        case SessionState::CANCELING:
            // The firmware refused a start that its app has given up already.
            endCancelledStart(requestId);
            break;
        case SessionState::SWITCHING:
            QLOG_ASSERT("procRevokeResources", "0");
            break;
        case SessionState::IDLE:
            QLOG_WARN("Illegal State: {}", stateName());
            // Only IDLE answers a revoke with an error code; STARTING, CASTING and CANCELING
            // answer 0 through their steps.
            sendRequestResult(requestId, kErrorIllegalState);
            break;
    }
}

void SessionManagerImpl::procLostConnection(const Json& data) {
    const uint32_t socketId = readSocketId(data);
    QLOG_INFO("{}: {}", socketId, "lostConnection");
    switch (state_) {
        case SessionState::STARTING:
            // The starting app is gone: the later grant must not cast to it.
            if (session_ && session_->hasSocket(socketId)) {
                setState(SessionState::CANCELING, AppInfo{});
                session_.reset();
            }
            break;
        case SessionState::CASTING:
            if (session_) {
                // Losing a socket never ends a casting session, even when it was the last socket;
                // the session stays for a later resume.
                session_->removeSocket(socketId);
            }
            break;
        case SessionState::CANCELING:
            // CANCELING is set again, which broadcasts it once more, and any session is dropped
            // while the firmware's answer is still awaited.
            setState(SessionState::CANCELING, AppInfo{});
            session_.reset();
            break;
        case SessionState::IDLE:
        case SessionState::SWITCHING:
            break;
    }
}

// ---- composite steps ----------------------------------------------------------------------------------

void SessionManagerImpl::startNewSession(const AppInfo& app, uint32_t socketId) {
    // STARTING is broadcast with the app's info before the session exists. The service then waits
    // for the grant or revoke, with no timer.
    setState(SessionState::STARTING, app);
    session_ = std::make_unique<Session>(app);
    session_->addSocket(socketId);
    requestResources();
}

void SessionManagerImpl::joinSession(uint32_t socketId) {
    if (session_) {
        session_->addSocket(socketId);
    }
    // The joining socket is admitted and told `joined` true; then "queue" and "speaker" send it
    // their current status.
    notifyStarted(socketId, true);
    requestStatusNotification({kServiceQueue, kServiceSpeaker}, socketId);
}

void SessionManagerImpl::switchSession(const AppInfo& app, uint32_t socketId) {
    setState(SessionState::SWITCHING, app);
    // The queue is reset, and every app of the old session is told its session ended (not
    // suspended) and closed. `session_` still holds the old session at this point, so the notices
    // carry its id.
    sendMessage(kServiceQueue, kMsgQueueReset, Json());
    if (session_) {
        const std::vector<uint32_t> old = session_->getSocketIds();
        for (uint32_t socket : old) {
            notifyEndedAndClose(socket, false);
        }
    }
    // No resources are requested: the switch goes from CASTING to SWITCHING and straight back to
    // CASTING.
    session_ = std::make_unique<Session>(app);
    session_->addSocket(socketId);
    // CASTING before the app hears that its session started: what the app
    // sends next reaches "queue" and "playback" behind it.
    setState(SessionState::CASTING, app);
    notifyStarted(socketId, false);
}

void SessionManagerImpl::beginCasting() {
    if (!session_ || session_->getSocketIds().empty()) {
        QLOG_ASSERT("beginCasting", "session_ && !session_->getSocketIds().empty()");
        return;
    }
    // The starter is the first socket, because in STARTING only `startNewSession` adds sockets;
    // joins and resumes need CASTING.
    const uint32_t socketId = session_->getSocketIds().front();
    // CASTING before the app hears that its session started: what the app
    // sends next reaches "queue" and "playback" behind it.
    setState(SessionState::CASTING, session_->getAppInfo());
    notifyStarted(socketId, false);
    // Unlike a join or a resume, only "speaker" is asked for status here.
    requestStatusNotification({kServiceSpeaker}, socketId);
}

void SessionManagerImpl::leaveSession(uint32_t socketId) {
    // The session stays CASTING with its other sockets, or with none.
    if (session_) {
        session_->removeSocket(socketId);
    }
    notifyEndedAndClose(socketId, true);
}

void SessionManagerImpl::abortStartingSession(uint32_t socketId) {
    setState(SessionState::CANCELING, AppInfo{});
    admit(socketId);  // never admitted: "notifySessionEnded" would not pass otherwise
    notifyEndedAndClose(socketId, false);
    // The reset comes after the notice, which reads the session id through `currentSessionId`.
    session_.reset();
}

void SessionManagerImpl::cancelCasting(uint32_t requestingSocketId, int64_t requestId) {
    // Order matters here. Every app is told with the current session id before `session_` is
    // reset, and the resources are released before IDLE is broadcast.
    sendMessage(kServiceQueue, kMsgQueueReset, Json());
    if (session_) {
        const std::vector<uint32_t> sockets = session_->getSocketIds();
        for (uint32_t socket : sockets) {
            notifyEndedAndClose(socket, false);
        }
    }
    session_.reset();
    sendMessage(kServiceSpeaker, kMsgSpeakerReleaseResources, Json{{kJsonCommand, "releaseResources"}});
    setState(SessionState::IDLE, AppInfo{});
    // Only a cancel started by the firmware (requester 0) answers its request id; an app's
    // `stopCasting` has none to answer.
    if (requestingSocketId == 0) {
        sendRequestResult(requestId, 0);
    }
}

void SessionManagerImpl::failStartingSession(int64_t requestId) {
    // The starter gets a startSession error with the illegal-state code and is closed; the revoke
    // is then acknowledged with 0.
    if (session_ && !session_->getSocketIds().empty()) {
        notifyErrorAndClose(session_->getSocketIds().front(), "startSession", kErrorIllegalState, true);
    }
    session_.reset();
    setState(SessionState::IDLE, AppInfo{});
    sendRequestResult(requestId, 0);
}

void SessionManagerImpl::endCancelledStart(int64_t requestId) {
    // The app has been told and closed, and nothing was granted: no release.
    session_.reset();
    setState(SessionState::IDLE, AppInfo{});
    sendRequestResult(requestId, 0);
}

// ---- sending ----------------------------------------------------------------------------------------

void SessionManagerImpl::admit(uint32_t socketId) {
    // Admitting a socket means lifting its restriction ("enable" false). `notifyStarted` and
    // `notifyResumed` admit before sending, so their notice can pass.
    sendMessage(kServiceClientComm, kMsgClientCommSocketRestriction,
                Json{{kJsonSocketId, socketJson(socketId)}, {"enable", false}});
}

void SessionManagerImpl::close(uint32_t socketId) {
    sendMessage(kServiceClientComm, kMsgClientCommCloseSocket, Json{{kJsonSocketId, socketJson(socketId)}});
}

void SessionManagerImpl::sendToApp(uint32_t socketId, Json packet) {
    sendMessage(kServiceClientComm, kMsgCommonSendPacket,
                Json{{kJsonSocketId, socketJson(socketId)}, {kJsonPacket, std::move(packet)}});
}

const std::string& SessionManagerImpl::currentSessionId() const noexcept {
    // When no session is held this returns an empty string, so log lines and notices still have an
    // id to print.
    static const std::string kNone;
    return session_ ? session_->getSessionId() : kNone;
}

void SessionManagerImpl::notifyStarted(uint32_t socketId, bool joined) {
    admit(socketId);
    const std::string& sessionId = currentSessionId();
    sendToApp(socketId, Json{{kJsonCommand, "notifySessionStarted"}, {kJsonSessionId, sessionId}, {"joined", joined}});
    QLOG_INFO("{}: {}, sid={}, join={}", socketId, "notifySessionStarted", sessionId, boolText(joined));
}

void SessionManagerImpl::notifyResumed(uint32_t socketId, const std::string& sessionId) {
    admit(socketId);
    sendToApp(socketId, Json{{kJsonCommand, "notifySessionResumed"}, {kJsonSessionId, sessionId}});
    QLOG_INFO("{}: {}, sid={}", socketId, "notifySessionResumed", sessionId);
}

void SessionManagerImpl::notifyEndedAndClose(uint32_t socketId, bool suspended) {
    const std::string& sessionId = currentSessionId();
    sendToApp(socketId,
              Json{{kJsonCommand, "notifySessionEnded"}, {kJsonSessionId, sessionId}, {"suspended", suspended}});
    close(socketId);
    QLOG_INFO("{}: {}, sid={}, sus={}", socketId, "notifySessionEnded", sessionId, boolText(suspended));
}

void SessionManagerImpl::notifyErrorAndClose(uint32_t socketId, const std::string& requestedCommand, int errorCode,
                                             bool close) {
    sendToApp(
        socketId,
        Json{{kJsonCommand, "notifySessionError"}, {"requestedCommand", requestedCommand}, {"errorCode", errorCode}});
    // The parameter `close` hides the member function, which is why the call is written
    // `this->close`.
    if (close) {
        this->close(socketId);
    }
    QLOG_INFO("{}: {}, com={}, err={}", socketId, "notifySessionError", requestedCommand, errorCode);
}

void SessionManagerImpl::sendRequestResult(int64_t requestId, int resultCode) {
    // Results of firmware requests go to "speaker" as a packet with the request id and the code,
    // where 0 means accepted.
    sendMessage(
        kServiceSpeaker, kMsgCommonSendPacket,
        Json{{kJsonPacket,
              {{kJsonCommand, "notifyRequestResult"}, {kJsonRequestId, requestId}, {kJsonResultCode, resultCode}}}});
}

void SessionManagerImpl::requestResources() {
    sendMessage(kServiceSpeaker, kMsgSpeakerRequestResources, Json{{kJsonCommand, "requestResources"}});
}

void SessionManagerImpl::releaseResources() {
    sendMessage(kServiceSpeaker, kMsgSpeakerReleaseResources, Json{{kJsonCommand, "releaseResources"}});
    // Only the CANCELING grant path calls this, and IDLE follows the release.
    setState(SessionState::IDLE, AppInfo{});
}

void SessionManagerImpl::requestStatusNotification(const std::vector<std::string>& targets, uint32_t socketId) {
    for (const auto& target : targets) {
        sendMessage(target, kMsgCommonRequestStatusNotification, Json{{kJsonSocketId, socketJson(socketId)}});
    }
}

void SessionManagerImpl::setState(SessionState state, const AppInfo& app) {
    // The old name is logged before `state_` changes. Every call broadcasts, even when the state
    // stays the same.
    QLOG_INFO("state: {} -> {}", stateName(), stateNames_[static_cast<std::size_t>(state)]);
    state_ = state;
    Json broadcast{{kJsonCommand, "notifySessionState"}, {"state", static_cast<int32_t>(state)}};
    // The app's info is sent only when the app id is non-empty. The IDLE and CANCELING calls pass
    // an empty `AppInfo`, so their broadcasts carry none.
    if (!app.appId.empty()) {
        broadcast["appInfo"] =
            Json{{"appId", app.appId}, {"appName", app.appName}, {"sessionCredential", app.sessionCredential}};
    }
    sendMessage(peers_, kMsgCommonNotifySessionState, broadcast);
}

// ---- status -----------------------------------------------------------------------------------------

std::string SessionManagerImpl::dump(const std::string& target) {
    // Only an empty target or "state" gives output; any other target gets an empty string.
    if (!target.empty() && target != "state") {
        return std::string();
    }
    if (!session_) {
        return "no session...";
    }
    std::string out;
    out += "sessionId  : " + session_->getSessionId() + "\n";
    out += "app_id     : " + session_->getAppInfo().appId + "\n";
    out += "app_name   : " + session_->getAppInfo().appName + "\n";
    // The credential is masked in the dump just as in the log.
    out += "credential : " + masked(session_->getAppInfo().sessionCredential) + "\n";
    const auto& sockets = session_->getSocketIds();
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        out += "socketId[" + std::to_string(i) + "]: " + std::to_string(sockets[i]) + "\n";
    }
    return out;
}

}  // namespace quarn
