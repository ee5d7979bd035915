/*
 * Holds the websocket server's list of open connections and the logic around it, with every
 * network operation delegated to the endpoint primitives. Library handlers on the websocket thread
 * add and remove entries under `mutex_` and report to the delegate outside it. Sends and closes
 * from other threads look up the entry by socket id under `mutex_` and then post the network work
 * to that thread. A keep-alive monitor thread ticks through the list and closes expired
 * connections, erasing each entry first so that its close handler does not report it a second
 * time. `stop` moves the open handles into `draining_`, posts their closes and waits until their
 * close handlers have removed them, then stops the loop and joins both threads.
 */
#include "clientcomm/WebsocketServer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <random>
#include <utility>

#include "framework/log/Log.h"

namespace quarn {

namespace {

constexpr const char* kOtherCause = "websocket thread other cause error!";
constexpr const char* kStartError = "[WebsocketServer Start Error] ";
constexpr const char* kThreadError = "[WebsocketServer Thread Start Error] ";
constexpr const char* kStopError = "[WebsocketServer Stop Error] ";
constexpr const char* kSendError = "[WebsocketServer Send Error] ";
constexpr const char* kCloseError = "[WebsocketServer Close Error] ";
// A single space is the reason sent with every normal close.
constexpr const char* kCloseReason = " ";
constexpr const char* kSendQueueFullReason = "Send queue full.";

// Two weak pointers are the same connection when neither orders before the other by owner, which
// means they share a control block. This still works after the connection object has expired,
// whereas comparing `lock()` results would make every expired handle equal.
bool sameConnection(const WebsocketServer::Handle& a, const WebsocketServer::Handle& b) noexcept {
    return !a.owner_before(b) && !b.owner_before(a);
}

/// Runs `body`, logging any exception with `prefix`.
template <typename Body>
void guarded(const char* prefix, Body&& body) noexcept {
    // The catch-alls keep any exception from leaving this `noexcept` function, which would
    // otherwise end the process through `std::terminate`.
    try {
        body();
    } catch (const std::exception& e) {
        QLOG_ERROR("{}{}", prefix, e.what());
    } catch (...) {
        QLOG_ERROR("{}{}", prefix, kOtherCause);
    }
}

}  // namespace

WebsocketServer::WebsocketServer(uint32_t keepAliveIntervalMs, uint32_t keepAliveLimit, uint32_t idleTimeoutMs)
    : keepAliveIntervalMs_(keepAliveIntervalMs), keepAliveLimit_(keepAliveLimit), idleTimeoutMs_(idleTimeoutMs) {}

// The implementation stops the server in its own destructor, while its
// endpoint still exists; both threads have ended here.
WebsocketServer::~WebsocketServer() = default;

void WebsocketServer::setDelegate(const std::weak_ptr<Delegate>& delegate) {
    delegate_ = delegate;
}

void WebsocketServer::setSocketIdSource(std::function<uint32_t()> source) {
    socketIdSource_ = std::move(source);
}

std::shared_ptr<WebsocketServer::Delegate> WebsocketServer::delegate() const {
    return delegate_.lock();
}

// ---- generic steps -----------------------------------------------------------

void WebsocketServer::startStep(uint16_t port, int websocketLogLevel) {
    // If `openEndpoint` throws, nothing has started and `loopAlive_` stays false. `loopAlive_` is
    // set before the thread exists so that a loop ending at once stores false after this, not
    // before.
    guarded(kStartError, [&] {
        listeningPort_.store(openEndpoint(port, websocketLogLevel), std::memory_order_release);
        loopAlive_.store(true, std::memory_order_release);
        try {
            // If creating the monitor thread fails, the server thread keeps running; `stop` still
            // joins it because it checks each thread's `joinable` on its own.
            serverThread_ = std::thread([this] { websocketServerThread(); });
        } catch (...) {
            loopAlive_.store(false, std::memory_order_release);
            throw;
        }
        stopped_.store(false, std::memory_order_release);
        keepAliveThread_ = std::thread([this] { keepAliveMonitorThread(); });
    });
}

void WebsocketServer::stopStep() {
    // Set first so that `onOpen` closes any handshake finishing from now on and puts it in
    // `draining_`, instead of adding an entry.
    stopping_.store(true, std::memory_order_release);
    guarded(kStopError, [&] {
        if (serverThread_.joinable()) {
            drainAndStopEventLoop();
        }
        // The event loop has ended (or never ran): the listener is closed
        // here, whether or not the close posted to the loop has run.
        stopListening();
    });
    // A separate guard, so that a failure while draining still stops and joins the monitor.
    guarded(kStopError, [&] {
        if (!keepAliveThread_.joinable()) {
            stopped_.store(true, std::memory_order_release);
            return;
        }
        {
            // `stopped_` is stored under the monitor's mutex, so the monitor either sees it when
            // it checks its predicate or is already asleep and receives the notify.
            std::lock_guard<std::mutex> lock(waitMutex_);
            stopped_.store(true, std::memory_order_release);
        }
        cv_.notify_all();
        keepAliveThread_.join();
    });
}

void WebsocketServer::drainAndStopEventLoop() {
    // Taken out first, so that neither the close handler nor the
    // keep-alive monitor reports or touches them again.
    std::vector<Handle> closing;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& connection : connections_) {
            closing.push_back(connection.handle);
        }
        draining_ = closing;
        connections_.clear();
        connections_.shrink_to_fit();
    }
    // Runs on the websocket thread, because `closeConnection` must run there.
    post([this, closing] {
        guarded(kStopError, [&] { stopListening(); });
        for (const auto& handle : closing) {
            try {
                closeConnection(handle, kCloseNormal, kCloseReason);
            } catch (const std::exception& e) {
                // Already closing: its own close handshake is under way.
                QLOG_DEBUG("stop: connection not closed: {}", e.what());
            } catch (...) {
                QLOG_DEBUG("stop: connection not closed");
            }
        }
    });
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait ends when every close handler has removed its handle, when the loop thread has
        // ended and would never run them, or after `kCloseTimeoutMs` (5000 ms). `loopAlive_` is
        // cleared under `mutex_`, so that change cannot slip in between the predicate check and
        // the sleep.
        drainCv_.wait_for(lock, std::chrono::milliseconds(kCloseTimeoutMs),
                          [this] { return draining_.empty() || !loopAlive_.load(std::memory_order_acquire); });
        // Cleared so that close handlers arriving after the time-out find nothing and simply
        // return.
        draining_.clear();
    }
    stopEventLoop();
    serverThread_.join();
}

void WebsocketServer::sendPacketStep(int socketId, const std::string& text) {
    // Ids are drawn as `uint32_t` and handed out as `int`; casting back restores them. For
    // example, 4294967295 is given out as -1, and -1 maps back to 4294967295.
    const auto id = static_cast<uint32_t>(socketId);
    Handle handle;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(connections_.begin(), connections_.end(),
                               [id](const WebsocketConnection& c) { return c.socketId == id; });
        if (it == connections_.end()) {
            return;
        }
        handle = it->handle;
        QLOG_DEBUG("{}: send", id);
    }
    // The text is copied once into shared storage, so the posted closure carries only a pointer to
    // it.
    auto shared = std::make_shared<const std::string>(text);
    guarded(kSendError, [&] {
        post([this, handle, shared, id] {
            guarded(kSendError, [&] {
                const long long queued = queuedBytes(handle);
                if (queued < 0) {
                    return;  // closed in between
                }
                // The limit applies to bytes already queued: with 1048576 queued the frame is
                // still sent, while 1048577 closes the connection.
                if (static_cast<unsigned long long>(queued) > kMaxQueuedBytes) {
                    bool had = false;
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        // Looked up by handle, since `closeSocket` or the monitor may already have
                        // removed the entry. In that case `had` stays false and nothing is
                        // reported twice.
                        auto it = std::find_if(
                            connections_.begin(), connections_.end(),
                            [&](const WebsocketConnection& c) { return sameConnection(c.handle, handle); });
                        if (it != connections_.end()) {
                            connections_.erase(it);
                            connections_.shrink_to_fit();
                            had = true;
                        }
                    }
                    if (had) {
                        QLOG_WARN("socket[{}] is closed because it does not read what it is sent.", id);
                        guarded(kCloseError,
                                [&] { closeConnection(handle, kClosePolicyViolation, kSendQueueFullReason); });
                        // Runs outside `mutex_`, because the delegate's `onClose` may call back
                        // into methods that lock it.
                        reportClosed(id);
                    }
                    return;
                }
                sendText(handle, *shared);
            });
        });
    });
}

void WebsocketServer::closeSocketStep(int socketId) {
    const auto id = static_cast<uint32_t>(socketId);
    Handle handle;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(connections_.begin(), connections_.end(),
                               [id](const WebsocketConnection& c) { return c.socketId == id; });
        if (it == connections_.end()) {
            return;
        }
        handle = it->handle;
        // The entry is erased before the close is posted, so the close handler finds none and the
        // delegate gets no `onClose`.
        connections_.erase(it);
        connections_.shrink_to_fit();
    }
    postClose(handle, kCloseNormal, kCloseReason, kCloseError);
}

std::string WebsocketServer::connectedClientsStep() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connections_.empty()) {
        return "no connected client.\n";
    }
    std::string text;
    size_t number = 0;
    // Numbers start at 1 and follow list order, which is opening order because entries are
    // appended.
    for (const auto& connection : connections_) {
        text += std::to_string(++number) + ": " + std::to_string(connection.socketId) + ", " + connection.peerAddress +
                "\n";
    }
    return text;
}

void WebsocketServer::sendToAll(const std::string& text, const std::vector<int>& excluded) {
    std::vector<uint32_t> ids;
    {
        // Ids are gathered under the lock and sent after releasing it, because `sendPacket` locks
        // `mutex_` itself.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& connection : connections_) {
            const auto id = connection.socketId;
            if (id != 0 && std::find(excluded.begin(), excluded.end(), static_cast<int>(id)) == excluded.end()) {
                ids.push_back(id);
            }
        }
    }
    for (auto id : ids) {
        sendPacket(static_cast<int>(id), text);
    }
}

void WebsocketServer::sendToFirst(const std::string& text, const std::vector<int>& excluded) {
    // 0 serves as "none found": `drawSocketId` never gives 0.
    uint32_t first = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& connection : connections_) {
            const auto id = connection.socketId;
            if (id != 0 && std::find(excluded.begin(), excluded.end(), static_cast<int>(id)) == excluded.end()) {
                first = id;
                break;
            }
        }
    }
    if (first != 0) {
        sendPacket(static_cast<int>(first), text);
    }
}

void WebsocketServer::postClose(const Handle& handle, uint16_t code, std::string reason, const char* errorPrefix) {
    guarded(errorPrefix, [&] {
        post([this, handle, code, reason = std::move(reason), errorPrefix] {
            guarded(errorPrefix, [&] { closeConnection(handle, code, reason); });
        });
    });
}

// Called under `mutex_`. Posting does not wait, so holding the lock here is fine. Returns the
// following entry so the caller can keep walking the list.
std::vector<WebsocketServer::WebsocketConnection>::iterator WebsocketServer::closeOnOwnAccount(
    std::vector<WebsocketConnection>::iterator entry) {
    const Handle handle = entry->handle;
    const uint32_t id = entry->socketId;
    auto next = connections_.erase(entry);
    // The close handler finds no entry any more: the delegate hears of this
    // close from here, once, also when the close itself fails because the
    // connection is already closing.
    guarded(kCloseError, [&] {
        post([this, handle, id] {
            guarded(kCloseError, [&] { closeConnection(handle, kCloseNormal, kCloseReason); });
            // Runs on the websocket thread without `mutex_`, after the close whether or not it
            // threw.
            reportClosed(id);
        });
    });
    return next;
}

void WebsocketServer::reportClosed(uint32_t socketId) {
    if (auto current = delegate()) {
        QLOG_INFO("{}: close", socketId);
        current->onClose(static_cast<int>(socketId));
    }
}

// Walks from the front, so the oldest idle entries go first. With 66 idle and a limit of 64, the
// first two idle entries are closed.
void WebsocketServer::enforceIdleCount() {
    auto idle = static_cast<std::size_t>(
        std::count_if(connections_.begin(), connections_.end(), [](const WebsocketConnection& c) { return !c.inUse; }));
    if (idle <= kMaxIdleConnections) {
        return;
    }
    for (auto it = connections_.begin(); it != connections_.end() && idle > kMaxIdleConnections;) {
        if (it->inUse) {
            ++it;
            continue;
        }
        QLOG_INFO("socket[{}] is closed because too many connections are idle.", it->socketId);
        it = closeOnOwnAccount(it);
        --idle;
    }
    connections_.shrink_to_fit();
}

// ---- handlers ------------------------------------------------------------------

uint32_t WebsocketServer::drawSocketId() const {
    // Retries until the id is nonzero and unused. It runs under `mutex_`, so the `taken` check
    // matches the list.
    for (;;) {
        uint32_t id = 0;
        if (socketIdSource_) {
            id = socketIdSource_();
        } else {
            // A fresh device is made for each draw.
            std::random_device device("default");
            id = static_cast<uint32_t>(device());
        }
        const bool taken = std::any_of(connections_.begin(), connections_.end(),
                                       [id](const WebsocketConnection& c) { return c.socketId == id; });
        if (id != 0 && !taken) {
            return id;
        }
    }
}

void WebsocketServer::onOpen(const Handle& handle, std::string peerAddress) {
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A late handshake gets no entry and no delegate `onOpen`. It is added to `draining_` only
        // after `closeConnection` succeeds, so `stop` never waits on a close that threw.
        if (stopping()) {
            // Finished its handshakes while `stop` closes the others.
            try {
                closeConnection(handle, kCloseNormal, kCloseReason);
                draining_.push_back(handle);
            } catch (const std::exception& e) {
                QLOG_DEBUG("stop: connection not closed: {}", e.what());
            }
            return;
        }
        id = drawSocketId();
        connections_.push_back(
            WebsocketConnection{handle, id, 0, std::move(peerAddress), std::chrono::steady_clock::now(), false});
        // The new entry counts as idle too, but the oldest entries are closed first.
        enforceIdleCount();
    }
    // The delegate is called outside `mutex_`, so it may call back into the server.
    if (auto current = delegate()) {
        QLOG_INFO("{}: open", id);
        current->onOpen(static_cast<int>(id));
    }
    // The monitor waits without a time limit while the list is empty; a new entry lets it start
    // ticking.
    wakeMonitor();
}

void WebsocketServer::onClose(const Handle& handle) {
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(connections_.begin(), connections_.end(),
                               [&](const WebsocketConnection& c) { return sameConnection(c.handle, handle); });
        // No entry means the owner or the server removed it. Only handles that `stop` is draining
        // need a notify.
        if (it == connections_.end()) {
            // Closed by the server itself; `stop` may be waiting for it.
            auto drained = std::find_if(draining_.begin(), draining_.end(),
                                        [&](const Handle& h) { return sameConnection(h, handle); });
            if (drained != draining_.end()) {
                draining_.erase(drained);
                drainCv_.notify_all();
            }
            return;
        }
        id = it->socketId;
        connections_.erase(it);
        connections_.shrink_to_fit();
    }
    if (auto current = delegate()) {
        QLOG_INFO("{}: close", id);
        current->onClose(static_cast<int>(id));
    }
}

void WebsocketServer::onMessage(const Handle& handle, const std::string& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [&](const WebsocketConnection& c) { return sameConnection(c.handle, handle); });
    if (it == connections_.end()) {
        return;
    }
    if (auto current = delegate()) {
        // Only a true result changes `inUse`, and it is never set back to false.
        if (current->onReceivePacket(static_cast<int>(it->socketId), payload)) {
            it->inUse = true;
        }
    }
}

bool WebsocketServer::onPing(const Handle& handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [&](const WebsocketConnection& c) { return sameConnection(c.handle, handle); });
    if (it != connections_.end()) {
        // Always returns true.
        it->missedPings = 0;
    }
    return true;
}

// ---- threads -----------------------------------------------------------------

void WebsocketServer::websocketServerThread() noexcept {
    guarded(kThreadError, [&] { runEventLoop(); });
    {
        // Stored under `mutex_`, so the predicate of `stop`'s wait, which is read under that
        // mutex, cannot miss it.
        std::lock_guard<std::mutex> lock(mutex_);
        loopAlive_.store(false, std::memory_order_release);
    }
    drainCv_.notify_all();
}

// Runs inside the monitor's predicate while `waitMutex_` is held. The lock order is therefore
// `waitMutex_` then `mutex_`, and the shown code never takes `waitMutex_` while holding `mutex_`.
bool WebsocketServer::hasConnections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !connections_.empty();
}

void WebsocketServer::wakeMonitor() {
    // Taking the monitor's mutex orders this wake-up after its check of the
    // connection list, so that it cannot be lost before the monitor sleeps.
    { std::lock_guard<std::mutex> lock(waitMutex_); }
    cv_.notify_all();
}

void WebsocketServer::keepAliveMonitorThread() noexcept {
    guarded(kThreadError, [&] {
        for (;;) {
            if (stopped_.load(std::memory_order_acquire)) {
                return;
            }
            {
                std::unique_lock<std::mutex> lock(waitMutex_);
                // Sleeps until either `stop` has begun or at least one entry exists.
                cv_.wait(lock, [this] { return stopped_.load(std::memory_order_acquire) || hasConnections(); });
                if (stopped_.load(std::memory_order_acquire)) {
                    return;
                }
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // A connection opened at or before this instant has stayed idle too long: with
                // 30000 ms, an entry opened at t=0 is closed by a tick at t=30000.
                const auto idleSince = std::chrono::steady_clock::now() - std::chrono::milliseconds(idleTimeoutMs_);
                bool erased = false;
                for (auto it = connections_.begin(); it != connections_.end();) {
                    // With a limit of 6, the counter goes from 0 to 7 over seven ticks without a
                    // ping, and the eighth tick closes the connection. At 5000 ms per tick that is
                    // 35 to 40 s after the last ping.
                    if (it->missedPings > keepAliveLimit_) {
                        QLOG_INFO("socket[{}] is closed because of ping timeout.", it->socketId);
                        it = closeOnOwnAccount(it);
                        erased = true;
                    } else if (!it->inUse && it->openedAt <= idleSince) {
                        QLOG_INFO("socket[{}] is closed because it stayed idle.", it->socketId);
                        it = closeOnOwnAccount(it);
                        erased = true;
                    } else {
                        ++it->missedPings;
                        ++it;
                    }
                }
                if (erased) {
                    connections_.shrink_to_fit();
                }
            }
            // The interval is counted from the end of the walk. The predicate checks only
            // `stopped_`, so a wake from `wakeMonitor` does not cut the sleep short.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(keepAliveIntervalMs_);
            std::unique_lock<std::mutex> lock(waitMutex_);
            cv_.wait_until(lock, deadline, [this] { return stopped_.load(std::memory_order_acquire); });
        }
    });
}

}  // namespace quarn
