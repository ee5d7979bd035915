// The transport of the app link: a websocket server that numbers its
// connections with random socket ids and reports them to one delegate.
//
// `WebsocketServer` holds what does not depend on the websocket library: the
// connection list, the delegate, the keep-alive monitor, the bodies of the
// handlers and the generic steps of start, stop, send, close and listing.
// `WebsocketServerTls` owns the library's endpoint and supplies the few
// endpoint primitives below; it is the only implementation.
//
// Life cycle: construct, `setDelegate`, `start` once, any number of sends,
// closes and listings, `stop`, destroy. A server is started once; its owner
// builds a new one for every start. `stop` may also be called on a server
// whose start never ran or failed half-way: it does no harm.
//
// Threads:
//  - `setDelegate` and `setSocketIdSource` before `start`, on the owner's
//    thread. `start` and `stop` on the owner's life-cycle thread, one at a
//    time, never from a delegate callback.
//  - `sendPacket`, `closeSocket`, `sendToAll`, `sendToFirst` and
//    `connectedClients` from any thread except the websocket thread while it
//    runs a delegate callback. They only queue work for the websocket thread
//    and never wait for the network.
//  - The websocket thread runs the endpoint's event loop and with it every
//    handler and every delegate callback. It sleeps until there is work.
//  - The keep-alive monitor thread walks the connections every
//    `keepAliveIntervalMs` while there is at least one; with none it waits
//    without a time limit.
//
// Idle limits: a connection that its delegate has not declared in use (see
// `onReceivePacket`) within `idleTimeoutMs` of opening is closed with 1000 " "
// at the next keep-alive tick, and of such connections at most
// `kMaxIdleConnections` are kept: past that the oldest is closed.
//
// Delegate: called on the websocket thread only. Per connection: `onOpen`
// once it has completed its TLS and websocket handshakes, any number of
// `onReceivePacket`, then at most one `onClose`, when the connection is gone:
// the app or the network ended it, or the server closed it on its own
// (keep-alive time-out, an app that does not read what it is sent, the idle
// limits). A connection that the owner closes (`closeSocket`, `stop`) gets no
// `onClose`. `onReceivePacket` runs while the connection list's mutex is held:
// it must not call this server. The delegate is held weakly; once it has
// expired it is not called, and nothing is called after `stop` has returned.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn {

class WebsocketServer {
public:
    class Delegate {
    public:
        /// A connection has opened and has its entry.
        virtual void onOpen(int socketId) = 0;
        /// A data frame (text or binary alike) arrived on a connection.
        /// Returns true when the connection is now in use: from then on it is
        /// exempt from the idle limits.
        virtual bool onReceivePacket(int socketId, const std::string& text) = 0;
        /// A connection that had its entry is gone: the app or the network
        /// closed it, or the server did on its own.
        virtual void onClose(int socketId) = 0;

    protected:
        ~Delegate() = default;
    };

    /// The websocket library's connection handle (a weak pointer to the
    /// connection object).
    using Handle = std::weak_ptr<void>;

    struct WebsocketConnection {
        Handle handle;
        uint32_t socketId = 0;
        uint32_t missedPings = 0;  ///< keep-alive ticks since the app's last ping
        std::string peerAddress;   ///< read when the connection opened
        std::chrono::steady_clock::time_point openedAt;
        bool inUse = false;  ///< declared in use by the delegate: no idle limits
    };

    static constexpr uint32_t kDefaultKeepAliveIntervalMs = 5000;
    static constexpr uint32_t kDefaultKeepAliveLimit = 6;
    /// How long a connection may stay open without being declared in use.
    static constexpr uint32_t kDefaultIdleTimeoutMs = 30000;
    /// Most connections kept open that have not been declared in use.
    static constexpr std::size_t kMaxIdleConnections = 64;
    /// Largest message an app may send; a bigger one is closed with 1009.
    static constexpr std::size_t kMaxMessageSize = 1024 * 1024;
    /// Most bytes queued unsent for one connection; past it the connection is
    /// closed.
    static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
    /// Longest wait of `stop` for the close handshakes of open connections.
    static constexpr uint32_t kCloseTimeoutMs = 5000;
    static constexpr uint16_t kCloseNormal = 1000;
    static constexpr uint16_t kClosePolicyViolation = 1008;

    /// An app that stops pinging is closed once its counter of ticks since
    /// the last ping exceeds `keepAliveLimit`; a connection not in use once it
    /// has been open for `idleTimeoutMs`.
    WebsocketServer(uint32_t keepAliveIntervalMs, uint32_t keepAliveLimit, uint32_t idleTimeoutMs);
    virtual ~WebsocketServer();

    WebsocketServer(const WebsocketServer&) = delete;
    WebsocketServer& operator=(const WebsocketServer&) = delete;

    void setDelegate(const std::weak_ptr<Delegate>& delegate);
    /// Where socket ids are drawn from; by default a new
    /// `std::random_device("default")` for every draw. A draw that gives 0 or
    /// the id of a live connection is drawn again.
    void setSocketIdSource(std::function<uint32_t()> source);

    /// Listens on the IPv6 wildcard address (IPv4 apps too) and starts both
    /// threads. Failures are logged, not returned.
    virtual void start(uint16_t port, int websocketLogLevel) = 0;
    /// Stops listening, closes the open connections with 1000 " " and waits
    /// for their close handshakes (at most `kCloseTimeoutMs`), then stops the
    /// event loop and joins both threads.
    virtual void stop() = 0;
    /// One text frame to the oldest connection with that id; nothing when
    /// there is none.
    virtual void sendPacket(int socketId, const std::string& text) = 0;
    /// Closes the oldest connection with that id with 1000 " " and removes
    /// its entry; nothing when there is none.
    virtual void closeSocket(int socketId) = 0;
    /// "1: {id}, {address}\n" per connection, oldest first, or
    /// "no connected client.\n".
    virtual std::string connectedClients() = 0;

    /// `sendPacket` to every connection, oldest first, except socket id 0 and
    /// the excluded ids.
    void sendToAll(const std::string& text, const std::vector<int>& excluded);
    /// `sendPacket` to the oldest such connection only.
    void sendToFirst(const std::string& text, const std::vector<int>& excluded);

    /// The port listened on, once listening (0 before). Any thread.
    uint16_t listeningPort() const noexcept { return listeningPort_.load(std::memory_order_acquire); }

protected:
    // ---- endpoint primitives, supplied by the implementation -------------
    /// Steps 1 to 5 of start: log channels, event loop, handlers, listen,
    /// accept. Returns the port listened on. Throws on failure.
    virtual uint16_t openEndpoint(uint16_t port, int websocketLogLevel) = 0;
    /// Runs the event loop until it is stopped. Throws on failure.
    virtual void runEventLoop() = 0;
    /// Stops the event loop (from any thread).
    virtual void stopEventLoop() = 0;
    /// Queues work for the websocket thread (from any thread).
    virtual void post(std::function<void()> work) = 0;
    /// On the websocket thread, or on the stopping thread once the event
    /// loop has ended: stops accepting and closes the listening socket.
    virtual void stopListening() = 0;
    /// On the websocket thread: starts a close handshake. Throws on failure.
    virtual void closeConnection(const Handle& handle, uint16_t code, const std::string& reason) = 0;
    /// On the websocket thread: bytes queued unsent, or -1 when the
    /// connection no longer exists.
    virtual long long queuedBytes(const Handle& handle) = 0;
    /// On the websocket thread: queues one text frame. Throws on failure.
    virtual void sendText(const Handle& handle, const std::string& text) = 0;

    // ---- generic steps -------------------------------------------------------
    void startStep(uint16_t port, int websocketLogLevel);
    void stopStep();
    void sendPacketStep(int socketId, const std::string& text);
    void closeSocketStep(int socketId);
    std::string connectedClientsStep();

    /// True once `stop` has begun.
    bool stopping() const noexcept { return stopping_.load(std::memory_order_acquire); }

    // ---- handler bodies, called by the implementation on the websocket thread
    void onOpen(const Handle& handle, std::string peerAddress);
    void onClose(const Handle& handle);
    void onMessage(const Handle& handle, const std::string& payload);
    bool onPing(const Handle& handle);

private:
    /// Closes the open connections, waits for their close handshakes (at
    /// most `kCloseTimeoutMs`), stops the event loop and joins its thread.
    void drainAndStopEventLoop();
    void websocketServerThread() noexcept;
    void keepAliveMonitorThread() noexcept;
    void wakeMonitor();
    bool hasConnections();
    uint32_t drawSocketId() const;  // under mutex_
    std::shared_ptr<Delegate> delegate() const;
    /// Closes a connection on the websocket thread; failures are logged with
    /// `errorPrefix`.
    void postClose(const Handle& handle, uint16_t code, std::string reason, const char* errorPrefix);
    /// Under mutex_: erases the entry and closes its connection with 1000 " "
    /// on the websocket thread, then tells the delegate. Returns the entry
    /// that followed.
    std::vector<WebsocketConnection>::iterator closeOnOwnAccount(std::vector<WebsocketConnection>::iterator entry);
    /// On the websocket thread, without mutex_: `Delegate::onClose`.
    void reportClosed(uint32_t socketId);
    /// Under mutex_: closes the oldest connections not in use while there are
    /// more than `kMaxIdleConnections`.
    void enforceIdleCount();

    const uint32_t keepAliveIntervalMs_;
    const uint32_t keepAliveLimit_;
    const uint32_t idleTimeoutMs_;

    std::vector<WebsocketConnection> connections_;  // guarded by mutex_
    std::weak_ptr<Delegate> delegate_;              // set before start
    std::function<uint32_t()> socketIdSource_;      // set before start
    std::thread serverThread_;
    mutable std::mutex mutex_;
    std::thread keepAliveThread_;
    std::mutex waitMutex_;
    std::condition_variable cv_;
    std::atomic<bool> stopped_{false};

    // Connections that `stop` is closing: their handles until their close
    // handler has run. Guarded by mutex_.
    std::vector<Handle> draining_;
    std::condition_variable drainCv_;
    std::atomic<bool> loopAlive_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<uint16_t> listeningPort_{0};
};

}  // namespace quarn
