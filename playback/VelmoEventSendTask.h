// One upload of a batch of events: an HTTPS POST of the batch text to
// "https://<event host>/api/events", run once on a thread-pool worker.
//
// The request carries exactly three header lines, in this order:
//   content-type: application/json
//   x-velmo-token: <client id>
//   Authorization: Bearer <access token>
// and is made once (no retry) with a 10 s transfer time-out, shortened to the
// time left when a disconnect has set a deadline for the last uploads.
//
// Threads: the creator (the streaming engine, under its mutex) constructs
// the task and hands it to the pool; `execute` runs on one worker and touches
// only the task's own fields; `getHttpResponse` is read after the pool has
// reported the task completed. `cancel` (from `ThreadPool::cancelTask`) only
// marks the task: an upload under way runs to its end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/ThreadPool.h"
#include "util/httpclient/HttpClient.h"

namespace quarn {

class EventManager;

/// The moment by which the uploads of one event manager must be over; unset
/// until the manager queues its last batch before a disconnect. Shared by the
/// manager and its tasks; any thread.
class EventSendDeadline {
public:
    void set(std::chrono::steady_clock::time_point deadline) noexcept;
    /// Time left: `std::chrono::milliseconds::max()` when no deadline is
    /// set, zero or less once it has passed.
    std::chrono::milliseconds remaining() const noexcept;

private:
    static constexpr int64_t kUnset = INT64_MAX;
    std::atomic<int64_t> deadlineMs_{kUnset};  ///< steady-clock ms
};

class VelmoEventSendTask : public ThreadPool::ITask {
public:
    /// Longest transfer of one upload, connection set-up included.
    static constexpr std::chrono::seconds kTransferTimeout{10};

    /// Copies the batch text, the access token and the flag, and the client
    /// id, event host and deadline of `manager`. Status 0 until executed.
    VelmoEventSendTask(std::string body, const EventManager& manager, std::string accessToken, bool verifyPeer);

    /// The upload; one warning "Continue event sending result: {}" when the
    /// status is not 200. Never throws: failures travel in the status (a
    /// deadline already passed gives status 20 without a request).
    void execute() override;
    /// Marks the task cancelled; a running upload is not interrupted.
    void cancel() override;

    /// The request as `execute` makes it.
    HttpRequest buildRequest() const;
    /// The response; status 0 until `execute` has run.
    const HttpResponse& getHttpResponse() const noexcept { return response_; }
    /// The response body fit for the log (secret values masked).
    std::string maskedResponseBody() const;
    const std::string& body() const noexcept { return body_; }

private:
    std::string body_;
    std::string clientId_;
    std::string accessToken_;
    std::string host_;
    HttpResponse response_;
    bool verifyPeer_;
    std::shared_ptr<const EventSendDeadline> deadline_;
};

}  // namespace quarn
