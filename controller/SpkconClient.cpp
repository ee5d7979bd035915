#include "controller/SpkconClient.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace quarn {

namespace {

/// The client whose thread this is (null on every other thread).
thread_local const SpkconClient* tl_client = nullptr;
/// This thread is inside a delegate call of `tl_client`.
thread_local bool tl_in_call = false;

/// Hands each payload the codec completes to the client, without keeping the
/// client alive (the client owns the codec).
class PacketForwarder : public SpkconPacket::Delegate {
public:
    explicit PacketForwarder(std::weak_ptr<SpkconClient> client) : client_(std::move(client)) {}
    void onReceiveData(const std::string& payload) override {
        if (auto client = client_.lock()) {
            client->onReceiveData(payload);
        }
    }

private:
    std::weak_ptr<SpkconClient> client_;
};

/// Blocks every asynchronous signal in the calling thread for its lifetime,
/// so that threads started meanwhile begin with them blocked. Signals that a
/// thread raises for itself (faults, SIGPIPE, SIGABRT) stay deliverable.
class AsyncSignalsBlocked {
public:
    AsyncSignalsBlocked() noexcept {
        sigset_t set;
        sigfillset(&set);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGPIPE, SIGABRT}) {
            sigdelset(&set, sig);
        }
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
    AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

private:
    sigset_t old_;
};

/// Marks the calling thread as one of `client`'s threads.
void enterLibraryThread(const SpkconClient* client) noexcept {
    tl_client = client;
}

/// The peer is the daemon of root or of our own user.
bool peerAllowed(int fd) noexcept {
    ucred cred{};
    socklen_t size = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof(cred)) {
        return false;
    }
    return cred.uid == 0 || cred.uid == ::getuid() || cred.uid == ::geteuid();
}

bool setBlocking(int fd) noexcept {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

std::shared_ptr<SpkconClient> SpkconClient::create() {
    return std::shared_ptr<SpkconClient>(new SpkconClient());
}

SpkconClient::SpkconClient() = default;

SpkconClient::~SpkconClient() {
    // The owner disconnects or abandons first; this only covers a link thread
    // left joinable, which may be the thread running this destructor.
    if (link_thread_.joinable()) {
        if (link_thread_.get_id() == std::this_thread::get_id()) {
            link_thread_.detach();
        } else {
            requestStop();
            link_thread_.join();
        }
    }
}

bool SpkconClient::requestStop() noexcept {
    bool was_connected = false;
    {
        std::lock_guard<std::mutex> lock(pause_mutex_);
        ConnectionState s = state_.load();
        while (s == ConnectionState::CONNECTING || s == ConnectionState::CONNECTED) {
            if (state_.compare_exchange_weak(s, ConnectionState::DISCONNECTING)) {
                was_connected = s == ConnectionState::CONNECTED;
                break;
            }
        }
    }
    pause_cond_.notify_all();
    { std::lock_guard<std::mutex> lock(receive_mutex_); }
    space_cond_.notify_all();
    std::lock_guard<std::mutex> lock(fd_mutex_);
    // A socket connected while the state read CONNECTING is closed by the
    // connection thread; shutting it down here does no harm.
    const bool shut = socket_ && ::shutdown(socket_.get(), SHUT_RDWR) == 0;
    return was_connected && shut;
}

bool SpkconClient::onOwnThread() const noexcept {
    return tl_client == this;
}

void SpkconClient::setDelegate(Delegate* delegate) {
    std::unique_lock<std::mutex> lock(delegate_mutex_);
    delegate_ = delegate;
    const int own = (onOwnThread() && tl_in_call) ? 1 : 0;
    delegate_cond_.wait(lock, [&] { return calls_in_progress_ <= own; });
}

SpkconClient::Delegate* SpkconClient::enterCall() noexcept {
    std::lock_guard<std::mutex> lock(delegate_mutex_);
    if (delegate_ == nullptr) {
        return nullptr;
    }
    ++calls_in_progress_;
    tl_in_call = true;
    return delegate_;
}

void SpkconClient::leaveCall() noexcept {
    tl_in_call = false;
    {
        std::lock_guard<std::mutex> lock(delegate_mutex_);
        --calls_in_progress_;
    }
    delegate_cond_.notify_all();
}

void SpkconClient::callOnConnect(Reason reason) noexcept {
    if (Delegate* delegate = enterCall()) {
        try {
            delegate->onConnect(reason);
        } catch (...) {
            // The delegate's failure is its own; the link goes on.
        }
        leaveCall();
    }
}

void SpkconClient::callOnDisconnect(Reason reason) noexcept {
    if (Delegate* delegate = enterCall()) {
        try {
            delegate->onDisconnect(reason);
        } catch (...) {
            // The link has ended either way.
        }
        leaveCall();
    }
}

void SpkconClient::callOnReceivePacket(const std::string& payload) noexcept {
    if (Delegate* delegate = enterCall()) {
        try {
            delegate->onReceivePacket(payload);
        } catch (...) {
            // One payload is lost; the next one is delivered.
        }
        leaveCall();
    }
}

bool SpkconClient::connect(const std::string& path) {
    if (onOwnThread()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(life_mutex_);
    if (state_.load() != ConnectionState::DISCONNECTED) {
        return false;
    }
    if (link_thread_.joinable()) {
        link_thread_.join();  // a link that ended on its own
    }
    if (!path.empty()) {
        path_ = path;
    }
    parser_ = std::make_unique<SpkconPacket>();
    parser_->setDelegate(std::make_shared<PacketForwarder>(weak_from_this()));
    {
        std::lock_guard<std::mutex> send_lock(send_mutex_);
        send_queue_.clear();
        queued_bytes_ = 0;
        writer_stop_ = false;
    }
    {
        std::lock_guard<std::mutex> receive_lock(receive_mutex_);
        receive_queue_.clear();
        dispatcher_stop_.store(false);
    }
    state_.store(ConnectionState::CONNECTING);
    try {
        AsyncSignalsBlocked blocked;
        link_thread_ = std::thread([self = shared_from_this(), path = path_] { self->runConnection(path); });
    } catch (...) {
        {
            std::lock_guard<std::mutex> send_lock(send_mutex_);
            writer_stop_ = true;
        }
        dispatcher_stop_.store(true);
        state_.store(ConnectionState::DISCONNECTED);
        throw;
    }
    return true;
}

bool SpkconClient::disconnect() {
    if (onOwnThread()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(life_mutex_);
    const bool result = requestStop();
    if (link_thread_.joinable()) {
        link_thread_.join();
    }
    parser_.reset();
    return result;
}

void SpkconClient::abandon() {
    setDelegate(nullptr);
    std::lock_guard<std::mutex> lock(life_mutex_);
    requestStop();
    if (link_thread_.joinable()) {
        link_thread_.detach();
    }
}

bool SpkconClient::send(const std::string& payload) {
    if (payload.empty() || payload.size() > SpkconPacket::kMaxPayloadSize) {
        return false;
    }
    if (state_.load() != ConnectionState::CONNECTED) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        if (writer_stop_ || queued_bytes_ + payload.size() > kMaxQueuedBytes) {
            return false;
        }
        send_queue_.push_back(payload);
        queued_bytes_ += payload.size();
    }
    send_cond_.notify_one();
    return true;
}

void SpkconClient::onReceiveData(const std::string& payload) {
    {
        std::unique_lock<std::mutex> lock(receive_mutex_);
        space_cond_.wait(lock, [&] {
            return receive_queue_.size() < kMaxReceiveQueue || dispatcher_stop_.load() ||
                   state_.load() == ConnectionState::DISCONNECTING;
        });
        if (dispatcher_stop_.load() || receive_queue_.size() >= kMaxReceiveQueue) {
            return;  // the link is going down: undelivered payloads are dropped
        }
        receive_queue_.push_back(payload);
    }
    receive_cond_.notify_one();
}

int SpkconClient::socketFd() const noexcept {
    std::lock_guard<std::mutex> lock(fd_mutex_);
    return socket_.get();
}

void SpkconClient::runConnection(const std::string& path) noexcept {
    enterLibraryThread(this);
    pthread_setname_np(pthread_self(), "quarn-link");
    Reason reason = Reason::CONNECTION_ERROR;
    bool connected = false;
    try {
        SpkconPacket* parser = parser_.get();  // stays until `disconnect` has joined this thread
        writer_thread_ = std::thread([self = shared_from_this(), parser] { self->runWriter(parser); });
        dispatcher_thread_ = std::thread([self = shared_from_this()] { self->runDispatcher(); });
        // Named here, so that all three carry their names before any callback.
        pthread_setname_np(writer_thread_.native_handle(), "quarn-writer");
        pthread_setname_np(dispatcher_thread_.native_handle(), "quarn-dispatch");

        UniqueFd fd = connectWithRetries(path);
        if (fd) {
            {
                std::lock_guard<std::mutex> lock(fd_mutex_);
                socket_ = std::move(fd);
            }
            ConnectionState expected = ConnectionState::CONNECTING;
            // Fails only when `disconnect` cancelled the attempts meanwhile.
            if (state_.compare_exchange_strong(expected, ConnectionState::CONNECTED)) {
                connected = true;
                callOnConnect(Reason::NO_ERROR);
                reason = receiveLoop(socketFd(), parser);
            }
        }
    } catch (...) {
        reason = connected ? Reason::RECEIVE_ERROR : Reason::CONNECTION_ERROR;
    }
    stopLink(reason);
}

UniqueFd SpkconClient::connectWithRetries(const std::string& path) {
    if (path.size() > kMaxPathSize) {
        return UniqueFd();  // cannot be addressed: no attempt
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());

    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        if (state_.load() == ConnectionState::DISCONNECTING) {
            return UniqueFd();
        }
        // Non-blocking while connecting: a daemon whose backlog is full makes
        // the attempt fail instead of blocking it.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) {
            return UniqueFd();
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
            peerAllowed(fd.get()) && setBlocking(fd.get())) {
            return fd;
        }
        fd.reset();
        if (!pauseBeforeRetry()) {
            return UniqueFd();
        }
    }
    return UniqueFd();
}

bool SpkconClient::pauseBeforeRetry() {
    std::unique_lock<std::mutex> lock(pause_mutex_);
    return !pause_cond_.wait_for(lock, std::chrono::milliseconds(kRetryPauseMs),
                                 [&] { return state_.load() == ConnectionState::DISCONNECTING; });
}

Reason SpkconClient::receiveLoop(int fd, SpkconPacket* parser) {
    uint8_t buffer[kReceiveBufferSize];
    while (!dispatcher_stop_.load()) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n == 0) {
            return Reason::DISCONNECTED;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Reason::RECEIVE_ERROR;
        }
        parser->parsePacket(buffer, static_cast<std::size_t>(n));
    }
    return Reason::DISCONNECTED;
}

void SpkconClient::runWriter(SpkconPacket* parser) noexcept {
    enterLibraryThread(this);
    for (;;) {
        std::string payload;
        {
            std::unique_lock<std::mutex> lock(send_mutex_);
            send_cond_.wait(lock, [&] { return writer_stop_ || !send_queue_.empty(); });
            if (writer_stop_) {
                break;
            }
            payload = std::move(send_queue_.front());
            send_queue_.pop_front();
            queued_bytes_ -= payload.size();
        }
        // Outside the send mutex: a daemon that stops reading blocks only
        // this thread, never a caller of `send`.
        try {
            const std::vector<uint8_t>& frame = parser->createPacket(payload);
            if (!frame.empty()) {
                writeAll(socketFd(), frame);  // a broken link is noticed by the reader
            }
        } catch (...) {
            // This frame is lost; the next one is tried.
        }
    }
    std::lock_guard<std::mutex> lock(send_mutex_);
    send_queue_.clear();
    queued_bytes_ = 0;
}

bool SpkconClient::writeAll(int fd, const std::vector<uint8_t>& bytes) noexcept {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void SpkconClient::runDispatcher() noexcept {
    enterLibraryThread(this);
    for (;;) {
        std::string payload;
        {
            std::unique_lock<std::mutex> lock(receive_mutex_);
            receive_cond_.wait(lock, [&] { return dispatcher_stop_.load() || !receive_queue_.empty(); });
            if (dispatcher_stop_.load()) {
                break;
            }
            const bool was_full = receive_queue_.size() >= kMaxReceiveQueue;
            payload = std::move(receive_queue_.front());
            receive_queue_.pop_front();
            if (was_full) {
                space_cond_.notify_all();
            }
        }
        callOnReceivePacket(payload);
    }
    std::lock_guard<std::mutex> lock(receive_mutex_);
    receive_queue_.clear();
}

void SpkconClient::stopLink(Reason reason) noexcept {
    {
        // Ends a write blocked on a daemon that stopped reading.
        std::lock_guard<std::mutex> lock(fd_mutex_);
        if (socket_) {
            ::shutdown(socket_.get(), SHUT_RDWR);
        }
    }
    {
        std::lock_guard<std::mutex> lock(send_mutex_);
        writer_stop_ = true;
    }
    send_cond_.notify_all();
    if (writer_thread_.joinable()) {
        writer_thread_.join();
    }
    {
        std::lock_guard<std::mutex> lock(receive_mutex_);
        dispatcher_stop_.store(true);
    }
    receive_cond_.notify_all();
    space_cond_.notify_all();
    if (dispatcher_thread_.joinable()) {
        dispatcher_thread_.join();
    }
    state_.store(ConnectionState::DISCONNECTED);
    {
        std::lock_guard<std::mutex> lock(fd_mutex_);
        socket_.reset();
    }
    if (reason == Reason::CONNECTION_ERROR) {
        callOnConnect(Reason::CONNECTION_ERROR);
    } else {
        callOnDisconnect(reason);
    }
}

}  // namespace quarn
