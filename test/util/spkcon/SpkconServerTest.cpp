// The spkcon server over a real Unix socket in a temporary directory, driven
// by a controller that frames by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Wait.h"
#include "util/spkcon/RawSpkconClient.h"
#include "util/spkcon/SpkconServer.h"

namespace {

using quarn::ConnectionState;
using quarn::SpkconServer;
using testsupport::ChildProcess;
using testsupport::LogCapture;
using testsupport::RawSpkconClient;
using testsupport::TempDir;
using testsupport::waitUntil;

// Records the server's callbacks under one mutex, because server threads append while the test
// thread reads. events_ keeps "open" and "close:<reason>" in arrival order, and payloads_ is kept
// apart. Each accessor returns a copy, so a test compares a snapshot without holding the lock.
class RecordingDelegate : public SpkconServer::Delegate {
public:
    void onOpen() override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back("open");
    }
    void onClose(uint32_t reason) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back("close:" + std::to_string(reason));
    }
    void onReceivePacket(const std::string& payload) override {
        std::lock_guard<std::mutex> lock(mutex_);
        payloads_.push_back(payload);
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<std::string> payloads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return payloads_;
    }
    // Polls until the whole event list equals `expected` exactly, so an extra or reordered event
    // keeps this false until waitUntil gives up.
    bool waitEvents(const std::vector<std::string>& expected) {
        return waitUntil([&] { return events() == expected; });
    }
    // Succeeds once at least `count` payloads have arrived. More are fine, so callers compare the
    // contents separately.
    bool waitPayloads(std::size_t count) {
        return waitUntil([&] { return payloads().size() >= count; });
    }

private:
    std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<std::string> payloads_;
};

class SpkconServerTest : public ::testing::Test {
protected:
    // An empty directory path would mean mkdtemp failed and the socket would land at "/ctrl.sock".
    // The delegate is set before any test calls start, so no callback can be missed.
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        path = dir.file("ctrl.sock");
        server = std::make_shared<SpkconServer>();
        server->setDelegate(delegate);
    }
    // Runs before the fixture's members are destroyed, so the server's threads end while the log
    // capture and temporary directory still exist.
    void TearDown() override {
        if (server) {
            server->stop();
        }
    }

    // A plain connect can succeed while the connection still sits in the listen queue. So this
    // also waits until the open count rises by exactly one, meaning the server has accepted and
    // reported onOpen. For example, with one "open" already recorded, it waits for two.
    bool connectClient(RawSpkconClient& client) {
        std::size_t opens = countOpens();
        return client.connect(path) && waitUntil([&] { return countOpens() == opens + 1; });
    }
    // Counts only "open" entries in a snapshot; close events are ignored.
    std::size_t countOpens() {
        std::size_t n = 0;
        for (auto& e : delegate->events()) {
            n += e == "open" ? 1 : 0;
        }
        return n;
    }

    LogCapture log;  // first: outlives the server's threads
    TempDir dir;
    std::string path;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<SpkconServer> server;
};

// Until a controller arrives the state stays CONNECTING. lstat checks the socket file itself
// rather than whatever a link might point to.
TEST_F(SpkconServerTest, ServesOneControllerOverAnOwnerOnlySocket) {
    ASSERT_TRUE(server->start(path));
    EXPECT_EQ(server->getConnectionState(), ConnectionState::CONNECTING);

    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Masking with 0777 drops the file-type bits and keeps the permission bits, so 0600 means read
    // and write for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    RawSpkconClient client;
    ASSERT_TRUE(connectClient(client));
    EXPECT_TRUE(server->isConnected());
    EXPECT_TRUE(log.contains("updateConnectionState:1->2"));

    // Controller to server, two frames in one write.
    ASSERT_TRUE(client.sendBytes(RawSpkconClient::frame("{\"command\":\"play\"}") + RawSpkconClient::frame("[1]")));
    // Two frames arriving in one write must still come out as two payloads, so the server splits
    // on frame boundaries, not per read.
    ASSERT_TRUE(delegate->waitPayloads(2));
    EXPECT_EQ(delegate->payloads(), (std::vector<std::string>{"{\"command\":\"play\"}", "[1]"}));

    // Server to controller, in order, the largest payload included.
    const std::string largest(65535, '\xFF');
    ASSERT_TRUE(server->sendPacket("{\"a\":1}"));
    ASSERT_TRUE(server->sendPacket(largest));
    ASSERT_TRUE(server->sendPacket("{\"b\":2}"));
    // Frames arrive in the order sendPacket was called, with the largest one between the small
    // ones.
    EXPECT_EQ(client.readFrame(), std::optional<std::string>("{\"a\":1}"));
    EXPECT_EQ(client.readFrame(), std::optional<std::string>(largest));
    EXPECT_EQ(client.readFrame(), std::optional<std::string>("{\"b\":2}"));

    // The events are checked without waiting, so stop has delivered its close:4 to the delegate
    // before it returns.
    EXPECT_TRUE(server->stop());
    EXPECT_EQ(delegate->events(), (std::vector<std::string>{"open", "close:4"}));
    EXPECT_TRUE(client.waitClosed());
    // Once stopped, the server refuses further packets.
    EXPECT_FALSE(server->sendPacket("{}"));
}

TEST_F(SpkconServerTest, SendPacketRefusals) {
    ASSERT_TRUE(server->start(path));
    EXPECT_FALSE(server->sendPacket("{}"));
    EXPECT_TRUE(log.contains("not connected."));

    RawSpkconClient client;
    ASSERT_TRUE(connectClient(client));
    // An empty payload and one byte over the limit are both refused, each with its own log line.
    EXPECT_FALSE(server->sendPacket(""));
    EXPECT_TRUE(log.contains("no data."));
    EXPECT_FALSE(server->sendPacket(std::string(65536, 'x')));
    EXPECT_TRUE(log.contains("payload too large. size=65536 max=65535"));

    // Nothing of the refused payloads reached the controller.
    ASSERT_TRUE(server->sendPacket("{\"after\":true}"));
    EXPECT_EQ(client.readFrame(), std::optional<std::string>("{\"after\":true}"));

    // When the controller closes its end, the server reports close:2 and its state reads
    // DISCONNECTED. A later sendPacket logs that state.
    client.close();
    ASSERT_TRUE(delegate->waitEvents({"open", "close:2"}));
    EXPECT_EQ(server->getConnectionState(), ConnectionState::DISCONNECTED);
    EXPECT_FALSE(server->sendPacket("{}"));
    EXPECT_TRUE(log.contains("no connection. state:0"));
}

TEST_F(SpkconServerTest, NewerControllerReplacesTheCurrentOne) {
    ASSERT_TRUE(server->start(path));
    // connectionId starts at 0 and rises by one with each accepted connection.
    EXPECT_EQ(server->connectionId(), 0u);
    RawSpkconClient first;
    ASSERT_TRUE(connectClient(first));
    EXPECT_EQ(server->connectionId(), 1u);
    // The first controller leaves half a frame behind.
    ASSERT_TRUE(first.sendBytes(std::string("\xFF\x02\x00\x10{\"half", 10)));

    RawSpkconClient second;
    // Accepting the second controller closes the first without a close event: the events read
    // open, open. The state stays connected, which is logged as "same state:2".
    ASSERT_TRUE(connectClient(second));
    EXPECT_TRUE(first.waitClosed());
    EXPECT_EQ(delegate->events(), (std::vector<std::string>{"open", "open"}));
    EXPECT_TRUE(log.contains("same state:2"));
    EXPECT_TRUE(server->isConnected());

    // The newcomer's frame is not swallowed by the cut-off one.
    ASSERT_TRUE(second.sendFrame("{\"from\":\"second\"}"));
    ASSERT_TRUE(delegate->waitPayloads(1));
    EXPECT_EQ(delegate->payloads(), std::vector<std::string>{"{\"from\":\"second\"}"});
    // Each payload says which connection it was queued for.
    uint64_t sentTo = 0;
    // The optional out parameter receives the id of the connection the payload was queued for;
    // here that is 2, matching connectionId.
    ASSERT_TRUE(server->sendPacket("{\"to\":\"second\"}", &sentTo));
    EXPECT_EQ(sentTo, 2u);
    EXPECT_EQ(server->connectionId(), 2u);
    EXPECT_EQ(second.readFrame(), std::optional<std::string>("{\"to\":\"second\"}"));
}

TEST_F(SpkconServerTest, StraySocketIsReplacedButOtherFilesAreKept) {
    {
        // A socket file left behind by an earlier run.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // strncpy copies at most size-1 bytes into the zero-initialised address, so sun_path
        // always ends in a NUL.
        std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
        // bind leaves a socket file at `path`, and closing the descriptor does not remove it.
        // start must therefore replace that file.
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0);
        ::close(fd);
    }
    ASSERT_TRUE(server->start(path));
    RawSpkconClient client;
    EXPECT_TRUE(connectClient(client));

    const std::string file = dir.file("not-a-socket");
    {
        int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "keep", 4), 4);
        ::close(fd);
    }
    // A second server aimed at a regular file must refuse to start and leave the file untouched;
    // the size check confirms the 4 bytes are still there.
    auto other = std::make_shared<SpkconServer>();
    EXPECT_FALSE(other->start(file));
    EXPECT_TRUE(log.contains("socket path exists and is not a socket. path=" + file));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 4);
    // stop after a failed start still returns true.
    EXPECT_TRUE(other->stop());
}

TEST_F(SpkconServerTest, SocketPathLengthLimit) {
    // 107 bytes is the longest path that fits with its terminating NUL.
    std::string longest = dir.path() + "/";
    // Pads the directory prefix with 'p' up to exactly 107 characters. The
    // "/tmp/streamd-test-XXXXXX/" prefix is 25 characters, so 82 are added.
    longest += std::string(107 - longest.size(), 'p');
    ASSERT_EQ(longest.size(), 107u);
    ASSERT_TRUE(server->start(longest));
    RawSpkconClient client;
    EXPECT_TRUE(client.connect(longest));
    EXPECT_TRUE(server->stop());

    auto tooLong = std::make_shared<SpkconServer>();
    // One byte more fails the server's size assertion, which is logged. The state stays
    // CONNECTING. The first stop returns true and the second returns false, logging state 3.
    EXPECT_FALSE(tooLong->start(longest + "q"));
    EXPECT_TRUE(log.contains("[ASSERT] createSocket(sizeof(sa.sun_path) >= unix_socket_path_.size() + 1)"));
    EXPECT_EQ(tooLong->getConnectionState(), ConnectionState::CONNECTING);
    EXPECT_FALSE(tooLong->sendPacket("{}"));
    EXPECT_TRUE(tooLong->stop());
    EXPECT_FALSE(tooLong->stop());
    EXPECT_TRUE(log.contains("connection state:3"));
}

TEST_F(SpkconServerTest, StartTwiceIsRefusedAndStopReportsServiceFinish) {
    ASSERT_TRUE(server->start(path));
    EXPECT_FALSE(server->start(path));
    // A running server refuses a second start.
    EXPECT_TRUE(log.contains("already connected state:1"));

    // Also refused once a controller has come and gone (the state reads DISCONNECTED).
    RawSpkconClient client;
    ASSERT_TRUE(connectClient(client));
    client.close();
    ASSERT_TRUE(delegate->waitEvents({"open", "close:2"}));
    EXPECT_FALSE(server->start(path));

    // stop adds close:4 even when no controller is connected, after the earlier close:2. Both the
    // control and the sender thread log their end.
    EXPECT_TRUE(server->stop());
    EXPECT_EQ(delegate->events(), (std::vector<std::string>{"open", "close:2", "close:4"}));
    EXPECT_TRUE(log.contains("socketControlThread end."));
    EXPECT_TRUE(log.contains("packetSenderThread end"));

    // A stopped server reads DISCONNECTED again but is never restarted: its
    // threads would end at once and leave a socket nobody serves.
    EXPECT_FALSE(server->start(path));
    EXPECT_TRUE(log.contains("already connected state:0"));
    RawSpkconClient late;
    // Nothing accepts on the path any more, so a new connect fails.
    EXPECT_FALSE(late.connect(path));
}

TEST_F(SpkconServerTest, PeerClosingMidSendDoesNotEndTheProcess) {
    ASSERT_TRUE(server->start(path));
    RawSpkconClient client;
    ASSERT_TRUE(connectClient(client));
    // Queues 16 frames of 60000 bytes, so the client closes while frames are still being written.
    const std::string big(60000, 'b');
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(server->sendPacket(big));
    }
    client.close();  // with frames still being written
    ASSERT_TRUE(delegate->waitEvents({"open", "close:2"}));
    // The failed write is only logged. The next controller is still served, so the process has
    // survived a write to a closed peer.
    ASSERT_TRUE(log.waitFor("socket write error."));

    // Still serving.
    RawSpkconClient next;
    ASSERT_TRUE(connectClient(next));
    ASSERT_TRUE(server->sendPacket("{\"alive\":true}"));
    EXPECT_EQ(next.readFrame(), std::optional<std::string>("{\"alive\":true}"));
}

TEST_F(SpkconServerTest, ControllerThatStopsReadingIsDropped) {
    ASSERT_TRUE(server->start(path));
    RawSpkconClient client;
    ASSERT_TRUE(connectClient(client));
    const std::string big(60000, 's');
    for (int i = 0; i < 16; ++i) {             // more than the socket buffers hold, less than the queue bound
        ASSERT_TRUE(server->sendPacket(big));  // queues only, never waits for the write
    }
    // The client never reads, so the writer blocks until its timeout. The 20 second wait leaves
    // room for that timeout.
    ASSERT_TRUE(log.waitFor("socket write timed out.", std::chrono::seconds(20)));
    ASSERT_TRUE(delegate->waitEvents({"open", "close:2"}));
    EXPECT_TRUE(client.waitClosed());

    // A new controller gets only what is sent to it.
    RawSpkconClient next;
    ASSERT_TRUE(connectClient(next));
    // Frames still queued for the dropped controller are not delivered to the next one: its first
    // frame is the one sent after it connected.
    ASSERT_TRUE(server->sendPacket("{\"fresh\":1}"));
    EXPECT_EQ(next.readFrame(), std::optional<std::string>("{\"fresh\":1}"));
}

TEST_F(SpkconServerTest, StopDoesNotWaitForAControllerThatStopsReading) {
    ASSERT_TRUE(server->start(path));
    RawSpkconClient client;
    ASSERT_TRUE(connectClient(client));
    const std::string big(60000, 'w');
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(server->sendPacket(big));
    }
    // Waiting for the sender's log line ensures a large write is under way when stop is called.
    ASSERT_TRUE(waitUntil([&] { return log.contains("send size : 60006"); }));
    // stop returns without waiting out the write timeout: no timeout line is logged, and the last
    // event is close:4.
    EXPECT_TRUE(server->stop());
    EXPECT_FALSE(log.contains("socket write timed out."));
    EXPECT_EQ(delegate->events().back(), "close:4");
}

TEST_F(SpkconServerTest, ControllerThatNeverReadsIsDroppedAtTheQueueBound) {
    ASSERT_TRUE(server->start(path));
    RawSpkconClient client;
    ASSERT_TRUE(connectClient(client));
    const std::string big(60000, 'q');
    std::size_t accepted = 0;
    // The client never reads, so sendPacket keeps accepting until the queue bound makes it refuse.
    while (server->sendPacket(big)) {
        ++accepted;
        // Caps the loop at 8 × kMaxQueuedBytes, so an unbounded queue fails the test instead of
        // exhausting memory.
        ASSERT_LT(accepted * big.size(), 8u * SpkconServer::kMaxQueuedBytes) << "the queue has no bound";
    }
    EXPECT_TRUE(log.contains("send queue full, controller dropped."));
    ASSERT_TRUE(delegate->waitEvents({"open", "close:2"}));
    EXPECT_TRUE(client.waitClosed());

    RawSpkconClient next;
    ASSERT_TRUE(connectClient(next));
    ASSERT_TRUE(server->sendPacket("{\"fresh\":1}"));
    EXPECT_EQ(next.readFrame(), std::optional<std::string>("{\"fresh\":1}"));
}

// The control thread's close and `stop` must not race over the state.
TEST(SpkconServerStop, StartedServerEndsDisconnectedAndAFailedStartStaysDisconnecting) {
    LogCapture log;
    TempDir dir;
    const std::string path = dir.file("ctrl.sock");
    // Repeats 200 times to catch the race between the control thread's close and stop.
    for (int run = 0; run < 200; ++run) {
        auto server = std::make_shared<SpkconServer>();
        ASSERT_TRUE(server->start(path));
        // Stopping while the control thread waits for a connection is the case under test.
        ASSERT_TRUE(log.waitFor("wait connect."));  // the control thread is in its wait
        // Clearing the log makes the next run's waitFor see that run's line, not this one's.
        log.clear();
        ASSERT_TRUE(server->stop());
        ASSERT_EQ(server->getConnectionState(), ConnectionState::DISCONNECTED) << "run " << run;
        // Stopping a started server a second time still returns true. After a failed start, the
        // second stop returns false and the state stays DISCONNECTING.
        ASSERT_TRUE(server->stop()) << "run " << run;

        auto failed = std::make_shared<SpkconServer>();
        ASSERT_FALSE(failed->start(""));
        ASSERT_TRUE(failed->stop());
        ASSERT_EQ(failed->getConnectionState(), ConnectionState::DISCONNECTING) << "run " << run;
        ASSERT_FALSE(failed->stop()) << "run " << run;
    }
}

TEST_F(SpkconServerTest, PeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        // Only root can switch the child to another user and group.
        GTEST_SKIP() << "needs root to connect as another user";
    }
    ASSERT_TRUE(server->start(path));
    RawSpkconClient owner;
    ASSERT_TRUE(connectClient(owner));

    // Open the path itself to everyone, so that only the peer check stands.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    // The frame is built before fork, so the child allocates nothing.
    const std::string frame = RawSpkconClient::frame("{\"command\":\"stopService\"}");

    // The group is changed before the user, because after setuid the process can no longer change
    // its group. Exit codes mark the failing step: 10 for switching identity, 11 for connecting,
    // 12 when the server sent a byte instead of closing.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls here.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(10);
        }
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
            ::_exit(11);
        }
        (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        char byte;
        // recv returning 0 (end of stream) or -1 (reset) both count as the server having closed.
        ssize_t n = ::recv(fd, &byte, 1, 0);  // the server closes: end of stream (or reset)
        ::_exit(n <= 0 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_TRUE(log.waitFor("peer refused. uid=65534"));
    // The refused peer's frame was never delivered, and no open was reported for it.
    EXPECT_TRUE(delegate->payloads().empty());
    EXPECT_EQ(delegate->events(), std::vector<std::string>{"open"});
    // The owner's controller is still the one served.
    ASSERT_TRUE(server->sendPacket("{\"still\":\"owner\"}"));
    EXPECT_EQ(owner.readFrame(), std::optional<std::string>("{\"still\":\"owner\"}"));
}

// User and system CPU time that process `pid` has used so far.
std::chrono::milliseconds cpuTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    // The text after ") " is split on whitespace. rfind finds the last parenthesis, so one inside
    // the command name cannot cut the fields short.
    const std::vector<std::string> fields{std::istream_iterator<std::string>(rest),
                                          std::istream_iterator<std::string>()};
    // At least 13 fields are needed to reach fields[12].
    if (fields.size() < 13) {
        ADD_FAILURE() << "unreadable /proc/" << pid << "/stat";
        return std::chrono::milliseconds(0);
    }
    // fields[0] is the third field (state); utime and stime are the 14th and 15th.
    const long ticks = std::stol(fields[11]) + std::stol(fields[12]);
    // Converts clock ticks to milliseconds, multiplying before dividing so no precision is lost.
    // For example, 250 ticks at 100 per second gives 2500 ms.
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A process out of descriptors cannot accept: the server must neither spin on
// the waiting connection nor fill the log, and must serve again once
// descriptors are free.
TEST(SpkconServerExhaustion, AcceptPausesWhileOutOfDescriptorsAndResumes) {
    TempDir dir;
    const std::string path = dir.file("ctrl.sock");
    // Runs the helper binary on the socket path and waits until it prints that it has run out of
    // descriptors.
    ChildProcess server({SPKCON_EXHAUSTED_SERVER, path});
    ASSERT_TRUE(server.waitForLine("exhausted")) << server.output();

    RawSpkconClient waiting;  // sits in the listen queue
    ASSERT_TRUE(waiting.connect(path));
    // The server's accept has failed on the queued connection; from here on it must stay quiet.
    ASSERT_TRUE(server.waitForLine("accept error.")) << server.output();

    // Measures the CPU time and new log lines over a fixed two-second span.
    const auto cpuBefore = cpuTime(server.pid());
    const std::size_t linesBefore = server.lines().size();
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the measured span, not a wait for an event
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    const auto cpu = cpuTime(server.pid()) - cpuBefore;
    const std::size_t lines = server.lines().size() - linesBefore;
    std::cout << "out of descriptors for " << span.count() << " ms: " << cpu.count() << " ms of CPU, " << lines
              << " log lines" << std::endl;
    RecordProperty("exhausted_span_ms", static_cast<int>(span.count()));
    RecordProperty("exhausted_cpu_ms", static_cast<int>(cpu.count()));
    RecordProperty("exhausted_log_lines", static_cast<int>(lines));
    // CPU time times 10 must be below the span; a 2000 ms span allows at most 199 ms of CPU.
    EXPECT_LT(cpu.count() * 10, span.count()) << "more than a tenth of a core";
    // At most 4 new log lines during the span.
    EXPECT_LE(lines, 4u) << server.output().substr(0, 4096);

    // The test expects the helper to print "freed" after SIGUSR1, when it serves again.
    ASSERT_EQ(::kill(server.pid(), SIGUSR1), 0);
    ASSERT_TRUE(server.waitForLine("freed")) << server.output().substr(0, 4096);
    // The connection that waited is taken first; the next one replaces it.
    RawSpkconClient next;
    ASSERT_TRUE(next.connect(path));
    EXPECT_EQ(next.readFrame(), std::optional<std::string>("{\"served\":3}"));
    EXPECT_TRUE(waiting.waitClosed());

    // Sends SIGTERM and returns the wait status; a clean exit 0 is expected.
    const int status = server.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << server.output().substr(0, 4096);
}

}  // namespace
