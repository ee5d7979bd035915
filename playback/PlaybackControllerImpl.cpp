/*
 * The playback service's state machine. Messages reach `handleMessage` on the service's message
 * thread and drive the active engine. Engine and player reports arrive on other threads: most are
 * posted back to the service as messages, and the rest become notifications at once. The atomics
 * `state_` (NO_ENGINE, IDLE, PREPARING, STARTED, COMPLETED, STOPPED), `playstate_` (what the apps
 * asked for) and `player_state_` (what the player reports) are read by both sides. `media_seqno_`
 * ties every report to the media it was made for, so a report with a different number, or with 0,
 * is dropped. A session state message picks and connects the engine, set media enters PREPARING,
 * the prepared report enters STARTED, completion enters COMPLETED, stop enters STOPPED and reset
 * returns to IDLE.
 */
#include "playback/PlaybackControllerImpl.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "example/example_player/ExamplePlayer.h"
#include "framework/log/Log.h"
#include "playback/PlaybackMessages.h"
#include "queue/QueueMessages.h"
#include "speaker/SpeakerMessages.h"
#include "util/json/Secret.h"

namespace quarn {

namespace {

// Target services: `sendToApps` sends to the first two, and the queue receives ended media,
// next-media requests and expired-token reports.
constexpr const char* kServiceClientComm = "clientcomm";
constexpr const char* kServiceSpeaker = "speaker";
constexpr const char* kServiceQueue = "queue";

// Keys of message data and app packets. Some keys, such as serverUrl and authInfo, are read at
// more than one nesting level in procSetServerInfo.
constexpr const char* kJsonSocketId = "socketId";
constexpr const char* kJsonPacket = "packet";
constexpr const char* kJsonCommand = "command";
constexpr const char* kJsonRequestId = "requestId";
constexpr const char* kJsonResultCode = "resultCode";
constexpr const char* kJsonPosition = "position";
constexpr const char* kJsonMediaSeqNo = "mediaSeqNo";
constexpr const char* kJsonMediaInfo = "mediaInfo";
constexpr const char* kJsonNewQueue = "newQueue";
constexpr const char* kJsonImplicit = "implicit";
constexpr const char* kJsonMetadata = "metadata";
constexpr const char* kJsonMediaId = "mediaId";
constexpr const char* kJsonSrcUrl = "srcUrl";
constexpr const char* kJsonMediaType = "mediaType";
constexpr const char* kJsonProperties = "properties";
constexpr const char* kJsonCustomData = "customData";
constexpr const char* kJsonHasNextMedia = "hasNextMedia";
constexpr const char* kJsonIsNextMedia = "isNextMedia";
constexpr const char* kJsonState = "state";
constexpr const char* kJsonAppInfo = "appInfo";
constexpr const char* kJsonAppId = "appId";
constexpr const char* kJsonSessionCredential = "sessionCredential";
constexpr const char* kJsonInterruptOn = "interrupt_on";
constexpr const char* kJsonPlayerState = "playerState";
constexpr const char* kJsonProgress = "progress";
constexpr const char* kJsonDuration = "duration";
constexpr const char* kJsonErrorCode = "errorCode";
constexpr const char* kJsonDetails = "details";
constexpr const char* kJsonSubCode = "subCode";
constexpr const char* kJsonDescription = "description";
constexpr const char* kJsonServerUrl = "serverUrl";
constexpr const char* kJsonAuthInfo = "authInfo";
constexpr const char* kJsonHeaderAuth = "headerAuth";
constexpr const char* kJsonOauthServerInfo = "oauthServerInfo";
constexpr const char* kJsonOauthParameters = "oauthParameters";
constexpr const char* kJsonAccessToken = "accessToken";
constexpr const char* kJsonRefreshToken = "refreshToken";
constexpr const char* kJsonHttpHeaderFields = "httpHeaderFields";
constexpr const char* kJsonFormParameters = "formParameters";
constexpr const char* kJsonQueryParameters = "queryParameters";

// Commands of the packets sent to the apps and the speaker service.
constexpr const char* kCmdNotifyMediaChanged = "notifyMediaChanged";
constexpr const char* kCmdNotifyPlayerStatusChanged = "notifyPlayerStatusChanged";
constexpr const char* kCmdNotifyRequestResult = "notifyRequestResult";
constexpr const char* kCmdNotifyPlaybackError = "notifyPlaybackError";
constexpr const char* kCmdNotifyContentServerError = "notifyContentServerError";
constexpr const char* kCmdNotifyInterrupted = "notifyInterrupted";
constexpr const char* kCmdNotifyAudioFormatUpdated = "notifyAudioFormatUpdated";

// Session states of the session state message; procNotifySessionState ignores every other value.
constexpr int32_t kSessionIdle = 0;
constexpr int32_t kSessionCasting = 2;
/// Player error class of a media without the id or URL the mode needs.
constexpr int32_t kTrackStatusNoSource = 4;
/// Player error class of a refused stream; with HTTP 403 the media is reloaded.
constexpr int32_t kTrackStatusStreamRefused = 9;
constexpr int32_t kHttpForbidden = 403;

// Values of `playstate_`: the play or pause the apps asked for, not what the player does.
// kPlayStateNone holds only before the first media after a reset; the other two reuse the numbers
// of PlayerState.
constexpr int32_t kPlayStateNone = 0;
constexpr int32_t kPlayStatePlaying = static_cast<int32_t>(PlayerState::PLAYING);
constexpr int32_t kPlayStatePaused = static_cast<int32_t>(PlayerState::PAUSED);

using State = PlaybackControllerImpl::State;

// `state_` is an atomic int32, so every comparison with a State goes through this number.
int32_t num(State state) noexcept {
    return static_cast<int32_t>(state);
}

// The JSON type that checkParam expects at a key.
enum class Kind { kNumber, kObject, kBool, kString };

/// The parameter check: logs "[ASSERT] {func}({rule})" when `object` has no
/// `key` of `kind`; the caller goes on with the value as read.
bool checkParam(const char* func, const Json& object, const char* key, Kind kind, const char* rule) {
    const Json& value = json::get(object, key);
    bool ok = false;
    switch (kind) {
        case Kind::kNumber:
            ok = value.is_number();
            break;
        case Kind::kObject:
            ok = value.is_object();
            break;
        case Kind::kBool:
            ok = value.is_boolean();
            break;
        case Kind::kString:
            ok = value.is_string();
            break;
    }
    if (!ok) {
        QLOG_ASSERT(func, rule);
    }
    return ok;
}

// Cast to the unsigned width of `media_seqno_`, so the comparisons in isCurrent, isCurrentReport,
// procStop and procReloadMedia compare like with like.
uint32_t seqNoOf(const Json& data) noexcept {
    return static_cast<uint32_t>(json::getInt(data, kJsonMediaSeqNo));
}

/// A position in ms from a message; negative values are taken as 0.
int64_t positionOf(const Json& value) noexcept {
    // Example: -500 gives 0, 12000 gives 12000, and a string or a missing value gives 0.
    return value.is_number() ? std::max<int64_t>(0, json::toInt(value)) : 0;
}

/// `text` with invalid UTF-8 sequences replaced, so that every JSON writer
/// can serialise it.
std::string validUtf8(const std::string& text) {
    // With the library's default handler, dumping a Json string that holds invalid UTF-8 throws,
    // so a text that dumps is returned unchanged and only a failing one takes the slower path
    // below.
    try {
        Json strict = text;
        (void)strict.dump();
        return text;
    } catch (const std::exception&) {
    }
    // The project's json::dump is relied on to write the text with its invalid sequences replaced;
    // parsing that output back yields the repaired string. Any failure gives an empty string.
    Json parsed;
    if (json::parse(json::dump(Json(text)), parsed) && parsed.is_string()) {
        return parsed.get<std::string>();
    }
    return {};
}

// Each element is converted with json::toString. A non-array gives an empty list, so a record
// without the field leaves the list empty.
std::vector<std::string> stringList(const Json& array) {
    std::vector<std::string> out;
    if (array.is_array()) {
        for (const auto& item : array) {
            out.push_back(json::toString(item));
        }
    }
    return out;
}

// Names are lowercased and values kept as text. Example: {"Client_ID":"x"} gives
// ("client_id","x"). Keys that differ only in case become two separate pairs, because the result
// is a list, not a map.
ContentServerInfo::Parameters parameterList(const Json& object) {
    ContentServerInfo::Parameters out;
    if (object.is_object()) {
        for (auto it = object.begin(); it != object.end(); ++it) {  // ascending key order
            std::string name = it.key();
            std::transform(name.begin(), name.end(), name.begin(),
                           [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
            out.emplace_back(std::move(name), json::toString(it.value()));
        }
    }
    return out;
}

// Reads one entry of "images"; metadataOf calls it for low, medium and high.
MetadataImage imageOf(const Json& image) {
    MetadataImage out;
    out.url = json::getString(image, "url");
    out.width = static_cast<int32_t>(json::getInt(image, "width"));
    out.height = static_cast<int32_t>(json::getInt(image, "height"));
    return out;
}

// Builds the player record passed to prepare and prepareNext when the session has content server
// info.
Metadata metadataOf(const Json& metadata) {
    Metadata out;
    out.title = json::getString(metadata, "title");
    out.artists = stringList(json::get(metadata, "artists"));
    out.albumTitle = json::getString(metadata, "albumTitle");
    out.duration = json::getInt(metadata, kJsonDuration);
    const Json& images = json::get(metadata, "images");
    out.low = imageOf(json::get(images, "low"));
    out.medium = imageOf(json::get(images, "medium"));
    out.high = imageOf(json::get(images, "high"));
    return out;
}

// An empty value stays empty, so a dump shows whether a secret is set without showing it.
std::string masked(const std::string& value) {
    return value.empty() ? value : std::string(secret::kMask);
}

// Gives "name : value"; the value is masked only when secret::isSecretName flags the name.
std::string maskedParameter(const std::pair<std::string, std::string>& pair) {
    return pair.first + " : " + (secret::isSecretName(pair.first) ? masked(pair.second) : pair.second);
}

}  // namespace

// ---- construction ----------------------------------------------------------------

std::shared_ptr<PlaybackController> PlaybackController::getInstance() {
    // The weak_ptr keeps the instance alive only while an owner holds it. Once all owners release
    // it, the next call builds a fresh controller, and setConfig and registerEngine must be called
    // again on it. The mutex serialises creation across threads.
    static std::mutex mutex;
    static std::weak_ptr<PlaybackController> instance;
    std::lock_guard<std::mutex> lock(mutex);
    auto current = instance.lock();
    if (!current) {
        current = std::make_shared<PlaybackControllerImpl>();
        instance = current;
    }
    return current;
}

// Plays through the process instance of ExamplePlayer; the other constructor accepts any
// IMediaPlayer.
PlaybackControllerImpl::PlaybackControllerImpl() : PlaybackControllerImpl(ExamplePlayer::getInstance()) {}

// `default_engine_` is created once and serves every session whose application id has no
// registered, non-null engine.
PlaybackControllerImpl::PlaybackControllerImpl(std::shared_ptr<IMediaPlayer> player)
    : player_(std::move(player)), default_engine_(std::make_shared<PlaybackEngineGeneric>()) {}

// An engine still connected at destruction is disconnected. An exception is only logged, because
// an exception leaving the destructor would terminate the process.
PlaybackControllerImpl::~PlaybackControllerImpl() {
    if (active_engine_) {
        try {
            active_engine_->disconnect();
        } catch (const std::exception& e) {
            QLOG_ERROR("engine disconnect failed: {}", e.what());
        }
    }
}

const PlaybackController::Config& PlaybackControllerImpl::getConfig() const {
    return config_;
}

void PlaybackControllerImpl::setConfig(const Config& config) {
    config_ = config;
}

// emplace never overwrites. A null engine can be registered, and procNotifySessionState then falls
// back to the default engine.
void PlaybackControllerImpl::registerEngine(const std::string& name, std::shared_ptr<PlaybackEngineGeneric> engine) {
    engines_.emplace(name, std::move(engine));  // a taken name keeps its first engine
}

// ---- life cycle ------------------------------------------------------------------

void PlaybackControllerImpl::start() {
    // `life_mutex_` serialises start and finish; a second start is a no-op.
    std::lock_guard<std::mutex> lock(life_mutex_);
    if (isStarted()) {
        return;
    }
    QLOG_TRACE("## PlaybackController Config ##");
    QLOG_DEBUG(" disable-web-security : {}", config_.disableWebSecurity_);
    // A missing player counts as a failed init. The failure is logged and asserted, and the code
    // still goes on to Service::start().
    const status_t status = player_ ? player_->init() : status_t::kError;
    if (status != status_t::kSuccess) {
        QLOG_CRITICAL("player init failed. {}", static_cast<int32_t>(status));
        QLOG_ASSERT("start", "false");
    }
    Service::start();
}

void PlaybackControllerImpl::finish() {
    std::lock_guard<std::mutex> lock(life_mutex_);
    // Service::finish runs first, so no message handler runs alongside the resets below. The
    // player is deinitialised last, after the engine has been reset, disconnected and released.
    Service::finish();
    // The message thread has ended: its state may be touched here.
    updateState(State::NO_ENGINE);
    media_seqno_.store(0);
    media_info_ = Json();
    next_media_info_ = Json();
    pending_seek_request_ = 0;
    if (active_engine_) {
        active_engine_->reset();
        active_engine_->disconnect();
        active_engine_.reset();
    }
    const status_t status = player_ ? player_->deinit() : status_t::kError;
    if (status != status_t::kSuccess) {
        QLOG_CRITICAL("player deinit failed. {}", static_cast<int32_t>(status));
        QLOG_ASSERT("finish", "false");
    }
}

// Dispatches on the message thread. A plain set media is always a fresh media (reload false);
// reloads come only through procReloadMedia. Unknown ids are logged and ignored.
void PlaybackControllerImpl::handleMessage(uint32_t id, const Json& data) {
    switch (id) {
        case kMsgPlaybackPlay:
            procPlay(data);
            break;
        case kMsgPlaybackPause:
            procPause(data);
            break;
        case kMsgPlaybackStop:
            procStop(data);
            break;
        case kMsgPlaybackSeek:
            procSeek(data);
            break;
        case kMsgPlaybackReset:
            procReset();
            break;
        case kMsgPlaybackSetServerInfo:
            procSetServerInfo(data);
            break;
        case kMsgPlaybackSetMedia:
            procSetMedia(data, false);
            break;
        case kMsgPlaybackSetNextMedia:
            procSetNextMedia(data);
            break;
        case kMsgPlaybackCancelNextMedia:
            procCancelNextMedia();
            break;
        case kMsgPlaybackInterrupt:
            procInterruptSpeaker(data);
            break;
        case kMsgPlaybackNotifyPrepared:
            procNotifyPrepared(data);
            break;
        case kMsgPlaybackNotifyPreparedNext:
            procNotifyPreparedNext(data);
            break;
        case kMsgPlaybackNotifyCompleted:
            procNotifyMpCompleted(data);
            break;
        case kMsgPlaybackNotifyRequestNextMedia:
            procNotifyMpRequestNextMedia(data);
            break;
        case kMsgPlaybackReloadMedia:
            procReloadMedia(data);
            break;
        case kMsgCommonNotifySessionState:
            procNotifySessionState(data);
            break;
        case kMsgCommonRequestStatusNotification:
            procDeviceStatusRequest();
            break;
        default:
            QLOG_ERROR("command:{}", id);
            break;
    }
}

// ---- common rules ----------------------------------------------------------------

void PlaybackControllerImpl::updateState(State state) {
    // Sends no notification; callers send appNotifyPlayerStatusChanged themselves where the apps
    // must hear of the change.
    const int32_t old = state_.load();
    if (old == num(state)) {
        QLOG_DEBUG("same state:{}", old);
        return;
    }
    QLOG_INFO("updateState:{}->{}", old, num(state));
    state_.store(num(state));
}

// Same pattern as updateState, applied to the requested play state.
void PlaybackControllerImpl::updatePlayState(int32_t playState) {
    const int32_t old = playstate_.load();
    if (old == playState) {
        QLOG_DEBUG("same playstate:{}", old);
        return;
    }
    QLOG_INFO("updatePlayState:{}->{}", old, playState);
    playstate_.store(playState);
}

// Both the state and the sequence number must match. Example: a completion for media 7 that
// arrives after set media moved the number to 8 is dropped. A next-media message that arrives
// while PREPARING is also dropped, because it expects STARTED.
bool PlaybackControllerImpl::isCurrent(const Json& data, State expected) const {
    const uint32_t received = seqNoOf(data);
    const int32_t state = state_.load();
    const uint32_t current = media_seqno_.load();
    if (state != num(expected) || received != current) {
        QLOG_WARN("This message is old. state_={}, wait={}, recv={}", state, current, received);
        return false;
    }
    return true;
}

// Example: with current number 5, a report for 5 passes, and reports for 4 or 0 are dropped.
bool PlaybackControllerImpl::isCurrentReport(uint32_t mediaSeqNo) const {
    // Number 0 comes from an engine that is stopping: never the current media.
    const uint32_t current = media_seqno_.load();
    if (mediaSeqNo == 0 || mediaSeqNo != current) {
        QLOG_WARN("old notify. wait={}, recv={}", current, mediaSeqNo);
        return false;
    }
    return true;
}

// Example: {"srcUrl":"u"} with customData "abc" becomes {"srcUrl":"u","customData":"abc"}. A null
// media or an empty value leaves the media unchanged and returns false, so callers send no change
// notification. A non-null value that is not an object is replaced by an object holding only this
// key.
bool PlaybackControllerImpl::updateMedia(Json& media, const char* key, const std::string& value) {
    if (media.is_null()) {
        QLOG_WARN("Empty media_info.");
        return false;
    }
    if (value.empty()) {
        return false;
    }
    QLOG_TRACE("Add json obj: src=\"{}\"[{}], dst={}", key, value, secret::dumpMasked(media));
    Json updated = media.is_object() ? media : Json::object();
    updated[key] = value;
    media = std::move(updated);
    return true;
}

// The session credential comes from the session state message, not from the server info record, so
// it survives; every other field returns to its default.
void PlaybackControllerImpl::clearServerInfo() {
    std::string credential = std::move(content_server_info_.sessionCredential);
    content_server_info_ = ContentServerInfo();
    content_server_info_.sessionCredential = std::move(credential);
}

// ---- transport commands ------------------------------------------------------------

void PlaybackControllerImpl::procPlay(const Json& data) {
    // In NO_ENGINE or IDLE the request is refused as an illegal state. When PLAYING is already
    // requested it succeeds without touching the engine. Otherwise PLAYING is recorded, and only a
    // STARTED engine is told to play; in PREPARING, procNotifyPrepared starts playback later.
    const int32_t state = state_.load();
    QLOG_TRACE("state={}", state);
    int result = kResultSuccess;
    if (state == num(State::NO_ENGINE) || state == num(State::IDLE)) {
        QLOG_WARN("Illegal state:{}", state);
        result = kResultIllegalState;
    } else if (playstate_.load() == kPlayStatePlaying) {
        QLOG_WARN(
            "Ignore play request because player state is already PLAYING. state_={}, playstate_={}, "
            "player_state_={}",
            state, playstate_.load(), player_state_.load());
    } else {
        updatePlayState(kPlayStatePlaying);
        if (state == num(State::STARTED)) {
            active_engine_->play(false);
        } else {
            QLOG_WARN(
                "Ignore play request because playback state is not STARTED. state_={}, playstate_={}, "
                "player_state_={}",
                state, playstate_.load(), player_state_.load());
            // The apps still hear the new request. In PREPARING the status now reads BUFFERING, in
            // COMPLETED it reads PAUSED, and in STOPPED it reads IDLE.
            appNotifyPlayerStatusChanged();
        }
    }
    // Sent on every path; the result goes out only when the packet carries a request id.
    appNotifyRequestResult(data, result);
}

// A pause while PAUSED is already requested succeeds without action. From None or PLAYING the
// request becomes PAUSED, and only a STARTED engine is told to pause.
void PlaybackControllerImpl::procPause(const Json& data) {
    const int32_t state = state_.load();
    QLOG_TRACE("state={}", state);
    int result = kResultSuccess;
    if (state == num(State::NO_ENGINE) || state == num(State::IDLE)) {
        QLOG_WARN("Illegal state:{}", state);
        result = kResultIllegalState;
    } else if (playstate_.load() != kPlayStatePaused) {
        updatePlayState(kPlayStatePaused);
        if (state == num(State::STARTED)) {
            active_engine_->pause();
        } else {
            appNotifyPlayerStatusChanged();
        }
    }
    appNotifyRequestResult(data, result);
}

void PlaybackControllerImpl::procStop(const Json& data) {
    // A stop posted after an error names its media; it is void once another
    // media is current. Stops from apps, the controller and the queue do not.
    if (json::get(data, kJsonMediaSeqNo).is_number()) {
        const uint32_t received = seqNoOf(data);
        const uint32_t current = media_seqno_.load();
        if (received != current) {
            QLOG_WARN("This message is old. state_={}, wait={}, recv={}", state_.load(), current, received);
            return;
        }
    }
    const int32_t state = state_.load();
    QLOG_TRACE("state={}", state);
    int result = kResultSuccess;
    if (state == num(State::NO_ENGINE) || state == num(State::IDLE)) {
        QLOG_WARN("Illegal state:{}", state);
        result = kResultIllegalState;
    } else if (state != num(State::STOPPED)) {
        media_seqno_.store(0);
        updateState(State::STOPPED);
        active_engine_->stop();
        appNotifyPlayerStatusChanged();
        media_info_ = Json();
        next_media_info_ = Json();
        pending_seek_request_ = 0;
    }
    appNotifyRequestResult(data, result);
}

void PlaybackControllerImpl::procSeek(const Json& data) {
    const int32_t state = state_.load();
    int result = kResultSuccess;
    // In PREPARING the position waits for procNotifyPrepared; in STARTED or COMPLETED the engine
    // seeks at once. Example: a seek to 30000 while PREPARING is stored and applied once prepared.
    // A seek to 0 while PREPARING clears a start position set by set media, because 0 means no
    // seek.
    if (state == num(State::PREPARING) || state == num(State::STARTED) || state == num(State::COMPLETED)) {
        const int64_t position = positionOf(json::get(json::get(data, kJsonPacket), kJsonPosition));
        QLOG_INFO("state_={}, position={}", state, position);
        if (state == num(State::PREPARING)) {
            pending_seek_request_ = position;
        } else {
            active_engine_->seekTo(static_cast<uint64_t>(position));
        }
    } else {
        QLOG_WARN("Illegal state:{}", state);
        result = kResultIllegalState;
    }
    appNotifyRequestResult(data, result);
}

void PlaybackControllerImpl::procInterruptSpeaker(const Json& data) {
    // The checks only log, and the values are read even when a check fails. Past NO_ENGINE an
    // active engine is assumed. The speaker service is told whatever the engine answers, and no
    // request result is sent.
    checkParam("procInterruptSpeaker", data, kJsonPacket, Kind::kObject, "CHK_PARAM(data, kJsonPacket, object)");
    const Json& packet = json::get(data, kJsonPacket);
    checkParam("procInterruptSpeaker", packet, kJsonRequestId, Kind::kNumber,
               "CHK_PARAM(data[kJsonPacket], kJsonRequestId, number)");
    checkParam("procInterruptSpeaker", packet, kJsonInterruptOn, Kind::kBool,
               "CHK_PARAM(data[kJsonPacket], kJsonInterruptOn, bool)");
    const int32_t state = state_.load();
    if (state == num(State::NO_ENGINE)) {
        QLOG_WARN("Illegal state:{}", state);
        return;
    }
    const bool on = json::getBool(packet, kJsonInterruptOn);
    if (active_engine_->interrupt(on) != status_t::kSuccess) {
        QLOG_ASSERT("procInterruptSpeaker", "active_engine_->interrupt(on) == status_t::kSuccess");
    }
    sendMessage(kServiceSpeaker, kMsgCommonSendPacket,
                Json{{kJsonPacket, {{kJsonCommand, kCmdNotifyInterrupted}, {kJsonInterruptOn, on}}}});
}

// ---- from the queue ----------------------------------------------------------------

void PlaybackControllerImpl::procReset() {
    // Returns to IDLE with the media, positions and server info cleared. The engine stays
    // connected and the session credential is kept. Only states past IDLE accept a reset.
    const int32_t state = state_.load();
    if (state == num(State::NO_ENGINE) || state == num(State::IDLE)) {
        QLOG_WARN("Illegal state:{}", state);
        return;
    }
    updateState(State::IDLE);
    updatePlayState(kPlayStateNone);
    media_seqno_.store(0);
    active_engine_->reset();
    media_info_ = Json();
    next_media_info_ = Json();
    pending_seek_request_ = 0;
    player_state_.store(static_cast<int32_t>(PlayerState::IDLE));
    position_.store(0);
    duration_.store(0);
    // Lets the next media be reloaded once after a 403.
    reloaded_.store(false);
    has_server_info_ = false;
    clearServerInfo();
    appNotifyPlayerStatusChanged();
}

// Every call replaces the whole record, so fields missing from the message end up empty. Setting
// `has_server_info_` switches media handling to "mediaId" and to the content-server form of
// prepare.
void PlaybackControllerImpl::procSetServerInfo(const Json& data) {
    clearServerInfo();
    ContentServerInfo& info = content_server_info_;
    info.serverUrl = json::getString(data, kJsonServerUrl);
    const Json& auth = json::get(data, kJsonAuthInfo);
    info.authInfo.headerAuth = json::getString(auth, kJsonHeaderAuth);
    const Json& oauth = json::get(auth, kJsonOauthServerInfo);
    auto& oauthInfo = info.authInfo.oauthServerInfo;
    oauthInfo.serverUrl = json::getString(oauth, kJsonServerUrl);
    const Json& oauthAuth = json::get(oauth, kJsonAuthInfo);
    oauthInfo.authInfo.headerAuth = json::getString(oauthAuth, kJsonHeaderAuth);
    const Json& parameters = json::get(oauthAuth, kJsonOauthParameters);
    oauthInfo.authInfo.oauthParameters.accessToken = json::getString(parameters, kJsonAccessToken);
    oauthInfo.authInfo.oauthParameters.refreshToken = json::getString(parameters, kJsonRefreshToken);
    oauthInfo.httpHeaderFields = stringList(json::get(oauth, kJsonHttpHeaderFields));
    oauthInfo.formParameters = parameterList(json::get(oauth, kJsonFormParameters));
    info.queryParameters = parameterList(json::get(data, kJsonQueryParameters));
    info.httpHeaderFields = stringList(json::get(data, kJsonHttpHeaderFields));
    has_server_info_ = true;
}

void PlaybackControllerImpl::procSetMedia(const Json& data, bool reload) {
    // The engine pointer is checked as well as the state, because finish and the end of a session
    // reset it.
    if (state_.load() == num(State::NO_ENGINE) || !active_engine_) {
        QLOG_ASSERT("procSetMedia", "state_ != State::NO_ENGINE");
        return;  // no engine to prepare it with
    }
    // Only procReloadMedia passes true. It leaves `reloaded_` set, so a second 403 on the reloaded
    // stream is reported as an error instead of reloading again.
    if (!reload) {
        reloaded_.store(false);  // a new media may be reloaded once again
    }
    checkParam("procSetMedia", data, kJsonMediaSeqNo, Kind::kNumber, "CHK_PARAM(data, kJsonMediaSeqNo, number)");
    checkParam("procSetMedia", data, kJsonMediaInfo, Kind::kObject, "CHK_PARAM(data, kJsonMediaInfo, object)");
    // The number changes before anything else. Even when the media is refused below, the number
    // stays, so late reports about the previous media are dropped.
    media_seqno_.store(seqNoOf(data));
    const Json& media_info = json::get(data, kJsonMediaInfo);
    checkParam("procSetMedia", media_info, kJsonMetadata, Kind::kObject,
               "CHK_PARAM(media_info, kJsonMetadata, object)");
    const Json& metadata = json::get(media_info, kJsonMetadata);
    const int64_t position = positionOf(json::get(data, kJsonPosition));
    const Json& durationValue = json::get(metadata, kJsonDuration);
    const int64_t duration = durationValue.is_number() ? json::toInt(durationValue) : 0;
    const bool implicit = json::getBool(data, kJsonImplicit);

    const int32_t state = state_.load();
    // The engine is stopped only while it works on a media; in IDLE, COMPLETED and STOPPED it is
    // left as it is.
    const bool engineStopped = state == num(State::PREPARING) || state == num(State::STARTED);
    if (engineStopped) {
        active_engine_->stop();
    }

    // With server info the source is "mediaId", otherwise "srcUrl". A missing source is error
    // class 4, which convertTrackStatus maps to kErrorMediaFailed.
    const Json& source = json::get(media_info, has_server_info_ ? kJsonMediaId : kJsonSrcUrl);
    if (!source.is_string()) {
        PlaybackError error;
        error.status = kTrackStatusNoSource;
        appNotifyPlaybackError(error);
        if (engineStopped) {
            // The engine no longer plays anything: stopped, as by a stop command.
            media_seqno_.store(0);
            updateState(State::STOPPED);
            appNotifyPlayerStatusChanged();
            media_info_ = Json();
            next_media_info_ = Json();
            pending_seek_request_ = 0;
        }
        return;
    }

    // The apps first hear of the new media and the PREPARING status, and only then is the engine
    // asked to prepare. The start position becomes the pending seek (0 means none). `position_`
    // and `duration_` are seeded from the message and the metadata, so PREPARING statuses show
    // them.
    media_info_ = media_info;
    next_media_info_ = Json();
    pending_seek_request_ = position;
    position_.store(position);
    duration_.store(duration);
    appNotifyMediaChanged(media_info_);
    updateState(State::PREPARING);
    // The first media after a reset starts paused; a later media keeps the play or pause already
    // requested.
    if (playstate_.load() == kPlayStateNone) {
        updatePlayState(kPlayStatePaused);
    }
    appNotifyPlayerStatusChanged();

    const uint32_t seqNo = media_seqno_.load();
    if (has_server_info_) {
        // The engine gets an opaque string: the dumped "properties" when present, else the
        // "customData" text.
        std::string properties;
        const Json& props = json::get(media_info, kJsonProperties);
        if (!props.is_null()) {
            properties = json::dump(props);
        } else {
            properties = json::getString(media_info, kJsonCustomData);
        }
        active_engine_->prepare(seqNo, content_server_info_, source.get<std::string>(),
                                static_cast<uint32_t>(json::getInt(media_info, kJsonMediaType)), implicit, properties,
                                metadataOf(metadata));
    } else {
        active_engine_->prepare(seqNo, source.get<std::string>());
    }
}

// Accepted only while STARTED, and only with the number of the current media. A missing source
// reports an error but leaves the current media and any earlier next record untouched. The next
// media is prepared under the current number.
void PlaybackControllerImpl::procSetNextMedia(const Json& data) {
    checkParam("procSetNextMedia", data, kJsonMediaSeqNo, Kind::kNumber, "CHK_PARAM(data, kJsonMediaSeqNo, number)");
    checkParam("procSetNextMedia", data, kJsonMediaInfo, Kind::kObject, "CHK_PARAM(data, kJsonMediaInfo, object)");
    if (!isCurrent(data, State::STARTED)) {
        return;
    }
    const Json& media_info = json::get(data, kJsonMediaInfo);
    const Json& source = json::get(media_info, has_server_info_ ? kJsonMediaId : kJsonSrcUrl);
    if (!source.is_string()) {
        PlaybackError error;
        error.status = kTrackStatusNoSource;
        appNotifyPlaybackError(error);
        return;
    }
    next_media_info_ = media_info;
    const uint32_t seqNo = media_seqno_.load();
    if (has_server_info_) {
        const Json& props = json::get(media_info, kJsonProperties);
        const std::string properties = props.is_null() ? std::string() : json::dump(props);
        active_engine_->prepareNext(seqNo, content_server_info_, source.get<std::string>(),
                                    static_cast<uint32_t>(json::getInt(media_info, kJsonMediaType)), properties,
                                    metadataOf(json::get(media_info, kJsonMetadata)));
    } else {
        active_engine_->prepareNext(seqNo, source.get<std::string>());
    }
}

// Forgets the next record and withdraws it from the engine under the current number.
void PlaybackControllerImpl::procCancelNextMedia() {
    if (state_.load() == num(State::NO_ENGINE) || !active_engine_) {
        return;  // no engine: nothing was prepared
    }
    next_media_info_ = Json();
    active_engine_->cancelNext(media_seqno_.load());
}

// ---- engine reports posted to itself ---------------------------------------------------

void PlaybackControllerImpl::procNotifyPrepared(const Json& data) {
    // Accepted only while PREPARING for the current media. Stream info from the player becomes the
    // media's customData and triggers a second media notification. The pending seek is applied
    // before play or pause. STARTED comes last, so player reports raised by these calls still see
    // PREPARING: they neither change `playstate_` nor notify.
    checkParam("procNotifyPrepared", data, kJsonMediaSeqNo, Kind::kNumber, "CHK_PARAM(data, kJsonMediaSeqNo, number)");
    if (!isCurrent(data, State::PREPARING)) {
        return;
    }
    const Json& customData = json::get(data, kJsonCustomData);
    if (customData.is_string() && updateMedia(media_info_, kJsonCustomData, customData.get<std::string>())) {
        appNotifyMediaChanged(media_info_);
    }
    QLOG_INFO("playstate_={}, pending_seek_request_{}", playstate_.load(), pending_seek_request_);
    if (pending_seek_request_ != 0) {
        active_engine_->seekTo(static_cast<uint64_t>(pending_seek_request_));
        pending_seek_request_ = 0;
    }
    const int32_t playState = playstate_.load();
    if (playState == kPlayStatePlaying) {
        active_engine_->play(true);
    } else if (playState == kPlayStatePaused) {
        active_engine_->pause();
    }
    updateState(State::STARTED);
}

// The next media's customData waits in `next_media_info_` until procNotifyMpCompleted makes that
// media current and announces it.
void PlaybackControllerImpl::procNotifyPreparedNext(const Json& data) {
    checkParam("procNotifyPreparedNext", data, kJsonMediaSeqNo, Kind::kNumber,
               "CHK_PARAM(data, kJsonMediaSeqNo, number)");
    if (!isCurrent(data, State::STARTED)) {
        return;
    }
    const Json& customData = json::get(data, kJsonCustomData);
    if (customData.is_string()) {
        updateMedia(next_media_info_, kJsonCustomData, customData.get<std::string>());
    }
}

// Three cases. If the engine went on and a next record exists, the queue is told, the next record
// becomes the current media under the same number, and the state stays STARTED. If the engine went
// on but the record was withdrawn, the queue is told hasNextMedia false. In both of the last two
// cases the number becomes 0 and the state COMPLETED, which reads PAUSED.
void PlaybackControllerImpl::procNotifyMpCompleted(const Json& data) {
    checkParam("procNotifyMpCompleted", data, kJsonMediaSeqNo, Kind::kNumber,
               "CHK_PARAM(data, kJsonMediaSeqNo, number)");
    checkParam("procNotifyMpCompleted", data, kJsonHasNextMedia, Kind::kBool,
               "CHK_PARAM(data, kJsonHasNextMedia, bool)");
    if (!isCurrent(data, State::STARTED)) {
        return;
    }
    const bool hasNextMedia = json::getBool(data, kJsonHasNextMedia);
    if (hasNextMedia && !next_media_info_.is_null()) {
        // The engine went on to the next media.
        sendMessage(kServiceQueue, kMsgQueueNotifyMediaEnded, data);
        // Reset explicitly afterwards, so nothing depends on the contents of a moved-from Json.
        media_info_ = std::move(next_media_info_);
        next_media_info_ = Json();
        appNotifyMediaChanged(media_info_);
        return;
    }
    if (hasNextMedia) {
        Json report = data;
        report[kJsonHasNextMedia] = false;
        sendMessage(kServiceQueue, kMsgQueueNotifyMediaEnded, std::move(report));
    } else {
        sendMessage(kServiceQueue, kMsgQueueNotifyMediaEnded, data);
    }
    media_seqno_.store(0);
    updateState(State::COMPLETED);
    appNotifyPlayerStatusChanged();
}

// Passes the request to the queue, which is expected to answer with set next media.
void PlaybackControllerImpl::procNotifyMpRequestNextMedia(const Json& data) {
    checkParam("procNotifyMpRequestNextMedia", data, kJsonMediaSeqNo, Kind::kNumber,
               "CHK_PARAM(data, kJsonMediaSeqNo, number)");
    if (!isCurrent(data, State::STARTED)) {
        return;
    }
    sendMessage(kServiceQueue, kMsgQueueRequestNextMedia, data);
}

// Posted by onPlaybackError after the first 403. It rebuilds a set-media message from the stored
// media under the same number, at the last reported position, so preparing restarts where playback
// stopped. Number 0 is refused, because after a stop the current number is 0 as well.
void PlaybackControllerImpl::procReloadMedia(const Json& data) {
    const uint32_t received = seqNoOf(data);
    const uint32_t current = media_seqno_.load();
    if (received == 0 || received != current) {
        QLOG_WARN("This message is old. state_={}, wait={}, recv={}", state_.load(), current, received);
        return;
    }
    Json reload = Json::object();
    reload[kJsonNewQueue] = false;
    reload[kJsonMediaSeqNo] = current;
    reload[kJsonMediaInfo] = media_info_;
    reload[kJsonPosition] = std::max<int64_t>(0, position_.load());
    procSetMedia(reload, true);
}

// ---- from the session --------------------------------------------------------------------

void PlaybackControllerImpl::procNotifySessionState(const Json& data) {
    // Only IDLE (0) and CASTING (2) are handled. All server info, the credential included, is
    // dropped by direct assignment. A connected engine is reset (unless IDLE), disconnected and
    // released. IDLE then ends in NO_ENGINE, and CASTING goes on to connect an engine for the new
    // application id.
    checkParam("procNotifySessionState", data, kJsonState, Kind::kNumber, "CHK_PARAM(data, kJsonState, number)");
    const int64_t session = json::getInt(data, kJsonState);
    if (session != kSessionIdle && session != kSessionCasting) {
        return;
    }
    // Nothing of the content server outlives its session, whatever the
    // state: the next session prepares by "srcUrl" until its own record.
    has_server_info_ = false;
    content_server_info_ = ContentServerInfo();
    if (state_.load() != num(State::NO_ENGINE)) {
        if (state_.load() != num(State::IDLE)) {
            procReset();
        }
        if (active_engine_) {
            active_engine_->disconnect();
        } else {
            QLOG_ASSERT("procNotifySessionState", "active_engine_ != nullptr");
        }
        active_engine_.reset();
        if (session == kSessionIdle) {
            updateState(State::NO_ENGINE);
            return;
        }
    } else if (session == kSessionIdle) {
        return;
    } else if (active_engine_) {
        QLOG_ASSERT("procNotifySessionState", "active_engine_ == nullptr");
        active_engine_->disconnect();
        active_engine_.reset();
    }

    const Json& appInfo = json::get(data, kJsonAppInfo);
    checkParam("procNotifySessionState", appInfo, kJsonAppId, Kind::kString,
               "CHK_PARAM(data[kJsonAppInfo], kJsonAppId, string)");
    const std::string appId = json::getString(appInfo, kJsonAppId);
    // Set after the clearing above; clearServerInfo keeps it for the rest of the session.
    content_server_info_.sessionCredential = json::getString(appInfo, kJsonSessionCredential);
    updateState(State::IDLE);
    auto registered = engines_.find(appId);
    // A registered, non-null engine for the id, else the default engine.
    active_engine_ = registered != engines_.end() && registered->second ? registered->second : default_engine_;
    // shared_from_this makes the controller the engine's report target, which requires the
    // controller to be owned by a shared_ptr, as getInstance ensures.
    active_engine_->connect(player_, shared_from_this());
    active_engine_->setWebSecurityEnabled(!config_.disableWebSecurity_);
}

// Answers a status request with the media, then the status; with no media only the status goes
// out.
void PlaybackControllerImpl::procDeviceStatusRequest() {
    if (state_.load() == num(State::NO_ENGINE)) {
        return;
    }
    appNotifyMediaChanged(media_info_);
    appNotifyPlayerStatusChanged();
}

// ---- engine reports (engine and player threads) -----------------------------------------

void PlaybackControllerImpl::onPrepared(uint32_t mediaSeqNo, const MediaInfo& media) {
    // Runs on an engine or player thread and only posts, so state changes happen on the message
    // thread. Stream info is made valid UTF-8 so the posted JSON can be serialised.
    Json data = Json::object();
    data[kJsonMediaSeqNo] = mediaSeqNo;
    if (!media.streamInfo.empty()) {
        data[kJsonCustomData] = validUtf8(media.streamInfo);
    }
    postToSelf(kMsgPlaybackNotifyPrepared, std::move(data));
}

void PlaybackControllerImpl::onPreparedNext(uint32_t mediaSeqNo, const MediaInfo& media) {
    Json data = Json::object();
    data[kJsonMediaSeqNo] = mediaSeqNo;
    if (!media.streamInfo.empty()) {
        data[kJsonCustomData] = validUtf8(media.streamInfo);
    }
    postToSelf(kMsgPlaybackNotifyPreparedNext, std::move(data));
}

// The player's state is always stored. Outside PREPARING, a switch by the player between PLAYING
// and PAUSED updates the requested play state to match; IDLE and BUFFERING leave it. Statuses
// reach the apps only while STARTED.
void PlaybackControllerImpl::onStatusUpdated(const PlayerState& state, const MediaInfo& /*media*/) {
    player_state_.store(static_cast<int32_t>(state));
    if (state_.load() != num(State::PREPARING)) {
        switch (state) {
            case PlayerState::PLAYING:
                if (playstate_.load() == kPlayStatePaused) {
                    updatePlayState(kPlayStatePlaying);
                }
                break;
            case PlayerState::PAUSED:
                if (playstate_.load() == kPlayStatePlaying) {
                    updatePlayState(kPlayStatePaused);
                }
                break;
            case PlayerState::IDLE:
            case PlayerState::BUFFERING:
                break;
            default:
                QLOG_ASSERT("onStatusUpdated", "false");
                break;
        }
    }
    // Once the reloaded stream plays, a later 403 on the same media may reload again.
    if (state == PlayerState::PLAYING) {
        reloaded_.store(false);  // the reloaded stream plays
    }
    if (state_.load() == num(State::STARTED)) {
        appNotifyPlayerStatusChanged();
    }
}

// A duration of -1 keeps the last known value, which may be the metadata duration set by set
// media.
void PlaybackControllerImpl::onProgressUpdated(int64_t position, int64_t duration) {
    position_.store(position);
    if (duration >= 0) {
        duration_.store(duration);  // -1: not known yet
    }
    if (state_.load() == num(State::STARTED)) {
        appNotifyPlayerStatusChanged();
    }
}

// Passed on in every state, straight from the reporting thread.
void PlaybackControllerImpl::onAudioFormatUpdated(const AudioFormat& format) {
    appNotifyAudioFormat(format);
}

void PlaybackControllerImpl::onPlaybackCompleted(uint32_t mediaSeqNo, bool nextStarted) {
    postToSelf(kMsgPlaybackNotifyCompleted, Json{{kJsonHasNextMedia, nextStarted}, {kJsonMediaSeqNo, mediaSeqNo}});
}

void PlaybackControllerImpl::onRequestNextMedia(uint32_t mediaSeqNo) {
    postToSelf(kMsgPlaybackNotifyRequestNextMedia, Json{{kJsonMediaSeqNo, mediaSeqNo}});
}

// With skip, the queue moves on to the next item. Otherwise the apps get the error, the queue
// hears that the current item's token expired, and a stop for this media is posted.
void PlaybackControllerImpl::onContentServerError(uint32_t mediaSeqNo, bool skip, const HttpResponse& response) {
    if (!isCurrentReport(mediaSeqNo)) {
        return;
    }
    if (skip) {
        sendMessage(kServiceQueue, kMsgQueueNext, Json{{kJsonMediaSeqNo, mediaSeqNo}});
        return;
    }
    // Notified before the stop is posted: the apps hear of the error before
    // the stop's IDLE.
    appNotifyContentServerError(response);
    sendMessage(kServiceQueue, kMsgQueueNotifyTokenExpired, Json{{kJsonIsNextMedia, false}});
    postToSelf(kMsgPlaybackStop, Json{{kJsonMediaSeqNo, mediaSeqNo}});
}

// Only an unskipped error on the next media reaches the queue, as an expired token; the current
// media plays on.
void PlaybackControllerImpl::onNextContentServerError(uint32_t mediaSeqNo, bool skip,
                                                      const HttpResponse& /*response*/) {
    if (!isCurrentReport(mediaSeqNo)) {
        return;
    }
    if (!skip) {
        sendMessage(kServiceQueue, kMsgQueueNotifyTokenExpired, Json{{kJsonIsNextMedia, true}});
    }
}

// Reports with number 0 are logged as old and dropped. The state check only logs. For class 9 with
// HTTP 403, exchange sets `reloaded_` and returns its old value: the first 403 reloads, and a
// second one before the stream plays reports the error and posts a stop.
void PlaybackControllerImpl::onPlaybackError(uint32_t mediaSeqNo, const PlaybackError& error) {
    QLOG_INFO("status={}, http_error=[{},\"{}\"]", error.status, error.httpCode, error.httpMessage);
    if (mediaSeqNo == 0) {
        isCurrentReport(mediaSeqNo);  // raised while the engine stopped
        return;
    }
    const int32_t state = state_.load();
    if (state == num(State::NO_ENGINE) || state == num(State::IDLE)) {
        QLOG_ASSERT("onPlaybackError", "state_ != State::NO_ENGINE && state_ != State::IDLE");
    }
    if (!isCurrentReport(mediaSeqNo)) {
        return;
    }
    if (error.status == kTrackStatusStreamRefused && error.httpCode == kHttpForbidden && !reloaded_.exchange(true)) {
        postToSelf(kMsgPlaybackReloadMedia, Json{{kJsonMediaSeqNo, mediaSeqNo}});
        return;
    }
    appNotifyPlaybackError(error);  // before the stop's IDLE, as above
    postToSelf(kMsgPlaybackStop, Json{{kJsonMediaSeqNo, mediaSeqNo}});
}

// ---- notifications ---------------------------------------------------------------------------

int PlaybackControllerImpl::convertTrackStatus(int32_t status) {
    // Classes 0, 2 to 7 and 10 mean a failed media, 9 a failed stream and 8 the content server.
    // Class 1 and any number outside 0 to 10 are logged and treated as a failed media.
    QLOG_INFO("track_status={}", status);
    switch (status) {
        case 0:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 10:
            return kErrorMediaFailed;
        case 9:
            return kErrorStreamFailed;
        case 8:
            return kErrorContentServer;
        default:
            QLOG_ERROR("Invalid state : {}", status);
            return kErrorMediaFailed;
    }
}

// Numbers follow PlayerState; any other number becomes "INVALID".
std::string PlaybackControllerImpl::convertPlayerStateToString(int32_t state) {
    switch (state) {
        case 0:
            return "IDLE";
        case 1:
            return "PLAYING";
        case 2:
            return "PAUSED";
        case 3:
            return "BUFFERING";
        default:
            QLOG_ERROR("Invalid state : {}", state);
            return "INVALID";
    }
}

// One envelope goes to both clientcomm and speaker.
void PlaybackControllerImpl::sendToApps(Json&& packet) {
    static const std::vector<std::string> kTargets{kServiceClientComm, kServiceSpeaker};
    Json envelope = Json::object();
    envelope[kJsonPacket] = std::move(packet);
    sendMessage(kTargets, kMsgCommonSendPacket, envelope);
}

void PlaybackControllerImpl::appNotifyMediaChanged(const Json& media) {
    if (media.is_null()) {
        QLOG_WARN("Not send NotifyMediaChanged(media_info is null)");
        return;
    }
    sendToApps(Json{{kJsonCommand, kCmdNotifyMediaChanged}, {kJsonMediaInfo, media}});
}

// Called from the message thread and from player threads; the mutex keeps each read-and-send
// whole. STARTED reports the player's state, COMPLETED reports PAUSED, and PREPARING reports
// BUFFERING when play is requested, else PAUSED. All other states report IDLE with progress and
// duration 0. Example: PREPARING, play requested, position 12000 gives BUFFERING with progress
// 12000.
void PlaybackControllerImpl::appNotifyPlayerStatusChanged() {
    std::lock_guard<std::mutex> lock(status_mutex_);
    const int32_t state = state_.load();
    const int32_t playState = playstate_.load();
    const int32_t playerState = player_state_.load();
    QLOG_TRACE("state_={}, playstate_={}, player_state_={}", state, playState, playerState);
    int32_t reported = static_cast<int32_t>(PlayerState::IDLE);
    switch (static_cast<State>(state)) {
        case State::STARTED:
            reported = playerState;
            break;
        case State::COMPLETED:
            reported = static_cast<int32_t>(PlayerState::PAUSED);
            break;
        case State::PREPARING:
            reported =
                static_cast<int32_t>(playState == kPlayStatePlaying ? PlayerState::BUFFERING : PlayerState::PAUSED);
            break;
        default:
            break;
    }
    const bool idle = reported == static_cast<int32_t>(PlayerState::IDLE);
    Json packet = Json::object();
    packet[kJsonCommand] = kCmdNotifyPlayerStatusChanged;
    packet[kJsonDuration] = idle ? 0 : static_cast<int32_t>(duration_.load());
    packet[kJsonPlayerState] = convertPlayerStateToString(reported);
    packet[kJsonProgress] = idle ? 0 : static_cast<int32_t>(position_.load());
    sendToApps(std::move(packet));
}

// A result goes out only when the packet has a numeric request id. Socket id 0 sends it to the
// speaker service, any other number to clientcomm, with the id echoed back.
void PlaybackControllerImpl::appNotifyRequestResult(const Json& request, int resultCode) {
    const Json& requestId = json::get(json::get(request, kJsonPacket), kJsonRequestId);
    if (!requestId.is_number()) {
        return;  // nobody waits for a result
    }
    const Json& socketId = json::get(request, kJsonSocketId);
    if (!socketId.is_number()) {
        QLOG_ASSERT("appNotifyRequestResult", "false");
        return;
    }
    Json envelope = Json::object();
    envelope[kJsonPacket] =
        Json{{kJsonCommand, kCmdNotifyRequestResult}, {kJsonRequestId, requestId}, {kJsonResultCode, resultCode}};
    envelope[kJsonSocketId] = socketId;
    sendMessage(json::toInt(socketId) != 0 ? kServiceClientComm : kServiceSpeaker, kMsgCommonSendPacket,
                std::move(envelope));
}

// The details carry the HTTP text and code only when a code is set; the error code comes from the
// error class.
void PlaybackControllerImpl::appNotifyPlaybackError(const PlaybackError& error) {
    Json packet = Json::object();
    packet[kJsonCommand] = kCmdNotifyPlaybackError;
    if (error.httpCode != 0) {
        packet[kJsonDetails] = Json{{kJsonDescription, validUtf8(error.httpMessage)}, {kJsonSubCode, error.httpCode}};
    }
    packet[kJsonErrorCode] = convertTrackStatus(error.status);
    sendToApps(std::move(packet));
}

// Sent only to clientcomm. The response body bytes become a valid UTF-8 description, and the HTTP
// status becomes the subCode.
void PlaybackControllerImpl::appNotifyContentServerError(const HttpResponse& response) {
    Json details = Json::object();
    if (!response.body.empty()) {
        details[kJsonDescription] = validUtf8(std::string(response.body.begin(), response.body.end()));
    }
    details[kJsonSubCode] = response.status;
    Json packet = Json::object();
    packet[kJsonCommand] = kCmdNotifyContentServerError;
    packet[kJsonDetails] = std::move(details);
    packet[kJsonErrorCode] = kErrorContentServer;
    sendMessage(kServiceClientComm, kMsgCommonSendPacket, Json{{kJsonPacket, std::move(packet)}});
}

// Goes to the speaker service under its own message id rather than as an app packet.
void PlaybackControllerImpl::appNotifyAudioFormat(const AudioFormat& format) {
    Json data = Json::object();
    data["audioBitPerSample"] = format.audioBitPerSample;
    data["audioBitrate"] = format.audioBitrate;
    data["audioChannels"] = format.audioChannels;
    data["audioCodec"] = format.audioCodec;
    data["audioSamplingRate"] = format.audioSamplingRate;
    data[kJsonCommand] = kCmdNotifyAudioFormatUpdated;
    data["mediaformat"] = format.mediaFormat;
    data["streamType"] = format.streamType;
    sendMessage(kServiceSpeaker, kMsgSpeakerNotifyAudioFormat, std::move(data));
}

// ---- diagnostics ----------------------------------------------------------------------------

std::string PlaybackControllerImpl::dumpState() const {
    // The tables are indexed by the numbers stored in `state_` and `player_state_`; 6 and 4 are
    // their sizes, and a number outside prints UNKNOWN.
    static const char* const kStates[] = {"NO_ENGINE", "IDLE", "PREPARING", "STARTED", "COMPLETED", "STOPPED"};
    static const char* const kPlayerStates[] = {"IDLE", "PLAYING", "PAUSED", "BUFFERING"};
    const int32_t state = state_.load();
    const int32_t playerState = player_state_.load();
    std::string out = "state               : ";
    out += state >= 0 && state < 6 ? kStates[state] : "UNKNOWN";
    out += " \n";
    out += "server_url          : " + content_server_info_.serverUrl + "\n";
    out += "oauth_server_url    : " + content_server_info_.authInfo.oauthServerInfo.serverUrl + "\n";
    out += "player_state        : ";
    out += playerState >= 0 && playerState < 4 ? kPlayerStates[playerState] : "UNKNOWN";
    out += " \n";
    return out;
}

// Secrets are masked: tokens and header auth always, header lines through secret::maskHeaderLine,
// and parameters by name.
std::string PlaybackControllerImpl::dumpServer() const {
    const ContentServerInfo& info = content_server_info_;
    const auto& oauth = info.authInfo.oauthServerInfo;
    std::string out = "contentServerInfo\n";
    out += "  server_url                  : " + info.serverUrl + "\n";
    out += "  authInfo\n";
    out += "    header_auth               : " + masked(info.authInfo.headerAuth) + "\n";
    out += "    oauthServerInfo\n";
    out += "      server_url              : " + oauth.serverUrl + "\n";
    out += "      authInfo\n";
    out += "        header_auth           : " + masked(oauth.authInfo.headerAuth) + "\n";
    out += "        oauthParameters\n";
    out += "          access_token        : " + masked(oauth.authInfo.oauthParameters.accessToken) + "\n";
    out += "          refresh_token       : " + masked(oauth.authInfo.oauthParameters.refreshToken) + "\n";
    out += "      httpHeaderFields        : ";
    for (const auto& line : oauth.httpHeaderFields) {
        out += secret::maskHeaderLine(line) + ", ";
    }
    out += "\n";
    out += "      formParameters\n";
    for (const auto& pair : oauth.formParameters) {
        out += "        " + maskedParameter(pair) + "\n";
    }
    out += "  httpHeaderFields\n";
    for (const auto& line : info.httpHeaderFields) {
        out += "    " + secret::maskHeaderLine(line) + "\n";
    }
    out += "  queryParameters\n";
    for (const auto& pair : info.queryParameters) {
        out += "    " + maskedParameter(pair) + "\n";
    }
    return out;
}

// An empty target dumps the state; an unknown target gives an empty string.
std::string PlaybackControllerImpl::dump(const std::string& target) {
    if (target.empty() || target == "state") {
        return dumpState();
    }
    if (target == "server") {
        return dumpServer();
    }
    if (target == "config") {
        return std::string("disableWebSecurity  : ") + (config_.disableWebSecurity_ ? "1" : "0");
    }
    return std::string();
}

// Passes the target followed by the params to the engine as a single word list; only the two error
// targets are accepted.
std::string PlaybackControllerImpl::debug(const std::string& target, const std::vector<std::string>& params) {
    if (target == "servererr" || target == "playbackerr") {
        if (!active_engine_) {
            return "Engine not found";
        }
        std::vector<std::string> words;
        words.push_back(target);
        words.insert(words.end(), params.begin(), params.end());
        return active_engine_->debug(words);
    }
    return "Invalid target";
}

}  // namespace quarn
