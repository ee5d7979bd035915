/*
 * Tests AsyncHttpClient against a local TestServer: request ids, the order and thread of
 * deliveries, refusal before start and after stop, cancelling, released delegates, stop and
 * destruction while a transfer is held, restarting, delegates that file more requests, and the
 * peer verification flag. Each delegate appends a Delivery to a shared Deliveries object, which
 * the test polls with waitUntil instead of sleeping. The server's /stall path keeps a transfer in
 * progress, and server.stalled() counts those transfers, so a test can act while a request is
 * still running. SetUp and TearDown reset the shared HttpClient state around every test.
 */
#include "util/asynchttpclient/AsyncHttpClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "support/Wait.h"
#include "util/httpclient/HttpTestPeer.h"

namespace {

using httptest::ReleaseOnExit;
using httptest::TestPki;
using httptest::TestServer;
using quarn::AsyncHttpClient;
using quarn::HttpClient;
using quarn::HttpRequest;
using quarn::HttpResponse;
using testsupport::LogCapture;
using testsupport::waitUntil;
using namespace std::chrono_literals;

// One onReceived call: the task id, the status, the body as text, and the calling thread, which
// lets tests check that deliveries run on the worker.
struct Delivery {
    uint32_t taskId;
    int status;
    std::string body;
    std::thread::id thread;
};

// Shared between a delegate and the test, so it outlives released delegates.
struct Deliveries {
    // Guards list; Recorder and Chainer lock it directly when they append from the worker.
    std::mutex mutex;
    std::vector<Delivery> list;

    // Returns a copy taken under the lock, so callers can iterate while the worker keeps
    // appending.
    std::vector<Delivery> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }
    // Scans a snapshot from get(), so the lock is not held during the loop.
    bool has(uint32_t taskId) {
        for (const auto& d : get()) {
            if (d.taskId == taskId) {
                return true;
            }
        }
        return false;
    }
};

class Recorder : public AsyncHttpClient::Delegate {
public:
    explicit Recorder(std::shared_ptr<Deliveries> deliveries) : deliveries_(std::move(deliveries)) {}
    void onReceived(uint32_t taskId, const HttpResponse& response) override {
        std::lock_guard<std::mutex> lock(deliveries_->mutex);
        // The body bytes are copied into a string so tests can compare them with text.
        deliveries_->list.push_back(Delivery{taskId, response.status,
                                             std::string(response.body.begin(), response.body.end()),
                                             std::this_thread::get_id()});
    }

private:
    std::shared_ptr<Deliveries> deliveries_;
};

class AsyncHttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Restores the CA and drops kept-alive connections, so a test that swaps the CA or leaves
        // connections open does not affect the next one.
        HttpClient::globalInit(TestPki::instance().caFile());
        HttpClient::globalCloseAllKeepalive();
    }
    void TearDown() override {
        HttpClient::globalInit(TestPki::instance().caFile());
        HttpClient::globalCloseAllKeepalive();
    }

    // Declared before recorder_ so it is initialized first, because the Recorder is built from it.
    std::shared_ptr<Deliveries> deliveries_ = std::make_shared<Deliveries>();
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>(deliveries_);
};

TEST_F(AsyncHttpClientTest, RequestsBeforeStartAreRefused) {
    TestServer server;
    LogCapture logs;
    AsyncHttpClient client(1);
    // 0 is the refusal id, returned both before start and after stop; neither refused request
    // reaches the server.
    EXPECT_EQ(client.request(HttpRequest(quarn::kHttpGet, server.url("/ok")), recorder_), 0u);
    EXPECT_TRUE(logs.contains("ThreadPool not started."));
    client.start();
    client.stop();
    EXPECT_EQ(client.request(HttpRequest(quarn::kHttpGet, server.url("/ok")), recorder_), 0u);
    EXPECT_TRUE(server.seen().empty());
    EXPECT_TRUE(deliveries_->get().empty());
}

TEST_F(AsyncHttpClientTest, ResponsesArriveInOrderOnTheWorker) {
    TestServer server;
    AsyncHttpClient client(1);
    client.start();
    // Task ids start at 1 and go up by one for each filed request, so here they are 1 and 2.
    client.start();  // acts once
    const uint32_t first = client.request(HttpRequest(quarn::kHttpGet, server.url("/status/404")), recorder_);
    const uint32_t second =
        client.request(HttpRequest(quarn::kHttpPost, server.url("/echo"), {}, {}, "hello"), recorder_);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    ASSERT_TRUE(waitUntil([&] { return deliveries_->get().size() == 2; }));
    auto got = deliveries_->get();
    EXPECT_EQ(got[0].taskId, 1u);
    EXPECT_EQ(got[0].status, 404);
    EXPECT_EQ(got[1].taskId, 2u);
    EXPECT_EQ(got[1].status, 200);
    EXPECT_EQ(got[1].body, "hello");
    // With one worker, both deliveries come from the same thread, and that thread is not the test
    // thread.
    EXPECT_NE(got[0].thread, std::this_thread::get_id());
    EXPECT_EQ(got[0].thread, got[1].thread);
    client.stop();
    client.stop();  // acts once
}

TEST_F(AsyncHttpClientTest, CancelledTasksDeliverNothing) {
    TestServer server;
    LogCapture logs;
    AsyncHttpClient client(1);
    client.start();
    ReleaseOnExit releaseOnExit(server);
    const uint32_t running = client.request(HttpRequest(quarn::kHttpGet, server.url("/stall")), recorder_);
    const uint32_t queued = client.request(HttpRequest(quarn::kHttpGet, server.url("/queued")), recorder_);
    // Waits until the first transfer is held at the server, so `queued` is still waiting in the
    // queue when it is cancelled.
    ASSERT_TRUE(waitUntil([&] { return server.stalled() == 1; }));

    client.cancel(queued);
    client.cancel(running);  // aborts the held transfer
    // Waiting for the cancel log line makes sure the abort has taken effect before `later` is
    // filed.
    ASSERT_TRUE(logs.waitFor("Set state CANCELING."));
    const uint32_t later = client.request(HttpRequest(quarn::kHttpGet, server.url("/later")), recorder_);
    ASSERT_TRUE(waitUntil([&] { return deliveries_->has(later); }));

    auto got = deliveries_->get();
    ASSERT_EQ(got.size(), 1u);
    // Ids 1 and 2 were cancelled, so the only delivery is `later` with id 3, and the server never
    // saw /queued.
    EXPECT_EQ(got[0].taskId, 3u);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/stall");
    EXPECT_EQ(seen[1].path, "/later");
    client.cancel(12345);  // unknown: nothing happens
    client.stop();
}

TEST_F(AsyncHttpClientTest, AReleasedDelegateIsNotCalled) {
    TestServer server;
    AsyncHttpClient client(1);
    client.start();
    ReleaseOnExit releaseOnExit(server);
    auto shortLived = std::make_shared<Recorder>(deliveries_);
    const uint32_t dropped = client.request(HttpRequest(quarn::kHttpGet, server.url("/stall")), shortLived);
    ASSERT_TRUE(waitUntil([&] { return server.stalled() == 1; }));
    // The delegate is dropped while its transfer is held; releasing the server then lets that task
    // finish with no one to deliver to.
    shortLived.reset();
    server.release();
    // One worker: the next response comes after the first task has finished.
    const uint32_t next = client.request(HttpRequest(quarn::kHttpGet, server.url("/next")), recorder_);
    ASSERT_TRUE(waitUntil([&] { return deliveries_->has(next); }));
    EXPECT_FALSE(deliveries_->has(dropped));
    EXPECT_EQ(deliveries_->get().size(), 1u);
    client.stop();
}

TEST_F(AsyncHttpClientTest, StopAndDestructionReturnPromptlyDuringAStalledRequest) {
    TestServer server;
    ReleaseOnExit releaseOnExit(server);
    LogCapture logs;
    auto client = std::make_unique<AsyncHttpClient>(1);
    client->start();
    client->request(HttpRequest(quarn::kHttpGet, server.url("/stall")), recorder_);
    client->request(HttpRequest(quarn::kHttpGet, server.url("/stall")), recorder_);  // queued
    ASSERT_TRUE(waitUntil([&] { return server.stalled() == 1; }));

    // stop runs on another thread so that a hang fails the test after 5s instead of blocking it;
    // releasing the server lets the stuck stop finish.
    auto stopped = std::async(std::launch::async, [&] { client->stop(); });
    if (stopped.wait_for(5s) != std::future_status::ready) {
        server.release();
        FAIL() << "stop hangs on a stalled server";
    }
    EXPECT_TRUE(logs.contains("Set state CANCELING."));
    // Only the first /stall reached the server; the queued one was discarded by stop.
    EXPECT_EQ(server.seen().size(), 1u);  // the queued request was dropped

    // The client can be started again.
    client->start();
    const uint32_t again = client->request(HttpRequest(quarn::kHttpGet, server.url("/again")), recorder_);
    // Ids keep counting across stop and start: the two earlier requests took 1 and 2.
    EXPECT_EQ(again, 3u);
    ASSERT_TRUE(waitUntil([&] { return deliveries_->has(again); }));
    client->request(HttpRequest(quarn::kHttpGet, server.url("/stall")), recorder_);
    ASSERT_TRUE(waitUntil([&] { return server.stalled() == 2; }));

    // Destroying a started client stops it.
    auto destroyed = std::async(std::launch::async, [&] { client.reset(); });
    if (destroyed.wait_for(5s) != std::future_status::ready) {
        server.release();
        FAIL() << "destruction hangs on a stalled server";
    }

    auto got = deliveries_->get();
    // Only /again was delivered; neither aborted /stall transfer produced a delivery.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].taskId, 3u);
}

// Files the next request from within each delivery, on the worker, as the
// queue loaders do.
class Chainer : public AsyncHttpClient::Delegate {
public:
    Chainer(AsyncHttpClient& client, std::string url, std::shared_ptr<Deliveries> deliveries)
        : client_(client), url_(std::move(url)), deliveries_(std::move(deliveries)) {}
    void onReceived(uint32_t taskId, const HttpResponse& response) override {
        {
            std::lock_guard<std::mutex> lock(deliveries_->mutex);
            // The delivery is recorded before the next request is filed, so the server's count can
            // exceed the delivery count by at most the one in flight.
            deliveries_->list.push_back(Delivery{taskId, response.status, {}, std::this_thread::get_id()});
        }
        // self_ is a weak_ptr, which avoids a cycle; locking it hands the client a shared_ptr to
        // this same delegate for the next request.
        client_.request(HttpRequest(quarn::kHttpGet, url_), self_.lock());
    }
    std::weak_ptr<Chainer> self_;

private:
    AsyncHttpClient& client_;
    const std::string url_;
    std::shared_ptr<Deliveries> deliveries_;
};

TEST_F(AsyncHttpClientTest, StopEndsAChainOfRequestsFiledByTheDelegate) {
    TestServer server;
    AsyncHttpClient client(1);
    auto chainer = std::make_shared<Chainer>(client, server.url("/ok"), deliveries_);
    // Must be set before the first request, or the first delivery could not chain.
    chainer->self_ = chainer;
    client.start();
    ASSERT_NE(client.request(HttpRequest(quarn::kHttpGet, server.url("/ok")), chainer), 0u);
    // Waiting for three deliveries means stop is called while the chain is still running.
    ASSERT_TRUE(waitUntil([&] { return deliveries_->get().size() >= 3; }));

    auto stopped = std::async(std::launch::async, [&] { client.stop(); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "stop hangs while the delegate files requests";
    const size_t delivered = deliveries_->get().size();
    const size_t seen = server.seen().size();
    // Every delivery follows a request the server saw, and at most one more request can have been
    // in flight when stop aborted it.
    EXPECT_GE(seen, delivered);
    EXPECT_LE(seen, delivered + 1);  // at most the transfer aborted by stop
    // After stop nothing more runs or arrives.
    EXPECT_EQ(client.request(HttpRequest(quarn::kHttpGet, server.url("/ok")), chainer), 0u);
    EXPECT_EQ(deliveries_->get().size(), delivered);
    EXPECT_EQ(server.seen().size(), seen);
}

TEST_F(AsyncHttpClientTest, VerificationFlagIsTakenWhenTheRequestIsFiled) {
    TestServer server(true);
    // This runs after the server was created, so the client's CA no longer matches the server's
    // certificate.
    HttpClient::globalInit(TestPki::instance().otherCaFile());  // the server's CA is unknown
    AsyncHttpClient client(1);
    client.start();
    const uint32_t verified = client.request(HttpRequest(quarn::kHttpGet, server.url("/status/200")), recorder_);
    // The first request was filed while verification was still on, so it fails with
    // kHttpStatusOtherFailure even though it may run after this call; the second is filed
    // unverified and gets 200.
    client.setVerifyPeer(false);
    const uint32_t unverified = client.request(HttpRequest(quarn::kHttpGet, server.url("/status/200")), recorder_);
    ASSERT_TRUE(waitUntil([&] { return deliveries_->get().size() == 2; }));
    auto got = deliveries_->get();
    EXPECT_EQ(got[0].taskId, verified);
    EXPECT_EQ(got[0].status, quarn::kHttpStatusOtherFailure);
    EXPECT_EQ(got[1].taskId, unverified);
    EXPECT_EQ(got[1].status, 200);
    client.stop();
}

}  // namespace
