// HTTP requests run on a private thread pool; each response is handed to a
// delegate on the worker that performed it.
//
// Threads:
//  - The owner's thread (normally a service thread) calls the constructor,
//    `start`, `stop` and the destructor; never a pool worker (stop joins
//    them, so a delegate must not stop or destroy the client it is called
//    from).
//  - `request`, `cancel` and `setVerifyPeer` may be called from any thread,
//    a delegate on a pool worker included (a request filed while `stop` runs
//    is refused with 0).
//  - `Delegate::onReceived` runs on a pool worker, several at once when the
//    pool has more than one worker.
//
// Lock order: the client mutex, then the pool mutex, then a task's own
// mutexes, then the task's `HttpClient` mutex, then its session mutex. `stop`
// joins the workers without the client mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/ThreadPool.h"
#include "util/httpclient/HttpClient.h"

namespace quarn {

class HttpTask;

class AsyncHttpClient {
public:
    /// Receives the responses of the requests filed with it.
    ///
    /// Order: exactly one `onReceived` per delivered task, on the worker that
    /// ran it; with one worker in the order the requests were filed. A task
    /// cancelled before its response is complete, and every task still queued
    /// or running when `stop` is called, delivers nothing. After `stop` has
    /// returned the delegate is not called for any request filed before it.
    /// A delegate destroyed before its response arrives is not called.
    class Delegate {
    public:
        virtual void onReceived(uint32_t taskId, const HttpResponse& response) = 0;
        virtual ~Delegate() = default;
    };

    /// Creates the pool with `threadCount` workers, not started; peer
    /// verification on.
    explicit AsyncHttpClient(int threadCount);
    /// Stops the client first.
    ~AsyncHttpClient();
    AsyncHttpClient(const AsyncHttpClient&) = delete;
    AsyncHttpClient& operator=(const AsyncHttpClient&) = delete;

    /// Starts the workers; a second call does nothing.
    void start();
    /// Drops the queued tasks, aborts the transfers in flight (their delivery
    /// is cancelled) and joins the workers; returns within about a second even
    /// when a server stalls. Does nothing when not started. `start` may follow.
    void stop();

    /// Files a copy of `request`; the delegate is kept by a weak reference.
    /// Returns the task id (1, 2, ... per client), or 0 with "ThreadPool not
    /// started." logged when the client is not started.
    uint32_t request(const HttpRequest& request, std::shared_ptr<Delegate> delegate);
    /// A queued task is removed; a running one is aborted and delivers
    /// nothing. Unknown ids do nothing.
    void cancel(uint32_t taskId);
    /// Peer and host verification for the requests filed afterwards.
    void setVerifyPeer(bool verifyPeer) noexcept;

private:
    std::mutex mutex_;  // guards started_ and tasks_
    bool started_ = false;
    std::unique_ptr<ThreadPool> pool_;
    std::atomic<bool> verifyPeer_{true};
    // Tasks filed and not yet released by the pool, for `stop`.
    std::vector<std::weak_ptr<HttpTask>> tasks_;
};

}  // namespace quarn
