/*
 * Runs track radio as a chain of HTTP requests, one in flight at a time. `loadAdditionalItems`
 * sends the first request. Each accepted answer comes back through `handleResponse`, where the
 * base handles its own states before `handleVelmoMixStates` picks the next step from `state_`.
 * Every step goes out through `sendMixStep`, which sets the state its answer will be read in and
 * attaches the retry rule. The parsed mix tracks wait in `mix_items_` from the moment they are
 * fetched until they are put to the queue, and `resetRequest` drops them whenever an attempt ends.
 */
#include "queue/VelmoQueueWindowLoader.h"

#include <utility>

#include "framework/log/Log.h"

namespace quarn {

namespace {

// Server errors 500 to 599 and 429 are retried on the intervals of `kRetryIntervalsMs`. Any other
// status, other 4xx included, goes to the state machine at once.
bool isRetryableStatus(int status) {
    return (status >= 500 && status <= 599) || status == 429;
}

/// "item"."id" of a mix element: a text as it is, a number as its digits.
std::string mixElementId(const Json& element) {
    // An id that is neither text nor an integer, such as 1.5, is kept as its JSON text from
    // `json::dump`.
    const Json& id = json::get(json::get(element, "item"), "id");
    if (id.is_string()) {
        return id.get<std::string>();
    }
    if (id.is_number_integer()) {
        // Unsigned values are read as uint64_t, so ids above the int64_t range keep their digits
        // instead of turning negative.
        return id.is_number_unsigned() ? std::to_string(id.get<uint64_t>()) : std::to_string(id.get<int64_t>());
    }
    return json::dump(id);
}

}  // namespace

VelmoQueueWindowLoader::~VelmoQueueWindowLoader() {
    detachResponses();
}

void VelmoQueueWindowLoader::setCustomData(const std::string& customData) {
    std::lock_guard<std::mutex> lock(loaderMutex());
    Json data;
    std::string error;
    if (!json::parse(customData, data, &error)) {
        QLOG_WARN("Could not parse custom_data: {}", error);
        return;
    }
    // Track radio is on only when the key is present and true. A parsed body without the key turns
    // it off, even if it was on before.
    enable_track_radio_ = json::has(data, "enableTrackRadio") && json::getBool(data, "enableTrackRadio");
    country_code_ = json::getString(data, "countryCode");
    if (country_code_.empty()) {
        QLOG_WARN("No country code given");
        enable_track_radio_ = false;
    }
}

bool VelmoQueueWindowLoader::loadAdditionalItems(const std::shared_ptr<QueueWindow>& window) {
    std::lock_guard<std::mutex> lock(loaderMutex());
    // Returning false here sends nothing and leaves any request already in flight untouched,
    // because `cancelCurrent` has not run yet.
    if (!enable_track_radio_ || server_info_.content_server_url_.empty()) {
        return false;
    }
    // Not being on the cloud is only reported, and the load goes on.
    if (!is_cloud_) {
        QLOG_ASSERT("loadAdditionalItems", "is_cloud_");
    }
    // The running request is cancelled before the window check, so a null window still stops it.
    cancelCurrent();
    if (!window) {
        QLOG_ASSERT("loadAdditionalItems", "window");
        return false;
    }
    loading_window_ = window;
    state_ = State::GETTING_MIX_ID;
    // The 412 retry counter starts at zero for each new mix attempt; only the PUTTING_ITEMS step
    // raises it.
    etag_retry_count_ = 0;
    HttpRequest request = makeContentRequest("/tracks/" + pathSegment(window->getCurrentItem().getMediaId()) + "/mix");
    request.retryPredicate = isRetryableStatus;
    request.retryIntervalsMs = kRetryIntervalsMs;
    // A task id of 0 means nothing was sent. `resetRequest` then clears the state and any mix
    // items, so the loader is not left waiting on an answer.
    task_id_ = send(request, "loadAdditionalItems", "task_id");
    if (task_id_ == 0) {
        resetRequest();
        return false;
    }
    return true;
}

void VelmoQueueWindowLoader::forgetSession() {
    QueueWindowLoader::forgetSession();
    std::lock_guard<std::mutex> lock(loaderMutex());
    enable_track_radio_ = false;
    country_code_.clear();
}

void VelmoQueueWindowLoader::resetRequest() {
    QueueWindowLoader::resetRequest();
    // Mix tracks from an ended attempt must not reach a later put.
    mix_items_.clear();
}

HttpRequest VelmoQueueWindowLoader::makeContentRequest(const std::string& path) const {
    // Every content request is a GET that carries the country code as the `countryCode` query
    // parameter.
    return HttpRequest(kHttpGet, server_info_.content_server_url_ + path, {{"countryCode", country_code_}},
                       buildContentHeaders());
}

void VelmoQueueWindowLoader::handleResponse(uint32_t taskId, const HttpResponse& response) {
    // An answer reaches the state handlers only if active-track handling does not take it and
    // `verifyResponse` accepts it; the common states are handled before the mix states.
    if (activeTrackHandling(taskId, response)) {
        return;
    }
    if (!verifyResponse(taskId, response)) {
        return;
    }
    handleCommonStates(response);
    handleVelmoMixStates(response);
}

void VelmoQueueWindowLoader::sendMixStep(State next, HttpRequest request) {
    request.retryPredicate = isRetryableStatus;
    request.retryIntervalsMs = kRetryIntervalsMs;
    // The state moves before sending, so the answer to `request` is read in the state `next`.
    state_ = next;
    task_id_ = send(request, "handleVelmoMixStates", "task_id");
    if (task_id_ == 0) {
        // A request that cannot be sent becomes a failure with an empty response carrying only the
        // URL, which ends the attempt the same way a server refusal does.
        HttpResponse failed;
        failed.url = request.url;
        failRequest(failed);
    }
}

void VelmoQueueWindowLoader::handleVelmoMixStates(const HttpResponse& response) {
    // States ordered below DELETING_BEFORE in `State` are left to the base; only the rest reach
    // the switch below.
    if (state_ < State::DELETING_BEFORE) {
        return;
    }
    if (!loading_window_) {
        QLOG_ASSERT("handleVelmoMixStates", "loading_");
        resetRequest();
        return;
    }
    // The window's current item and queue id are read again at each step, so every request targets
    // the window as it is now.
    const std::string body(response.body.begin(), response.body.end());
    const QueueItem current = loading_window_->getCurrentItem();
    const std::string queueId = loading_window_->getQueueId();
    switch (state_) {
        case State::GETTING_MIX_ID: {
            std::string mixId;
            if (!parseGetMixIdResponse(body, mixId)) {
                failRequest(response);
                return;
            }
            sendMixStep(State::GETTING_MIX_ITEMS, makeContentRequest("/mixes/" + pathSegment(mixId) + "/items"));
            break;
        }
        case State::GETTING_MIX_ITEMS: {
            std::vector<PutItem> items;
            // Numbering starts after the current item's original order, so the appended tracks
            // follow that item.
            if (!parseGetMixQueueResponse(body, current.getOriginalOrder(), items)) {
                failRequest(response);
                return;
            }
            mix_items_ = std::move(items);
            sendMixStep(State::DELETING_BEFORE, makeDeleteBeforeRequest(queueId, current.getItemId(), false));
            break;
        }
        case State::DELETING_BEFORE:
            // With an ETag already known the put goes out at once. Without one, the queue is read
            // first so the put has an ETag to send.
            if (!etag_.empty()) {
                sendMixStep(State::PUTTING_ITEMS, makePutItemsRequest(queueId, mix_items_));
            } else {
                sendMixStep(State::GETTING_QUEUE, makeGetQueueRequest(queueId));
            }
            break;
        case State::GETTING_QUEUE:
            sendMixStep(State::PUTTING_ITEMS, makePutItemsRequest(queueId, mix_items_));
            break;
        case State::PUTTING_ITEMS:
            if (response.status == 412) {
                // Retries are allowed while the count is 0 to 3. Each of the first four 412s reads
                // the queue again and puts again; the fifth 412 fails the attempt.
                if (etag_retry_count_ <= 3) {
                    ++etag_retry_count_;
                    sendMixStep(State::GETTING_QUEUE, makeGetQueueRequest(queueId));
                } else {
                    QLOG_ERROR("Too many retries for etag");
                    failRequest(response);
                }
                return;
            }
            // Any put answer other than 412 counts as success: the window is marked changed, the
            // delegate is told, and the window reload runs in LOADING.
            etag_retry_count_ = 0;
            loading_window_->setState(QueueWindow::ITEMS_CHANGED);
            if (auto delegate = lockDelegate()) {
                delegate->onQueueItemsChanged(ITEMS_CHANGED);
            }
            mix_items_.clear();
            state_ = State::LOADING;
            sendWindowRequest("handleVelmoMixStates", "task_id");
            break;
        default:
            break;
    }
}

bool VelmoQueueWindowLoader::parseGetMixIdResponse(const std::string& body, std::string& mixId) {
    Json data;
    std::string error;
    if (!json::parse(body, data, &error)) {
        QLOG_ERROR("parse error : {}", error);
        return false;
    }
    const Json& id = json::get(data, "id");
    // Only a non-empty text id counts; a numeric id is rejected the same way as a missing one.
    mixId = id.is_string() ? id.get<std::string>() : std::string();
    if (mixId.empty()) {
        QLOG_WARN("no mix Id");
        return false;
    }
    return true;
}

bool VelmoQueueWindowLoader::parseGetMixQueueResponse(const std::string& body, int32_t firstOrder,
                                                      std::vector<PutItem>& items) {
    Json data;
    std::string error;
    if (!json::parse(body, data, &error)) {
        QLOG_ERROR("parse error : {}", error);
        return false;
    }
    const Json& list = json::get(data, "items");
    if (!list.is_array() || list.empty()) {
        QLOG_WARN("no items in list");
        return false;
    }
    items.clear();
    // Element 0 is skipped and numbering starts one past `firstOrder`. With firstOrder 7 and four
    // elements, elements 1 to 3 get orders 8, 9 and 10. A list that holds only the seed succeeds
    // with no items.
    int64_t order = static_cast<int64_t>(firstOrder) + 1;
    for (size_t i = 1; i < list.size(); ++i, ++order) {
        const Json& element = list[i];
        // The order is counted in 64 bits and cut to 32 bits through uint32_t, so past INT32_MAX
        // it wraps: 2147483647 + 1 becomes -2147483648. The video flag is set only for type
        // "video".
        items.push_back(PutItem{mixElementId(element), json::getString(element, "type") == "video",
                                static_cast<int32_t>(static_cast<uint32_t>(order))});
    }
    return true;
}

}  // namespace quarn
