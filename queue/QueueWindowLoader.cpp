/*
 * Loads queue windows for the queue service. For a cloud queue it asks the queue server, through
 * an asynchronous HTTP client, for windows, repeat-mode and shuffle changes and item deletions.
 * For a local queue it asks its delegate for items and takes them back through respondQueueItems.
 * One request is followed at a time through state_, task_id_ and loading_window_: startRequest
 * replaces any earlier one, and a response counts only when its task id is the current one.
 * Responses arrive on the client's worker through ResponseSink, which takes the loader mutex and
 * routes each response first to the pending deletes, then to verifyResponse and
 * handleCommonStates. Delegate callbacks on these paths run while that mutex is held.
 */
#include "queue/QueueWindowLoader.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <iterator>
#include <utility>

#include "framework/log/Log.h"
#include "util/json/Secret.h"

namespace quarn {

namespace {

constexpr int kHttpWorkers = 1;

/// What the debug console stores for the loaders: a response and a delay.
struct DebugSettings {
    std::mutex mutex;
    HttpResponse response;
    std::atomic<uint32_t> delaySeconds{0};
};

// A function-local static, built on first use and shared by every loader. delaySeconds is atomic,
// so it is set without the struct's mutex; the mutex guards response.
DebugSettings& debugSettings() {
    static DebugSettings settings;
    return settings;
}

// Shows whether a secret is set without showing it: empty stays empty, and anything else becomes
// the mask text.
std::string masked(const std::string& secretValue) {
    return secretValue.empty() ? std::string() : std::string(secret::kMask);
}

/// Decimal digits only, fitting a 32-bit signed int.
bool parseDigits(const std::string& text, int32_t& out) {
    // Anything longer than ten characters is refused before stoll, so the conversion cannot
    // overflow a long long; the range check then limits the value to INT32_MAX. Signs are not
    // digits, so negatives are refused. Example: "0042" gives 42, and "2147483648" is refused.
    if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        })) {
        return false;
    }
    const long long value = std::stoll(text);
    if (value > INT32_MAX) {
        return false;
    }
    out = static_cast<int32_t>(value);
    return true;
}

bool isRetryableStatus(int status) {
    // Server errors 500 to 599 and 429 count as retryable; any other status, 401 included, does
    // not.
    return (status >= 500 && status <= 599) || status == 429;
}

void addRetryRule(HttpRequest& request) {
    // The waits between attempts come from kRetryIntervalsMs. Only the window GETs get this rule,
    // not the mode PUTs or the deletes.
    request.retryPredicate = isRetryableStatus;
    request.retryIntervalsMs = kRetryIntervalsMs;
}

void appendAuthorisation(std::vector<std::string>& headers, const std::string& headerAuth,
                         const std::string& accessToken) {
    // A preset header value wins over a bearer token; with both empty, no Authorization header is
    // added.
    if (!headerAuth.empty()) {
        headers.push_back("Authorization: " + headerAuth);
    } else if (!accessToken.empty()) {
        headers.push_back("Authorization: Bearer " + accessToken);
    }
}

std::string bodyText(const HttpResponse& response) {
    return std::string(response.body.begin(), response.body.end());
}

/// Statuses below 100 are the HTTP client's transfer failures.
bool isTransferFailure(int status) noexcept {
    return status < 100;
}

bool isAdditionalState(QueueWindowLoader::State state) noexcept {
    // Relies on the order of the State enum: every state from DELETING_BEFORE on counts as part of
    // an additional-items load.
    return static_cast<int32_t>(state) >= static_cast<int32_t>(QueueWindowLoader::State::DELETING_BEFORE);
}

/// The states of an additional-items load whose request goes to the queue
/// server (the others ask the content server).
bool isQueueServerState(QueueWindowLoader::State state) noexcept {
    return state == QueueWindowLoader::State::DELETING_BEFORE || state == QueueWindowLoader::State::PUTTING_ITEMS ||
           state == QueueWindowLoader::State::GETTING_QUEUE;
}

}  // namespace

/// The HTTP client's delegate: forwards each response to the loader under
/// the loader mutex while the loader has not begun its destruction. The
/// worker holds a strong reference to this object only, never to the loader.
class QueueWindowLoader::ResponseSink : public AsyncHttpClient::Delegate {
public:
    explicit ResponseSink(QueueWindowLoader* loader) : loader_(loader) {}

    // Runs on the client's worker. Because loader_ is checked under the loader mutex, either the
    // destructor's detach has already happened and the response is dropped, or the destructor
    // waits until handling ends. Exceptions are logged here, so none leaves the callback.
    void onReceived(uint32_t taskId, const HttpResponse& response) override {
        try {
            std::lock_guard<std::mutex> lock(loaderMutex());
            if (loader_ != nullptr) {
                // The task is no longer in flight whatever happens next, so forgetSession will not
                // try to cancel it.
                loader_->in_flight_.erase(taskId);
                loader_->handleResponse(taskId, response);
            }
        } catch (const std::exception& e) {
            QLOG_ERROR("response handling failed: {}", e.what());
        } catch (...) {
            QLOG_ERROR("response handling failed");
        }
    }

    /// With the loader mutex held.
    void detach() noexcept { loader_ = nullptr; }

private:
    QueueWindowLoader* loader_;  // guarded by the loader mutex
};

// A single static mutex shared by every loader instance; it guards all loader state and the sink's
// pointer, so two loaders also serialise against each other.
std::mutex& QueueWindowLoader::loaderMutex() noexcept {
    static std::mutex mutex;
    return mutex;
}

QueueWindowLoader::QueueWindowLoader()
    : http_client_(std::make_unique<AsyncHttpClient>(kHttpWorkers)), sink_(std::make_shared<ResponseSink>(this)) {
    http_client_->start();
}

// Detaching comes first: once it returns, any response the worker still delivers finds a null
// loader. Only then is the client stopped.
QueueWindowLoader::~QueueWindowLoader() {
    detachResponses();
    http_client_->stop();
}

void QueueWindowLoader::detachResponses() noexcept {
    std::lock_guard<std::mutex> lock(loaderMutex());
    sink_->detach();
}

void QueueWindowLoader::setDelegate(const std::shared_ptr<Delegate>& delegate) {
    // The delegate is kept weakly under its own mutex. lockDelegate promotes it for each callback,
    // and a delegate that no longer exists receives nothing.
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    delegate_ = delegate;
}

std::shared_ptr<QueueWindowLoader::Delegate> QueueWindowLoader::lockDelegate() const {
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    return delegate_.lock();
}

void QueueWindowLoader::setCustomData(const std::string& /*customData*/) {}

bool QueueWindowLoader::loadAdditionalItems(const std::shared_ptr<QueueWindow>& /*window*/) {
    return false;
}

void QueueWindowLoader::setServerInfo(const ServerInfo& info, bool keepContentServer) {
    // Replaces the queue server settings and marks the loader as cloud. With keepContentServer,
    // the four content fields are kept from the current settings instead of coming from info.
    std::lock_guard<std::mutex> lock(loaderMutex());
    ServerInfo next = info;
    if (keepContentServer) {
        next.content_server_url_ = server_info_.content_server_url_;
        next.content_header_auth_ = server_info_.content_header_auth_;
        next.content_access_token_ = server_info_.content_access_token_;
        next.content_http_header_fields_ = server_info_.content_http_header_fields_;
    }
    server_info_ = std::move(next);
    is_cloud_ = true;
}

void QueueWindowLoader::setContentServerInfo(const ServerInfo& info) {
    // Changes only the content server fields; the cloud flag and the queue server settings stay as
    // they are.
    std::lock_guard<std::mutex> lock(loaderMutex());
    server_info_.content_server_url_ = info.content_server_url_;
    server_info_.content_header_auth_ = info.content_header_auth_;
    server_info_.content_access_token_ = info.content_access_token_;
    server_info_.content_http_header_fields_ = info.content_http_header_fields_;
}

void QueueWindowLoader::clear() {
    // Cancels the current request and drops everything but the content server fields, leaving a
    // local loader. Unlike forgetSession, it keeps the pending deletes and the etag.
    std::lock_guard<std::mutex> lock(loaderMutex());
    cancelCurrent();
    ServerInfo kept;
    kept.content_server_url_ = std::move(server_info_.content_server_url_);
    kept.content_header_auth_ = std::move(server_info_.content_header_auth_);
    kept.content_access_token_ = std::move(server_info_.content_access_token_);
    kept.content_http_header_fields_ = std::move(server_info_.content_http_header_fields_);
    server_info_ = std::move(kept);
    is_cloud_ = false;
}

void QueueWindowLoader::forgetSession() {
    // Cancels every task in in_flight_, which covers the pending deletes and the requests
    // cancelCurrent left running. It then clears all settings, the etag and its retry count.
    std::lock_guard<std::mutex> lock(loaderMutex());
    // Also the requests that a newer one replaced without cancelling them,
    // and the pending deletes.
    for (uint32_t taskId : in_flight_) {
        http_client_->cancel(taskId);
    }
    in_flight_.clear();
    resetRequest();
    pending_deletes_.clear();
    server_info_ = ServerInfo();
    is_cloud_ = false;
    etag_.clear();
    etag_retry_count_ = 0;
}

void QueueWindowLoader::setVerifyCertificate(bool verify) {
    http_client_->setVerifyPeer(verify);
}

bool QueueWindowLoader::isIdle() const {
    std::lock_guard<std::mutex> lock(loaderMutex());
    return state_ == State::IDLE;
}

bool QueueWindowLoader::isCloud() const {
    std::lock_guard<std::mutex> lock(loaderMutex());
    return is_cloud_;
}

QueueWindowLoader::State QueueWindowLoader::getState() const {
    std::lock_guard<std::mutex> lock(loaderMutex());
    return state_;
}

void QueueWindowLoader::cancel() {
    std::lock_guard<std::mutex> lock(loaderMutex());
    cancelCurrent();
}

void QueueWindowLoader::cancelCurrent() {
    // The HTTP task is cancelled only in LOADING. In a mode-change state it keeps running, but
    // resetRequest zeroes task_id_, so verifyResponse later drops its answer as old. It stays in
    // in_flight_ until it answers or forgetSession cancels it.
    if (task_id_ != 0 && state_ == State::LOADING) {
        http_client_->cancel(task_id_);
        in_flight_.erase(task_id_);
    }
    resetRequest();
}

void QueueWindowLoader::resetRequest() {
    task_id_ = 0;
    loading_window_.reset();
    // Back to IDLE with no window; confirm_reason_ -1 means there is no mode-change reason to
    // report.
    state_ = State::IDLE;
    confirm_reason_ = -1;
}

// ---- URLs and requests ---------------------------------------------------------------------------------

std::string QueueWindowLoader::pathSegment(const std::string& text) {
    std::string segment = HttpClient::escape(text);
    // An id of "." or ".." would be a dot segment in the path, which URL handling resolves as a
    // directory step, so those two are percent-encoded.
    if (segment == ".") {
        return "%2E";
    }
    if (segment == "..") {
        return "%2E%2E";
    }
    return segment;
}

bool QueueWindowLoader::isRequestableUrl(const std::string& url) noexcept {
    if (std::any_of(url.begin(), url.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte <= 0x20 || byte == 0x7f;
        })) {
        return false;
    }
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos) {
        return false;
    }
    std::string scheme = url.substr(0, schemeEnd);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    if (scheme != "http" && scheme != "https") {
        return false;
    }
    const auto authorityStart = schemeEnd + 3;
    const auto authorityEnd = url.find_first_of("/?#", authorityStart);
    std::string authority = url.substr(
        authorityStart, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authorityStart);
    const auto at = authority.rfind('@');
    if (at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    // The host ends at the port's colon (after a bracketed IPv6 address).
    std::string host = authority;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        host = close == std::string::npos ? std::string() : host.substr(1, close - 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return !host.empty();
}

std::vector<std::string> QueueWindowLoader::buildHeaders() const {
    std::vector<std::string> headers;
    // Authorisation comes first, then the configured queue server fields in their order.
    appendAuthorisation(headers, server_info_.header_auth_, server_info_.oauth_access_token_);
    headers.insert(headers.end(), server_info_.http_header_fields_.begin(), server_info_.http_header_fields_.end());
    return headers;
}

std::vector<std::string> QueueWindowLoader::buildContentHeaders() const {
    std::vector<std::string> headers;
    // The same for the content server settings.
    appendAuthorisation(headers, server_info_.content_header_auth_, server_info_.content_access_token_);
    headers.insert(headers.end(), server_info_.content_http_header_fields_.begin(),
                   server_info_.content_http_header_fields_.end());
    return headers;
}

std::string QueueWindowLoader::queueUrl(const std::string& queueId) const {
    // Every queue server URL starts from server_url_ followed by the escaped queue id.
    return server_info_.server_url_ + "/" + pathSegment(queueId);
}

HttpRequest QueueWindowLoader::makeGetWindowRequest(const QueueWindow& window) const {
    // A window around the window's current item id, asking for at most its maximum before and
    // after sizes.
    return HttpRequest(kHttpGet, queueUrl(window.getQueueId()) + "/window",
                       {{"itemid", window.getCurrentItem().getItemId()},
                        {"beforesize", std::to_string(window.getMaxBeforeSize())},
                        {"aftersize", std::to_string(window.getMaxAfterSize())}},
                       buildHeaders());
}

HttpRequest QueueWindowLoader::makeRepeatModeRequest(const QueueWindow& window, int32_t repeatMode) const {
    // Any mode other than ONE or ALL is sent as "off".
    const char* mode = repeatMode == QueueWindow::kRepeatOne   ? "one"
                       : repeatMode == QueueWindow::kRepeatAll ? "all"
                                                               : "off";
    auto headers = buildHeaders();
    headers.emplace_back("Content-Type: application/json");
    return HttpRequest(kHttpPut, queueUrl(window.getQueueId()) + "/repeatmode", {}, std::move(headers),
                       json::dump(Json{{"repeat_mode", mode}}));
}

HttpRequest QueueWindowLoader::makeShuffleRequest(const QueueWindow& window, bool shuffle) const {
    auto headers = buildHeaders();
    headers.emplace_back("Content-Type: application/json");
    return HttpRequest(kHttpPut, queueUrl(window.getQueueId()) + "/shuffle", {}, std::move(headers),
                       json::dump(Json{{"current_item", window.getCurrentItem().getItemId()}, {"shuffle", shuffle}}));
}

HttpRequest QueueWindowLoader::makeDeleteBeforeRequest(const std::string& queueId, const std::string& itemId,
                                                       bool onlyActives) const {
    return HttpRequest(kHttpDelete, queueUrl(queueId) + "/items/before",
                       {{"itemid", itemId}, {"onlyactives", onlyActives ? "true" : "false"}}, buildHeaders());
}

HttpRequest QueueWindowLoader::makeGetQueueRequest(const std::string& queueId) const {
    return HttpRequest(kHttpGet, queueUrl(queueId), {}, buildHeaders());
}

HttpRequest QueueWindowLoader::makePutItemsRequest(const std::string& queueId,
                                                   const std::vector<PutItem>& items) const {
    Json list = Json::array();
    for (const auto& item : items) {
        // Each item is appended inactive, with its original order as a string.
        list.push_back(Json{{"media_id", item.mediaId},
                            {"type", item.video ? "video" : "track"},
                            {"properties", {{"active", "false"}, {"original_order", std::to_string(item.order)}}}});
    }
    auto headers = buildHeaders();
    // getEtag stores the etag without quotes, so they are added back here.
    headers.push_back("If-Match: \"" + etag_ + "\"");
    headers.emplace_back("Content-Type: application/json");
    return HttpRequest(kHttpPut, queueUrl(queueId) + "/items", {}, std::move(headers),
                       json::dump(Json{{"items", std::move(list)}, {"mode", "append"}}));
}

HttpRequest QueueWindowLoader::makeGetQueueByIdRequest(const QueueWindow& window) const {
    return HttpRequest(kHttpGet, queueUrl(window.getQueueId()), {{"id", window.getQueueId()}}, buildHeaders());
}

uint32_t QueueWindowLoader::send(const HttpRequest& request, const char* func, const char* condition) {
    // Returns 0 without sending when the URL fails isRequestableUrl or the client refuses the
    // request. Otherwise the task id stays in in_flight_ until its response arrives or it is
    // cancelled.
    if (!isRequestableUrl(request.url)) {
        QLOG_ERROR("{}: not an http(s) URL with a host, not requested: {}", func, request.url);
        return 0;
    }
    const uint32_t taskId = http_client_->request(request, sink_);
    if (taskId == 0) {
        QLOG_ASSERT(func, condition);
    } else {
        in_flight_.insert(taskId);
    }
    return taskId;
}

void QueueWindowLoader::sendWindowRequest(const char* func, const char* condition) {
    HttpRequest request = makeGetWindowRequest(*loading_window_);
    addRetryRule(request);
    task_id_ = send(request, func, condition);
    // A failed send becomes a response holding only the URL and goes to failRequest, so the
    // delegate hears of it as of a server failure.
    if (task_id_ == 0) {
        HttpResponse failed;
        failed.url = request.url;
        failRequest(failed);
    }
}

// ---- state-machine requests ----------------------------------------------------------------------------

void QueueWindowLoader::load(const std::shared_ptr<QueueWindow>& window) {
    startRequest("load", window, State::LOADING, 0);
}

void QueueWindowLoader::loadWithRepeatMode(const std::shared_ptr<QueueWindow>& window, int32_t repeatMode) {
    startRequest("loadWithRepeatMode", window, State::SETTING_REPEAT_MODE, repeatMode);
}

void QueueWindowLoader::loadWithShuffle(const std::shared_ptr<QueueWindow>& window, bool shuffle) {
    // Shuffle travels as 1 or 0 through the shared int parameter.
    startRequest("loadWithShuffle", window, State::SETTING_SHUFFLE, shuffle ? 1 : 0);
}

void QueueWindowLoader::startRequest(const char* operation, const std::shared_ptr<QueueWindow>& window,
                                     State serverState, int32_t value) {
    std::lock_guard<std::mutex> lock(loaderMutex());
    // Any earlier request is cancelled first, so at most one window request is followed; a null
    // window then leaves the loader IDLE.
    cancelCurrent();
    if (!window) {
        QLOG_ASSERT(operation, "window");
        return;
    }
    loading_window_ = window;
    // Local queue: nothing is sent. The state becomes LOADING whatever was asked, and a mode
    // change is only remembered in confirm_reason_, to be reported when respondQueueItems brings
    // the items.
    if (!is_cloud_) {
        state_ = State::LOADING;
        confirm_reason_ = serverState == State::SETTING_REPEAT_MODE ? REPEAT_MODE_CHANGED
                          : serverState == State::SETTING_SHUFFLE   ? SHUFFLE_CHANGED
                                                                    : -1;
        if (auto delegate = lockDelegate()) {
            delegate->onRequestQueueItems(window);
        }
        return;
    }
    // Cloud queue: the state records which request is out, and handleCommonStates reads it when
    // the answer comes.
    state_ = serverState;
    HttpRequest request;
    switch (serverState) {
        case State::SETTING_REPEAT_MODE:
            request = makeRepeatModeRequest(*window, value);
            break;
        case State::SETTING_SHUFFLE:
            request = makeShuffleRequest(*window, value != 0);
            break;
        default:
            request = makeGetWindowRequest(*window);
            addRetryRule(request);
            break;
    }
    task_id_ = send(request, operation, "task_id");
    if (task_id_ == 0) {
        HttpResponse failed;
        failed.url = request.url;
        failRequest(failed);
    }
}

void QueueWindowLoader::respondQueueItems(std::vector<QueueItem> items, bool hasBegin, bool hasEnd) {
    std::lock_guard<std::mutex> lock(loaderMutex());
    // These asserts only log; the items are still stored whenever a window is loading.
    if (is_cloud_) {
        QLOG_ASSERT("respondQueueItems", "!is_cloud_");
    }
    if (state_ != State::LOADING) {
        QLOG_ASSERT("respondQueueItems", "state_ == State::LOADING");
    }
    if (loading_window_) {
        auto delegate = lockDelegate();
        // The mode-change reason reaches the delegate before the items are stored, and onLoaded
        // comes after. With no loading window, as after a cancel, the items are dropped and the
        // loader still resets.
        if (confirm_reason_ >= 0 && delegate) {
            delegate->onQueueItemsChanged(confirm_reason_);
        }
        loading_window_->storeQueueItems(std::move(items), hasBegin, hasEnd);
        if (delegate) {
            delegate->onLoaded(loading_window_);
        }
    }
    resetRequest();
}

// ---- deletes -------------------------------------------------------------------------------------------

void QueueWindowLoader::deleteItem(const std::string& queueId, const std::string& itemId) {
    std::lock_guard<std::mutex> lock(loaderMutex());
    // Deletes apply to a cloud queue only; a local loader ignores them.
    if (!is_cloud_) {
        return;
    }
    HttpRequest request = makeDeleteBeforeRequest(queueId, itemId);
    const uint32_t taskId = send(request, "deleteItem", "task_id");
    if (taskId == 0) {
        // Nothing can reach the server: a retry would fail the same way.
        QLOG_ERROR("delete Item error, status code:{}", 0);
        return;
    }
    // The request is kept with the entry, so a failure can resend it unchanged.
    pending_deletes_[taskId] = PendingDelete{queueId, itemId, 0, std::move(request)};
}

bool QueueWindowLoader::activeTrackHandling(uint32_t taskId, const HttpResponse& response) {
    // Returns false for a task that is not a pending delete, so handleResponse goes on to the
    // window path. The entry leaves the map under its old task id before anything else.
    auto found = pending_deletes_.find(taskId);
    if (found == pending_deletes_.end()) {
        return false;
    }
    PendingDelete entry = std::move(found->second);
    pending_deletes_.erase(found);
    if (response.status == 200 || response.status == 204) {
        QLOG_DEBUG("delete Item success.");
        // The delegate hears of deletions once, when the last pending delete succeeds. Example:
        // with two deletes out, the first success still finds one pending and stays silent, and
        // the second triggers ITEM_DELETED.
        if (pending_deletes_.empty()) {
            if (auto delegate = lockDelegate()) {
                delegate->onQueueItemsChanged(ITEM_DELETED);
            }
        }
        return true;
    }
    QLOG_ERROR("delete Item error, status code:{}", response.status);
    // After kActiveTrackDeleteRetries resends, the delete is given up with no callback. Otherwise
    // it is resent and tracked under its new task id; a resend that cannot be sent drops the
    // entry.
    if (entry.retries >= kActiveTrackDeleteRetries) {
        return true;
    }
    ++entry.retries;
    QLOG_WARN("Active Track delete Error. queueId:{} itemId:{} retry:{}", entry.queueId, entry.itemId, entry.retries);
    const uint32_t newTaskId = send(entry.request, "activeTrackHandling", "new_task_id");
    if (newTaskId != 0) {
        pending_deletes_[newTaskId] = std::move(entry);
    }
    return true;
}

// ---- responses -----------------------------------------------------------------------------------------

void QueueWindowLoader::handleResponse(uint32_t taskId, const HttpResponse& response) {
    // Delete tasks are never task_id_, so they are matched first; verifyResponse would otherwise
    // discard them as old.
    if (activeTrackHandling(taskId, response)) {
        return;
    }
    if (!verifyResponse(taskId, response)) {
        return;
    }
    handleCommonStates(response);
}

bool QueueWindowLoader::verifyResponse(uint32_t taskId, const HttpResponse& response) {
    // Only the request last sent for the state machine is accepted. An answer to a replaced or
    // cancelled request, or any answer while task_id_ is 0, is dropped with a warning and reports
    // nothing.
    if (taskId != task_id_ || task_id_ == 0) {
        QLOG_WARN("task_id is old. now request[{}], response[{}]", task_id_, taskId);
        return false;
    }
    QLOG_DEBUG("recv data={}", secret::maskBody(bodyText(response)));
    const int status = response.status;
    // A response counts as coming from the queue server when its URL contains server_url_ as a
    // substring.
    const bool fromQueueServer =
        !server_info_.server_url_.empty() && response.url.find(server_info_.server_url_) != std::string::npos;
    // 412 is accepted only from the queue server; from elsewhere it fails like any other status.
    // Every accepted response may update the etag.
    if (status == 200 || status == 204 || (status == 412 && fromQueueServer)) {
        getEtag(response);
        return true;
    }
    failRequest(response);
    return false;
}

void QueueWindowLoader::failRequest(const HttpResponse& response) {
    // The state and window are copied before resetRequest clears them, and the rest of the method
    // decides by the state the request had.
    const State state = state_;
    const std::shared_ptr<QueueWindow> window = loading_window_;
    resetRequest();
    auto delegate = lockDelegate();
    HttpResponse reported = response;
    // Transfer failures below 100 are reported to the delegate as status 0, while the logs and
    // branches below use the original status.
    if (isTransferFailure(reported.status)) {
        reported.status = 0;
    }
    // In additional-items states, a 401 asks for a new token only when the request went to the
    // queue server. In every such case the window is handed back unchanged through onLoaded.
    if (isAdditionalState(state)) {
        // An additional-items load ends with the window as it was.
        if (response.status == 401 && isQueueServerState(state) && delegate) {
            delegate->onServerError(kRecoveryNewToken, reported);
        }
        if (response.status != 200 && response.status != 204) {
            QLOG_ERROR("status code:{}", response.status);
        }
        if (delegate && window) {
            delegate->onLoaded(window);
        }
        return;
    }
    // Otherwise a 401 asks for a new token and any other failure for a reset. Example: a 200 whose
    // body fails to parse reaches here and reports kRecoveryReset with status 200, without the
    // status log line.
    if (delegate) {
        delegate->onServerError(response.status == 401 ? kRecoveryNewToken : kRecoveryReset, reported);
    }
    if (response.status != 200 && response.status != 204) {
        QLOG_ERROR("status code:{}", response.status);
    }
}

void QueueWindowLoader::getEtag(const HttpResponse& response) {
    // Only queue server responses carry the etag used for If-Match. The name matches in any case,
    // with exactly one space after the colon. Quotes, CR and LF are stripped, the first matching
    // header wins, and without one etag_ keeps its value.
    if (server_info_.server_url_.empty() || response.url.find(server_info_.server_url_) == std::string::npos) {
        return;
    }
    static constexpr std::string_view kName = "etag: ";
    for (const auto& line : response.headers) {
        if (line.size() < kName.size() || !std::equal(kName.begin(), kName.end(), line.begin(), [](char a, char b) {
                return a == std::tolower(static_cast<unsigned char>(b));
            })) {
            continue;
        }
        std::string value = line.substr(kName.size());
        value.erase(
            std::remove_if(value.begin(), value.end(), [](char c) { return c == '"' || c == '\r' || c == '\n'; }),
            value.end());
        etag_ = std::move(value);
        return;
    }
}

void QueueWindowLoader::handleCommonStates(const HttpResponse& response) {
    switch (state_) {
        case State::LOADING: {
            // task_id_ and loading_window_ are cleared together, so a matching task without a
            // window is only logged, and the loader resets.
            if (!loading_window_) {
                QLOG_ASSERT("handleCommonStates", "loading_");
                resetRequest();
                return;
            }
            std::vector<QueueItem> items;
            bool includesHead = false;
            bool includesTail = false;
            if (!parseGetWindowResponse(response, items, includesHead, includesTail)) {
                QLOG_ERROR("failed to parse response data.");
                failRequest(response);
                return;
            }
            const std::shared_ptr<QueueWindow> window = loading_window_;
            // storeQueueItems refuses a list only when the window is LOADED; after a mode change
            // the window is ITEMS_CHANGED and takes the refreshed list. An empty items array is a
            // valid answer and leads storeQueueItems to onActiveItemNotFound.
            window->storeQueueItems(std::move(items), includesHead, includesTail);
            if (auto delegate = lockDelegate()) {
                delegate->onLoaded(window);
            }
            // The reset follows onLoaded, so the delegate runs while the loader still shows
            // LOADING.
            resetRequest();
            break;
        }
        case State::SETTING_REPEAT_MODE:
        case State::SETTING_SHUFFLE: {
            if (!loading_window_) {
                QLOG_ASSERT("handleCommonStates", "loading_");
                resetRequest();
                return;
            }
            // Marks the window so that the list from the following GET is accepted into it.
            loading_window_->setState(QueueWindow::ITEMS_CHANGED);
            if (auto delegate = lockDelegate()) {
                // The reason is read from state_ before state_ changes to LOADING below.
                delegate->onQueueItemsChanged(state_ == State::SETTING_REPEAT_MODE ? REPEAT_MODE_CHANGED
                                                                                   : SHUFFLE_CHANGED);
            }
            state_ = State::LOADING;
            // The same window is requested again within the same mutex hold, and its answer
            // returns through the LOADING case.
            sendWindowRequest("handleCommonStates", "new_task_id");
            break;
        }
        default:
            // IDLE and the additional-items states have no handling here.
            break;
    }
}

bool QueueWindowLoader::parseGetWindowResponse(const HttpResponse& response, std::vector<QueueItem>& items,
                                               bool& includesHead, bool& includesTail) {
    Json body;
    std::string error;
    if (!json::parse(bodyText(response), body, &error)) {
        QLOG_ERROR("parse error : {}", error);
        return false;
    }
    const Json& list = json::get(body, "items");
    // A body without an items array fails the parse, while an empty array succeeds with no items.
    if (!list.is_array()) {
        QLOG_WARN("no item");
        return false;
    }
    includesHead = json::getBool(body, "includes_head");
    includesTail = json::getBool(body, "includes_tail");
    items.clear();
    items.reserve(list.size());
    for (const auto& element : list) {
        items.emplace_back(element, false);
    }
    return true;
}

// ---- debug console -------------------------------------------------------------------------------------

std::string QueueWindowLoader::dumpServerInfo(const std::string& target) const {
    // An empty target counts as "server". Credentials and header lines are masked, and the lock
    // keeps the settings from changing during the dump.
    if (!target.empty() && target != "server") {
        return {};
    }
    std::lock_guard<std::mutex> lock(loaderMutex());
    const ServerInfo& s = server_info_;
    std::string out;
    auto line = std::back_inserter(out);
    fmt::format_to(line, "server_url              : {}\n", s.server_url_);
    out += "authInfo\n";
    fmt::format_to(line, "  header_auth           : {}\n", masked(s.header_auth_));
    out += "  oauthServerInfo\n";
    fmt::format_to(line, "    serverUrl           : {}\n", s.oauth_server_url_);
    out += "    authInfo\n";
    fmt::format_to(line, "      headerAuth        : {}\n", masked(s.oauth_header_auth_));
    out += "      oauthParameters\n";
    fmt::format_to(line, "        accessToken     : {}\n", masked(s.oauth_access_token_));
    fmt::format_to(line, "        refreshToken    : {}\n", masked(s.oauth_refresh_token_));
    out += "    httpHeaderFields\n";
    for (const auto& field : s.oauth_http_header_fields_) {
        fmt::format_to(line, "      {}\n", secret::maskHeaderLine(field));
    }
    out += "httpHeaderFields\n";
    for (const auto& field : s.http_header_fields_) {
        fmt::format_to(line, "  {}\n", secret::maskHeaderLine(field));
    }
    return out;
}

Service::DebugAnswer QueueWindowLoader::debugGetQueue(const std::shared_ptr<QueueWindow>& window,
                                                      const std::vector<std::string>& args) {
    // Any argument count other than two, a larger one included, is answered "too few args".
    if (args.size() != 2) {
        return {"too few args", {}};
    }
    if (args[1] != "getqueue") {
        return {"Invalid parameter:" + args[1] + "\n", {}};
    }
    HttpRequest request;
    {
        // The request is built under the loader mutex. The returned callable captures copies of it
        // and of the timeout, so running it needs no loader state or lock. It uses its own
        // blocking client with peer verification on, outside the retry rule and in_flight_.
        std::lock_guard<std::mutex> lock(loaderMutex());
        if (!window || !is_cloud_) {
            return {"Invalid State...Not load queue.", {}};
        }
        request = makeGetQueueByIdRequest(*window);
    }
    if (!isRequestableUrl(request.url)) {
        return {"get queue failed: not an http(s) URL with a host.\n", {}};
    }
    const auto timeoutSeconds = debug_timeout_s_.load(std::memory_order_relaxed);
    return {{}, [request = std::move(request), timeoutSeconds]() -> std::string {
                HttpClient client(true);
                client.setVerifyPeer(true);
                client.setTimeout(static_cast<int>(timeoutSeconds));
                const HttpResponse& response = client.request(request);
                // The timeout status is checked before the generic below-100 check, so it gets its
                // own message.
                if (response.status == kHttpStatusTimeout) {
                    return fmt::format("get queue failed: no answer within {} s\n", timeoutSeconds);
                }
                if (response.status < 100) {
                    return fmt::format("get queue failed: status {}\n", response.status);
                }
                Json body;
                std::string error;
                if (!json::parse(bodyText(response), body, &error)) {
                    return "parse error:" + error + "\n";
                }
                return "------------------------------------------\n"
                       "get queue successfully.\n"
                       "repeat :  " +
                       json::getString(body, "repeat_mode") +
                       "\nshuffle : " + (json::getBool(body, "shuffled") ? "on" : "off") + "\n";
            }};
}

std::string QueueWindowLoader::debugServerDelay(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        return "too few args";
    }
    int32_t seconds = 0;
    // parseDigits refuses signs, so the cast to unsigned keeps the value.
    if (!parseDigits(args[1], seconds)) {
        return "Invalid string. param=" + args[1];
    }
    debugSettings().delaySeconds.store(static_cast<uint32_t>(seconds));
    return "sleep successfully. time:[" + std::to_string(seconds) + "] second";
}

std::string QueueWindowLoader::debugServerError(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        return "too few args";
    }
    int32_t status = 0;
    if (!parseDigits(args[1], status)) {
        return "Invalid string. param=" + args[1];
    }
    auto& settings = debugSettings();
    std::lock_guard<std::mutex> lock(settings.mutex);
    settings.response.status = status;
    std::string body;
    // Only 400 and 401 bring a body; any other status keeps the body set before. Example: 401 and
    // then 500 leave the 401 body with status 500, and the reply shows it.
    if (status == 400) {
        body = json::dump(Json{{"error", "invalid_request"}, {"error_description", "Token is missing"}});
    } else if (status == 401) {
        body = json::dump(Json{{"error", "expired_token"}, {"error_description", "Token is expired"}});
    }
    if (!body.empty()) {
        settings.response.body.assign(body.begin(), body.end());
    }
    return "HttpResponse set successfully. code=" + std::to_string(status) +
           ", body=" + std::string(settings.response.body.begin(), settings.response.body.end());
}

}  // namespace quarn
