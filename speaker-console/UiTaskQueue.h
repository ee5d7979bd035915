// Carries work from the controller library's threads to the UI thread.
//
// Each task has a kind (the console uses one kind per library callback). At
// most one task of a kind waits: a newer task replaces the waiting one of its
// kind and goes to the back of the queue. The queue therefore holds the
// latest task of each kind, in the order of those latest posts, and its size
// is bounded by the number of kinds however long the UI thread is busy.
// Tasks of one kind must each set the state they own from their own
// arguments alone (never build on an earlier task of the kind), so that
// running only the latest leaves the same state as running them all.
//
// Threads: `post` and `empty` from any thread; `runAll` on the UI thread
// alone. The queue's mutex is never held while a task runs or is destroyed,
// so a task may post further tasks (they run in the same `runAll`).
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace velmo {
namespace spkControl {

class UiTaskQueue {
public:
    using Task = std::function<void()>;
    using Kind = int;

    /// Appends `task` as the one waiting task of `kind`; the task of that
    /// kind that waited until now is removed and destroyed unrun.
    void post(Kind kind, Task task);

    /// Runs the tasks in queue order, each destroyed after it ran, until the
    /// queue is empty. An exception from a task leaves the tasks behind it
    /// queued and passes to the caller.
    void runAll();

    bool empty() const;

private:
    struct Entry {
        Kind kind;
        Task task;
    };

    mutable std::mutex mutex_;
    std::deque<Entry> tasks_;
};

}  // namespace spkControl
}  // namespace velmo
