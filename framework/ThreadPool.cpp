/*
 * Runs queued tasks on a fixed set of threads. `addTask` gives each task a nonzero id and appends
 * it to `pending_` under `mutex_`. A worker pops the front task, records it in `running_` under
 * its id, runs `execute` with no lock held, notifies the delegate, and only then erases it from
 * `running_`. `cancelTask` looks in both containers under the same mutex. `stop` lets the workers
 * drain the queue before joining them; the destructor empties the queue first.
 */
#include "framework/ThreadPool.h"

#include "framework/log/Log.h"

namespace quarn {

uint32_t ThreadPool::ITask::getId() const {
    std::lock_guard<std::mutex> lock(idMutex_);
    return id_;
}

void ThreadPool::ITask::setId(uint32_t id) {
    std::lock_guard<std::mutex> lock(idMutex_);
    id_ = id;
}

int32_t ThreadPool::ITask::getState() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return state_;
}

void ThreadPool::ITask::setState(int32_t state) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    state_ = state;
}

bool ThreadPool::ITask::hasFailed() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return failed_;
}

void ThreadPool::ITask::setFailed() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    failed_ = true;
}

// A count of zero or below gives a pool with no workers, so queued tasks stay queued.
ThreadPool::ThreadPool(int workerCount) : workerCount_(workerCount > 0 ? static_cast<uint32_t>(workerCount) : 0) {}

ThreadPool::~ThreadPool() {
    // Unlike `stop`, queued tasks are dropped without running; a running task
    // is waited for.
    std::deque<std::shared_ptr<ITask>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(pending_);
        // With the queue already empty, each worker returns at its next wait, after the task it is
        // running.
        stopping_ = true;
    }
    condition_.notify_all();
    if (!dropped.empty()) {
        QLOG_DEBUG("ThreadPool destroyed: {} queued tasks dropped", dropped.size());
    }
    for (auto& worker : workers_) {
        if (worker.joinable()) {
            worker.join();
        }
    }
}

void ThreadPool::start() {
    for (uint32_t i = 0; i < workerCount_; ++i) {
        // Each worker captures `this`, so workers must be joined before the pool is destroyed;
        // `stop` and the destructor do that.
        workers_.emplace_back([this] { workerLoop(); });
    }
}

void ThreadPool::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    condition_.notify_all();
    for (auto& worker : workers_) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    // Joined threads are dropped so that a later `start` begins with an empty list.
    workers_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    // Reset so that workers started again do not return as soon as the queue is empty.
    stopping_ = false;
}

uint32_t ThreadPool::addTask(const std::shared_ptr<ITask>& task) {
    if (!task) {
        return 0;
    }
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // After 4294967295 the counter wraps to 0 and is bumped to 1, so ids start again at 1.
        if (++taskCounter_ == 0) {
            ++taskCounter_;  // 0 means "no task"
        }
        id = taskCounter_;
        // The id is set before the task is queued, under the pool mutex, which keeps the lock
        // order pool mutex then id mutex.
        task->setId(id);
        pending_.push_back(task);
    }
    condition_.notify_one();
    return id;
}

bool ThreadPool::cancelTask(uint32_t id) {
    if (id == 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if ((*it)->getId() == id) {
            pending_.erase(it);
            return true;
        }
    }
    auto found = running_.find(id);
    if (found != running_.end()) {
        // Only marks the task; it stays in `running_`, and its worker still runs the delegate for
        // it.
        found->second->cancel();
        return true;
    }
    return false;
}

void ThreadPool::setDelegate(const std::weak_ptr<Delegate>& delegate) {
    std::lock_guard<std::mutex> lock(delegateMutex_);
    delegate_ = delegate;
}

void ThreadPool::workerLoop() {
    for (;;) {
        std::shared_ptr<ITask> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // While stopping, workers keep taking tasks until the queue is empty; this is how
            // `stop` drains it.
            condition_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            if (pending_.empty()) {
                return;  // stopping and drained
            }
            task = std::move(pending_.front());
            pending_.pop_front();
            task->setState(RUNNING);
            // Popped and registered under the same lock, so `cancelTask` cannot miss a task
            // between the queue and the map.
            running_.emplace(task->getId(), task);
        }
        try {
            task->execute();
        } catch (const std::exception& e) {
            task->setFailed();
            QLOG_ERROR("task {} failed: {}", task->getId(), e.what());
        } catch (...) {
            task->setFailed();
            QLOG_ERROR("task {} failed: unknown exception", task->getId());
        }
        std::shared_ptr<Delegate> delegate;
        {
            std::lock_guard<std::mutex> lock(delegateMutex_);
            // Read anew for each task; the strong reference keeps the delegate alive during
            // `onCompleted`.
            delegate = delegate_.lock();
        }
        if (delegate) {
            try {
                delegate->onCompleted(task);
            } catch (const std::exception& e) {
                QLOG_ERROR("completion of task {} failed: {}", task->getId(), e.what());
            } catch (...) {
                QLOG_ERROR("completion of task {} failed: unknown exception", task->getId());
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Erased only after `onCompleted`, so `cancelTask` still finds the task, and returns
            // true, while its completion runs.
            running_.erase(task->getId());
        }
    }
}

}  // namespace quarn
