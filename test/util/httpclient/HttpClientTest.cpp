/*
 * Checks HttpClient against local peers: TestServer instances over HTTP and HTTPS, ports that
 * refuse or never answer, and, in a forked child with private namespaces, a small DNS server on
 * loopback. The tests cover the status of each kind of failure, the retry after a host is not
 * found, percent-encoding, masking of secrets in log lines, signal handlers, time and size limits,
 * keep-alive reuse, retries and cancellation. Most tests send requests through a client and then
 * compare what the server saw (seen(), connections()) with what LogCapture recorded. The
 * keep-alive pool and the CA set by globalInit belong to the whole process, so the fixture resets
 * both before and after each test.
 */
#include "util/httpclient/HttpClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "util/httpclient/HttpTestPeer.h"

// libcpp-httplib is not built for ThreadSanitizer: a value that one server
// thread initialises once (a function-local static) and another then reads is
// published by code the tool does not see, so the reader's intercepted calls
// (memcmp) would be reported as races inside the library.
extern "C" const char* __tsan_default_suppressions() {
    // Each line of the returned text is one suppression; this one hides every report whose stack
    // passes through the named shared library.
    return "called_from_lib:libcpp-httplib.so\n";
}

namespace {

using httptest::TestPki;
using httptest::TestServer;
using quarn::HttpClient;
using quarn::HttpLimits;
using quarn::HttpRequest;
using quarn::HttpResponse;
using testsupport::LogCapture;
using testsupport::waitUntil;
using namespace std::chrono_literals;

// Retry rule used by the tests: 5xx and 429 match, so 503 is retried and 404 is not.
bool serverError(int status) {
    return (status >= 500 && status <= 599) || status == 429;
}
// Retry rule that accepts every status, so only the list of intervals limits the attempts.
bool always(int) {
    return true;
}

std::string bodyText(const HttpResponse& response) {
    return std::string(response.body.begin(), response.body.end());
}

std::string header(const httptest::SeenRequest& seen, const std::string& name) {
    auto it = seen.headers.find(name);
    return it == seen.headers.end() ? std::string("<none>") : it->second;
}

// The status of `request`; a request still running after `deadline` is
// cancelled (status 20), so a missing limit fails the test instead of hanging it.
int requestOrCancel(HttpClient& client, const HttpRequest& request, std::chrono::seconds deadline = 20s) {
    // std::async runs the request on its own thread so this one can watch the clock; the lambda
    // captures by reference, and get() below waits for it on every path, so client and request
    // outlive it.
    auto running = std::async(std::launch::async, [&] { return client.request(request).status; });
    if (running.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "no limit ended " << request.url;
        // cancel() makes the running request return, so the get() below does not block forever.
        client.cancel();
    }
    return running.get();
}

// A handler of its own, different from SIG_IGN and SIG_DFL, so the test can tell whether its own
// handler stayed installed.
extern "C" void ignoreSignal(int) {}

// Session id from a "{id}: ..." log line.
uint32_t sessionIdOf(const std::string& message) {
    // stoul reads the leading digits and stops at the colon, e.g. "17: Create new session." gives
    // 17; a line without leading digits throws.
    return static_cast<uint32_t>(std::stoul(message));
}

// A DNS server on 127.0.0.1:53 (UDP), for a private network namespace. It
// knows one name, as 127.0.0.1, but not at the first lookup of it: every
// query from the first client socket that asks for it is answered "no such
// name", as is every other name. A lookup is one client socket (glibc opens
// one per lookup and asks for IPv4 and IPv6 addresses on it).
class LoopbackResolver {
public:
    // Binds UDP port 53 on loopback and throws if that fails; the thread starts only after the
    // socket is bound, so serve() always reads a valid fd_.
    explicit LoopbackResolver(std::string known) : known_(std::move(known)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            throw std::runtime_error("loopback resolver: cannot bind 127.0.0.1:53");
        }
        thread_ = std::thread([this] { serve(); });
    }
    // stop_ is set before the empty wake datagram is sent, so when recvfrom returns the loop sees
    // stop_ and ends instead of waiting for the next query.
    ~LoopbackResolver() {
        stop_ = true;
        const int waker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::sendto(waker, "", 0, 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::close(waker);
        thread_.join();
        ::close(fd_);
    }
    LoopbackResolver(const LoopbackResolver&) = delete;
    LoopbackResolver& operator=(const LoopbackResolver&) = delete;

    /// Lookups of `name` so far.
    size_t lookups(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        // operator[] adds an empty entry for a name never asked for, so the count is then 0.
        return sockets_[name].size();
    }

private:
    void serve() {
        // 512 bytes is the classic limit of a DNS message over UDP; recvfrom cuts a longer
        // datagram to the buffer.
        unsigned char query[512];
        while (!stop_) {
            sockaddr_in peer{};
            socklen_t peerLength = sizeof(peer);
            const ssize_t n = ::recvfrom(fd_, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
            // Anything shorter than the 12-byte header is ignored, which includes the destructor's
            // empty wake datagram.
            if (n < 12 || stop_) {
                continue;
            }
            // The question: length-prefixed labels up to a zero byte, then type and class.
            std::string name;
            // Labels start right after the header. E.g. at 12 the bytes 3 'a' 'b' 'c' 0 give the
            // name "abc" and leave at on the zero byte, 16; the last condition stops at a label
            // that would run past the datagram.
            size_t at = 12;
            while (at < static_cast<size_t>(n) && query[at] != 0 && at + 1 + query[at] < static_cast<size_t>(n)) {
                name += (name.empty() ? "" : ".") + std::string(reinterpret_cast<char*>(query) + at + 1, query[at]);
                at += 1 + query[at];
            }
            // The zero byte plus two bytes of type and two of class end the question; a question
            // cut short gets no answer at all.
            const size_t questionEnd = at + 5;
            if (questionEnd > static_cast<size_t>(n)) {
                continue;
            }
            // Lower-cased so lookups count the same name whatever case the client sent.
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            const int type = query[at + 1] << 8 | query[at + 2];
            bool known = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto& sockets = sockets_[name];
                const int port = ntohs(peer.sin_port);
                // A client port is recorded once per name, so each lookup socket counts as one
                // lookup however many queries it sends.
                if (std::find(sockets.begin(), sockets.end(), port) == sockets.end()) {
                    sockets.push_back(port);
                }
                // The first socket that asked for a name is its front entry; e.g. with ports
                // [40000, 40010], queries from 40000 get NXDOMAIN and queries from 40010 the
                // answer.
                known = name == known_ && sockets.front() != port;
            }
            // The answer starts as a copy of the header and question, so the id and question go
            // back unchanged.
            std::vector<unsigned char> answer(query, query + questionEnd);
            answer[2] = static_cast<unsigned char>(0x80 | (query[2] & 0x79));  // response, opcode, RD
            answer[3] = static_cast<unsigned char>(0x80 | (known ? 0 : 3));    // RA, NOERROR or NXDOMAIN
            // Header counts: one question, and the answer, authority and additional counts zeroed
            // until an answer is added.
            answer[4] = 0;
            answer[5] = 1;
            std::fill(answer.begin() + 6, answer.begin() + 12, 0);
            // Only a type 1 (A) query of a known name gets the record; the IPv6 query for it gets
            // NOERROR with no answer, so the lookup ends with just the IPv4 address.
            if (known && type == 1) {
                answer[7] = 1;
                const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 127, 0, 0, 1};
                answer.insert(answer.end(), std::begin(record), std::end(record));
            }
            (void)::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
        }
    }

    const std::string known_;
    int fd_ = -1;
    // Atomic because the destructor's thread sets it while the serving thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, std::vector<int>> sockets_;  // client ports by name, in order of first query
};

// Enters a private network and mount namespace with the loopback interface
// up and /etc/resolv.conf naming only 127.0.0.1. False when the system
// refuses the namespaces.
bool enterPrivateNetworkWithLoopbackResolver(const std::string& scratchDir) {
    // The network namespace gives a loopback of its own with port 53 free, the mount namespace
    // keeps the bind mount below from being seen outside; making / recursively private stops that
    // mount from propagating back. Either call can fail without privileges, and the caller then
    // skips.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    // Loopback starts down in a new network namespace: the flags are read, IFF_UP is added, and
    // they are written back; the |= sits inside the chain only so the flag is set between the two
    // ioctls.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags |= IFF_UP) != 0 &&
                    ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    const std::string conf = scratchDir + "/resolv.conf";
    // The temporary stream is flushed and closed at the end of this statement, before the mount;
    // one attempt with a 2 s timeout keeps an unanswered lookup short.
    std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n";
    // Bind-mounts the scratch file over /etc/resolv.conf, seen only inside this mount namespace.
    return up && ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test starts with the test CA and an empty pool, and TearDown puts both back,
        // because some cases change the CA for the whole process.
        HttpClient::globalInit(TestPki::instance().caFile());
        HttpClient::globalCloseAllKeepalive();
    }
    void TearDown() override {
        HttpClient::globalInit(TestPki::instance().caFile());
        HttpClient::globalCloseAllKeepalive();
    }
};

// serverKey keeps only host and port, the port only when the URL names one, and a URL with no
// scheme still yields its host.
TEST(HttpRequestTest, ServerKeyIsTheHostAndPortOfTheUrl) {
    const struct {
        std::string url;
        std::string key;
    } cases[] = {
        {"https://h:8443/a/b", "h:8443"},
        {"http://example.com", "example.com"},
        {"http://example.com/", "example.com"},
        {"//host/path", "host"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HttpRequest(quarn::kHttpGet, c.url).serverKey, c.key) << c.url;
    }
}

TEST_F(HttpClientTest, StatusClassesOfRealPeers) {
    TestServer http;
    TestServer https(true);
    httptest::ClosedPort closed;
    // A URL to a port with nothing accepting, for the connection-refused case.
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
    // HTTPS to the plain server's port, so the TLS handshake meets plain HTTP and ends with the
    // TLS failure status.
    const std::string plainAsTls = "https://127.0.0.1:" + std::to_string(http.port()) + "/";
    const struct {
        const char* name;
        std::string url;
        int method;
        std::string caPath;  // empty: the test CA
        int timeout;
        int status;
        std::string log;  // a log line the request must write, if any
    } cases[] = {
        {"http 200", http.url("/status/200"), quarn::kHttpGet, "", 0, 200, ""},
        {"http 404", http.url("/status/404"), quarn::kHttpGet, "", 0, 404, ""},
        {"http 503 via POST", http.url("/status/503"), quarn::kHttpPost, "", 0, 503, ""},
        {"https verified", https.url("/status/201"), quarn::kHttpDelete, "", 0, 201, ""},
        {"https, unknown CA", https.url("/status/200"), quarn::kHttpGet, TestPki::instance().otherCaFile(), 0,
         quarn::kHttpStatusOtherFailure, "curl_easy_perform failed. reason:"},
        {"https, no valid CA path", https.url("/status/200"), quarn::kHttpGet, "/nonexistent/ca.pem", 0,
         quarn::kHttpStatusOtherFailure, "/nonexistent/ca.pem is not a valid CA path."},
        {"TLS to a plain HTTP server", plainAsTls, quarn::kHttpGet, "", 0, quarn::kHttpStatusTlsFailure,
         "curl_easy_perform failed. reason:"},
        {"connection refused", refused, quarn::kHttpGet, "", 0, quarn::kHttpStatusOtherFailure,
         "curl_easy_perform failed. reason:"},
        {"time-out", http.url("/stall"), quarn::kHttpPut, "", 1, quarn::kHttpStatusTimeout, "Timeout"},
        {"file scheme refused", "file:///etc/hostname", quarn::kHttpGet, "", 0, quarn::kHttpStatusOtherFailure,
         "curl_easy_perform failed. reason:"},
        {"ftp scheme refused", "ftp://127.0.0.1:" + std::to_string(http.port()) + "/", quarn::kHttpGet, "", 0,
         quarn::kHttpStatusOtherFailure, "curl_easy_perform failed. reason:"},
        {"invalid method", http.url("/status/200"), 7, "", 0, quarn::kHttpStatusInvalidMethod,
         "Invalid HTTP Method called. method=7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The CA path is global, and emptying the pool makes each case open its own session under
        // that CA instead of taking one from an earlier case.
        HttpClient::globalInit(c.caPath.empty() ? TestPki::instance().caFile() : c.caPath);
        HttpClient::globalCloseAllKeepalive();
        LogCapture logs;
        HttpClient client(true);
        // Only the stall case sets a non-zero timeout, 1, which is what ends it with the timeout
        // status.
        client.setTimeout(c.timeout);
        const HttpResponse& response = client.request(HttpRequest(c.method, c.url));
        EXPECT_EQ(response.status, c.status);
        // The response carries the requested URL in every case, failures included.
        EXPECT_EQ(response.url, c.url);
        if (!c.log.empty()) {
            EXPECT_TRUE(logs.contains(c.log)) << c.log;
        }
        // Real HTTP answers carry the server's body "status N" and its ETag header, and every
        // header line keeps its trailing '\r' and contains a colon, so the status line is not
        // among them; the invalid method returns its log message as body, and other failures
        // return neither body nor headers.
        if (c.status >= 200 && c.status < 600 && c.status != quarn::kHttpStatusInvalidMethod) {
            EXPECT_EQ(bodyText(response), "status " + std::to_string(c.status));
            EXPECT_NE(std::find(response.headers.begin(), response.headers.end(), "ETag: x\r"), response.headers.end());
            for (const auto& line : response.headers) {
                EXPECT_NE(line.find(':'), std::string::npos) << line;
                EXPECT_EQ(line.back(), '\r') << line;
            }
        } else if (c.status == quarn::kHttpStatusInvalidMethod) {
            EXPECT_EQ(bodyText(response), "Invalid HTTP Method called. method=7");
        } else {
            EXPECT_TRUE(response.body.empty());
            EXPECT_TRUE(response.headers.empty());
        }
    }
    // Only the verified HTTPS request and none of the refused schemes or the
    // invalid method reached a handler.
    EXPECT_EQ(https.seen().size(), 1u);
    // The plain server saw four requests: the 200, 404, 503 and stall cases.
    EXPECT_EQ(http.seen().size(), 4u);
}

TEST_F(HttpClientTest, HostNotFoundIsRetriedOnceAfterTheResolverIsReloaded) {
    // In a private network namespace with a resolver of its own on loopback:
    // a name that resolves only at its second lookup is reached through the
    // retry; a name that never resolves fails after two lookups.
    testsupport::TempDir scratch;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The namespaces are entered in a forked child, so the test process keeps its own network and
    // /etc/resolv.conf; the child reports one result string through the pipe.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        // One line per host; whatever happens the string is written to the pipe, and the child
        // ends with _exit so its copy of the test runner does no cleanup or reporting of its own.
        std::string result;
        if (!enterPrivateNetworkWithLoopbackResolver(scratch.path())) {
            result = "skip";
        } else
            try {
                LoopbackResolver resolver("retried.streamd-test.invalid");
                TestServer server;
                // The first name resolves only at its second lookup, the second never; the order
                // matters for the expected string below.
                for (const std::string host : {"retried.streamd-test.invalid", "unknown.streamd-test.invalid"}) {
                    LogCapture logs;
                    HttpClient client(true);
                    const std::string url = "http://" + host + ":" + std::to_string(server.port()) + "/x";
                    const HttpResponse& response = client.request(HttpRequest(quarn::kHttpGet, url));
                    // logs is made per host, so failures and attempts count this request's log
                    // lines only, while lookups counts the resolver's client sockets for the name.
                    result += host + ": status " + std::to_string(response.status) + ", lookups " +
                              std::to_string(resolver.lookups(host)) + ", failures " +
                              std::to_string(logs.find("curl_easy_perform failed").size()) + ", attempts " +
                              std::to_string(logs.find("HttpClient::curlPerform IN").size()) +
                              (logs.contains("res_ninit call failed.") ? ", res_ninit failed" : "") + "\n";
                }
                result += "requests served " + std::to_string(server.seen().size());
            } catch (const std::exception& e) {
                result = e.what();
            }
        (void)!::write(pipeFds[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string result;
    char buffer[256];
    ssize_t n;
    // read returns 0 only once every write end is closed: the parent closed its own above, and the
    // child's closes when it exits.
    while ((n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0) {
        result.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (result == "skip") {
        GTEST_SKIP()
            << "private network and mount namespaces refused on this machine; the host-not-found test needs them";
    }
    // Two lookups with one attempt for each name show the second lookup happens inside one
    // curlPerform; only the name that never resolves logs a failure and ends with status 99, and
    // only the retried name's request reaches the server.
    EXPECT_EQ(result,
              "retried.streamd-test.invalid: status 200, lookups 2, failures 0, attempts 1\n"
              "unknown.streamd-test.invalid: status 99, lookups 2, failures 1, attempts 1\n"
              "requests served 1");
}

TEST_F(HttpClientTest, QueryAndFormValuesArePercentEncoded) {
    TestServer server;
    HttpClient client(true);
    // Parameters given as b then a arrive sorted by key, as the first target shows.
    EXPECT_EQ(client.request(HttpRequest(quarn::kHttpGet, server.url("/x"), {{"b", "2"}, {"a", "1"}})).status, 200);
    EXPECT_EQ(client.request(HttpRequest(quarn::kHttpGet, server.url("/x"))).status, 200);
    // Values holding &, = and other reserved characters arrive whole, so "1&admin=true" does not
    // become a second parameter: the server sees exactly two.
    EXPECT_EQ(client.request(HttpRequest(quarn::kHttpGet, server.url("/x"), {{"a", "1&admin=true"}, {"k y", "v/w?#"}}))
                  .status,
              200);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].target, "/x?a=1&b=2");
    EXPECT_EQ(seen[1].target, "/x");
    EXPECT_EQ(seen[2].path, "/x");
    EXPECT_EQ(seen[2].params.size(), 2u);
    EXPECT_EQ(seen[2].params.find("a")->second, "1&admin=true");
    EXPECT_EQ(seen[2].params.find("k y")->second, "v/w?#");

    // Keys come out sorted; space gives %20, '+' %2B, '/' %2F, '&' %26 and '=' %3D.
    EXPECT_EQ(HttpClient::encodeForm({{"client_id", "c&d=e"}, {"access_token", "a b+/"}}),
              "access_token=a%20b%2B%2F&client_id=c%26d%3De");
}

TEST_F(HttpClientTest, SecretsNeverReachTheLog) {
    TestServer server;
    LogCapture logs;
    HttpClient client(true);
    const std::string jsonBody = R"({"accessToken":"s3cr3t-j","n":1,"nested":{"refresh_token":"s3cr3t-r"}})";
    // Secrets go in through every channel the client logs: headers with secret names, a header
    // value holding CRLF, JSON keys at any depth, form fields, query parameters, and the token in
    // the response body.
    auto response = client.request(HttpRequest(quarn::kHttpPost, server.url("/echo"), {},
                                               {"Authorization: Bearer s3cr3t-h", "Cookie: id=s3cr3t-c",
                                                "X-Api-Key: s3cr3t-k", "X-Plain: visible", "X-Inject: a\r\nX-Evil: 1"},
                                               jsonBody));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(bodyText(response), jsonBody);
    const std::string formBody = "access_token=s3cr3t-f&client_id=abc";
    EXPECT_EQ(client.request(HttpRequest(quarn::kHttpPost, server.url("/echo"), {}, {}, formBody)).status, 200);
    response =
        client.request(HttpRequest(quarn::kHttpGet, server.url("/token"), {{"access_token", "s3cr3t-q"}, {"x", "1"}}));
    EXPECT_EQ(response.status, 200);
    EXPECT_NE(bodyText(response).find(httptest::kResponseToken), std::string::npos);

    // The server received everything in the clear, the line break excepted.
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(header(seen[0], "Authorization"), "Bearer s3cr3t-h");
    EXPECT_EQ(header(seen[0], "X-Plain"), "visible");
    // The header holding a line break reaches the server in neither part, so no second header can
    // be injected through it.
    EXPECT_EQ(header(seen[0], "X-Inject"), "<none>");
    EXPECT_EQ(header(seen[0], "X-Evil"), "<none>");
    EXPECT_EQ(seen[0].body, jsonBody);
    EXPECT_EQ(seen[1].body, formBody);
    EXPECT_EQ(seen[2].params.find("access_token")->second, "s3cr3t-q");

    // Every record is checked, not only the expected lines, so a secret logged anywhere fails.
    for (const auto& record : logs.records()) {
        EXPECT_EQ(record.message.find("s3cr3t"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find(httptest::kResponseToken), std::string::npos) << record.message;
    }
    // Masking keeps the header name and hides the whole value, while X-Plain, not a secret name,
    // is logged as is.
    EXPECT_TRUE(logs.contains("curl set header:\"Authorization: ***\""));
    EXPECT_TRUE(logs.contains("curl set header:\"Cookie: ***\""));
    EXPECT_TRUE(logs.contains("curl set header:\"X-Api-Key: ***\""));
    EXPECT_TRUE(logs.contains("curl set header:\"X-Plain: visible\""));
    // In the JSON body only the values of the token keys change, the nested one included; other
    // fields and the layout stay.
    EXPECT_TRUE(logs.contains(R"(curl set body:{"accessToken":"***","n":1,"nested":{"refresh_token":"***"}})"));
    EXPECT_TRUE(logs.contains("curl set body:access_token=***&client_id=abc"));
    EXPECT_TRUE(logs.contains("/token?access_token=***&x=1\""));
    EXPECT_TRUE(logs.contains(R"([[[onReceiveBody]]] ptr={"access_token":"***","expires_in":60})"));
}

TEST_F(HttpClientTest, ATokenSplitAcrossReceivedChunksNeverShowsInTheLog) {
    TestServer server;
    LogCapture logs;
    HttpClient client(true);
    const HttpResponse& response = client.request(HttpRequest(quarn::kHttpGet, server.url("/split-token")));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(bodyText(response), httptest::kSplitTokenBody);
    // One split read shows the client got the first part of the token alone, so the token really
    // spans two receive callbacks.
    ASSERT_EQ(server.splitsRead(), 1) << "the client did not read the first chunk on its own";

    // No four characters of the token in a row, in any record.
    const std::string token = httptest::kSplitToken;
    // Checks every four-character window of the token; a six-character token, e.g., gives three
    // windows, at offsets 0, 1 and 2.
    auto showsPartOfToken = [&token](const std::string& text) {
        for (size_t i = 0; i + 4 <= token.size(); ++i) {
            if (text.find(token.substr(i, 4)) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    for (const auto& record : logs.records()) {
        EXPECT_FALSE(showsPartOfToken(record.message)) << record.message;
    }
    const auto logged = logs.find("[[[onReceiveBody]]]");
    // A single onReceiveBody record holding the whole masked body shows the two chunks are logged
    // as one body, never one record per chunk.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message, R"([[[onReceiveBody]]] ptr={"access_token":"***","expires_in":60})");
}

TEST_F(HttpClientTest, TransfersLeaveTheSignalHandlersAlone) {
    // Without CURLOPT_NOSIGNAL libcurl swaps the process's SIGPIPE handler for
    // SIG_IGN during every transfer and puts back what it saw, which on many
    // threads can leave either one in place. (The test server sets SIG_IGN
    // when it is made.)
    TestServer server;
    struct sigaction mine {};
    mine.sa_handler = ignoreSignal;
    sigemptyset(&mine.sa_mask);
    struct sigaction previous {};
    // Installs a handler of its own, so any swap to SIG_IGN during the transfer would show.
    ASSERT_EQ(::sigaction(SIGPIPE, &mine, &previous), 0);
    HttpClient client(true);
    auto stalled = std::async(
        std::launch::async, [&] { return client.request(HttpRequest(quarn::kHttpGet, server.url("/stall"))).status; });
    // Declared after the future, so it is destroyed first and releases the held request before the
    // future's destructor waits for it, even when an ASSERT returns early.
    httptest::ReleaseOnExit releaseOnExit(server);
    ASSERT_TRUE(waitUntil([&] { return server.stalled() == 1; }));
    struct sigaction during {};
    ::sigaction(SIGPIPE, nullptr, &during);
    server.release();
    EXPECT_EQ(stalled.get(), 200);
    ::sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(during.sa_handler, &ignoreSignal);
}

TEST_F(HttpClientTest, StalledServersEndWithTheTimeoutStatus) {
    TestServer server;
    httptest::ReleaseOnExit releaseOnExit(server);
    httptest::FullBacklogPort unanswered;
    HttpLimits quick;
    quick.connectTimeout = 300ms;
    quick.lowSpeedTime = 1s;
    HttpLimits slowOnlyToConnect;  // the low-speed limit stays far beyond the deadline
    slowOnlyToConnect.connectTimeout = 300ms;
    HttpLimits slowOnlyWhenStalled;
    slowOnlyWhenStalled.lowSpeedTime = 1s;
    const struct {
        const char* name;
        std::string url;
        HttpLimits limits;
    } cases[] = {
        {"connect never completes", unanswered.url(), slowOnlyToConnect},
        {"no answer after the request", server.url("/stall"), slowOnlyWhenStalled},
        {"body stops in the middle", server.url("/stall-body"), slowOnlyWhenStalled},
        {"both limits short", server.url("/stall"), quick},
    };
    // Every case is bounded by the 20 s deadline of requestOrCancel, so a limit that does not act
    // fails instead of hanging.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs(3);
        HttpClient client(true);
        client.setLimits(c.limits);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(requestOrCancel(client, HttpRequest(quarn::kHttpGet, c.url)), quarn::kHttpStatusTimeout);
        // The request may not end before the shorter of its two limits; for "both limits short",
        // e.g., min(300 ms, 1 s) is 300 ms.
        EXPECT_GE(std::chrono::steady_clock::now() - started,
                  std::min<std::chrono::steady_clock::duration>(c.limits.connectTimeout, c.limits.lowSpeedTime));
        // Both limits end with the same curl message, whichever one fired.
        EXPECT_TRUE(logs.contains("curl_easy_perform failed. reason:Timeout was reached"));
    }
}

TEST_F(HttpClientTest, ABodyOverTheCapEndsWithStatus99) {
    TestServer server;
    HttpLimits small;
    // 64 KiB is 65536 bytes, so /size/65536 fits exactly and /size/65537 is one byte over.
    small.maxBodyBytes = 64 * 1024;
    const struct {
        const char* name;
        std::string path;
        HttpLimits limits;
        int status;
    } cases[] = {
        {"exactly the cap", "/size/65536", small, 200},
        {"announced over the cap", "/size/65537", small, quarn::kHttpStatusOtherFailure},
        {"endless chunked body", "/endless", small, quarn::kHttpStatusOtherFailure},
        {"over the default 16 MiB", "/size/16777217", HttpLimits{}, quarn::kHttpStatusOtherFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient client(true);
        client.setLimits(c.limits);
        const HttpResponse& response = client.request(HttpRequest(quarn::kHttpGet, server.url(c.path)));
        EXPECT_EQ(response.status, c.status);
        // Even a failed transfer never holds more than the cap, whether the size was announced or
        // the body never ends.
        EXPECT_LE(response.body.size(), c.limits.maxBodyBytes);
        if (c.status == 200) {
            EXPECT_EQ(response.body.size(), c.limits.maxBodyBytes);
        }
    }
    // The session stays usable.
    HttpClient client(true);
    EXPECT_EQ(client.request(HttpRequest(quarn::kHttpGet, server.url("/status/200"))).status, 200);
}

TEST_F(HttpClientTest, KeepAliveSessionsAreReusedPerServerAndVerification) {
    TestServer http;
    TestServer https(true);
    for (TestServer* server : {&http, &https}) {
        SCOPED_TRACE(server->url("/"));
        HttpClient::globalCloseAllKeepalive();
        LogCapture logs(5);
        {
            // first lives only in this block; its destruction hands the session back to the pool
            // for second to find.
            HttpClient first(true);
            ASSERT_EQ(first.request(HttpRequest(quarn::kHttpGet, server->url("/a"))).status, 200);
        }
        HttpClient second(true);
        ASSERT_EQ(second.request(HttpRequest(quarn::kHttpGet, server->url("/b"))).status, 200);
        auto created = logs.find("Create new session.");
        auto found = logs.find("Found keep alive session.");
        ASSERT_EQ(created.size(), 1u);
        ASSERT_EQ(found.size(), 1u);
        // The same id in both lines shows the reused session is the one created, and the server
        // saw a single connection.
        EXPECT_EQ(sessionIdOf(found[0].message), sessionIdOf(created[0].message));
        // The found line names the server key, host and port, in quotes.
        EXPECT_NE(found[0].message.find("\"127.0.0.1:" + std::to_string(server->port()) + "\""), std::string::npos);
        EXPECT_EQ(server->connections(), 1u);

        // Another verification setting never takes over the verified session.
        HttpClient unverified(true);
        // Turning off peer verification gives a new session and connection even on the plain
        // server, so the pool tells sessions apart by verification too.
        unverified.setVerifyPeer(false);
        ASSERT_EQ(unverified.request(HttpRequest(quarn::kHttpGet, server->url("/c"))).status, 200);
        EXPECT_EQ(logs.find("Create new session.").size(), 2u);
        EXPECT_EQ(server->connections(), 2u);
        // second still uses its verified session, so the connections stay at 2.
        ASSERT_EQ(second.request(HttpRequest(quarn::kHttpGet, server->url("/d"))).status, 200);
        EXPECT_EQ(server->connections(), 2u);

        // Without keep-alive every request opens its own connection.
        HttpClient single(false);
        // With keep-alive off, two requests open two more connections, 4 in all.
        ASSERT_EQ(single.request(HttpRequest(quarn::kHttpGet, server->url("/e"))).status, 200);
        ASSERT_EQ(single.request(HttpRequest(quarn::kHttpGet, server->url("/f"))).status, 200);
        EXPECT_EQ(server->connections(), 4u);
    }
}

TEST_F(HttpClientTest, AReusedHandleSendsOnlyTheCurrentBody) {
    TestServer server;
    HttpClient client(true);
    const struct {
        int method;
        std::string body;
        const char* seenMethod;
    } steps[] = {
        {quarn::kHttpPost, "first-body", "POST"}, {quarn::kHttpPut, "", "PUT"},    {quarn::kHttpPost, "", "POST"},
        {quarn::kHttpDelete, "", "DELETE"},       {quarn::kHttpPut, "put", "PUT"}, {quarn::kHttpGet, "", "GET"},
    };
    for (const auto& step : steps) {
        // Methods and bodies alternate so a leftover from the request before would show: a
        // bodiless PUT and POST right after a body, and a GET last.
        EXPECT_EQ(client.request(HttpRequest(step.method, server.url("/echo"), {}, {}, step.body)).status, 200);
    }
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), std::size(steps));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].method, steps[i].seenMethod) << i;
        EXPECT_EQ(seen[i].body, steps[i].body) << i;
    }
    // All six requests go over one connection, so the same handle served them all.
    EXPECT_EQ(server.connections(), 1u);
}

TEST_F(HttpClientTest, RetryWaitsHalfOneAndTwoSeconds) {
    TestServer server;
    HttpClient client(true);
    HttpRequest request(quarn::kHttpGet, server.url("/status/503"));
    request.retryPredicate = serverError;
    // The expected gaps before the second, third and fourth attempts are 500, 1000 and 2000 ms;
    // 503 always matches serverError, so all four attempts run.
    request.retryIntervalsMs = quarn::kRetryIntervalsMs;
    EXPECT_EQ(client.request(request).status, 503);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 4u);
    const long expected[] = {500, 1000, 2000};
    for (size_t i = 0; i < 3; ++i) {
        // Gaps come from the server's arrival times and are checked only as lower bounds, since
        // scheduling can only add delay.
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(seen[i + 1].at - seen[i].at).count();
        EXPECT_GE(gap, expected[i]) << i;
    }
}

TEST_F(HttpClientTest, RetryRuleDecidesTheAttempts) {
    TestServer server;
    const struct {
        const char* name;
        std::string path;
        bool (*predicate)(int);
        std::vector<int> intervals;
        size_t attempts;
        int status;
    } cases[] = {
        {"no predicate", "/status/503", nullptr, {0, 0, 0}, 1, 503},
        {"predicate refuses", "/status/404", serverError, {0, 0, 0}, 1, 404},
        {"zero and negative waits", "/status/503", always, {0, -5}, 3, 503},
        {"stops on success", "/flaky/1", serverError, {0, 0, 0}, 2, 200},
    };
    // Attempts stop at the first status the rule refuses; otherwise there is one attempt per
    // interval plus the first, so {0, -5} gives 3 and a negative wait still yields an attempt;
    // without a rule only one attempt is made.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server is shared by all cases, so attempts are counted as the growth of seen().
        const size_t before = server.seen().size();
        HttpClient client(true);
        HttpRequest request(quarn::kHttpGet, server.url(c.path));
        request.retryPredicate = c.predicate;
        request.retryIntervalsMs = c.intervals;
        EXPECT_EQ(client.request(request).status, c.status);
        EXPECT_EQ(server.seen().size() - before, c.attempts);
    }
}

TEST_F(HttpClientTest, CancelAbortsTheRunningRequestAndItsRetries) {
    TestServer server;
    LogCapture logs;
    HttpClient client(true);

    // A transfer held by the server.
    auto stalled = std::async(
        std::launch::async, [&] { return client.request(HttpRequest(quarn::kHttpGet, server.url("/stall"))).status; });
    httptest::ReleaseOnExit releaseOnExit(server);
    ASSERT_TRUE(waitUntil([&] { return server.stalled() == 1; }));
    // Cancels while the server holds the response; the request returns the aborted status and is
    // not logged as a curl failure.
    client.cancel();
    ASSERT_EQ(stalled.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(stalled.get(), quarn::kHttpStatusAborted);
    EXPECT_TRUE(logs.contains("Set state CANCELING."));
    EXPECT_FALSE(logs.contains("curl_easy_perform failed"));

    // A wait between attempts.
    HttpRequest retried(quarn::kHttpGet, server.url("/status/503"));
    retried.retryPredicate = always;
    // Waits of 60 s each, so a cancel that did not cut the wait short would time out the test
    // below.
    retried.retryIntervalsMs = {60000, 60000};
    const size_t before = server.seen().size();
    logs.clear();
    auto waiting = std::async(std::launch::async, [&] { return client.request(retried).status; });
    // Waiting for the first attempt's OUT line makes the cancel land in the wait, not during a
    // transfer.
    ASSERT_TRUE(logs.waitFor("HttpClient::curlPerform OUT"));  // the first attempt is complete
    client.cancel();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    // Cancelled during a wait, the request returns the last attempt's status, 503, rather than the
    // aborted status, and no further attempt is sent.
    EXPECT_EQ(waiting.get(), 503);
    EXPECT_EQ(server.seen().size(), before + 1);

    // The next request of the client is unaffected.
    EXPECT_EQ(client.request(HttpRequest(quarn::kHttpGet, server.url("/ok"))).status, 200);
}

TEST_F(HttpClientTest, CloseAllKeepaliveDestroysIdleAndAbortsActiveSessions) {
    TestServer idleServer;
    TestServer server;
    LogCapture logs(5);
    {
        // The idle client is destroyed at the end of the block, so its session sits idle in the
        // pool while the busy one is held by the server.
        HttpClient idle(true);
        ASSERT_EQ(idle.request(HttpRequest(quarn::kHttpGet, idleServer.url("/a"))).status, 200);
    }
    HttpClient busy(true);
    auto stalled = std::async(std::launch::async,
                              [&] { return busy.request(HttpRequest(quarn::kHttpGet, server.url("/stall"))).status; });
    httptest::ReleaseOnExit releaseOnExit(server);
    ASSERT_TRUE(waitUntil([&] { return server.stalled() == 1; }));
    auto created = logs.find("Create new session.");
    ASSERT_EQ(created.size(), 2u);
    // Log order gives the ids: the idle client's session was created first.
    const uint32_t idleId = sessionIdOf(created[0].message);
    const uint32_t busyId = sessionIdOf(created[1].message);

    HttpClient::globalCloseAllKeepalive();
    // Both servers were still in the pool when it was closed.
    EXPECT_TRUE(logs.contains("keepalive_servers num=2"));
    EXPECT_TRUE(logs.contains(std::to_string(idleId) + ": Destroy session."));
    // The busy session is only marked CLOSING at first; it is destroyed once its transfer aborts,
    // as the check after the wait confirms.
    EXPECT_TRUE(logs.contains(std::to_string(busyId) + ": Set state CLOSING."));
    ASSERT_EQ(stalled.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(stalled.get(), quarn::kHttpStatusAborted);
    EXPECT_TRUE(logs.contains(std::to_string(busyId) + ": Destroy session."));

    // Nothing is left to reuse.
    HttpClient next(true);
    ASSERT_EQ(next.request(HttpRequest(quarn::kHttpGet, server.url("/b"))).status, 200);
    ASSERT_EQ(next.request(HttpRequest(quarn::kHttpGet, idleServer.url("/b"))).status, 200);
    EXPECT_FALSE(logs.contains("Found keep alive session."));
    // Both new requests created sessions, 2 earlier plus 2, so no session survived the close.
    EXPECT_EQ(logs.find("Create new session.").size(), 4u);
}

}  // namespace
