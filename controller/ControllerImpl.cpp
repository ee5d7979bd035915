/*
 * Builds one JSON command per controller operation and hands its text to the SpkconClient, and
 * routes each packet the client receives by its "command" word to a handler that updates the
 * cached state under state_mutex_ and then calls the program's delegate. All requests draw ids
 * from one counter, advanced by nextRequestId, and sendRequest keeps the state mutex from taking
 * an id until the text is queued. The client's connection callbacks are passed straight through,
 * except that onDisconnect also empties the cache afterwards and restarts the ids. The destructor
 * picks abandon or disconnect depending on which thread releases the object.
 */
#include "controller/ControllerImpl.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "controller/ControllerLog.h"
#include "util/spkcon/SpkconMessages.h"

namespace quarn {

namespace {

namespace link = spkcon;

// Keys the library reads beyond the shared vocabulary.
constexpr const char* kJsonMetadata = "metadata";
constexpr const char* kJsonTitle = "title";
constexpr const char* kJsonArtists = "artists";
constexpr const char* kJsonAlbumTitle = "albumTitle";
constexpr const char* kJsonImages = "images";
constexpr const char* kJsonLow = "low";
constexpr const char* kJsonMedium = "medium";
constexpr const char* kJsonHigh = "high";
constexpr const char* kJsonUrl = "url";
constexpr const char* kJsonWidth = "width";
constexpr const char* kJsonHeight = "height";
constexpr const char* kJsonMediaFormat = "mediaformat";
constexpr const char* kJsonAudioCodec = "audioCodec";
constexpr const char* kJsonStreamType = "streamType";
constexpr const char* kJsonAudioChannels = "audioChannels";
constexpr const char* kJsonAudioBitPerSample = "audioBitPerSample";
constexpr const char* kJsonAudioSamplingRate = "audioSamplingRate";
constexpr const char* kJsonAudioBitrate = "audioBitrate";

// Values of "playerState" that handlePlayerStatus accepts, each mapped to the PlaybackState value
// of the same name.
constexpr const char* kPlayerStateIdle = "IDLE";
constexpr const char* kPlayerStateBuffering = "BUFFERING";
constexpr const char* kPlayerStatePlaying = "PLAYING";
constexpr const char* kPlayerStatePaused = "PAUSED";

/// A 32-bit signed integer: fractions cut off, out-of-range values saturate,
/// anything that is no number reads as 0.
int32_t readInt(const Json& object, const char* key) noexcept {
    const int64_t value = json::getInt(object, key);
    // Clamping in 64 bits before narrowing stops the cast from wrapping: 3000000000 gives
    // 2147483647 rather than a negative number.
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

/// An integer for an unsigned field: a negative value (-1 for "unknown")
/// reads as 0.
uint64_t readUnsigned(const Json& object, const char* key) noexcept {
    // Goes through readInt, so the 64-bit result never exceeds 2147483647 (about 24.8 days in ms);
    // -1 gives max(-1, 0) = 0.
    return static_cast<uint64_t>(std::max<int32_t>(readInt(object, key), 0));
}

Image readImage(const Json& object) {
    Image image;
    image.url = json::getString(object, kJsonUrl);
    // Width and height go through readInt, so oversized values saturate instead of wrapping.
    image.width = readInt(object, kJsonWidth);
    image.height = readInt(object, kJsonHeight);
    return image;
}

MediaInfo readMediaInfo(const Json& packet) {
    // Every later read comes from this nested mediaInfo.metadata object, so fields placed directly
    // in mediaInfo are not seen.
    const Json& metadata = json::get(json::get(packet, link::kJsonMediaInfo), kJsonMetadata);
    MediaInfo media;
    media.title = json::getString(metadata, kJsonTitle);
    const Json& artists = json::get(metadata, kJsonArtists);
    // A non-array "artists" leaves the list empty; otherwise each element becomes one entry
    // through json::toString, in the order received.
    if (artists.is_array()) {
        media.artists.reserve(artists.size());
        for (const Json& artist : artists) {
            media.artists.push_back(json::toString(artist));
        }
    }
    media.albumTitle = json::getString(metadata, kJsonAlbumTitle);
    // handlePlayerStatus falls back to this duration when a status packet carries a zero or
    // negative one.
    media.duration = readUnsigned(metadata, link::kJsonDuration);
    const Json& images = json::get(metadata, kJsonImages);
    media.images.low = readImage(json::get(images, kJsonLow));
    media.images.medium = readImage(json::get(images, kJsonMedium));
    media.images.high = readImage(json::get(images, kJsonHigh));
    return media;
}

// The link's result numbers differ from ResultCode's own numbers, so they are translated here; any
// number outside the five listed becomes INTERNAL_ERROR.
ResultCode resultCodeOf(int32_t code) noexcept {
    switch (code) {
        case link::kResultSuccess:
            return ResultCode::SUCCESS;
        case link::kResultInvalidRequest:
            return ResultCode::INVALID_REQUEST;
        case link::kResultIllegalState:
            return ResultCode::ILLEGAL_STATE;
        case link::kResultCanceled:
            return ResultCode::CANCELED;
        case link::kResultReplaced:
            return ResultCode::REPLACED;
        default:
            return ResultCode::INTERNAL_ERROR;
    }
}

const char* repeatModeWord(RepeatMode mode) noexcept {
    switch (mode) {
        case RepeatMode::OFF:
            return link::kRepeatModeOff;
        case RepeatMode::ALL:
            return link::kRepeatModeAll;
        case RepeatMode::ONE:
            return link::kRepeatModeOne;
    }
    // Reached only for a RepeatMode cast from a number other than OFF, ALL or ONE.
    return "";
}

// Shared by startService(config) and setVolumeMute so that both send the same nested
// level-and-mute object.
Json volumeObject(double level, bool mute) {
    Json volume = Json::object();
    volume[link::kJsonLevel] = level;
    volume[link::kJsonMute] = mute;
    return volume;
}

}  // namespace

ControllerImpl::ControllerImpl(const std::string& path, Controller::Delegate* delegate,
                               std::shared_ptr<Controller::Delegate> owner)
    : delegate_owner_(std::move(owner)), client_(SpkconClient::create()), delegate_(delegate), path_(path) {
    // Registers this object as the client's delegate before any connect, so the link's callbacks
    // reach the handlers below.
    client_->setDelegate(this);
}

ControllerImpl::~ControllerImpl() {
    // Cleared first, so an onDisconnect that is still inside the delegate call sees it and skips
    // resetCache on this dying object.
    alive_->store(false);
    try {
        // When the last reference goes inside a callback, this runs on one of the client's own
        // threads, which must not wait for itself; abandon is used there instead of disconnect.
        if (client_->onOwnThread()) {
            client_->abandon();
        } else {
            // Detaching the delegate before disconnect keeps the shutdown from calling back into
            // this half-destroyed object; disconnect then waits for the link to end.
            client_->setDelegate(nullptr);
            client_->disconnect();
        }
    } catch (...) {
        // Only a failing mutex or join can get here; the threads keep the
        // client alive and no longer call this object.
    }
}

// ---- link ----------------------------------------------------------------

bool ControllerImpl::connect() {
    return client_->connect(path_);
}

bool ControllerImpl::disconnect() {
    return client_->disconnect();
}

void ControllerImpl::setLogLevel(int32_t level) {
    setControllerLogLevel(level);
}

// ---- requests --------------------------------------------------------------

int32_t ControllerImpl::nextRequestId() {
    // Wraps from INT32_MAX back to 1, skipping 0 and negatives, so 0 stays free to mean nothing
    // was sent; from the initial counter of 0 the first id is 1.
    request_counter_ = request_counter_ == std::numeric_limits<int32_t>::max() ? 1 : request_counter_ + 1;
    return request_counter_;
}

int32_t ControllerImpl::sendRequest(const char* command, Json message) {
    // Holding the lock across the id and the send makes concurrent callers queue their texts in id
    // order; the client's send mutex is taken inside, always after this one.
    std::lock_guard<std::mutex> lock(state_mutex_);
    const int32_t id = nextRequestId();
    message[link::kJsonCommand] = command;
    message[link::kJsonRequestId] = id;
    // The id is used up even when send refuses the text, so the next request still gets id + 1.
    return client_->send(json::dump(message)) ? id : 0;
}

bool ControllerImpl::sendServiceCommand(ServiceState refusedIn, const Json& message) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // The check and the send happen under one lock, so a service-state notification cannot change
    // the cache between them.
    if (service_state_ == refusedIn) {
        return false;
    }
    return client_->send(json::dump(message));
}

bool ControllerImpl::startService() {
    Json message = Json::object();
    // Service commands take no request id and carry no "requestId", unlike the commands sent
    // through sendRequest.
    message[link::kJsonCommand] = link::kCmdStartService;
    return sendServiceCommand(ServiceState::STARTED, message);
}

bool ControllerImpl::startService(const ServiceConfig& config) {
    // An invalid configuration is refused before any lock or send, and the request counter is left
    // untouched.
    if (!config.isValid()) {
        return false;
    }
    Json message = Json::object();
    message[link::kJsonCommand] = link::kCmdStartService;
    message[link::kJsonModelName] = config.model_name_;
    message[link::kJsonFriendlyName] = config.friendly_name_;
    message[link::kJsonVolume] = volumeObject(config.volume, config.mute);
    return sendServiceCommand(ServiceState::STARTED, message);
}

bool ControllerImpl::stopService() {
    Json message = Json::object();
    message[link::kJsonCommand] = link::kCmdStopService;
    return sendServiceCommand(ServiceState::STOPPED, message);
}

int32_t ControllerImpl::grantResources() {
    return sendRequest(link::kCmdGrantResources);
}

int32_t ControllerImpl::revokeResources() {
    return sendRequest(link::kCmdRevokeResources);
}

int32_t ControllerImpl::play() {
    return sendRequest(link::kCmdPlay);
}

int32_t ControllerImpl::pause() {
    return sendRequest(link::kCmdPause);
}

int32_t ControllerImpl::previous() {
    return sendRequest(link::kCmdPrevious);
}

int32_t ControllerImpl::next() {
    return sendRequest(link::kCmdNext);
}

int32_t ControllerImpl::stop() {
    return sendRequest(link::kCmdStop);
}

int32_t ControllerImpl::seek(int32_t position) {
    Json message = Json::object();
    message[link::kJsonPosition] = position;
    return sendRequest(link::kCmdSeek, std::move(message));
}

int32_t ControllerImpl::setVolumeMute(bool mute, double level) {
    if (!std::isfinite(level)) {
        // JSON cannot carry it: the id is used up, nothing is sent.
        std::lock_guard<std::mutex> lock(state_mutex_);
        nextRequestId();
        return 0;
    }
    Json message = Json::object();
    message[link::kJsonVolume] = volumeObject(level, mute);
    return sendRequest(link::kCmdSetVolumeMute, std::move(message));
}

int32_t ControllerImpl::setShuffle(bool on) {
    Json message = Json::object();
    message[link::kJsonShuffle] = on;
    return sendRequest(link::kCmdSetShuffle, std::move(message));
}

int32_t ControllerImpl::setRepeatMode(RepeatMode mode) {
    Json message = Json::object();
    message[link::kJsonRepeatMode] = repeatModeWord(mode);
    return sendRequest(link::kCmdSetRepeatMode, std::move(message));
}

int32_t ControllerImpl::changeFriendlyName(const std::string& name) {
    Json message = Json::object();
    message[link::kJsonFriendlyName] = name;
    return sendRequest(link::kCmdChangeFriendlyName, std::move(message));
}

void ControllerImpl::interrupt(bool on) {
    Json message = Json::object();
    message[link::kJsonInterruptOn] = on;
    // The id returned by sendRequest is discarded; the daemon's answer arrives through
    // onInterrupted.
    sendRequest(link::kCmdInterrupt, std::move(message));
}

// ---- getters ---------------------------------------------------------------

std::string ControllerImpl::getAppName() {
    // Each getter copies its field under the lock, so callers never hold a reference into the
    // cache.
    std::lock_guard<std::mutex> lock(state_mutex_);
    return app_name_;
}

MediaInfo ControllerImpl::getMediaInfo() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return media_info_;
}

PlaybackState ControllerImpl::getPlaybackState() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return playback_state_;
}

std::pair<uint64_t, uint64_t> ControllerImpl::getProgress() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // First element is progress, second is duration, both set together in handlePlayerStatus.
    return progress_;
}

// ---- from the link ---------------------------------------------------------

void ControllerImpl::onConnect(Reason reason) {
    if (reason == Reason::NO_ERROR) {
        delegate_->onConnected();
    } else {
        delegate_->onConnectionFailed(reason);
    }
}

void ControllerImpl::onDisconnect(Reason reason) {
    // The program may release its last reference inside the callback: then
    // the object is gone when it returns, and only the token tells. (A release
    // on another thread waits for this call to end before anything is freed.)
    const std::shared_ptr<std::atomic<bool>> alive = alive_;
    delegate_->onDisconnected(reason);
    if (alive->load()) {
        // The cache is emptied only after the delegate has returned, so the callback still sees
        // the old values; the reset also sets request_counter_ to 0, making the next id 1.
        resetCache();
    }
}

void ControllerImpl::resetCache() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    app_id_.clear();
    app_name_.clear();
    service_state_ = ServiceState::STOPPED;
    session_state_ = SessionState::IDLE;
    playback_state_ = PlaybackState::IDLE;
    progress_ = {0, 0};
    media_info_ = MediaInfo();
    request_counter_ = 0;
}

void ControllerImpl::onReceivePacket(const std::string& payload) {
    Json packet;
    // A payload that does not parse as JSON, or has no string "command", is dropped without any
    // callback.
    if (!json::parse(payload, packet)) {
        return;
    }
    const Json& command = json::get(packet, link::kJsonCommand);
    if (!command.is_string()) {
        return;
    }
    // The reference points into packet, which outlives the whole dispatch below.
    const std::string& word = command.get_ref<const std::string&>();
    if (word == link::kCmdNotifyServiceStateChanged) {
        handleServiceState(packet);
    } else if (word == link::kCmdRequestResources) {
        delegate_->onResourcesRequested();
    } else if (word == link::kCmdReleaseResources) {
        delegate_->onResourcesReleased();
    } else if (word == link::kCmdSetVolumeMute) {
        handleVolumeMute(packet);
    } else if (word == link::kCmdNotifySessionState) {
        handleSessionState(packet);
    } else if (word == link::kCmdNotifyMediaChanged) {
        handleMediaChanged(packet);
    } else if (word == link::kCmdNotifyAudioFormatUpdated) {
        handleAudioFormat(packet);
    } else if (word == link::kCmdNotifyPlayerStatusChanged) {
        handlePlayerStatus(packet);
    } else if (word == link::kCmdNotifyPlaybackError) {
        delegate_->onPlaybackError(readInt(packet, link::kJsonErrorCode));
    } else if (word == link::kCmdNotifyInterrupted) {
        delegate_->onInterrupted(json::getBool(packet, link::kJsonInterruptOn));
    } else if (word == link::kCmdNotifyRequestResult) {
        handleRequestResult(packet);
    } else if (word == link::kCmdSetRepeatMode) {
        handleRepeatMode(packet);
    } else if (word == link::kCmdSetShuffle) {
        delegate_->onShuffleChanged(json::getBool(packet, link::kJsonShuffle));
    }
    // Any other word (such as "notifyContentServerError") is not for us.
}

void ControllerImpl::handleServiceState(const Json& packet) {
    // The number is cast without a range check; a callback follows only a change, so a cached
    // STOPPED and a packet with 1 stores STARTED and calls back, and a repeated 1 does nothing.
    const auto state = static_cast<ServiceState>(readInt(packet, link::kJsonServiceState));
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (state == service_state_) {
            return;
        }
        service_state_ = state;
    }
    delegate_->onServiceStateChanged(state);
}

void ControllerImpl::handleVolumeMute(const Json& packet) {
    const Json& volume = json::get(packet, link::kJsonVolume);
    delegate_->onVolumeChanged(json::getDouble(volume, link::kJsonLevel), json::getBool(volume, link::kJsonMute));
}

void ControllerImpl::handleSessionState(const Json& packet) {
    // Unlike the service state, every session packet is stored and reported, even when the state
    // has not changed.
    const auto state = static_cast<SessionState>(readInt(packet, link::kJsonState));
    std::string app_id;
    std::string app_name;
    // In any other state the app fields are cleared, so the cache never keeps the name of an app
    // that is no longer casting.
    if (state == SessionState::CASTING || state == SessionState::SWITCHING) {
        const Json& app_info = json::get(packet, link::kJsonAppInfo);
        app_id = json::getString(app_info, link::kJsonAppId);
        app_name = json::getString(app_info, link::kJsonAppName);
    }
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        session_state_ = state;
        app_id_ = app_id;
        app_name_ = app_name;
    }
    delegate_->onSessionStateChanged(state, app_id, app_name);
}

void ControllerImpl::handleMediaChanged(const Json& packet) {
    // The metadata is parsed outside the lock; the same object is stored and then passed to the
    // delegate.
    const MediaInfo media = readMediaInfo(packet);
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        media_info_ = media;
    }
    delegate_->onMediaChanged(media);
}

void ControllerImpl::handleAudioFormat(const Json& packet) {
    AudioFormat format;
    // The format fields are read from the top level of the packet, with no nested object.
    format.mediaformat = readInt(packet, kJsonMediaFormat);
    format.audioCodec = readInt(packet, kJsonAudioCodec);
    format.streamType = readInt(packet, kJsonStreamType);
    format.audioChannels = readInt(packet, kJsonAudioChannels);
    format.audioBitPerSample = readInt(packet, kJsonAudioBitPerSample);
    format.audioSamplingRate = readInt(packet, kJsonAudioSamplingRate);
    format.audioBitrate = readInt(packet, kJsonAudioBitrate);
    delegate_->onAudioFormatUpdated(format);
}

void ControllerImpl::handlePlayerStatus(const Json& packet) {
    // A status packet whose resultCode is not success changes neither the cache nor the delegate.
    if (readInt(packet, link::kJsonResultCode) != link::kResultSuccess) {
        return;
    }
    const std::string word = json::getString(packet, link::kJsonPlayerState);
    PlaybackState state;
    if (word == kPlayerStateIdle) {
        state = PlaybackState::IDLE;
    } else if (word == kPlayerStateBuffering) {
        state = PlaybackState::BUFFERING;
    } else if (word == kPlayerStatePlaying) {
        state = PlaybackState::PLAYING;
    } else if (word == kPlayerStatePaused) {
        state = PlaybackState::PAUSED;
    } else {
        return;  // "INVALID", "STOPPED" or none
    }
    const uint64_t progress = readUnsigned(packet, link::kJsonProgress);
    uint64_t duration = readUnsigned(packet, link::kJsonDuration);
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        playback_state_ = state;
        // A zero duration falls back to the cached media duration: with packet duration 0 and
        // media duration 215000, progress_ becomes {progress, 215000}.
        if (duration == 0) {
            duration = media_info_.duration;
        }
        progress_ = {progress, duration};
    }
    // The delegate gets only the progress; the resolved duration is available through getProgress.
    delegate_->onPlayerStatusChanged(state, progress);
}

void ControllerImpl::handleRequestResult(const Json& packet) {
    // The requestId is echoed through readInt, so it can be matched to the id a request returned.
    delegate_->onRequestResult(readInt(packet, link::kJsonRequestId),
                               resultCodeOf(readInt(packet, link::kJsonResultCode)));
}

void ControllerImpl::handleRepeatMode(const Json& packet) {
    const std::string word = json::getString(packet, link::kJsonRepeatMode);
    // Any word other than the ALL and ONE words, including a missing one, reports OFF.
    RepeatMode mode = RepeatMode::OFF;
    if (word == link::kRepeatModeAll) {
        mode = RepeatMode::ALL;
    } else if (word == link::kRepeatModeOne) {
        mode = RepeatMode::ONE;
    }
    delegate_->onRepeatModeChanged(mode);
}

}  // namespace quarn
