// The playback engine for the streaming service's own app (registered under
// "velmo"). It keeps the contract of `PlaybackEngineGeneric` towards the
// playback service and the player and resolves a media id differently: a
// `VelmoUrlFetchTask` on the engine's pool of 2 workers exchanges the app's
// token for a device token (cached until cleared) and reads the item's
// playback information. The player gets a complete `MediaInfo` (stream
// description, the app's loudness-normalization wish, the item's metadata);
// a failed resolution is classified by `checkStatusCode` (skip the item or
// stop; some sub-statuses drop the cached token).
//
// Every item prepared with server information is reported to the streaming
// service: `prepare` and `prepareNext` create the item's events in the
// `EventManager` (one streaming session id, which the item's playback
// information request carries), the app's commands and the player's reports
// fill in times, positions, actions, stalls and the end reason, and finished
// events go out in batches at each send point (a pause after playback
// started, the end of each item) and once more at `disconnect`. Uploads run
// on a pool of their own, so that an event host that does not answer never
// holds up the resolution of the next item. Every time is read from one
// clock (`setClock`, the system clock by default).
//
// A resolution prepares the player only when its last response was 200, the
// task read the reply through and the manifest's URL is an absolute http or
// https URL; anything else is reported as a content-server error.
//
// Threads and locks (the generic engine's rule holds): the owner (the
// playback service's thread) makes every engine operation; the player's
// threads make the player reports; the pool workers make `onCompleted`.
// `player_mutex_` comes before `mutex_`; every player call and every URL
// task's completion is made under `player_mutex_`, never under `mutex_`, so
// a player may report synchronously from any call. A completion claims its
// task under both locks: a `stop`, `cancelNext` (for a next-item request) or
// newer `prepare` that got in first has replaced the outstanding task id
// (each request gets a new id of the pool, the generation of the request),
// and the completion then neither prepares the player nor reports. `stop`,
// a newer request and `disconnect` cancel the outstanding task, which aborts
// its transfer; `disconnect` stops the pools without holding a lock.
//
// The event bookkeeping is guarded by `mutex_`; the player reports take only
// `mutex_` for it and forward to the delegate after releasing it. Event
// uploads complete on the upload pool's workers under `mutex_` alone.
//
// After `disconnect` returns nothing is reported. Owned by std::shared_ptr;
// the owner disconnects the engine before releasing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/ThreadPool.h"
#include "playback/Clock.h"
#include "playback/EventManager.h"
#include "playback/PlaybackEngineGeneric.h"
#include "playback/VelmoUrlFetchTask.h"

namespace quarn {

class PlaybackEngineVelmo : public PlaybackEngineGeneric, public ThreadPool::Delegate {
public:
    using Delegate = PlaybackEngineGeneric::Delegate;
    using PlaybackEngineGeneric::prepareNext;

    /// Workers of the engine's pool (resolutions).
    static constexpr int kPoolWorkers = 2;
    /// Workers of the upload pool (event batches).
    static constexpr int kUploadWorkers = 2;

    /// The daemon's client id (sent with the token switch) and the device's
    /// model name.
    PlaybackEngineVelmo(const std::string& clientId, const std::string& modelName);
    ~PlaybackEngineVelmo() override;

    const std::string& clientId() const noexcept { return client_id_; }
    const std::string& modelName() const noexcept { return model_name_; }

    /// Where event batches go ("host" or "host:port"); "" switches event
    /// reporting off (logged once). Throws std::invalid_argument for a value
    /// `EventManager::isValidEventHost` refuses. Owner's thread.
    void setEventHost(const std::string& host);
    /// The clock of every time written into events. Owner's thread.
    void setClock(std::shared_ptr<const Clock> clock);
    /// Finished events not yet delivered (waiting or in flight); any thread.
    size_t pendingEventCount() const;

    // IMediaPlayer::Delegate: the reports fill in the playing item's events,
    // then go on to the delegate.
    void onStatusUpdated(const PlayerState& state, const MediaInfo& media) override;
    void onProgressUpdated(int64_t position, int64_t duration) override;
    void onPlaybackCompleted(bool nextStarted) override;
    void onPlayerError(const PlaybackError& error) override;

    /// The generic `connect`, then both pools start with this engine as
    /// their delegate.
    void connect(std::shared_ptr<IMediaPlayer> player, std::shared_ptr<Delegate> delegate) override;
    /// Cancels the outstanding task, queues one last batch of the pending
    /// events, stops both pools (waiting for their workers, no lock held;
    /// uploads end within `VelmoEventSendTask::kTransferTimeout`), drops the
    /// cached token and every event left, then the generic `disconnect`.
    void disconnect() override;
    /// Drops the events held for an earlier item (an item by URL is not
    /// reported), then the generic preparation by URL.
    status_t prepare(uint32_t mediaSeqNo, const std::string& url) override;
    /// Resolves `mediaId` through a `VelmoUrlFetchTask`; the player is
    /// prepared in `onCompleted`.
    status_t prepare(uint32_t mediaSeqNo, const ContentServerInfo& server, const std::string& mediaId,
                     uint32_t mediaType, bool implicit, const std::string& customData,
                     const Metadata& metadata) override;
    /// `kError` unless `mediaSeqNo` is the current number; otherwise resolves
    /// the next item.
    status_t prepareNext(uint32_t mediaSeqNo, const ContentServerInfo& server, const std::string& mediaId,
                         uint32_t mediaType, const std::string& customData, const Metadata& metadata) override;
    /// Drops the events held for an earlier next item (an item by URL is not
    /// reported), then the generic preparation of the next item by URL.
    status_t prepareNext(uint32_t mediaSeqNo, const std::string& url) override;
    /// The generic `cancelNext`, then the prepared item's events are dropped.
    status_t cancelNext(uint32_t mediaSeqNo) override;
    /// The first play of an item stamps its start; a later one is a resume
    /// ("PLAYBACK_START").
    status_t play(bool autoPlay) override;
    /// After playback started adds "PLAYBACK_STOP" at the current position.
    status_t pause() override;
    /// After a successful seek: before playback started the play log starts
    /// at the target; after, "PLAYBACK_STOP" at the current position and
    /// "PLAYBACK_START" at the target.
    status_t seekTo(uint64_t positionMs) override;
    /// Cancels the outstanding task, ends the playing item's events ("OTHER"
    /// unless set) and sends them when playback had started (drops them when
    /// it had not), drops the prepared item's events and stops the player. The number stays; the
    /// player reports IDLE itself.
    status_t stop() override;
    /// Forgets the device token; any thread.
    void clearCachedToken() override;
    void setWebSecurityEnabled(bool enabled) override;
    /// "servererr <target> <number>" goes to the fetch task's debug hook;
    /// anything else to the generic `debug`.
    std::string debug(const std::vector<std::string>& words) override;

    /// ThreadPool::Delegate, on a pool worker.
    void onCompleted(const std::shared_ptr<ThreadPool::ITask>& task) override;

    /// The skip flag of a failed resolution's response: true for an HTTP
    /// status 400-499 with sub-status ("sub_status", else "subStatus") 4005
    /// or 4007; 11001 to 11003 there clear the cached token. Any thread
    /// holding neither engine lock.
    bool checkStatusCode(const HttpResponse& response);
    /// Whether a finished resolution may prepare the player: status 200, the
    /// task read the reply through and the record's url is a stream URL.
    static bool isPlayable(const HttpResponse& response, bool resolved, const MediaInfo& media) noexcept;

protected:
    /// With `mutex_` held: cancels task `taskId` in the pool.
    void cancelRequest(uint32_t taskId) override;

private:
    /// With both locks held: starts the resolution of `mediaId`, replacing
    /// an outstanding one.
    void sendVelmoHttpRequest(const ContentServerInfo& server, const std::string& streamingSessionId,
                              const std::string& mediaId, bool next, uint32_t mediaType);
    /// With `mutex_` held: fills the fetch event and the item's statistics
    /// and play log from a finished resolution and queues the fetch event.
    void addPlaybackInfoEventData(const HttpResponse& response, bool next,
                                  const std::string (&info)[VelmoUrlFetchTask::kInfoCount]);
    /// With `mutex_` held: the playing position in ms at `now`.
    int64_t currentPosition(uint64_t now) const noexcept;
    /// With `mutex_` held: stores the current position and stops it running.
    void freezePosition(uint64_t now) noexcept;
    /// With `mutex_` held: position 0, frozen.
    void resetPosition() noexcept;
    /// With `mutex_` held: ends and queues the playing item's session end,
    /// statistics and play log, then sends.
    void finishPlayingEvents(bool complete);
    /// With `mutex_` held: a send point.
    void sendEvents();
    /// On an upload pool worker: settles an event upload.
    void onSendCompleted(const std::shared_ptr<ThreadPool::ITask>& task);
    /// With `mutex_` held: takes the app's loudness-normalization wish from
    /// `customData` when it states one.
    void readNormalizationWish(const std::string& customData);
    /// With `mutex_` held.
    void clearCachedTokenLocked() noexcept;
    /// Reports a failed resolution (player lock held, engine lock not).
    void reportFailure(uint32_t taskId, uint32_t mediaSeqNo, bool next, const HttpResponse& response,
                       const std::shared_ptr<Delegate>& delegate);

    const std::string client_id_;
    const std::string model_name_;
    const std::unique_ptr<ThreadPool> threadpool_;
    const std::unique_ptr<ThreadPool> upload_pool_;
    // Under `mutex_`:
    std::string cached_token_;
    bool web_security_enabled_ = true;
    Metadata metadata_;
    bool audio_normalization_ = false;
    EventManager event_manager_;
    bool position_frozen_ = true;
    int32_t position_ms_ = 0;
    uint64_t progress_time_ = 0;  ///< clock ms; 0 cleared
    PlayerState last_player_state_ = PlayerState::IDLE;
    bool playback_start_requested_ = false;
    /// The current item, and the prepared next one, were prepared by media
    /// id: they have events. An item by URL has none.
    bool playing_reported_ = false;
    bool next_reported_ = false;
    uint64_t last_seek_time_ = 0;
    uint64_t previous_track_ended_ = 0;
    const uint32_t seek_stall_window_ms_ = 2000;
    const uint32_t start_window_ms_ = 2000;
};

}  // namespace quarn
