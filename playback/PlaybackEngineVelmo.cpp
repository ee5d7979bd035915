#include "playback/PlaybackEngineVelmo.h"

#include <utility>

#include "framework/log/Log.h"
#include "util/json/Json.h"
#include "util/json/Secret.h"

namespace quarn {

namespace {

constexpr int kHttpOk = 200;

std::string bodyText(const HttpResponse& response) {
    return std::string(response.body.begin(), response.body.end());
}

/// A URL fit for the log: the values of secret query parameters masked.
std::string loggedUrl(const std::string& url) {
    const size_t query = url.find('?');
    if (query == std::string::npos) {
        return url;
    }
    return url.substr(0, query + 1) + secret::maskPairs(std::string_view(url).substr(query + 1));
}

}  // namespace

PlaybackEngineVelmo::PlaybackEngineVelmo(const std::string& clientId, const std::string& modelName)
    : client_id_(clientId), model_name_(modelName), threadpool_(std::make_unique<ThreadPool>(kPoolWorkers)) {}

PlaybackEngineVelmo::~PlaybackEngineVelmo() = default;

// ---- life cycle ------------------------------------------------------------------

void PlaybackEngineVelmo::connect(std::shared_ptr<IMediaPlayer> player, std::shared_ptr<Delegate> delegate) {
    PlaybackEngineGeneric::connect(std::move(player), std::move(delegate));
    threadpool_->setDelegate(std::static_pointer_cast<PlaybackEngineVelmo>(shared_from_this()));
    threadpool_->start();
}

void PlaybackEngineVelmo::disconnect() {
    if (threadpool_ == nullptr) {
        QLOG_ASSERT("disconnect", "threadpool_ != nullptr");
    }
    {
        // A stalled transfer aborts instead of holding up the pool's stop.
        std::lock_guard<std::mutex> lock(mutex_);
        cancelRequestLocked();
    }
    // No lock held: a completion being delivered finishes first.
    threadpool_->stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clearCachedTokenLocked();
    }
    PlaybackEngineGeneric::disconnect();
}

// ---- resolution ------------------------------------------------------------------

void PlaybackEngineVelmo::readNormalizationWish(const std::string& customData) {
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

status_t PlaybackEngineVelmo::prepare(uint32_t mediaSeqNo, const ContentServerInfo& server, const std::string& mediaId,
                                      uint32_t mediaType, bool /*implicit*/, const std::string& customData,
                                      const Metadata& metadata) {
    std::lock_guard<std::mutex> playerLock(player_mutex_);
    if (checkedPlayer("prepare") == nullptr) {
        return status_t::kError;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    media_seqno_.store(mediaSeqNo);
    readNormalizationWish(customData);
    metadata_ = metadata;
    // This engine reports no streaming session: its requests carry no session id.
    sendVelmoHttpRequest(server, std::string(), mediaId, false, mediaType);
    return status_t::kSuccess;
}

status_t PlaybackEngineVelmo::prepareNext(uint32_t mediaSeqNo, const ContentServerInfo& server,
                                          const std::string& mediaId, uint32_t mediaType, const std::string& customData,
                                          const Metadata& metadata) {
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
    metadata_ = metadata;
    sendVelmoHttpRequest(server, std::string(), mediaId, true, mediaType);
    return status_t::kSuccess;
}

void PlaybackEngineVelmo::sendVelmoHttpRequest(const ContentServerInfo& server, const std::string& streamingSessionId,
                                               const std::string& mediaId, bool next, uint32_t mediaType) {
    if (threadpool_ == nullptr) {
        QLOG_ASSERT("sendVelmoHttpRequest", "threadpool_ != nullptr");
        return;
    }
    cancelRequestLocked();  // the new request replaces an outstanding one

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
    params.cachedToken = cached_token_;
    params.mediaType = static_cast<int>(mediaType);

    auto task = std::make_shared<VelmoUrlFetchTask>(std::move(params));
    task->setVerifyPeer(web_security_enabled_);
    const uint32_t id = threadpool_->addTask(task);
    task_id_.store(id);
    if (id == 0) {
        QLOG_ASSERT("sendVelmoHttpRequest", "task_id_ != 0");
    }
    QLOG_DEBUG("url fetch start: {}", id);
    fetching_next_ = next;
}

void PlaybackEngineVelmo::cancelRequest(uint32_t taskId) {
    threadpool_->cancelTask(taskId);
}

void PlaybackEngineVelmo::onCompleted(const std::shared_ptr<ThreadPool::ITask>& task) {
    const uint32_t id = task ? task->getId() : 0;
    try {
        // The player lock first: a stop or newer request that got in before
        // has replaced the task id; one that comes later waits until this
        // completion has been delivered.
        std::lock_guard<std::mutex> playerLock(player_mutex_);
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
            if (fetch == nullptr || !claimRequest(id, mediaSeqNo, next)) {
                QLOG_DEBUG("url fetch discard: {}", id);
                return;
            }
            std::string token;
            std::string info[VelmoUrlFetchTask::kInfoCount];
            fetch->getResult(media, token, info);
            cached_token_ = std::move(token);
            response = fetch->getHttpResponse();
            resolved = fetch->resolved();
            media.audioNormalization = audio_normalization_;
            QLOG_DEBUG("url fetch end: {}, {}, {}", id, response.status, loggedUrl(media.url));
            media.metadata = metadata_;
            delegate = delegate_.lock();
        }
        if (!isPlayable(response, resolved, media)) {
            reportFailure(id, mediaSeqNo, next, response, delegate);
            return;
        }
        IMediaPlayer* player = player_.get();
        if (next) {
            if (player != nullptr) {
                player->prepareNext(media);
            }
            if (delegate) {
                delegate->onPreparedNext(mediaSeqNo, media);
            }
        } else {
            if (player != nullptr) {
                player->prepare(media);
            }
            if (delegate) {
                delegate->onPrepared(mediaSeqNo, media);
            }
        }
    } catch (const std::exception& e) {
        QLOG_ERROR("url fetch {} failed: {}", id, e.what());
    }
}

void PlaybackEngineVelmo::reportFailure(uint32_t taskId, uint32_t mediaSeqNo, bool next, const HttpResponse& response,
                                        const std::shared_ptr<Delegate>& delegate) {
    const std::string body = bodyText(response);
    QLOG_WARN("url fetch error: {}, {}, {}", taskId, response.status, secret::maskBody(body));
    // A reply answered 200 that could not be used is never skipped.
    const bool skip = response.status != kHttpOk && checkStatusCode(response);
    if (!delegate) {
        return;
    }
    // The body goes on to the apps (and the bus trace) with its secrets masked.
    HttpResponse reported = response;
    const std::string masked = secret::maskBody(body);
    reported.body.assign(masked.begin(), masked.end());
    if (next) {
        delegate->onNextContentServerError(mediaSeqNo, skip, reported);
    } else {
        delegate->onContentServerError(mediaSeqNo, skip, reported);
    }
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
            clearCachedToken();
        }
    }
    return false;
}

// ---- transport and settings ----------------------------------------------------------

status_t PlaybackEngineVelmo::stop() {
    std::lock_guard<std::mutex> playerLock(player_mutex_);
    IMediaPlayer* player = checkedPlayer("stop");
    if (threadpool_ == nullptr) {
        QLOG_ASSERT("stop", "threadpool_ != nullptr");
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelRequestLocked();
    }
    return player != nullptr ? player->stop() : status_t::kError;
}

void PlaybackEngineVelmo::clearCachedToken() {
    std::lock_guard<std::mutex> lock(mutex_);
    clearCachedTokenLocked();
}

void PlaybackEngineVelmo::clearCachedTokenLocked() noexcept {
    cached_token_.clear();
}

void PlaybackEngineVelmo::setWebSecurityEnabled(bool enabled) {
    PlaybackEngineGeneric::setWebSecurityEnabled(enabled);
    std::lock_guard<std::mutex> lock(mutex_);
    web_security_enabled_ = enabled;
}

std::string PlaybackEngineVelmo::debug(const std::vector<std::string>& words) {
    if (!words.empty() && words.front() == "servererr") {
        return VelmoUrlFetchTask::setDebugErrorResponse(words);
    }
    return PlaybackEngineGeneric::debug(words);
}

}  // namespace quarn
