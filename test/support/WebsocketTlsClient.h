// Test helper: app-side TLS websocket connections to the daemon's server.
//
// One client endpoint runs its event loop on its own thread; every operation
// is posted to that thread, so the test thread never touches the library's
// objects. Each connection records what happens to it (open, messages,
// pongs, close code and reason) and the test waits on those records with a
// time-out. The server certificate is checked against a CA file and the
// name "localhost".
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#endif
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace testsupport {

class WebsocketTlsClient {
public:
    using Endpoint = websocketpp::client<websocketpp::config::asio_tls_client>;

    /// What one connection went through; read through the waits below.
    class Connection {
    public:
        // True only between the open and close events; a failed connect never sets opened_.
        bool isOpen() {
            std::lock_guard<std::mutex> lock(mutex_);
            return opened_ && !closed_;
        }
        bool failed() {
            std::lock_guard<std::mutex> lock(mutex_);
            return failed_;
        }
        int closeCode() {
            std::lock_guard<std::mutex> lock(mutex_);
            return closeCode_;
        }
        std::string closeReason() {
            std::lock_guard<std::mutex> lock(mutex_);
            return closeReason_;
        }
        /// Waits until the connection has opened or failed; true when open.
        bool waitOpenOrFailed(std::chrono::milliseconds timeout) {
            std::unique_lock<std::mutex> lock(mutex_);
            // closed_ is part of the predicate so the wait also ends on a close; the result is
            // then false.
            cond_.wait_for(lock, timeout, [this] { return opened_ || failed_ || closed_; });
            return opened_ && !closed_;
        }
        /// The next text received, or nothing after `timeout`.
        std::optional<std::string> nextMessage(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
            std::unique_lock<std::mutex> lock(mutex_);
            // wait_for with a predicate returns that predicate's value, so false means the timeout
            // passed with the queue still empty. Messages are taken in the order they arrived.
            if (!cond_.wait_for(lock, timeout, [this] { return !messages_.empty(); })) {
                return std::nullopt;
            }
            std::string text = std::move(messages_.front());
            messages_.pop_front();
            return text;
        }
        /// True when nothing has been received (without waiting).
        bool noMessage() {
            std::lock_guard<std::mutex> lock(mutex_);
            return messages_.empty();
        }
        bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
            std::unique_lock<std::mutex> lock(mutex_);
            // A connection that failed and never opened counts as closed, so this wait does not
            // run into its timeout.
            return cond_.wait_for(lock, timeout, [this] { return closed_ || failed_; });
        }
        bool waitPongs(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
            std::unique_lock<std::mutex> lock(mutex_);
            return cond_.wait_for(lock, timeout, [&] { return pongs_ >= count; });
        }

    private:
        friend class WebsocketTlsClient;
        // Applies a change under the mutex and then wakes every waiter. The handlers on the
        // websocket thread write state only through this, so the waits above see whole updates.
        template <typename Change>
        void update(Change&& change) {
            std::lock_guard<std::mutex> lock(mutex_);
            change();
            cond_.notify_all();
        }

        std::mutex mutex_;
        std::condition_variable cond_;
        // Set on the websocket thread before connecting and read only by lambdas posted to that
        // same thread, so it is accessed without the mutex.
        websocketpp::connection_hdl handle_;  // websocket thread only
        bool opened_ = false;
        bool failed_ = false;
        bool closed_ = false;
        // The code the remote side sent when closing; it stays 0 until the close handler runs.
        int closeCode_ = 0;
        std::string closeReason_;
        int pongs_ = 0;
        std::deque<std::string> messages_;
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    explicit WebsocketTlsClient(std::string caFile) : caFile_(std::move(caFile)) {
        // Turns off all library access and error logging so it does not clutter test output.
        endpoint_.clear_access_channels(websocketpp::log::alevel::all);
        endpoint_.clear_error_channels(websocketpp::log::elevel::all);
        endpoint_.init_asio();
        // Keeps run() from returning while there are no connections, so the thread survives
        // between tests' connections.
        endpoint_.start_perpetual();
        // A new TLS context for each connection: the peer must present a certificate chaining to
        // caFile_ that is valid for the name localhost.
        endpoint_.set_tls_init_handler([this](websocketpp::connection_hdl) {
            auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
            context->set_verify_mode(asio::ssl::verify_peer);
            context->load_verify_file(caFile_);
            context->set_verify_callback(asio::ssl::host_name_verification("localhost"));
            return context;
        });
        // Turns off Nagle on the raw socket so small frames go out at once; a failure to set the
        // option is ignored.
        endpoint_.set_tcp_pre_init_handler([this](websocketpp::connection_hdl handle) {
            websocketpp::lib::error_code ec;
            auto con = endpoint_.get_con_from_hdl(handle, ec);
            if (!ec) {
                asio::error_code option_ec;
                con->get_raw_socket().set_option(asio::ip::tcp::no_delay(true), option_ec);
            }
        });
        // Started last, after every handler is set; members are built in declaration order, so
        // caFile_ and endpoint_ exist before the thread uses them.
        thread_ = std::thread([this] { endpoint_.run(); });
    }
    ~WebsocketTlsClient() {
        // stop_perpetual lets run() end, and stop is posted so it runs on the loop thread; join
        // then waits for the thread, and any posted work that touches this object, to finish.
        endpoint_.stop_perpetual();
        asio::post(endpoint_.get_io_service(), [this] { endpoint_.stop(); });
        thread_.join();
    }
    WebsocketTlsClient(const WebsocketTlsClient&) = delete;
    WebsocketTlsClient& operator=(const WebsocketTlsClient&) = delete;

    /// Starts a connection to wss://localhost:{port}/ and waits until it has
    /// opened or failed (see `Connection::isOpen`).
    ConnectionPtr connect(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto connection = std::make_shared<Connection>();
        const std::string uri = "wss://localhost:" + std::to_string(port) + "/";
        // The lambda holds a shared_ptr to the Connection, so it stays alive until the lambda has
        // run even if the caller drops it.
        asio::post(endpoint_.get_io_service(), [this, connection, uri] {
            websocketpp::lib::error_code ec;
            auto con = endpoint_.get_connection(uri, ec);
            if (ec) {
                // A URI the library rejects is recorded as a failure, so waitOpenOrFailed returns
                // at once instead of waiting for its timeout.
                connection->update([&] { connection->failed_ = true; });
                return;
            }
            // Handlers hold only a weak_ptr, so the library connection does not keep the record
            // alive; after the test drops it, later events are ignored.
            std::weak_ptr<Connection> weak = connection;
            con->set_open_handler([weak](websocketpp::connection_hdl) {
                if (auto c = weak.lock()) {
                    c->update([&] { c->opened_ = true; });
                }
            });
            con->set_fail_handler([weak](websocketpp::connection_hdl) {
                if (auto c = weak.lock()) {
                    c->update([&] { c->failed_ = true; });
                }
            });
            con->set_message_handler([weak](websocketpp::connection_hdl, Endpoint::message_ptr message) {
                if (auto c = weak.lock()) {
                    c->update([&] { c->messages_.push_back(message->get_payload()); });
                }
            });
            con->set_pong_handler([weak](websocketpp::connection_hdl, std::string) {
                if (auto c = weak.lock()) {
                    c->update([&] { ++c->pongs_; });
                }
            });
            // Reads the remote close code and reason from the library connection. If the handle
            // lookup fails, nothing is recorded, and waitClosed waits until its timeout.
            con->set_close_handler([this, weak](websocketpp::connection_hdl handle) {
                auto c = weak.lock();
                websocketpp::lib::error_code get_ec;
                auto closed = endpoint_.get_con_from_hdl(handle, get_ec);
                if (c && !get_ec) {
                    c->update([&] {
                        c->closed_ = true;
                        c->closeCode_ = closed->get_remote_close_code();
                        c->closeReason_ = closed->get_remote_close_reason();
                    });
                }
            });
            // Stored before connect, and send, ping and close are posted after this lambda, so the
            // handle is always set when they run.
            connection->handle_ = con->get_handle();
            endpoint_.connect(con);
        });
        // The wait's result is not needed here; callers check isOpen() or failed() on the returned
        // connection.
        connection->waitOpenOrFailed(timeout);
        return connection;
    }

    // Runs on the websocket thread; errors such as sending on a closed connection are ignored.
    void send(const ConnectionPtr& connection, std::string text) {
        asio::post(endpoint_.get_io_service(), [this, connection, text = std::move(text)] {
            websocketpp::lib::error_code ec;
            endpoint_.send(connection->handle_, text, websocketpp::frame::opcode::text, ec);
        });
    }
    // Sends a ping with an empty payload; each pong that comes back raises pongs_ for waitPongs.
    void ping(const ConnectionPtr& connection) {
        asio::post(endpoint_.get_io_service(), [this, connection] {
            websocketpp::lib::error_code ec;
            endpoint_.ping(connection->handle_, "", ec);
        });
    }
    // 1000 is the websocket code for a normal closure.
    void close(const ConnectionPtr& connection, uint16_t code = 1000, std::string reason = "") {
        asio::post(endpoint_.get_io_service(), [this, connection, code, reason = std::move(reason)] {
            websocketpp::lib::error_code ec;
            endpoint_.close(connection->handle_, code, reason, ec);
        });
    }

private:
    std::string caFile_;
    Endpoint endpoint_;
    std::thread thread_;
};

}  // namespace testsupport
