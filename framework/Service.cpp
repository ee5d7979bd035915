#include "framework/Service.h"

#include <chrono>
#include <condition_variable>
#include <future>

#include "framework/log/Log.h"

namespace quarn {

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
    std::lock_guard<std::mutex> lock(life_mutex_);
    startWorker();
    started_.store(1, std::memory_order_release);
    QLOG_DEBUG("started  :: {}", name());
}

void Service::finish() {
    std::lock_guard<std::mutex> lock(life_mutex_);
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

std::string Service::runQuery(const std::function<std::string()>& query) {
    auto guarded = [&query]() -> std::string {
        try {
            return query();
        } catch (const std::exception& e) {
            return std::string("query failed: ") + e.what();
        } catch (...) {
            return "query failed";
        }
    };
    if (onWorkerThread()) {
        return guarded();
    }
    // The query may refer to the caller's locals: once this function returns
    // it must never run. `state` lets the caller abandon it before it starts.
    struct State {
        std::mutex mutex;
        std::condition_variable cond;
        bool abandoned = false;
        bool started = false;
        bool done = false;
        bool dropped = false;  // the closure was destroyed
        std::string answer;
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto state = std::make_shared<State>();
        auto message = std::make_unique<Message>();
        message->from = name();
        std::shared_ptr<void> dropGuard(nullptr, [state](void*) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->dropped = true;
            state->cond.notify_all();
        });
        message->query = [state, dropGuard, &guarded] {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                if (state->abandoned) {
                    return;
                }
                state->started = true;
            }
            std::string answer = guarded();
            std::lock_guard<std::mutex> lock(state->mutex);
            state->answer = std::move(answer);
            state->done = true;
            state->cond.notify_all();
        };
        dropGuard.reset();
        if (!postQuery(message)) {
            break;
        }
        std::unique_lock<std::mutex> lock(state->mutex);
        bool finished = state->cond.wait_for(lock, std::chrono::milliseconds(kQueryTimeoutMs),
                                             [&] { return state->done || state->dropped; });
        (void)finished;
        if (state->done) {
            return state->answer;
        }
        if (state->started) {
            // Running now: it must complete before the caller's data goes away.
            state->cond.wait(lock, [&] { return state->done; });
            return state->answer;
        }
        state->abandoned = true;
        if (state->dropped) {
            continue;  // dropped unrun by a stopping worker: ask again
        }
        return "service busy";
    }
    std::unique_lock<std::mutex> lock(life_mutex_);
    if (hasWorker()) {
        lock.unlock();
        return runQuery(query);  // started meanwhile: the worker answers
    }
    return guarded();
}

}  // namespace quarn
