// A MessageCore with a life cycle and diagnostic queries.
//
// Threads:
//  - `start` and `finish` may be called from any thread except the service's
//    own worker; they are serialised per service by a life-cycle mutex. A
//    service never finishes itself.
//  - `isStarted` and `setQueryTimeout` are lock-free and may be called from
//    any thread.
//  - `dump`, `debug` and `debugQuery` are the overridable queries. Callers
//    outside the service use `runQuery` and `runDebug`, which run them on the
//    worker thread (or, when the service is not running, on the caller's
//    thread while the service cannot start), so they never race with the
//    handlers. The caller waits for the answer at most the query time-out
//    in all; a query that has not ended by then is answered "service busy"
//    and, if it has begun, runs to its end on the worker, so it owns copies
//    of everything it uses.
//
// Subclasses that override one `start` overload add `using Service::start;`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/MessageCore.h"

namespace quarn {

class IServiceManager {
public:
    virtual ~IServiceManager() = default;
    virtual void startAll() = 0;
    virtual bool start(const std::string& name) = 0;
    virtual void finishAll() = 0;
    virtual void finishAllOthers(const std::string& name) = 0;
};

class Service : public MessageCore {
public:
    explicit Service(const char* name);
    ~Service() override;

    /// Starts with `activator` as the manager that may start and stop the
    /// other services. A null activator logs "This service is not activator!"
    /// and returns false. Otherwise calls `start()` and returns true.
    virtual bool start(std::shared_ptr<IServiceManager> activator);
    /// Starts the worker unless it runs; logs "started  :: {name}".
    virtual void start();
    /// Stops and joins the worker (the handler in progress completes, queued
    /// messages are discarded); logs "finished :: {name}". No-op without a worker.
    virtual void finish();
    virtual bool isStarted() const;

    /// Diagnostic answers; the base answers "no data". Called through
    /// `runQuery` and `runDebug` on the worker thread.
    virtual std::string dump(const std::string& target);
    virtual std::string debug(const std::string& target, const std::vector<std::string>& params);

    /// A debug answer whose last part may block (a network request, say):
    /// `text`, or, when `work` is set, what `work` returns. `work` runs on
    /// the asking thread after the query, outside the worker and the query
    /// time-out; it owns copies of what it uses.
    struct DebugAnswer {
        std::string text;
        std::function<std::string()> work;
    };
    /// Called on the worker like `debug`; the base answers `debug`'s text.
    virtual DebugAnswer debugQuery(const std::string& target, const std::vector<std::string>& params);

    /// Runs `query` without racing the worker: posted to the worker when the
    /// service runs, run inline on the worker thread itself, and run on the
    /// caller's thread under the life-cycle lock when the service is stopped.
    /// Waits at most the query time-out in all, then answers "service busy";
    /// `query` may run on after that, so it owns what it uses (capture by
    /// value). Any thread.
    std::string runQuery(std::function<std::string()> query);
    /// `debugQuery` as `runQuery` runs a query, then its `work`, if any, on
    /// the calling thread. Any thread.
    std::string runDebug(std::string target, std::vector<std::string> params);

    static constexpr int kQueryTimeoutMs = 5000;
    /// The longest wait of `runQuery` and `runDebug` for the worker;
    /// `kQueryTimeoutMs` until set.
    void setQueryTimeout(std::chrono::milliseconds timeout) noexcept { query_timeout_ms_.store(timeout.count()); }

private:
    /// Runs `task` as `runQuery` runs a query; false when it did not end
    /// within the query time-out.
    bool runBounded(std::function<void()> task);

    std::atomic<std::chrono::milliseconds::rep> query_timeout_ms_{kQueryTimeoutMs};
    /// Held by `start`, `finish` and a query run on the caller's thread; a
    /// query waits for it only until its deadline.
    class LifeLock;
    std::mutex life_mutex_;  // guards life_busy_
    std::condition_variable life_free_;
    bool life_busy_ = false;
    std::atomic<int> started_{0};
};

}  // namespace quarn
