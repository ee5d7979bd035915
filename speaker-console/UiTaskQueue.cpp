/*
 * Keeps the waiting tasks in a deque under one mutex. post swaps out the waiting task of the same
 * kind, and runAll takes one task at a time and runs it with the mutex released.
 */
#include "speaker-console/UiTaskQueue.h"

#include <algorithm>
#include <utility>

namespace velmo {
namespace spkControl {

void UiTaskQueue::post(Kind kind, Task task) {
    // Declared before the lock, so it is destroyed after the lock_guard releases the mutex.
    Task replaced;  // destroyed after the lock is released
    std::lock_guard<std::mutex> lock(mutex_);
    const auto waiting =
        std::find_if(tasks_.begin(), tasks_.end(), [kind](const Entry& entry) { return entry.kind == kind; });
    if (waiting != tasks_.end()) {
        replaced = std::move(waiting->task);
        tasks_.erase(waiting);
    }
    tasks_.push_back(Entry{kind, std::move(task)});
}

void UiTaskQueue::runAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!tasks_.empty()) {
        Task task = std::move(tasks_.front().task);
        tasks_.pop_front();
        // Unlocked while the task runs, so the task may call post without deadlocking.
        lock.unlock();
        task();
        task = nullptr;  // destroyed before the next one is taken
        lock.lock();
    }
}

bool UiTaskQueue::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.empty();
}

}  // namespace spkControl
}  // namespace velmo
