/*
 * Implements the clientcomm service. Each start builds a websocket server from the factory, makes
 * this object its delegate and starts it before the message thread. App frames arrive on the
 * websocket thread in `onReceivePacket`, pass the admission filter, are looked up in the command
 * table and are forwarded to their owning service. Packets from services come back as
 * kMsgCommonSendPacket on the message thread. They go to one socket, to the first eligible one or
 * to all of them, always skipping sockets the filter blocks for that word. New connections start
 * restricted. "session" lifts or restores restrictions and orders closes.
 */
#include "clientcomm/ClientCommunicatorImpl.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "clientcomm/ClientCommunicatorMessages.h"
#include "clientcomm/WebsocketServerTls.h"
#include "framework/log/Log.h"
#include "session/SessionMessages.h"

namespace quarn {

namespace {

// Lost-connection messages are sent here, and `onReceivePacket` compares routes against it to
// decide its return value.
constexpr const char* kServiceSession = "session";

constexpr const char* kJsonSocketId = "socketId";
constexpr const char* kJsonPacket = "packet";
constexpr const char* kJsonCommand = "command";
constexpr const char* kJsonEnable = "enable";
constexpr const char* kJsonExceptionSocket = "exception_socket";

/// The words a connection may exchange before it is admitted.
constexpr const char* kSessionCommands[] = {"startSession", "resumeSession", "endSession", "notifySessionError"};

/// A socket id as JSON carries it: the same 32 bits as a signed integer.
int toSocketId(int64_t value) noexcept {
    // Keeps the low 32 bits and reads them as a signed int. For example, 2147483649 becomes
    // −2147483647 and 4294967296 becomes 0, which `procSendPacket` treats as anycast.
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

}  // namespace

// A weak pointer means the instance dies once every owner releases it, and the next call builds a
// new one. The mutex makes concurrent calls share one object.
std::shared_ptr<ClientCommunicator> ClientCommunicator::getInstance() {
    static std::mutex mutex;
    static std::weak_ptr<ClientCommunicator> instance;
    std::lock_guard<std::mutex> lock(mutex);
    auto current = instance.lock();
    if (!current) {
        current = std::make_shared<ClientCommunicatorImpl>();
        instance = current;
    }
    return current;
}

// Only the recipient key path is used here; the port and log level are applied later by `start`.
ClientCommunicatorImpl::ServerFactory ClientCommunicatorImpl::tlsServerFactory() {
    return [](const Config& config) -> std::unique_ptr<WebsocketServer> {
        return std::make_unique<WebsocketServerTls>(config.recipientKeyPath);
    };
}

// Seeds the filter's allow list with the session words, which restricted sockets may still
// exchange.
ClientCommunicatorImpl::ClientCommunicatorImpl(ServerFactory serverFactory)
    : serverFactory_(std::move(serverFactory)),
      filter_(std::make_unique<SocketCommandFilter>()),
      commandTable_(std::make_unique<const ClientCommandTable>()) {
    for (const char* word : kSessionCommands) {
        filter_->allowCommand(word);
    }
}

ClientCommunicatorImpl::~ClientCommunicatorImpl() = default;

const ClientCommunicator::Config& ClientCommunicatorImpl::getConfig() const {
    return config_;
}

void ClientCommunicatorImpl::setConfig(const Config& config) {
    config_ = config;
}

// ---- life cycle --------------------------------------------------------------------

void ClientCommunicatorImpl::start() {
    std::lock_guard<std::mutex> lock(life_mutex_);
    if (isStarted()) {
        return;
    }
    // The message thread is not running: the server may be replaced here.
    std::unique_ptr<WebsocketServer> fresh = serverFactory_(config_);
    // The delegate is a weak pointer from `weak_from_this`, so this object must be owned by a
    // shared_ptr, as `getInstance` does. Otherwise the server gets an empty delegate.
    fresh->setDelegate(std::weak_ptr<WebsocketServer::Delegate>(weak_from_this()));
    // A reference is taken before the move, so the server can be started after `server_` owns it
    // and outside `server_mutex_`.
    WebsocketServer& server = *fresh;
    {
        std::lock_guard<std::mutex> server_lock(server_mutex_);
        // Swapped under `server_mutex_` because `dump` may read `server_` from the caller's
        // thread.
        server_ = std::move(fresh);  // the earlier server, stopped, goes
    }
    server.start(config_.port, config_.websocketLogLevel);
    try {
        Service::start();
    } catch (...) {
        // No message thread: close the link again rather than leave apps
        // connected to a service that never answers.
        server.stop();
        throw;
    }
}

void ClientCommunicatorImpl::finish() {
    std::lock_guard<std::mutex> lock(life_mutex_);
    // The message thread is stopped first, so no handler is using `server_` while it stops.
    // `server_` itself is kept, so a later `dump` still reaches it.
    Service::finish();
    if (server_) {
        server_->stop();
    }
    filter_->forgetAll();
}

std::string ClientCommunicatorImpl::dump(const std::string& target) {
    // Before the first start there is no server, so a fixed text is returned instead.
    if (target.empty() || target == "state") {
        std::lock_guard<std::mutex> lock(server_mutex_);
        return server_ ? server_->connectedClients() : std::string("no connected client.\n");
    }
    if (target == "config") {
        return fmt::format("websocket-port      : {:d}\ndisable-app-security: {:d}\nenable-websocket-log: {:d}",
                           config_.port, config_.disableAppSecurity ? 1 : 0,
                           static_cast<uint32_t>(config_.websocketLogLevel));
    }
    // Any other target yields an empty string.
    return std::string();
}

// ---- from the apps (websocket thread) ----------------------------------------------

void ClientCommunicatorImpl::onOpen(int socketId) {
    // Every new socket is restricted at once; only the session words pass until "session" admits
    // it.
    filter_->restrict(socketId);
}

// Clears the socket from the filter, then queues the notice for "session"; this runs on the
// websocket thread.
void ClientCommunicatorImpl::onClose(int socketId) {
    filter_->forget(socketId);
    sendMessage(kServiceSession, kMsgSessionLostConnection, Json{{kJsonSocketId, socketId}});
}

bool ClientCommunicatorImpl::onReceivePacket(int socketId, const std::string& text) {
    Json packet;
    // Text that does not parse is logged and dropped, and the connection is not put in use.
    if (!json::parse(text, packet)) {
        QLOG_ASSERT("onReceivePacket", "0");
        return false;
    }
    const std::string word = json::getString(packet, kJsonCommand);
    // The filter is checked before the table, so a restricted socket cannot reach other services
    // even with a known word.
    if (filter_->isBlocked(socketId, word)) {
        QLOG_WARN("Block incoming command: {}:{}", static_cast<uint32_t>(socketId), word);
        return false;
    }
    const ClientCommandRoute route = commandTable_->find(word);
    // Unknown words come back with id 0 and are dropped.
    if (route.id == 0) {
        QLOG_ASSERT("onReceivePacket", "0");
        return false;
    }
    Json envelope = Json::object();
    envelope[kJsonSocketId] = socketId;
    envelope[kJsonPacket] = std::move(packet);
    sendMessage(route.service, route.id, std::move(envelope));
    // "startSession", "resumeSession" or "endSession": the app has come to
    // take part in a session, not only to hold a connection.
    return route.service == kServiceSession;
}

// ---- from the services (message thread) --------------------------------------------

void ClientCommunicatorImpl::handleMessage(uint32_t id, const Json& data) {
    switch (id) {
        case kMsgClientCommSocketRestriction:
            procSocketRestriction(data);
            break;
        case kMsgClientCommCloseSocket:
            procCloseSocket(data);
            break;
        case kMsgCommonSendPacket:
            procSendPacket(data);
            break;
        // Unknown ids are logged and otherwise ignored.
        default:
            QLOG_ASSERT("handleMessage", "0");
            break;
    }
}

void ClientCommunicatorImpl::procSocketRestriction(const Json& data) {
    const int socketId = toSocketId(json::getInt(data, kJsonSocketId));
    // A true "enable" restricts the socket and a false one admits it.
    if (json::getBool(data, kJsonEnable)) {
        filter_->restrict(socketId);
    } else {
        filter_->unrestrict(socketId);
    }
}

void ClientCommunicatorImpl::procCloseSocket(const Json& data) {
    const int socketId = toSocketId(json::getInt(data, kJsonSocketId));
    filter_->forget(socketId);
    // The server is null only if the service was never started.
    if (server_) {
        server_->closeSocket(socketId);
    }
}

void ClientCommunicatorImpl::procSendPacket(const Json& data) {
    const Json& packet = json::get(data, kJsonPacket);
    if (!packet.is_object()) {
        QLOG_ASSERT("procSendPacket", "CHK_PARAM(data, kJsonPacket, object)");
    }
    const std::string word = json::getString(packet, kJsonCommand);
    const std::string text = json::dump(packet);
    // The packet is serialised first but dropped if no server was ever built.
    if (!server_) {
        return;
    }
    const Json& target = json::get(data, kJsonSocketId);
    // A present socket id means one target. A nonzero id is sent only if the filter allows that
    // word on that socket. An id of 0 goes to the first socket not blocked for the word.
    if (!target.is_null()) {
        const int socketId = toSocketId(json::toInt(target));
        if (socketId != 0) {
            QLOG_DEBUG("unicast: {}", word);
            if (!filter_->isBlocked(socketId, word)) {
                server_->sendPacket(socketId, text);
            }
        } else {
            QLOG_DEBUG("anycast: {}", word);
            server_->sendToFirst(text, filter_->blockedSocketsFor(word));
        }
        return;
    }
    // With no socket id, the packet goes to every socket except the blocked ones and the optional
    // exception socket. For example, if sockets 3 and 5 are blocked and the exception is 8, the
    // excluded list is {3, 5, 8}.
    std::vector<int> excluded = filter_->blockedSocketsFor(word);
    const Json& exception = json::get(data, kJsonExceptionSocket);
    if (!exception.is_null()) {
        excluded.push_back(toSocketId(json::toInt(exception)));
    }
    QLOG_DEBUG("multicast: {}", word);
    server_->sendToAll(text, excluded);
}

}  // namespace quarn
