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

DebugSettings& debugSettings() {
    static DebugSettings settings;
    return settings;
}

std::string masked(const std::string& secretValue) {
    return secretValue.empty() ? std::string() : std::string(secret::kMask);
}

/// Decimal digits only, fitting a 32-bit signed int.
bool parseDigits(const std::string& text, int32_t& out) {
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

}  // namespace

std::mutex& QueueWindowLoader::loaderMutex() noexcept {
    static std::mutex mutex;
    return mutex;
}

QueueWindowLoader::QueueWindowLoader() : http_client_(std::make_unique<AsyncHttpClient>(kHttpWorkers)) {
    http_client_->start();
}

QueueWindowLoader::~QueueWindowLoader() {
    http_client_->stop();
}

void QueueWindowLoader::setDelegate(const std::shared_ptr<Delegate>& delegate) {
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

void QueueWindowLoader::setServerInfo(const ServerInfo& info) {
    std::lock_guard<std::mutex> lock(loaderMutex());
    server_info_ = info;
    is_cloud_ = true;
}

void QueueWindowLoader::clear() {
    std::lock_guard<std::mutex> lock(loaderMutex());
    cancelCurrent();
    std::string contentServerUrl = std::move(server_info_.content_server_url_);
    server_info_ = ServerInfo{};
    server_info_.content_server_url_ = std::move(contentServerUrl);
    is_cloud_ = false;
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
    if (task_id_ != 0 && state_ == State::LOADING) {
        http_client_->cancel(task_id_);
    }
    resetRequest();
}

void QueueWindowLoader::resetRequest() {
    task_id_ = 0;
    loading_window_.reset();
    state_ = State::IDLE;
    confirm_reason_ = -1;
}

void QueueWindowLoader::load(const std::shared_ptr<QueueWindow>& window) {
    startRequest("load", window, -1);
}

void QueueWindowLoader::loadWithRepeatMode(const std::shared_ptr<QueueWindow>& window, int32_t /*repeatMode*/) {
    startRequest("loadWithRepeatMode", window, REPEAT_MODE_CHANGED);
}

void QueueWindowLoader::loadWithShuffle(const std::shared_ptr<QueueWindow>& window, bool /*shuffle*/) {
    startRequest("loadWithShuffle", window, SHUFFLE_CHANGED);
}

void QueueWindowLoader::startRequest(const char* operation, const std::shared_ptr<QueueWindow>& window,
                                     int32_t confirmReason) {
    std::lock_guard<std::mutex> lock(loaderMutex());
    cancelCurrent();
    if (!window) {
        QLOG_ASSERT(operation, "window");
        return;
    }
    auto delegate = lockDelegate();
    if (is_cloud_) {
        // No queue-server client in this loader: the request fails at once.
        HttpResponse failed;
        failed.url = server_info_.server_url_ + "/" + window->getQueueId();
        QLOG_ERROR("{}: no queue-server client for {}", operation, failed.url);
        QLOG_ERROR("status code:{}", failed.status);
        if (delegate) {
            delegate->onServerError(kRecoveryReset, failed);
        }
        return;
    }
    state_ = State::LOADING;
    loading_window_ = window;
    confirm_reason_ = confirmReason;
    if (delegate) {
        delegate->onRequestQueueItems(window);
    }
}

void QueueWindowLoader::respondQueueItems(std::vector<QueueItem> items, bool hasBegin, bool hasEnd) {
    std::lock_guard<std::mutex> lock(loaderMutex());
    if (is_cloud_) {
        QLOG_ASSERT("respondQueueItems", "!is_cloud_");
    }
    if (state_ != State::LOADING) {
        QLOG_ASSERT("respondQueueItems", "state_ == State::LOADING");
    }
    if (loading_window_) {
        auto delegate = lockDelegate();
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

void QueueWindowLoader::deleteItem(const std::string& queueId, const std::string& itemId) {
    std::lock_guard<std::mutex> lock(loaderMutex());
    if (is_cloud_) {
        QLOG_ERROR("deleteItem: no queue-server client; queueId:{} itemId:{} kept", queueId, itemId);
    }
}

void QueueWindowLoader::onReceived(uint32_t taskId, const HttpResponse& /*response*/) {
    try {
        std::lock_guard<std::mutex> lock(loaderMutex());
        if (taskId != task_id_ || task_id_ == 0) {
            QLOG_WARN("task_id is old. now request[{}], response[{}]", task_id_, taskId);
            return;
        }
        resetRequest();
    } catch (const std::exception& e) {
        QLOG_ERROR("onReceived failed: {}", e.what());
    }
}

std::string QueueWindowLoader::dumpServerInfo(const std::string& target) const {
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

std::string QueueWindowLoader::debugGetQueue(const std::shared_ptr<QueueWindow>& window,
                                             const std::vector<std::string>& args) {
    if (args.size() != 2) {
        return "too few args";
    }
    if (args[1] != "getqueue") {
        return "Invalid parameter:" + args[1] + "\n";
    }
    if (!window || !isCloud()) {
        return "Invalid State...Not load queue.";
    }
    return "get queue failed: no queue-server client.\n";
}

std::string QueueWindowLoader::debugServerDelay(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        return "too few args";
    }
    int32_t seconds = 0;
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
