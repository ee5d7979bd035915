// The event bookkeeping of the streaming engine: it creates the five events
// of an item, keeps the ones still being filled in (the playing item's and a
// prepared next item's), queues finished ones in `pending` and uploads them in
// batches with `VelmoEventSendTask` on the engine's upload pool.
//
// Sending: at each send point the engine calls `sendEvents`, which uploads
// every waiting (not in-flight) entry in one batch. Every outstanding send is
// remembered by its task id; the completion of each one, whatever the order,
// settles exactly its own entries (`handleSendCompletion`, `onSendResult`):
// delivered entries are dropped, the others wait for the next batch (with new
// "uuid" values).
//
// Without an event host (the default) nothing is uploaded: the waiting
// entries are dropped at each send point, and "event reporting off" is logged
// once at info level (when the empty host is set or at the first send point).
//
// `pending` holds at most `kMaxPending` entries: beyond that the oldest
// waiting entries are dropped with a warning giving the count.
//
// Disconnect: `queueFinalBatch` uploads what waits in one last batch and sets
// a deadline of `VelmoEventSendTask::kTransferTimeout` for every upload still
// to run or running; the engine then stops its upload pool (which finishes
// them) and calls `reset`, which drops what was not delivered with a warning
// giving the count.
//
// Threads: the manager has no lock of its own. Every operation is called by
// the engine while it holds its engine mutex (from the playback service's
// thread, the player's callbacks or the pool's completion callback). The send
// tasks share no event with the manager.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "framework/ThreadPool.h"
#include "playback/Clock.h"
#include "playback/VelmoEvent.h"
#include "playback/VelmoEventSendTask.h"
#include "util/json/Json.h"

namespace quarn {

class EventManager {
public:
    /// Largest number of entries in `pending`.
    static constexpr size_t kMaxPending = 1000;

    EventManager(std::string clientId, std::string modelName, std::shared_ptr<const Clock> clock = systemClock());

    /// True for "host" or "host:port": a host name or IPv4 address, or an
    /// IPv6 address in brackets, and a port from 1 to 65535.
    static bool isValidEventHost(const std::string& host);
    /// Sets where batches go; "" switches reporting off (and logs "event
    /// reporting off" unless already logged). Throws std::invalid_argument
    /// "invalid event host" for anything `isValidEventHost` refuses.
    void setEventHost(const std::string& host);
    const std::string& eventHost() const noexcept { return eventHost_; }

    /// The clock of every time the manager and the engine write into events.
    void setClock(std::shared_ptr<const Clock> clock);
    const std::shared_ptr<const Clock>& clock() const noexcept { return clock_; }
    /// `clock()->nowMs()`.
    uint64_t now() const noexcept { return clock_->nowMs(); }

    const std::string& clientId() const noexcept { return clientId_; }
    /// Peer verification of the uploads; true at construction.
    void setVerifyPeer(bool verifyPeer) noexcept { verifyPeer_ = verifyPeer; }
    bool verifyPeer() const noexcept { return verifyPeer_; }
    /// Replaces the access token given to new events and uploads.
    void setAccessToken(const std::string& accessToken);

    /// Creates an item's play log and four metrics with one new streaming
    /// session id; queues the session start at once (timestamp now, start
    /// reason "IMPLICIT" or "EXPLICIT"); the fetch event replaces the one
    /// held; the other three go to the prepared slots (`prepared`) or to the
    /// playing item's slots (which also drops the prepared events).
    void createEvents(const std::string& userIdText, const std::string& requestedProductId, int mediaType,
                      const std::string& properties, bool implicitStart, bool prepared);
    /// The session id of the playing (false) or prepared (true) item's play
    /// log; "" and an assertion line when that slot is empty.
    std::string getStreamingSessionId(bool prepared) const;

    // The slots, for the engine to fill in and to take events out of (move
    // out and `addEvent`). May be empty.
    std::unique_ptr<PlayLogEvent>& playLogEvent() noexcept { return play_log_event_; }
    std::unique_ptr<StreamingMetrics::PlaybackInfoFetch>& playbackInfoFetchEvent() noexcept {
        return playback_info_fetch_event_;
    }
    std::unique_ptr<StreamingMetrics::StreamingSessionEnd>& streamingSessionEndEvent() noexcept {
        return streaming_session_end_event_;
    }
    std::unique_ptr<StreamingMetrics::PlaybackStatistics>& playbackStatisticsEvent() noexcept {
        return playback_statistics_event_;
    }
    std::unique_ptr<PlayLogEvent>& preparedPlayLogEvent() noexcept { return prepared_play_log_event_; }
    std::unique_ptr<StreamingMetrics::PlaybackStatistics>& preparedPlaybackStatisticsEvent() noexcept {
        return prepared_playback_statistics_event_;
    }
    std::unique_ptr<StreamingMetrics::StreamingSessionEnd>& preparedStreamingSessionEndEvent() noexcept {
        return prepared_streaming_session_end_event_;
    }
    /// The prepared item's event when that slot is filled, else the playing
    /// item's.
    std::unique_ptr<PlayLogEvent>& newestPlayLogEvent() noexcept;
    std::unique_ptr<StreamingMetrics::PlaybackStatistics>& newestPlaybackStatisticsEvent() noexcept;

    /// Stamps `ts` with now and appends the event to `pending` (a null event
    /// is ignored); enforces `kMaxPending`.
    void addEvent(std::unique_ptr<VelmoEvent> event);
    /// The prepared events become the playing ones (an empty prepared slot
    /// logs an assertion and leaves the playing slot as it was).
    void playingTrackCompleted();
    /// Drops the three prepared events.
    void clearPreparedEvents() noexcept;
    /// Drops the playing item's play log, statistics and session end and the
    /// fetch event held (an item that is never to be reported as played).
    void clearPlayingEvents() noexcept;
    /// Drops every slot event, the access token and every pending entry (with
    /// a warning giving the count of undelivered entries), forgets the
    /// outstanding sends and clears the deadline. The event host stays.
    void reset();

    /// {"batchId", "events"}: the JSON of every waiting entry in pending
    /// order; the batch id is drawn after the events.
    Json buildBatch() const;
    /// A send task carrying `buildBatch()`.
    std::shared_ptr<VelmoEventSendTask> createSendTask() const;
    /// Every waiting entry becomes in flight under `taskId`; the id is
    /// remembered as outstanding.
    void markInFlight(uint32_t taskId);
    /// Settles the send `taskId`: on success its entries are dropped, else
    /// they wait again. The id is no longer outstanding.
    void onSendResult(uint32_t taskId, bool success);

    /// A send point: with waiting entries and an event host, creates the
    /// send task, adds it to `pool` and marks the entries in flight; returns
    /// the task id. Without an event host drops the waiting entries. Returns
    /// 0 when nothing was sent.
    uint32_t sendEvents(ThreadPool& pool);
    /// For the pool's completion callback: when `task` is an outstanding send
    /// of this manager, logs "Received velmo event response: {}, {}, {}" (id,
    /// status, masked body) at debug level, settles it with status == 200 and
    /// returns true; otherwise false.
    bool handleSendCompletion(const std::shared_ptr<ThreadPool::ITask>& task);
    bool isOutstandingSend(uint32_t taskId) const { return outstanding_.count(taskId) != 0; }
    const std::set<uint32_t>& outstandingSends() const noexcept { return outstanding_; }

    /// Before a disconnect: `sendEvents` once more and a deadline of
    /// `VelmoEventSendTask::kTransferTimeout` from now for every upload that
    /// has not ended. Returns the task id (0: nothing sent).
    uint32_t queueFinalBatch(ThreadPool& pool);
    /// The deadline shared with the send tasks.
    std::shared_ptr<const EventSendDeadline> sendDeadline() const noexcept { return deadline_; }

    size_t pendingCount() const noexcept { return pending_.size(); }
    /// Entries of `pending` not in flight.
    size_t waitingCount() const noexcept;

private:
    struct Entry {
        std::unique_ptr<VelmoEvent> event;
        bool inFlight = false;
        uint32_t taskId = 0;
    };

    void dropWaiting();
    void reportOff();

    std::string clientId_;
    std::string modelName_;
    std::string accessToken_;
    std::list<Entry> pending_;
    std::unique_ptr<PlayLogEvent> play_log_event_;
    std::unique_ptr<StreamingMetrics::PlaybackInfoFetch> playback_info_fetch_event_;
    std::unique_ptr<StreamingMetrics::StreamingSessionEnd> streaming_session_end_event_;
    std::unique_ptr<StreamingMetrics::PlaybackStatistics> playback_statistics_event_;
    std::unique_ptr<PlayLogEvent> prepared_play_log_event_;
    std::unique_ptr<StreamingMetrics::PlaybackStatistics> prepared_playback_statistics_event_;
    std::unique_ptr<StreamingMetrics::StreamingSessionEnd> prepared_streaming_session_end_event_;
    bool verifyPeer_ = true;
    std::string eventHost_;
    bool offReported_ = false;
    std::set<uint32_t> outstanding_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<EventSendDeadline> deadline_;
};

}  // namespace quarn
