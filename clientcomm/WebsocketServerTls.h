// The app link's websocket server over TLS: the only `WebsocketServer`.
//
// It owns the websocket library's TLS server endpoint. At start it loads the
// device certificate file (an S/MIME message, see `CertKeyStore`); for every
// connection it decrypts that file with the recipient's key and certificate
// (read from `recipientKeyPath` at each decryption) into the PEM text of the
// server's chain, key and DH parameters, and builds a fresh TLS context from
// it: TLS 1.2 and 1.3 only, the strict cipher list. Nothing decrypted outlives
// the set-up of its connection.
//
// Limits: open and TLS handshakes time out after 5000 ms, an app message may
// be at most `kMaxMessageSize` (a bigger one is closed with 1009), and a
// connection with more than `kMaxQueuedBytes` queued unsent is closed.
//
// Accepting: the connection that waits for the next app is built (with its
// TLS context) before the accept. When an accept fails, typically because
// the process is out of descriptors, or the waiting connection's TLS set-up
// could not read the recipient key for want of one, the failure is logged
// once and the next accept is issued after a pause of `kAcceptPauseFirstMs`
// that doubles with each failure in a row up to `kAcceptPauseMaxMs`. The
// listener stays open and bound through the pause: apps that connect
// meanwhile wait in its backlog, and no other process can take the port. The
// first connection accepted again ends the pauses.
//
// Threads: as `WebsocketServer`. `onTlsInit`, `onFail` and `decrypt` run on
// the websocket thread (the first TLS set-up also on the thread calling
// `start`); `decrypt` and `dhParametersBlock` may be called from any thread.
#pragma once

// GCC reports null dereferences that it imagines after inlining asio's
// scheduler and libstdc++'s stream buffers; the locations lie in those
// headers, so the suppression below covers them and nothing of ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#endif
#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "clientcomm/OpenSslHandles.h"
#include "clientcomm/WebsocketServer.h"
#include "util/certkeystore/CertKeyStore.h"

namespace quarn {

class WebsocketServerTls : public WebsocketServer {
public:
    using Endpoint = websocketpp::server<websocketpp::config::asio_tls>;

    /// Security profile of the TLS set-up. Every connection gets
    /// `TLS_MODE_STRICT`.
    enum TLS_MODE {
        TLS_MODE_COMPATIBLE = 1,  ///< TLS 1.0 to 1.3, the compatible cipher list
        TLS_MODE_STRICT = 2,      ///< TLS 1.2 and 1.3, the strict cipher list
    };

    static constexpr const char* kDefaultRecipientKeyPath = "/etc/velmo_connect_recipient.pem";
    /// Largest HTTP body of a handshake request (a websocket handshake has none).
    static constexpr std::size_t kMaxHttpBodySize = 0;
    static constexpr int kListenBacklog = 128;
    /// Pause of accepting after the first failed accept in a row.
    static constexpr uint32_t kAcceptPauseFirstMs = 50;
    /// Longest pause of accepting.
    static constexpr uint32_t kAcceptPauseMaxMs = 1000;

    explicit WebsocketServerTls(std::string recipientKeyPath = kDefaultRecipientKeyPath,
                                uint32_t keepAliveIntervalMs = kDefaultKeepAliveIntervalMs,
                                uint32_t keepAliveLimit = kDefaultKeepAliveLimit,
                                std::shared_ptr<ICertKeyStore> certKeyStore = CertKeyStore::create(),
                                uint32_t idleTimeoutMs = kDefaultIdleTimeoutMs);
    /// Stops the server when its owner has not.
    ~WebsocketServerTls() override;

    /// Loads the certificate material ("[ASSERT] start(load_result)" when
    /// there is none: the port is listened on, every handshake fails), then
    /// starts as `WebsocketServer::start`.
    void start(uint16_t port, int websocketLogLevel) override;
    void stop() override;
    void sendPacket(int socketId, const std::string& text) override;
    void closeSocket(int socketId) override;
    std::string connectedClients() override;

    /// The TLS context of one new connection; half-configured (and the
    /// failure logged) when the material cannot be used.
    std::shared_ptr<asio::ssl::context> onTlsInit(TLS_MODE mode, websocketpp::connection_hdl handle);
    /// Logs a connection that failed before it opened; closes it for an
    /// aborted operation (5) or a TLS short read (8).
    void onFail(websocketpp::connection_hdl handle);
    /// The PEM text inside the S/MIME material, or "" (with the failure
    /// logged).
    std::string decrypt(const char* material, std::size_t length) const;

    /// The first DH parameter block of `pem` (begin marker through end
    /// marker), or "" when there is none or the end comes first.
    static std::string dhParametersBlock(const std::string& pem);

    static const std::string& strictCipherList();
    static const std::string& compatibleCipherList();

protected:
    uint16_t openEndpoint(uint16_t port, int websocketLogLevel) override;
    void runEventLoop() override;
    void stopEventLoop() override;
    void post(std::function<void()> work) override;
    void stopListening() override;
    void closeConnection(const Handle& handle, uint16_t code, const std::string& reason) override;
    long long queuedBytes(const Handle& handle) override;
    void sendText(const Handle& handle, const std::string& text) override;

private:
    /// `decrypt`; when `outOfDescriptors` is given and the recipient file
    /// cannot be opened for want of a descriptor, sets it and returns ""
    /// without a log line.
    std::string decryptMaterial(const char* material, std::size_t length, bool* outOfDescriptors) const;
    /// The recipient's PEM file as text ("" when it cannot be read), in one
    /// buffer that is wiped when it goes away; `outOfDescriptors` as for
    /// `decryptMaterial`.
    ssl::SecretText readRecipientPem(bool* outOfDescriptors) const;

    // The accept loop, on the websocket thread (its first step on the thread
    // calling start, before the websocket thread runs).
    /// Builds the connection that waits for the next app and accepts into it.
    void acceptNext();
    void onAccepted(const Endpoint::connection_ptr& connection, const websocketpp::lib::error_code& ec);
    /// Logs the first failure in a row and accepts again after the pause;
    /// the listener stays open.
    void pauseAccepting(const std::error_code& ec);
    void resumeAccepting();

    std::unique_ptr<Endpoint> endpoint_;
    // Declared after endpoint_: destroyed before its event loop.
    std::unique_ptr<asio::steady_timer> acceptTimer_;
    // The accept loop's state, on the websocket thread.
    std::chrono::milliseconds acceptPause_{kAcceptPauseFirstMs};
    bool acceptFailing_ = false;
    bool setUpOutOfDescriptors_ = false;  // the last TLS set-up found no descriptor for the key
    std::shared_ptr<ICertKeyStore> certKeyStore_;
    std::string certMaterial_;  // written by start before any handler runs
    const std::string strictCipherList_;
    const std::string compatibleCipherList_;
    const std::string recipientKeyPath_;
};

}  // namespace quarn
