#include "speaker-console/UiTaskQueue.h"

#include <utility>

namespace velmo {
namespace spkControl {

void UiTaskQueue::post(const Task& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(task);
}

void UiTaskQueue::runAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!tasks_.empty()) {
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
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
