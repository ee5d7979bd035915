// The daemon's end of the spkcon link: a Unix stream socket server that
// serves one controller at a time.
//
// It listens on a socket path (created with mode 0600), accepts a controller
// whose peer uid is root or the daemon's own uid (others are logged and
// closed), cuts the received bytes into payloads with `SpkconPacket` and hands
// them to its delegate, and frames and writes the payloads its owner sends.
// A newer controller replaces the current one. It knows nothing of JSON.
//
// Ownership: must be owned by a std::shared_ptr (the codec keeps a shared
// reference to the server from `start` until `stop`). A server is started
// once; its owner makes a new one for every start and calls `stop` before
// releasing it.
//
// Threads:
//  - `setDelegate`, `start` and `stop` are called by the owner's life-cycle
//    thread (one at a time), never from a delegate callback.
//  - `sendPacket`, `isConnected`, `getConnectionState` and `connectionId` may
//    be called from any thread, delegate callbacks included. `sendPacket` only queues: it
//    never waits for a write.
//  - The control thread accepts, reads, parses and calls the delegate; the
//    sender thread writes. A write that cannot finish within
//    `kWriteTimeoutMs`, or more than `kMaxQueuedBytes` of payload waiting
//    (a controller that stopped reading), drops that connection; frames
//    still queued for it are discarded.
//  - The control thread sleeps in `epoll_wait` without a time-out until a
//    controller, its bytes or `stop` wake it. When an accept fails (the
//    process is out of descriptors, most likely), the failure is logged once
//    and accepting pauses for `kAcceptPauseFirst`, doubled after each further
//    failure up to `kAcceptPauseMax`; the wait's time-out ends the pause. The
//    first good accept ends the run of failures.
//
// Delegate: all three callbacks run on the control thread, in this order per
// connection: `onOpen`, any number of `onReceivePacket`, then `onClose` with
// `Reason::DISCONNECTED` when the controller goes away (a controller replaced
// by a newer one gets no `onClose`; the newcomer's `onOpen` follows). When the
// server stops, `onClose(Reason::SERVICE_FINISH)` is the last call; nothing is
// called after `stop` has returned. The delegate is held weakly and is not
// called once it has expired.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "util/posix/UniqueFd.h"
#include "util/spkcon/SpkconPacket.h"
#include "util/spkcon/SpkconTypes.h"

namespace quarn {

class SpkconServer : public SpkconPacket::Delegate, public std::enable_shared_from_this<SpkconServer> {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        /// A controller has been accepted; the state already reads CONNECTED.
        virtual void onOpen() = 0;
        /// The controller has gone (`Reason::DISCONNECTED`) or the server
        /// stops (`Reason::SERVICE_FINISH`), as the number of a `Reason`.
        virtual void onClose(uint32_t reason) = 0;
        /// The payload of one complete frame.
        virtual void onReceivePacket(const std::string& payload) = 0;
    };

    static constexpr const char* kDefaultSocketPath = "/tmp/quarn-controller";
    /// Longest wait for one frame to be written before the connection is dropped.
    static constexpr int kWriteTimeoutMs = 2000;
    /// Most payload bytes waiting to be written; past it the controller is dropped.
    static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
    /// Pauses of accepting after a failed accept: the first, doubled after
    /// each further failure up to the last.
    static constexpr std::chrono::milliseconds kAcceptPauseFirst{50};
    static constexpr std::chrono::milliseconds kAcceptPauseMax{1000};

    SpkconServer();
    ~SpkconServer() override;

    SpkconServer(const SpkconServer&) = delete;
    SpkconServer& operator=(const SpkconServer&) = delete;

    void setDelegate(const std::weak_ptr<Delegate>& delegate);

    /// Creates the listening socket at `path` and starts the two threads.
    /// False when the server is not DISCONNECTED, has been stopped before or
    /// the socket cannot be made (a path longer than 107 bytes, an existing
    /// file there that is not a socket, a failing system call; each is logged).
    bool start(const std::string& path);
    /// Stops the threads and closes the sockets; queued payloads are dropped.
    /// A started server ends DISCONNECTED, and a further `stop` returns true.
    /// After a failed start the state stays DISCONNECTING and a further
    /// `stop` returns false (nothing to do).
    bool stop();

    /// Queues `payload` for the current controller. False (logged) without a
    /// controller, for an empty payload, for one longer than 65535 bytes,
    /// when the state is not CONNECTED, or when the payload would take the
    /// queue past `kMaxQueuedBytes` (the controller is then dropped). When
    /// queued and `connection` is given, it receives the `connectionId` of
    /// the controller the payload is for.
    bool sendPacket(const std::string& payload, uint64_t* connection = nullptr);
    bool isConnected() const;
    ConnectionState getConnectionState() const;
    /// The number of the last accepted controller connection, counted from 1
    /// by this server; 0 before the first. Inside `onOpen` it names the
    /// newcomer, inside `onClose(Reason::DISCONNECTED)` the one that closed.
    uint64_t connectionId() const;

    /// From the codec, on the control thread: passes the payload on.
    void onReceiveData(const std::string& payload) override;

private:
    struct Connection {
        Connection(UniqueFd socket, uint64_t number) noexcept : fd(std::move(socket)), id(number) {}
        UniqueFd fd;                       // closed when the last holder lets go
        const uint64_t id;                 // see connectionId()
        std::atomic<bool> dropped{false};  // shut down by the server; skip its frames
        bool registered = false;           // in the epoll set; control thread only
    };
    struct Outgoing {
        std::shared_ptr<Connection> connection;
        std::string payload;
    };

    bool createSocket();
    void socketControlThread() noexcept;
    void runControlLoop(int epoll_fd);
    // The listener's pause after a failed accept (out of descriptors, most
    // likely): it leaves the epoll set and the wait's time-out ends the pause.
    struct AcceptPause {
        bool paused = false;
        std::chrono::milliseconds delay{0};  // of the current or last pause
        std::chrono::steady_clock::time_point until;
        unsigned failures = 0;  // failed accepts since the last good one
        /// The epoll wait's time-out: -1 while accepting.
        int waitTimeoutMs() const noexcept;
    };

    /// A failed accept leaves `accept_errno` set and nothing logged.
    Reason acceptSocket(int epoll_fd, int& accept_errno);
    /// Logs the first failure of a run and takes the listener out of the
    /// epoll set for the next pause; false when the epoll set refused.
    bool pauseAccepting(int epoll_fd, AcceptPause& pause, int err);
    Reason readSocketPacket(Connection& connection);
    void onClose(Reason reason);
    void notifyOpen();
    void updateConnectionState(ConnectionState state);
    std::size_t writeSocketPacket(Connection& connection, const std::string& payload);
    void packetSenderThread() noexcept;
    void stopSender();
    bool enqueuePacket(std::shared_ptr<Connection> connection, const std::string& payload);
    void clearQueue();
    static void dropConnection(Connection& connection) noexcept;
    void wakeControlThread() noexcept;
    std::shared_ptr<Connection> currentConnection() const;
    std::shared_ptr<Delegate> lockDelegate();

    mutable std::mutex state_mutex_;
    ConnectionState state_ = ConnectionState::DISCONNECTED;

    std::mutex delegate_mutex_;
    std::weak_ptr<Delegate> delegate_;

    mutable std::mutex connection_mutex_;
    std::shared_ptr<Connection> client_;  // the current controller, or null
    uint64_t accepted_ = 0;               // connections accepted; control thread only

    UniqueFd listen_fd_;  // made by start; closed by stop after the control thread ended
    UniqueFd wake_fd_;    // eventfd that ends the control thread's wait; same life as listen_fd_

    std::thread control_thread_;
    std::atomic<bool> control_stop_{false};
    std::thread sender_thread_;
    std::atomic<bool> sender_stop_{false};

    std::mutex queue_mutex_;
    std::condition_variable queue_cond_;
    std::deque<Outgoing> queue_;
    std::size_t queued_bytes_ = 0;  // payload bytes in queue_

    std::unique_ptr<SpkconPacket> codec_;  // made by start, destroyed by stop
    std::string unix_socket_path_ = kDefaultSocketPath;
};

}  // namespace quarn
