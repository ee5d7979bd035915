// One HTTP request of an `AsyncHttpClient`, run once on a pool worker.
//
// Threads: `execute` runs on a pool worker; `cancel` may be called from any
// thread (the pool calls it with its own mutex held) and takes only the
// task's mutexes and then the running `HttpClient`'s.
#pragma once

#include <memory>
#include <mutex>

#include "framework/ThreadPool.h"
#include "util/asynchttpclient/AsyncHttpClient.h"
#include "util/httpclient/HttpClient.h"

namespace quarn {

class HttpTask : public ThreadPool::ITask {
public:
    HttpTask(const HttpRequest& request, std::weak_ptr<AsyncHttpClient::Delegate> delegate, bool verifyPeer);
    ~HttpTask() override;

    /// Performs the request with a keep-alive `HttpClient` (retry rule
    /// included) and delivers the response unless the task was cancelled or
    /// the delegate is gone.
    void execute() override;
    /// Marks the task CANCELLED and aborts its transfer in flight (status 20);
    /// the response is not delivered.
    void cancel() override;

private:
    const HttpRequest request_;
    const std::weak_ptr<AsyncHttpClient::Delegate> delegate_;
    const bool verifyPeer_;
    std::mutex clientMutex_;        // guards client_
    HttpClient* client_ = nullptr;  // the client of the running request
};

}  // namespace quarn
