/*
 * Extends the generic engine so that media given by server information is resolved by a URL-fetch
 * task on `threadpool_`, while playback events kept by `event_manager_` are uploaded on
 * `upload_pool_`. A server prepare creates the item's events and queues one fetch, whose id
 * becomes the outstanding request; `onCompleted` later claims it on a pool thread, records the
 * fetch event and either hands the media to the player or reports a content-server error.
 * Transport calls and player reports keep a position estimate and add actions, stalls and
 * timestamps to the events; `finishPlayingEvents` closes them and `sendEvents` uploads them. The
 * lock order is the base's, `player_mutex_` before `mutex_`, and the event manager, position
 * estimate and flags are used with `mutex_` held. `connect` starts both pools and `disconnect`
 * stops them.
 */
#include "playback/PlaybackEngineVelmo.h"

#include <utility>

#include "framework/log/Log.h"
#include "util/json/Json.h"
#include "util/json/Secret.h"

namespace quarn {

namespace {

// The only status treated as success: it ends the fetch event as COMPLETE, is required for a
// playable reply, and a failure with this status is never skipped.
constexpr int kHttpOk = 200;

// Copies the raw body bytes into a string for logging and JSON parsing; no decoding is done.
std::string bodyText(const HttpResponse& response) {
    return std::string(response.body.begin(), response.body.end());
}

}  // namespace

// The fetch pool gets `kPoolWorkers` workers and the upload pool `kUploadWorkers`; both are given
// a delegate and started in `connect`, not here.
PlaybackEngineVelmo::PlaybackEngineVelmo(const std::string& clientId, const std::string& modelName)
    : client_id_(clientId),
      model_name_(modelName),
      threadpool_(std::make_unique<ThreadPool>(kPoolWorkers)),
      upload_pool_(std::make_unique<ThreadPool>(kUploadWorkers)),
      event_manager_(clientId, modelName) {}

PlaybackEngineVelmo::~PlaybackEngineVelmo() = default;

// ---- life cycle ------------------------------------------------------------------

void PlaybackEngineVelmo::connect(std::shared_ptr<IMediaPlayer> player, std::shared_ptr<Delegate> delegate) {
    // The base runs first, so the player and delegate are in place before either pool can deliver
    // a completion.
    PlaybackEngineGeneric::connect(std::move(player), std::move(delegate));
    // `shared_from_this` needs the engine to be owned by a std::shared_ptr, which the header
    // requires; the cast holds because this object is a PlaybackEngineVelmo.
    const auto self = std::static_pointer_cast<PlaybackEngineVelmo>(shared_from_this());
    threadpool_->setDelegate(self);
    threadpool_->start();
    upload_pool_->setDelegate(self);
    upload_pool_->start();
}

void PlaybackEngineVelmo::disconnect() {
    if (threadpool_ == nullptr) {
        QLOG_ASSERT("disconnect", "threadpool_ != nullptr");
    }
    {
        // A stalled resolution aborts instead of holding up the pool's stop;
        // what waits to be reported goes out in one last batch, which the
        // upload pool finishes within the upload deadline.
        std::lock_guard<std::mutex> lock(mutex_);
        cancelRequestLocked();
        event_manager_.queueFinalBatch(*upload_pool_);
    }
    // No lock held: a completion being delivered finishes first.
    threadpool_->stop();
    // Upload completions come back through `onCompleted` into `onSendCompleted`, which takes
    // `mutex_`, so this stop must also run without the lock.
    upload_pool_->stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Both pools are stopped here, so no completion can race this clearing; a later `connect`
        // starts with no cached token and fresh event state.
        clearCachedTokenLocked();
        event_manager_.reset();
    }
    // Called after the lock scope ends, because the base takes `player_mutex_`, which must never
    // be taken while `mutex_` is held.
    PlaybackEngineGeneric::disconnect();
}

// ---- resolution ------------------------------------------------------------------

void PlaybackEngineVelmo::readNormalizationWish(const std::string& customData) {
    // Called with `mutex_` held from both server prepares. Only a boolean value changes
    // `audio_normalization_`. Empty or unparsable custom data, or a missing or non-boolean key,
    // keeps the earlier wish: `{"enableAudioNormalization":true}` for one item and `{}` for the
    // next leaves normalization on for both.
    if (customData.empty()) {
        return;
    }
    Json parsed;
    if (!json::parse(customData, parsed)) {
        return;
    }
    const Json& wish = json::get(parsed, "enableAudioNormalization");
    if (wish.is_boolean()) {
        audio_normalization_ = wish.get<bool>();
    }
}

status_t PlaybackEngineVelmo::prepare(uint32_t mediaSeqNo, const std::string& url) {
    {
        // An item by URL is not reported: what is held for an earlier item
        // must not be taken for its play.
        std::lock_guard<std::mutex> lock(mutex_);
        // With `playing_reported_` false, later play, pause and seek calls that find no play log
        // skip their assertion.
        event_manager_.clearPlayingEvents();
        event_manager_.clearPreparedEvents();
        resetPosition();
        playback_start_requested_ = false;
        playing_reported_ = false;
        next_reported_ = false;
    }
    // The lock scope ends before this call because the base takes `player_mutex_` and calls the
    // player, and neither may happen under `mutex_`.
    return PlaybackEngineGeneric::prepare(mediaSeqNo, url);
}

status_t PlaybackEngineVelmo::prepareNext(uint32_t mediaSeqNo, const std::string& url) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With `next_reported_` false, `onPlaybackCompleted` does not promote prepared events for
        // a next item given by URL.
        event_manager_.clearPreparedEvents();
        next_reported_ = false;
    }
    return PlaybackEngineGeneric::prepareNext(mediaSeqNo, url);
}

status_t PlaybackEngineVelmo::prepare(uint32_t mediaSeqNo, const ContentServerInfo& server, const std::string& mediaId,
                                      uint32_t mediaType, bool implicit, const std::string& customData,
                                      const Metadata& metadata) {
    // Lock order is player first, then engine. The player is only checked for presence here; it is
    // called later, in `onCompleted`, through `handOver`.
    std::lock_guard<std::mutex> playerLock(player_mutex_);
    if (checkedPlayer("prepare") == nullptr) {
        return status_t::kError;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the request is queued, so the completion and every report carry the new number.
    media_seqno_.store(mediaSeqNo);
    readNormalizationWish(customData);
    // The event manager gets the same access token that the fetch task is given.
    event_manager_.setAccessToken(server.authInfo.oauthServerInfo.authInfo.oauthParameters.accessToken);
    // Here the last argument is false, marking the playing item's events; `prepareNext` passes
    // true for both the implicit flag and this flag.
    event_manager_.createEvents(server.sessionCredential, mediaId, static_cast<int>(mediaType), customData, implicit,
                                false);
    // An item that follows another without a request ideally starts when
    // that one ended; any other ideally starts now (until a play by hand).
    uint64_t idealStart = 0;
    if (implicit) {
        if (previous_track_ended_ == 0) {
            QLOG_ASSERT("prepare", "previous_track_ended_ != 0");
        }
        // Example: the previous item ended at 50000 and this implicit prepare runs at 50200, so
        // the ideal start is 50000. The field is zeroed so that a second implicit prepare without
        // a new end logs the assertion and uses 0.
        idealStart = previous_track_ended_;
        previous_track_ended_ = 0;
    } else {
        idealStart = event_manager_.now();
    }
    if (auto& statistics = event_manager_.playbackStatisticsEvent()) {
        statistics->ideal_start_timestamp = idealStart;
    }
    resetPosition();
    // False here, so the first `play` stamps the play log's start instead of adding a
    // PLAYBACK_START action.
    playback_start_requested_ = false;
    playing_reported_ = true;
    // Kept for the completion to attach. Only one fetch is outstanding at a time, so it belongs to
    // the request about to be sent.
    metadata_ = metadata;
    sendVelmoHttpRequest(server, event_manager_.getStreamingSessionId(false), mediaId, false, mediaType);
    return status_t::kSuccess;
}

status_t PlaybackEngineVelmo::prepareNext(uint32_t mediaSeqNo, const ContentServerInfo& server,
                                          const std::string& mediaId, uint32_t mediaType, const std::string& customData,
                                          const Metadata& metadata) {
    // Stale numbers are rejected before any lock is taken; `media_seqno_` is atomic.
    const uint32_t current = media_seqno_.load();
    if (mediaSeqNo != current) {
        QLOG_DEBUG("old media_seqno: now={}, in={}", current, mediaSeqNo);
        return status_t::kError;
    }
    std::lock_guard<std::mutex> playerLock(player_mutex_);
    if (checkedPlayer("prepareNext") == nullptr) {
        return status_t::kError;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    readNormalizationWish(customData);
    event_manager_.setAccessToken(server.authInfo.oauthServerInfo.authInfo.oauthParameters.accessToken);
    event_manager_.createEvents(server.sessionCredential, mediaId, static_cast<int>(mediaType), customData, true, true);
    // Tells `onPlaybackCompleted` that the next item has prepared events to promote when it
    // starts.
    next_reported_ = true;
    metadata_ = metadata;
    sendVelmoHttpRequest(server, event_manager_.getStreamingSessionId(true), mediaId, true, mediaType);
    return status_t::kSuccess;
}

void PlaybackEngineVelmo::sendVelmoHttpRequest(const ContentServerInfo& server, const std::string& streamingSessionId,
                                               const std::string& mediaId, bool next, uint32_t mediaType) {
    // Caller holds `mutex_`, which also guards `fetching_next_` and the token read below.
    if (threadpool_ == nullptr) {
        QLOG_ASSERT("sendVelmoHttpRequest", "threadpool_ != nullptr");
        return;
    }
    // The older task's completion then fails `claimRequest` and is discarded without a report.
    cancelRequestLocked();  // the new request replaces an outstanding one
    if (auto& fetchEvent = event_manager_.playbackInfoFetchEvent()) {
        // Paired with the end timestamp set in `addPlaybackInfoEventData` when the reply arrives.
        fetchEvent->start_timestamp = event_manager_.now();
    }

    const auto& oauth = server.authInfo.oauthServerInfo;
    UrlFetchParams params;
    params.serverUrl = server.serverUrl;
    params.headerAuth = server.authInfo.headerAuth;
    params.oauthServerUrl = oauth.serverUrl;
    params.oauthHeaderAuth = oauth.authInfo.headerAuth;
    params.accessToken = oauth.authInfo.oauthParameters.accessToken;
    params.refreshToken = oauth.authInfo.oauthParameters.refreshToken;
    params.oauthHttpHeaderFields = oauth.httpHeaderFields;
    params.oauthFormParameters = oauth.formParameters;
    params.queryParameters = server.queryParameters;
    params.httpHeaderFields = server.httpHeaderFields;
    params.userId = server.sessionCredential;
    params.clientId = client_id_;
    params.streamingSessionId = streamingSessionId;
    params.mediaId = mediaId;
    // The token saved from the last fetch; it is cleared by `clearCachedToken` and on disconnect.
    params.cachedToken = cached_token_;
    params.mediaType = static_cast<int>(mediaType);

    auto task = std::make_shared<VelmoUrlFetchTask>(std::move(params));
    // The setting is read when the task is made, so a later `setWebSecurityEnabled` does not
    // change a task already queued.
    task->setVerifyPeer(web_security_enabled_);
    const uint32_t id = threadpool_->addTask(task);
    task_id_.store(id);
    // 0 is the "none" value of `task_id_`, so an id of 0 is logged as an assertion.
    if (id == 0) {
        QLOG_ASSERT("sendVelmoHttpRequest", "task_id_ != 0");
    }
    QLOG_DEBUG("url fetch start: {}", id);
    // Set while `mutex_` is still held, so `onCompleted`, which claims under `mutex_`, cannot see
    // the new id without this flag.
    fetching_next_ = next;
}

void PlaybackEngineVelmo::cancelRequest(uint32_t taskId) {
    // `cancelRequestLocked` in the base calls this with `mutex_` held; the fetches run in
    // `threadpool_`, not in the HTTP client.
    threadpool_->cancelTask(taskId);
}

void PlaybackEngineVelmo::onCompleted(const std::shared_ptr<ThreadPool::ITask>& task) {
    // Both pools have this engine as delegate, so upload completions arrive here too and are told
    // apart by task type.
    if (dynamic_cast<const VelmoEventSendTask*>(task.get()) != nullptr) {
        onSendCompleted(task);
        return;
    }
    const uint32_t id = task ? task->getId() : 0;
    try {
        // The player lock first: a stop or newer request that got in before
        // has replaced the task id; one that comes later waits until this
        // completion has been delivered.
        std::lock_guard<std::mutex> playerLock(player_mutex_);
        // Only logged: `handOver` accepts a null player and still informs the delegate.
        if (player_ == nullptr) {
            QLOG_ASSERT("onCompleted", "player_ != nullptr");
        }
        auto* fetch = dynamic_cast<VelmoUrlFetchTask*>(task.get());
        uint32_t mediaSeqNo = 0;
        bool next = false;
        MediaInfo media;
        HttpResponse response;
        bool resolved = false;
        std::shared_ptr<Delegate> delegate;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Completions of replaced or cancelled fetches, and tasks of any other type, are
            // dropped here without a report.
            if (fetch == nullptr || !claimRequest(id, mediaSeqNo, next)) {
                QLOG_DEBUG("url fetch discard: {}", id);
                return;
            }
            std::string token;
            std::string info[VelmoUrlFetchTask::kInfoCount];
            // `info` is filled by index (`kTrackId`, `kAudioQuality` and so on) and feeds the
            // event data below.
            fetch->getResult(media, token, info);
            // Whatever token this fetch returned replaces the cached one and goes with the next
            // request.
            cached_token_ = std::move(token);
            response = fetch->getHttpResponse();
            resolved = fetch->resolved();
            // Uses the wish read at the latest prepare under `mutex_`.
            media.audioNormalization = audio_normalization_;
            QLOG_DEBUG("url fetch end: {}, {}, {}", id, response.status, secret::maskUrl(media.url));
            // The fetch event is recorded for failures and successes alike, before the playable
            // check.
            addPlaybackInfoEventData(response, next, info);
            media.metadata = metadata_;
            // The delegate is taken under `mutex_`, which is released before `handOver` or the
            // report, because player calls and delegate reports must not run under it.
            delegate = delegate_.lock();
        }
        if (!isPlayable(response, resolved, media)) {
            reportFailure(id, mediaSeqNo, next, response, delegate);
            return;
        }
        // `player_` is still guarded here by the `player_mutex_` held since the top of the method.
        handOver(player_.get(), delegate, mediaSeqNo, next, media);
    } catch (const std::exception& e) {
        QLOG_ERROR("url fetch {} failed: {}", id, e.what());
    }
}

void PlaybackEngineVelmo::onSendCompleted(const std::shared_ptr<ThreadPool::ITask>& task) {
    const uint32_t id = task->getId();
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!event_manager_.handleSendCompletion(task)) {
            QLOG_DEBUG("url fetch discard: {}", id);
        }
    } catch (const std::exception& e) {
        QLOG_ERROR("event send {} failed: {}", id, e.what());
    }
}

// Caller holds `mutex_`. Example: a 200 reply whose body is not a URL still ends the fetch event
// as COMPLETE; `isPlayable` then rejects it and the delegate gets a content-server error with skip
// false.
void PlaybackEngineVelmo::addPlaybackInfoEventData(const HttpResponse& response, bool next,
                                                   const std::string (&info)[VelmoUrlFetchTask::kInfoCount]) {
    auto& fetchEvent = event_manager_.playbackInfoFetchEvent();
    if (!fetchEvent) {
        QLOG_ASSERT("addPlaybackInfoEventData", "playing_playback_info_fetch_event");
        return;
    }
    if (response.status == kHttpOk) {
        fetchEvent->end_reason = "COMPLETE";
        // The reply of a next-item request belongs to the prepared item only:
        // with those events gone (the next item was withdrawn) the playing
        // item's stay as they are.
        auto& statistics =
            next ? event_manager_.preparedPlaybackStatisticsEvent() : event_manager_.playbackStatisticsEvent();
        if (statistics) {
            statistics->actual_product_id = info[VelmoUrlFetchTask::kTrackId];
            statistics->actual_asset_presentation = info[VelmoUrlFetchTask::kAssetPresentation];
            statistics->actual_audio_mode = info[VelmoUrlFetchTask::kAudioMode];
            statistics->actual_quality = info[VelmoUrlFetchTask::kAudioQuality];
            statistics->cdm = info[VelmoUrlFetchTask::kEncryptionType];
        } else {
            QLOG_ASSERT("addPlaybackInfoEventData", "newest_playback_statistics_event");
        }
        auto& playLog = next ? event_manager_.preparedPlayLogEvent() : event_manager_.playLogEvent();
        if (playLog) {
            playLog->actual_product_id = info[VelmoUrlFetchTask::kTrackId];
            playLog->actual_asset_presentation = info[VelmoUrlFetchTask::kAssetPresentation];
            playLog->actual_audio_mode = info[VelmoUrlFetchTask::kAudioMode];
            playLog->actual_quality = info[VelmoUrlFetchTask::kAudioQuality];
        } else {
            QLOG_ASSERT("addPlaybackInfoEventData", "newest_play_log_event");
        }
    } else {
        fetchEvent->end_reason = "ERROR";
        // For example, a 404 reply gives "http status code: 404".
        fetchEvent->error_message = "http status code: " + std::to_string(response.status);
    }
    fetchEvent->end_timestamp = event_manager_.now();
    // The event is moved out of its slot into the queue and goes out with the next `sendEvents`.
    event_manager_.addEvent(std::move(fetchEvent));
}

void PlaybackEngineVelmo::reportFailure(uint32_t taskId, uint32_t mediaSeqNo, bool next, const HttpResponse& response,
                                        const std::shared_ptr<Delegate>& delegate) {
    const std::string body = bodyText(response);
    QLOG_WARN("url fetch error: {}, {}, {}", taskId, response.status, secret::maskBody(body));
    // A reply answered 200 that could not be used is never skipped.
    const bool skip = response.status != kHttpOk && checkStatusCode(response);
    reportContentServerError(delegate, mediaSeqNo, next, skip, response);
}

bool PlaybackEngineVelmo::isPlayable(const HttpResponse& response, bool resolved, const MediaInfo& media) noexcept {
    return response.status == kHttpOk && resolved && isStreamUrl(media.url);
}

bool PlaybackEngineVelmo::checkStatusCode(const HttpResponse& response) {
    const std::string body = bodyText(response);
    Json parsed;
    std::string error;
    if (!json::parse(body, parsed, &error)) {
        QLOG_ERROR("Invalid response: body={}, parse_error={}", secret::maskBody(body),
                   secret::maskParseError(body, error));
        return false;
    }
    // When both keys are numbers the snake_case one wins.
    const Json& snake = json::get(parsed, "sub_status");
    const Json& camel = json::get(parsed, "subStatus");
    int64_t subStatus = 0;
    if (snake.is_number()) {
        subStatus = json::toInt(snake);
    } else if (camel.is_number()) {
        subStatus = json::toInt(camel);
    } else {
        QLOG_WARN("no sub status");
        return false;
    }
    if (response.status >= 400 && response.status <= 499) {
        if (subStatus == 4005 || subStatus == 4007) {
            return true;
        }
        if (subStatus >= 11001 && subStatus <= 11003) {
            // `clearCachedToken` takes `mutex_`, so this method must be called without it held;
            // `reportFailure` runs after `onCompleted` has released the lock.
            clearCachedToken();
        }
    }
    return false;
}

// ---- transport and settings ----------------------------------------------------------

status_t PlaybackEngineVelmo::stop() {
    // Events are handled under `mutex_`; the player is stopped only after that scope ends but
    // under `player_mutex_`. A missing player still clears the events and returns kError.
    std::lock_guard<std::mutex> playerLock(player_mutex_);
    IMediaPlayer* player = checkedPlayer("stop");
    if (threadpool_ == nullptr) {
        QLOG_ASSERT("stop", "threadpool_ != nullptr");
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelRequestLocked();
        if (playback_start_requested_) {
            // Closes the events with end reason OTHER, unless one such as ERROR is already set,
            // and uploads them.
            finishPlayingEvents(false);
        } else {
            event_manager_.clearPlayingEvents();  // never started: nothing played
        }
        resetPosition();
        playback_start_requested_ = false;
        last_seek_time_ = 0;
        // Cleared so that an implicit prepare after a stop has no earlier end time to start from.
        previous_track_ended_ = 0;
        // The prepared next item will not follow a stop, so its events are dropped.
        event_manager_.clearPreparedEvents();
    }
    return player != nullptr ? player->stop() : status_t::kError;
}

status_t PlaybackEngineVelmo::cancelNext(uint32_t mediaSeqNo) {
    // The base takes its own locks, so `mutex_` is only taken after it returns.
    const status_t result = PlaybackEngineGeneric::cancelNext(mediaSeqNo);
    std::lock_guard<std::mutex> lock(mutex_);
    event_manager_.clearPreparedEvents();
    next_reported_ = false;
    return result;
}

status_t PlaybackEngineVelmo::play(bool autoPlay) {
    std::lock_guard<std::mutex> playerLock(player_mutex_);
    IMediaPlayer* player = checkedPlayer("play");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // First play of an item: the play log start becomes now, and a play by command also moves
        // the ideal start to now, replacing the value set at prepare. Later plays, such as after a
        // pause, add PLAYBACK_START at the estimated position.
        const uint64_t now = event_manager_.now();
        auto& playLog = event_manager_.playLogEvent();
        if (!playLog) {
            if (playing_reported_) {
                QLOG_ASSERT("play", "playing_play_log_event");
            }
        } else if (playback_start_requested_) {
            playLog->addAction("PLAYBACK_START", currentPosition(now), now);
        } else {
            playLog->start_timestamp = now;
            auto& statistics = event_manager_.playbackStatisticsEvent();
            if (!autoPlay && statistics) {
                statistics->ideal_start_timestamp = now;
            }
        }
        playback_start_requested_ = true;
    }
    // The player is called outside `mutex_` because it may report synchronously, and its reports
    // take `mutex_`.
    return player != nullptr ? player->play() : status_t::kError;
}

status_t PlaybackEngineVelmo::pause() {
    std::lock_guard<std::mutex> playerLock(player_mutex_);
    IMediaPlayer* player = checkedPlayer("pause");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The action is added only after a play. The estimate itself is frozen when the player
        // reports PAUSED.
        if (playback_start_requested_) {
            const uint64_t now = event_manager_.now();
            if (auto& playLog = event_manager_.playLogEvent()) {
                playLog->addAction("PLAYBACK_STOP", currentPosition(now), now);
            } else if (playing_reported_) {
                QLOG_ASSERT("pause", "playing_play_log_event");
            }
        }
    }
    return player != nullptr ? player->pause() : status_t::kError;
}

status_t PlaybackEngineVelmo::seekTo(uint64_t positionMs) {
    std::lock_guard<std::mutex> playerLock(player_mutex_);
    IMediaPlayer* player = checkedPlayer("seekTo");
    // The player goes first; a failed seek records nothing.
    const status_t result = player != nullptr ? player->seekTo(positionMs) : status_t::kError;
    if (result != status_t::kSuccess) {
        return result;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t now = event_manager_.now();
    // Used by `onStatusUpdated` to label a stall that follows soon after as SEEK.
    last_seek_time_ = now;
    auto& playLog = event_manager_.playLogEvent();
    if (!playLog) {
        if (playing_reported_) {
            QLOG_ASSERT("seekTo", "playing_playlog_event");
        }
    } else if (playback_start_requested_) {
        playLog->addAction("PLAYBACK_STOP", currentPosition(now), now);
        playLog->addAction("PLAYBACK_START", static_cast<int64_t>(positionMs), now);
    } else {
        // Before a play only the start position is moved, in seconds: 90500 ms becomes 90.5.
        playLog->start_asset_position = static_cast<double>(positionMs) / 1000.0;
    }
    return result;
}

// ---- player reports ------------------------------------------------------------------

void PlaybackEngineVelmo::onStatusUpdated(const PlayerState& state, const MediaInfo& media) {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t now = event_manager_.now();
        auto& statistics = event_manager_.playbackStatisticsEvent();
        // A repeated BUFFERING report is ignored so that a second stall is not opened; IDLE
        // reports are ignored as well.
        const bool stillBuffering = last_player_state_ == PlayerState::BUFFERING && state == PlayerState::BUFFERING;
        if (state != PlayerState::IDLE && statistics && !stillBuffering) {
            // Leaving BUFFERING closes the stall that is still open.
            if (last_player_state_ == PlayerState::BUFFERING && !statistics->stalls.empty() &&
                statistics->stalls.back().end_timestamp == 0) {
                statistics->stalls.back().end_timestamp = now;
            }
            switch (state) {
                case PlayerState::PAUSED:
                    freezePosition(now);
                    if (playback_start_requested_) {
                        // Each pause after a play uploads whatever events are queued.
                        sendEvents();
                    }
                    break;
                case PlayerState::PLAYING:
                    if (!playback_start_requested_) {
                        QLOG_ASSERT("onStatusUpdated", "playback_start_requested_");
                    }
                    // Restarts the progress clock at now so that the estimate resumes from the
                    // frozen position.
                    if (position_frozen_) {
                        progress_time_ = now;
                        position_frozen_ = false;
                    }
                    if (statistics->actual_start_timestamp == 0) {
                        statistics->actual_start_timestamp = now;
                    } else if (last_player_state_ == PlayerState::BUFFERING &&
                               currentPosition(now) < static_cast<int64_t>(start_window_ms_)) {
                        statistics->actual_start_timestamp = now;
                    }
                    break;
                case PlayerState::BUFFERING:
                    freezePosition(now);
                    // Buffering at position 0 (the initial load) is not counted as a stall.
                    if (position_ms_ != 0) {
                        StreamingMetrics::PlaybackStatistics::Stall stall;
                        // `now - last_seek_time_` is unsigned; with no seek yet (0) the difference
                        // is large and the stall is labelled UNEXPECTED.
                        stall.reason = now - last_seek_time_ < seek_stall_window_ms_ ? "SEEK" : "UNEXPECTED";
                        stall.position = static_cast<double>(position_ms_) / 1000.0;
                        stall.start_timestamp = now;
                        statistics->stalls.push_back(std::move(stall));
                    }
                    break;
                default:
                    break;
            }
        }
        // Recorded for every state, IDLE included, so the next report compares against it.
        last_player_state_ = state;
    } catch (const std::exception& e) {
        QLOG_ERROR("onStatusUpdated failed: {}", e.what());
    }
    // Forwarded outside the try block and `mutex_`, so the service gets the report even if the
    // bookkeeping threw.
    PlaybackEngineGeneric::onStatusUpdated(state, media);
}

void PlaybackEngineVelmo::onProgressUpdated(int64_t position, int64_t duration) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        position_ms_ = static_cast<int32_t>(position);
        // Anchors the estimate: while it is unfrozen, `currentPosition` adds the time elapsed
        // since this report. This report does not unfreeze it; only PLAYING does.
        progress_time_ = event_manager_.now();
    }
    PlaybackEngineGeneric::onProgressUpdated(position, duration);
}

void PlaybackEngineVelmo::onPlaybackCompleted(bool nextStarted) {
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        // The finished item's events always close as COMPLETE unless an end reason was already
        // set.
        finishPlayingEvents(true);
        resetPosition();
        const uint64_t now = event_manager_.now();
        if (nextStarted) {
            // The item that started inherits whether it has events; its prepared events become the
            // playing ones.
            playing_reported_ = next_reported_;
            next_reported_ = false;
            if (playing_reported_) {
                event_manager_.playingTrackCompleted();  // a next item by URL has no events
            }
            if (auto& statistics = event_manager_.playbackStatisticsEvent()) {
                // A started next item follows without a gap, so ideal start, actual start and play
                // log start are all set to now.
                statistics->ideal_start_timestamp = now;
                statistics->actual_start_timestamp = now;
            }
            if (auto& playLog = event_manager_.playLogEvent()) {
                playLog->start_timestamp = now;
            }
        }
        // Read by the implicit `prepare` that follows, as its ideal start.
        previous_track_ended_ = now;
    } catch (const std::exception& e) {
        QLOG_ERROR("onPlaybackCompleted failed: {}", e.what());
    }
    PlaybackEngineGeneric::onPlaybackCompleted(nextStarted);
}

void PlaybackEngineVelmo::onPlayerError(const PlaybackError& error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto& statistics = event_manager_.playbackStatisticsEvent()) {
            // `finishPlayingEvents` fills only an empty end reason, so ERROR is kept when the item
            // closes.
            statistics->end_reason = "ERROR";
        }
    }
    PlaybackEngineGeneric::onPlayerError(error);
}

// ---- events ---------------------------------------------------------------------------

int64_t PlaybackEngineVelmo::currentPosition(uint64_t now) const noexcept {
    // Example: 30000 ms reported at time 1000 and read at 3500 gives 32500. When frozen, or when
    // the clock is behind the report, it gives 30000, which also avoids an unsigned underflow.
    if (position_frozen_ || now < progress_time_) {
        return position_ms_;
    }
    return static_cast<int64_t>(position_ms_) + static_cast<int64_t>(now - progress_time_);
}

void PlaybackEngineVelmo::freezePosition(uint64_t now) noexcept {
    // Continuing the example, freezing at 3500 stores 32500; reads then return it until PLAYING
    // restarts the clock.
    position_ms_ = static_cast<int32_t>(currentPosition(now));
    position_frozen_ = true;
}

void PlaybackEngineVelmo::resetPosition() noexcept {
    // Frozen at 0 until the next PLAYING, so no time accrues while an item is loading.
    position_frozen_ = true;
    position_ms_ = 0;
    progress_time_ = 0;
}

void PlaybackEngineVelmo::finishPlayingEvents(bool complete) {
    // Caller holds `mutex_`. Each event is moved out of its slot, leaving it empty, then stamped
    // with now and queued, and the queue is uploaded.
    const uint64_t now = event_manager_.now();
    if (std::unique_ptr<StreamingMetrics::StreamingSessionEnd> end =
            std::move(event_manager_.streamingSessionEndEvent())) {
        end->timestamp = now;
        event_manager_.addEvent(std::move(end));
    }
    if (std::unique_ptr<StreamingMetrics::PlaybackStatistics> statistics =
            std::move(event_manager_.playbackStatisticsEvent())) {
        statistics->end_timestamp = now;
        if (statistics->end_reason.empty()) {
            statistics->end_reason = complete ? "COMPLETE" : "OTHER";
        }
        if (statistics->actual_start_timestamp == 0) {
            // An item that never reported PLAYING takes its ideal start as its actual start.
            statistics->actual_start_timestamp = statistics->ideal_start_timestamp;
        }
        if (!statistics->stalls.empty() && statistics->stalls.back().end_timestamp == 0) {
            statistics->stalls.back().end_timestamp = now;
        }
        event_manager_.addEvent(std::move(statistics));
    }
    if (std::unique_ptr<PlayLogEvent> playLog = std::move(event_manager_.playLogEvent())) {
        playLog->end_timestamp = now;
        // The end position is in seconds, from the estimate at now.
        playLog->end_asset_position = static_cast<double>(currentPosition(now)) / 1000.0;
        event_manager_.addEvent(std::move(playLog));
    }
    sendEvents();
}

void PlaybackEngineVelmo::sendEvents() {
    // Upload completions return through `onCompleted` into `onSendCompleted`.
    event_manager_.sendEvents(*upload_pool_);
}

void PlaybackEngineVelmo::setEventHost(const std::string& host) {
    std::lock_guard<std::mutex> lock(mutex_);
    event_manager_.setEventHost(host);
}

void PlaybackEngineVelmo::setClock(std::shared_ptr<const Clock> clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The clock provides the `now()` behind every timestamp and the position estimate.
    event_manager_.setClock(std::move(clock));
}

size_t PlaybackEngineVelmo::pendingEventCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return event_manager_.pendingCount();
}

void PlaybackEngineVelmo::clearCachedToken() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Public form that takes `mutex_`; `disconnect` calls the Locked variant because it already
    // holds the lock.
    clearCachedTokenLocked();
}

void PlaybackEngineVelmo::clearCachedTokenLocked() noexcept {
    cached_token_.clear();
}

void PlaybackEngineVelmo::setWebSecurityEnabled(bool enabled) {
    // The base call runs first and outside `mutex_`; then the flag is stored for later fetch tasks
    // and for event uploads.
    PlaybackEngineGeneric::setWebSecurityEnabled(enabled);
    std::lock_guard<std::mutex> lock(mutex_);
    web_security_enabled_ = enabled;
    event_manager_.setVerifyPeer(enabled);
}

std::string PlaybackEngineVelmo::debug(const std::vector<std::string>& words) {
    // "servererr" is handled by the fetch task's static setter; every other word list goes to the
    // base, which handles "playbackerr".
    if (!words.empty() && words.front() == "servererr") {
        return VelmoUrlFetchTask::setDebugErrorResponse(words);
    }
    return PlaybackEngineGeneric::debug(words);
}

}  // namespace quarn
