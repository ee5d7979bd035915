// A named message endpoint with one worker thread and a FIFO queue.
//
// Threads:
//  - `sendMessage`, `postToSelf` and `postMessage` may be called from any
//    thread. They take only the target's queue mutex, never block beyond it
//    and never fail towards the caller.
//  - `handleMessage` runs on the worker thread, one message at a time, in the
//    order the messages were appended. No queue lock is held while it runs, so
//    a handler may send to any service, itself included.
//  - Starting and stopping the worker is done by `Service` (see Service.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/Message.h"

namespace quarn {

class MessageCore {
public:
    /// `name` is not copied: it must outlive the core (services pass literals).
    explicit MessageCore(const char* name);
    virtual ~MessageCore();

    MessageCore(const MessageCore&) = delete;
    MessageCore& operator=(const MessageCore&) = delete;

    /// Called on the worker for every message. The base logs
    /// "[ASSERT] handleMessage(0)".
    virtual void handleMessage(uint32_t id, const Json& data);

    std::string getName() const;
    /// True while a finish is stopping the worker. Any thread.
    bool stopRequested() const noexcept { return stop_.load(std::memory_order_acquire); }
    const char* name() const noexcept { return name_; }

    /// How this core reaches others; set by registration. Any thread.
    void setSender(const std::weak_ptr<IMessageSender>& sender);

    void sendMessage(const std::string& target, uint32_t id, Json&& data);
    void sendMessage(const std::string& target, uint32_t id, const Json& data);
    /// One message per name, in vector order, all sharing one payload.
    void sendMessage(const std::vector<std::string>& targets, uint32_t id, const Json& data);

    /// A message to this core's own queue (`from` is its own name). Any thread.
    void postToSelf(uint32_t id, const Json& data);
    void postToSelf(uint32_t id, Json&& data);

    /// Appends a built message and takes it out of `message`. Any thread.
    void postMessage(std::unique_ptr<Message>& message);

protected:
    void forwardToSender(const std::string& target, std::unique_ptr<Message>& message);

    /// Starts the worker running `loop` unless one exists. Returns true when
    /// it created a thread.
    bool startWorker();
    /// Raises the stop flag, wakes and joins the worker, clears the flag.
    /// Returns false when there was no worker. Must not be called from the
    /// worker itself.
    bool stopWorker();
    bool hasWorker() const noexcept { return thread_.joinable(); }
    /// True on this core's own worker thread.
    bool onWorkerThread() const noexcept;

    /// Queues an internal query for the worker. Refused (returns false, and
    /// `message` stays with the caller) when no worker is running.
    bool postQuery(std::unique_ptr<Message>& message);

    /// Destroys every queued message.
    void clearQueue();

private:
    void loop();
    void spinForWork() noexcept;
    void dispatch(Message& message);

    static constexpr int kSpinMicros = 20;

    const char* const name_;
    std::deque<std::unique_ptr<Message>> queue_;
    std::atomic<size_t> queued_{0};  // queue_.size(), readable without the mutex
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> worker_alive_{false};  // a worker accepts queries
    std::atomic<std::thread::id> worker_id_{};

    mutable std::mutex sender_mutex_;
    std::weak_ptr<IMessageSender> sender_;

    std::thread thread_;  // touched only by startWorker/stopWorker
};

}  // namespace quarn
