/*
 * A playback engine that links one player to one delegate: it hands a stream URL to the player
 * either directly or after fetching it from a content server with a single GET request carrying
 * the media id. Player reports arrive on player threads and are forwarded to the delegate, tagged
 * with the engine's current media sequence number. `player_mutex_` guards the player; `mutex_`
 * guards the delegate, `fetching_next_` and the request bookkeeping. Wherever both are held,
 * `player_mutex_` is taken first. At most one URL request is outstanding, and a reply counts only
 * while `task_id_` still holds its id; `connect` comes before other calls and `disconnect` after
 * them, as the destructor's assertions expect.
 */
#include "playback/PlaybackEngineGeneric.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "framework/log/Log.h"
#include "util/json/Secret.h"

namespace quarn {

namespace {

// The HTTP client gets one worker; the engine itself never tracks more than the one request id in
// `task_id_`.
constexpr int kHttpWorkers = 1;
constexpr int kHttpOk = 200;
// A logged body is cut to this many characters and then gets "...", so at most 203 characters
// reach the log.
constexpr size_t kLoggedBodyLimit = 200;
// Name of the query parameter that carries the media id in the URL request.
constexpr const char* kQueryMediaId = "media_id";

bool startsWithNoCase(std::string_view text, std::string_view prefix) noexcept {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

/// The stream URL of a content-server reply body: the body less one trailing
/// line end, when that is a stream URL; empty otherwise.
std::string streamUrlOf(const std::vector<char>& body) {
    std::string_view text(body.data(), body.size());
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
        if (!text.empty() && text.back() == '\r') {
            text.remove_suffix(1);
        }
    }
    return PlaybackEngineGeneric::isStreamUrl(text) ? std::string(text) : std::string();
}

/// The body fit for the log: masked as a whole, then cut.
std::string loggedBody(const std::vector<char>& body) {
    std::string text = secret::maskBody(std::string_view(body.data(), body.size()));
    // Cutting happens after masking, on the masked text.
    if (text.size() > kLoggedBodyLimit) {
        text.resize(kLoggedBodyLimit);
        text += "...";
    }
    return text;
}

}  // namespace

bool PlaybackEngineGeneric::isStreamUrl(std::string_view url) noexcept {
    size_t hostStart = 0;
    if (startsWithNoCase(url, "http://")) {
        hostStart = 7;
    } else if (startsWithNoCase(url, "https://")) {
        hostStart = 8;
    } else {
        return false;
    }
    // The scan covers the whole URL, so a space, tab, stray "\r" or any control byte anywhere
    // rejects it; bytes of 0x80 and above pass.
    const bool clean = std::all_of(url.begin(), url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte != 0x7f;
    });
    const size_t hostEnd = url.find_first_of("/?#", hostStart);
    const size_t hostLength = (hostEnd == std::string_view::npos ? url.size() : hostEnd) - hostStart;
    return clean && hostLength != 0;
}

// The client is created here but only started in `connect`.
PlaybackEngineGeneric::PlaybackEngineGeneric() : http_client_(std::make_unique<AsyncHttpClient>(kHttpWorkers)) {}

// Both checks expect `disconnect` to have run: the player released and the delegate reference
// cleared.
PlaybackEngineGeneric::~PlaybackEngineGeneric() {
    if (player_ != nullptr) {
        QLOG_ASSERT("~PlaybackEngineGeneric", "player_ == nullptr");
    }
    if (!delegate_.expired()) {
        QLOG_ASSERT("~PlaybackEngineGeneric", "delegate_.expired()");
    }
    // The client's destructor stops it.
}

// ---- player reports ------------------------------------------------------------

std::shared_ptr<PlaybackEngineGeneric::Delegate> PlaybackEngineGeneric::lockDelegate() const {
    // Reading under `mutex_` keeps this from racing `connect` and `disconnect`; the returned
    // shared_ptr keeps the delegate alive for the call even if `disconnect` clears `delegate_`
    // meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    return delegate_.lock();
}

// A report comes on a thread of the player: nothing may escape back into it.
template <typename Call>
void PlaybackEngineGeneric::forward(const char* report, Call&& call) noexcept {
    // The delegate is called after `mutex_` is released; with no delegate (before `connect` or
    // after `disconnect`) the report is dropped silently.
    try {
        if (auto delegate = lockDelegate()) {
            call(*delegate);
        }
    } catch (const std::exception& e) {
        QLOG_ERROR("{} failed: {}", report, e.what());
    } catch (...) {
        QLOG_ERROR("{} failed", report);
    }
}

void PlaybackEngineGeneric::onStatusUpdated(const PlayerState& state, const MediaInfo& media) {
    forward("onStatusUpdated", [&](Delegate& delegate) { delegate.onStatusUpdated(state, media); });
}

void PlaybackEngineGeneric::onProgressUpdated(int64_t position, int64_t duration) {
    forward("onProgressUpdated", [&](Delegate& delegate) { delegate.onProgressUpdated(position, duration); });
}

void PlaybackEngineGeneric::onAudioFormatUpdated(const AudioFormat& format) {
    forward("onAudioFormatUpdated", [&](Delegate& delegate) { delegate.onAudioFormatUpdated(format); });
}

void PlaybackEngineGeneric::onPlaybackCompleted(bool nextStarted) {
    // The sequence number is read when the report arrives; after `stop` it is 0, so a late report
    // names no media.
    forward("onPlaybackCompleted",
            [&](Delegate& delegate) { delegate.onPlaybackCompleted(media_seqno_.load(), nextStarted); });
}

void PlaybackEngineGeneric::onPlayerError(const PlaybackError& error) {
    forward("onPlayerError", [&](Delegate& delegate) { delegate.onPlaybackError(media_seqno_.load(), error); });
}

void PlaybackEngineGeneric::onRequestNextMedia() {
    forward("onRequestNextMedia", [&](Delegate& delegate) { delegate.onRequestNextMedia(media_seqno_.load()); });
}

// ---- life cycle ------------------------------------------------------------------

void PlaybackEngineGeneric::connect(std::shared_ptr<IMediaPlayer> player, std::shared_ptr<Delegate> delegate) {
    // `player_mutex_` is held throughout, so no transport call sees a half-connected engine.
    std::lock_guard<std::mutex> playerLock(player_mutex_);
    if (player_ != nullptr) {
        QLOG_ASSERT("connect", "player_ == nullptr");
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!delegate_.expired()) {
            QLOG_ASSERT("connect", "delegate_.expired()");
        }
        // The delegate is in place before the player gets `this` as its delegate, so the player's
        // first report already finds it.
        delegate_ = delegate;
    }
    if (player == nullptr) {
        QLOG_ASSERT("connect", "player != nullptr");
    }
    if (delegate == nullptr) {
        QLOG_ASSERT("connect", "delegate != nullptr");
    }
    player_ = std::move(player);
    if (player_ != nullptr) {
        // The player keeps a raw pointer to this engine until `removeDelegate` in `disconnect`.
        player_->setDelegate(this);
    }
    // The client starts last, once a reply can find both the player and the delegate.
    http_client_->start();
}

void PlaybackEngineGeneric::disconnect() {
    // First, without any lock: a reply being delivered waits for the player
    // lock, which nobody holds here, and completes before the stop returns.
    http_client_->stop();

    std::lock_guard<std::mutex> playerLock(player_mutex_);
    if (player_ == nullptr) {
        QLOG_ASSERT("disconnect", "player_ != nullptr");
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (delegate_.expired()) {
            QLOG_ASSERT("disconnect", "!delegate_.expired()");
        }
        // With the id at 0, a reply still being delivered fails both the early check and
        // `claimRequest` in `onReceived`; with the delegate cleared, `forward` drops later
        // reports.
        task_id_.store(0);
        fetching_next_ = false;
        delegate_.reset();
    }
    if (player_ != nullptr) {
        // The player drops its pointer to this engine before the engine releases the player.
        player_->removeDelegate();
        player_.reset();
    }
}

// A reset is exactly a `stop`: request cancelled, sequence number 0, IDLE reported.
status_t PlaybackEngineGeneric::reset() {
    return stop();
}

// Every caller holds `player_mutex_`; an unconnected engine yields null, and the callers then
// return `kError`.
IMediaPlayer* PlaybackEngineGeneric::checkedPlayer(const char* operation) {
    if (player_ == nullptr) {
        QLOG_ASSERT(operation, "player_ != nullptr");
    }
    return player_.get();
}

// ---- the current item ------------------------------------------------------------

status_t PlaybackEngineGeneric::prepare(uint32_t mediaSeqNo, const std::string& url) {
    std::lock_guard<std::mutex> playerLock(player_mutex_);
    IMediaPlayer* player = checkedPlayer("prepare");
    std::shared_ptr<Delegate> delegate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The new number and the cancellation come before the player is touched, so a reply for
        // the previous item fails `claimRequest`.
        media_seqno_.store(mediaSeqNo);
        cancelRequestLocked();  // a reply for an older item must not follow
        delegate = delegate_.lock();
    }
    if (player == nullptr) {
        return status_t::kError;
    }
    MediaInfo media;
    media.url = url;
    const status_t result = player->prepare(media);
    // The delegate hears of the prepare whatever the player returned, on this thread with
    // `player_mutex_` still held.
    if (delegate) {
        delegate->onPrepared(mediaSeqNo, media);
    }
    return result;
}

// Only the request is issued here; `kSuccess` means it was sent, and the player is prepared later
// from `onReceived`. The media type, implicit flag, custom data and metadata are not used.
status_t PlaybackEngineGeneric::prepare(uint32_t mediaSeqNo, const ContentServerInfo& server,
                                        const std::string& mediaId, uint32_t /*mediaType*/, bool /*implicit*/,
                                        const std::string& /*customData*/, const Metadata& /*metadata*/) {
    std::lock_guard<std::mutex> playerLock(player_mutex_);
    if (checkedPlayer("prepare") == nullptr) {
        return status_t::kError;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    media_seqno_.store(mediaSeqNo);
    requestUrlFetch(server, mediaId, false);
    return status_t::kSuccess;
}

// ---- the next item -----------------------------------------------------------------

status_t PlaybackEngineGeneric::prepareNext(uint32_t mediaSeqNo, const std::string& url) {
    // The next item is taken only for the current one: after `stop` has set 0, `prepareNext(5,
    // ...)` returns `kError` without touching the player.
    const uint32_t current = media_seqno_.load();
    if (mediaSeqNo != current) {
        QLOG_DEBUG("old media_seqno: now={}, in={}", current, mediaSeqNo);
        return status_t::kError;
    }
    std::lock_guard<std::mutex> playerLock(player_mutex_);
    IMediaPlayer* player = checkedPlayer("prepareNext");
    std::shared_ptr<Delegate> delegate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only a fetch for the next item is cancelled; e.g. a fetch for the current item issued by
        // the server `prepare` keeps running.
        if (task_id_.load() != 0 && fetching_next_) {
            cancelRequestLocked();  // this item replaces the one being asked for
        }
        delegate = delegate_.lock();
    }
    if (player == nullptr) {
        return status_t::kError;
    }
    MediaInfo media;
    media.url = url;
    const status_t result = player->prepareNext(media);
    if (delegate) {
        delegate->onPreparedNext(mediaSeqNo, media);
    }
    return result;
}

status_t PlaybackEngineGeneric::prepareNext(uint32_t mediaSeqNo, const ContentServerInfo& server,
                                            const std::string& mediaId, uint32_t /*mediaType*/,
                                            const std::string& /*customData*/, const Metadata& /*metadata*/) {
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
    requestUrlFetch(server, mediaId, true);
    return status_t::kSuccess;
}

// Cancels only a pending next-item fetch, then clears the player's next item by handing it an
// empty `MediaInfo`.
status_t PlaybackEngineGeneric::cancelNext(uint32_t mediaSeqNo) {
    const uint32_t current = media_seqno_.load();
    if (mediaSeqNo != current) {
        QLOG_DEBUG("old media_seqno: now={}, in={}", current, mediaSeqNo);
        return status_t::kError;
    }
    std::lock_guard<std::mutex> playerLock(player_mutex_);
    IMediaPlayer* player = checkedPlayer("cancelNext");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (task_id_.load() != 0 && fetching_next_) {
            cancelRequestLocked();  // only a request for the next item
        }
    }
    if (player == nullptr) {
        return status_t::kError;
    }
    return player->prepareNext(MediaInfo());
}

// ---- transport -------------------------------------------------------------------------

status_t PlaybackEngineGeneric::play(bool /*autoPlay*/) {
    // The transport calls pass straight to the player under `player_mutex_`; the auto-play flag is
    // not used.
    std::lock_guard<std::mutex> playerLock(player_mutex_);
    IMediaPlayer* player = checkedPlayer("play");
    return player != nullptr ? player->play() : status_t::kError;
}

status_t PlaybackEngineGeneric::pause() {
    std::lock_guard<std::mutex> playerLock(player_mutex_);
    IMediaPlayer* player = checkedPlayer("pause");
    return player != nullptr ? player->pause() : status_t::kError;
}

status_t PlaybackEngineGeneric::stop() {
    std::lock_guard<std::mutex> playerLock(player_mutex_);
    IMediaPlayer* player = checkedPlayer("stop");
    std::shared_ptr<Delegate> delegate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cancelling and zeroing the sequence number before the player stops makes every later
        // reply and report for the old item stale.
        cancelRequestLocked();
        media_seqno_.store(0);
        delegate = delegate_.lock();
    }
    const status_t result = player != nullptr ? player->stop() : status_t::kError;
    // The delegate is told IDLE and a 0/0 progress directly, on this thread, whatever the player's
    // stop returned.
    if (delegate) {
        delegate->onStatusUpdated(PlayerState::IDLE, MediaInfo());
        delegate->onProgressUpdated(0, 0);
    }
    return result;
}

status_t PlaybackEngineGeneric::seekTo(uint64_t positionMs) {
    std::lock_guard<std::mutex> playerLock(player_mutex_);
    IMediaPlayer* player = checkedPlayer("seekTo");
    return player != nullptr ? player->seekTo(positionMs) : status_t::kError;
}

status_t PlaybackEngineGeneric::interrupt(bool on) {
    std::lock_guard<std::mutex> playerLock(player_mutex_);
    IMediaPlayer* player = checkedPlayer("interrupt");
    return player != nullptr ? player->interrupt(on) : status_t::kError;
}

// The engine keeps no token, so there is nothing to clear.
void PlaybackEngineGeneric::clearCachedToken() {}

void PlaybackEngineGeneric::setWebSecurityEnabled(bool enabled) {
    // Turns the HTTP client's peer verification on or off for later requests.
    http_client_->setVerifyPeer(enabled);
}

// ---- the URL request ---------------------------------------------------------------------

void PlaybackEngineGeneric::cancelRequest(uint32_t taskId) {
    http_client_->cancel(taskId);
}

// Callers hold `mutex_`; the exchange reads and clears the id in one step, so the lock-free check
// in `onReceived` already sees 0. An id of 0 means nothing is outstanding.
void PlaybackEngineGeneric::cancelRequestLocked() {
    const uint32_t outstanding = task_id_.exchange(0);
    if (outstanding != 0) {
        cancelRequest(outstanding);
    }
    fetching_next_ = false;
}

bool PlaybackEngineGeneric::claimRequest(uint32_t taskId, uint32_t& mediaSeqNo, bool& next) {
    // Callers hold `mutex_`. A task id can be claimed once: clearing it here makes a second
    // delivery of the same reply, or a later cancel, find nothing.
    if (taskId == 0 || task_id_.load() != taskId) {
        return false;
    }
    mediaSeqNo = media_seqno_.load();
    next = fetching_next_;
    task_id_.store(0);
    fetching_next_ = false;
    return true;
}

// Callers hold `mutex_`. The GET goes to the server URL with the media id as query and the
// server's header fields; the engine passes itself as receiver through `shared_from_this`, so it
// must be owned by a shared_ptr.
void PlaybackEngineGeneric::requestUrlFetch(const ContentServerInfo& server, const std::string& mediaId, bool next) {
    cancelRequestLocked();  // the new request replaces an outstanding one
    HttpRequest request(kHttpGet, server.serverUrl, {{kQueryMediaId, mediaId}}, server.httpHeaderFields);
    const uint32_t id = http_client_->request(request, shared_from_this());
    task_id_.store(id);
    if (id == 0) {
        QLOG_ASSERT("requestUrlFetch", "task_id_ != 0");
    }
    fetching_next_ = next;
    QLOG_DEBUG("url fetch start: {}", id);
}

// Runs on the client's worker. A reply is used only if its id is still outstanding; a status other
// than 200 or a body that is not a stream URL becomes a content-server error with skip false.
void PlaybackEngineGeneric::onReceived(uint32_t taskId, const HttpResponse& response) {
    try {
        if (task_id_.load() != taskId) {
            QLOG_DEBUG("url fetch discard: {}", taskId);
            return;
        }
        // The player lock first: a stop or a newer prepare that got in before
        // has replaced the request, and one that comes later waits until the
        // player has been given this reply.
        std::lock_guard<std::mutex> playerLock(player_mutex_);
        uint32_t mediaSeqNo = 0;
        bool next = false;
        std::shared_ptr<Delegate> delegate;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!claimRequest(taskId, mediaSeqNo, next)) {
                QLOG_DEBUG("url fetch discard: {}", taskId);
                return;
            }
            delegate = delegate_.lock();
        }
        MediaInfo media;
        media.url = response.status == kHttpOk ? streamUrlOf(response.body) : std::string();
        if (media.url.empty()) {
            QLOG_WARN("url fetch error: {}, {}, {}", taskId, response.status, loggedBody(response.body));
            reportContentServerError(delegate, mediaSeqNo, next, false, response);
            return;
        }
        QLOG_DEBUG("url fetch end: {}, {}", taskId, secret::maskUrl(media.url));
        // `player_mutex_` is still held, so the player is given this URL before any later stop or
        // prepare reaches it.
        handOver(checkedPlayer("onReceived"), delegate, mediaSeqNo, next, media);
    } catch (const std::exception& e) {
        QLOG_ERROR("url fetch {} failed: {}", taskId, e.what());
    }
}

// Prepares the player first, then tells the delegate, for the next or the current item as `next`
// says; the player's result is not checked.
void PlaybackEngineGeneric::handOver(IMediaPlayer* player, const std::shared_ptr<Delegate>& delegate,
                                     uint32_t mediaSeqNo, bool next, const MediaInfo& media) {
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
}

// Without a delegate nothing is reported. The reply is copied with a masked body, and `next` picks
// which delegate report receives it.
void PlaybackEngineGeneric::reportContentServerError(const std::shared_ptr<Delegate>& delegate, uint32_t mediaSeqNo,
                                                     bool next, bool skip, const HttpResponse& response) {
    if (!delegate) {
        return;
    }
    // The body goes on to the apps (and the bus trace) with its secrets masked.
    HttpResponse reported = response;
    const std::string masked = secret::maskBody(std::string_view(response.body.data(), response.body.size()));
    reported.body.assign(masked.begin(), masked.end());
    if (next) {
        delegate->onNextContentServerError(mediaSeqNo, skip, reported);
    } else {
        delegate->onContentServerError(mediaSeqNo, skip, reported);
    }
}

std::string PlaybackEngineGeneric::debug(const std::vector<std::string>& words) {
    // Only "playbackerr" is handled here: it reports a default `PlaybackError` for the current
    // sequence number, on the calling thread; any other word gives "Invalid target".
    if (!words.empty() && words.front() == "playbackerr") {
        auto delegate = lockDelegate();
        if (!delegate) {
            return "Delegate not found";
        }
        delegate->onPlaybackError(media_seqno_.load(), PlaybackError());
        return "Successfully called onPlaybackError";
    }
    return "Invalid target";
}

}  // namespace quarn
