// Fills a `QueueWindow` with items for the "queue" service.
//
// Two modes, chosen per load: an app-supplied queue (the default, and after
// every `clear`) asks the controlling app for the items through the delegate
// (`onRequestQueueItems`) and takes the app's answer (`respondQueueItems`);
// a server queue (after `setServerInfo`) fetches the window from the queue
// server over REST, sets the repeat mode and shuffle there and deletes played
// items there.
//
// Server queue requests. Each state-machine request (`load`,
// `loadWithRepeatMode`, `loadWithShuffle`) replaces the one before it: the
// answer of an earlier one is logged as old and dropped. Window requests are
// repeated on 500-599 and 429 after 500, 1000 and 2000 ms. Every request that
// fails reaches the delegate once: a 401 as `onServerError` with
// `kRecoveryNewToken`; any other refusal, spent retries, a transfer failure
// (reported as status 0) and a window that does not parse as
// `onServerError` with `kRecoveryReset`. The loader is IDLE afterwards.
// Server URLs must be absolute http or https URLs with a host; a request to
// any other URL is never sent and fails like a transfer failure. Queue ids
// and item ids go into the path as one percent-encoded segment each.
//
// Deletes of played items run beside the state machine: a failed delete is
// sent again, the same request, up to three times; `ITEM_DELETED` is reported
// once no delete is pending after a success. Pending deletes survive `cancel`
// and `clear`, not `forgetSession`.
//
// A repeat or shuffle change of an app-supplied queue asks the app for the
// window again and, when its items arrive, confirms the change
// (`onQueueItemsChanged`) before it reports the window loaded.
//
// Life: loaders are owned by std::shared_ptr. The HTTP client's delegate is a
// small object of the loader's that holds a plain pointer back to it; the
// destructor clears that pointer under the loader mutex and then stops the
// client (joining its worker), so no response is handled once destruction
// has begun and the loader is never released on its own worker.
//
// Threads: the queue service's thread makes every operation; the loader's one
// HTTP worker handles the responses; the request of `debugGetQueue` runs on
// the thread that runs the answer's work (the debug console's), owning
// copies of all it uses. `setDebugRequestTimeout` may be called from any
// thread. One
// process-wide mutex, shared by every loader, guards the request state, the
// server information, the pending deletes and the window being loaded:
// `load`, `loadWithRepeatMode`, `loadWithShuffle`, `respondQueueItems`,
// `deleteItem`, `cancel`, `clear`, `forgetSession`, `isIdle`, `isCloud`,
// `getState`, `setServerInfo`, `setContentServerInfo`, `dumpServerInfo`,
// `loadAdditionalItems` and `setCustomData` of the mix loader, and the whole
// handling of a response hold it. Delegate calls are made while it is held:
// a delegate must not call back into a loader. Lock order: the loader mutex,
// then a window's mutex, then the delegate's own locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/Service.h"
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
    /// The content server's own authorisation: "contentServerInfo"
    /// "authInfo" "headerAuth", its OAuth access token and its
    /// "httpHeaderFields".
    std::string content_header_auth_;
    std::string content_access_token_;
    std::vector<std::string> content_http_header_fields_;
};

class QueueWindowLoader {
public:
    /// The owner of the loader (the queue service).
    ///
    /// Order: `onRequestQueueItems` on the caller's thread from within a
    /// load of an app-supplied queue; for a repeat or shuffle change
    /// `onQueueItemsChanged` comes before the `onLoaded` of the same window;
    /// `onLoaded` once per window that received its items (and once for the
    /// unchanged window when a load of additional items ends without them);
    /// `onServerError` once per failed state-machine request. Calls come on
    /// the owner's thread or on the loader's HTTP worker, with the loader
    /// mutex held. The delegate is held weakly: once it is gone nothing is
    /// called. After `cancel`, `clear`, `forgetSession` or a newer load
    /// nothing more is reported for the earlier request; after the loader's
    /// destruction has begun nothing at all.
    class Delegate {
    public:
        virtual void onRequestQueueItems(const std::shared_ptr<QueueWindow>& window) = 0;
        virtual void onLoaded(const std::shared_ptr<QueueWindow>& window) = 0;
        /// `reason`: one of `Reason`.
        virtual void onQueueItemsChanged(int32_t reason) = 0;
        /// `recoveryAction`: one of `RecoveryAction`. `response.status` is the
        /// HTTP status, or 0 when no answer came.
        virtual void onServerError(int32_t recoveryAction, const HttpResponse& response) = 0;

    protected:
        virtual ~Delegate() = default;
    };

    enum class State : int32_t {
        IDLE = 0,
        LOADING = 1,              ///< a window's items are awaited
        SETTING_REPEAT_MODE = 2,  ///< a repeat-mode change is outstanding
        SETTING_SHUFFLE = 3,      ///< a shuffle change is outstanding
        DELETING_BEFORE = 4,      ///< mix: the items before the current one are deleted
        PUTTING_ITEMS = 5,        ///< mix: the mix's items are appended
        GETTING_QUEUE = 6,        ///< mix: the queue is read for a fresh ETag
        GETTING_MIX_ID = 7,       ///< mix: the current track's mix is asked for
        GETTING_MIX_ITEMS = 8,    ///< mix: the mix's items are read
    };

    /// Why the queue's items changed (`Delegate::onQueueItemsChanged`).
    enum Reason : int32_t {
        REPEAT_MODE_CHANGED = 0,
        SHUFFLE_CHANGED = 1,
        ITEM_DELETED = 2,
        ITEMS_CHANGED = 3,
    };

    /// What the owner is to do after a failed request.
    enum RecoveryAction : int32_t {
        kRecoveryReset = 0,     ///< drop the queue
        kRecoveryNewToken = 1,  ///< wait for new server information
    };

    static constexpr int kActiveTrackDeleteRetries = 3;

    /// An app-supplied loader; its HTTP client (one worker) is started.
    QueueWindowLoader();
    /// Detaches the HTTP delegate, then stops the HTTP client (joining its
    /// worker) before anything else goes.
    virtual ~QueueWindowLoader();

    QueueWindowLoader(const QueueWindowLoader&) = delete;
    QueueWindowLoader& operator=(const QueueWindowLoader&) = delete;

    /// Keeps a weak reference to `delegate`.
    virtual void setDelegate(const std::shared_ptr<Delegate>& delegate);
    /// Extra data of the current media for the loader; the base ignores it.
    virtual void setCustomData(const std::string& customData);
    /// Asks for items after the last one of `window`; the base has none and
    /// returns false.
    virtual bool loadAdditionalItems(const std::shared_ptr<QueueWindow>& window);

    /// Makes the queue a server queue with `info`; with `keepContentServer`
    /// the content server's URL and authorisation stay as they are.
    void setServerInfo(const ServerInfo& info, bool keepContentServer = false);
    /// Takes the content server's URL and authorisation from `info`; the
    /// mode does not change.
    void setContentServerInfo(const ServerInfo& info);
    /// Cancels the outstanding request and forgets the queue server's
    /// information (not the content server's): the queue is app-supplied
    /// again.
    void clear();
    /// At the end or switch of a session: cancels every request of the
    /// loader, in any state and with its retries (the pending deletes
    /// included), and forgets all server information and the ETag; the
    /// queue is app-supplied again. A derived loader also forgets what it
    /// keeps of the session.
    virtual void forgetSession();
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
    /// Played items before `itemId` leave the server's queue; an app-supplied
    /// queue keeps nothing to delete.
    void deleteItem(const std::string& queueId, const std::string& itemId);

    /// "" or "server": the server information, secrets shown as "***";
    /// other targets: "".
    std::string dumpServerInfo(const std::string& target) const;
    /// Debug console: `args` are the words from the target on; each needs
    /// the target and one parameter.
    /// "getqueue": checks the words and builds the request for `window`; the
    /// request itself, with the debug request time-out in all, is the
    /// answer's `work`, for the console's thread. A transfer failure answers
    /// "get queue failed: ...".
    Service::DebugAnswer debugGetQueue(const std::shared_ptr<QueueWindow>& window,
                                       const std::vector<std::string>& args);
    std::string debugServerDelay(const std::vector<std::string>& args);
    /// The total time-out of the "getqueue" request; `kDebugRequestTimeout`
    /// until set. Any thread.
    void setDebugRequestTimeout(std::chrono::seconds timeout) noexcept { debug_timeout_s_.store(timeout.count()); }
    static constexpr std::chrono::seconds kDebugRequestTimeout{10};
    std::string debugServerError(const std::vector<std::string>& args);

    /// `text` as one path segment: percent-encoded but for the RFC 3986
    /// unreserved characters, and "." and ".." encoded as well.
    static std::string pathSegment(const std::string& text);
    /// True for an absolute http or https URL with a host and no blank or
    /// control character.
    static bool isRequestableUrl(const std::string& url) noexcept;

protected:
    /// A copied mix element waiting to be appended to the queue.
    struct PutItem {
        std::string mediaId;
        bool video = false;
        int32_t order = 0;
    };

    /// The mutex shared by every loader of the process.
    static std::mutex& loaderMutex() noexcept;

    /// One response of the HTTP client, with the loader mutex held: a
    /// pending delete's, else the current request's (`verifyResponse`,
    /// `handleCommonStates`).
    virtual void handleResponse(uint32_t taskId, const HttpResponse& response);
    /// Stops the delivery of responses to this loader; waits for one being
    /// handled. Idempotent; a derived loader calls it first in its
    /// destructor, before its own members go.
    void detachResponses() noexcept;

    /// With the loader mutex held: cancels the outstanding request, then
    /// `resetRequest`.
    void cancelCurrent();
    /// With the loader mutex held: no request, no window, IDLE.
    virtual void resetRequest();
    std::shared_ptr<Delegate> lockDelegate() const;

    // With the loader mutex held.
    /// A response to a pending delete is handled here (true).
    bool activeTrackHandling(uint32_t taskId, const HttpResponse& response);
    /// True when `response` answers the current request and is accepted
    /// (then the ETag is taken from it); a refusal ends the request
    /// (`failRequest`).
    bool verifyResponse(uint32_t taskId, const HttpResponse& response);
    /// LOADING, SETTING_REPEAT_MODE and SETTING_SHUFFLE.
    void handleCommonStates(const HttpResponse& response);
    void getEtag(const HttpResponse& response);
    /// Ends the current request as failed and reports it (see the top of
    /// this file); states of an additional-items load end with `onLoaded`
    /// for the unchanged window instead.
    void failRequest(const HttpResponse& response);
    /// Sends `request` and returns its task id; 0 when the URL is not
    /// requestable (logged) or the HTTP client refused it ("[ASSERT]" with
    /// `func` and `condition`).
    uint32_t send(const HttpRequest& request, const char* func, const char* condition);
    /// Sends the window request of the loading window with the retry rule;
    /// the task id becomes the current one. When it could not be sent, the
    /// request fails as a transfer failure would (`failRequest`).
    void sendWindowRequest(const char* func, const char* condition);

    // Request builders, with the loader mutex held.
    std::vector<std::string> buildHeaders() const;
    std::vector<std::string> buildContentHeaders() const;
    std::string queueUrl(const std::string& queueId) const;
    HttpRequest makeGetWindowRequest(const QueueWindow& window) const;
    HttpRequest makeRepeatModeRequest(const QueueWindow& window, int32_t repeatMode) const;
    HttpRequest makeShuffleRequest(const QueueWindow& window, bool shuffle) const;
    HttpRequest makeDeleteBeforeRequest(const std::string& queueId, const std::string& itemId,
                                        bool onlyActives = true) const;
    HttpRequest makeGetQueueRequest(const std::string& queueId) const;
    HttpRequest makePutItemsRequest(const std::string& queueId, const std::vector<PutItem>& items) const;
    HttpRequest makeGetQueueByIdRequest(const QueueWindow& window) const;

    /// The window answer's items; false (logged) when it does not parse or
    /// has no "items" array.
    static bool parseGetWindowResponse(const HttpResponse& response, std::vector<QueueItem>& items, bool& includesHead,
                                       bool& includesTail);

    // Guarded by the loader mutex.
    State state_ = State::IDLE;
    uint32_t task_id_ = 0;
    std::shared_ptr<QueueWindow> loading_window_;
    bool is_cloud_ = false;
    ServerInfo server_info_;
    std::string etag_;
    int etag_retry_count_ = 0;

    const std::unique_ptr<AsyncHttpClient> http_client_;

private:
    class ResponseSink;
    struct PendingDelete {
        std::string queueId;
        std::string itemId;
        int retries = 0;
        HttpRequest request;
    };

    /// A load, repeat or shuffle change.
    void startRequest(const char* operation, const std::shared_ptr<QueueWindow>& window, State serverState,
                      int32_t value);

    // Guarded by the loader mutex: the change to confirm when the app's items
    // arrive (-1: none), the pending deletes by task id, and every request
    // sent and neither answered nor cancelled.
    int32_t confirm_reason_ = -1;
    std::map<uint32_t, PendingDelete> pending_deletes_;
    std::set<uint32_t> in_flight_;

    const std::shared_ptr<ResponseSink> sink_;

    std::atomic<std::chrono::seconds::rep> debug_timeout_s_{kDebugRequestTimeout.count()};

    mutable std::mutex delegate_mutex_;
    std::weak_ptr<Delegate> delegate_;
};

}  // namespace quarn
