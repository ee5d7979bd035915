/*
 * Runs the queue service as a state machine over two windows: `active_`, the window that has been
 * confirmed, and `loading_`, the window a loader is filling. Loads, refreshes, mode changes,
 * selections and moves build a successor window and give it to the current loader. The loader's
 * callbacks reach the service through a relay and are posted back as messages, so their effects go
 * through `handleMessage`. Steps and media events that arrive during a load are deferred and
 * replayed once the window is loaded. Each media handed to playback carries `media_seq_no_`, and
 * playback reports tagged with an older number are dropped.
 */
#include "queue/QueueManagerImpl.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "framework/log/Log.h"
#include "playback/PlaybackMessages.h"
#include "queue/QueueMessages.h"
#include "speaker/SpeakerMessages.h"
#include "util/httpclient/HttpClient.h"
#include "util/json/Secret.h"

namespace quarn {

namespace {

// Target services of `sendMessage`: client packets go through "clientcomm", requests without a
// client socket are answered through "speaker", and media goes to "playback".
constexpr const char* kServiceClientComm = "clientcomm";
constexpr const char* kServiceSpeaker = "speaker";
constexpr const char* kServicePlayback = "playback";

constexpr const char* kJsonSocketId = "socketId";
constexpr const char* kJsonExceptionSocket = "exception_socket";
constexpr const char* kJsonPacket = "packet";
constexpr const char* kJsonCommand = "command";
constexpr const char* kJsonRequestId = "requestId";
constexpr const char* kJsonResultCode = "resultCode";
constexpr const char* kJsonMediaSeqNo = "mediaSeqNo";
constexpr const char* kJsonHasNextMedia = "hasNextMedia";
constexpr const char* kJsonMediaInfo = "mediaInfo";
constexpr const char* kJsonQueueInfo = "queueInfo";
constexpr const char* kJsonQueueId = "queueId";
constexpr const char* kJsonRepeatMode = "repeatMode";
constexpr const char* kJsonShuffled = "shuffled";
constexpr const char* kJsonShuffle = "shuffle";
constexpr const char* kJsonMaxBeforeSize = "maxBeforeSize";
constexpr const char* kJsonMaxAfterSize = "maxAfterSize";
constexpr const char* kJsonQueueServerInfo = "queueServerInfo";
constexpr const char* kJsonContentServerInfo = "contentServerInfo";
constexpr const char* kJsonCurrentMediaInfo = "currentMediaInfo";
constexpr const char* kJsonCustomData = "customData";
constexpr const char* kJsonPosition = "position";
constexpr const char* kJsonAutoplay = "autoplay";
constexpr const char* kJsonQueueRequestId = "queueRequestId";
constexpr const char* kJsonMediaInfos = "mediaInfos";
constexpr const char* kJsonHasBegin = "hasBegin";
constexpr const char* kJsonHasEnd = "hasEnd";
constexpr const char* kJsonState = "state";
constexpr const char* kJsonAppInfo = "appInfo";
constexpr const char* kJsonAppId = "appId";
constexpr const char* kJsonReason = "reason";
constexpr const char* kJsonRecoveryAction = "recovery_action";
constexpr const char* kJsonStatusCode = "status_code";
constexpr const char* kJsonResponseMessage = "response_message";
constexpr const char* kJsonIsNextMedia = "isNextMedia";

// Answers of the debug console when there is no window or no loader to report on.
constexpr const char* kNoInstance = "Acquisition failed. Because there is no instance \n";
constexpr const char* kNotLoaded = "Invalid State...Not load queue.";

// The values of "state" in the session-state notice, as `procNotifySessionState` compares them.
constexpr int32_t kSessionIdle = 0;
constexpr int32_t kSessionStarting = 1;
constexpr int32_t kSessionCasting = 2;
constexpr int32_t kSessionSwitching = 3;

// "errorCode" values of notifyQueueServerError: 1012 when the failed request has an HTTP status,
// 1011 when the status is 0.
constexpr int kErrorQueueServer = 1012;
constexpr int kErrorQueueServerUnreachable = 1011;

using QueueState = QueueManagerImpl::QueueState;

int32_t stateNumber(QueueState state) noexcept {
    return static_cast<int32_t>(state);
}

// Any mode other than the two known ones is reported as "OFF".
const char* repeatText(int32_t mode) noexcept {
    switch (mode) {
        case QueueWindow::kRepeatAll:
            return "ALL";
        case QueueWindow::kRepeatOne:
            return "ONE";
        default:
            return "OFF";
    }
}

// Only the exact upper-case texts are recognised; "all", an empty text or a missing key all give
// repeat off.
int32_t parseRepeatMode(const std::string& text) noexcept {
    if (text == "ALL") {
        return QueueWindow::kRepeatAll;
    }
    if (text == "ONE") {
        return QueueWindow::kRepeatOne;
    }
    return QueueWindow::kRepeatOff;
}

/// A window size of the load: absent 20, no number 0, else at most 20 (a
/// negative number, as unsigned, is above it).
uint32_t readWindowSize(const Json& queueInfo, const char* key) noexcept {
    const Json& value = json::get(queueInfo, key);
    if (value.is_null()) {
        return QueueManagerImpl::kMaxWindowSize;
    }
    if (!value.is_number()) {
        return 0;
    }
    const int64_t number = json::toInt(value);
    // Worked values: 7 gives 7, 35 gives 20 and -5 gives 20; only a non-number, such as the text
    // "7", gives 0.
    if (number < 0 || number > static_cast<int64_t>(QueueManagerImpl::kMaxWindowSize)) {
        return QueueManagerImpl::kMaxWindowSize;
    }
    return static_cast<uint32_t>(number);
}

// Non-string elements are dropped silently: ["a", 1, "b"] gives {"a", "b"}.
std::vector<std::string> textArray(const Json& value) {
    std::vector<std::string> out;
    if (value.is_array()) {
        for (const auto& element : value) {
            if (element.is_string()) {
                out.push_back(element.get<std::string>());
            }
        }
    }
    return out;
}

// Logs show only whether a secret is set: an empty value stays empty and any other value becomes
// the mask.
std::string masked(const std::string& secretValue) {
    return secretValue.empty() ? std::string() : std::string(secret::kMask);
}

// The "queueInfo" object of notifyQueueChanged and notifyQueueItemsChanged, with the repeat mode
// as text.
Json queueInfoOf(const QueueWindow& window) {
    return Json{{kJsonQueueId, window.getQueueId()},
                {kJsonRepeatMode, repeatText(window.getRepeatMode())},
                {kJsonShuffled, window.isShuffled()},
                {kJsonMaxBeforeSize, window.getMaxBeforeSize()},
                {kJsonMaxAfterSize, window.getMaxAfterSize()}};
}

// Previous and next are the deferred messages that carry a request to answer; deferred media-ended
// and next-media notices are never answered.
bool isStep(uint32_t id) noexcept {
    return id == kMsgQueuePrevious || id == kMsgQueueNext;
}

}  // namespace

// ---- instance, life cycle -----------------------------------------------------------------------------

std::shared_ptr<QueueManager> QueueManager::getInstance() {
    // The weak pointer lets the instance die once its last owner releases it; the mutex makes
    // concurrent calls share the instance created by whichever call comes first.
    static std::mutex mutex;
    static std::weak_ptr<QueueManager> instance;
    std::lock_guard<std::mutex> lock(mutex);
    auto current = instance.lock();
    if (!current) {
        current = std::make_shared<QueueManagerImpl>();
        instance = current;
    }
    return current;
}

/// The delegate that the loaders and windows hold: forwards to the service
/// while it exists. A loader's worker thus holds a strong reference to this
/// object alone, so the service (and with it its loaders) is never released
/// on a loader's worker. No lock is held while a call is forwarded; `detach`
/// waits for the calls in flight.
class QueueManagerImpl::CallbackRelay : public QueueWindowLoader::Delegate, public QueueWindow::Delegate {
public:
    // `owner_` is a plain pointer; it stays valid because the service's destructor calls `detach`
    // before any of its members are destroyed.
    explicit CallbackRelay(QueueManagerImpl* owner) : owner_(owner) {}

    /// No call is forwarded once this returns.
    void detach() {
        // Clearing the owner under the lock stops new calls from starting; the wait then lasts
        // until every forwarded call already in progress has decremented `calls_`.
        std::unique_lock<std::mutex> lock(mutex_);
        owner_ = nullptr;
        idle_.wait(lock, [this] { return calls_ == 0; });
    }

    void onRequestQueueItems(const std::shared_ptr<QueueWindow>& window) override {
        forward([&](QueueManagerImpl& owner) { owner.onRequestQueueItems(window); });
    }
    void onLoaded(const std::shared_ptr<QueueWindow>& window) override {
        forward([&](QueueManagerImpl& owner) { owner.onLoaded(window); });
    }
    void onQueueItemsChanged(int32_t reason) override {
        forward([&](QueueManagerImpl& owner) { owner.onQueueItemsChanged(reason); });
    }
    void onServerError(int32_t recoveryAction, const HttpResponse& response) override {
        forward([&](QueueManagerImpl& owner) { owner.onServerError(recoveryAction, response); });
    }
    void onActiveItemNotFound() override {
        forward([](QueueManagerImpl& owner) { owner.onActiveItemNotFound(); });
    }
    void onActiveTrackExecuted() override {
        forward([](QueueManagerImpl& owner) { owner.onActiveTrackExecuted(); });
    }

private:
    template <typename Call>
    void forward(const Call& call) {
        // The pointer is copied and `calls_` raised under the lock, then the call runs without the
        // lock, so a long callback does not hold back other forwards or `detach`'s own check.
        QueueManagerImpl* owner = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (owner_ == nullptr) {
                return;
            }
            owner = owner_;
            ++calls_;
        }
        // An exception is logged rather than passed on, so `calls_` is always decremented below
        // and `detach` never waits on a call that has unwound.
        try {
            call(*owner);
        } catch (const std::exception& e) {
            QLOG_ERROR("queue callback failed: {}", e.what());
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Waiters are woken only when the last call in progress ends, which is the single
        // condition `detach` waits for.
        if (--calls_ == 0) {
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    QueueManagerImpl* owner_;  // guarded by mutex_
    int calls_ = 0;            // guarded by mutex_
};

// The current and the default loader start as the same object, so a load before any session state
// is served by the default loader.
QueueManagerImpl::QueueManagerImpl()
    : current_queue_loader_(std::make_shared<QueueWindowLoader>()),
      default_loader_(current_queue_loader_),
      relay_(std::make_shared<CallbackRelay>(this)) {}

QueueManagerImpl::~QueueManagerImpl() {
    // Detaching first stops loader workers from calling into the members that are destroyed after
    // this body.
    relay_->detach();
}

const QueueManager::Config& QueueManagerImpl::getConfig() const {
    return config_;
}

void QueueManagerImpl::setConfig(const Config& config) {
    config_ = config;
}

void QueueManagerImpl::registerQueueWindowLoader(const std::string& name, std::shared_ptr<QueueWindowLoader> loader) {
    if (!loader) {
        // A null loader is flagged and ignored, so the map never holds a null entry.
        QLOG_ASSERT("registerQueueWindowLoader", "loader");
        return;
    }
    // The relay and the certificate setting are applied when the loader is registered, so a later
    // `setConfig` does not reach loaders registered earlier.
    loader->setDelegate(relay_);
    loader->setVerifyCertificate(!config_.disableWebSecurity_);
    // `emplace` leaves an existing entry untouched, so a second registration under the same name
    // is dropped along with its loader.
    loaders_.emplace(name, std::move(loader));
}

void QueueManagerImpl::start() {
    QLOG_TRACE("## QueueManager Config ##");
    QLOG_DEBUG(" disable-web-security : {}", config_.disableWebSecurity_);
    // The default loader receives its delegate and certificate setting at start rather than at
    // construction, so a `setConfig` made before start still applies to it.
    default_loader_->setDelegate(relay_);
    default_loader_->setVerifyCertificate(!config_.disableWebSecurity_);
    Service::start();
}

void QueueManagerImpl::finish() {
    // The base service is stopped first and the queue state cleared afterwards.
    Service::finish();
    default_loader_->clear();
    for (auto& entry : loaders_) {
        entry.second->clear();
    }
    // The held request and the deferred messages go unanswered: once the
    // service runs again their socket ids may name other connections.
    load_request_message_ = Json();
    pending_messages_.clear();
    replay_media_item_.reset();
    replay_next_item_.reset();
    replay_implicit_ = false;
    items_socket_id_ = 0;
    active_.reset();
    loading_.reset();
    // The state becomes IDLE without going through `resetQueue`, so playback is sent no reset
    // here.
    setState(QueueState::IDLE);
    // Kept-alive connections are closed so the next run opens fresh ones.
    HttpClient::globalCloseAllKeepalive();
}

void QueueManagerImpl::setState(QueueState state) {
    QLOG_INFO(" state {}->{}", stateNumber(state_), stateNumber(state));
    state_ = state;
}

// ---- dispatch ------------------------------------------------------------------------------------------

void QueueManagerImpl::handleMessage(uint32_t id, const Json& data) {
    switch (id) {
        // Accepted and deliberately ignored, unlike unknown ids, which are logged as errors.
        case kMsgQueueLoadMedia:
            break;
        case kMsgQueueLoadLocalQueue:
        case kMsgQueueLoadCloudQueue:
            loadQueueWindow(data);
            break;
        case kMsgQueueRespondQueueItems:
            procRespondQueueItems(data);
            break;
        case kMsgQueuePrevious:
            procPrevious(data);
            break;
        case kMsgQueueNext:
            procNext(data);
            break;
        case kMsgQueueSelectQueueItem:
            procSelectQueueItem(data);
            break;
        case kMsgQueueRefreshQueue:
            procRefreshQueue(data);
            break;
        case kMsgQueueSetRepeatMode:
            procSetRepeatMode(data);
            break;
        case kMsgQueueSetShuffle:
            procSetShuffle(data);
            break;
        case kMsgQueueUpdateServerInfo:
            procUpdateServerInfo(data);
            break;
        case kMsgQueueReset:
            procReset(data);
            break;
        case kMsgQueueNotifyMediaEnded:
            procNotifyMediaEnded(data);
            break;
        case kMsgQueueRequestNextMedia:
            procRequestNextMedia(data);
            break;
        case kMsgQueueNotifyTokenExpired:
            procNotifyTokenExpired(data);
            break;
        case kMsgQueueNotifyLoaded:
            procNotifyLoaded(data);
            break;
        case kMsgQueueNotifyServerError:
            procNotifyServerError(data);
            break;
        case kMsgQueueNotifyQueueItemsChanged:
            procNotifyQueueItemsChanged(data);
            break;
        case kMsgCommonNotifySessionState:
            procNotifySessionState(data);
            break;
        case kMsgCommonRequestStatusNotification:
            procRequestStatusNotification(data);
            break;
        default:
            QLOG_ERROR("handleMessage command:{}", id);
            break;
    }
}

// ---- session, status, reset ----------------------------------------------------------------------------

void QueueManagerImpl::procNotifySessionState(const Json& data) {
    const Json& state = json::get(data, kJsonState);
    // A state that is not a number is flagged and then read through `json::toInt` anyway.
    if (!state.is_number()) {
        QLOG_ASSERT("procNotifySessionState", "CHK_PARAM(data, kJsonState, number)");
    }
    const auto session = static_cast<int32_t>(json::toInt(state));
    if (session == kSessionIdle || session == kSessionStarting || session == kSessionSwitching) {
        // The session ended, or another one begins: none of the previous
        // session's requests and server information reach the next one,
        // whichever loader served it. These states are broadcast before the
        // new session's app hears that it started; the casting state comes
        // after that, possibly behind the app's first load, which must go on.
        default_loader_->forgetSession();
        for (auto& entry : loaders_) {
            entry.second->forgetSession();
        }
    }
    // IDLE drops the session's loader, so the next load falls back to the default loader at its
    // start.
    if (session == kSessionIdle) {
        app_id_.clear();
        current_queue_loader_.reset();
    } else if (session == kSessionCasting) {
        const Json& appId = json::get(json::get(data, kJsonAppInfo), kJsonAppId);
        if (!appId.is_string()) {
            QLOG_ASSERT("procNotifySessionState", "CHK_PARAM(data[kJsonAppInfo], kJsonAppId, string)");
        }
        app_id_ = json::toString(appId);
        // The loader registered for the app id, or the default loader when the id has none.
        current_queue_loader_ = findQueueWindowLoader(app_id_);
    }
}

std::shared_ptr<QueueWindowLoader> QueueManagerImpl::findQueueWindowLoader(const std::string& appId) const {
    auto found = loaders_.find(appId);
    return found != loaders_.end() ? found->second : default_loader_;
}

void QueueManagerImpl::procRequestStatusNotification(const Json& data) {
    // Each state reports the window the apps currently see: the one being loaded in LOADING, the
    // confirmed one otherwise. The request then goes on to playback in every state.
    switch (state_) {
        case QueueState::IDLE:
            QLOG_WARN("State=IDLE. Not send NotifyQueueChanged.");
            break;
        case QueueState::LOADING:
            if (loading_) {
                notifyQueueChanged(loading_, 0);
            }
            break;
        case QueueState::LOADED:
        case QueueState::MOVING:
        case QueueState::LOADING_ADDITIONAL:
            if (active_) {
                notifyQueueChanged(active_, 0);
            }
            break;
        default:
            QLOG_ERROR("Illegal State={}", stateNumber(state_));
            break;
    }
    sendMessage(kServicePlayback, kMsgCommonRequestStatusNotification, data);
}

void QueueManagerImpl::procReset(const Json& /*data*/) {
    resetQueue();
    setState(QueueState::IDLE);
    HttpClient::globalCloseAllKeepalive();
}

void QueueManagerImpl::resetQueue() {
    // Playback is reset before anything else. The held request is answered as superseded only when
    // a window is being loaded, and the token and executed-item flags are cleared. The state is
    // left to the callers to set.
    sendMessage(kServicePlayback, kMsgPlaybackReset, Json());
    if (current_queue_loader_) {
        current_queue_loader_->clear();
    }
    if (loading_ && !load_request_message_.is_null()) {
        sendRequestResult(load_request_message_, kResultSuperseded);
    }
    load_request_message_ = Json();
    cancelPendingMessages();
    active_.reset();
    loading_.reset();
    queue_token_expired_ = false;
    playback_token_expired_ = false;
    expired_is_next_media_ = false;
    executed_item_ = false;
    next_media_item_.reset();
}

// ---- loading -------------------------------------------------------------------------------------------

ServerInfo QueueManagerImpl::parseServerInfo(const Json& packet) const {
    // Each lookup tolerates missing levels, so an absent branch leaves its fields empty.
    const Json& qs = json::get(packet, kJsonQueueServerInfo);
    const Json& cs = json::get(packet, kJsonContentServerInfo);
    const Json& auth = json::get(qs, "authInfo");
    const Json& oauth = json::get(auth, "oauthServerInfo");
    const Json& oauthAuth = json::get(oauth, "authInfo");
    const Json& oauthParameters = json::get(oauthAuth, "oauthParameters");

    ServerInfo info;
    info.server_url_ = json::getString(qs, "serverUrl");
    // The content server URL is set only when the key is present, so an absent key leaves the
    // field at its default instead of setting an empty text.
    if (!json::get(cs, "serverUrl").is_null()) {
        info.content_server_url_ = json::getString(cs, "serverUrl");
    }
    info.header_auth_ = json::getString(auth, "headerAuth");
    info.oauth_server_url_ = json::getString(oauth, "serverUrl");
    info.oauth_header_auth_ = json::getString(oauthAuth, "headerAuth");
    info.oauth_access_token_ = json::getString(oauthParameters, "accessToken");
    info.oauth_refresh_token_ = json::getString(oauthParameters, "refreshToken");
    info.oauth_http_header_fields_ = textArray(json::get(oauth, "httpHeaderFields"));
    info.http_header_fields_ = textArray(json::get(qs, "httpHeaderFields"));
    const Json& contentAuth = json::get(cs, "authInfo");
    info.content_header_auth_ = json::getString(contentAuth, "headerAuth");
    info.content_access_token_ = json::getString(
        json::get(json::get(json::get(contentAuth, "oauthServerInfo"), "authInfo"), "oauthParameters"), "accessToken");
    info.content_http_header_fields_ = textArray(json::get(cs, "httpHeaderFields"));

    QLOG_TRACE("server_url:{}", info.server_url_);
    // Secrets are logged only as the mask, and header lines go through `secret::maskHeaderLine`.
    QLOG_TRACE("header_auth_:{}", masked(info.header_auth_));
    QLOG_TRACE("oauth_server_url_:{}", info.oauth_server_url_);
    QLOG_TRACE("oauth_header_auth_:{}", masked(info.oauth_header_auth_));
    QLOG_TRACE("oauth_access_token_:{}", masked(info.oauth_access_token_));
    QLOG_TRACE("oauth_refresh_token_:{}", masked(info.oauth_refresh_token_));
    for (const auto& field : info.oauth_http_header_fields_) {
        QLOG_TRACE("oauth_http_header_fields_:{}", secret::maskHeaderLine(field));
    }
    for (const auto& field : info.http_header_fields_) {
        QLOG_TRACE("http_header_fields_:{}", secret::maskHeaderLine(field));
    }
    QLOG_TRACE("content_server_url_:{}", info.content_server_url_);
    QLOG_TRACE("content_header_auth_:{}", masked(info.content_header_auth_));
    QLOG_TRACE("content_access_token_:{}", masked(info.content_access_token_));
    for (const auto& field : info.content_http_header_fields_) {
        QLOG_TRACE("content_http_header_fields_:{}", secret::maskHeaderLine(field));
    }
    return info;
}

void QueueManagerImpl::prepareLoad() {
    // Requires `current_queue_loader_` to be set, which `loadQueueWindow` ensures before calling
    // this. A request held from an earlier load is answered as stale, and deferred steps are
    // answered with an illegal-state result.
    current_queue_loader_->clear();
    if (!load_request_message_.is_null()) {
        sendRequestResult(load_request_message_, kResultStale);
        load_request_message_ = Json();
    }
    cancelPendingMessages();
    executed_item_ = false;
}

void QueueManagerImpl::loadQueueWindow(const Json& data) {
    const Json& packet = json::get(data, kJsonPacket);
    const Json& queueInfo = json::get(packet, kJsonQueueInfo);
    const Json& currentMediaInfo = json::get(packet, kJsonCurrentMediaInfo);
    // A `currentMediaInfo` that is not an object is replaced by null, so both the new window's
    // current item and playback get empty media.
    const Json mediaInfo = currentMediaInfo.is_object() ? currentMediaInfo : Json();
    const QueueItem currentItem(mediaInfo, true);
    const uint32_t beforeSize = readWindowSize(queueInfo, kJsonMaxBeforeSize);
    const uint32_t afterSize = readWindowSize(queueInfo, kJsonMaxAfterSize);
    const bool shuffled = json::getBool(queueInfo, kJsonShuffled);
    const bool hasQueueServer = !json::get(packet, kJsonQueueServerInfo).is_null();
    const Json& contentServerInfo = json::get(packet, kJsonContentServerInfo);
    const bool hasContentServer = !contentServerInfo.is_null();
    const std::string queueId = json::getString(queueInfo, kJsonQueueId);
    const int32_t repeatMode = parseRepeatMode(json::getString(queueInfo, kJsonRepeatMode));

    if (!current_queue_loader_) {
        // No session has chosen a loader: a load is never refused.
        current_queue_loader_ = default_loader_;
    }

    setState(QueueState::LOADING);
    // The number is raised here, before playback is reset, and again before the media hand-over.
    // Any playback report tagged with the number in force before the load therefore no longer
    // matches.
    ++media_seq_no_;
    sendMessage(kServicePlayback, kMsgPlaybackReset, Json());
    prepareLoad();
    active_.reset();
    loading_.reset();
    queue_token_expired_ = false;
    playback_token_expired_ = false;
    expired_is_next_media_ = false;
    if (hasContentServer) {
        sendMessage(kServicePlayback, kMsgPlaybackSetServerInfo, contentServerInfo);
    }
    ++media_seq_no_;
    // The load's own media goes to playback as a new queue at the packet's "position", before the
    // loader has fetched any items.
    setPlaybackMedia(mediaInfo, true, false, json::getInt(packet, kJsonPosition));
    if (json::getBool(packet, kJsonAutoplay)) {
        sendMessage(kServicePlayback, kMsgPlaybackPlay, Json{{kJsonPacket, {{kJsonCommand, "play"}}}});
    }
    // The load request is held until `procNotifyLoaded` answers it with success, or until a later
    // command answers it as superseded or stale.
    load_request_message_ = data;

    loading_ = std::make_shared<QueueWindow>(queueId, repeatMode, shuffled, beforeSize, afterSize, currentItem);
    loading_->setDelegate(relay_);
    QLOG_INFO("[{}] <load> mode:{}/{}, req_num:{}/{}, qserver={}, cserver={}", queueId, repeatMode, shuffled,
              beforeSize, afterSize, hasQueueServer, hasContentServer);
    // Apps and the speaker are told the new queue's id and modes before the loader starts.
    notifyQueueChanged(loading_, 0);
    notifyPlayModeToSpeaker(loading_);

    // The loader is given queue server information only when the packet carries it.
    if (hasQueueServer) {
        current_queue_loader_->setServerInfo(parseServerInfo(packet));
    }
    const Json& customData = json::get(mediaInfo, kJsonCustomData);
    if (!customData.is_null()) {
        current_queue_loader_->setCustomData(json::toString(customData));
    }
    // The load is started last, so a callback from it already finds `loading_` and the held
    // request in place.
    current_queue_loader_->load(loading_);
}

void QueueManagerImpl::onRequestQueueItems(const std::shared_ptr<QueueWindow>& window) {
    if (!window) {
        QLOG_ASSERT("onRequestQueueItems", "queue_window");
        return;
    }
    // The socket of the held load request receives the item request. It is recorded so that only
    // that socket's answer is accepted; 0, when no request is held, accepts an answer from any
    // socket.
    const int64_t socketId = load_request_message_.is_null() ? 0 : json::getInt(load_request_message_, kJsonSocketId);
    items_socket_id_ = socketId;
    requestQueueItems(socketId, window->getWindowId(), window->getQueueId(), window->getCurrentItem().getItemId(),
                      window->getMaxBeforeSize(), window->getMaxAfterSize());
}

void QueueManagerImpl::onLoaded(const std::shared_ptr<QueueWindow>& window) {
    if (!window) {
        QLOG_ASSERT("onLoaded", "queue_window");
        return;
    }
    // Loader callbacks post a message instead of changing state directly; the state change then
    // happens in `procNotifyLoaded`.
    postToSelf(kMsgQueueNotifyLoaded, Json{{kJsonQueueId, window->getQueueId()}});
}

void QueueManagerImpl::onQueueItemsChanged(int32_t reason) {
    postToSelf(kMsgQueueNotifyQueueItemsChanged, Json{{kJsonReason, reason}});
}

void QueueManagerImpl::onServerError(int32_t recoveryAction, const HttpResponse& response) {
    // The status and the body, as text, travel in the posted message because the response object
    // itself is not kept.
    postToSelf(kMsgQueueNotifyServerError,
               Json{{kJsonRecoveryAction, recoveryAction},
                    {kJsonStatusCode, response.status},
                    {kJsonResponseMessage, std::string(response.body.begin(), response.body.end())}});
}

void QueueManagerImpl::onActiveItemNotFound() {}

void QueueManagerImpl::onActiveTrackExecuted() {
    // `executed_item_` is atomic because it is set from a loader callback; `deleteExecutedItems`
    // consumes it with `exchange`.
    executed_item_ = true;
}

void QueueManagerImpl::procRespondQueueItems(const Json& data) {
    const Json& packet = json::get(data, kJsonPacket);
    // An item answer is accepted only while a window is being loaded or moved, only for that
    // window's id and only from the socket that was asked. An answer with queueRequestId 4 while
    // `loading_` has id 5 is answered as stale.
    if (state_ != QueueState::LOADING && state_ != QueueState::MOVING) {
        QLOG_ERROR("Illegal state:{}", stateNumber(state_));
        sendRequestResult(data, kResultIllegalState);
        return;
    }
    if (!loading_) {
        QLOG_ASSERT("procRespondQueueItems", "loading_ != nullptr");
        sendRequestResult(data, kResultIllegalState);
        return;
    }
    const int64_t queueRequestId = json::getInt(packet, kJsonQueueRequestId);
    if (queueRequestId != loading_->getWindowId()) {
        QLOG_INFO("queue_request_id:{} loading.id:{}", queueRequestId, loading_->getWindowId());
        sendRequestResult(data, kResultStale);
        return;
    }
    const int64_t socketId = json::getInt(data, kJsonSocketId);
    if (items_socket_id_ != 0 && socketId != items_socket_id_) {
        QLOG_INFO("queue_request_id:{} answered by socket {}, asked of socket {}", queueRequestId, socketId,
                  items_socket_id_);
        sendRequestResult(data, kResultStale);
        return;
    }
    if (!requireLoader("procRespondQueueItems", data)) {
        return;
    }
    std::vector<QueueItem> items;
    const Json& mediaInfos = json::get(packet, kJsonMediaInfos);
    if (mediaInfos.is_array()) {
        items.reserve(mediaInfos.size());
        for (const auto& mediaInfo : mediaInfos) {
            // Every element is built in the app's shape; elements that are not objects become
            // empty items rather than being skipped.
            items.emplace_back(mediaInfo, true);
        }
    }
    current_queue_loader_->respondQueueItems(std::move(items), json::getBool(packet, kJsonHasBegin),
                                             json::getBool(packet, kJsonHasEnd));
    // The answering socket is told of success after the items are handed to the loader, whatever
    // the loader makes of them.
    sendRequestResult(data, kResultSuccess);
}

void QueueManagerImpl::procNotifyLoaded(const Json& data) {
    if (!json::get(data, kJsonQueueId).is_string()) {
        QLOG_WARN("Invalid message.");
        return;
    }
    // A notice posted by a load that a later reset dropped finds the queue IDLE.
    if (state_ == QueueState::IDLE) {
        // Its load was dropped by a reset after it had been posted.
        QLOG_WARN("Illegal state:{}", stateNumber(state_));
        return;
    }
    // While the loader is not idle the notice is dropped and the state left unchanged; the
    // loader's next notice is the one acted on.
    if (current_queue_loader_ && !current_queue_loader_->isIdle()) {
        QLOG_WARN("Ignore notifying onLoaded because QueueWindowLoader is still processing.");
        return;
    }
    switch (state_) {
        // Only a full load answers its held request; a move or an additional load promotes the
        // window silently.
        case QueueState::LOADING:
            if (load_request_message_.is_null()) {
                QLOG_ASSERT("procNotifyLoaded", "!load_request_message_.is_null()");
            }
            if (!loading_) {
                QLOG_ASSERT("procNotifyLoaded", "loading_");
                return;
            }
            active_ = std::move(loading_);
            loading_.reset();
            if (!load_request_message_.is_null()) {
                sendRequestResult(load_request_message_, kResultSuccess);
                load_request_message_ = Json();
            }
            break;
        case QueueState::MOVING:
        case QueueState::LOADING_ADDITIONAL:
            if (!loading_) {
                QLOG_ASSERT("procNotifyLoaded", "loading_");
                return;
            }
            active_ = std::move(loading_);
            loading_.reset();
            break;
        default:
            QLOG_WARN("Illegal state:{}", stateNumber(state_));
            break;
    }
    // Every state reaching here, the LOADED default included, ends as LOADED and replays the
    // deferred messages against the new `active_`.
    setState(QueueState::LOADED);
    handlePendingMessages();
}

void QueueManagerImpl::procRefreshQueue(const Json& data) {
    const int64_t socketId = json::getInt(data, kJsonSocketId);
    bool load = false;
    // In LOADING the running load is cancelled and replaced by a successor of `loading_`, and its
    // held request is answered as superseded. From LOADED or MOVING the successor is built from
    // `active_`, which is dropped. IDLE and LOADING_ADDITIONAL refuse the refresh.
    switch (state_) {
        case QueueState::IDLE:
        case QueueState::LOADING_ADDITIONAL:
            QLOG_WARN("Illegal state:{}", stateNumber(state_));
            sendRequestResult(data, kResultIllegalState);
            break;
        case QueueState::LOADING:
            if (!requireLoader("procRefreshQueue", data)) {
                break;
            }
            if (!loading_) {
                QLOG_ASSERT("procRefreshQueue", "loading_ != nullptr");
                sendRequestResult(data, kResultIllegalState);
                break;
            }
            current_queue_loader_->cancel();
            if (!load_request_message_.is_null()) {
                sendRequestResult(load_request_message_, kResultSuperseded);
            }
            cancelPendingMessages();
            load_request_message_ = data;
            loading_ = loading_->getNewWindow();
            load = true;
            break;
        case QueueState::LOADED:
        case QueueState::MOVING:
            if (!requireLoader("procRefreshQueue", data)) {
                break;
            }
            if (!active_) {
                QLOG_ASSERT("procRefreshQueue", "active_ != nullptr");
                sendRequestResult(data, kResultIllegalState);
                break;
            }
            if (state_ == QueueState::MOVING) {
                current_queue_loader_->cancel();
                cancelPendingMessages();
            }
            setState(QueueState::LOADING);
            load_request_message_ = data;
            loading_ = active_->getNewWindow();
            active_.reset();
            load = true;
            break;
    }
    if (load) {
        // The requester's own socket is excluded from the notice.
        notifyQueueItemsChanged(loading_, "REFRESH_REQUESTED", socketId);
        current_queue_loader_->load(loading_);
    }
    // Called in every state; it acts only when the state is now LOADING.
    cancelPlaybackNextMedia();
}

void QueueManagerImpl::procUpdateServerInfo(const Json& data) {
    if (state_ == QueueState::IDLE) {
        sendRequestResult(data, kResultIllegalState);
        return;
    }
    const Json& packet = json::get(data, kJsonPacket);
    const Json& contentServerInfo = json::get(packet, kJsonContentServerInfo);
    if (!json::get(packet, kJsonQueueServerInfo).is_null()) {
        if (!requireLoader("procUpdateServerInfo", data)) {
            return;
        }
        // Without "contentServerInfo" the loader keeps the content server's.
        current_queue_loader_->setServerInfo(parseServerInfo(packet), contentServerInfo.is_null());
        // A load waiting on a new queue-server token is restarted with the new information; the
        // flag is cleared whether or not a load was waiting.
        if (queue_token_expired_ && loading_) {
            restartLoad();
        }
        queue_token_expired_ = false;
    } else if (!contentServerInfo.is_null() && current_queue_loader_) {
        current_queue_loader_->setContentServerInfo(parseServerInfo(packet));
    }
    if (!contentServerInfo.is_null()) {
        sendMessage(kServicePlayback, kMsgPlaybackSetServerInfo, contentServerInfo);
        // Set by `procNotifyTokenExpired`: the media playback could not fetch is handed to it
        // again, either the next media of the confirmed window or the current item of whichever
        // window exists.
        if (playback_token_expired_) {
            if (expired_is_next_media_) {
                QLOG_DEBUG("updateServerInfo(token expired): playback set next media.");
                if (!active_) {
                    QLOG_ASSERT("procUpdateServerInfo", "active_");
                } else {
                    // Only the returned item is used; the report is not examined.
                    int32_t report = QueueWindow::kReportWindowUnusable;
                    if (auto item = active_->getNext(report)) {
                        setPlaybackNextMedia(item);
                    }
                }
            } else {
                QLOG_DEBUG("updateServerInfo(token expired): playback set media.");
                const auto& window = active_ ? active_ : loading_;
                if (window) {
                    setPlaybackMedia(makeMediaInfo(window->getCurrentItem()), false, false, 0);
                }
            }
            playback_token_expired_ = false;
            expired_is_next_media_ = false;
        }
    }
    sendRequestResult(data, kResultSuccess);
}

void QueueManagerImpl::restartLoad() {
    // If the window being loaded is the one of a repeat or shuffle change whose items have not yet
    // changed, the change is requested again instead of a plain load, so the new mode is not lost.
    // `mode_change_window_` is weak, and an expired or different window gives a plain load.
    const bool changeOutstanding =
        mode_change_window_.lock() == loading_ && loading_->getState() != QueueWindow::ITEMS_CHANGED;
    if (!changeOutstanding) {
        current_queue_loader_->load(loading_);
    } else if (mode_change_repeat_) {
        current_queue_loader_->loadWithRepeatMode(loading_, loading_->getRepeatMode());
    } else {
        current_queue_loader_->loadWithShuffle(loading_, loading_->isShuffled());
    }
}

void QueueManagerImpl::procNotifyTokenExpired(const Json& data) {
    const bool isNextMedia = json::getBool(data, kJsonIsNextMedia);
    QLOG_DEBUG("playback token expired. isNextMedia?:{}", isNextMedia);
    // Only recorded here; the next content server update in `procUpdateServerInfo` hands the media
    // over again.
    playback_token_expired_ = true;
    expired_is_next_media_ = isNextMedia;
}

void QueueManagerImpl::procNotifyServerError(const Json& data) {
    const int64_t action = json::getInt(data, kJsonRecoveryAction);
    const int64_t status = json::getInt(data, kJsonStatusCode);
    const std::string message = json::getString(data, kJsonResponseMessage);
    // An error posted before a reset finds the queue IDLE.
    if (state_ == QueueState::IDLE) {
        // Its request was dropped by a reset after the error had been posted.
        QLOG_WARN("Illegal state:{}", stateNumber(state_));
        return;
    }
    if (current_queue_loader_ && !current_queue_loader_->isIdle()) {
        // A newer request replaced the failed one after the error had been
        // posted; that request reports for itself.
        QLOG_WARN("Ignore notifying onServerError because QueueWindowLoader is still processing.");
        return;
    }
    // The socket is read before a reset can clear the held request.
    const int64_t socketId = load_request_message_.is_null() ? 0 : json::getInt(load_request_message_, kJsonSocketId);
    // A reset action drops the whole queue and returns to IDLE. A new-token action only flags the
    // load, so the next server update restarts it.
    if (action == QueueWindowLoader::kRecoveryReset) {
        resetQueue();
        setState(QueueState::IDLE);
        load_request_message_ = Json();
    } else if (action == QueueWindowLoader::kRecoveryNewToken) {
        queue_token_expired_ = true;
    }
    // Only a new-token error carries the requester's socket id in the envelope; every other error
    // is sent without one.
    notifyQueueServerError(action == QueueWindowLoader::kRecoveryNewToken, socketId, status, message);
}

// ---- repeat and shuffle --------------------------------------------------------------------------------

void QueueManagerImpl::procSetRepeatMode(const Json& data) {
    const std::string text = json::getString(json::get(data, kJsonPacket), kJsonRepeatMode);
    changeMode("procSetRepeatMode", data, true, parseRepeatMode(text));
}

void QueueManagerImpl::procSetShuffle(const Json& data) {
    const bool shuffle = json::getBool(json::get(data, kJsonPacket), kJsonShuffle);
    // Shuffle is passed as 1 or 0 so that repeat and shuffle share one comparison and one path in
    // `changeMode`.
    changeMode("procSetShuffle", data, false, shuffle ? 1 : 0);
}

void QueueManagerImpl::changeMode(const char* func, const Json& data, bool repeat, int32_t value) {
    // Holds the request, records the window and the kind of change for `restartLoad`, applies the
    // value to the window and asks the loader for the window under that mode.
    auto startChange = [&](std::shared_ptr<QueueWindow> window) {
        load_request_message_ = data;
        loading_ = std::move(window);
        mode_change_window_ = loading_;
        mode_change_repeat_ = repeat;
        if (repeat) {
            loading_->setRepeatMode(value);
            current_queue_loader_->loadWithRepeatMode(loading_, value);
        } else {
            loading_->setShuffled(value != 0);
            current_queue_loader_->loadWithShuffle(loading_, value != 0);
        }
    };
    switch (state_) {
        case QueueState::IDLE:
            sendRequestResult(data, kResultIllegalState);
            break;
        case QueueState::LOADING_ADDITIONAL:
            QLOG_WARN("Illegal state:{}", stateNumber(state_));
            sendRequestResult(data, kResultIllegalState);
            break;
        case QueueState::LOADING:
            if (!loading_) {
                QLOG_ASSERT(func, "loading_");
                sendRequestResult(data, kResultIllegalState);
                break;
            }
            if (!current_queue_loader_) {
                QLOG_ASSERT(func, "current_queue_loader_");
                sendRequestResult(data, kResultIllegalState);
                break;
            }
            // A held request whose window already has its changed items is answered as a success
            // rather than superseded.
            if (!load_request_message_.is_null()) {
                sendRequestResult(load_request_message_, loading_->getState() == QueueWindow::ITEMS_CHANGED
                                                             ? kResultSuccess
                                                             : kResultSuperseded);
            }
            current_queue_loader_->cancel();
            cancelPendingMessages();
            startChange(loading_->getNewWindow());
            break;
        case QueueState::LOADED:
        case QueueState::MOVING: {
            if (!active_) {
                QLOG_ASSERT(func, "active_");
                sendRequestResult(data, kResultIllegalState);
                break;
            }
            const int32_t current = repeat ? active_->getRepeatMode() : (active_->isShuffled() ? 1 : 0);
            // Setting the mode already in force is answered at once with no load; for example,
            // repeat "ALL" while the confirmed window repeats all.
            if (current == value) {
                sendRequestResult(data, kResultSuccess);
                break;
            }
            if (!current_queue_loader_) {
                QLOG_ASSERT(func, "current_queue_loader_");
                sendRequestResult(data, kResultIllegalState);
                break;
            }
            if (state_ == QueueState::MOVING) {
                current_queue_loader_->cancel();
                cancelPendingMessages();
            }
            setState(QueueState::LOADING);
            auto successor = active_->getNewWindow();
            active_.reset();
            startChange(std::move(successor));
            break;
        }
    }
    // Called in every state, and acts only when the state is now LOADING.
    cancelPlaybackNextMedia();
}

void QueueManagerImpl::procNotifyQueueItemsChanged(const Json& data) {
    const int64_t reason = json::getInt(data, kJsonReason);
    switch (reason) {
        case QueueWindowLoader::REPEAT_MODE_CHANGED:
        case QueueWindowLoader::SHUFFLE_CHANGED:
            // Mode changes belong to the window being loaded, and the speaker is told the mode
            // with the same notice; item changes are reported on the confirmed window when there
            // is one.
            if (loading_) {
                notifyQueueItemsChanged(
                    loading_,
                    reason == QueueWindowLoader::REPEAT_MODE_CHANGED ? "REPEAT_MODE_CHANGED" : "SHUFFLE_CHANGED", 0);
                notifyPlayModeToSpeaker(loading_);
            }
            break;
        case QueueWindowLoader::ITEM_DELETED:
        case QueueWindowLoader::ITEMS_CHANGED: {
            const auto& window = active_ ? active_ : loading_;
            if (window) {
                notifyQueueItemsChanged(
                    window, reason == QueueWindowLoader::ITEM_DELETED ? "ITEM_DELETED" : "ITEMS_CHANGED", 0);
            }
            break;
        }
        default:
            QLOG_ERROR("Illegal Reason:{}", reason);
            QLOG_ASSERT("procNotifyQueueItemsChanged", "0");
            break;
    }
}

// ---- navigation ----------------------------------------------------------------------------------------

bool QueueManagerImpl::requireLoader(const char* func, const Json& request) {
    // Without a loader the request is answered with an illegal-state result, so callers only need
    // to return.
    if (current_queue_loader_) {
        return true;
    }
    QLOG_ASSERT(func, "current_queue_loader_");
    sendRequestResult(request, kResultIllegalState);
    return false;
}

bool QueueManagerImpl::isStalePlaybackNext(const Json& data) const {
    // A message with no packet but with a "mediaSeqNo" is stale when the number differs from the
    // current one: a next tagged 7 after a hand-over raised the number to 8 is dropped. App
    // requests, which have a packet, are never stale.
    return !json::has(data, kJsonPacket) && json::has(data, kJsonMediaSeqNo) &&
           json::getInt(data, kJsonMediaSeqNo) != static_cast<int64_t>(media_seq_no_);
}

void QueueManagerImpl::settleMovingState(const char* func) {
    // MOVING without a window being loaded is inconsistent, so the state falls back to LOADED
    // before stepping.
    if (state_ == QueueState::MOVING && !loading_) {
        QLOG_ASSERT(func, "loading_ != nullptr");
        setState(QueueState::LOADED);
    }
}

bool QueueManagerImpl::moveWindow() {
    if (!active_ || !current_queue_loader_) {
        QLOG_ASSERT("moveWindow", !active_ ? "active_ != nullptr" : "current_queue_loader_");
        return false;
    }
    setState(QueueState::MOVING);
    // `active_` keeps serving until `procNotifyLoaded` promotes the successor.
    loading_ = active_->getNewWindow();
    current_queue_loader_->load(loading_);
    return true;
}

void QueueManagerImpl::defer(uint32_t id, const Json& data, bool answered, bool moved) {
    // At `kMaxPendingMessages` the message is dropped; an unanswered step gets an illegal-state
    // result, other messages are lost silently. `answered` marks a request already answered, and
    // `moved` marks a message for which the window has already been moved once.
    if (pending_messages_.size() >= kMaxPendingMessages) {
        QLOG_WARN("pending messages full ({}): 0x{:08x} not kept", pending_messages_.size(), id);
        if (isStep(id) && !answered) {
            sendRequestResult(data, kResultIllegalState);
        }
        return;
    }
    pending_messages_.push_back(PendingMessage{id, data, answered, moved});
}

void QueueManagerImpl::procPrevious(const Json& data) {
    switch (state_) {
        case QueueState::IDLE:
            sendRequestResult(data, kResultIllegalState);
            break;
        case QueueState::LOADING:
            // Playback stops at once and the step waits for the load; its request is answered only
            // when the step is replayed or cancelled.
            sendMessage(kServicePlayback, kMsgPlaybackStop, Json());
            defer(kMsgQueuePrevious, data, false, false);
            break;
        case QueueState::LOADED:
        case QueueState::MOVING:
            stepInWindow(data, kMsgQueuePrevious, false);
            break;
        default:
            QLOG_ERROR("Illegal State={}", stateNumber(state_));
            sendRequestResult(data, kResultIllegalState);
            break;
    }
}

void QueueManagerImpl::procNext(const Json& data) {
    if (isStalePlaybackNext(data)) {
        QLOG_WARN("media_seq_no:{} received:{}", media_seq_no_, json::getInt(data, kJsonMediaSeqNo));
        return;
    }
    switch (state_) {
        case QueueState::IDLE:
            sendRequestResult(data, kResultIllegalState);
            break;
        case QueueState::LOADING:
        // Unlike a previous, a next is also deferred while more items are loaded, since those
        // items can answer it.
        case QueueState::LOADING_ADDITIONAL:
            sendMessage(kServicePlayback, kMsgPlaybackStop, Json());
            defer(kMsgQueueNext, data, false, false);
            break;
        case QueueState::LOADED:
        case QueueState::MOVING:
            stepInWindow(data, kMsgQueueNext, true);
            break;
        default:
            QLOG_ERROR("Illegal State={}", stateNumber(state_));
            break;
    }
}

void QueueManagerImpl::stepInWindow(const Json& data, uint32_t id, bool forward) {
    const char* func = forward ? "procNext" : "procPrevious";
    if (!requireLoader(func, data)) {
        return;
    }
    if (!active_) {
        QLOG_ASSERT(func, "active_ != nullptr");
        sendRequestResult(data, kResultIllegalState);
        return;
    }
    settleMovingState(func);
    int32_t report = QueueWindow::kReportWindowUnusable;
    auto item = forward ? active_->next(report) : active_->previous(report);

    // In LOADED the request is always answered with success, even when no item was handed over. An
    // item outside the window stops playback, moves the window and defers the step as already
    // answered; the end of the window with more items to load extends `active_` itself.
    if (state_ == QueueState::LOADED) {
        if (item) {
            ++media_seq_no_;
            setPlaybackMediaItem(item, true, false);
            if (report == QueueWindow::kReportItemMove) {
                moveWindow();
            }
        } else if (report == QueueWindow::kReportNotLoaded) {
            sendMessage(kServicePlayback, kMsgPlaybackStop, Json());
            moveWindow();
            defer(id, data, true, true);
        } else if (forward && report == QueueWindow::kReportEnd &&
                   current_queue_loader_->loadAdditionalItems(active_)) {
            setState(QueueState::LOADING_ADDITIONAL);
            loading_ = active_;
            defer(id, data, true, false);
        }
        sendRequestResult(data, kResultSuccess);
        return;
    }

    // MOVING: a step that hands over an item moves the window again, so the
    // successor is built around the item that plays.
    if (item) {
        ++media_seq_no_;
        setPlaybackMediaItem(item, false, false);
        current_queue_loader_->cancel();
        loading_ = active_->getNewWindow();
        current_queue_loader_->load(loading_);
    }
    const int32_t endReport = forward ? QueueWindow::kReportEnd : QueueWindow::kReportBeginning;
    // The MOVING path answers now unless the target lies beyond the window; that step is deferred
    // unanswered and marked moved, so its replay will not move the window again.
    if (report == QueueWindow::kReportNotLoaded) {
        sendMessage(kServicePlayback, kMsgPlaybackStop, Json());
        defer(id, data, false, true);
    } else if (report == QueueWindow::kReportItem || report == QueueWindow::kReportItemMove || report == endReport) {
        sendRequestResult(data, kResultSuccess);
    } else {
        QLOG_ASSERT(func, "0");
        sendRequestResult(data, kResultIllegalReport);
    }
}

void QueueManagerImpl::procSelectQueueItem(const Json& data) {
    const Json& mediaInfo = json::get(json::get(data, kJsonPacket), kJsonMediaInfo);
    if (state_ == QueueState::IDLE) {
        QLOG_WARN("Invalid state:IDLE");
        sendRequestResult(data, kResultIllegalState);
        return;
    }
    if (!requireLoader("procSelectQueueItem", data)) {
        return;
    }
    const bool inWindow = state_ == QueueState::LOADED || state_ == QueueState::MOVING;
    // In LOADED or MOVING a confirmed window is required; in LOADING or LOADING_ADDITIONAL either
    // window will do.
    if ((inWindow && !active_) || (!inWindow && !active_ && !loading_)) {
        QLOG_ASSERT("procSelectQueueItem", inWindow ? "active_" : "0");
        sendRequestResult(data, kResultIllegalState);
        return;
    }

    // The selected media goes to playback under a new number before the window is dealt with.
    ++media_seq_no_;
    setPlaybackMedia(mediaInfo, true, false, 0);

    // Work in progress gives way to the selection: the loader is cancelled, a held load request is
    // answered as superseded, a moving successor is dropped and deferred messages are cancelled.
    if (state_ != QueueState::LOADED) {
        current_queue_loader_->cancel();
        if (state_ == QueueState::LOADING) {
            if (load_request_message_.is_null()) {
                QLOG_ASSERT("procSelectQueueItem", "!load_request_message_.is_null()");
            } else {
                sendRequestResult(load_request_message_, kResultSuperseded);
                load_request_message_ = Json();
            }
        } else if (state_ == QueueState::MOVING) {
            loading_.reset();
        }
        cancelPendingMessages();
    }

    const std::string itemId = json::getString(mediaInfo, "itemId");
    if (inWindow) {
        int32_t report = QueueWindow::kReportWindowUnusable;
        // An item found in the confirmed window is selected in place and answered at once; the
        // window is moved only when the selection nears its edge.
        if (active_->select(itemId, report)) {
            deleteExecutedItems(active_, itemId);
            sendRequestResult(data, kResultSuccess);
            if (report == QueueWindow::kReportItemMove) {
                moveWindow();
            } else if (state_ != QueueState::LOADED) {
                setState(QueueState::LOADED);
            }
            return;
        }
    }
    // Otherwise a new window is built around the selected item, and the request is held until that
    // window loads.
    setState(QueueState::LOADING);

    // A new window around the selected item.
    load_request_message_ = data;
    // A media info that is not an object gives an empty item.
    const QueueItem selected(mediaInfo.is_object() ? mediaInfo : Json(), true);
    if (active_) {
        loading_ = active_->getNewWindow(selected);
        active_.reset();
    } else {
        loading_ = loading_->getNewWindow(selected);
    }
    deleteExecutedItems(loading_, itemId);
    current_queue_loader_->load(loading_);
    cancelPlaybackNextMedia();
}

void QueueManagerImpl::procNotifyMediaEnded(const Json& data) {
    const int64_t seqNo = json::getInt(data, kJsonMediaSeqNo);
    const bool hasNextMedia = json::getBool(data, kJsonHasNextMedia);
    // Only the end of the media last handed over counts; an end tagged with an older number is
    // dropped.
    if (seqNo != static_cast<int64_t>(media_seq_no_)) {
        QLOG_WARN("media_seq_no:{} received:{}", media_seq_no_, seqNo);
        return;
    }
    switch (state_) {
        case QueueState::IDLE:
            QLOG_WARN("State=IDLE. NOTREACHED");
            return;
        case QueueState::LOADING:
        case QueueState::LOADING_ADDITIONAL:
            defer(kMsgQueueNotifyMediaEnded, data, false, false);
            return;
        case QueueState::LOADED:
        case QueueState::MOVING:
            break;
        default:
            QLOG_ERROR("Illegal State={}", stateNumber(state_));
            return;
    }
    if (!current_queue_loader_) {
        QLOG_ASSERT("procNotifyMediaEnded", "current_queue_loader_");
        return;
    }
    if (!active_) {
        QLOG_ASSERT("procNotifyMediaEnded", "active_ != nullptr");
        return;
    }
    settleMovingState("procNotifyMediaEnded");
    int32_t report = QueueWindow::kReportWindowUnusable;
    if (state_ == QueueState::LOADED) {
        auto item = active_->next(report);
        if (item) {
            // When playback already holds the next media it moves on by itself, so only executed
            // items are deleted; otherwise the next item is handed over as an implicit move.
            if (hasNextMedia) {
                deleteExecutedItems(active_, item->getItemId());
            } else {
                ++media_seq_no_;
                setPlaybackMediaItem(item, true, true);
            }
            if (report == QueueWindow::kReportItemMove) {
                moveWindow();
            }
        } else if (report == QueueWindow::kReportNotLoaded) {
            moveWindow();
            defer(kMsgQueueNotifyMediaEnded, data, false, true);
        } else if (report == QueueWindow::kReportEnd && current_queue_loader_->loadAdditionalItems(active_)) {
            setState(QueueState::LOADING_ADDITIONAL);
            loading_ = active_;
            defer(kMsgQueueNotifyMediaEnded, data, false, false);
        }
        return;
    }
    // MOVING: the successor is built around the item that plays.
    auto item = loading_->next(report);
    if (item) {
        int32_t activeReport = QueueWindow::kReportWindowUnusable;
        active_->next(activeReport);  // kept in step for later steps in this move
        if (!hasNextMedia) {
            ++media_seq_no_;
            setPlaybackMediaItem(item, false, true);
        }
    } else if (report == QueueWindow::kReportNotLoaded || report == QueueWindow::kReportWindowUnusable) {
        defer(kMsgQueueNotifyMediaEnded, data, false, true);
    }
}

void QueueManagerImpl::procRequestNextMedia(const Json& data) {
    // A missing number is flagged; `json::getInt` then reads it and the comparison below decides.
    if (!json::get(data, kJsonMediaSeqNo).is_number()) {
        QLOG_ASSERT("procRequestNextMedia", "CHK_PARAM(data, kJsonMediaSeqNo, number)");
    }
    const int64_t seqNo = json::getInt(data, kJsonMediaSeqNo);
    if (seqNo != static_cast<int64_t>(media_seq_no_)) {
        QLOG_WARN("media_seq_no:{} received:{}", media_seq_no_, seqNo);
        return;
    }
    settleMovingState("procRequestNextMedia");
    int32_t report = QueueWindow::kReportWindowUnusable;
    switch (state_) {
        case QueueState::IDLE:
            QLOG_WARN("State=IDLE. NOTREACHED");
            break;
        // Deferred for the loaded window. In LOADING_ADDITIONAL the request falls through to the
        // error branch.
        case QueueState::LOADING:
            defer(kMsgQueueRequestNextMedia, data, false, false);
            break;
        case QueueState::LOADED:
            if (!active_) {
                QLOG_ASSERT("procRequestNextMedia", "active_ != nullptr");
            } else if (auto item = active_->getNext(report)) {
                setPlaybackNextMedia(item);
            }
            break;
        case QueueState::MOVING:
            if (auto item = loading_->getNext(report)) {
                setPlaybackNextMedia(item);
            } else if (report == QueueWindow::kReportNotLoaded || report == QueueWindow::kReportWindowUnusable) {
                defer(kMsgQueueRequestNextMedia, data, false, true);
            }
            break;
        default:
            QLOG_ERROR("Illegal State={}", stateNumber(state_));
            break;
    }
}

// Maps a report to a result code. `kReportNotLoaded` returns false without answering, leaving the
// caller to move the window; every other report returns true. `reply` decides whether the request
// is answered.
bool QueueManagerImpl::checkReport(int32_t report, const Json& request, bool reply) {
    int code = kResultSuccess;
    switch (report) {
        case QueueWindow::kReportNotLoaded:
            return false;
        case QueueWindow::kReportItem:
        case QueueWindow::kReportItemMove:
            code = kResultSuccess;
            break;
        case QueueWindow::kReportBeginning:
        case QueueWindow::kReportEnd:
            code = kResultNoItem;
            break;
        case QueueWindow::kReportWindowUnusable:
            code = kResultIllegalState;
            break;
        default:
            QLOG_ERROR("Illegal report : {}", report);
            QLOG_ASSERT("checkReport", "0");
            code = kResultIllegalReport;
            break;
    }
    if (reply) {
        sendRequestResult(request, code);
    }
    return true;
}

void QueueManagerImpl::handlePendingMessages() {
    // Replays in arrival order against the new `active_`. Media and next-media items are gathered
    // and only the last is sent after the loop: two deferred nexts advance the window twice and
    // raise the number twice, yet hand over only the second item.
    QLOG_DEBUG("pending message start:{}", pending_messages_.size());
    if (!active_) {
        QLOG_ASSERT("handlePendingMessages", "active_ != nullptr");
        cancelPendingMessages();
        QLOG_DEBUG("pending message end:{}", pending_messages_.size());
        return;
    }
    // Items gathered by an earlier pass that stopped to move the window resume here, so the
    // hand-over after this pass accounts for them.
    std::shared_ptr<QueueItem> mediaItem = std::move(replay_media_item_);
    std::shared_ptr<QueueItem> nextItem = std::move(replay_next_item_);
    bool implicit = replay_implicit_;
    replay_media_item_.reset();
    replay_next_item_.reset();
    replay_implicit_ = false;

    bool moving = false;
    while (!pending_messages_.empty()) {
        PendingMessage& message = pending_messages_.front();
        int32_t report = QueueWindow::kReportWindowUnusable;
        bool drop = false;
        const bool step = isStep(message.id);
        if (message.id == kMsgQueuePrevious || message.id == kMsgQueueNext) {
            // A stale playback next is dropped without moving the window.
            if (isStalePlaybackNext(message.data)) {
                QLOG_DEBUG("media_seq_no:{} seq_no:{}", media_seq_no_, json::getInt(message.data, kJsonMediaSeqNo));
                drop = true;
            } else {
                auto item = message.id == kMsgQueuePrevious ? active_->previous(report) : active_->next(report);
                if (item) {
                    mediaItem = std::move(item);
                    ++media_seq_no_;
                    implicit = false;
                    nextItem.reset();
                }
            }
        } else if (message.id == kMsgQueueNotifyMediaEnded || message.id == kMsgQueueRequestNextMedia) {
            const int64_t seqNo = json::getInt(message.data, kJsonMediaSeqNo);
            if (seqNo != static_cast<int64_t>(media_seq_no_)) {
                QLOG_DEBUG("media_seq_no:{} seq_no:{}", media_seq_no_, seqNo);
                drop = true;
            } else if (message.id == kMsgQueueNotifyMediaEnded) {
                if (auto item = active_->next(report)) {
                    implicit = true;
                    // When playback already holds the next media the window advances without a new
                    // number or hand-over, so a later notice tagged with the current number still
                    // matches.
                    if (!json::getBool(message.data, kJsonHasNextMedia)) {
                        ++media_seq_no_;
                        mediaItem = std::move(item);
                        nextItem.reset();
                    }
                }
            } else if (auto item = active_->getNext(report)) {
                nextItem = std::move(item);
            }
        } else {
            QLOG_ASSERT("handlePendingMessages", "0");
            drop = true;
        }

        if (!drop && report == QueueWindow::kReportNotLoaded) {
            // A message whose target lies outside the window moves it once and stops the pass. The
            // message stays at the front and is replayed after the successor loads, so later
            // messages keep their order.
            if (!message.moved) {
                QLOG_DEBUG("target-item is out of current window.");
                message.moved = true;
                if (moveWindow()) {
                    moving = true;
                    break;
                }
            }
            // The window loaded for it ends there as well: no further move.
            QLOG_DEBUG("target-item is out of the window loaded for it.");
            // After one move has not reached the target, the step is answered as "no item" and
            // dropped.
            if (step && !message.answered) {
                sendRequestResult(message.data, kResultNoItem);
            }
            drop = true;
        }
        if (!drop) {
            checkReport(report, message.data, step && !message.answered);
        }
        pending_messages_.pop_front();
    }

    // When the pass stopped for a move, the gathered items are saved for the next pass instead of
    // being sent; otherwise the media item wins over the next media.
    if (moving) {
        replay_media_item_ = std::move(mediaItem);
        replay_next_item_ = std::move(nextItem);
        replay_implicit_ = implicit;
    } else if (mediaItem) {
        setPlaybackMediaItem(mediaItem, false, implicit);
    } else if (nextItem) {
        setPlaybackNextMedia(nextItem);
    }
    QLOG_DEBUG("pending message end:{}", pending_messages_.size());
}

void QueueManagerImpl::cancelPendingMessages() {
    // Unanswered steps receive an illegal-state result, and media-ended and next-media notices are
    // dropped without a reply. The saved replay items go too, since they belong to the cancelled
    // messages.
    for (const auto& message : pending_messages_) {
        if (isStep(message.id)) {
            if (!message.answered) {
                sendRequestResult(message.data, kResultIllegalState);
            }
        } else if (message.id != kMsgQueueNotifyMediaEnded && message.id != kMsgQueueRequestNextMedia) {
            QLOG_ASSERT("cancelPendingMessages", "0");
        }
    }
    pending_messages_.clear();
    replay_media_item_.reset();
    replay_next_item_.reset();
    replay_implicit_ = false;
}

// ---- media hand-over -------------------------------------------------------------------------------------

void QueueManagerImpl::cancelPlaybackNextMedia() {
    // Acts only in LOADING and only when a next media has been handed over, so playback is never
    // told to drop something it was not given.
    if (state_ != QueueState::LOADING) {
        QLOG_ERROR("Illegal state:{}", stateNumber(state_));
        return;
    }
    if (next_media_item_) {
        sendMessage(kServicePlayback, kMsgPlaybackCancelNextMedia, Json());
        next_media_item_.reset();
    }
}

void QueueManagerImpl::deleteExecutedItems(const std::shared_ptr<QueueWindow>& window, const std::string& itemId) {
    // `exchange` clears the flag, so each executed-track callback deletes at most one item.
    if (!executed_item_.exchange(false)) {
        return;
    }
    if (window && current_queue_loader_) {
        current_queue_loader_->deleteItem(window->getQueueId(), itemId);
    }
}

void QueueManagerImpl::setPlaybackMedia(const Json& mediaInfo, bool newQueue, bool implicit, int64_t position) {
    // The executed item is deleted before the new media goes out. The hand-over then clears the
    // next-media and replay items, which the new media supersedes.
    deleteExecutedItems(active_ ? active_ : loading_, json::getString(mediaInfo, "itemId"));
    sendMessage(kServicePlayback, kMsgPlaybackSetMedia,
                Json{{"newQueue", newQueue},
                     {kJsonMediaSeqNo, media_seq_no_},
                     {kJsonMediaInfo, mediaInfo},
                     {kJsonPosition, position},
                     {"implicit", implicit}});
    next_media_item_.reset();
    replay_media_item_.reset();
    replay_next_item_.reset();
}

void QueueManagerImpl::setPlaybackMediaItem(const std::shared_ptr<QueueItem>& item, bool newQueue, bool implicit) {
    setPlaybackMedia(makeMediaInfo(*item), newQueue, implicit, 0);
}

void QueueManagerImpl::setPlaybackNextMedia(const std::shared_ptr<QueueItem>& item) {
    // Remembered so that `cancelPlaybackNextMedia` knows playback holds a next media; the
    // hand-over is always marked implicit.
    next_media_item_ = item;
    sendMessage(kServicePlayback, kMsgPlaybackSetNextMedia,
                Json{{kJsonMediaSeqNo, media_seq_no_}, {kJsonMediaInfo, makeMediaInfo(*item)}, {"implicit", true}});
}

Json QueueManagerImpl::makeMediaInfo(const QueueItem& item) {
    // Builds media info in the app's shape, which `QueueItem(json, true)` reads back. Empty texts
    // are omitted, but "title", "mediaType" and "properties" are always present. The duration is
    // cut to 32 bits, and an image keeps its size only when both dimensions are non-zero, so 640
    // by 0 sends only the URL.
    Json info = Json::object();
    if (!item.getItemId().empty()) {
        info["itemId"] = item.getItemId();
    }
    if (!item.getMediaId().empty()) {
        info["mediaId"] = item.getMediaId();
    }
    if (!item.getSrcUrl().empty()) {
        info["srcUrl"] = item.getSrcUrl();
    }
    info["mediaType"] = item.getMediaType();

    Json metadata{{"title", item.getTitle()}};
    if (!item.getArtists().empty()) {
        metadata["artists"] = item.getArtists();
    }
    if (!item.getAlbumTitle().empty()) {
        metadata["albumTitle"] = item.getAlbumTitle();
    }
    if (item.getDuration() != 0) {
        metadata["duration"] = static_cast<int32_t>(static_cast<uint32_t>(item.getDuration()));
    }
    Json images = Json::object();
    for (const char* size : {"high", "medium", "low"}) {
        auto found = item.getImages().find(size);
        if (found == item.getImages().end() || found->second.url.empty()) {
            continue;
        }
        Json image{{"url", found->second.url}};
        if (found->second.width != 0 && found->second.height != 0) {
            image["width"] = found->second.width;
            image["height"] = found->second.height;
        }
        images[size] = std::move(image);
    }
    if (!images.empty()) {
        metadata["images"] = std::move(images);
    }
    info["metadata"] = std::move(metadata);

    Json properties = Json::object();
    for (const auto& [key, value] : item.getProperties()) {
        properties[key] = value;
    }
    info["properties"] = std::move(properties);
    return info;
}

// ---- packets ---------------------------------------------------------------------------------------------

void QueueManagerImpl::sendRequestResult(const Json& request, int code) {
    // Socket 0 marks a request that did not come from a client socket; it is answered through
    // "speaker", every other request through "clientcomm". The packet's requestId is echoed, 0
    // when absent.
    const int64_t socketId = json::getInt(request, kJsonSocketId);
    const int64_t requestId = json::getInt(json::get(request, kJsonPacket), kJsonRequestId);
    Json envelope{
        {kJsonSocketId, socketId},
        {kJsonPacket, {{kJsonCommand, "notifyRequestResult"}, {kJsonRequestId, requestId}, {kJsonResultCode, code}}}};
    sendMessage(socketId != 0 ? kServiceClientComm : kServiceSpeaker, kMsgCommonSendPacket, std::move(envelope));
}

void QueueManagerImpl::requestQueueItems(int64_t socketId, int32_t queueRequestId, const std::string& queueId,
                                         const std::string& itemId, uint32_t beforeSize, uint32_t afterSize) {
    sendMessage(kServiceClientComm, kMsgCommonSendPacket,
                Json{{kJsonSocketId, socketId},
                     {kJsonPacket,
                      {{kJsonCommand, "requestQueueItems"},
                       {kJsonQueueRequestId, queueRequestId},
                       {kJsonQueueId, queueId},
                       {"itemId", itemId},
                       {"beforeSize", beforeSize},
                       {"afterSize", afterSize}}}});
}

void QueueManagerImpl::notifyQueueChanged(const std::shared_ptr<QueueWindow>& window, int64_t exceptionSocket) {
    // An exception socket of 0 adds no "exception_socket" key.
    Json envelope{{kJsonPacket, {{kJsonCommand, "notifyQueueChanged"}, {kJsonQueueInfo, queueInfoOf(*window)}}}};
    if (exceptionSocket != 0) {
        envelope[kJsonExceptionSocket] = exceptionSocket;
    }
    sendMessage(kServiceClientComm, kMsgCommonSendPacket, std::move(envelope));
}

void QueueManagerImpl::notifyQueueItemsChanged(const std::shared_ptr<QueueWindow>& window, const char* reason,
                                               int64_t exceptionSocket) {
    Json envelope{
        {kJsonPacket,
         {{kJsonCommand, "notifyQueueItemsChanged"}, {kJsonReason, reason}, {kJsonQueueInfo, queueInfoOf(*window)}}}};
    if (exceptionSocket != 0) {
        envelope[kJsonExceptionSocket] = exceptionSocket;
    }
    sendMessage(kServiceClientComm, kMsgCommonSendPacket, std::move(envelope));
}

void QueueManagerImpl::notifyQueueServerError(bool toRequester, int64_t socketId, int64_t subCode,
                                              const std::string& description) {
    // A status of 0 gives 1011 and no details; any other status gives 1012 with the status and the
    // body text.
    Json packet{{kJsonCommand, "notifyQueueServerError"},
                {"errorCode", subCode != 0 ? kErrorQueueServer : kErrorQueueServerUnreachable}};
    if (subCode != 0) {
        packet["details"] = Json{{"subCode", subCode}, {"description", description}};
    }
    Json envelope{{kJsonPacket, std::move(packet)}};
    // Only a requester's error carries a socket id in the envelope.
    if (toRequester) {
        envelope[kJsonSocketId] = socketId;
    }
    sendMessage(kServiceClientComm, kMsgCommonSendPacket, std::move(envelope));
}

void QueueManagerImpl::notifyPlayModeToSpeaker(const std::shared_ptr<QueueWindow>& window) {
    sendMessage(kServiceSpeaker, kMsgSpeakerQueueModeChanged,
                Json{{kJsonRepeatMode, repeatText(window->getRepeatMode())}, {kJsonShuffled, window->isShuffled()}});
}

// ---- debug console ---------------------------------------------------------------------------------------

std::string QueueManagerImpl::dump(const std::string& target) {
    auto windowDump = [](const std::shared_ptr<QueueWindow>& window, const char* what) {
        return window ? window->dump(what) : std::string(kNoInstance);
    };
    // An empty target means "state". In LOADING_ADDITIONAL the answer is empty.
    if (target.empty() || target == "state") {
        switch (state_) {
            case QueueState::IDLE:
                return "state             : IDLE \nNo queue information for IDLE state. \n";
            case QueueState::LOADING:
                return "state             : LOADING \n" + windowDump(loading_, "info");
            case QueueState::MOVING:
                return "state             : MOVING \n" + windowDump(loading_, "info");
            case QueueState::LOADED:
                return "state             : LOADED \n" + windowDump(active_, "info");
            case QueueState::LOADING_ADDITIONAL:
                return {};
        }
        return {};
    }
    if (target == "window") {
        return windowDump(active_, "items");
    }
    if (target == "server") {
        // The target text itself, "server", is passed on to the loader.
        return current_queue_loader_ ? current_queue_loader_->dumpServerInfo(target) : std::string(kNoInstance);
    }
    if (target == "config") {
        return fmt::format("disableWebSecurity_: {}\n", config_.disableWebSecurity_ ? 1 : 0);
    }
    return {};
}

std::string QueueManagerImpl::debug(const std::string& target, const std::vector<std::string>& params) {
    if (target == "queueapi") {
        // Called here directly, the request blocks this thread; the debug
        // console asks through `debugQuery`.
        DebugAnswer answer = debugQuery(target, params);
        return answer.work ? answer.work() : answer.text;
    }
    if (target != "servererr" && target != "serverdelay") {
        return "Invalid target";
    }
    // Both remaining targets need a loader.
    if (!current_queue_loader_) {
        return kNotLoaded;
    }
    if (target == "servererr") {
        return current_queue_loader_->debugServerError(params);
    }
    return current_queue_loader_->debugServerDelay(params);
}

Service::DebugAnswer QueueManagerImpl::debugQuery(const std::string& target, const std::vector<std::string>& params) {
    // Other targets are answered at once through `debug` with no work attached.
    if (target != "queueapi") {
        return {debug(target, params), {}};
    }
    if (!current_queue_loader_) {
        return {kNotLoaded, {}};
    }
    std::shared_ptr<QueueWindow> window;
    // The window the apps see in each state: none in IDLE or LOADING_ADDITIONAL, which both answer
    // as not loaded.
    if (state_ == QueueState::LOADING) {
        window = loading_;
    } else if (state_ == QueueState::LOADED || state_ == QueueState::MOVING) {
        window = active_;
    }
    if (!window) {
        return {kNotLoaded, {}};
    }
    return current_queue_loader_->debugGetQueue(window, params);
}

}  // namespace quarn
