// The one implementation of the "queue" service.
//
// Threads:
//  - Every handler of `handleMessage` runs on the service's message thread,
//    the only place where the state, the windows, the pending messages, the
//    counter and the loader choice change. `dump`, `debug` and `debugQuery`
//    run there too (through `Service::runQuery` and `Service::runDebug`);
//    the request of "queueapi getqueue" runs on the asking thread (the
//    debug console's), and on this thread only when `debug` is called here.
//  - `QueueWindowLoader::Delegate` operations come on the message thread
//    (from within a loader call) or on a loader's HTTP worker, through a
//    relay object that the destructor detaches first (the loaders and
//    windows hold the relay, never the service); apart from
//    `onRequestQueueItems` (message thread only) they just post a message to
//    the service itself. `QueueWindow::Delegate` operations come from window
//    operations; they set an atomic flag or do nothing.
//  - `start` and `finish` are serialised by the life-cycle mutex and are not
//    called from the message thread; `finish` touches the members only after
//    the message thread has ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "queue/QueueManager.h"
#include "queue/QueueWindow.h"
#include "queue/QueueWindowLoader.h"

namespace quarn {

class QueueManagerImpl : public QueueManager,
                         public QueueWindow::Delegate,
                         public QueueWindowLoader::Delegate,
                         public std::enable_shared_from_this<QueueManagerImpl> {
public:
    enum class QueueState : int32_t {
        IDLE = 0,
        LOADING = 1,             ///< `loading_` is loaded for a load, refresh, selection or mode change
        LOADED = 2,              ///< `active_` is in use, no load runs
        MOVING = 3,              ///< `active_` is in use while its successor `loading_` is loaded
        LOADING_ADDITIONAL = 4,  ///< the loader appends items to `active_` (== `loading_`)
    };

    /// Result codes of "notifyRequestResult".
    static constexpr int kResultSuccess = 0;
    static constexpr int kResultNoItem = 1001;
    static constexpr int kResultIllegalState = 1002;
    static constexpr int kResultSuperseded = 1003;
    static constexpr int kResultStale = 1004;
    static constexpr int kResultIllegalReport = 1099;

    static constexpr uint32_t kMaxWindowSize = 20;
    /// At most this many messages wait for a window; previous and next past
    /// it are answered 1002 at once, other messages dropped.
    static constexpr std::size_t kMaxPendingMessages = 256;

    QueueManagerImpl();
    ~QueueManagerImpl() override;

    void handleMessage(uint32_t id, const Json& data) override;
    using Service::start;
    void start() override;
    /// Ends the message thread (queued messages are dropped), clears every
    /// loader, drops both windows, the held request and the deferred
    /// messages without answering them, and returns to IDLE; sends nothing.
    void finish() override;
    /// "" / "state", "window", "server", "config".
    std::string dump(const std::string& target) override;
    /// "servererr", "serverdelay", "queueapi".
    std::string debug(const std::string& target, const std::vector<std::string>& params) override;
    /// "queueapi": the window is chosen here, the loader's request is left
    /// to the caller (`DebugAnswer::work`); other targets answer `debug`.
    DebugAnswer debugQuery(const std::string& target, const std::vector<std::string>& params) override;

    const Config& getConfig() const override;
    void setConfig(const Config& config) override;
    void registerQueueWindowLoader(const std::string& name, std::shared_ptr<QueueWindowLoader> loader) override;

    // QueueWindowLoader::Delegate
    void onRequestQueueItems(const std::shared_ptr<QueueWindow>& window) override;
    void onLoaded(const std::shared_ptr<QueueWindow>& window) override;
    void onQueueItemsChanged(int32_t reason) override;
    void onServerError(int32_t recoveryAction, const HttpResponse& response) override;

    // QueueWindow::Delegate
    void onActiveItemNotFound() override;
    void onActiveTrackExecuted() override;

private:
    class CallbackRelay;

    /// A message deferred until a window is loaded.
    struct PendingMessage {
        uint32_t id = 0;
        Json data;
        bool answered = false;  ///< a previous/next already answered when it was deferred
        bool moved = false;     ///< a window has been (or is being) loaded for it
    };

    // Handlers.
    void loadQueueWindow(const Json& data);
    void procRespondQueueItems(const Json& data);
    void procPrevious(const Json& data);
    void procNext(const Json& data);
    void procSelectQueueItem(const Json& data);
    void procRefreshQueue(const Json& data);
    void procSetRepeatMode(const Json& data);
    void procSetShuffle(const Json& data);
    void procUpdateServerInfo(const Json& data);
    void procReset(const Json& data);
    void procNotifyMediaEnded(const Json& data);
    void procRequestNextMedia(const Json& data);
    void procNotifyTokenExpired(const Json& data);
    void procNotifyLoaded(const Json& data);
    void procNotifyServerError(const Json& data);
    void procNotifyQueueItemsChanged(const Json& data);
    void procNotifySessionState(const Json& data);
    void procRequestStatusNotification(const Json& data);

    /// A repeat (`repeat` true) or shuffle change to `value`.
    void changeMode(const char* func, const Json& data, bool repeat, int32_t value);
    /// After new queue server information: a repeat or shuffle change that
    /// the queue server has not accepted yet is asked again (it loads the
    /// window when accepted); otherwise the window is loaded again.
    void restartLoad();
    /// previous (`forward` false) and next in LOADED and MOVING.
    void stepInWindow(const Json& data, uint32_t id, bool forward);

    // Helpers.
    void setState(QueueState state);
    std::shared_ptr<QueueWindowLoader> findQueueWindowLoader(const std::string& appId) const;
    ServerInfo parseServerInfo(const Json& packet) const;
    void prepareLoad();
    void resetQueue();
    void cancelPendingMessages();
    /// Appends to the pending messages; past `kMaxPendingMessages` a
    /// previous or next not yet answered is answered 1002, anything else
    /// dropped.
    void defer(uint32_t id, const Json& data, bool answered, bool moved);
    void handlePendingMessages();
    /// Maps a replayed step's report to a result code (answered when
    /// `reply`); false for report 2 (keep pending).
    bool checkReport(int32_t report, const Json& request, bool reply);
    /// MOVING: `loading_` = successor of `active_`, loaded. False (logged)
    /// without a window or a loader.
    bool moveWindow();
    /// MOVING without `loading_` carries on as LOADED.
    void settleMovingState(const char* func);
    void cancelPlaybackNextMedia();
    void deleteExecutedItems(const std::shared_ptr<QueueWindow>& window, const std::string& itemId);
    void setPlaybackMedia(const Json& mediaInfo, bool newQueue, bool implicit, int64_t position);
    void setPlaybackMediaItem(const std::shared_ptr<QueueItem>& item, bool newQueue, bool implicit);
    void setPlaybackNextMedia(const std::shared_ptr<QueueItem>& item);
    static Json makeMediaInfo(const QueueItem& item);
    /// Refuses (logged, answered 1002) when there is no current loader.
    bool requireLoader(const char* func, const Json& request);
    /// Playback's own next ({"mediaSeqNo"}, no "packet") carrying another number than the counter.
    bool isStalePlaybackNext(const Json& data) const;

    // Packets.
    void sendRequestResult(const Json& request, int code);
    void requestQueueItems(int64_t socketId, int32_t queueRequestId, const std::string& queueId,
                           const std::string& itemId, uint32_t beforeSize, uint32_t afterSize);
    void notifyQueueChanged(const std::shared_ptr<QueueWindow>& window, int64_t exceptionSocket);
    void notifyQueueItemsChanged(const std::shared_ptr<QueueWindow>& window, const char* reason,
                                 int64_t exceptionSocket);
    void notifyQueueServerError(bool toRequester, int64_t socketId, int64_t subCode, const std::string& description);
    void notifyPlayModeToSpeaker(const std::shared_ptr<QueueWindow>& window);

    Config config_;
    std::shared_ptr<QueueWindowLoader> current_queue_loader_;
    const std::shared_ptr<QueueWindowLoader> default_loader_;
    std::string app_id_;
    std::unordered_map<std::string, std::shared_ptr<QueueWindowLoader>> loaders_;
    QueueState state_ = QueueState::IDLE;
    std::shared_ptr<QueueWindow> active_;
    std::shared_ptr<QueueWindow> loading_;
    uint32_t media_seq_no_ = 0;
    bool queue_token_expired_ = false;
    bool playback_token_expired_ = false;
    bool expired_is_next_media_ = false;
    Json load_request_message_;
    std::deque<PendingMessage> pending_messages_;
    std::atomic<bool> executed_item_{false};
    std::shared_ptr<QueueItem> next_media_item_;
    /// The socket that the last requestQueueItems went to (0: any).
    int64_t items_socket_id_ = 0;
    /// What a replay collected before it stopped for a window move; handed
    /// to playback by the replay that completes.
    std::shared_ptr<QueueItem> replay_media_item_;
    std::shared_ptr<QueueItem> replay_next_item_;
    bool replay_implicit_ = false;
    /// The window of the newest repeat or shuffle change and which of the two
    /// it is; the change is outstanding while that window is `loading_` and
    /// not yet ITEMS_CHANGED.
    std::weak_ptr<QueueWindow> mode_change_window_;
    bool mode_change_repeat_ = false;
    /// The delegate of the loaders and windows; detached by the destructor.
    const std::shared_ptr<CallbackRelay> relay_;
};

}  // namespace quarn
