// The websocket server over TLS with real app connections (an in-process
// TLS websocket client) on a loopback port.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AppLinkTestSupport.h"
#include "support/LogCapture.h"
#include "support/Wait.h"
#include "util/posix/UniqueFd.h"

namespace {

using testsupport::RecordingDelegate;
using testsupport::TestIdentity;
using testsupport::WebsocketTlsClient;
using namespace std::chrono_literals;

class WebsocketServerTest : public ::testing::Test {
protected:
    void SetUp() override { identity = TestIdentity::get(); }
    void TearDown() override {
        if (server) {
            server->stop();
        }
    }

    /// Starts a server on a free port with `delegate`.
    void startServer(uint32_t intervalMs = quarn::WebsocketServer::kDefaultKeepAliveIntervalMs,
                     uint32_t limit = quarn::WebsocketServer::kDefaultKeepAliveLimit,
                     uint32_t idleMs = quarn::WebsocketServer::kDefaultIdleTimeoutMs) {
        server = testsupport::makeServer(identity, intervalMs, limit, idleMs);
        server->setDelegate(delegate);
        server->start(0, 0);
        port = server->listeningPort();
        ASSERT_NE(port, 0);
        client = std::make_unique<WebsocketTlsClient>(identity.caFile);
    }

    /// Connects an app and returns it with the socket id the delegate got.
    std::pair<WebsocketTlsClient::ConnectionPtr, int> connectApp() {
        const size_t opened = delegate->of('o').size();
        auto app = client->connect(port);
        EXPECT_TRUE(app->isOpen());
        EXPECT_TRUE(delegate->waitFor('o', opened + 1));
        auto opens = delegate->of('o');
        return {app, opens.empty() ? 0 : opens.back().socketId};
    }

    testsupport::LogCapture log;
    TestIdentity identity;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::unique_ptr<quarn::WebsocketServerTls> server;
    std::unique_ptr<WebsocketTlsClient> client;  // after the server: stopped first
    uint16_t port = 0;
};

std::string idText(int socketId) {
    return std::to_string(static_cast<uint32_t>(socketId));
}

/// Lowers this process's soft descriptor limit for its lifetime, to the
/// lowest limit under which exactly `free` more descriptors can be opened.
class DescriptorLimit {
public:
    explicit DescriptorLimit(std::size_t free) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        std::set<int> open;
        DIR* listing = ::opendir("/proc/self/fd");
        if (listing != nullptr) {
            while (const dirent* entry = ::readdir(listing)) {
                const int fd = std::atoi(entry->d_name);
                if (entry->d_name[0] != '.' && fd != ::dirfd(listing)) {
                    open.insert(fd);
                }
            }
            ::closedir(listing);
        }
        // New descriptors take the lowest free numbers: below the limit there
        // are `free` of them.
        rlim_t limit = 0;
        for (std::size_t slots = 0; slots < free; ++limit) {
            slots += open.count(static_cast<int>(limit)) == 0 ? 1 : 0;
        }
        rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { restore(); }
    void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

TEST_F(WebsocketServerTest, AppOpensSendsIsAnsweredAndClosesOnce) {
    startServer();
    EXPECT_EQ(server->connectedClients(), "no connected client.\n");
    auto [app, id] = connectApp();
    EXPECT_NE(id, 0);
    EXPECT_TRUE(log.contains(idText(id) + ": open"));

    client->send(app, "{\"command\":\"hello\"}");
    ASSERT_TRUE(delegate->waitFor('m', 1));
    EXPECT_EQ(delegate->of('m')[0].socketId, id);
    EXPECT_EQ(delegate->of('m')[0].text, "{\"command\":\"hello\"}");

    server->sendPacket(id, "answer");
    EXPECT_EQ(app->nextMessage(), "answer");
    EXPECT_TRUE(log.contains(idText(id) + ": send"));

    const std::string listing = server->connectedClients();
    EXPECT_TRUE(listing == "1: " + idText(id) + ", ::1\n" || listing == "1: " + idText(id) + ", ::ffff:127.0.0.1\n")
        << listing;

    client->close(app);
    ASSERT_TRUE(delegate->waitFor('c', 1));
    ASSERT_TRUE(app->waitClosed());
    EXPECT_EQ(delegate->of('c').size(), 1u);
    EXPECT_EQ(delegate->of('c')[0].socketId, id);
    EXPECT_TRUE(log.contains(idText(id) + ": close"));
    EXPECT_EQ(server->connectedClients(), "no connected client.\n");
}

TEST_F(WebsocketServerTest, CloseSocketClosesWith1000AndIsNotReported) {
    startServer();
    auto [app, id] = connectApp();
    auto [other, otherId] = connectApp();
    log.clear();
    // Ids without a connection: nothing, and not a line.
    server->sendPacket(id ^ 0x5a5a, "x");
    server->closeSocket(id ^ 0x5a5a);
    EXPECT_TRUE(log.records().empty());

    server->closeSocket(id);
    ASSERT_TRUE(app->waitClosed());
    EXPECT_EQ(app->closeCode(), 1000);
    EXPECT_EQ(app->closeReason(), " ");
    // The other app closes after it: only its close is reported.
    client->close(other);
    ASSERT_TRUE(delegate->waitFor('c', 1));
    ASSERT_TRUE(other->waitClosed());
    auto closes = delegate->of('c');
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].socketId, otherId);
    EXPECT_FALSE(log.contains(idText(id) + ": close"));
}

TEST_F(WebsocketServerTest, SocketIdsAreDrawnAgainUntilNonZeroAndUnique) {
    std::deque<uint32_t> draws = {0, 7, 7, 0, 0xfffffff9u, 7, 11};
    std::mutex drawMutex;
    server = testsupport::makeServer(identity);
    server->setSocketIdSource([&] {
        std::lock_guard<std::mutex> lock(drawMutex);
        uint32_t next = draws.front();
        draws.pop_front();
        return next;
    });
    server->setDelegate(delegate);
    server->start(0, 0);
    port = server->listeningPort();
    client = std::make_unique<WebsocketTlsClient>(identity.caFile);

    std::vector<int> ids;
    std::vector<WebsocketTlsClient::ConnectionPtr> apps;
    for (int i = 0; i < 3; ++i) {
        auto [app, id] = connectApp();
        apps.push_back(app);
        ids.push_back(id);
    }
    EXPECT_EQ(ids, (std::vector<int>{7, static_cast<int>(0xfffffff9u), 11}));
    EXPECT_EQ(server->connectedClients().substr(0, 3), "1: ");
    EXPECT_NE(server->connectedClients().find("2: 4294967289, "), std::string::npos);
}

TEST_F(WebsocketServerTest, SendToAllAndToFirstSkipExcludedIdsOldestFirst) {
    startServer();
    auto [a, idA] = connectApp();
    auto [b, idB] = connectApp();
    auto [third, idC] = connectApp();
    const std::vector<std::pair<WebsocketTlsClient::ConnectionPtr, int>> apps = {{a, idA}, {b, idB}, {third, idC}};

    struct Case {
        const char* name;
        bool all;
        std::vector<int> excluded;
        std::vector<bool> reached;  // a, b, c
    };
    const std::vector<Case> cases = {
        {"all", true, {}, {true, true, true}},
        {"all but b", true, {idB}, {true, false, true}},
        {"first", false, {}, {true, false, false}},
        {"first not excluded", false, {idA}, {false, true, false}},
        {"none left", false, {idA, idB, idC}, {false, false, false}},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "round " + std::to_string(++round);
        if (c.all) {
            server->sendToAll(text, c.excluded);
        } else {
            server->sendToFirst(text, c.excluded);
        }
        // A marker to everyone closes the round: what came before it is all.
        server->sendToAll("end", {});
        for (size_t i = 0; i < apps.size(); ++i) {
            if (c.reached[i]) {
                EXPECT_EQ(apps[i].first->nextMessage(), text);
            }
            EXPECT_EQ(apps[i].first->nextMessage(), "end");
        }
    }
    const std::string listing = server->connectedClients();
    EXPECT_EQ(listing.rfind("1: " + idText(idA) + ", ", 0), 0u) << listing;
    EXPECT_NE(listing.find("\n2: " + idText(idB) + ", "), std::string::npos) << listing;
    EXPECT_NE(listing.find("\n3: " + idText(idC) + ", "), std::string::npos) << listing;
}

TEST_F(WebsocketServerTest, KeepAliveClosesASilentAppAndKeepsAPingingOne) {
    startServer(50, 2);
    auto [silent, silentId] = connectApp();
    auto [pinging, pingingId] = connectApp();
    int pings = 0;
    // The pinging app pings until the silent one has been closed.
    while (!silent->waitClosed(10ms)) {
        client->ping(pinging);
        ASSERT_LT(++pings, 2000) << "the silent app was never closed";
    }
    EXPECT_EQ(silent->closeCode(), 1000);
    EXPECT_EQ(silent->closeReason(), " ");
    EXPECT_TRUE(log.waitFor("socket[" + idText(silentId) + "] is closed because of ping timeout."));
    EXPECT_TRUE(pinging->isOpen());
    EXPECT_FALSE(log.contains("socket[" + idText(pingingId) + "]"));
    EXPECT_TRUE(pinging->waitPongs(1));
    // The server's own close is reported once, as the app's would be.
    ASSERT_TRUE(delegate->waitFor('c', 1));
    ASSERT_EQ(delegate->of('c').size(), 1u);
    EXPECT_EQ(delegate->of('c')[0].socketId, silentId);
}

TEST_F(WebsocketServerTest, AConnectionNotPutToUseIsClosedAfterTheIdleTimeOutPingsOrNot) {
    startServer(20, 1000, 300);
    auto [inUse, inUseId] = connectApp();
    client->send(inUse, "session, please");
    ASSERT_TRUE(delegate->waitFor('m', 1));
    auto [idle, idleId] = connectApp();
    auto [pinging, pingingId] = connectApp();
    int rounds = 0;
    while (!(idle->waitClosed(10ms) && pinging->waitClosed(0ms))) {
        for (const auto& app : {inUse, pinging}) {
            client->ping(app);
        }
        ASSERT_LT(++rounds, 2000) << "the idle connections were never closed";
    }
    for (const auto& app : {idle, pinging}) {
        EXPECT_EQ(app->closeCode(), 1000);
        EXPECT_EQ(app->closeReason(), " ");
    }
    EXPECT_TRUE(log.contains("socket[" + idText(idleId) + "] is closed because it stayed idle."));
    EXPECT_TRUE(log.contains("socket[" + idText(pingingId) + "] is closed because it stayed idle."));
    ASSERT_TRUE(delegate->waitFor('c', 2));
    std::vector<int> closed;
    for (const auto& e : delegate->of('c')) {
        closed.push_back(e.socketId);
    }
    EXPECT_EQ(closed, (std::vector<int>{idleId, pingingId}));
    // The older connection in use had its entry all along.
    server->sendPacket(inUseId, "still here");
    EXPECT_EQ(inUse->nextMessage(), "still here");
}

TEST_F(WebsocketServerTest, PastTheMostIdleConnectionsTheOldestIdleOneIsClosed) {
    startServer();
    auto [inUse, inUseId] = connectApp();
    client->send(inUse, "session, please");
    ASSERT_TRUE(delegate->waitFor('m', 1));
    std::vector<std::pair<WebsocketTlsClient::ConnectionPtr, int>> idle;
    for (size_t i = 0; i < quarn::WebsocketServer::kMaxIdleConnections; ++i) {
        idle.push_back(connectApp());
    }
    EXPECT_TRUE(delegate->of('c').empty());
    auto [newest, newestId] = connectApp();
    ASSERT_TRUE(idle[0].first->waitClosed());
    EXPECT_EQ(idle[0].first->closeCode(), 1000);
    EXPECT_TRUE(
        log.contains("socket[" + idText(idle[0].second) + "] is closed because too many connections are idle."));
    ASSERT_TRUE(delegate->waitFor('c', 1));
    EXPECT_EQ(delegate->of('c').size(), 1u);
    EXPECT_EQ(delegate->of('c')[0].socketId, idle[0].second);
    for (const auto& [app, id] : {std::make_pair(inUse, inUseId), idle[1], std::make_pair(newest, newestId)}) {
        server->sendPacket(id, "served");
        EXPECT_EQ(app->nextMessage(), "served");
    }
}

TEST_F(WebsocketServerTest, StopClosesOpenConnectionsWithACloseHandshake) {
    startServer();
    auto [a, idA] = connectApp();
    auto [b, idB] = connectApp();
    server->stop();
    ASSERT_TRUE(a->waitClosed());
    ASSERT_TRUE(b->waitClosed());
    for (const auto& app : {a, b}) {
        EXPECT_EQ(app->closeCode(), 1000);
        EXPECT_EQ(app->closeReason(), " ");
    }
    EXPECT_TRUE(delegate->of('c').empty());
    EXPECT_EQ(server->connectedClients(), "no connected client.\n");
    server->stop();  // a second stop does nothing
}

TEST_F(WebsocketServerTest, StopClosesTheListenerWhateverIsOpenAndANewServerServesThePortAgain) {
    uint16_t fixedPort = 0;
    for (const int open : {0, 1, 3, 0}) {
        SCOPED_TRACE(open);
        server = testsupport::makeServer(identity);
        server->setDelegate(delegate);
        server->start(fixedPort, 0);
        port = server->listeningPort();
        ASSERT_NE(port, 0);
        fixedPort = port;
        client = std::make_unique<WebsocketTlsClient>(identity.caFile);
        std::vector<WebsocketTlsClient::ConnectionPtr> apps;
        for (int i = 0; i < open; ++i) {
            apps.push_back(connectApp().first);
        }
        server->stop();
        for (const auto& app : apps) {
            EXPECT_TRUE(app->waitClosed());
        }
        EXPECT_TRUE(testsupport::connectRefused(port));
    }
}

TEST_F(WebsocketServerTest, OutOfDescriptorsTheFirstAppAfterwardsIsServedWithAFreshTlsContext) {
#ifdef STREAMD_CHECKS_NEED_DESCRIPTORS
    GTEST_SKIP() << "the sanitizer's checks need descriptors that this test takes away";
#endif
    startServer();
    // The apps' sockets, and those that try to take the app port, exist
    // before the limit is lowered: only the server's side of each connection
    // takes a descriptor under it.
    constexpr std::size_t kFit = 3;
    std::vector<std::unique_ptr<testsupport::RawTlsPeer>> apps;
    for (std::size_t i = 0; i <= kFit; ++i) {
        apps.push_back(std::make_unique<testsupport::RawTlsPeer>());
    }
    const struct {
        const char* name;
        int family;
    } takers[] = {{"IPv4", AF_INET}, {"IPv6", AF_INET6}};
    std::vector<quarn::UniqueFd> takerSockets;
    for (const auto& taker : takers) {
        takerSockets.emplace_back(::socket(taker.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(takerSockets.back()) << taker.name;
        const int on = 1;
        ::setsockopt(takerSockets.back().get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    DescriptorLimit limit(kFit);
    // The last of these takes the server's last descriptor: the connection
    // it then builds for the next app cannot read the recipient key.
    for (std::size_t i = 0; i < kFit; ++i) {
        SCOPED_TRACE(i);
        apps[i]->connect(port);
        ASSERT_TRUE(apps[i]->upgraded());
        ASSERT_TRUE(delegate->waitFor('o', i + 1));
    }
    ASSERT_TRUE(log.waitFor("accepting paused"));

    // While the server pauses, the port stays its own, and the next app's
    // connection waits in the backlog.
    for (std::size_t i = 0; i < std::size(takers); ++i) {
        SCOPED_TRACE(takers[i].name);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (takers[i].family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            length = sizeof *v4;
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            length = sizeof *v6;
        }
        EXPECT_NE(::bind(takerSockets[i].get(), reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(errno, EADDRINUSE) << std::strerror(errno);
    }
    takerSockets.clear();
    auto& next = apps[kFit];
    ASSERT_NO_THROW(next->connectTcp(port));
    EXPECT_FALSE(log.contains("accepting connections again"));

    limit.restore();
    for (std::size_t i = 0; i < kFit; ++i) {
        apps[i]->close();
    }
    ASSERT_NO_THROW(next->handshake());
    EXPECT_TRUE(next->upgraded());
    EXPECT_TRUE(log.waitFor("accepting connections again"));
    EXPECT_EQ(log.find("accepting paused").size(), 1u);
}

TEST_F(WebsocketServerTest, OversizedFrameIsClosedWith1009AndOthersGoOn) {
    startServer();
    // The header of a masked 2 MiB text frame and its first bytes: the
    // frame is refused on its announced length.
    testsupport::RawTlsPeer big(port);
    ASSERT_TRUE(big.upgraded());
    std::string frame = {'\x81', '\xff', 0, 0, 0, 0, 0, '\x20', 0, 0, 'k', 'e', 'y', 's'};
    frame += std::string(64, 'x');
    big.write(frame);
    const std::string close = big.read(4);
    EXPECT_EQ(close[0], '\x88');  // a close frame
    EXPECT_EQ((static_cast<uint8_t>(close[2]) << 8) | static_cast<uint8_t>(close[3]), 1009);
    EXPECT_TRUE(delegate->of('m').empty());

    // Exactly the largest size still passes.
    auto [app, id] = connectApp();
    client->send(app, std::string(quarn::WebsocketServer::kMaxMessageSize, 'y'));
    ASSERT_TRUE(delegate->waitFor('m', 1));
    EXPECT_EQ(delegate->of('m')[0].text.size(), quarn::WebsocketServer::kMaxMessageSize);
    server->sendPacket(id, "still here");
    EXPECT_EQ(app->nextMessage(), "still here");
}

TEST_F(WebsocketServerTest, AnAppThatDoesNotReadIsClosedOnceItsQueueIsFull) {
    startServer();
    testsupport::RawTlsPeer stalled(port);  // never reads
    ASSERT_TRUE(stalled.upgraded());
    ASSERT_TRUE(delegate->waitFor('o', 1));
    const int id = delegate->of('o')[0].socketId;
    const std::string chunk(128 * 1024, 'z');
    const std::string closedLine = "socket[" + idText(id) + "] is closed because it does not read what it is sent.";
    bool closed = false;
    for (int round = 0; round < 400 && !closed; ++round) {
        for (int i = 0; i < 8; ++i) {
            server->sendPacket(id, chunk);
        }
        closed = log.waitFor(closedLine, 50ms);
    }
    ASSERT_TRUE(closed);
    // Its entry is gone at once; later sends are not queued.
    EXPECT_EQ(server->connectedClients(), "no connected client.\n");
    ASSERT_TRUE(delegate->waitFor('c', 1));
    EXPECT_EQ(delegate->of('c')[0].socketId, id);
    auto [app, appId] = connectApp();
    server->sendPacket(appId, "served");
    EXPECT_EQ(app->nextMessage(), "served");
}

TEST_F(WebsocketServerTest, PortInUseIsLoggedAndStopDoesNoHarm) {
    startServer();
    auto second = testsupport::makeServer(identity);
    second->setDelegate(delegate);
    second->start(port, 0);
    EXPECT_TRUE(log.contains("[WebsocketServer Start Error] "));
    EXPECT_EQ(second->listeningPort(), 0);
    second->stop();
    // Never started at all.
    testsupport::makeServer(identity)->stop();
    // The first one still serves.
    auto [app, id] = connectApp();
    server->sendPacket(id, "first");
    EXPECT_EQ(app->nextMessage(), "first");
}

}  // namespace
