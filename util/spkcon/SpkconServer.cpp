/*
 * Runs the daemon end of the spkcon link over a Unix-domain stream socket. start creates the
 * codec, the listening socket and an eventfd, then starts two threads. The control thread waits in
 * epoll on the listening socket, the eventfd and the current controller's socket; it accepts
 * controllers, the newest replacing the current one, and feeds received bytes into the codec,
 * whose payloads go to the delegate. The sender thread drains a byte-limited queue and writes each
 * payload framed, under a deadline. Shared state sits under three locks: connection_mutex_ for
 * client_, state_mutex_ for state_ and queue_mutex_ for the queue.
 */
#include "util/spkcon/SpkconServer.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "framework/log/Log.h"
#include "util/posix/Errno.h"

namespace quarn {

namespace {

constexpr int kListenBacklog = 5;
// Each recv reads at most this many bytes; a longer frame is assembled by the codec over several
// reads.
constexpr std::size_t kReceiveBufferSize = 2048;
// Level-triggered epoll: any further ready descriptors stay ready and come back from the next
// epoll_wait.
constexpr int kMaxEvents = 2;

int num(ConnectionState state) noexcept {
    return static_cast<int>(state);
}
uint32_t num(Reason reason) noexcept {
    return static_cast<uint32_t>(reason);
}

// The daemon's log hook of the codec: its lines carry the codec's location.
SpkconPacket::LogHook daemonLogHook() {
    // Every exception is swallowed because a LogHook must not throw. The record's file, line and
    // function are passed on, so the log line points into the codec rather than here.
    return [](const SpkconPacket::LogRecord& record) {
        try {
            auto level =
                record.severity == SpkconPacket::LogSeverity::kCritical ? spdlog::level::critical : spdlog::level::err;
            auto* logger = getLogger();
            if (logger->should_log(level)) {
                logger->log(spdlog::source_loc{record.file, record.line, record.function}, level, "{}", record.text);
            }
        } catch (...) {
        }
    };
}

// data.fd stores the descriptor so that runControlLoop can tell the event sources apart. A failure
// is logged here, and the caller decides what follows.
bool setFdEvent(int epoll_fd, int socket_fd, int operation, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.fd = socket_fd;
    if (epoll_ctl(epoll_fd, operation, socket_fd, &event) != 0) {
        int err = errno;
        QLOG_CRITICAL("epoll_ctl error. epollfd={} sockfd={} errorno={} error={}", epoll_fd, socket_fd, err,
                      errnoText(err));
        QLOG_ASSERT("setFdEvent", "ret");
        return false;
    }
    return true;
}

// Exceptions from delegate callbacks or a write are logged and dropped, so they never end the
// thread that made the call.
template <typename F>
void callSafely(const char* what, F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        QLOG_ERROR("{} failed: {}", what, e.what());
    } catch (...) {
        QLOG_ERROR("{} failed", what);
    }
}

}  // namespace

SpkconServer::SpkconServer() = default;

SpkconServer::~SpkconServer() {
    // `stop` has normally ended both threads; this only guards a start that
    // failed half-way.
    control_stop_.store(true);
    wakeControlThread();
    if (auto connection = currentConnection()) {
        dropConnection(*connection);
    }
    // A thread cannot join itself; the check matters when the last owner lets go of the server on
    // one of its own threads.
    if (control_thread_.joinable() && control_thread_.get_id() != std::this_thread::get_id()) {
        control_thread_.join();
    }
    if (sender_thread_.joinable() && sender_thread_.get_id() != std::this_thread::get_id()) {
        stopSender();
    }
}

void SpkconServer::setDelegate(const std::weak_ptr<Delegate>& delegate) {
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    delegate_ = delegate;
}

// The delegate is held weakly. Each callback locks it for the length of the call, and the event is
// skipped once the delegate is gone.
std::shared_ptr<SpkconServer::Delegate> SpkconServer::lockDelegate() {
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    return delegate_.lock();
}

// The caller gets its own shared reference, so the connection and its descriptor outlive a
// replacement of client_ by another thread.
std::shared_ptr<SpkconServer::Connection> SpkconServer::currentConnection() const {
    std::lock_guard<std::mutex> lock(connection_mutex_);
    return client_;
}

bool SpkconServer::start(const std::string& path) {
    QLOG_INFO("SpkconServer start");
    bool result = false;
    ConnectionState state = getConnectionState();
    // A running server reads DISCONNECTED too once its controller has gone,
    // and so does a stopped one, whose stop flags are never cleared.
    if (state != ConnectionState::DISCONNECTED || control_thread_.joinable() || sender_thread_.joinable() ||
        control_stop_.load()) {
        QLOG_ERROR("already connected state:{}", num(state));
    } else {
        // A new codec is made on each start. shared_from_this requires the server to be owned by a
        // std::shared_ptr; otherwise it throws std::bad_weak_ptr.
        codec_ = std::make_unique<SpkconPacket>(daemonLogHook());
        codec_->setDelegate(shared_from_this());
        updateConnectionState(ConnectionState::CONNECTING);
        unix_socket_path_ = path;
        if (createSocket()) {
            // The control thread waits without a time-out: stop wakes it here.
            wake_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            if (!wake_fd_) {
                int err = errno;
                QLOG_ERROR("eventfd create error. errorno={} error={}", err, errnoText(err));
                listen_fd_.reset();
            } else {
                // Both threads capture this, so the server must outlive them; stop and the
                // destructor join them.
                control_thread_ = std::thread([this] { socketControlThread(); });
                sender_thread_ = std::thread([this] { packetSenderThread(); });
                result = true;
            }
        }
    }
    QLOG_INFO("SpkconServer start ret:{}", result ? "true" : "false");
    return result;
}

bool SpkconServer::createSocket() {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        QLOG_ERROR("socket create error.");
        return false;
    }
    QLOG_DEBUG("socket create success. fd={}", fd.get());
    listen_fd_ = std::move(fd);
    const int listen_fd = listen_fd_.get();
    const std::string& path = unix_socket_path_;

    sockaddr_un sa{};
    // An embedded NUL would cut the name short in the C-string copy below.
    if (path.empty() || path.find('\0') != std::string::npos) {
        QLOG_ERROR("invalid socket path. path=\"{}\"", path);
        return false;
    }
    // sun_path must hold the path plus its terminating NUL.
    if (sizeof(sa.sun_path) < path.size() + 1) {
        QLOG_ASSERT("createSocket", "sizeof(sa.sun_path) >= unix_socket_path_.size() + 1");
        return false;
    }

    // Remove a socket left by an earlier run; never remove anything else.
    struct stat st {};
    // lstat judges a symbolic link itself, not its target, so a link to a socket is refused here
    // rather than unlinked.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            QLOG_ERROR("socket path exists and is not a socket. path={}", path);
            return false;
        }
        (void)unlink(path.c_str());
    }

    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);

    int on = 1;
    if (setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        QLOG_ASSERT("createSocket", "0");
        return false;
    }
    // Linux gives the bound file the socket's own mode (less the umask): the
    // file never exists with wider access. The chmod below makes it exact.
    if (fchmod(listen_fd, S_IRUSR | S_IWUSR) != 0) {
        int err = errno;
        QLOG_ERROR("socket chmod error. fd={} errorno={} error={}", listen_fd, err, errnoText(err));
        return false;
    }
    if (bind(listen_fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
        int err = errno;
        QLOG_ERROR("socket bind error. fd={} errorno={} error={}", listen_fd, err, errnoText(err));
        return false;
    }
    if (chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0) {
        int err = errno;
        QLOG_ERROR("socket chmod error. fd={} errorno={} error={}", listen_fd, err, errnoText(err));
        return false;
    }
    if (listen(listen_fd, kListenBacklog) != 0) {
        int err = errno;
        QLOG_ERROR("socket listen error. fd={} errorno={} error={}", listen_fd, err, errnoText(err));
        return false;
    }
    return true;
}

// If setup fails, listen_fd_ is closed and the loop never runs. Because the function is noexcept,
// the try block keeps any exception from reaching std::terminate.
void SpkconServer::socketControlThread() noexcept {
    try {
        QLOG_INFO("socketControlThread start.");
        UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
        if (!epoll) {
            int err = errno;
            QLOG_CRITICAL("create FD error. fd={} errorno={} error={}", epoll.get(), err, errnoText(err));
            listen_fd_.reset();
        } else if (!setFdEvent(epoll.get(), listen_fd_.get(), EPOLL_CTL_ADD, EPOLLIN) ||
                   !setFdEvent(epoll.get(), wake_fd_.get(), EPOLL_CTL_ADD, EPOLLIN)) {
            QLOG_CRITICAL("setFdEvent error.");
            listen_fd_.reset();
        } else {
            QLOG_DEBUG("wait connect.");
            runControlLoop(epoll.get());
            // Runs only after the loop ends on control_stop_. SERVICE_FINISH also joins the sender
            // thread before the delegate hears of the close.
            onClose(Reason::SERVICE_FINISH);
        }
        const int epoll_fd = epoll.get();
        if (epoll.reset() != 0) {
            int err = errno;
            QLOG_ERROR("file descriptor close failed. fd={} error={}", epoll_fd, errnoText(err));
        }
        QLOG_INFO("socketControlThread end.");
    } catch (const std::exception& e) {
        QLOG_CRITICAL("socketControlThread failed: {}", e.what());
    } catch (...) {
        QLOG_CRITICAL("socketControlThread failed");
    }
}

// epoll_wait blocks without a time-out except while accepting is paused; then the time-out is
// whatever is left of the pause. A failed registration breaks only out of the current batch of
// events; the loop itself ends only on control_stop_.
void SpkconServer::runControlLoop(int epoll_fd) {
    epoll_event events[kMaxEvents];
    AcceptPause pause;
    while (!control_stop_.load()) {
        const int count = epoll_wait(epoll_fd, events, kMaxEvents, pause.waitTimeoutMs());
        // Checked again after waking, so a stop that arrives during the wait does not handle the
        // events it returned.
        if (control_stop_.load()) {
            break;
        }
        // Once the pause is over, the listening socket is added back. If that fails, a new pause
        // of the same delay is started.
        if (pause.paused && std::chrono::steady_clock::now() >= pause.until) {
            if (setFdEvent(epoll_fd, listen_fd_.get(), EPOLL_CTL_ADD, EPOLLIN)) {
                pause.paused = false;  // the next accept tells whether the run of failures is over
            } else {
                QLOG_CRITICAL("setFdEvent error.");
                pause.until = std::chrono::steady_clock::now() + pause.delay;
            }
        }
        // EINTR is expected and not logged. Any other error is logged and the wait is repeated;
        // the pause check above has already run.
        if (count < 0) {
            int err = errno;
            if (err != EINTR) {
                QLOG_CRITICAL("wait event error. fd={} errorno={} error={}", listen_fd_.get(), err, errnoText(err));
            }
            continue;
        }
        for (int i = 0; i < count && !control_stop_.load(); ++i) {
            const int fd = events[i].data.fd;
            // The eventfd is never read, so it stays readable. That is harmless, because
            // control_stop_ is already set when it fires.
            if (fd == wake_fd_.get()) {
                continue;  // stop: the flag is checked next
            }
            bool registration_failed = false;
            callSafely("socket event", [&] {
                if (fd == listen_fd_.get()) {
                    int accept_errno = 0;
                    // accept_errno is non-zero only when accept4 itself failed. A peer refused
                    // after accept returns an error reason with accept_errno still 0.
                    Reason reason = acceptSocket(epoll_fd, accept_errno);
                    if (accept_errno != 0) {
                        if (!pauseAccepting(epoll_fd, pause, accept_errno)) {
                            registration_failed = true;
                        }
                        return;
                    }
                    // Any successful accept4, even one whose peer is then refused, ends the run,
                    // so the next failure starts again at kAcceptPauseFirst.
                    if (pause.failures > 0) {
                        QLOG_INFO("accepting again after {} failed accepts", pause.failures);
                        pause = AcceptPause();
                    }
                    if (reason != Reason::NO_ERROR) {
                        QLOG_ERROR("acceptSocket error. reason={}", num(reason));
                        return;
                    }
                    auto connection = currentConnection();
                    // registered keeps a descriptor from being added twice; a new connection
                    // always starts unregistered.
                    if (connection && !connection->registered) {
                        if (!setFdEvent(epoll_fd, connection->fd.get(), EPOLL_CTL_ADD, EPOLLIN)) {
                            registration_failed = true;
                            return;
                        }
                        connection->registered = true;
                    }
                    return;
                }
                auto connection = currentConnection();
                // An event collected in the same batch, before a replacement, can name the old
                // descriptor; it is ignored here.
                if (!connection || !connection->registered || connection->fd.get() != fd) {
                    return;  // left over from a controller that has been replaced
                }
                // On end-of-stream the socket leaves epoll but stays in client_ until the next
                // accept or stop. RECEIVE_ERROR leaves it registered, so it is read again.
                if (readSocketPacket(*connection) == Reason::DISCONNECTED) {
                    if (!setFdEvent(epoll_fd, fd, EPOLL_CTL_DEL, 0)) {
                        registration_failed = true;
                        return;
                    }
                    connection->registered = false;
                }
            });
            if (registration_failed) {
                QLOG_CRITICAL("setFdEvent error.");
                break;
            }
        }
    }
}

// -1 tells epoll_wait to wait forever. Rounding up keeps the wait from ending just before until;
// for example, 2.3 ms left gives 3, and a past deadline gives 0.
int SpkconServer::AcceptPause::waitTimeoutMs() const noexcept {
    if (!paused) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

// The listening socket is taken out of epoll for the pause, because the waiting connection would
// otherwise wake the loop over and over. Returns false when that removal fails.
bool SpkconServer::pauseAccepting(int epoll_fd, AcceptPause& pause, int err) {
    if (pause.failures++ == 0) {
        // Once per run of failures: the connection waits in the listen queue
        // and would fail again at every wake-up.
        QLOG_ERROR("accept error. fd={} errorno={} error={}", listen_fd_.get(), err, errnoText(err));
    }
    // A zero delay marks the first failure of a run. Each later failure doubles the delay, up to
    // kAcceptPauseMax.
    pause.delay = pause.delay.count() == 0 ? kAcceptPauseFirst : std::min(pause.delay * 2, kAcceptPauseMax);
    pause.until = std::chrono::steady_clock::now() + pause.delay;
    pause.paused = true;
    return setFdEvent(epoll_fd, listen_fd_.get(), EPOLL_CTL_DEL, 0);
}

Reason SpkconServer::acceptSocket(int epoll_fd, int& accept_errno) {
    const int fd = accept4(listen_fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        accept_errno = errno;  // logged by the caller, which pauses accepting
        return Reason::CONNECTION_ERROR;
    }
    QLOG_INFO("client_sockfd_:{}", fd);
    // From here the descriptor is owned, so every refusal below closes it on return.
    UniqueFd accepted(fd);

    // Only root and the daemon's own user may control the daemon.
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        int err = errno;
        QLOG_ERROR("peer credentials error. fd={} errorno={} error={}", fd, err, errnoText(err));
        return Reason::CONNECTION_ERROR;
    }
    // SO_PEERCRED gives the peer's credentials as they were at connect time.
    if (credentials.uid != 0 && credentials.uid != geteuid()) {
        QLOG_ERROR("peer refused. uid={} pid={}", credentials.uid, credentials.pid);
        return Reason::CONNECTION_ERROR;
    }

    // Each accepted controller gets a new id from the counter; connectionId reports 0 when there
    // is none.
    auto incoming = std::make_shared<Connection>(std::move(accepted), ++accepted_);
    std::shared_ptr<Connection> previous;
    {
        std::lock_guard<std::mutex> lock(connection_mutex_);
        // The swap is made under the lock; the old connection is dropped outside it.
        previous = std::exchange(client_, incoming);
    }
    if (previous) {
        // The newest controller replaces the current one.
        if (previous->registered) {
            (void)setFdEvent(epoll_fd, previous->fd.get(), EPOLL_CTL_DEL, 0);
            previous->registered = false;
        }
        // The old connection is marked dropped, so the sender skips its frames that are still
        // queued.
        dropConnection(*previous);
    } else {
        QLOG_DEBUG("already close.");
    }
    // The codec's parser is shared by all connections, which is why it is reset on every accept.
    codec_->reset();  // a frame cut off by the previous controller must not swallow the new one's bytes
    QLOG_DEBUG("connected");
    // After a replacement the state is already CONNECTED, so this logs a "same state" warning and
    // leaves the state unchanged.
    notifyOpen();
    return Reason::NO_ERROR;
}

// One recv per readiness event; any data left in the socket keeps it readable for the next turn of
// the loop.
Reason SpkconServer::readSocketPacket(Connection& connection) {
    uint8_t buffer[kReceiveBufferSize] = {};
    const ssize_t size = recv(connection.fd.get(), buffer, sizeof(buffer), 0);
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return Reason::NO_ERROR;
    }
    QLOG_DEBUG("recv size : {}", size);
    // Zero bytes means the peer closed its end.
    if (size == 0) {
        QLOG_ERROR("recv error. socket disconnected");
        onClose(Reason::DISCONNECTED);
        return Reason::DISCONNECTED;
    }
    if (size < 0) {
        int err = errno;
        QLOG_ERROR("recv error. client fd={} errorno={} error={}", connection.fd.get(), err, errnoText(err));
        return Reason::RECEIVE_ERROR;
    }
    // Completed frames reach onReceiveData synchronously, here on the control thread.
    codec_->parsePacket(buffer, static_cast<std::size_t>(size));
    return Reason::NO_ERROR;
}

void SpkconServer::onReceiveData(const std::string& payload) {
    if (auto delegate = lockDelegate()) {
        callSafely("onReceivePacket", [&] { delegate->onReceivePacket(payload); });
    }
}

// Only SERVICE_FINISH stops the sender; after a plain disconnect it keeps running for the next
// controller.
void SpkconServer::onClose(Reason reason) {
    QLOG_DEBUG("onClose start reason:{}", num(reason));
    updateConnectionState(ConnectionState::DISCONNECTED);
    if (reason == Reason::SERVICE_FINISH) {
        stopSender();
    }
    if (auto delegate = lockDelegate()) {
        callSafely("onClose", [&] { delegate->onClose(num(reason)); });
    }
}

void SpkconServer::notifyOpen() {
    updateConnectionState(ConnectionState::CONNECTED);
    if (auto delegate = lockDelegate()) {
        callSafely("onOpen", [&] { delegate->onOpen(); });
    }
}

void SpkconServer::updateConnectionState(ConnectionState state) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // A repeated state is ignored, with only a warning.
    if (state == state_) {
        QLOG_WARN("same state:{}", num(state));
        return;
    }
    QLOG_INFO("updateConnectionState:{}->{}", num(state_), num(state));
    state_ = state;
}

ConnectionState SpkconServer::getConnectionState() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return state_;
}

bool SpkconServer::isConnected() const {
    return getConnectionState() == ConnectionState::CONNECTED;
}

uint64_t SpkconServer::connectionId() const {
    auto connection = currentConnection();
    return connection ? connection->id : 0;
}

// sent_to receives the id of the connection the payload was queued for; connectionId may report a
// different id later, once a new controller has replaced it.
bool SpkconServer::sendPacket(const std::string& payload, uint64_t* sent_to) {
    auto connection = currentConnection();
    if (!connection) {
        QLOG_WARN("not connected.");
        return false;
    }
    if (payload.empty()) {
        QLOG_WARN("no data.");
        return false;
    }
    if (payload.size() > SpkconPacket::kMaxPayloadSize) {
        QLOG_ERROR("payload too large. size={} max={}", payload.size(), SpkconPacket::kMaxPayloadSize);
        return false;
    }
    // client_ outlives an end-of-stream, so a connection can exist while the state is
    // DISCONNECTED.
    ConnectionState state = getConnectionState();
    if (state != ConnectionState::CONNECTED) {
        QLOG_ERROR("no connection. state:{}", num(state));
        return false;
    }
    const uint64_t id = connection->id;
    if (!enqueuePacket(std::move(connection), payload)) {
        return false;
    }
    if (sent_to != nullptr) {
        *sent_to = id;
    }
    return true;
}

// Each queue entry holds its connection, so a frame is only ever written to the controller it was
// queued for. queued_bytes_ counts the payload bytes of all entries. Going over kMaxQueuedBytes
// drops that controller and removes all its entries.
bool SpkconServer::enqueuePacket(std::shared_ptr<Connection> connection, const std::string& payload) {
    std::deque<Outgoing> discarded;  // freed after the lock is let go
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (connection->dropped.load()) {
            return false;  // its frames would be skipped anyway
        }
        if (queued_bytes_ + payload.size() <= kMaxQueuedBytes) {
            queued_bytes_ += payload.size();
            queue_.push_back(Outgoing{std::move(connection), payload});
            queue_cond_.notify_one();
            return true;
        }
        // The controller does not read what it is sent: drop it rather than
        // hold its answers without limit.
        QLOG_ERROR("send queue full, controller dropped. queued={} size={} max={}", queued_bytes_, payload.size(),
                   kMaxQueuedBytes);
        dropConnection(*connection);
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (it->connection == connection) {
                queued_bytes_ -= it->payload.size();
                discarded.push_back(std::move(*it));
                it = queue_.erase(it);
            } else {
                ++it;
            }
        }
    }
    return false;
}

// dropped is declared before the lock, so it is destroyed after the lock is released; the entries
// are freed outside it.
void SpkconServer::clearQueue() {
    std::deque<Outgoing> dropped;
    std::lock_guard<std::mutex> lock(queue_mutex_);
    dropped.swap(queue_);
    queued_bytes_ = 0;
}

void SpkconServer::packetSenderThread() noexcept {
    try {
        QLOG_INFO("packetSenderThread start");
        for (;;) {
            Outgoing item;
            {
                std::unique_lock<std::mutex> lock(queue_mutex_);
                queue_cond_.wait(lock, [this] { return !queue_.empty() || sender_stop_.load(); });
                // Stop is checked before the queue, so entries still queued are discarded, not
                // written.
                if (sender_stop_.load()) {
                    break;
                }
                item = std::move(queue_.front());
                queue_.pop_front();
                queued_bytes_ -= item.payload.size();
            }
            // Written without the queue lock: senders never wait for a write.
            if (!item.connection->dropped.load()) {
                callSafely("writeSocketPacket", [&] { writeSocketPacket(*item.connection, item.payload); });
            }
        }
        clearQueue();
        QLOG_INFO("packetSenderThread end");
    } catch (const std::exception& e) {
        QLOG_CRITICAL("packetSenderThread failed: {}", e.what());
    } catch (...) {
        QLOG_CRITICAL("packetSenderThread failed");
    }
}

// The flag is set under the queue lock so the sender cannot miss the notify between its predicate
// check and its wait. Both onClose and stop call this; the second call finds nothing to join.
void SpkconServer::stopSender() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        sender_stop_.store(true);
        queue_cond_.notify_all();
    }
    if (sender_thread_.joinable()) {
        sender_thread_.join();
        sender_thread_ = std::thread();
    }
}

void SpkconServer::wakeControlThread() noexcept {
    if (wake_fd_) {
        const uint64_t one = 1;
        // write adds 1 to the eventfd counter and makes it readable.
        const ssize_t ignored = write(wake_fd_.get(), &one, sizeof(one));  // a full counter is awake anyway
        (void)ignored;
    }
}

// exchange makes the shutdown happen once per connection. Using shutdown rather than close keeps
// the descriptor number from being reused while other threads still hold it.
void SpkconServer::dropConnection(Connection& connection) noexcept {
    if (!connection.dropped.exchange(true)) {
        // Wakes a write or poll in progress; the control thread then reads
        // end-of-stream. The descriptor stays open until its last holder lets go.
        (void)shutdown(connection.fd.get(), SHUT_RDWR);
    }
}

// Only the sender thread calls this, which keeps to the codec's rule of one createPacket at a
// time. The send is non-blocking and is repeated until the whole frame is out. kWriteTimeoutMs
// covers the whole frame, and poll waits for writability in between. On a timeout or an error the
// connection is dropped, since the stream may then end in the middle of a frame.
std::size_t SpkconServer::writeSocketPacket(Connection& connection, const std::string& payload) {
    const std::vector<uint8_t>& frame = codec_->createPacket(payload);
    if (frame.empty()) {
        return 0;
    }
    const int fd = connection.fd.get();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteTimeoutMs);
    std::size_t written = 0;
    while (written < frame.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
        const ssize_t count = send(fd, frame.data() + written, frame.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            written += static_cast<std::size_t>(count);
            continue;
        }
        if (count == 0) {
            QLOG_ERROR("socket write error. send_size = 0");
            dropConnection(connection);
            break;
        }
        const int err = errno;
        if (err == EINTR) {
            continue;
        }
        if (err != EAGAIN && err != EWOULDBLOCK) {
            QLOG_ERROR("socket write error. fd={} errorno={} error={}", fd, err, errnoText(err));
            dropConnection(connection);
            break;
        }
        // The cast truncates, so for example 0.7 ms left gives 0 and counts as a timeout.
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (remaining <= 0) {
            QLOG_ERROR("socket write timed out. fd={} waited_ms={} written={} size={}", fd, kWriteTimeoutMs, written,
                       frame.size());
            dropConnection(connection);
            break;
        }
        pollfd pfd{fd, POLLOUT, 0};
        (void)poll(&pfd, 1, static_cast<int>(remaining));
    }
    QLOG_DEBUG("send size : {}", written);
    return written;
}

// Returns false only when a stop is already under way. Otherwise the steps run in order: state,
// flag, wake-up, drop, join the control thread, stop the sender, then release the connection and
// the descriptors.
bool SpkconServer::stop() {
    QLOG_INFO("SpkconServer stop");
    bool result = false;
    ConnectionState state = getConnectionState();
    if (state == ConnectionState::DISCONNECTING) {
        QLOG_DEBUG("connection state:{}", num(state));
    } else {
        // DISCONNECTING comes first: the control thread's last act is to set
        // DISCONNECTED, and it must not be overwritten.
        updateConnectionState(ConnectionState::DISCONNECTING);
        control_stop_.store(true);
        wakeControlThread();
        if (auto connection = currentConnection()) {
            dropConnection(*connection);  // a write in progress ends now
        }
        if (control_thread_.joinable()) {
            control_thread_.join();
            // A fresh std::thread makes joinable() false for later stop or destructor calls.
            control_thread_ = std::thread();
        }
        // Also when the control thread ended early or never ran.
        stopSender();
        clearQueue();
        {
            std::lock_guard<std::mutex> lock(connection_mutex_);
            client_.reset();
        }
        if (listen_fd_.valid()) {
            const int fd = listen_fd_.get();
            if (listen_fd_.reset() != 0) {
                int err = errno;
                QLOG_ERROR("socket close failed. fd={} error={}", fd, errnoText(err));
            }
        } else {
            QLOG_DEBUG("already close.");
        }
        // The eventfd is closed only after the control thread has been joined, because that thread
        // waits on it.
        wake_fd_.reset();
        result = true;
    }
    codec_.reset();
    return result;
}

}  // namespace quarn
