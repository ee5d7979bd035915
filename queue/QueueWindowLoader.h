// Fills a `QueueWindow` with items for the "queue" service.
//
// Two modes, chosen per load: an app-supplied queue (the default, and after
// every `clear`) asks the controlling app for the items through the delegate
// (`onRequestQueueItems`) and takes the app's answer (`respondQueueItems`);
// a server queue (after `setServerInfo`) would fetch them from the queue
// server. This loader carries no queue-server client: a request of a server
// queue ends at once as a failed request of status 0, reported through
// `onServerError` with recovery action 0, so the service never waits for it.
//
// A repeat or shuffle change of an app-supplied queue asks the app for the
// window again and, when its items arrive, confirms the change
// (`onQueueItemsChanged`) before it reports the window loaded.
//
// Loaders are always owned by std::shared_ptr (a request hands the HTTP client
// a shared reference to the loader as its delegate).
//
// Threads: the queue service's thread makes every operation; the loader's one
// HTTP worker makes `onReceived`; the debug console's answers run wherever
// the service runs its queries. One process-wide mutex, shared by every
// loader, guards the request state, the server information and the window
// being loaded: `load`, `loadWithRepeatMode`, `loadWithShuffle`,
// `respondQueueItems`, `deleteItem`, `cancel`, `clear`, `isIdle`,
// `setServerInfo`, `dumpServerInfo` and `onReceived` hold it. Delegate calls
// are made while it is held: a delegate must not call back into a loader.
// Lock order: the loader mutex, then a window's mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "queue/QueueItem.h"
#include "queue/QueueWindow.h"
#include "util/asynchttpclient/AsyncHttpClient.h"

namespace quarn {

/// The queue server's and the content server's URLs and authorisation, as
/// the queue service reads them from the app's "queueServerInfo" and
/// "contentServerInfo".
struct ServerInfo {
    std::string server_url_;
    std::string content_server_url_;
    std::string header_auth_;
    std::string oauth_server_url_;
    std::string oauth_header_auth_;
    std::string oauth_access_token_;
    std::string oauth_refresh_token_;
    std::vector<std::string> oauth_http_header_fields_;
    std::vector<std::string> http_header_fields_;
};

class QueueWindowLoader : public AsyncHttpClient::Delegate, public std::enable_shared_from_this<QueueWindowLoader> {
public:
    /// The owner of the loader (the queue service).
    ///
    /// Order: `onRequestQueueItems` on the caller's thread from within a
    /// load of an app-supplied queue; for a repeat or shuffle change
    /// `onQueueItemsChanged` comes before the `onLoaded` of the same window;
    /// `onLoaded` once per window that received its items; `onServerError`
    /// once per refused request. Calls come on the owner's thread or on the
    /// loader's HTTP worker, with the loader mutex held. The delegate is held
    /// weakly: once it is gone nothing is called. After `cancel`, `clear` or
    /// a newer load nothing more is reported for the earlier request.
    class Delegate {
    public:
        virtual void onRequestQueueItems(const std::shared_ptr<QueueWindow>& window) = 0;
        virtual void onLoaded(const std::shared_ptr<QueueWindow>& window) = 0;
        /// `reason`: one of `Reason`.
        virtual void onQueueItemsChanged(int32_t reason) = 0;
        /// `recoveryAction`: one of `RecoveryAction`.
        virtual void onServerError(int32_t recoveryAction, const HttpResponse& response) = 0;

    protected:
        virtual ~Delegate() = default;
    };

    enum class State : int32_t {
        IDLE = 0,
        LOADING = 1,              ///< a window's items are awaited
        SETTING_REPEAT_MODE = 2,  ///< a repeat-mode change is outstanding
        SETTING_SHUFFLE = 3,      ///< a shuffle change is outstanding
    };

    /// Why the queue's items changed (`Delegate::onQueueItemsChanged`).
    enum Reason : int32_t {
        REPEAT_MODE_CHANGED = 0,
        SHUFFLE_CHANGED = 1,
        ITEM_DELETED = 2,
        ITEMS_CHANGED = 3,
    };

    /// What the owner is to do after a refused request.
    enum RecoveryAction : int32_t {
        kRecoveryReset = 0,     ///< drop the queue
        kRecoveryNewToken = 1,  ///< wait for new server information
    };

    static constexpr int kActiveTrackDeleteRetries = 3;

    /// An app-supplied loader; its HTTP client (one worker) is started.
    QueueWindowLoader();
    /// Stops the HTTP client (joining its worker) before anything else goes.
    ~QueueWindowLoader() override;

    QueueWindowLoader(const QueueWindowLoader&) = delete;
    QueueWindowLoader& operator=(const QueueWindowLoader&) = delete;

    /// A response of this loader's HTTP client, on its worker. A response to
    /// anything but the outstanding request is logged as old and dropped.
    void onReceived(uint32_t taskId, const HttpResponse& response) override;

    /// Keeps a weak reference to `delegate`.
    virtual void setDelegate(const std::shared_ptr<Delegate>& delegate);
    /// Extra data of the current media for the loader; the base ignores it.
    virtual void setCustomData(const std::string& customData);
    /// Asks for items after the last one of `window`; the base has none and
    /// returns false.
    virtual bool loadAdditionalItems(const std::shared_ptr<QueueWindow>& window);

    /// Makes the queue a server queue with `info`.
    void setServerInfo(const ServerInfo& info);
    /// Cancels the outstanding request and forgets the server information
    /// (but the content server URL): the queue is app-supplied again.
    void clear();
    /// Certificate checking of later requests (no lock).
    void setVerifyCertificate(bool verify);
    bool isIdle() const;
    bool isCloud() const;
    State getState() const;
    /// Cancels the outstanding request; the loader is IDLE.
    void cancel();

    /// Fills `window`: asks the app (`onRequestQueueItems`) or the server.
    void load(const std::shared_ptr<QueueWindow>& window);
    /// Sets the repeat mode (0 off, 1 all, 2 one) and loads `window` again.
    void loadWithRepeatMode(const std::shared_ptr<QueueWindow>& window, int32_t repeatMode);
    /// Sets shuffle and loads `window` again.
    void loadWithShuffle(const std::shared_ptr<QueueWindow>& window, bool shuffle);
    /// The app's items for the window being loaded: stored, a pending mode
    /// change confirmed, `onLoaded`; the loader becomes IDLE.
    void respondQueueItems(std::vector<QueueItem> items, bool hasBegin, bool hasEnd);
    /// Played items before `itemId` leave the queue; an app-supplied queue
    /// keeps nothing to delete.
    void deleteItem(const std::string& queueId, const std::string& itemId);

    /// "" or "server": the server information, secrets shown as "***";
    /// other targets: "".
    std::string dumpServerInfo(const std::string& target) const;
    /// Debug console: `args` are the words from the target on; each needs
    /// the target and one parameter.
    std::string debugGetQueue(const std::shared_ptr<QueueWindow>& window, const std::vector<std::string>& args);
    std::string debugServerDelay(const std::vector<std::string>& args);
    std::string debugServerError(const std::vector<std::string>& args);

protected:
    /// The mutex shared by every loader of the process.
    static std::mutex& loaderMutex() noexcept;

    /// With the loader mutex held: cancels the outstanding request, then
    /// `resetRequest`.
    void cancelCurrent();
    /// With the loader mutex held: no request, no window, IDLE.
    void resetRequest();
    std::shared_ptr<Delegate> lockDelegate() const;

    // Guarded by the loader mutex.
    State state_ = State::IDLE;
    uint32_t task_id_ = 0;
    std::shared_ptr<QueueWindow> loading_window_;
    bool is_cloud_ = false;
    ServerInfo server_info_;

    const std::unique_ptr<AsyncHttpClient> http_client_;

private:
    /// A load, repeat or shuffle change: an app-supplied queue asks the app
    /// and remembers `confirmReason` (-1: none) for the items' arrival.
    void startRequest(const char* operation, const std::shared_ptr<QueueWindow>& window, int32_t confirmReason);

    // Guarded by the loader mutex: the change to confirm when the app's items
    // arrive (-1: none).
    int32_t confirm_reason_ = -1;

    mutable std::mutex delegate_mutex_;
    std::weak_ptr<Delegate> delegate_;
};

}  // namespace quarn
