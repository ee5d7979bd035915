// Helpers of the app-link tests: a delegate that records what the server
// reports, a server over a test identity, and a raw TLS peer that stops
// after the websocket handshake.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clientcomm/WebsocketServerTls.h"
#include "support/TestIdentity.h"
#include "support/WebsocketTlsClient.h"
#include "util/certkeystore/CertKeyStore.h"

namespace testsupport {

/// Records the delegate calls of a websocket server, in order. A frame that
/// begins with "session" puts its connection in use.
class RecordingDelegate : public quarn::WebsocketServer::Delegate {
public:
    struct Event {
        char kind;  ///< 'o' open, 'm' message, 'c' close
        int socketId;
        std::string text;
    };

    virtual ~RecordingDelegate() = default;

    void onOpen(int socketId) override { add({'o', socketId, {}}); }
    bool onReceivePacket(int socketId, const std::string& text) override {
        add({'m', socketId, text});
        return text.rfind("session", 0) == 0;
    }
    void onClose(int socketId) override { add({'c', socketId, {}}); }

    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<Event> of(char kind) {
        std::vector<Event> out;
        for (auto& e : events()) {
            if (e.kind == kind) {
                out.push_back(e);
            }
        }
        return out;
    }
    /// Waits until `count` events of `kind` have been recorded.
    bool waitFor(char kind, size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, timeout, [&] {
            size_t n = 0;
            for (auto& e : events_) {
                n += e.kind == kind ? 1 : 0;
            }
            return n >= count;
        });
    }

private:
    void add(Event event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        cond_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Event> events_;
};

/// A store that reads `path` only.
inline std::shared_ptr<quarn::ICertKeyStore> storeOf(const std::string& path) {
    return std::make_shared<quarn::CertKeyStore>(std::vector<std::string>{path});
}

/// A TLS server over `identity` with the given keep-alive and idle time-out.
inline std::unique_ptr<quarn::WebsocketServerTls> makeServer(
    const TestIdentity& identity, uint32_t keepAliveIntervalMs = quarn::WebsocketServer::kDefaultKeepAliveIntervalMs,
    uint32_t keepAliveLimit = quarn::WebsocketServer::kDefaultKeepAliveLimit,
    uint32_t idleTimeoutMs = quarn::WebsocketServer::kDefaultIdleTimeoutMs) {
    return std::make_unique<quarn::WebsocketServerTls>(identity.recipientFile, keepAliveIntervalMs, keepAliveLimit,
                                                       storeOf(identity.certificate), idleTimeoutMs);
}

/// True when a TCP connect to the IPv4 loopback `port` is refused: nothing
/// listens there.
inline bool connectRefused(uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::error_code ec;
    socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    return ec == asio::error::connection_refused;
}

/// A TLS websocket peer written by hand: it completes both handshakes with
/// a small receive buffer and then writes and reads raw bytes only when
/// told, so that it can stop reading or send frames no library would.
/// Blocking; one thread.
class RawTlsPeer {
public:
    /// Only opens its socket: the descriptors it needs are taken here.
    RawTlsPeer() : context_(asio::ssl::context::tls_client), stream_(io_, context_) {
        context_.set_verify_mode(asio::ssl::verify_none);
        auto& socket = stream_.lowest_layer();
        socket.open(asio::ip::tcp::v4());
        socket.set_option(asio::socket_base::receive_buffer_size(4096));
    }
    /// Connects and completes both handshakes; throws on failure.
    explicit RawTlsPeer(uint16_t port) : RawTlsPeer() { connect(port); }

    /// Connects and completes both handshakes; throws on failure.
    void connect(uint16_t port) {
        connectTcp(port);
        handshake();
    }
    /// Only the TCP connection: it may wait in the server's backlog.
    void connectTcp(uint16_t port) {
        stream_.lowest_layer().connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }
    /// The TLS and websocket handshakes after `connectTcp`; throws on failure.
    void handshake() {
        stream_.handshake(asio::ssl::stream_base::client);
        const std::string request =
            "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        asio::write(stream_, asio::buffer(request));
        asio::streambuf response;
        asio::read_until(stream_, response, "\r\n\r\n");
        std::string head(asio::buffers_begin(response.data()), asio::buffers_end(response.data()));
        upgraded_ = head.rfind("HTTP/1.1 101", 0) == 0;
    }
    bool upgraded() const { return upgraded_; }
    /// Closes the connection at once (no close handshakes).
    void close() {
        asio::error_code ignored;
        stream_.lowest_layer().close(ignored);
    }

    void write(const std::string& bytes) { asio::write(stream_, asio::buffer(bytes)); }
    /// Exactly `count` bytes.
    std::string read(size_t count) {
        std::string bytes(count, '\0');
        asio::read(stream_, asio::buffer(bytes));
        return bytes;
    }

private:
    asio::io_context io_;
    asio::ssl::context context_;
    asio::ssl::stream<asio::ip::tcp::socket> stream_;
    bool upgraded_ = false;
};

}  // namespace testsupport
