// A loopback HTTPS events endpoint for the event upload tests: it records
// every POST /api/events (header lines, the body and its "batchId" and
// "events") and answers from a script: 200, 500 or hold (the request waits
// until `release()` or destruction, then gets 200). Without a script entry it
// answers 200. The certificate is the test CA's (util/httpclient/HttpTestPeer.h,
// whose environment makes the HTTP client trust that CA).
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "playback/Clock.h"
#include "playback/UntrustedCertificate.h"
#include "support/Wait.h"
#include "util/httpclient/HttpTestPeer.h"
#include "util/json/Json.h"

namespace testsupport {

class EventsServer {
public:
    enum Answer { kOk, kServerError, kHold, kHoldServerError };

    struct Post {
        httplib::Headers headers;
        std::string body;
        quarn::Json batch;  ///< the parsed body; null when it is no JSON
    };

    /// `untrusted`: a certificate that no trusted CA signed
    /// (UntrustedCertificate.h).
    explicit EventsServer(bool untrusted = false) {
        const auto& pki = httptest::TestPki::instance();
        if (untrusted) {
            const auto& [cert, key] = testsupport::untrustedCertificate();
            server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        } else {
            server_ = std::make_unique<httplib::SSLServer>(pki.serverCert().c_str(), pki.serverKey().c_str());
        }
        if (!server_->is_valid()) {
            throw std::runtime_error("events server set-up failed");
        }
        server_->set_keep_alive_timeout(1);
        server_->Post("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(mutex_);
            Post post{req.headers, req.body, nullptr};
            quarn::json::parse(req.body, post.batch);
            posts_.push_back(std::move(post));
            Answer answer = kOk;
            if (!script_.empty()) {
                answer = script_.front();
                script_.pop_front();
            }
            cond_.notify_all();
            if (answer == kHold || answer == kHoldServerError) {
                ++held_;
                cond_.notify_all();
                cond_.wait(lock, [this] { return released_; });
            }
            res.status = answer == kServerError || answer == kHoldServerError ? 500 : 200;
            res.set_content(R"({"status":"ok","access_token":"s3rv3r-s3cr3t"})", "application/json");
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            throw std::runtime_error("bind failed");
        }
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        if (!waitUntil([this] { return server_->is_running(); })) {
            throw std::runtime_error("events server did not start");
        }
    }
    ~EventsServer() {
        release();
        server_->stop();
        thread_.join();
    }
    EventsServer(const EventsServer&) = delete;
    EventsServer& operator=(const EventsServer&) = delete;

    /// "127.0.0.1:<port>", the event host to give the client.
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    /// Answers for the next posts, in order.
    void script(std::initializer_list<Answer> answers) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_.insert(script_.end(), answers.begin(), answers.end());
    }
    /// Lets every held post answer.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cond_.notify_all();
    }
    std::vector<Post> posts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return posts_;
    }
    bool waitForPosts(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(10), [&] { return posts_.size() >= count; });
    }
    bool waitForHeld(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ >= count; });
    }

private:
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Post> posts_;
    std::deque<Answer> script_;
    int held_ = 0;
    bool released_ = false;
};

/// A clock the test sets; any thread.
class SetClock : public quarn::Clock {
public:
    explicit SetClock(uint64_t ms) : ms_(ms) {}
    uint64_t nowMs() const noexcept override { return ms_.load(); }
    void set(uint64_t ms) noexcept { ms_.store(ms); }
    void advance(uint64_t ms) noexcept { ms_.fetch_add(ms); }

private:
    std::atomic<uint64_t> ms_;
};

}  // namespace testsupport
