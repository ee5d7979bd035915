// The "clientcomm" service: the daemon's end of the app link.
//
// It owns the TLS websocket server and is its delegate. Every JSON object an
// app sends is forwarded, in the envelope {"socketId", "packet"}, to the
// service that owns its "command" word; packets that services send to it
// (kMsgCommonSendPacket) are written to one app connection, to the oldest
// eligible one or to all of them. A connection that the session service has
// not admitted yet may only exchange "startSession", "resumeSession",
// "endSession" and "notifySessionError". A connection that has sent none of
// the session commands within 30 s of opening is closed, and at most 64 such
// connections are kept (the oldest goes first); "session" hears of these
// closes as of an app's own.
//
// Life cycle: the application takes the process-wide instance, calls
// `setConfig` once, registers it and starts it with the others. Every start
// builds a new websocket server; finish stops it.
//
// Threads: `getInstance` from any thread. `setConfig` and `getConfig` from the
// application's thread while the service is not running. `start`, `finish`,
// `isStarted`, `dump` and `debug` as for every `Service`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/Service.h"

namespace quarn {

class ClientCommunicator : public Service {
public:
    struct Config {
        /// TCP port of the websocket server (--websocket-port).
        uint16_t port = 2020;
        /// --disable-app-security; shown by the "config" dump only.
        bool disableAppSecurity = false;
        /// Websocket access-log channels, 0 to 3 (--enable-websocket-log).
        int32_t websocketLogLevel = 0;
        /// PEM file with the private key and certificate of the recipient the
        /// device certificate file is encrypted to (--vc-recipient-key-path).
        std::string recipientKeyPath = "/etc/velmo_connect_recipient.pem";
    };

    /// The process-wide instance, created on the first call and again after
    /// every owner has released it.
    static std::shared_ptr<ClientCommunicator> getInstance();

    virtual const Config& getConfig() const = 0;
    /// Stores the configuration used by the next start.
    virtual void setConfig(const Config& config) = 0;

protected:
    ClientCommunicator() : Service("clientcomm") {}
};

}  // namespace quarn
