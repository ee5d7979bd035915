// A fixed set of worker threads running tasks first in first out.
//
// Threads:
//  - `addTask` and `cancelTask` may be called from any thread, the pool's own
//    workers included (from `execute` or `onCompleted`).
//  - `start` and `stop` are called by the pool's owner, never from one of its
//    workers (stop joins them). Destroying a pool drops the queued tasks
//    without running them and waits for the running ones.
//  - `ITask::execute` and `Delegate::onCompleted` run on a worker with no pool
//    lock held. `ITask::cancel` runs on the caller of `cancelTask` with the
//    pool mutex held, so it may take only the task's own mutexes (its state
//    mutex, or locks of objects the task owns that are never held while
//    calling into the pool).
//
// Lock order: the pool mutex before a task's id or state mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quarn {

class ThreadPool {
public:
    enum TaskState : int32_t {
        PENDING = 0,    ///< added, not yet taken by a worker
        RUNNING = 1,    ///< a worker has taken it
        CANCELLED = 2,  ///< cancelled while running
    };

    /// A unit of work, run once on a worker.
    class ITask {
    public:
        virtual ~ITask() = default;
        /// The work; called exactly once, on a worker. An exception that
        /// leaves it is logged at error level and marks the task failed.
        virtual void execute() = 0;
        /// Marks a running task cancelled; never interrupts `execute`.
        virtual void cancel() { setState(CANCELLED); }

        uint32_t getId() const;
        void setId(uint32_t id);
        int32_t getState() const;
        void setState(int32_t state);
        /// True when `execute` ended with an exception.
        bool hasFailed() const;
        void setFailed();

    private:
        mutable std::mutex idMutex_;
        mutable std::mutex stateMutex_;
        uint32_t id_ = 0;
        int32_t state_ = PENDING;
        bool failed_ = false;
    };

    /// Completion interface. `onCompleted` is called on the worker right after
    /// `execute` returns, for every executed task (cancelled or failed ones
    /// too), never for a task removed from the queue by `cancelTask`. After the
    /// delegate is destroyed (its weak reference expired) nothing is called.
    class Delegate {
    public:
        virtual void onCompleted(const std::shared_ptr<ITask>& task) = 0;
        virtual ~Delegate() = default;
    };

    explicit ThreadPool(int workerCount);
    virtual ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    /// Starts workerCount workers. Call once after construction or after stop.
    virtual void start();
    /// Lets the workers finish the queue, then joins them. The pool can be
    /// started again.
    virtual void stop();
    /// Queues `task` and returns its id (1, 2, ... per pool; 0 never). Never
    /// refused: without workers the task waits for `start`.
    virtual uint32_t addTask(const std::shared_ptr<ITask>& task);
    /// Removes a queued task (it never runs, no completion) or cancels a
    /// running one; false when no queued or running task has this id.
    virtual bool cancelTask(uint32_t id);

    void setDelegate(const std::weak_ptr<Delegate>& delegate);

private:
    void workerLoop();

    const uint32_t workerCount_;
    std::vector<std::thread> workers_;
    std::deque<std::shared_ptr<ITask>> pending_;
    std::unordered_map<uint32_t, std::shared_ptr<ITask>> running_;
    std::mutex mutex_;
    std::condition_variable condition_;
    bool stopping_ = false;
    uint32_t taskCounter_ = 0;
    std::mutex delegateMutex_;
    std::weak_ptr<Delegate> delegate_;
};

}  // namespace quarn
