/*
 * Runs one request on a pool worker. execute publishes its stack-local HttpClient through client_
 * under clientMutex_, so cancel on another thread can abort the transfer. The response is copied
 * out before that client is destroyed, and is delivered only while the task is still RUNNING and
 * its delegate still lives.
 */
#include "util/asynchttpclient/HttpTask.h"

#include <utility>

namespace quarn {

HttpTask::HttpTask(const HttpRequest& request, std::weak_ptr<AsyncHttpClient::Delegate> delegate, bool verifyPeer)
    : request_(request), delegate_(std::move(delegate)), verifyPeer_(verifyPeer) {}

HttpTask::~HttpTask() = default;

void HttpTask::execute() {
    HttpResponse response;
    {
        HttpClient client(true);
        client.setVerifyPeer(verifyPeer_);
        {
            std::lock_guard<std::mutex> lock(clientMutex_);
            client_ = &client;
            if (getState() != ThreadPool::RUNNING) {
                client.cancel();  // cancelled before the worker took it up
            }
        }
        // `result` refers into `client`, which is destroyed at the end of the block, so its fields
        // are copied into `response` first.
        const HttpResponse& result = client.request(request_);
        response.status = result.status;
        response.headers = result.headers;
        response.body = result.body;
        response.url = result.url;
        // client_ is cleared before `client` goes out of scope, so cancel never reaches a
        // destroyed client.
        std::lock_guard<std::mutex> lock(clientMutex_);
        client_ = nullptr;
    }
    if (getState() != ThreadPool::RUNNING) {
        return;  // cancelled: nothing is delivered
    }
    if (auto delegate = delegate_.lock()) {
        delegate->onReceived(getId(), response);
    }
}

void HttpTask::cancel() {
    setState(ThreadPool::CANCELLED);
    std::lock_guard<std::mutex> lock(clientMutex_);
    if (client_ != nullptr) {
        client_->cancel();
    }
}

}  // namespace quarn
