// The keep-alive pool against many servers: loopback HTTP servers on many
// ports, and the connections that the client keeps open to them.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "support/Wait.h"
#include "util/httpclient/HttpClient.h"

namespace {

using quarn::HttpClient;
using quarn::HttpKeepaliveLimits;
using quarn::HttpRequest;
using testsupport::LogCapture;
using testsupport::waitUntil;
using namespace std::chrono_literals;

/// HTTP/1.1 servers on `count` loopback ports, served by one thread: each
/// request head is answered 200 "ok" and the connection is kept open until
/// the client closes it.
class ManyPortServer {
public:
    // Each listener is bound to loopback with port zero, as the zeroed address leaves it, so the
    // kernel picks a free port that getsockname then reads back into addr; any failure throws
    // before the serving thread exists.
    explicit ManyPortServer(size_t count) {
        // The pipe exists only to wake the serving thread: the destructor writes one byte to it,
        // and its read end is always the first entry poll watches.
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        wakeRead_ = pipeFds[0];
        wakeWrite_ = pipeFds[1];
        for (size_t i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof(addr);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
                throw std::runtime_error("listen failed");
            }
            listeners_.push_back(fd);
            // ports_ is a std::set, so callers get the ports in ascending order, not in the order
            // the listeners were made.
            ports_.insert(ntohs(addr.sin_port));
        }
        // The thread starts only after every listener exists, because serve() reads listeners_
        // without a lock.
        thread_ = std::thread([this] { serve(); });
    }
    // Wakes serve() through the pipe and joins it before closing any socket, because connections_
    // belongs to the serving thread while it runs.
    ~ManyPortServer() {
        const char stop = 's';
        (void)!::write(wakeWrite_, &stop, 1);
        thread_.join();
        for (int fd : listeners_) {
            ::close(fd);
        }
        for (auto& connection : connections_) {
            ::close(connection.fd);
        }
        ::close(wakeRead_);
        ::close(wakeWrite_);
    }
    ManyPortServer(const ManyPortServer&) = delete;
    ManyPortServer& operator=(const ManyPortServer&) = delete;

    const std::set<int>& ports() const { return ports_; }
    /// Connections accepted and not yet closed by their client.
    size_t openConnections() {
        // Locked because the serving thread changes open_ while the test thread polls this value.
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }

private:
    // received keeps the bytes of a request head that is not yet complete, across reads, so a head
    // split over several recv calls is still answered once.
    struct Connection {
        int fd;
        std::string received;
    };

    // The poll set is rebuilt each round in a fixed layout that the loops below index into: entry
    // 0 is the wake pipe, then one entry per listener in listeners_ order, then the connections.
    // poll waits with no timeout.
    void serve() {
        for (;;) {
            std::vector<pollfd> fds{{wakeRead_, POLLIN, 0}};
            for (int fd : listeners_) {
                fds.push_back({fd, POLLIN, 0});
            }
            for (auto& connection : connections_) {
                fds.push_back({connection.fd, POLLIN, 0});
            }
            // A failed poll, such as one interrupted by a signal, just starts the round again.
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                continue;
            }
            // Any event on the wake pipe ends the thread at once, even with requests pending.
            if (fds[0].revents != 0) {
                return;
            }
            for (size_t i = 0; i < listeners_.size(); ++i) {
                if (fds[1 + i].revents != 0) {
                    const int fd = ::accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd >= 0) {
                        // A connection accepted here joins the poll set only in the next round,
                        // since fds was built before it.
                        connections_.push_back({fd, {}});
                        std::lock_guard<std::mutex> lock(mutex_);
                        ++open_;
                    }
                }
            }
            const size_t first = 1 + listeners_.size();
            std::vector<int> closed;
            // Closed connections are only collected here, so connections_ stays unchanged while
            // read() looks connections up by fd.
            for (size_t i = first; i < fds.size(); ++i) {
                if (fds[i].revents != 0 && !read(fds[i].fd)) {
                    closed.push_back(fds[i].fd);
                }
            }
            // Each finished fd is closed, removed from connections_ and taken off the count that
            // openConnections() reports.
            for (int fd : closed) {
                ::close(fd);
                connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                                  [fd](const Connection& c) { return c.fd == fd; }),
                                   connections_.end());
                std::lock_guard<std::mutex> lock(mutex_);
                --open_;
            }
        }
    }

    // Reads what `fd` has and answers complete request heads; false at its end.
    bool read(int fd) {
        auto connection =
            std::find_if(connections_.begin(), connections_.end(), [fd](const Connection& c) { return c.fd == fd; });
        char buffer[4096];
        // One recv per poll event; 0 (the client closed) or an error ends the connection.
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return false;
        }
        connection->received.append(buffer, static_cast<size_t>(n));
        size_t end;
        // Answers every complete head in the buffer in order and drops it; if one read holds a
        // head and part of the next, the part waits for more bytes.
        while ((end = connection->received.find("\r\n\r\n")) != std::string::npos) {
            connection->received.erase(0, end + 4);
            static const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";
            // A short or failed send ends the connection; MSG_NOSIGNAL keeps a closed peer from
            // raising SIGPIPE.
            if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) {
                return false;
            }
        }
        return true;
    }

    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::vector<int> listeners_;
    std::set<int> ports_;
    std::vector<Connection> connections_;  // serving thread only
    std::thread thread_;
    std::mutex mutex_;
    // Guarded by mutex_, so the test thread can read the count without touching connections_,
    // which only the serving thread may read.
    size_t open_ = 0;
};

/// Sockets of this process connected to one of `ports`.
size_t socketsConnectedTo(const std::set<int>& ports) {
    // Walks this process's open descriptors and reports 0 when /proc cannot be read. Only
    // connected sockets pass getpeername, so listeners and plain files drop out; the server end of
    // a loopback connection has the client's port as its peer, so in effect only client ends to
    // these servers are counted.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return 0;
    }
    size_t count = 0;
    while (dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        // Skips the dot entries and the descriptor opendir itself holds, which is open only for
        // this scan.
        if (entry->d_name[0] == '.' || fd == ::dirfd(dir)) {
            continue;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
            ports.count(ntohs(peer.sin_port)) != 0) {
            ++count;
        }
    }
    ::closedir(dir);
    return count;
}

std::string urlOf(int port) {
    // Every request uses the same path; only the port tells the servers apart.
    return "http://127.0.0.1:" + std::to_string(port) + "/item";
}

class HttpClientPoolTest : public ::testing::Test {
protected:
    // Each test starts from an empty keep-alive pool, so sessions from earlier tests neither count
    // toward the cap nor get reused.
    void SetUp() override {
        HttpClient::globalInit("");
        HttpClient::globalCloseAllKeepalive();
    }
    void TearDown() override {
        // Puts back the default limits a test may have changed, then empties the pool so no
        // session outlives this test's servers.
        HttpClient::setKeepaliveLimits(HttpKeepaliveLimits());
        HttpClient::globalCloseAllKeepalive();
    }

    /// One request through a keep-alive client, as the daemon's tasks make them.
    static int get(int port) {
        // The client is destroyed on return, leaving its session idle in the pool for the next
        // request to the same port.
        HttpClient client(true);
        return client.request(HttpRequest(quarn::kHttpGet, urlOf(port))).status;
    }
};

TEST_F(HttpClientPoolTest, ManyServersLeaveAtMostTheCapOfIdleSessionsOpen) {
    // The cap comes from a default-constructed limits object, the same limits TearDown restores,
    // and one request to each of 100 servers makes more sessions than that.
    const size_t cap = HttpKeepaliveLimits().maxIdleSessions;
    ManyPortServer servers(100);
    // ports is ascending and requested in that order, so when the loop ends ports.front() is the
    // least recently used server and ports.back() the most recent.
    const std::vector<int> ports(servers.ports().begin(), servers.ports().end());
    for (int port : ports) {
        ASSERT_EQ(get(port), 200) << port;
    }
    // The client ends are counted at once; the server side is polled with waitUntil, because the
    // serving thread sees the closes only in a later round.
    const size_t open = socketsConnectedTo(servers.ports());
    std::cout << "after requests to " << ports.size() << " servers: " << open << " connections open" << std::endl;
    // Recorded as a test property so the run's report shows how many connections stayed open.
    RecordProperty("connections_open_after_100_servers", static_cast<int>(open));
    EXPECT_LE(open, cap);
    EXPECT_TRUE(waitUntil([&] { return servers.openConnections() <= cap; })) << servers.openConnections();

    // The least recently used went first: the last server's session is
    // reused, the first server gets a new one.
    LogCapture logs(5);
    // ports.back() was the last server requested, so its session must still be pooled and be
    // reused without a new one.
    ASSERT_EQ(get(ports.back()), 200);
    EXPECT_TRUE(logs.contains("Found keep alive session."));
    EXPECT_FALSE(logs.contains("Create new session."));
    // ports.front() was evicted first, so this request needs a new session, and the socket count
    // must still stay within the cap afterwards.
    ASSERT_EQ(get(ports.front()), 200);
    EXPECT_TRUE(logs.contains("Create new session."));
    EXPECT_LE(socketsConnectedTo(servers.ports()), cap);
}

TEST_F(HttpClientPoolTest, SessionsIdleTooLongAreClosedWhenThePoolIsNextUsed) {
    HttpKeepaliveLimits limits;
    limits.maxIdleTime = 300ms;
    // A 300 ms idle limit, set before any request, so both sessions below are kept under it.
    HttpClient::setKeepaliveLimits(limits);
    ManyPortServer servers(3);
    const std::vector<int> ports(servers.ports().begin(), servers.ports().end());
    ASSERT_EQ(get(ports[0]), 200);
    ASSERT_EQ(get(ports[1]), 200);
    // Taken after both requests, so the wait below covers the whole idle time of each session.
    const auto idleSince = std::chrono::steady_clock::now();
    EXPECT_EQ(socketsConnectedTo(servers.ports()), 2u);

    // Nothing closes them while the pool is not used.
    ASSERT_TRUE(waitUntil([&] { return std::chrono::steady_clock::now() - idleSince > 2 * limits.maxIdleTime; }));
    EXPECT_EQ(socketsConnectedTo(servers.ports()), 2u);

    LogCapture logs(5);
    // Using the pool closes both expired sessions, including the one for ports[0] that this
    // request never asks for, and this request then opens a new session, so one socket is left.
    ASSERT_EQ(get(ports[1]), 200);  // the expired session is not reused
    EXPECT_FALSE(logs.contains("Found keep alive session."));
    EXPECT_EQ(logs.find("Close idle session.").size(), 2u);
    EXPECT_EQ(socketsConnectedTo(servers.ports()), 1u);
    EXPECT_TRUE(waitUntil([&] { return servers.openConnections() == 1; })) << servers.openConnections();
}

}  // namespace
