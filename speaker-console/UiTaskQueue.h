// Carries work from the controller library's threads to the UI thread.
//
// Threads: `post` and `empty` from any thread; `runAll` on the UI thread
// alone. The queue's mutex is never held while a task runs, so a task may
// post further tasks (they run in the same `runAll`).
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace velmo {
namespace spkControl {

class UiTaskQueue {
public:
    using Task = std::function<void()>;

    /// Appends a copy of `task`.
    void post(const Task& task);

    /// Runs the tasks in the order posted, each destroyed after it ran, until
    /// the queue is empty. An exception from a task leaves the tasks behind
    /// it queued and passes to the caller.
    void runAll();

    bool empty() const;

private:
    mutable std::mutex mutex_;
    std::deque<Task> tasks_;
};

}  // namespace spkControl
}  // namespace velmo
