// The one implementation of the "clientcomm" service.
//
// Threads:
//  - The websocket server's thread calls `onOpen`, `onReceivePacket` and
//    `onClose`. They touch only the admission filter (under its mutex) and
//    the other services' queues; `onReceivePacket` runs while the server's
//    connection mutex is held and never calls the server.
//  - `handleMessage` (and `dump`, through `Service::runQuery`) runs on the
//    service's message thread, the only thread that uses the server after
//    start.
//  - `start` and `finish` are serialised by the life-cycle mutex and are not
//    called from the message thread. The server starts listening before the
//    message thread runs; deliveries wait in the queue until it does.
//
// Closes: every close of a connection takes it out of the admission filter.
// "session" is told of each close that it did not order itself (the app's,
// the network's and the server's own: keep-alive, send queue, idle limits);
// not of its own 0x10202 closes nor of the closes at finish.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "clientcomm/ClientCommandTable.h"
#include "clientcomm/ClientCommunicator.h"
#include "clientcomm/SocketCommandFilter.h"
#include "clientcomm/WebsocketServer.h"

namespace quarn {

class ClientCommunicatorImpl : public WebsocketServer::Delegate,
                               public ClientCommunicator,
                               public std::enable_shared_from_this<ClientCommunicatorImpl> {
public:
    /// Builds the server of one start.
    using ServerFactory = std::function<std::unique_ptr<WebsocketServer>(const Config&)>;

    /// A `WebsocketServerTls` with the default keep-alive.
    static ServerFactory tlsServerFactory();

    explicit ClientCommunicatorImpl(ServerFactory serverFactory = tlsServerFactory());
    ~ClientCommunicatorImpl() override;

    // WebsocketServer::Delegate, on the websocket thread.
    void onOpen(int socketId) override;
    /// Routes the frame; true when it was a command for "session", which
    /// puts the connection in use.
    bool onReceivePacket(int socketId, const std::string& text) override;
    void onClose(int socketId) override;

    const Config& getConfig() const override;
    void setConfig(const Config& config) override;

    using Service::start;
    /// Builds and starts a new websocket server, then the message thread. A
    /// second call while running does nothing.
    void start() override;
    /// Stops the message thread (queued messages are dropped), then the
    /// server; its connections leave the admission filter.
    void finish() override;
    void handleMessage(uint32_t id, const Json& data) override;
    /// "state" (or empty): the server's connection listing; "config": port,
    /// app-security flag and websocket log level.
    std::string dump(const std::string& target) override;

private:
    void procSocketRestriction(const Json& data);
    void procCloseSocket(const Json& data);
    void procSendPacket(const Json& data);

    std::mutex life_mutex_;
    const ServerFactory serverFactory_;
    const std::unique_ptr<SocketCommandFilter> filter_;
    // Replaced by each start before the message thread runs; used by the
    // message thread, and by `dump` under server_mutex_ (a dump of a stopped
    // service runs on the caller's thread).
    mutable std::mutex server_mutex_;
    std::unique_ptr<WebsocketServer> server_;
    const std::unique_ptr<const ClientCommandTable> commandTable_;
    Config config_;
};

}  // namespace quarn
