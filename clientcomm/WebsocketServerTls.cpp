/*
 * Runs the app link's websocket server over TLS on the websocket library's asio TLS endpoint, and
 * routes each library callback through handlerEdge into the base class's onOpen, onMessage,
 * onClose and onPing or into this class's onTlsInit and onFail. start loads the encrypted
 * certificate material once. After that, every connection's TLS set-up decrypts that material with
 * the recipient file, read afresh by readRecipientPem, and builds a new context from it. Accepting
 * is a loop: acceptNext builds the waiting connection and accepts into it, onAccepted starts it
 * and calls acceptNext again, and failures go to pauseAccepting, whose timer backs off before
 * resumeAccepting. setUpOutOfDescriptors_ carries an out-of-descriptors finding from onTlsInit
 * back to acceptNext within one get_connection call.
 */
#include "clientcomm/WebsocketServerTls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <utility>

#include "framework/log/Log.h"
#include "util/posix/UniqueFd.h"

namespace quarn {

namespace {

// Log prefixes, plus the PEM markers that dhParametersBlock searches for.
constexpr const char* kTlsInitError = "[WebsocketServerTls onTlsInit Error] ";
constexpr const char* kHandlerError = "[WebsocketServer Handler Error] ";
constexpr const char* kAcceptError = "[WebsocketServerTls Accept Error] ";
constexpr const char* kDhBegin = "-----BEGIN DH PARAMETERS-----";
constexpr const char* kDhEnd = "-----END DH PARAMETERS-----";

// The workarounds of OpenSSL's SSL_OP_ALL, no SSLv3; the strict profile also
// refuses TLS 1.0 and 1.1.
constexpr uint64_t kCompatibleOptions = SSL_OP_CRYPTOPRO_TLSEXT_BUG | SSL_OP_NO_SSLv3 |
                                        SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS | SSL_OP_SAFARI_ECDHE_ECDSA_BUG |
                                        SSL_OP_TLSEXT_PADDING;
// The same workarounds as the compatible profile, with TLS 1.0 and 1.1 also turned off, which
// leaves TLS 1.2 and 1.3.
constexpr uint64_t kStrictOptions = kCompatibleOptions | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1;
// Pins the combined bits, so the build fails if the OpenSSL headers give these flags other values.
static_assert(kStrictOptions == 0x96000850u);
static_assert(kCompatibleOptions == 0x82000850u);

// The transport errors after which a failed connection is closed.
constexpr int kErrorOperationAborted = 5;
// onFail compares these against get_ec().value() alone.
constexpr int kErrorTlsShortRead = 8;

/// No pass phrase: an encrypted key is refused instead of prompting.
int noPassphrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*userdata*/) {
    // OpenSSL takes the return value as the pass phrase length, so zero makes the read of an
    // encrypted key fail.
    return 0;
}

/// Ends the TLS session with our close_notify alone. The websocket close
/// handshake has already ended the exchange; waiting for the app's
/// close_notify would hold the connection until the shutdown time-out,
/// because the library's pending frame read takes that alert away from the
/// shutdown.
void closeNotifyEndsTheSession(const SSL* ssl, int where, int value) {
    // For an alert, the info callback's value holds the level in the high byte and the description
    // in the low byte, so only our own outgoing warning-level close_notify matches. Marking the
    // peer's shutdown as received lets SSL_shutdown finish after sending.
    if ((where & SSL_CB_WRITE_ALERT) != 0 && value == ((SSL3_AL_WARNING << 8) | SSL_AD_CLOSE_NOTIFY)) {
        // The info callback receives a const SSL, but SSL_set_shutdown needs a mutable one.
        SSL* session = const_cast<SSL*>(ssl);
        SSL_set_shutdown(session, SSL_get_shutdown(session) | SSL_RECEIVED_SHUTDOWN);
    }
}

/// A read-only memory BIO over `text`, or null when it is too long.
ssl::UniqueBio memoryBio(const char* data, std::size_t length) {
    // BIO_new_mem_buf takes an int length. A null BIO makes the caller's PEM or S/MIME parse fail
    // and be logged.
    if (length > static_cast<std::size_t>(INT_MAX)) {
        return nullptr;
    }
    return ssl::UniqueBio(BIO_new_mem_buf(data, static_cast<int>(length)));
}

/// The text of an accept or listen failure. System errors are read with
/// strerror, without a call on their category object: out of descriptors,
/// checked builds cannot verify a call into the C++ library's objects.
std::string failureText(const std::error_code& ec) {
    // Error categories are singletons, so comparing their addresses identifies them.
    const std::error_category* category = &ec.category();
    if (category == &std::system_category() || category == &std::generic_category()) {
        // For these two categories the value is an errno number, which strerror turns into text.
        return std::strerror(ec.value());
    }
    return ec.message();
}

/// Runs a handler body on the websocket thread; nothing escapes into the
/// websocket library.
template <typename Body>
void handlerEdge(const char* handler, Body&& body) noexcept {
    // Both catch clauses stop an exception from leaving this noexcept function, which would call
    // std::terminate. The logged handler name shows which callback threw.
    try {
        body();
    } catch (const std::exception& e) {
        QLOG_ERROR("{}{}: {}", kHandlerError, handler, e.what());
    } catch (...) {
        QLOG_ERROR("{}{}", kHandlerError, handler);
    }
}

}  // namespace

// A function-local static is built once, on the first call, and lives for the rest of the program,
// so the reference stays valid. The list keeps only ECDHE and DHE suites and excludes anonymous,
// null, export, DES, RC4, 3DES, MD5 and PSK suites.
const std::string& WebsocketServerTls::strictCipherList() {
    static const std::string list =
        "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
        "ECDHE-ECDSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:DHE-DSS-AES128-GCM-SHA256:"
        "kEDH+AESGCM:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:"
        "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA384:"
        "ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES256-SHA:DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:"
        "DHE-DSS-AES128-SHA256:DHE-RSA-AES256-SHA256:DHE-DSS-AES256-SHA:DHE-RSA-AES256-SHA:!aNULL:"
        "!eNULL:!EXPORT:!DES:!RC4:!3DES:!MD5:!PSK";
    return list;
}

// Adds plain-RSA AES suites, CAMELLIA and DES-CBC3-SHA after the forward-secret suites. It also
// excludes anonymous ECDH and the named EDH and KRB5 triple-DES suites.
const std::string& WebsocketServerTls::compatibleCipherList() {
    static const std::string list =
        "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
        "ECDHE-ECDSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:DHE-DSS-AES128-GCM-SHA256:"
        "kEDH+AESGCM:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA:"
        "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA384:"
        "ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES256-SHA:DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:"
        "DHE-DSS-AES128-SHA256:DHE-RSA-AES256-SHA256:DHE-DSS-AES256-SHA:DHE-RSA-AES256-SHA:"
        "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:AES256-SHA256:AES128-SHA:AES256-SHA:AES:"
        "CAMELLIA:DES-CBC3-SHA:!aNULL:!eNULL:!EXPORT:!DES:!RC4:!MD5:!PSK:!aECDH:"
        "!EDH-DSS-DES-CBC3-SHA:!EDH-RSA-DES-CBC3-SHA:!KRB5-DES-CBC3-SHA";
    return list;
}

// The endpoint exists before any handler is set. Its message, body and backlog limits are applied
// here, before start opens it.
WebsocketServerTls::WebsocketServerTls(std::string recipientKeyPath, uint32_t keepAliveIntervalMs,
                                       uint32_t keepAliveLimit, std::shared_ptr<ICertKeyStore> certKeyStore,
                                       uint32_t idleTimeoutMs)
    : WebsocketServer(keepAliveIntervalMs, keepAliveLimit, idleTimeoutMs),
      endpoint_(std::make_unique<Endpoint>()),
      certKeyStore_(std::move(certKeyStore)),
      strictCipherList_(strictCipherList()),
      compatibleCipherList_(compatibleCipherList()),
      recipientKeyPath_(std::move(recipientKeyPath)) {
    endpoint_->set_max_message_size(kMaxMessageSize);
    endpoint_->set_max_http_body_size(kMaxHttpBodySize);
    endpoint_->set_listen_backlog(kListenBacklog);
}

// Runs stopStep in the destructor body, before any member is destroyed, so the handlers, which
// capture this, are stopped while endpoint_ and acceptTimer_ still exist.
WebsocketServerTls::~WebsocketServerTls() {
    stopStep();
}

// ---- operations ----------------------------------------------------------------

void WebsocketServerTls::start(uint16_t port, int websocketLogLevel) {
    // loaded stays false when there is no store, when load returns false, or when it throws. start
    // then asserts in the log and still goes on to listen.
    bool loaded = false;
    try {
        loaded = certKeyStore_ && certKeyStore_->load(certMaterial_);
    } catch (const std::exception& e) {
        QLOG_ERROR("[WebsocketServer Start Error] {}", e.what());
    }
    if (!loaded) {
        QLOG_ASSERT("start", "load_result");
    }
    // Every connection gets the strict profile. When onTlsInit throws, context stays null, and
    // acceptNext sees that as a null connection.
    endpoint_->set_tls_init_handler([this](websocketpp::connection_hdl handle) {
        std::shared_ptr<asio::ssl::context> context;
        handlerEdge("tls_init", [&] { context = onTlsInit(TLS_MODE_STRICT, std::move(handle)); });
        return context;
    });
    endpoint_->set_fail_handler(
        [this](websocketpp::connection_hdl handle) { handlerEdge("fail", [&] { onFail(std::move(handle)); }); });
    // Both handlers are set before startStep, because the first waiting connection, and with it
    // the first TLS set-up, can be built during start.
    startStep(port, websocketLogLevel);
}

// These public operations forward to the base class's step methods.
void WebsocketServerTls::stop() {
    stopStep();
}

void WebsocketServerTls::sendPacket(int socketId, const std::string& text) {
    sendPacketStep(socketId, text);
}

void WebsocketServerTls::closeSocket(int socketId) {
    closeSocketStep(socketId);
}

std::string WebsocketServerTls::connectedClients() {
    return connectedClientsStep();
}

// ---- endpoint primitives -------------------------------------------------------

uint16_t WebsocketServerTls::openEndpoint(uint16_t port, int websocketLogLevel) {
    using alevel = websocketpp::log::alevel;
    // Clears all access channels, then enables them by level. For example, level 2 gives core plus
    // control, and 0 or any value outside 1 to 3 leaves access logging off.
    endpoint_->clear_access_channels(alevel::all);
    switch (websocketLogLevel) {
        case 1:
            endpoint_->set_access_channels(alevel::access_core);
            break;
        case 2:
            endpoint_->set_access_channels(alevel::access_core | alevel::control);
            break;
        case 3:
            endpoint_->set_access_channels(alevel::all);
            break;
        default:
            break;
    }
    // init_asio must come before listen and before get_io_service is used for the timer below.
    endpoint_->init_asio();
    endpoint_->set_open_handler([this](websocketpp::connection_hdl handle) {
        handlerEdge("open", [&] {
            std::string address;
            websocketpp::lib::error_code ec;
            // When the handle no longer resolves or remote_endpoint fails, address stays empty,
            // and onOpen is still called with "".
            auto connection = endpoint_->get_con_from_hdl(handle, ec);
            if (!ec) {
                asio::error_code peer_ec;
                auto peer = connection->get_raw_socket().remote_endpoint(peer_ec);
                if (!peer_ec) {
                    address = peer.address().to_string();
                }
            }
            onOpen(handle, std::move(address));
        });
    });
    endpoint_->set_message_handler([this](websocketpp::connection_hdl handle, Endpoint::message_ptr message) {
        handlerEdge("message", [&] { onMessage(handle, message->get_payload()); });
    });
    endpoint_->set_close_handler(
        [this](websocketpp::connection_hdl handle) { handlerEdge("close", [&] { onClose(handle); }); });
    // answer starts as true, so a ping still gets its pong when onPing throws.
    endpoint_->set_ping_handler([this](websocketpp::connection_hdl handle, std::string /*payload*/) {
        bool answer = true;
        handlerEdge("ping", [&] { answer = onPing(handle); });
        return answer;
    });
    // Replies and notifications are small writes that follow each other:
    // they go out at once instead of waiting for the app's delayed ACK.
    endpoint_->set_tcp_pre_init_handler([this](websocketpp::connection_hdl handle) {
        handlerEdge("tcp_init", [&] {
            websocketpp::lib::error_code ec;
            auto connection = endpoint_->get_con_from_hdl(handle, ec);
            if (!ec) {
                asio::error_code option_ec;
                // An error setting the option is ignored; the connection goes on without no-delay.
                connection->get_raw_socket().set_option(asio::ip::tcp::no_delay(true), option_ec);
            }
        });
    });
    // Lets a restarted server bind the port again while old connections are still in TIME_WAIT.
    endpoint_->set_reuse_addr(true);
    endpoint_->listen(asio::ip::tcp::v6(), port);
    asio::error_code ec;
    auto local = endpoint_->get_local_endpoint(ec);
    // With port 0 the system picks the port, and this returns the port it picked. If the local
    // endpoint cannot be read, the requested port is returned instead.
    const uint16_t listening = ec ? port : local.port();
    // The timer shares the endpoint's io_service, so its wait completes on the websocket thread.
    // It is created before acceptNext because pauseAccepting uses it.
    acceptTimer_ = std::make_unique<asio::steady_timer>(endpoint_->get_io_service());
    acceptNext();
    return listening;
}

// ---- accept loop -------------------------------------------------------------------

void WebsocketServerTls::acceptNext() {
    // Once stopping, no new accept is issued and the loop ends.
    if (stopping()) {
        return;
    }
    // Cleared before get_connection because onTlsInit sets it during that call. The check below
    // therefore describes only this connection.
    setUpOutOfDescriptors_ = false;
    const Endpoint::connection_ptr connection = endpoint_->get_connection();
    if (!connection) {
        // Its TLS set-up made no context at all (logged by the library).
        pauseAccepting(std::make_error_code(std::errc::not_enough_memory));
        return;
    }
    if (setUpOutOfDescriptors_) {
        // Its context has no key: the app would fail its handshake. Never
        // started, the connection goes with its last owner.
        pauseAccepting(std::make_error_code(std::errc::too_many_files_open));
        return;
    }
    websocketpp::lib::error_code ec;
    // The handler captures connection, which keeps it alive until the accept completes.
    endpoint_->async_accept(
        connection,
        [this, connection](const websocketpp::lib::error_code& accepted) {
            handlerEdge("accept", [&] { onAccepted(connection, accepted); });
        },
        ec);
    // An immediate failure, such as an endpoint that is not listening, is handled like a failed
    // accept.
    if (ec) {
        pauseAccepting(ec);
    }
}

void WebsocketServerTls::onAccepted(const Endpoint::connection_ptr& connection,
                                    const websocketpp::lib::error_code& ec) {
    if (ec) {
        // Never started: the connection goes with this handler.
        if (!stopping()) {  // at stop the listener's close cancels the accept
            pauseAccepting(ec);
        }
        return;
    }
    // The first success after a run of failures restores the first pause and logs the recovery
    // once.
    if (acceptFailing_) {
        acceptFailing_ = false;
        acceptPause_ = std::chrono::milliseconds(kAcceptPauseFirstMs);
        QLOG_INFO("accepting connections again");
    }
    // start is wrapped so that a throw from it cannot skip the next accept.
    handlerEdge("start", [&] { connection->start(); });
    acceptNext();  // whatever became of this one
}

void WebsocketServerTls::pauseAccepting(const std::error_code& ec) {
    // Only the first failure in a row is logged. Later ones just wait again.
    if (!acceptFailing_) {
        acceptFailing_ = true;
        QLOG_ERROR("{}{}: accepting paused", kAcceptError, failureText(ec));
    }
    // The listener stays open: apps that connect meanwhile wait in its
    // backlog, and no other process can take the port.
    acceptTimer_->expires_after(acceptPause_);
    // An error from the wait, such as a cancellation, skips the resume.
    acceptTimer_->async_wait([this](const asio::error_code& waited) {
        if (!waited) {
            handlerEdge("accept pause", [&] { resumeAccepting(); });
        }
    });
    // The wait just set uses the old value, and the doubling applies to the next failure. For
    // example, failures in a row wait 50, 100, 200, 400, 800, then 1000, 1000 ms.
    acceptPause_ = std::min(acceptPause_ * 2, std::chrono::milliseconds(kAcceptPauseMaxMs));
}

// Stopping may have begun during the pause.
void WebsocketServerTls::resumeAccepting() {
    if (stopping()) {
        return;
    }
    acceptNext();
}

// Blocks the calling thread, which becomes the websocket thread, until stop or until no work is
// left.
void WebsocketServerTls::runEventLoop() {
    endpoint_->run();
}

void WebsocketServerTls::stopEventLoop() {
    endpoint_->stop();
}

// Queues work to run on the websocket thread.
void WebsocketServerTls::post(std::function<void()> work) {
    asio::post(endpoint_->get_io_service(), std::move(work));
}

// Calls stop_listening only while listening. The error_code overload keeps a failure from
// throwing.
void WebsocketServerTls::stopListening() {
    if (endpoint_->is_listening()) {
        websocketpp::lib::error_code ec;
        endpoint_->stop_listening(ec);
    }
}

void WebsocketServerTls::closeConnection(const Handle& handle, uint16_t code, const std::string& reason) {
    endpoint_->close(handle, code, reason);
}

// Returns -1 when the handle no longer resolves to a connection.
long long WebsocketServerTls::queuedBytes(const Handle& handle) {
    websocketpp::lib::error_code ec;
    auto connection = endpoint_->get_con_from_hdl(handle, ec);
    if (ec || !connection) {
        return -1;
    }
    return static_cast<long long>(connection->get_buffered_amount());
}

void WebsocketServerTls::sendText(const Handle& handle, const std::string& text) {
    endpoint_->send(handle, text, websocketpp::frame::opcode::text);
}

// ---- TLS -------------------------------------------------------------------------

std::shared_ptr<asio::ssl::context> WebsocketServerTls::onTlsInit(TLS_MODE mode,
                                                                  websocketpp::connection_hdl /*handle*/) {
    // TLS_method allows every protocol version, and the options set below narrow that range.
    SSL_CTX* raw = SSL_CTX_new(TLS_method());
    if (raw == nullptr) {
        QLOG_ERROR("{}{}", kTlsInitError, "SSL_CTX_new failed");
        // Clearing the error queue keeps this failure from showing up in later OpenSSL calls on
        // this thread.
        ERR_clear_error();
        return nullptr;
    }
    // The asio context takes ownership of raw and frees it.
    auto context = std::make_shared<asio::ssl::context>(raw);
    SSL_CTX* native = context->native_handle();
    // Set on the context, so every SSL object made from it gets the callback.
    SSL_CTX_set_info_callback(native, closeNotifyEndsTheSession);
    try {
        SSL_CTX_set_options(native, mode == TLS_MODE_STRICT ? kStrictOptions : kCompatibleOptions);
        bool outOfDescriptors = false;
        // The decrypted PEM is held in SecretText and stays in this scope, so it is gone when the
        // set-up returns.
        const ssl::SecretText pem(decryptMaterial(certMaterial_.data(), certMaterial_.size(), &outOfDescriptors));
        if (outOfDescriptors) {
            // The accept loop drops this connection and reports why.
            setUpOutOfDescriptors_ = true;
            // The context is returned without a certificate or key, and acceptNext drops the
            // connection.
            return context;
        }
        // A single PEM text holds the chain, the key and the optional DH block; each reader picks
        // out its own blocks.
        context->use_certificate_chain(asio::buffer(pem.text()));
        context->use_private_key(asio::buffer(pem.text()), asio::ssl::context::pem);
        const std::string dh = dhParametersBlock(pem.text());
        if (!dh.empty()) {
            context->use_tmp_dh(asio::buffer(dh));
        }
    } catch (const std::exception& e) {
        QLOG_ERROR("{}{}", kTlsInitError, e.what());
        ERR_clear_error();
        // On a throw, the context is returned half configured, so that connection's handshake
        // cannot succeed.
        return context;
    }
    const std::string& ciphers = mode == TLS_MODE_STRICT ? strictCipherList_ : compatibleCipherList_;
    // A failure to set the cipher list is logged, and the context is still returned.
    if (SSL_CTX_set_cipher_list(native, ciphers.c_str()) != 1) {
        QLOG_ERROR("{}{}", kTlsInitError, "setting cipher list failure!");
        ERR_clear_error();
    }
    return context;
}

void WebsocketServerTls::onFail(websocketpp::connection_hdl handle) {
    // Logs the state and error of a connection that failed before opening. Only the two listed
    // error values lead to an explicit close.
    auto connection = endpoint_->get_con_from_hdl(handle);
    const auto state = connection->get_state();
    const websocketpp::lib::error_code ec = connection->get_ec();
    QLOG_ERROR("Connection failed. Session State: {}, Error Code: {}, Message: {}", static_cast<int>(state), ec.value(),
               ec.message());
    if (ec.value() == kErrorOperationAborted || ec.value() == kErrorTlsShortRead) {
        websocketpp::lib::error_code ignored;
        endpoint_->close(handle, kCloseNormal, "Connection failed.", ignored);
    }
}

ssl::SecretText WebsocketServerTls::readRecipientPem(bool* outOfDescriptors) const {
    // Read straight into one buffer of the file's size: no stream buffer and
    // no earlier, smaller copy is left behind unwiped.
    ssl::SecretText pem;
    UniqueFd fd(::open(recipientKeyPath_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    // errno comes from whichever call failed, open or fstat. Running out of descriptors is
    // reported only through the flag, and only when a flag pointer is given; everything else is
    // logged.
    if (!fd || ::fstat(fd.get(), &info) != 0) {
        if (outOfDescriptors != nullptr && (errno == EMFILE || errno == ENFILE)) {
            *outOfDescriptors = true;  // the caller reports it
            return pem;
        }
        QLOG_ERROR("[WebsocketServerTls decrypt]cannot open {}: {}", recipientKeyPath_, std::strerror(errno));
        return pem;
    }
    std::string& text = pem.text();
    // The buffer is sized once from st_size, so reads never reallocate it.
    text.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    // For example, a 1700-byte file whose reads stop at 1200 bytes gets its last 500 bytes wiped
    // and then keeps size 1200.
    OPENSSL_cleanse(text.data() + done, text.size() - done);
    text.resize(done);  // never grows: the buffer stays the one allocated above
    return pem;
}

// Passes no flag pointer, so a shortage of descriptors is logged like any other open failure.
std::string WebsocketServerTls::decrypt(const char* material, std::size_t length) const {
    return decryptMaterial(material, length, nullptr);
}

std::string WebsocketServerTls::decryptMaterial(const char* material, std::size_t length,
                                                bool* outOfDescriptors) const {
    // The guard clears the OpenSSL error queue on every return path.
    struct ErrorQueueGuard {
        ~ErrorQueueGuard() { ERR_clear_error(); }
    } clearErrors;

    ssl::UniquePkey key;
    {
        // The recipient file is read twice, once for the key and once for the certificate. Each
        // copy lives only in its own block.
        const ssl::SecretText pem = readRecipientPem(outOfDescriptors);
        auto bio = memoryBio(pem.text().data(), pem.text().size());
        if (bio) {
            key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
        }
    }
    // Returns before the key failure is logged, because the caller reports the descriptor
    // shortage.
    if (outOfDescriptors != nullptr && *outOfDescriptors) {
        return {};
    }
    if (!key) {
        QLOG_ERROR("[WebsocketServerTls decrypt]PEM_read_bio_PrivateKey failed.");
        return {};
    }
    ssl::UniqueX509 cert;
    {
        const ssl::SecretText pem = readRecipientPem(outOfDescriptors);
        auto bio = memoryBio(pem.text().data(), pem.text().size());
        if (bio) {
            cert.reset(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
        }
    }
    if (outOfDescriptors != nullptr && *outOfDescriptors) {
        return {};
    }
    if (!cert) {
        QLOG_ERROR("[WebsocketServerTls decrypt]PEM_read_bio_X509 failed.");
        return {};
    }
    ssl::UniqueCms cms;
    // A null BIO, for material over INT_MAX bytes, leaves cms null and is logged below.
    if (auto in = memoryBio(material, length)) {
        cms.reset(SMIME_read_CMS(in.get(), nullptr));
    }
    if (!cms) {
        QLOG_ERROR("[WebsocketServerTls decrypt]SMIME_read_CMS failed.");
        return {};
    }
    // Secure memory: the buffer is wiped when it grows and when it is freed.
    ssl::UniqueBio out(BIO_new(BIO_s_secmem()));
    if (!out || CMS_decrypt(cms.get(), key.get(), cert.get(), nullptr, out.get(), 0) != 1) {
        QLOG_ERROR("[WebsocketServerTls decrypt]CMS_decrypt failed.");
        return {};
    }
    char* data = nullptr;
    // BIO_get_mem_data gives the length and a pointer into out's buffer. The string below copies
    // it before out frees that buffer.
    const long size = BIO_get_mem_data(out.get(), &data);
    if (size <= 0 || data == nullptr) {
        return {};
    }
    return std::string(data, static_cast<std::size_t>(size));
}

// For example, with begin found at 100 and end at 400, the result is substr(100, 400 + 27 - 100),
// which runs through the end marker. Only the first of each marker is found.
std::string WebsocketServerTls::dhParametersBlock(const std::string& pem) {
    const auto begin = pem.find(kDhBegin);
    const auto end = pem.find(kDhEnd);
    if (begin == std::string::npos || end == std::string::npos || begin >= end) {
        return {};
    }
    return pem.substr(begin, end + std::strlen(kDhEnd) - begin);
}

}  // namespace quarn
