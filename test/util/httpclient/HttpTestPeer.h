// Test peers for the HTTP client: a certificate authority and a server
// certificate for 127.0.0.1 made with the openssl tool, and an in-process
// HTTP or HTTPS server on a free loopback port that records what it receives.
//
// Paths the server answers (any method):
//   /status/<code>   that status, body "status <code>", header "ETag: x"
//   /flaky/<n>       503 for the first <n> requests to this path, then 200
//   /stall           holds the request until `release()` or destruction
//   /stall-body      200, sends the start of a chunked body, then holds the
//                    rest like /stall
//   /endless         200 with a chunked body that ends only when the client
//                    stops reading (or after kEndlessLimit bytes)
//   /size/<n>        200 with a body of <n> bytes and its Content-Length
//   /echo            200 with the request body
//   /token           200 with a JSON body carrying an access token
//   /resolve         a content server: answers the query parameter "media_id"
//                    with the answer set by `setMediaAnswer`, by default 200
//                    "https://127.0.0.1:9/<media_id>.flac\n"; ids beginning
//                    with "held-" are held like /stall first
//   /files/<name>    with `mount(dir)`: the file <name> of dir, answering
//                    Range requests (206) as media players send them
//   /cut/<name>      the first half of that file under the whole file's
//                    Content-Length, then the connection is closed
//   /split-token     200 with kSplitTokenBody in two chunks: the second is sent
//                    only once the client has read the first, which ends
//                    inside the token
//   anything else    200 "ok"
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/Wait.h"
#include "util/httpclient/HttpClient.h"

namespace httptest {

inline constexpr char kResponseToken[] = "r3sp0nse-t0ken";
inline constexpr char kSplitToken[] = "spl1t-t0ken-v4lue";
/// kSplitTokenBody up to the middle of the token, and the rest.
inline constexpr char kSplitTokenHead[] = R"({"access_token":"spl1t-t0)";
inline constexpr char kSplitTokenTail[] = R"(ken-v4lue","expires_in":60})";
inline const std::string kSplitTokenBody = std::string(kSplitTokenHead) + kSplitTokenTail;
inline constexpr size_t kEndlessLimit = 64u << 20;

/// This process's IPv4 TCP socket bound to `localPort` and connected to
/// `peerPort`, or -1.
inline int findOwnSocket(int localPort, int peerPort) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int found = -1;
    while (dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == ::dirfd(dir)) {
            continue;
        }
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t localLen = sizeof(local);
        socklen_t peerLen = sizeof(peer);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 && local.sin_family == AF_INET &&
            ntohs(local.sin_port) == localPort && ntohs(peer.sin_port) == peerPort) {
            found = fd;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

/// Waits until everything written on the loopback connection from
/// `serverPort` to `clientPort` (both ends in this process) has been read by
/// the client: the server's send queue is empty (the data sits with the
/// client) and then the client's receive queue is empty.
inline bool waitUntilClientRead(int serverPort, int clientPort) {
    auto queued = [](int localPort, int peerPort, unsigned long request) {
        const int fd = findOwnSocket(localPort, peerPort);
        int bytes = -1;
        return fd >= 0 && ::ioctl(fd, request, &bytes) == 0 ? bytes : -1;
    };
    return testsupport::waitUntil([&] { return queued(serverPort, clientPort, SIOCOUTQ) == 0; }) &&
           testsupport::waitUntil([&] { return queued(clientPort, serverPort, SIOCINQ) == 0; });
}

/// CA, a second (unrelated) CA and a server certificate for IP 127.0.0.1,
/// made once per process in a temporary directory.
class TestPki {
public:
    static const TestPki& instance() {
        static TestPki pki;
        return pki;
    }
    std::string caFile() const { return (dir_ / "ca.pem").string(); }
    std::string otherCaFile() const { return (dir_ / "other-ca.pem").string(); }
    std::string serverCert() const { return (dir_ / "server.pem").string(); }
    std::string serverKey() const { return (dir_ / "server.key").string(); }
    std::string dir() const { return dir_.string(); }

    ~TestPki() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

private:
    TestPki() {
        std::string pattern = (std::filesystem::temp_directory_path() / "httptest-pki-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = pattern;
        {
            std::ofstream ext(dir_ / "server.ext");
            ext << "basicConstraints=CA:FALSE\n"
                   "keyUsage=critical,digitalSignature,keyEncipherment\n"
                   "extendedKeyUsage=serverAuth\n"
                   "subjectAltName=IP:127.0.0.1\n";
        }
        const std::string d = dir_.string();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string caExt =
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
        run("openssl req -x509 -days 2" + ec + caExt + " -subj /CN=streamd-test-ca -keyout " + d + "/ca.key -out " + d +
            "/ca.pem");
        run("openssl req -x509 -days 2" + ec + caExt + " -subj /CN=streamd-other-ca -keyout " + d +
            "/other-ca.key -out " + d + "/other-ca.pem");
        run("openssl req" + ec + " -subj /CN=127.0.0.1 -keyout " + d + "/server.key -out " + d + "/server.csr");
        run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + d + "/server.pem");
    }
    static void run(const std::string& command) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
            throw std::runtime_error("failed: " + command);
        }
    }

    std::filesystem::path dir_;
};

struct SeenRequest {
    std::string method;
    std::string path;
    std::string target;  // path and raw query as sent
    std::string body;
    httplib::Headers headers;
    httplib::Params params;
    int remotePort = 0;
    std::chrono::steady_clock::time_point at;
};

/// An HTTP (or, with `tls`, HTTPS) server on 127.0.0.1 at a free port,
/// running on its own threads until destroyed.
class TestServer {
public:
    explicit TestServer(bool tls = false) {
        if (tls) {
            const auto& pki = TestPki::instance();
            server_ = std::make_unique<httplib::SSLServer>(pki.serverCert().c_str(), pki.serverKey().c_str());
        } else {
            server_ = std::make_unique<httplib::Server>();
        }
        if (!server_->is_valid()) {
            throw std::runtime_error("test server set-up failed");
        }
        // Idle keep-alive connections hold a server thread until this time-out,
        // which bounds the server's stop.
        server_->set_keep_alive_timeout(1);
        server_->set_keep_alive_max_count(100);
        auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
        server_->Get(".*", handler);
        server_->Post(".*", handler);
        server_->Put(".*", handler);
        server_->Delete(".*", handler);
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            throw std::runtime_error("bind failed");
        }
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // start-up of the listener
        }
    }
    ~TestServer() {
        release();
        server_->stop();
        thread_.join();
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    bool tls() const { return dynamic_cast<httplib::SSLServer*>(server_.get()) != nullptr; }

    std::vector<SeenRequest> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    /// Distinct client connections seen so far (by client port).
    size_t connections() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::set<int> ports;
        for (const auto& r : seen_) {
            ports.insert(r.remotePort);
        }
        return ports.size();
    }
    int stalled() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stalled_;
    }
    /// The answer of /resolve for `mediaId`.
    void setMediaAnswer(const std::string& mediaId, int status, const std::string& body) {
        std::lock_guard<std::mutex> lock(mutex_);
        mediaAnswers_[mediaId] = {status, body};
    }
    /// /split-token answers whose first chunk the client read before the
    /// second was sent.
    int splitsRead() {
        std::lock_guard<std::mutex> lock(mutex_);
        return splitsRead_;
    }
    /// Serves the files of `dir` under /files/ and /cut/.
    void mount(const std::string& dir) {
        std::lock_guard<std::mutex> lock(mutex_);
        filesDir_ = dir;
    }
    /// Lets every held /stall and /stall-body request answer.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cond_.notify_all();
    }

private:
    void handle(const httplib::Request& req, httplib::Response& res) {
        std::unique_lock<std::mutex> lock(mutex_);
        seen_.push_back(SeenRequest{req.method, req.path, req.target, req.body, req.headers, req.params,
                                    req.remote_port, std::chrono::steady_clock::now()});
        const std::string& path = req.path;
        if (path.rfind("/status/", 0) == 0) {
            const int code = std::stoi(path.substr(8));
            res.status = code;
            res.set_header("ETag", "x");
            res.set_content("status " + std::to_string(code), "text/plain");
        } else if (path.rfind("/flaky/", 0) == 0) {
            const int failures = std::stoi(path.substr(7));
            res.status = flakyCount_[path]++ < failures ? 503 : 200;
            res.set_content("flaky", "text/plain");
        } else if (path == "/stall") {
            ++stalled_;
            cond_.wait(lock, [this] { return released_; });
            res.set_content("late", "text/plain");
        } else if (path == "/resolve") {
            const std::string mediaId = req.get_param_value("media_id");
            if (mediaId.rfind("held-", 0) == 0) {
                ++stalled_;
                cond_.wait(lock, [this] { return released_; });
            }
            auto answer = mediaAnswers_.find(mediaId);
            if (answer != mediaAnswers_.end()) {
                res.status = answer->second.first;
                res.set_content(answer->second.second, "text/plain");
            } else {
                res.set_content("https://127.0.0.1:9/" + mediaId + ".flac\n", "text/plain");
            }
        } else if (path == "/stall-body") {
            ++stalled_;
            res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
                if (!sink.write("partial", 7)) {
                    return false;
                }
                std::unique_lock<std::mutex> held(mutex_);
                cond_.wait(held, [this] { return released_; });
                sink.done();
                return true;
            });
        } else if (path == "/endless") {
            res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
                if (offset >= kEndlessLimit) {
                    sink.done();
                    return true;
                }
                const std::string block(64 * 1024, 'x');
                return sink.write(block.data(), block.size());
            });
        } else if (path.rfind("/size/", 0) == 0) {
            res.set_content(std::string(std::stoul(path.substr(6)), 'x'), "application/octet-stream");
        } else if (path == "/split-token") {
            const int clientPort = req.remote_port;
            res.set_chunked_content_provider("application/json", [this, clientPort](size_t, httplib::DataSink& sink) {
                if (!sink.write(kSplitTokenHead, std::strlen(kSplitTokenHead))) {
                    return false;
                }
                if (waitUntilClientRead(port_, clientPort)) {
                    std::lock_guard<std::mutex> held(mutex_);
                    ++splitsRead_;
                }
                if (!sink.write(kSplitTokenTail, std::strlen(kSplitTokenTail))) {
                    return false;
                }
                sink.done();
                return true;
            });
        } else if ((path.rfind("/files/", 0) == 0 || path.rfind("/cut/", 0) == 0) && !filesDir_.empty()) {
            const std::string name = path.substr(path.find('/', 1) + 1);
            std::ifstream in(filesDir_ + "/" + name, std::ios::binary | std::ios::ate);
            if (name.find('/') != std::string::npos || !in) {
                res.status = 404;
                return;
            }
            auto data = std::make_shared<std::string>(static_cast<size_t>(in.tellg()), '\0');
            in.seekg(0);
            in.read(data->data(), static_cast<std::streamsize>(data->size()));
            if (path.rfind("/files/", 0) == 0) {
                res.set_content(*data, "application/octet-stream");
                return;
            }
            res.set_content_provider(data->size(), "application/octet-stream",
                                     [data](size_t offset, size_t length, httplib::DataSink& sink) {
                                         const size_t half = data->size() / 2;
                                         if (offset >= half) {
                                             return false;  // drops the connection
                                         }
                                         return sink.write(data->data() + offset, std::min(length, half - offset));
                                     });
        } else if (path == "/echo") {
            res.set_content(req.body, "application/octet-stream");
        } else if (path == "/token") {
            res.set_content(std::string("{\"access_token\":\"") + kResponseToken + "\",\"expires_in\":60}",
                            "application/json");
        } else {
            res.set_content("ok", "text/plain");
        }
    }

    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<SeenRequest> seen_;
    std::map<std::string, int> flakyCount_;
    std::map<std::string, std::pair<int, std::string>> mediaAnswers_;
    std::string filesDir_;
    int stalled_ = 0;
    int splitsRead_ = 0;
    bool released_ = false;
};

/// Releases the server's held requests when it goes out of scope, so that a
/// failing test does not wait forever on a request still held.
class ReleaseOnExit {
public:
    explicit ReleaseOnExit(TestServer& server) : server_(server) {}
    ~ReleaseOnExit() { server_.release(); }
    ReleaseOnExit(const ReleaseOnExit&) = delete;
    ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

private:
    TestServer& server_;
};

/// A loopback port that refuses connections: bound, never listening, for
/// the lifetime of the object.
class ClosedPort {
public:
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("closed port set-up failed");
        }
        port_ = ntohs(addr.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

/// A loopback port whose listening socket never accepts and whose accept
/// queue is full: the kernel drops further connection requests, so a client's
/// connect neither succeeds nor fails until it gives up.
class FullBacklogPort {
public:
    FullBacklogPort() : listener_(::socket(AF_INET, SOCK_STREAM, 0)), filler_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (listener_ < 0 || filler_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
            ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
            throw std::runtime_error("full backlog set-up failed");
        }
        port_ = ntohs(addr.sin_port);
        // A listening socket reports its accept queue in tcpi_unacked and the
        // queue's limit in tcpi_sacked.
        const bool full = testsupport::waitUntil([this] {
            tcp_info info{};
            socklen_t size = sizeof(info);
            return ::getsockopt(listener_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
                   info.tcpi_unacked > info.tcpi_sacked;
        });
        if (!full) {
            throw std::runtime_error("accept queue did not fill");
        }
    }
    ~FullBacklogPort() {
        ::close(filler_);
        ::close(listener_);
    }
    FullBacklogPort(const FullBacklogPort&) = delete;
    FullBacklogPort& operator=(const FullBacklogPort&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int listener_;
    int filler_;
    int port_ = 0;
};

/// libcurl's global set-up around every test of the program, trusting the
/// test CA.
class HttpEnvironment : public ::testing::Environment {
public:
    void SetUp() override { quarn::HttpClient::globalInit(TestPki::instance().caFile()); }
    void TearDown() override { quarn::HttpClient::globalCleanup(); }
};
inline const auto* const kHttpEnvironment = ::testing::AddGlobalTestEnvironment(new HttpEnvironment);

}  // namespace httptest
