#include "util/asynchttpclient/AsyncHttpClient.h"

#include <algorithm>

#include "framework/log/Log.h"
#include "util/asynchttpclient/HttpTask.h"

namespace quarn {

AsyncHttpClient::AsyncHttpClient(int threadCount) : pool_(std::make_unique<ThreadPool>(threadCount)) {}

AsyncHttpClient::~AsyncHttpClient() {
    try {
        stop();
    } catch (const std::exception& e) {
        QLOG_ERROR("AsyncHttpClient stop failed: {}", e.what());
    } catch (...) {
        QLOG_ERROR("AsyncHttpClient stop failed");
    }
}

void AsyncHttpClient::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) {
        return;
    }
    pool_->start();
    started_ = true;
}

void AsyncHttpClient::stop() {
    std::vector<std::weak_ptr<HttpTask>> tasks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) {
            return;
        }
        // From here on a delegate that files a further request gets 0, so
        // the workers run out of work.
        started_ = false;
        tasks.swap(tasks_);
    }
    // Queued tasks are dropped and running ones aborted, so that the workers
    // are free at once even when a server stalls. The join happens without
    // the client mutex: a delegate running on a worker may call `request`.
    for (auto& weak : tasks) {
        if (auto task = weak.lock()) {
            pool_->cancelTask(task->getId());
        }
    }
    pool_->stop();
}

uint32_t AsyncHttpClient::request(const HttpRequest& request, std::shared_ptr<Delegate> delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
        QLOG_ERROR("ThreadPool not started.");
        return 0;
    }
    tasks_.erase(std::remove_if(tasks_.begin(), tasks_.end(), [](const auto& weak) { return weak.expired(); }),
                 tasks_.end());
    auto task = std::make_unique<HttpTask>(request, delegate, verifyPeer_.load());
    std::shared_ptr<HttpTask> shared(std::move(task));
    tasks_.push_back(shared);
    return pool_->addTask(shared);
}

void AsyncHttpClient::cancel(uint32_t taskId) {
    pool_->cancelTask(taskId);
}

void AsyncHttpClient::setVerifyPeer(bool verifyPeer) noexcept {
    verifyPeer_.store(verifyPeer);
}

}  // namespace quarn
