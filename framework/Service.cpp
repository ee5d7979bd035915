#include "framework/Service.h"

#include <chrono>
#include <condition_variable>

#include "framework/log/Log.h"

namespace quarn {

namespace {

constexpr char kBusy[] = "service busy";
constexpr char kFailed[] = "query failed";

// Inside a catch handler: the answer that tells what the query threw.
std::string failedAnswer() {
    try {
        throw;
    } catch (const std::exception& e) {
        return std::string(kFailed) + ": " + e.what();
    } catch (...) {
        return kFailed;
    }
}

// The query's answer, or what it threw: no exception leaves a query.
std::string answerOf(const std::function<std::string()>& query) {
    try {
        return query();
    } catch (...) {
        return failedAnswer();
    }
}

}  // namespace

class Service::LifeLock {
public:
    explicit LifeLock(Service& service) : service_(service) {
        std::unique_lock<std::mutex> lock(service_.life_mutex_);
        service_.life_free_.wait(lock, [this] { return !service_.life_busy_; });
        service_.life_busy_ = owned_ = true;
    }
    LifeLock(Service& service, std::chrono::steady_clock::time_point deadline) : service_(service) {
        std::unique_lock<std::mutex> lock(service_.life_mutex_);
        if (service_.life_free_.wait_until(lock, deadline, [this] { return !service_.life_busy_; })) {
            service_.life_busy_ = owned_ = true;
        }
    }
    ~LifeLock() {
        if (owned_) {
            std::lock_guard<std::mutex> lock(service_.life_mutex_);
            service_.life_busy_ = false;
            service_.life_free_.notify_all();
        }
    }
    LifeLock(const LifeLock&) = delete;
    LifeLock& operator=(const LifeLock&) = delete;

    bool owned() const noexcept { return owned_; }

private:
    Service& service_;
    bool owned_ = false;
};

Service::Service(const char* name) : MessageCore(name) {}

Service::~Service() = default;

bool Service::start(std::shared_ptr<IServiceManager> activator) {
    if (!activator) {
        QLOG_ERROR("This service is not activator!");
        return false;
    }
    start();
    return true;
}

void Service::start() {
    LifeLock life(*this);
    startWorker();
    started_.store(1, std::memory_order_release);
    QLOG_DEBUG("started  :: {}", name());
}

void Service::finish() {
    LifeLock life(*this);
    if (!hasWorker()) {
        return;
    }
    stopWorker();
    started_.store(0, std::memory_order_release);
    QLOG_DEBUG("finished :: {}", name());
}

bool Service::isStarted() const {
    return started_.load(std::memory_order_acquire) != 0;
}

std::string Service::dump(const std::string& /*target*/) {
    return "no data";
}

std::string Service::debug(const std::string& /*target*/, const std::vector<std::string>& /*params*/) {
    return "no data";
}

Service::DebugAnswer Service::debugQuery(const std::string& target, const std::vector<std::string>& params) {
    return DebugAnswer{debug(target, params), {}};
}

std::string Service::runQuery(std::function<std::string()> query) {
    auto answer = std::make_shared<std::string>();
    const bool ended = runBounded([query = std::move(query), answer] { *answer = answerOf(query); });
    return ended ? std::move(*answer) : std::string(kBusy);
}

std::string Service::runDebug(std::string target, std::vector<std::string> params) {
    auto answer = std::make_shared<DebugAnswer>();
    // `this` stays valid for the task: it runs on this service's worker, which
    // ends before the service goes, or on the caller's thread.
    const bool ended = runBounded([this, target = std::move(target), params = std::move(params), answer] {
        try {
            *answer = debugQuery(target, params);
        } catch (...) {
            *answer = DebugAnswer{failedAnswer(), {}};
        }
    });
    if (!ended) {
        return kBusy;
    }
    if (!answer->work) {
        return std::move(answer->text);
    }
    return answerOf(answer->work);
}

bool Service::runBounded(std::function<void()> task) {
    if (onWorkerThread()) {
        task();
        return true;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(query_timeout_ms_.load(std::memory_order_relaxed));
    // The task may still run after this function has returned (it began on
    // the worker and did not end in time); it shares `shared` and `state`
    // with the caller and owns everything else it uses. `abandoned` keeps a
    // task that has not begun from ever running.
    auto shared = std::make_shared<std::function<void()>>(std::move(task));
    struct State {
        std::mutex mutex;
        std::condition_variable cond;
        bool abandoned = false;
        bool started = false;
        bool done = false;
        bool dropped = false;  // the message was destroyed
    };
    for (;;) {
        auto state = std::make_shared<State>();
        auto message = std::make_unique<Message>();
        message->from = name();
        std::shared_ptr<void> dropGuard(nullptr, [state](void*) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->dropped = true;
            state->cond.notify_all();
        });
        message->query = [state, dropGuard, shared] {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                if (state->abandoned) {
                    return;
                }
                state->started = true;
            }
            (*shared)();
            std::lock_guard<std::mutex> lock(state->mutex);
            state->done = true;
            state->cond.notify_all();
        };
        dropGuard.reset();
        if (postQuery(message)) {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->cond.wait_until(lock, deadline, [&] { return state->done || state->dropped; });
            if (state->done) {
                return true;
            }
            state->abandoned = true;
            if (state->started || !state->dropped) {
                return false;  // still running, or still queued and now never to run
            }
            // Dropped unrun by a stopping worker: ask again.
        } else {
            LifeLock life(*this, deadline);
            if (!life.owned()) {
                return false;  // a start or finish is still under way
            }
            if (!hasWorker()) {
                (*shared)();
                return true;
            }
            // Started meanwhile: the worker answers.
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
    }
}

}  // namespace quarn
