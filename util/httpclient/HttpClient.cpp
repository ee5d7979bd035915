/*
 * Runs HTTP GET, POST, PUT and DELETE requests through libcurl easy handles held in sessions,
 * which keep-alive clients share through a process-wide list. A request passes through request,
 * request_ and openSession (reuse a matching IDLE session or make one), then curlSetUrl,
 * curlSetHeaders and curlSetBody, then one curlPerform variant, and finally closeSession.
 * closeSession makes the session IDLE or destroys it, then trims the idle surplus. cancel works
 * through the session state, which onProgressNotify reads to abort the transfer. Locks are taken
 * in the order client mutex_, listMutex, session mutex.
 */
#include "util/httpclient/HttpClient.h"

#include <arpa/nameser.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "framework/log/Log.h"
#include "util/json/Json.h"
#include "util/json/Secret.h"

namespace quarn {

namespace {

// ---- RAII wrappers of the C handles -------------------------------------------------------------

struct CurlEasyDeleter {
    void operator()(CURL* curl) const noexcept { curl_easy_cleanup(curl); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// curl_easy_escape returns memory that must be released with curl_free, which this deleter calls.
struct CurlStringDeleter {
    void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// A freshly loaded resolver state for the lifetime of the object.
class ResolverReload {
public:
    // Starts from a zeroed state. A failing res_ninit is recorded rather than thrown, so the
    // destructor closes only a state that res_ninit set up.
    ResolverReload() noexcept {
        std::memset(&state_, 0, sizeof(state_));
        initialised_ = res_ninit(&state_) == 0;
    }
    ~ResolverReload() {
        if (initialised_) {
            res_nclose(&state_);
        }
    }
    ResolverReload(const ResolverReload&) = delete;
    ResolverReload& operator=(const ResolverReload&) = delete;

    bool initialised() const noexcept { return initialised_; }

private:
    struct __res_state state_;
    bool initialised_ = false;
};

// ---- Status conversion ---------------------------------------------------------------------------

constexpr std::array<int, 94> makeConversionTable() {
    // Indexed by libcurl result code. Every code without an entry below maps to
    // kHttpStatusOtherFailure, and code 0, success, maps to 200.
    std::array<int, 94> table{};
    for (auto& entry : table) {
        entry = kHttpStatusOtherFailure;
    }
    table[0] = 200;
    table[28] = kHttpStatusTimeout;
    table[42] = kHttpStatusAborted;
    for (int code : {35, 53, 54, 58, 59, 64, 66, 77, 80, 82, 83, 90, 91}) {
        table[static_cast<size_t>(code)] = kHttpStatusTlsFailure;
    }
    return table;
}

// Built at compile time; its 94 entries cover codes 0 to 93.
constexpr std::array<int, 94> error_code_conversion_table = makeConversionTable();

int convertCurlResult(int code) {
    // A negative or too-large code, for example 94, cannot index the table, so it is logged and
    // reported as kHttpStatusOtherFailure.
    if (code < 0 || static_cast<size_t>(code) >= error_code_conversion_table.size()) {
        QLOG_ASSERT("curlPerform", "curl_ret < error_code_conversion_table.size()");
        return kHttpStatusOtherFailure;
    }
    return error_code_conversion_table[static_cast<size_t>(code)];
}

// ---- Process-wide state --------------------------------------------------------------------------

struct Globals {
    // caMutex guards caPath. listMutex guards keepalive and keepaliveLimits, and the session
    // counter is atomic so it needs no lock.
    std::mutex caMutex;
    std::string caPath = "/etc/ssl/certs";
    std::mutex listMutex;
    // Sessions of keep-alive clients, from creation until they are destroyed, taken as surplus or
    // cleared by globalCloseAllKeepalive.
    std::vector<std::shared_ptr<HttpClient::Session>> keepalive;
    HttpKeepaliveLimits keepaliveLimits;  // under listMutex
    // Pre-incremented by openSession, so the first session id is 1; the id 0 appears only in
    // cancel's log when there is no session.
    std::atomic<uint32_t> sessionCounter{0};
};

Globals& globals() {
    // A function-local static is constructed once on first use, even when several threads call at
    // the same time.
    static Globals instance;
    return instance;
}

// Returns a copy, so the caller can still use it after the lock is released, even if globalInit
// changes the path meanwhile.
std::string currentCaPath() {
    auto& g = globals();
    std::lock_guard<std::mutex> lock(g.caMutex);
    return g.caPath;
}

// ---- libcurl callbacks ---------------------------------------------------------------------------

size_t onReceiveHeader(char* ptr, size_t size, size_t nmemb, void* userdata) {
    const size_t total = size * nmemb;
    try {
        auto* response = static_cast<HttpResponse*>(userdata);
        std::string_view chunk(ptr, total);
        // libcurl hands over one whole header line per call.
        QLOG_DEBUG("[[[onReceiveHeader]]] ptr={}", secret::maskHeaderLine(chunk));
        // Splits at each CR or LF, and every piece keeps its terminator: "Host: x\r\n" yields
        // "Host: x\r" and then "\n".
        size_t start = 0;
        for (size_t i = 0; i < chunk.size(); ++i) {
            if (chunk[i] == '\r' || chunk[i] == '\n') {
                std::string_view line = chunk.substr(start, i + 1 - start);
                // Only pieces with a colon are stored. The status line, the blank line ending the
                // headers and the lone "\n" after each "\r" are dropped.
                if (line.find(':') != std::string_view::npos) {
                    response->headers.emplace_back(line);
                }
                start = i + 1;
            }
        }
        // Returning the full size accepts the header; any other value makes libcurl end the
        // transfer.
        return total;
    } catch (...) {
        return 0;  // ends the transfer with a write error
    }
}

// Where the body of one transfer goes, and how much of it is taken.
struct BodyReceiver {
    // Points at the client's response_; the receiver lives on curlPerform's stack for the duration
    // of its curl_easy_perform calls only.
    HttpResponse* response;
    size_t maxBytes;
};

// Appends the chunk. The body is logged once, whole, after the transfer: a
// chunk may end inside a secret value.
size_t onReceiveBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
    const size_t total = size * nmemb;
    try {
        auto* receiver = static_cast<BodyReceiver*>(userdata);
        std::vector<char>& body = receiver->response->body;
        // Compares against the room left, so the subtraction cannot wrap. With maxBytes 1000 and
        // 900 bytes held, a 200-byte chunk exceeds the 100 left and is refused.
        if (total > receiver->maxBytes - std::min(body.size(), receiver->maxBytes)) {
            QLOG_ERROR("response body over {} bytes: transfer ended", receiver->maxBytes);
            return 0;  // ends the transfer with a write error
        }
        body.insert(body.end(), ptr, ptr + total);
        return total;
    } catch (...) {
        return 0;
    }
}

// Declared before Session is defined and defined after it, because it reads the session's state.
int onProgressNotify(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

// The CURLcode returned by each curl_easy_setopt is ignored.
template <typename T>
void setOpt(CURL* curl, CURLoption option, T value) {
    (void)curl_easy_setopt(curl, option, value);
}

// A non-const array with static storage: it stays valid for every transfer that points
// CURLOPT_POSTFIELDS at it, since libcurl does not copy that option.
char kEmptyBody[] = "";

}  // namespace

// ---- Session -------------------------------------------------------------------------------------

struct HttpClient::Session {
    // ACTIVE means a request is using the session; IDLE means it is kept for reuse. CANCELING
    // means cancel was asked, and CLOSING means destroy when its request ends. DESTROYED means the
    // handles are freed. onProgressNotify lets a transfer go on only in ACTIVE.
    enum State : int {
        ACTIVE = 0,
        IDLE = 1,
        CANCELING = 2,
        CLOSING = 3,
        DESTROYED = 4,
    };

    uint32_t id = 0;
    // The host part of the URL as HttpRequest computes it; together with the options below, it
    // decides which session a request may reuse.
    std::string serverKey;
    // The options of the handle; a session is reused only with equal ones.
    bool verifyPeer = true;
    int timeout = 0;
    std::string userAgent;
    int state = ACTIVE;
    // Read by takeSurplusIdle to find sessions that have been idle too long and to order the rest
    // oldest first.
    std::chrono::steady_clock::time_point idleSince;  // when it last became IDLE
    std::mutex mutex;                                 // guards state, idleSince and the handles
    // The handle points at headerList, so destroySession frees the handle first.
    CurlEasy curl_;
    CurlSlist headerList;
    // libcurl writes its text detail of a failure here; curlPerform clears the buffer before each
    // perform.
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

namespace {

// libcurl calls this on the thread that runs the transfer, and a non-zero result aborts it. cancel
// and globalCloseAllKeepalive stop a running transfer by changing the state. Only the session
// mutex is taken, because the performing thread holds no lock during curl_easy_perform.
int onProgressNotify(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    try {
        auto* session = static_cast<HttpClient::Session*>(clientp);
        if (session == nullptr) {
            QLOG_ASSERT("onProgressNotify", "session");
            return 0;
        }
        std::lock_guard<std::mutex> lock(session->mutex);
        return session->state != HttpClient::Session::ACTIVE ? 1 : 0;
    } catch (...) {
        // An exception aborts the transfer rather than escaping into libcurl.
        return 1;
    }
}

}  // namespace

// ---- HttpRequest ---------------------------------------------------------------------------------

HttpRequest::HttpRequest(int method_, std::string url_, std::map<std::string, std::string> queryParams_,
                         std::vector<std::string> headers_, std::string body_)
    : method(method_),
      url(std::move(url_)),
      queryParams(std::move(queryParams_)),
      headers(std::move(headers_)),
      body(std::move(body_)) {
    size_t start = 0;
    const auto scheme = url.find("://");
    if (scheme != std::string::npos) {
        start = scheme + 3;
    } else {
        // Without "://" the first two characters are skipped, so "//host/path" gives "host".
        start = std::min<size_t>(2, url.size());
    }
    const auto slash = url.find('/', start);
    serverKey = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
}

// ---- Static operations ---------------------------------------------------------------------------

void HttpClient::globalInit(const std::string& caPath) {
    // Before the process-wide state exists, so that libcurl's TLS library is
    // torn down only after the sessions.
    curl_global_init(CURL_GLOBAL_ALL);
    auto& g = globals();
    std::string inEffect;
    {
        std::lock_guard<std::mutex> lock(g.caMutex);
        // An empty argument keeps the current path; the default is the directory set in Globals.
        if (!caPath.empty()) {
            g.caPath = caPath;
        }
        inEffect = g.caPath;
    }
    QLOG_INFO("certification path: {}", inEffect);
}

void HttpClient::globalCleanup() {
    // No easy handle may outlive the global clean-up.
    globalCloseAllKeepalive();
    curl_global_cleanup();
}

void HttpClient::globalCloseAllKeepalive() {
    QLOG_TRACE("HttpClient::globalCloseAllKeepalive");
    auto& g = globals();
    // listMutex is held for the whole pass, and each session's mutex is taken in turn, matching
    // the lock order of openSession and closeSession.
    std::lock_guard<std::mutex> listLock(g.listMutex);
    QLOG_DEBUG("keepalive_servers num={}", g.keepalive.size());
    for (auto& session : g.keepalive) {
        std::lock_guard<std::mutex> lock(session->mutex);
        switch (session->state) {
            // A running transfer aborts at its next progress call, because the state is no longer
            // ACTIVE. closeSession then finds CLOSING and destroys the session instead of keeping
            // it.
            case Session::ACTIVE:
            case Session::CANCELING:
                QLOG_DEBUG("{}: Set state CLOSING.", session->id);
                session->state = Session::CLOSING;
                break;
            // An IDLE session has no transfer, so its handles are freed at once.
            case Session::IDLE:
                QLOG_DEBUG("{}: Destroy session.", session->id);
                if (!session->curl_) {
                    QLOG_ASSERT("globalCloseAllKeepalive", "session->curl_ != nullptr");
                }
                destroySession(*session);
                break;
            case Session::CLOSING:
            case Session::DESTROYED:
                break;
            default:
                QLOG_ASSERT("globalCloseAllKeepalive", "false");
                break;
        }
    }
    // Clearing the list drops its references. A session still in use stays alive through the
    // shared_ptr held by its request.
    g.keepalive.clear();
}

// The new limits take effect at the next takeSurplusIdle, that is, the next open or close of a
// keep-alive session.
void HttpClient::setKeepaliveLimits(const HttpKeepaliveLimits& limits) {
    auto& g = globals();
    std::lock_guard<std::mutex> lock(g.listMutex);
    g.keepaliveLimits = limits;
}

// The caller must hold listMutex. Removes from the list, and returns, every IDLE session idle
// longer than maxIdleTime, plus the oldest of the rest beyond maxIdleSessions. With
// maxIdleSessions 2 and four IDLE sessions idle since t1<t2<t3<t4, all recent, t1 and t2 are
// taken. The returned sessions still hold their handles.
std::vector<std::shared_ptr<HttpClient::Session>> HttpClient::takeSurplusIdle() {
    auto& g = globals();
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<Session>>> idle;
    std::vector<std::shared_ptr<Session>> taken;
    for (const auto& session : g.keepalive) {
        std::lock_guard<std::mutex> lock(session->mutex);
        if (session->state != Session::IDLE) {
            continue;
        }
        // Strictly longer than maxIdleTime; a session idle exactly that long is still counted
        // among the kept ones.
        if (now - session->idleSince > g.keepaliveLimits.maxIdleTime) {
            taken.push_back(session);
        } else {
            idle.emplace_back(session->idleSince, session);
        }
    }
    if (idle.size() > g.keepaliveLimits.maxIdleSessions) {
        // The least recently used go first.
        std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        const size_t surplus = idle.size() - g.keepaliveLimits.maxIdleSessions;
        for (size_t i = 0; i < surplus; ++i) {
            taken.push_back(std::move(idle[i].second));
        }
    }
    if (!taken.empty()) {
        // Removes the taken sessions from the list, so no other thread can pick them up once
        // listMutex is released.
        g.keepalive.erase(std::remove_if(g.keepalive.begin(), g.keepalive.end(),
                                         [&](const auto& session) {
                                             return std::find(taken.begin(), taken.end(), session) != taken.end();
                                         }),
                          g.keepalive.end());
    }
    return taken;
}

// Called after listMutex is released, so freeing handles does not hold up other threads that open
// or close sessions.
void HttpClient::closeIdle(const std::vector<std::shared_ptr<Session>>& sessions) {
    // Out of the list: no other thread reaches them any more.
    for (const auto& session : sessions) {
        std::lock_guard<std::mutex> lock(session->mutex);
        QLOG_DEBUG("{}: Close idle session. \"{}\"", session->id, session->serverKey);
        QLOG_DEBUG("{}: Destroy session.", session->id);
        destroySession(*session);
    }
}

std::string HttpClient::escape(const std::string& text) {
    // curl_easy_escape takes an int length; longer text gives an empty string rather than a
    // truncated one.
    if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return {};
    }
    CurlString escaped(curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
    // A null result from libcurl also gives an empty string.
    return escaped ? std::string(escaped.get()) : std::string();
}

// std::map gives the keys in sorted order: {"b":"x y","a":"1"} gives "a=1&b=x%20y".
std::string HttpClient::encodeForm(const std::map<std::string, std::string>& fields) {
    std::string out;
    for (const auto& [key, value] : fields) {
        if (!out.empty()) {
            out.push_back('&');
        }
        out.append(escape(key)).append("=").append(escape(value));
    }
    return out;
}

// The caller holds the session's mutex or is the only one that can reach the session. The handle
// is freed before the header list it points at.
void HttpClient::destroySession(Session& session) {
    session.curl_.reset();
    session.headerList.reset();
    session.state = Session::DESTROYED;
}

// ---- Instance operations -------------------------------------------------------------------------

HttpClient::HttpClient(bool keepAlive) : keepAlive_(keepAlive) {}

HttpClient::~HttpClient() = default;

// Only stored. Sessions created afterwards carry this timeout, and a kept session is reused only
// when its timeout equals the client's.
void HttpClient::setTimeout(int seconds) noexcept {
    timeout_ = seconds;
}

// Read by curlPerform on every transfer, so the limits hold even on a reused handle made by
// another client.
void HttpClient::setLimits(const HttpLimits& limits) noexcept {
    limits_ = limits;
}

void HttpClient::setUserAgent(const std::string& userAgent) {
    userAgent_ = userAgent;
}

void HttpClient::setVerifyPeer(bool verifyPeer) noexcept {
    verifyPeer_ = verifyPeer;
}

// Runs once, then retries while retryPredicate accepts the status, waiting each interval in turn.
// With intervals {100, 500} and a predicate that accepts 503, at most three transfers run. A
// cancel during a wait ends the loop, and the previous response is kept.
const HttpResponse& HttpClient::request(const HttpRequest& request) {
    request_(request);
    if (request.retryPredicate != nullptr && request.retryPredicate(response_.status)) {
        for (int intervalMs : request.retryIntervalsMs) {
            if (!waitBeforeRetry(intervalMs)) {
                break;  // cancelled: the last response stands
            }
            request_(request);
            if (!request.retryPredicate(response_.status)) {
                break;
            }
        }
    }
    // Clears a cancel, so the next request on this client starts afresh. The returned reference
    // stays valid until the next request on this client.
    std::lock_guard<std::mutex> lock(mutex_);
    cancelRequested_ = false;
    return response_;
}

// Clears the previous response, because the header and body callbacks only append.
const HttpResponse& HttpClient::request_(const HttpRequest& request) {
    response_.status = 0;
    response_.headers.clear();
    response_.body.clear();
    response_.url = request.url;

    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Opened under mutex_, so cancel either sees this session or only sets cancelRequested_. A
        // cancel that came first is applied just below.
        session_ = openSession(request.serverKey);
        session = session_;
        if (session && cancelRequested_) {
            // Cancelled before the transfer began: it aborts at its first progress call.
            std::lock_guard<std::mutex> sessionLock(session->mutex);
            if (session->state == Session::ACTIVE) {
                session->state = Session::CANCELING;
            }
        }
    }
    // A null session means openSession threw. A session without a handle means curlCreate failed.
    if (!session || !session->curl_) {
        QLOG_ASSERT("request_", "session_ != nullptr");
        QLOG_ERROR("HttpClient::request curlCreate Err");
        response_.status = kHttpStatusNoSession;
    } else {
        try {
            curlSetUrl(*session, request);
            curlSetHeaders(*session, request);
            curlSetBody(*session, request);
            CURL* curl = session->curl_.get();
            // Set for each request, because the handle may have been made for another client. The
            // pointer stays valid because the local shared_ptr keeps the session alive through the
            // transfer.
            setOpt(curl, CURLOPT_XFERINFOFUNCTION, &onProgressNotify);
            setOpt(curl, CURLOPT_XFERINFODATA, static_cast<void*>(session.get()));
            switch (request.method) {
                case kHttpGet:
                    response_.status = curlPerformGet(*session);
                    break;
                case kHttpPost:
                    response_.status = curlPerformPost(*session);
                    break;
                case kHttpPut:
                    response_.status = curlPerformPut(*session);
                    break;
                case kHttpDelete:
                    response_.status = curlPerformDelete(*session);
                    break;
                default: {
                    const std::string text = "Invalid HTTP Method called. method=" + std::to_string(request.method);
                    QLOG_ERROR("{}", text);
                    response_.status = kHttpStatusInvalidMethod;
                    response_.body.insert(response_.body.end(), text.begin(), text.end());
                    break;
                }
            }
        } catch (const std::exception& e) {
            QLOG_ERROR("HttpClient::request failed: {}", e.what());
            response_.status = kHttpStatusOtherFailure;
        }
    }
    // The session is returned or destroyed before session_ is cleared, so a cancel in between
    // still reaches a known session.
    if (session) {
        closeSession(session);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // After this point, a cancel no longer reaches the finished session.
    session_.reset();
    return response_;
}

// May run on another thread while request runs. The running transfer aborts at its next progress
// call, and a retry wait returns at once. cancelRequested_ stays set until request returns, so no
// further retry starts.
void HttpClient::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelRequested_ = true;
    if (session_) {
        std::lock_guard<std::mutex> sessionLock(session_->mutex);
        if (session_->state == Session::ACTIVE) {
            QLOG_DEBUG("{}: Set state CANCELING.", session_->id);
            session_->state = Session::CANCELING;
        } else {
            QLOG_DEBUG("{}: Session is not active.", session_->id);
        }
    } else {
        QLOG_DEBUG("{}: Session is not active.", 0);
    }
    cancelled_.notify_all();
}

// Returns true when the wait ended without a cancel. A zero or negative ms does not wait, but
// still reports a cancel that was already requested.
bool HttpClient::waitBeforeRetry(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (ms > 0) {
        cancelled_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return cancelRequested_; });
    }
    return !cancelRequested_;
}

// ---- Sessions ------------------------------------------------------------------------------------

std::shared_ptr<HttpClient::Session> HttpClient::openSession(const std::string& serverKey) {
    try {
        auto& g = globals();
        if (keepAlive_) {
            std::shared_ptr<Session> found;
            std::vector<std::shared_ptr<Session>> surplus;
            {
                std::lock_guard<std::mutex> listLock(g.listMutex);
                // Over-age sessions are taken before the search, so a session idle too long is
                // closed rather than handed out.
                surplus = takeSurplusIdle();  // a session idle for too long is not reused
                for (auto& listed : g.keepalive) {
                    // Reuse requires the same server key and the same handle options, since
                    // curlCreate set those options when the handle was made.
                    if (listed->serverKey != serverKey || listed->verifyPeer != verifyPeer_ ||
                        listed->timeout != timeout_ || listed->userAgent != userAgent_) {
                        continue;
                    }
                    std::lock_guard<std::mutex> lock(listed->mutex);
                    // A matching session in any other state belongs to a running request or is
                    // closing, so it is skipped.
                    if (listed->state == Session::IDLE) {
                        listed->state = Session::ACTIVE;
                        QLOG_DEBUG("{}: Found keep alive session. \"{}\"", listed->id, serverKey);
                        found = listed;
                        break;
                    }
                }
            }
            // Freed after listMutex is released.
            closeIdle(surplus);
            if (found) {
                return found;
            }
        }
        auto session = std::make_shared<Session>();
        session->id = ++g.sessionCounter;
        session->serverKey = serverKey;
        session->verifyPeer = verifyPeer_;
        session->timeout = timeout_;
        session->userAgent = userAgent_;
        // When the handle cannot be made, the session is still returned without one. request_ then
        // reports kHttpStatusNoSession, and closeSession takes the session off the list because
        // curlReuse refuses it.
        if (!curlCreate(*session)) {
            QLOG_ASSERT("openSession", "curl != nullptr");
        }
        session->state = Session::ACTIVE;
        QLOG_DEBUG("{}: Create new session. \"{}\"", session->id, serverKey);
        // Listed from the start, so globalCloseAllKeepalive can reach a session that is still in
        // use.
        if (keepAlive_) {
            std::lock_guard<std::mutex> listLock(g.listMutex);
            g.keepalive.push_back(session);
        }
        return session;
    } catch (const std::exception& e) {
        // On an exception, such as a failed allocation, the null result makes request_ report
        // kHttpStatusNoSession.
        QLOG_ERROR("HttpClient::openSession failed: {}", e.what());
        return nullptr;
    }
}

void HttpClient::closeSession(const std::shared_ptr<Session>& session) {
    auto& g = globals();
    if (keepAlive_) {
        std::vector<std::shared_ptr<Session>> surplus;
        {
            std::lock_guard<std::mutex> listLock(g.listMutex);
            {
                std::lock_guard<std::mutex> lock(session->mutex);
                // A session is kept only when its request ended while ACTIVE or CANCELING; a
                // cancelled transfer still leaves a reusable handle. A CLOSING session, or one
                // without a handle, is destroyed and taken off the list.
                if (!((session->state == Session::ACTIVE || session->state == Session::CANCELING) &&
                      curlReuse(*session))) {
                    QLOG_DEBUG("{}: Destroy session.", session->id);
                    g.keepalive.erase(std::remove(g.keepalive.begin(), g.keepalive.end(), session), g.keepalive.end());
                    destroySession(*session);
                }
            }
            // Trims the idle surplus, counting the session that has just become IDLE.
            surplus = takeSurplusIdle();
        }
        closeIdle(surplus);
    } else {
        // A client without keep-alive never lists its sessions, so each handle is freed after its
        // request.
        std::lock_guard<std::mutex> lock(session->mutex);
        QLOG_DEBUG("{}: Destroy session.", session->id);
        destroySession(*session);
    }
}

// The caller holds the session mutex.
bool HttpClient::curlReuse(Session& session) {
    if (!session.curl_) {
        // A session without a handle can never serve a request: not kept.
        QLOG_ASSERT("curlReuse", "curl != nullptr");
        return false;
    }
    // The handle still points at the list, so it is detached first; freeing the list then leaves
    // no dangling pointer in the handle.
    if (session.headerList) {
        setOpt(session.curl_.get(), CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        session.headerList.reset();
    }
    session.state = Session::IDLE;
    session.idleSince = std::chrono::steady_clock::now();
    return true;
}

bool HttpClient::curlCreate(Session& session) {
    CurlEasy curl(curl_easy_init());
    if (!curl) {
        QLOG_ERROR("HttpClient curl_easy_init failed.");
        return false;
    }
    CURL* handle = curl.get();
    // Turns on the progress callback, through which cancel and close stop a transfer.
    setOpt(handle, CURLOPT_NOPROGRESS, 0L);
    // Requests run on many threads: libcurl must neither raise nor handle
    // signals (no SIGALRM for time-outs, no SIGPIPE handler swapped per transfer).
    setOpt(handle, CURLOPT_NOSIGNAL, 1L);
    // URLs come from the apps at run time: nothing but HTTP(S), redirects included.
    setOpt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    setOpt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (verifyPeer_) {
        const std::string caPath = currentCaPath();
        struct stat info;
        // A directory is given as CAPATH and a regular file as CAINFO. libcurl copies string
        // options, so caPath may go out of scope afterwards.
        if (::stat(caPath.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            setOpt(handle, CURLOPT_CAPATH, caPath.c_str());
        } else if (::stat(caPath.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            setOpt(handle, CURLOPT_CAINFO, caPath.c_str());
        } else {
            QLOG_ERROR("{} is not a valid CA path.", caPath);
        }
        setOpt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        // Level 2 checks that the certificate names the host that was asked for.
        setOpt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    } else {
        setOpt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
    }
    // In seconds for the whole transfer; 0 means libcurl sets no overall limit.
    setOpt(handle, CURLOPT_TIMEOUT, static_cast<long>(timeout_));
    setOpt(handle, CURLOPT_USERAGENT, userAgent_.c_str());
    // The handle is moved into the session only after its options are set.
    session.curl_ = std::move(curl);
    return true;
}

void HttpClient::curlSetUrl(Session& session, const HttpRequest& request) {
    std::string url = request.url;
    std::string logged = request.url;
    if (!request.queryParams.empty()) {
        url.push_back('?');
        url.append(encodeForm(request.queryParams));
        logged.push_back('?');
        // The logged copy masks secret values among the query pairs, while the sent URL keeps
        // them.
        logged.append(secret::maskPairs(encodeForm(request.queryParams)));
    }
    QLOG_DEBUG("curl set url:\"{}\"", logged);
    setOpt(session.curl_.get(), CURLOPT_URL, url.c_str());  // libcurl copies the text
}

void HttpClient::curlSetHeaders(Session& session, const HttpRequest& request) {
    // Starts from any list already on the session; curlReuse normally has cleared it.
    CurlSlist list(session.headerList.release());
    for (const auto& line : request.headers) {
        if (line.find_first_of("\r\n") != std::string::npos) {
            // A line break would start a further header or request.
            QLOG_ERROR("curl header dropped (line break):\"{}\"", secret::maskBody(line));
            continue;
        }
        QLOG_DEBUG("curl set header:\"{}\"", secret::maskHeaderLine(line));
        // On failure, curl_slist_append leaves the existing list intact, so only this line is
        // lost.
        curl_slist* appended = curl_slist_append(list.get(), line.c_str());
        if (appended == nullptr) {
            QLOG_ERROR("curl header dropped (no memory):\"{}\"", secret::maskHeaderLine(line));
            continue;
        }
        // curl_slist_append returns the head of the list: a new one on the first call, the same
        // one afterwards. Releasing before reset stops the unique_ptr from freeing the list it is
        // about to hold again.
        list.release();
        list.reset(appended);
    }
    // libcurl does not copy the header list, so the session keeps it until the handle drops it.
    session.headerList = std::move(list);
    setOpt(session.curl_.get(), CURLOPT_HTTPHEADER, session.headerList.get());
}

void HttpClient::curlSetBody(Session& session, const HttpRequest& request) {
    CURL* curl = session.curl_.get();
    if (!request.body.empty()) {
        QLOG_DEBUG("curl set body:{}", secret::maskBody(request.body));
        // The size is set before the data, so libcurl does not use strlen; a body with zero bytes
        // is sent whole.
        setOpt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
        // libcurl keeps only the pointer, so request.body must outlive the perform; request_ holds
        // the request until then.
        setOpt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    } else {
        // A reused handle must not send the previous request's body. POST and
        // PUT send an empty body (Content-Length 0) rather than reading
        // standard input; GET and DELETE send none.
        setOpt(curl, CURLOPT_POSTFIELDSIZE, 0L);
        setOpt(curl, CURLOPT_POSTFIELDS, kEmptyBody);
        if (request.method != kHttpPost && request.method != kHttpPut) {
            // HTTPGET also switches off the POST mode that a reused handle may still have.
            setOpt(curl, CURLOPT_HTTPGET, 1L);
        }
    }
}

void HttpClient::curlSetCommon(Session& session, const char* method) {
    CURL* curl = session.curl_.get();
    // Set on every request, so a reused handle never keeps the previous method word.
    setOpt(curl, CURLOPT_CUSTOMREQUEST, method);
    setOpt(curl, CURLOPT_WRITEFUNCTION, &onReceiveBody);
    setOpt(curl, CURLOPT_HEADERFUNCTION, &onReceiveHeader);
    // The header callback appends to this client's response_, which request_ cleared beforehand.
    setOpt(curl, CURLOPT_HEADERDATA, static_cast<void*>(&response_));
    setOpt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    // TCP keep-alive probes start after 120 seconds of idle connection.
    setOpt(curl, CURLOPT_TCP_KEEPIDLE, 120L);
}

int HttpClient::curlPerformGet(Session& session) {
    QLOG_TRACE("HttpClient::curlPerformGet IN");
    // Makes the transfer a GET, even on a handle last used for a POST.
    setOpt(session.curl_.get(), CURLOPT_HTTPGET, 1L);
    curlSetCommon(session, "GET");
    const int status = curlPerform(session);
    QLOG_TRACE("HttpClient::curlPerformGet OUT");
    return status;
}

int HttpClient::curlPerformPost(Session& session) {
    QLOG_TRACE("HttpClient::curlPerformPost IN");
    // Sends the fields set by curlSetBody, or an empty body when the request has none.
    setOpt(session.curl_.get(), CURLOPT_POST, 1L);
    curlSetCommon(session, "POST");
    const int status = curlPerform(session);
    QLOG_TRACE("HttpClient::curlPerformPost OUT");
    return status;
}

int HttpClient::curlPerformPut(Session& session) {
    QLOG_TRACE("HttpClient::curlPerformPut IN");
    // With the fields set by curlSetBody, libcurl sends the body as for POST, under the method
    // word PUT.
    curlSetCommon(session, "PUT");
    const int status = curlPerform(session);
    QLOG_TRACE("HttpClient::curlPerformPut OUT");
    return status;
}

int HttpClient::curlPerformDelete(Session& session) {
    QLOG_TRACE("HttpClient::curlPerformDelete IN");
    // A DELETE with a body sends it as for POST; one without a body went through HTTPGET in
    // curlSetBody.
    curlSetCommon(session, "DELETE");
    const int status = curlPerform(session);
    QLOG_TRACE("HttpClient::curlPerformDelete OUT");
    return status;
}

int HttpClient::curlPerform(Session& session) {
    QLOG_TRACE("HttpClient::curlPerform IN");
    CURL* curl = session.curl_.get();
    // The limits of this client, also on a handle that another client made.
    setOpt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connectTimeout.count()));
    // The transfer aborts when it stays below this many bytes per second for lowSpeedTime seconds.
    setOpt(curl, CURLOPT_LOW_SPEED_LIMIT, limits_.lowSpeedBytesPerSecond);
    setOpt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.lowSpeedTime.count()));
    // A body announced longer than the cap is refused before it starts; any
    // other is cut by onReceiveBody.
    setOpt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.maxBodyBytes));
    // Pointed at again for each perform, because the receiver of an earlier call no longer exists.
    BodyReceiver receiver{&response_, limits_.maxBodyBytes};
    setOpt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&receiver));
    std::memset(session.errorBuffer, 0, sizeof(session.errorBuffer));
    setOpt(curl, CURLOPT_ERRORBUFFER, session.errorBuffer);
    CURLcode result = curl_easy_perform(curl);
    // A resolution failure reloads the resolver configuration and retries once; a second failure
    // stands.
    if (result == CURLE_COULDNT_RESOLVE_HOST) {
        ResolverReload reload;
        if (!reload.initialised()) {
            QLOG_WARN("res_ninit call failed.");
        }
        std::memset(session.errorBuffer, 0, sizeof(session.errorBuffer));
        result = curl_easy_perform(curl);
    }
    // The body is logged once, masked, after the transfer ends.
    if (!response_.body.empty()) {
        QLOG_DEBUG("[[[onReceiveBody]]] ptr={}",
                   secret::maskBody(std::string_view(response_.body.data(), response_.body.size())));
    }
    int status = 0;
    if (result == CURLE_OK) {
        long code = 0;
        const CURLcode infoResult = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        if (infoResult == CURLE_OK) {
            // An HTTP status is returned as it is, so 404 gives 404; only libcurl results go
            // through the table.
            status = static_cast<int>(code);
        } else {
            QLOG_ERROR("curl_easy_getinfo failed. curl_ret={}", static_cast<int>(infoResult));
            status = convertCurlResult(static_cast<int>(infoResult));
        }
    } else {
        // An abort by the progress callback comes from cancel or close, so it is converted without
        // an error log.
        if (result != CURLE_ABORTED_BY_CALLBACK) {
            QLOG_ERROR("curl_easy_perform failed. reason:{} further detail:{}", curl_easy_strerror(result),
                       session.errorBuffer);
        }
        status = convertCurlResult(static_cast<int>(result));
    }
    QLOG_TRACE("HttpClient::curlPerform OUT");
    return status;
}

}  // namespace quarn
