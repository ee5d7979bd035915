/*
 * Builds messages and routes them: sends go through the weakly held sender to another core, while
 * posts append to this core's deque under mutex_ and wake the worker. The worker spins briefly,
 * then sleeps on cond_, pops messages in FIFO order and dispatches each outside the lock, either
 * as a query or to handleMessage. A raised stop_ ends the loop; the worker then drops whatever is
 * still queued and clears worker_alive_, so postQuery refuses from then on.
 */
#include "framework/MessageCore.h"

#include <chrono>

#include "framework/log/Log.h"
#include "util/json/Secret.h"

namespace quarn {

const Json& Message::payload() const noexcept {
    // With no payload, a reference to this static null Json is returned instead, which stays valid
    // for the whole program.
    static const Json kNull;
    return data ? *data : kNull;
}

namespace {

std::unique_ptr<Message> makeMessage(uint32_t id, const char* from, std::shared_ptr<const Json> data) {
    auto message = std::make_unique<Message>();
    message->id = id;
    message->from = from;
    message->data = std::move(data);
    return message;
}

}  // namespace

MessageCore::MessageCore(const char* name) : name_(name) {}

MessageCore::~MessageCore() {
    // The owner has finished the core (joined the worker) before releasing it.
    clearQueue();
}

void MessageCore::handleMessage(uint32_t /*id*/, const Json& /*data*/) {
    QLOG_ASSERT("handleMessage", "0");
}

std::string MessageCore::getName() const {
    return name_;
}

void MessageCore::setSender(const std::weak_ptr<IMessageSender>& sender) {
    std::lock_guard<std::mutex> lock(sender_mutex_);
    sender_ = sender;
}

void MessageCore::sendMessage(const std::string& target, uint32_t id, Json&& data) {
    auto message = makeMessage(id, name_, std::make_shared<const Json>(std::move(data)));
    forwardToSender(target, message);
}

void MessageCore::sendMessage(const std::string& target, uint32_t id, const Json& data) {
    auto message = makeMessage(id, name_, std::make_shared<const Json>(data));
    forwardToSender(target, message);
}

// The payload is copied once and shared; each target gets its own Message, rebuilt on every pass
// because forwardToSender may move it out.
void MessageCore::sendMessage(const std::vector<std::string>& targets, uint32_t id, const Json& data) {
    if (targets.empty()) {
        return;
    }
    auto shared = std::make_shared<const Json>(data);
    for (const auto& target : targets) {
        auto message = makeMessage(id, name_, shared);
        forwardToSender(target, message);
    }
}

void MessageCore::postToSelf(uint32_t id, const Json& data) {
    auto message = makeMessage(id, name_, std::make_shared<const Json>(data));
    postMessage(message);
}

void MessageCore::postToSelf(uint32_t id, Json&& data) {
    auto message = makeMessage(id, name_, std::make_shared<const Json>(std::move(data)));
    postMessage(message);
}

void MessageCore::forwardToSender(const std::string& target, std::unique_ptr<Message>& message) {
    std::shared_ptr<IMessageSender> sender;
    {
        std::lock_guard<std::mutex> lock(sender_mutex_);
        // The weak pointer is locked under sender_mutex_, but the call itself runs without that
        // lock held; an unset or expired sender leaves the message undelivered.
        sender = sender_.lock();
    }
    if (sender) {
        sender->sendMessage(target, message);
    }
    // Whatever is still held here was not accepted and is destroyed.
}

void MessageCore::postMessage(std::unique_ptr<Message>& message) {
    // A null pointer, such as one whose message was already taken, is ignored.
    if (!message) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    QLOG_TRACE("msg send: {}->{},0x{:08x},{}", message->from, name_, message->id,
               secret::dumpMasked(message->payload()));
    queue_.push_back(std::move(message));
    // queued_ mirrors the deque's size so that spinForWork can poll it without taking the mutex.
    queued_.store(queue_.size(), std::memory_order_release);
    cond_.notify_one();
}

bool MessageCore::postQuery(std::unique_ptr<Message>& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both flags are read under mutex_, the same lock the ending worker holds while clearing
    // worker_alive_, so no query can be queued after the final drain. Unlike postMessage, this
    // refuses instead of queuing.
    if (!worker_alive_.load(std::memory_order_relaxed) || stop_.load(std::memory_order_relaxed)) {
        return false;
    }
    queue_.push_back(std::move(message));
    queued_.store(queue_.size(), std::memory_order_release);
    cond_.notify_one();
    return true;
}

bool MessageCore::startWorker() {
    if (thread_.joinable()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the thread exists, so a postQuery made right after startWorker returns is
        // already accepted.
        worker_alive_.store(true, std::memory_order_relaxed);
    }
    thread_ = std::thread([this] { loop(); });
    return true;
}

bool MessageCore::stopWorker() {
    if (!thread_.joinable()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Raising stop_ and notifying under mutex_ means the worker cannot check its wait
        // predicate and then miss the wake-up.
        stop_.store(true, std::memory_order_release);
        cond_.notify_one();
    }
    thread_.join();
    thread_ = std::thread();
    // Cleared only after the join, so a later startWorker gets a loop that runs.
    stop_.store(false, std::memory_order_release);
    return true;
}

bool MessageCore::onWorkerThread() const noexcept {
    // With no worker, worker_id_ holds the default id, which matches no running thread, so this is
    // false.
    return worker_id_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

void MessageCore::clearQueue() {
    std::deque<std::unique_ptr<Message>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapped into a local deque so the messages are destroyed after the lock is released.
        dropped.swap(queue_);
        queued_.store(0, std::memory_order_release);
    }
    // Destroyed outside the lock: a dropped query's promise wakes its waiter.
}

void MessageCore::dispatch(Message& message) {
    // A query runs in place of handleMessage, with no trace and no try block here.
    if (message.query) {
        message.query();
        return;
    }
    QLOG_TRACE("msg recv: {}->{},0x{:08x},{}", message.from, name_, message.id, secret::dumpMasked(message.payload()));
    // Whatever a handler throws is logged and swallowed, so the worker goes on to the next
    // message.
    try {
        handleMessage(message.id, message.payload());
    } catch (const std::exception& e) {
        QLOG_ERROR("{}: message 0x{:08x} failed: {}", name_, message.id, e.what());
    } catch (...) {
        QLOG_ERROR("{}: message 0x{:08x} failed", name_, message.id);
    }
    QLOG_TRACE("msg end : {}->{},0x{:08x}", message.from, name_, message.id);
}

void MessageCore::spinForWork() noexcept {
    // Messages often come in bursts (a command, then its notifications). A
    // short bounded spin before sleeping takes a message that follows closely
    // without the cost of a sleep and wake-up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
    // Returns as soon as a message is queued or a stop is raised; otherwise it yields for up to
    // kSpinMicros (20 µs) before the worker sleeps on cond_.
    while (queued_.load(std::memory_order_acquire) == 0 && !stop_.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        std::this_thread::yield();
    }
}

void MessageCore::loop() {
    // Published first, so that onWorkerThread is true inside every handler.
    worker_id_.store(std::this_thread::get_id(), std::memory_order_release);
    while (!stop_.load(std::memory_order_acquire)) {
        spinForWork();
        std::unique_ptr<Message> message;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cond_.wait(lock, [this] { return !queue_.empty() || stop_.load(std::memory_order_acquire); });
            // A stop takes priority over pending messages, which are then dropped unhandled.
            if (stop_.load(std::memory_order_acquire)) {
                break;
            }
            message = std::move(queue_.front());
            queue_.pop_front();
            queued_.store(queue_.size(), std::memory_order_release);
        }
        // Dispatching without the lock lets a handler post to its own queue.
        dispatch(*message);
    }
    std::deque<std::unique_ptr<Message>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(queue_);
        queued_.store(0, std::memory_order_release);
        // Cleared under mutex_ after the final drain, so postQuery refuses from then on.
        worker_alive_.store(false, std::memory_order_relaxed);
    }
    worker_id_.store(std::thread::id(), std::memory_order_release);
}

}  // namespace quarn
