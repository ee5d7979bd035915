#include "util/asynchttpclient/AsyncHttpClient.h"

#include <algorithm>

#include "framework/Log.h"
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
    if (started_) {
        return;
    }
    pool_->start();
    started_ = true;
}

void AsyncHttpClient::stop() {
    if (!started_) {
        return;
    }
    // Queued tasks are dropped and running ones aborted, so that the workers
    // are free at once even when a server stalls.
    for (auto& weak : tasks_) {
        if (auto task = weak.lock()) {
            pool_->cancelTask(task->getId());
        }
    }
    tasks_.clear();
    pool_->stop();
    started_ = false;
}

uint32_t AsyncHttpClient::request(const HttpRequest& request, std::shared_ptr<Delegate> delegate) {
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
