/*
 * Exercises ThreadPool with two helpers. Task opens a Gate when it starts, can block on a second
 * Gate and can throw. Recorder is a delegate that records, under a mutex, the id and state of each
 * task passed to onCompleted. The tests cover id numbering, draining on stop and restarting,
 * cancelling queued and running tasks, the destructor dropping queued work while it waits for the
 * running task, an expired delegate, a throwing task, and a delegate that calls back into the
 * pool. Gates and waitUntil order the threads so that each assertion sees a settled state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "framework/ThreadPool.h"
#include "support/Gate.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

namespace {

using quarn::ThreadPool;
using testsupport::Gate;
using testsupport::waitUntil;

// started opens before any blocking, so a test can wait until a worker has picked the task up.
// hold_ is not owned and must outlive execute.
class Task : public ThreadPool::ITask {
public:
    explicit Task(Gate* hold = nullptr, bool fail = false) : hold_(hold), fail_(fail) {}
    void execute() override {
        started.open();
        if (hold_ != nullptr) {
            hold_->wait();
        }
        // executed is set after the hold is released and before the throw, so a failing task still
        // counts as executed.
        executed = true;
        if (fail_) {
            throw std::runtime_error("task exploded");
        }
    }
    Gate started;
    std::atomic<bool> executed{false};

private:
    Gate* hold_;
    bool fail_;
};

class Recorder : public ThreadPool::Delegate {
public:
    // Runs on a worker thread. The mutex guards both vectors, and they grow together, so states[i]
    // belongs to completed[i].
    void onCompleted(const std::shared_ptr<ThreadPool::ITask>& task) override {
        std::lock_guard<std::mutex> lock(mutex);
        completed.push_back(task->getId());
        states.push_back(task->getState());
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return completed.size();
    }
    std::mutex mutex;
    std::vector<uint32_t> completed;
    std::vector<int32_t> states;
};

// The pool is never started, so both tasks stay PENDING and the test sees only the numbering that
// addTask hands out.
TEST(ThreadPool, IdsCountFromOneAndMatchTheTask) {
    ThreadPool pool(1);
    auto first = std::make_shared<Task>();
    auto second = std::make_shared<Task>();
    EXPECT_EQ(pool.addTask(first), 1u);
    EXPECT_EQ(pool.addTask(second), 2u);
    EXPECT_EQ(first->getId(), 1u);
    EXPECT_EQ(second->getId(), 2u);
    EXPECT_EQ(first->getState(), ThreadPool::PENDING);
}

// The hold Gate keeps the single worker inside running while queued waits in the queue. The
// destructor runs on its own thread because it blocks until running returns. The gate opens only
// after the drop message is logged, so queued is discarded before the worker could reach it, and
// the recorder sees only running.
TEST(ThreadPool, DestructorDropsQueuedTasksAndWaitsForTheRunningOne) {
    testsupport::LogCapture log(5);
    auto recorder = std::make_shared<Recorder>();
    Gate hold;
    auto running = std::make_shared<Task>(&hold);
    auto queued = std::make_shared<Task>();
    auto pool = std::make_unique<ThreadPool>(1);
    pool->setDelegate(recorder);
    pool->start();
    pool->addTask(running);
    ASSERT_TRUE(running->started.wait());
    pool->addTask(queued);
    std::thread destroyer([&] { pool.reset(); });
    ASSERT_TRUE(log.waitFor("ThreadPool destroyed: 1 queued tasks dropped"));
    hold.open();
    destroyer.join();
    EXPECT_TRUE(running->executed);
    EXPECT_FALSE(queued->executed);
    EXPECT_EQ(recorder->count(), 1u);
}

TEST(ThreadPool, CancelQueuedTaskRemovesItWithoutCompletion) {
    ThreadPool pool(1);
    auto recorder = std::make_shared<Recorder>();
    pool.setDelegate(recorder);
    Gate hold;
    auto blocker = std::make_shared<Task>(&hold);
    auto queued = std::make_shared<Task>();
    pool.start();
    auto blockerId = pool.addTask(blocker);
    ASSERT_TRUE(blocker->started.wait());
    auto queuedId = pool.addTask(queued);
    // A queued id can be cancelled once; the second call finds nothing and returns false. A
    // cancelled queued task never reaches onCompleted, so only the blocker's id is recorded.
    EXPECT_TRUE(pool.cancelTask(queuedId));
    EXPECT_FALSE(pool.cancelTask(queuedId));
    hold.open();
    pool.stop();
    EXPECT_FALSE(queued->executed);
    EXPECT_EQ(recorder->completed, std::vector<uint32_t>{blockerId});
}

// A running task is only marked CANCELLED; it still runs to the end, and the delegate sees that
// state. After completion the id is no longer known, and 0 is never a valid id because numbering
// starts at 1.
TEST(ThreadPool, CancelRunningTaskMarksItAndStillCompletes) {
    ThreadPool pool(2);
    auto recorder = std::make_shared<Recorder>();
    pool.setDelegate(recorder);
    Gate hold;
    auto running = std::make_shared<Task>(&hold);
    pool.start();
    auto id = pool.addTask(running);
    ASSERT_TRUE(running->started.wait());
    EXPECT_TRUE(pool.cancelTask(id));
    EXPECT_EQ(running->getState(), ThreadPool::CANCELLED);
    hold.open();
    ASSERT_TRUE(waitUntil([&] { return recorder->count() == 1; }));
    EXPECT_TRUE(running->executed);
    EXPECT_EQ(recorder->states[0], ThreadPool::CANCELLED);
    ASSERT_TRUE(waitUntil([&] { return !pool.cancelTask(id); }));  // finished: unknown
    EXPECT_FALSE(pool.cancelTask(0));
    pool.stop();
}

TEST(ThreadPool, StopDrainsTheQueue) {
    ThreadPool pool(1);
    auto recorder = std::make_shared<Recorder>();
    pool.setDelegate(recorder);
    std::vector<std::shared_ptr<Task>> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(std::make_shared<Task>());
        pool.addTask(tasks.back());
    }
    // Tasks queued before start still run, and stop returns only after all three have completed in
    // queue order.
    pool.start();
    pool.stop();
    for (auto& t : tasks) {
        EXPECT_TRUE(t->executed);
    }
    EXPECT_EQ(recorder->completed, (std::vector<uint32_t>{1, 2, 3}));
}

// The late task waits for the next start. All three blockers can open started only if the restart
// brought back all three workers.
TEST(ThreadPool, TaskAddedAfterStopRunsAfterRestartWithAllWorkers) {
    ThreadPool pool(3);
    pool.start();
    pool.stop();
    auto late = std::make_shared<Task>();
    pool.addTask(late);
    EXPECT_FALSE(late->executed);
    pool.start();
    ASSERT_TRUE(waitUntil([&] { return late->executed.load(); }));
    // Three workers are live: three blocking tasks run at once.
    Gate hold;
    std::vector<std::shared_ptr<Task>> blockers;
    for (int i = 0; i < 3; ++i) {
        blockers.push_back(std::make_shared<Task>(&hold));
        pool.addTask(blockers.back());
    }
    for (auto& b : blockers) {
        EXPECT_TRUE(b->started.wait());
    }
    hold.open();
    pool.stop();
}

// The delegate is held weakly. Once the only shared_ptr leaves scope, no callback is made, and
// execution goes on unaffected.
TEST(ThreadPool, ExpiredDelegateReceivesNothingAndTasksStillRun) {
    ThreadPool pool(1);
    {
        auto recorder = std::make_shared<Recorder>();
        pool.setDelegate(recorder);
    }
    auto task = std::make_shared<Task>();
    pool.addTask(task);
    pool.start();
    pool.stop();
    EXPECT_TRUE(task->executed);
}

// The exception from bad stays inside the pool: it is logged once at error level, bad is marked
// failed, its completion is still reported, and good then runs on the same worker.
TEST(ThreadPool, ThrowingTaskIsLoggedMarkedFailedAndCompleted) {
    testsupport::LogCapture capture(4);
    ThreadPool pool(1);
    auto recorder = std::make_shared<Recorder>();
    pool.setDelegate(recorder);
    auto bad = std::make_shared<Task>(nullptr, true);
    auto good = std::make_shared<Task>();
    pool.addTask(bad);
    pool.addTask(good);
    pool.start();
    pool.stop();
    EXPECT_TRUE(bad->hasFailed());
    EXPECT_FALSE(good->hasFailed());
    EXPECT_TRUE(good->executed);
    EXPECT_EQ(recorder->completed, (std::vector<uint32_t>{1, 2}));
    auto errors = capture.find("task exploded");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, spdlog::level::err);
}

TEST(ThreadPool, CompletionMayAddAndCancelOnTheSamePool) {
    struct Chainer : ThreadPool::Delegate {
        ThreadPool* pool = nullptr;
        std::atomic<int> completions{0};
        // onCompleted runs while the task is still listed as running, so cancelling its own id
        // succeeds. The callback must be able to re-enter cancelTask and addTask without
        // deadlocking the pool.
        void onCompleted(const std::shared_ptr<ThreadPool::ITask>& task) override {
            EXPECT_TRUE(pool->cancelTask(task->getId()));  // still listed as running
            if (++completions < 5) {
                pool->addTask(std::make_shared<Task>());
            }
        }
    };
    ThreadPool pool(2);
    auto chainer = std::make_shared<Chainer>();
    chainer->pool = &pool;
    pool.setDelegate(chainer);
    pool.start();
    pool.addTask(std::make_shared<Task>());
    // The first task plus the four added from callbacks make five completions; the fifth callback
    // adds nothing.
    ASSERT_TRUE(waitUntil([&] { return chainer->completions == 5; }));
    pool.stop();
}

}  // namespace
