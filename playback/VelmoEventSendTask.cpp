/*
 * Implements the shared upload deadline and the single-shot event upload. EventSendDeadline keeps
 * a steady-clock millisecond count in an atomic, so the manager can set it while workers read it.
 * VelmoEventSendTask copies everything it needs from the manager when it is built. execute clamps
 * the transfer time-out to the deadline's remaining time, then either fills in an aborted response
 * or makes one request. It leaves the outcome in response_ for the owner to read after completion.
 */
#include "playback/VelmoEventSendTask.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "framework/log/Log.h"
#include "playback/EventManager.h"
#include "util/json/Secret.h"

namespace quarn {

namespace {

int64_t steadyMs(std::chrono::steady_clock::time_point point) noexcept {
    // The steady clock never jumps with wall-clock changes; only differences between its values
    // mean anything.
    return std::chrono::duration_cast<std::chrono::milliseconds>(point.time_since_epoch()).count();
}

}  // namespace

void EventSendDeadline::set(std::chrono::steady_clock::time_point deadline) noexcept {
    deadlineMs_.store(steadyMs(deadline));
}

std::chrono::milliseconds EventSendDeadline::remaining() const noexcept {
    const int64_t deadline = deadlineMs_.load();
    // The sentinel means no deadline, so the caller's own limit applies unchanged.
    if (deadline == kUnset) {
        return std::chrono::milliseconds::max();
    }
    // This goes negative once the deadline has passed: a deadline of 5000 with now at 5300 gives
    // -300 ms.
    return std::chrono::milliseconds(deadline - steadyMs(std::chrono::steady_clock::now()));
}

VelmoEventSendTask::VelmoEventSendTask(std::string body, const EventManager& manager, std::string accessToken,
                                       bool verifyPeer)
    : body_(std::move(body)),
      clientId_(manager.clientId()),
      accessToken_(std::move(accessToken)),
      host_(manager.eventHost()),
      verifyPeer_(verifyPeer),
      deadline_(manager.sendDeadline()) {}

HttpRequest VelmoEventSendTask::buildRequest() const {
    return HttpRequest(
        kHttpPost, "https://" + host_ + "/api/events", {},
        {"content-type: application/json", "x-velmo-token: " + clientId_, "Authorization: Bearer " + accessToken_},
        body_);
}

void VelmoEventSendTask::execute() {
    try {
        auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kTransferTimeout);
        if (deadline_) {
            // With 3200 ms left the time-out becomes 3200 ms; with no deadline, max() leaves the
            // 10000 ms limit.
            timeout = std::min(timeout, deadline_->remaining());
        }
        if (timeout.count() <= 0) {
            response_ = HttpResponse{};
            // No request is made; the URL is filled in so log lines still show the target.
            response_.status = kHttpStatusAborted;
            response_.url = "https://" + host_ + "/api/events";
        } else {
            // Rounding up turns 2500 ms into 3 s and 1 ms into 1 s, so a positive remainder never
            // becomes a zero time-out.
            HttpClient client(true);
            // Whole seconds, rounded up: the client's time-out has that grain.
            client.setTimeout(static_cast<int>((timeout.count() + 999) / 1000));
            client.setVerifyPeer(verifyPeer_);
            response_ = client.request(buildRequest());
        }
    } catch (const std::exception& e) {
        QLOG_ERROR("event upload failed: {}", e.what());
        // Only the status is replaced; fields of the response already stored stay as they were.
        response_.status = kHttpStatusOtherFailure;
    }
    // The warning also covers the aborted and failed statuses set above.
    if (response_.status != 200) {
        QLOG_WARN("Continue event sending result: {}", response_.status);
    }
}

void VelmoEventSendTask::cancel() {
    // No client is reached from here, so an upload under way runs to its end.
    setState(ThreadPool::CANCELLED);
}

std::string VelmoEventSendTask::maskedResponseBody() const {
    // The body bytes are viewed in place and masked.
    return secret::maskBody(std::string_view(response_.body.data(), response_.body.size()));
}

}  // namespace quarn
