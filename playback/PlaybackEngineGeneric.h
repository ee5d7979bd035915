// A playback engine: it stands between the "playback" service and one media
// player. It keeps the sequence number of the current media, turns a media id
// into a stream URL through the content server when the app gave server
// information instead of a URL, prepares the player and hands every player
// report on to the service with the sequence number added.
//
// The generic engine asks the content server with GET <serverUrl>?media_id=<id>
// and the server's own header lines; a reply of status 200 whose body (less
// one trailing line end) is one absolute http or https URL prepares the
// player, anything else is reported as a content-server error (skip false).
// The streaming engine derives from this class and overrides most operations.
//
// Threads:
//  - The owner (the playback service's thread) makes every engine operation,
//    one at a time.
//  - The player's threads make the `IMediaPlayer::Delegate` calls; the HTTP
//    client's worker makes `onReceived`.
//
// Locks: `player_mutex_` first, then `mutex_` (the engine mutex); never the
// other way round. Every player call is made under `player_mutex_` and never
// under `mutex_`; the engine mutex guards the sequence bookkeeping, the
// outstanding request and the delegate reference, and is only held for short
// steps that neither call the player nor wait for another thread. `disconnect`
// stops the HTTP client before it takes either lock, so a reply being
// delivered always completes. The player's reports take only `mutex_`
// (briefly), so a player may report synchronously from any player call.
//
// Engines are always owned by std::shared_ptr; the owner disconnects an engine
// before releasing it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "playback/ContentServerInfo.h"
#include "playback/IMediaPlayer.h"
#include "util/asynchttpclient/AsyncHttpClient.h"

namespace quarn {

class PlaybackEngineGeneric : public IMediaPlayer::Delegate,
                              public AsyncHttpClient::Delegate,
                              public std::enable_shared_from_this<PlaybackEngineGeneric> {
public:
    /// What the engine reports to the playback service. Every sequence number
    /// is the engine's number of the current media at the time of the call.
    ///
    /// Order: after `prepare`, exactly one of `onPrepared` or an error report
    /// for that number, unless `stop`, a newer `prepare` or `disconnect`
    /// overtakes it; after `prepareNext`, `onPreparedNext` or
    /// `onNextContentServerError` (unless overtaken the same way or withdrawn
    /// by `cancelNext`). The player's reports are passed on as they come, on
    /// the player's threads. After `disconnect` returns nothing is called.
    /// Calls come on the service's thread (from engine operations), on the
    /// player's threads and on the HTTP worker; an implementation must not
    /// call the engine back synchronously.
    class Delegate {
    public:
        /// The player has been given the current item.
        virtual void onPrepared(uint32_t mediaSeqNo, const MediaInfo& media) = 0;
        virtual void onStatusUpdated(const PlayerState& state, const MediaInfo& media) = 0;
        /// ms; duration -1 while unknown.
        virtual void onProgressUpdated(int64_t position, int64_t duration) = 0;
        virtual void onAudioFormatUpdated(const AudioFormat& format) = 0;
        virtual void onPlaybackCompleted(uint32_t mediaSeqNo, bool nextStarted) = 0;
        /// Resolving the current item's URL failed; `skip`: skip the item
        /// rather than stop.
        virtual void onContentServerError(uint32_t mediaSeqNo, bool skip, const HttpResponse& response) = 0;
        /// The same for the next item.
        virtual void onNextContentServerError(uint32_t mediaSeqNo, bool skip, const HttpResponse& response) = 0;
        virtual void onPlaybackError(uint32_t mediaSeqNo, const PlaybackError& error) = 0;
        virtual void onRequestNextMedia(uint32_t mediaSeqNo) = 0;
        /// The player has been given the next item.
        virtual void onPreparedNext(uint32_t mediaSeqNo, const MediaInfo& media) = 0;
        virtual ~Delegate() = default;
    };

    /// Nothing connected; the HTTP client (one worker) is not started.
    PlaybackEngineGeneric();
    /// Logs an assertion when still connected; stops the HTTP client.
    ~PlaybackEngineGeneric() override;

    PlaybackEngineGeneric(const PlaybackEngineGeneric&) = delete;
    PlaybackEngineGeneric& operator=(const PlaybackEngineGeneric&) = delete;

    // IMediaPlayer::Delegate: forwarded to the service (no-op without one).
    void onStatusUpdated(const PlayerState& state, const MediaInfo& media) override;
    void onProgressUpdated(int64_t position, int64_t duration) override;
    void onAudioFormatUpdated(const AudioFormat& format) override;
    void onPlaybackCompleted(bool nextStarted) override;
    void onPlayerError(const PlaybackError& error) override;
    void onRequestNextMedia() override;

    /// Keeps the player and (weakly) the delegate, makes itself the player's
    /// delegate and starts the HTTP client.
    virtual void connect(std::shared_ptr<IMediaPlayer> player, std::shared_ptr<Delegate> delegate);
    /// Stops the HTTP client (an outstanding request ends, a reply being
    /// delivered completes first), removes itself from the player and drops
    /// player and delegate. The engine can be connected again.
    virtual void disconnect();
    /// This engine's `stop`.
    virtual status_t reset();
    /// Prepares the player with `url` at once and reports `onPrepared`
    /// whatever the player returned; returns the player's result.
    virtual status_t prepare(uint32_t mediaSeqNo, const std::string& url);
    /// Asks the content server for the URL of `mediaId`; the player is
    /// prepared when the reply arrives. The generic engine reads only the
    /// server URL and header lines of `server`.
    virtual status_t prepare(uint32_t mediaSeqNo, const ContentServerInfo& server, const std::string& mediaId,
                             uint32_t mediaType, bool implicit, const std::string& customData,
                             const Metadata& metadata);
    /// `kError` unless `mediaSeqNo` is the current number; otherwise gives
    /// the player `url` as next item and reports `onPreparedNext`.
    virtual status_t prepareNext(uint32_t mediaSeqNo, const std::string& url);
    /// `kError` unless `mediaSeqNo` is the current number; otherwise asks the
    /// content server for the next item's URL.
    virtual status_t prepareNext(uint32_t mediaSeqNo, const ContentServerInfo& server, const std::string& mediaId,
                                 uint32_t mediaType, const std::string& customData, const Metadata& metadata);
    /// `kError` unless `mediaSeqNo` is the current number; otherwise cancels
    /// an outstanding request for the next item and withdraws the player's
    /// next item.
    virtual status_t cancelNext(uint32_t mediaSeqNo);
    /// `autoPlay`: the play follows a finished preparation (true) or a play
    /// command (false); the generic engine does not use it.
    virtual status_t play(bool autoPlay);
    virtual status_t pause();
    /// Cancels the outstanding request, sets the number to 0, stops the
    /// player and reports IDLE with an empty record and a progress of 0 of 0.
    virtual status_t stop();
    virtual status_t seekTo(uint64_t positionMs);
    /// Nothing in this class.
    virtual void clearCachedToken();
    /// With false the URL requests do not verify the server's certificate.
    virtual void setWebSecurityEnabled(bool enabled);
    virtual status_t interrupt(bool on);

    /// AsyncHttpClient::Delegate, on the HTTP worker.
    void onReceived(uint32_t taskId, const HttpResponse& response) override;

    /// "playbackerr": reports a zeroed player error for the current number.
    virtual std::string debug(const std::vector<std::string>& words);

    /// The sequence number of the current media; any thread.
    uint32_t mediaSeqNo() const noexcept { return media_seqno_.load(); }

    /// Any thread. True when `url` is one absolute http or https URL with a host and no
    /// spaces or control characters (scheme in any case).
    static bool isStreamUrl(std::string_view url) noexcept;

protected:
    /// The delegate, when still alive. Takes `mutex_`.
    std::shared_ptr<Delegate> lockDelegate() const;
    /// With `mutex_` held: when `taskId` is the outstanding request, clears it
    /// and gives its sequence number and whether it was for the next item.
    bool claimRequest(uint32_t taskId, uint32_t& mediaSeqNo, bool& next);
    /// With `mutex_` held: cancels the outstanding request, if any.
    void cancelRequestLocked();
    /// With `mutex_` held: ends request `taskId` in the client that runs it.
    virtual void cancelRequest(uint32_t taskId);
    /// The player, or null with the assertion of `operation` logged. Caller
    /// holds `player_mutex_`.
    IMediaPlayer* checkedPlayer(const char* operation);
    /// Caller holds `player_mutex_`, not `mutex_`: prepares `player` (when
    /// set) with a resolved `media` for the current or the next item, then
    /// tells `delegate` (when set).
    static void handOver(IMediaPlayer* player, const std::shared_ptr<Delegate>& delegate, uint32_t mediaSeqNo,
                         bool next, const MediaInfo& media);
    /// Any thread without `mutex_`: tells `delegate` (when set) that the
    /// content server's answer for the current or the next item is unusable;
    /// the response's body goes with its secrets masked.
    static void reportContentServerError(const std::shared_ptr<Delegate>& delegate, uint32_t mediaSeqNo, bool next,
                                         bool skip, const HttpResponse& response);

    std::mutex player_mutex_;   ///< serialises the player calls; taken before `mutex_`
    mutable std::mutex mutex_;  ///< the engine mutex
    std::atomic<uint32_t> media_seqno_{0};
    std::atomic<uint32_t> task_id_{0};      ///< outstanding URL request; 0 none
    bool fetching_next_ = false;            ///< under `mutex_`
    std::weak_ptr<Delegate> delegate_;      ///< under `mutex_`
    std::shared_ptr<IMediaPlayer> player_;  ///< under `player_mutex_`

private:
    /// Calls `call` with the delegate, if alive; logs what it throws.
    template <typename Call>
    void forward(const char* report, Call&& call) noexcept;
    void requestUrlFetch(const ContentServerInfo& server, const std::string& mediaId, bool next);

    const std::unique_ptr<AsyncHttpClient> http_client_;
};

}  // namespace quarn
