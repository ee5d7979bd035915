// Synchronous HTTP(S) requests over libcurl with keep-alive sessions, status
// classes for transport failures and a caller-defined retry rule.
//
// Threads:
//  - `globalInit` and `globalCleanup` are called by the application's main
//    thread: `globalInit` once before any request, `globalCleanup` once after
//    the last one, while no other thread uses libcurl.
//  - `globalCloseAllKeepalive` and `setKeepaliveLimits` may be called from
//    any thread at any time.
//
// Keep-alive pool: a session that ends a request is kept idle for reuse by
// the next request to the same server. Whenever the pool is used (a request
// opens or closes a session) the idle sessions over its bounds are closed:
// those idle for longer than `HttpKeepaliveLimits::maxIdleTime`, then the
// least recently used past `HttpKeepaliveLimits::maxIdleSessions`. Their
// handles are freed after the list lock has been let go.
//  - One `HttpClient` serves one thread at a time: its owner calls the
//    constructor, the setters, `request` and `request_` and destroys it.
//    `cancel` may be called from any thread while the owner runs a request.
//  - `HttpClient::escape` and `HttpClient::encodeForm` may be called from any
//    thread.
//
// Lock order: the keep-alive list mutex before a session's mutex; a client's
// mutex before a session's mutex. The progress callback takes only the
// session mutex.
//
// Failures are never thrown: every request ends with an `HttpResponse` whose
// status is an HTTP code or one of the status classes below.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quarn {

// (Not GET/POST/PUT/DELETE: <arpa/nameser.h> defines DELETE as a macro.)
enum HttpMethod : int {
    kHttpGet = 0,
    kHttpPost = 1,
    kHttpPut = 2,
    kHttpDelete = 3,
};

/// Status values of `HttpResponse::status` that are not HTTP codes.
enum HttpStatusClass : int {
    kHttpStatusNoSession = 1,        ///< the client had no session for the request
    kHttpStatusTlsFailure = 10,      ///< TLS handshake or certificate set-up failed
    kHttpStatusTimeout = 11,         ///< a time-out or the low-speed limit (see `HttpLimits`) ended the transfer
    kHttpStatusAborted = 20,         ///< cancelled or closed during the transfer
    kHttpStatusOtherFailure = 99,    ///< any other transport failure (peer verification and body cap included)
    kHttpStatusInvalidMethod = 400,  ///< the request's method is none of GET, POST, PUT, DELETE
};

/// The retry waits used throughout the daemon: before the 2nd, 3rd and 4th attempt.
inline const std::vector<int> kRetryIntervalsMs{500, 1000, 2000};

/// Limits of every transfer, beside the total time-out of
/// `HttpClient::setTimeout`. Plain record.
struct HttpLimits {
    /// Longest time to connect, TLS handshake included; then status 11.
    std::chrono::milliseconds connectTimeout{10000};
    /// A transfer that moves fewer than `lowSpeedBytesPerSecond` bytes a
    /// second for `lowSpeedTime` ends with status 11.
    long lowSpeedBytesPerSecond = 1;
    std::chrono::seconds lowSpeedTime{30};
    /// Largest response body; a longer one ends the transfer with status 99.
    size_t maxBodyBytes = 16 * 1024 * 1024;
};

/// Bounds of the process-wide pool of idle keep-alive sessions. Plain record.
struct HttpKeepaliveLimits {
    /// Most idle sessions kept; past it the least recently used is closed.
    size_t maxIdleSessions = 8;
    /// A session idle for longer is closed when the pool is next used (no
    /// timer wakes for it).
    std::chrono::milliseconds maxIdleTime{60000};
};

/// One request. Plain record, copied by value into tasks.
struct HttpRequest {
    HttpRequest() = default;
    /// Moves the containers in and works out `serverKey` from `url`.
    HttpRequest(int method, std::string url, std::map<std::string, std::string> queryParams = {},
                std::vector<std::string> headers = {}, std::string body = {});

    int method = kHttpGet;
    /// Scheme, host and path, without query string.
    std::string url;
    /// Host and port of `url`; the key of the keep-alive sessions.
    std::string serverKey;
    /// Appended as the query string in ascending key order, each key and value
    /// percent-encoded.
    std::map<std::string, std::string> queryParams;
    /// Complete header lines ("Name: value").
    std::vector<std::string> headers;
    /// Empty means no body.
    std::string body;
    /// Returns true when a response with this status is to be repeated; null
    /// means never.
    bool (*retryPredicate)(int status) = nullptr;
    /// Waits before each repetition, in milliseconds (0 or less: at once).
    std::vector<int> retryIntervalsMs;
};

struct HttpResponse {
    /// The HTTP status code, or a `HttpStatusClass` value.
    int status = 0;
    /// Received header lines containing a colon, each with its line end.
    std::vector<std::string> headers;
    std::vector<char> body;
    /// The request's `url` (without query string).
    std::string url;
};

class HttpClient {
public:
    struct Session;

    /// Global libcurl set-up; a non-empty `caPath` (directory or bundle file)
    /// replaces the default "/etc/ssl/certs". Logs "certification path: {}".
    static void globalInit(const std::string& caPath);
    /// Global libcurl clean-up, after the last request of the process.
    static void globalCleanup();
    /// Destroys every idle keep-alive session and marks the active ones
    /// CLOSING: their transfers abort (status 20) and their clients destroy
    /// them when the request ends. The list is empty afterwards.
    static void globalCloseAllKeepalive();
    /// Bounds of the keep-alive pool, in effect from the next use of the
    /// pool; the defaults of `HttpKeepaliveLimits` until called.
    static void setKeepaliveLimits(const HttpKeepaliveLimits& limits);

    /// `text` percent-encoded (every byte but A-Z a-z 0-9 - . _ ~).
    static std::string escape(const std::string& text);
    /// "k1=v1&k2=v2..." in ascending key order, each key and value
    /// percent-encoded; the query string of a request and the form body of
    /// an application/x-www-form-urlencoded request.
    static std::string encodeForm(const std::map<std::string, std::string>& fields);

    /// With `keepAlive` the client reuses idle sessions to the same server
    /// and leaves its own sessions for reuse.
    explicit HttpClient(bool keepAlive);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    /// Total transfer time-out in seconds (0: none), for sessions created later.
    void setTimeout(int seconds) noexcept;
    /// Transfer limits for the requests made later; the defaults of
    /// `HttpLimits` until called. The total time-out stays as set.
    void setLimits(const HttpLimits& limits) noexcept;
    void setUserAgent(const std::string& userAgent);
    /// Peer and host verification, for sessions created later. Sessions are
    /// reused only by clients with the same setting.
    void setVerifyPeer(bool verifyPeer) noexcept;

    /// One request with the request's retry rule; the response stays valid
    /// until the next request of this client.
    const HttpResponse& request(const HttpRequest& request);
    /// One attempt, without retries.
    const HttpResponse& request_(const HttpRequest& request);

    /// Aborts the request in progress: its session becomes CANCELING, the
    /// transfer ends with status 20 and no further retry is made. Called while
    /// no request runs, it aborts this client's next request the same way.
    /// Any thread.
    void cancel();

private:
    std::shared_ptr<Session> openSession(const std::string& serverKey);
    void closeSession(const std::shared_ptr<Session>& session);
    bool curlCreate(Session& session);
    void curlSetUrl(Session& session, const HttpRequest& request);
    void curlSetHeaders(Session& session, const HttpRequest& request);
    void curlSetBody(Session& session, const HttpRequest& request);
    int curlPerform(Session& session);
    int curlPerformGet(Session& session);
    int curlPerformPost(Session& session);
    int curlPerformPut(Session& session);
    int curlPerformDelete(Session& session);
    void curlSetCommon(Session& session, const char* method);
    bool curlReuse(Session& session);
    static void destroySession(Session& session);
    /// Takes the idle sessions over the pool's bounds out of the list; list
    /// lock held, no session lock.
    static std::vector<std::shared_ptr<Session>> takeSurplusIdle();
    /// Frees the handles of sessions taken out of the list; no lock held.
    static void closeIdle(const std::vector<std::shared_ptr<Session>>& sessions);
    /// Waits `ms` milliseconds unless the client is cancelled meanwhile;
    /// false when cancelled.
    bool waitBeforeRetry(int ms);

    int timeout_ = 0;
    HttpLimits limits_;
    std::string userAgent_;
    const bool keepAlive_;
    std::shared_ptr<Session> session_;
    std::mutex mutex_;                   // guards session_ and cancelRequested_
    std::condition_variable cancelled_;  // wakes a retry wait on cancel
    bool cancelRequested_ = false;
    HttpResponse response_;
    bool verifyPeer_ = true;
};

}  // namespace quarn
