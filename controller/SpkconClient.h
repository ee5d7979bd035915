// The client end of the spkcon link: connects a Unix stream socket to the path
// on which `streamd` listens, frames outgoing payloads and cuts incoming bytes
// into payloads with `SpkconPacket`. It knows nothing of JSON: it moves
// payload strings.
//
// Three threads per link, started by `connect`, all with asynchronous signals
// blocked:
//  - the connection thread ("quarn-link") makes up to `kConnectAttempts`
//    attempts, then reads and parses until the link ends, and calls
//    `onConnect` and `onDisconnect`;
//  - the writer thread ("quarn-writer") frames and writes queued payloads;
//  - the dispatcher thread ("quarn-dispatch") calls `onReceivePacket` for
//    each payload, one at a time, in the order received.
// Each of them holds a shared reference to the client, so a client must be
// owned by a std::shared_ptr (use `create`).
//
// Calling threads:
//  - `connect`, `disconnect` and `abandon` are serialised by one mutex; they
//    are called by the owner's threads. From a thread of this client
//    (inside a delegate call) `connect` and `disconnect` return false and do
//    nothing.
//  - `send`, `state` and `setDelegate` may be called from any thread; `send`
//    never waits for the socket.
//
// Delegate calls per link: `onConnect(NO_ERROR)`, then `onReceivePacket` for
// each payload, then `onDisconnect(reason)` after the dispatcher has ended;
// or `onConnect(CONNECTION_ERROR)` alone. No lock of the client is held
// during a call. Once `setDelegate` has returned, the old delegate is not
// called again and no call on it is still running on another thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/posix/UniqueFd.h"
#include "util/spkcon/SpkconPacket.h"
#include "util/spkcon/SpkconTypes.h"

namespace quarn {

class SpkconClient : public SpkconPacket::Delegate, public std::enable_shared_from_this<SpkconClient> {
public:
    /// Receiver of link events. Not owned; not deleted through this type.
    class Delegate {
    public:
        /// `NO_ERROR`: the link is up (the state already reads CONNECTED, so
        /// payloads sent from inside the call go out). `CONNECTION_ERROR`: no
        /// connection could be made.
        virtual void onConnect(Reason reason) = 0;
        /// One complete payload from the daemon, on the dispatcher thread.
        virtual void onReceivePacket(const std::string& payload) = 0;
        /// An established link has ended: `DISCONNECTED` (end of stream) or
        /// `RECEIVE_ERROR`. The state already reads DISCONNECTED.
        virtual void onDisconnect(Reason reason) = 0;

    protected:
        ~Delegate() = default;
    };

    static constexpr const char* kDefaultSocketPath = "/tmp/quarn-controller";
    static constexpr int kConnectAttempts = 30;
    static constexpr int kRetryPauseMs = 100;
    static constexpr std::size_t kReceiveBufferSize = 2048;
    /// Longest path that fits the Unix address's path field with its NUL.
    static constexpr std::size_t kMaxPathSize = 107;
    /// Payload bytes that may wait for the writer; `send` refuses beyond it
    /// (a daemon that stops reading).
    static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
    /// Payloads that may wait for the dispatcher; the connection thread stops
    /// reading beyond it until the dispatcher catches up.
    static constexpr std::size_t kMaxReceiveQueue = 4096;

    static std::shared_ptr<SpkconClient> create();

    ~SpkconClient() override;
    SpkconClient(const SpkconClient&) = delete;
    SpkconClient& operator=(const SpkconClient&) = delete;

    /// Stores the receiver of link events (null: none). Waits until a call on
    /// the old delegate that runs on another thread of this client has
    /// returned; a call on the calling thread itself is not waited for.
    void setDelegate(Delegate* delegate);

    /// Starts connecting when the state is DISCONNECTED and returns true; a
    /// non-empty `path` replaces the stored one. False, with nothing changed,
    /// in every other state.
    bool connect(const std::string& path);

    /// CONNECTED: shuts the socket down, waits until the link has ended and
    /// `onDisconnect` has run; true when the shutdown succeeded. CONNECTING:
    /// ends the attempts at once (a socket connected meanwhile is closed),
    /// waits for `onConnect(CONNECTION_ERROR)`; false. DISCONNECTED: joins a
    /// link that ended on its own; false.
    bool disconnect();

    /// For an owner released on one of this client's threads: clears the
    /// delegate and shuts the link down without waiting; the threads end on
    /// their own, each holding the client until then.
    void abandon();

    /// Queues `payload` for the writer; true when queued (not yet written).
    /// False, dropping it, when not CONNECTED, while the link is stopping,
    /// for an empty payload, one over `SpkconPacket::kMaxPayloadSize` bytes,
    /// or when `kMaxQueuedBytes` would be exceeded.
    bool send(const std::string& payload);

    ConnectionState state() const noexcept { return state_.load(); }

    /// True on one of this client's threads.
    bool onOwnThread() const noexcept;

    /// From the codec, on the connection thread: queues one payload for the
    /// dispatcher.
    void onReceiveData(const std::string& payload) override;

private:
    SpkconClient();

    void runConnection(const std::string& path) noexcept;
    /// The connected socket, or none (attempts failed or were cancelled).
    UniqueFd connectWithRetries(const std::string& path);
    /// Waits up to one retry pause; false when `disconnect` ended the wait.
    bool pauseBeforeRetry();
    Reason receiveLoop(int fd, SpkconPacket* parser);
    void runWriter(SpkconPacket* parser) noexcept;
    void runDispatcher() noexcept;
    void stopLink(Reason reason) noexcept;
    /// Moves CONNECTING or CONNECTED to DISCONNECTING, ends a retry pause and
    /// a reader held back by a full queue, and shuts the socket down. True
    /// when a CONNECTED link was shut down.
    bool requestStop() noexcept;
    bool writeAll(int fd, const std::vector<uint8_t>& bytes) noexcept;
    int socketFd() const noexcept;

    void callOnConnect(Reason reason) noexcept;
    void callOnDisconnect(Reason reason) noexcept;
    void callOnReceivePacket(const std::string& payload) noexcept;
    Delegate* enterCall() noexcept;
    void leaveCall() noexcept;

    // Serialises connect, disconnect and abandon; guards the thread handles,
    // the parser pointer between links and the stored path.
    std::mutex life_mutex_;
    std::thread link_thread_;
    std::thread writer_thread_;      // started and joined by the link thread
    std::thread dispatcher_thread_;  // started and joined by the link thread
    std::unique_ptr<SpkconPacket> parser_;
    std::string path_ = kDefaultSocketPath;

    // The socket: written by the connection thread, shut down by
    // `disconnect`; closed only after the writer has been joined.
    mutable std::mutex fd_mutex_;
    UniqueFd socket_;

    std::atomic<ConnectionState> state_{ConnectionState::DISCONNECTED};

    // Wakes the retry pause when `disconnect` cancels the attempts.
    std::mutex pause_mutex_;
    std::condition_variable pause_cond_;

    // Send queue.
    std::mutex send_mutex_;
    std::condition_variable send_cond_;
    std::deque<std::string> send_queue_;
    std::size_t queued_bytes_ = 0;
    bool writer_stop_ = true;  // no writer until `connect`

    // Receive queue.
    std::mutex receive_mutex_;
    std::condition_variable receive_cond_;  // wakes the dispatcher
    std::condition_variable space_cond_;    // wakes a reader held back by a full queue
    std::deque<std::string> receive_queue_;
    std::atomic<bool> dispatcher_stop_{true};

    // Delegate and the calls on it in progress.
    std::mutex delegate_mutex_;
    std::condition_variable delegate_cond_;
    Delegate* delegate_ = nullptr;
    int calls_in_progress_ = 0;
};

}  // namespace quarn
