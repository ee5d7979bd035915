/*
 * Tests DebugConsolePort, which reads commands from a named FIFO on its own thread, splits each
 * line into words, runs dump, debug or log-level against a ServiceManager, and prints through a
 * Writer callback. DiagnosticService supplies fixed answers, some carrying secret-looking JSON,
 * and Output gathers the printed text under a mutex because the console writes from its own
 * thread. Parsing and exec are tested directly with a path that is never opened. The
 * DebugConsoleFifo fixture then runs the full start/stop cycle in a temporary directory, driving
 * the console by writing into the FIFO and waiting on the log lines "loop started" and "loop end"
 * or on the output.
 */
#include "util/debugport/DebugConsolePort.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace {

using quarn::DebugConsolePort;
using testsupport::waitUntil;

// Each answer is framed by 42-dash lines, while the usage text uses 51.
const std::string kDashes42(42, '-');

/// Answers the diagnostic queries with fixed texts; "secret" carries tokens.
class DiagnosticService : public quarn::Service {
public:
    using quarn::Service::start;
    explicit DiagnosticService(const char* name) : Service(name) {}
    // An empty answer is what the console reports as "unsupported target: <target>"; "secret"
    // returns JSON whose token, secret and cookie values must not reach the output.
    std::string dump(const std::string& target) override {
        if (target == "state") {
            return "state of " + getName();
        }
        if (target == "secret") {
            return "{\n  \"session\": {\"login\": {\"access_token\": \"tok-123\", "
                   "\"client_secret\": \"sec-456\"}, \"headers\": {\"Cookie\": \"id=ck-789\"}},\n"
                   "  \"serverUrl\": \"https://example.invalid\"\n}";
        }
        return "";
    }
    // exec passes the words from the target onward as params, so the target itself appears first:
    // "debug playback servererr 1" yields "debug servererr: [servererr] [1]".
    std::string debug(const std::string& target, const std::vector<std::string>& params) override {
        std::string answer = "debug " + target + ":";
        for (const auto& p : params) {
            answer += " [" + p + "]";
        }
        if (target == "secret") {
            answer += " {\"list\":[{\"refreshToken\":\"ref-1\"},{\"X-Api-Key\":\"key-2\"}]}";
        }
        return answer;
    }
};

/// Collects what the console prints.
class Output {
public:
    DebugConsolePort::Writer writer() {
        // The lambda captures this, so an Output must outlive every console given its writer; the
        // lock is there because the console thread appends while the test reads.
        return [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex_);
            text_ += text;
        };
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    // Polls text() through waitUntil until part appears and returns waitUntil's result.
    bool waitFor(const std::string& part) {
        return waitUntil([&] { return text().find(part) != std::string::npos; });
    }

private:
    std::mutex mutex_;
    std::string text_;
};

// Must match the console's usage text byte for byte, including the leading spaces and the 51-dash
// rules.
std::string usageText() {
    const std::string d51(51, '-');
    return d51 + "\n [Usage]\n" + d51 + "\n $ echo '{cmd} {arg} ...' > /tmp/scdport\n" + d51 +
           "\n # dump      : 'dump {component} {target}'\n # debug     : 'debug {component} {target} {params...}'\n"
           " # log-level : 'log-level {level(0-6)}'\n" +
           d51 + "\n";
}

// For example, framed("Dump: playback - state", "state of playback") gives a dash line, " Dump:
// playback - state", a dash line, the answer and a closing dash line, each ending in a newline.
std::string framed(const std::string& title, const std::string& answer) {
    return kDashes42 + "\n " + title + "\n" + kDashes42 + "\n" + answer + "\n" + kDashes42 + "\n";
}

std::shared_ptr<quarn::ServiceManager> makeManager() {
    auto manager = std::make_shared<quarn::ServiceManager>();
    manager->registerService(std::make_shared<DiagnosticService>("playback"));
    return manager;
}

using testsupport::TempDir;

// lstat does not follow symlinks, so a dangling symlink still counts as present.
bool pathExists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool isFifo(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

void writeCommand(const std::string& path, const std::string& bytes) {
    // With O_NONBLOCK, opening a FIFO for writing fails at once when no reader has it open,
    // instead of blocking, so a console that is not reading fails the assertion quickly.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "open " << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

TEST(DebugConsoleParse, SplitsAtEverySpaceAfterRemovingNewlines) {
    struct Case {
        std::string line;
        std::vector<std::string> words;
    };
    // Every newline is removed first, wherever it is, and then the line is split at each single
    // space: doubled or edge spaces give empty words, "log-\nlevel" joins into "log-level", and an
    // empty line gives one empty word.
    const Case cases[] = {
        {"dump playback state", {"dump", "playback", "state"}},
        {"dump playback state\n", {"dump", "playback", "state"}},
        {"dump  playback state", {"dump", "", "playback", "state"}},
        {"dump playback ", {"dump", "playback", ""}},
        {"", {""}},
        {"\n", {""}},
        {"log-\nlevel 5", {"log-level", "5"}},
        {" exit", {"", "exit"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DebugConsolePort::parseCommandLine(c.line), c.words) << "line: [" << c.line << "]";
    }
}

TEST(DebugConsoleExec, LogLevelIsReadLikeStrtolAndCappedAtSix) {
    struct Case {
        std::string word;
        spdlog::level::level_enum level;
    };
    // Levels 0–6 map 0→off, 1→critical, 2→err, 5→debug and 6→trace; larger values cap at trace
    // (4294967302 too, rather than wrapping), "4x" reads 4 and gives info, and "abc" or negative
    // values give off.
    const Case cases[] = {
        {"9", spdlog::level::trace},    {"6", spdlog::level::trace},
        {"5", spdlog::level::debug},    {"2", spdlog::level::err},
        {"1", spdlog::level::critical}, {"abc", spdlog::level::off},
        {"-3", spdlog::level::off},     {"4x", spdlog::level::info},
        {"0", spdlog::level::off},      {"4294967302", spdlog::level::trace},
    };
    Output output;
    DebugConsolePort console(makeManager(), "/nonexistent/unused", output.writer());
    for (const auto& c : cases) {
        // Starts each case from level 4 so that every result comes from the word under test.
        quarn::setLogLevel(4);
        console.exec({"log-level", c.word, "ignored"});
        EXPECT_EQ(quarn::getLogger()->level(), c.level) << "log-level " << c.word;
    }
    // The logger level is global, so it is put back for later tests; log-level prints nothing and
    // ignores extra words.
    quarn::setLogLevel(4);
    EXPECT_EQ(output.text(), "");
}

TEST(DebugConsoleExec, TooFewWordsAndUnknownCommandsPrintTheUsage) {
    struct Case {
        std::vector<std::string> args;
        bool tooFew;
    };
    // dump needs three words, debug four and log-level two; only these known commands short of
    // words log "too few args". Names are case-sensitive, so "DUMP" is unknown, and no case ends
    // the console.
    const Case cases[] = {
        {{"dump", "playback"}, true},
        {{"debug", "playback", "servererr"}, true},
        {{"log-level"}, true},
        {{"help"}, false},
        {{""}, false},
        {{"DUMP", "playback", "state"}, false},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture capture(4);
        Output output;
        DebugConsolePort console(makeManager(), "/nonexistent/unused", output.writer());
        console.exec(c.args);
        EXPECT_EQ(output.text(), usageText()) << c.args[0];
        EXPECT_EQ(capture.contains("too few args"), c.tooFew) << c.args[0];
        EXPECT_FALSE(console.exited());
    }
}

TEST(DebugConsoleExec, DumpAndDebugPrintTheFramedAnswers) {
    struct Case {
        std::string line;
        std::string expected;
    };
    // Words after dump's target are ignored. The doubled space gives an empty component, so
    // "playback" becomes the target and the lookup fails with "Service not found".
    const Case cases[] = {
        {"dump playback state extra", framed("Dump: playback - state", "state of playback")},
        {"dump playback other", framed("Dump: playback - other", "unsupported target: other")},
        {"dump  playback state", framed("Dump:  - playback", "Service not found")},
        {"dump nosuch state", framed("Dump: nosuch - state", "Service not found")},
        {"debug playback servererr 1", framed("Debug: playback - servererr", "debug servererr: [servererr] [1]")},
        {"debug playback servererr a b", framed("Debug: playback - servererr", "debug servererr: [servererr] [a] [b]")},
        {"debug nosuch x y", framed("Debug: nosuch - x", "Service not found")},
    };
    for (const auto& c : cases) {
        Output output;
        DebugConsolePort console(makeManager(), "/nonexistent/unused", output.writer());
        console.exec(DebugConsolePort::parseCommandLine(c.line));
        EXPECT_EQ(output.text(), c.expected) << c.line;
    }
}

// Values under the keys shown are replaced by "***" in both the spaced dump JSON and the compact
// debug JSON, while the non-secret serverUrl passes through.
TEST(DebugConsoleExec, SecretsInAnswersAreMasked) {
    auto manager = makeManager();
    Output output;
    DebugConsolePort console(manager, "/nonexistent/unused", output.writer());
    console.exec({"dump", "playback", "secret"});
    console.exec({"debug", "playback", "secret", "x"});
    std::string text = output.text();
    for (const char* value : {"tok-123", "sec-456", "ck-789", "ref-1", "key-2"}) {
        EXPECT_EQ(text.find(value), std::string::npos) << value << " in " << text;
    }
    EXPECT_NE(text.find("\"access_token\": \"***\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"client_secret\": \"***\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"Cookie\": \"***\""), std::string::npos) << text;
    EXPECT_NE(text.find("[{\"refreshToken\":\"***\"},{\"X-Api-Key\":\"***\"}]"), std::string::npos) << text;
    EXPECT_NE(text.find("https://example.invalid"), std::string::npos) << text;
}

class DebugConsoleFifo : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty path would put the FIFO at /scdport, so setup stops instead.
        ASSERT_FALSE(dir_.path().empty());
        path_ = dir_.path() + "/scdport";
    }

    std::unique_ptr<DebugConsolePort> makeConsole() {
        return std::make_unique<DebugConsolePort>(makeManager(), path_, output_.writer());
    }

    TempDir dir_;
    std::string path_;
    Output output_;
};

TEST_F(DebugConsoleFifo, CreatesAPrivateFifoAnswersAndEndsOnExit) {
    testsupport::LogCapture capture(5);
    // A zero umask while the console creates the FIFO makes the 0600 check show that the console
    // sets the mode itself. The umask is restored only after "loop started", by which point the
    // FIFO exists.
    mode_t previous = ::umask(0);
    auto console = makeConsole();
    console->start();
    ASSERT_TRUE(capture.waitFor("loop started"));
    ::umask(previous);

    struct stat info {};
    ASSERT_EQ(::lstat(path_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(capture.contains("FIFO (" + path_ + ") is created"));

    writeCommand(path_, "dump playback state\n");
    ASSERT_TRUE(output_.waitFor("state of playback"));
    EXPECT_EQ(output_.text(), framed("Dump: playback - state", "state of playback"));

    writeCommand(path_, "exit\n");
    // The exit command alone ends the loop, and the console removes its FIFO before stop is
    // called.
    ASSERT_TRUE(waitUntil([&] { return console->exited() && !pathExists(path_); }));
    EXPECT_TRUE(capture.waitFor("##### Exit debug console #####"));
    EXPECT_TRUE(capture.waitFor("loop end"));
    capture.clear();
    console->stop();  // only joins
    EXPECT_FALSE(capture.contains("debug-console is stopped."));
}

TEST_F(DebugConsoleFifo, TakesEachCommandFromTheBytesRead) {
    testsupport::LogCapture capture(5);
    auto console = makeConsole();
    console->start();
    ASSERT_TRUE(capture.waitFor("loop started"));

    // A long command and then a shorter one: "unsupported target: x\n" proves that no leftover
    // bytes of the longer read ("-with-a-long-name") were joined to the second.
    writeCommand(path_, "dump playback state-with-a-long-name\n");
    ASSERT_TRUE(output_.waitFor("unsupported target: state-with-a-long-name"));
    writeCommand(path_, "dump playback x\n");
    ASSERT_TRUE(output_.waitFor("unsupported target: x\n"));
    EXPECT_NE(output_.text().find(" Dump: playback - x\n"), std::string::npos);

    // Bytes after a zero byte are not part of the command.
    quarn::setLogLevel(4);
    // 16 bytes including the zero byte; the level becoming err shows that "2" was read and "junk"
    // dropped.
    writeCommand(path_, std::string("log-level 2\0junk", 16));
    ASSERT_TRUE(waitUntil([] { return quarn::getLogger()->level() == spdlog::level::err; }));
    quarn::setLogLevel(5);
    console->stop();
    // stop removes the FIFO.
    EXPECT_FALSE(pathExists(path_));
}

TEST_F(DebugConsoleFifo, StopWakesTheReaderAndRemovesTheFifo) {
    testsupport::LogCapture capture(5);
    auto console = makeConsole();
    console->start();
    ASSERT_TRUE(capture.waitFor("loop started"));
    // Another writer keeps its end open: the reader must not wait for it.
    int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    console->stop();
    EXPECT_TRUE(capture.contains("debug-console is stopped."));
    // The console read the exit command that `stop` wrote.
    EXPECT_TRUE(capture.contains("##### Exit debug console #####"));
    EXPECT_TRUE(capture.contains("loop end"));
    EXPECT_FALSE(pathExists(path_));
    EXPECT_TRUE(console->exited());
    ::close(writer);
}

// stop may come before the thread has created the FIFO; every one of 20 rounds must return and
// leave no FIFO.
TEST_F(DebugConsoleFifo, StopRightAfterStartNeverHangsOrLeavesTheFifo) {
    for (int i = 0; i < 20; ++i) {
        auto console = makeConsole();
        console->start();
        console->stop();
        EXPECT_FALSE(pathExists(path_)) << "round " << i;
    }
}

/// The number of the system call in which thread `tid` of this process
/// waits, or -1 while it runs (or when the kernel does not tell).
long waitingSyscall(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    in >> first;
    // The first field is either "running" or the number of the call the thread waits in; anything
    // unparsable gives -1.
    if (first.empty() || first == "running") {
        return -1;
    }
    try {
        return std::stol(first);
    } catch (const std::exception&) {
        return -1;
    }
}

TEST_F(DebugConsoleFifo, StopNeverHangsWhileTheFifoIsFull) {
    // If the /proc file for this thread's system call reads empty, waitingSyscall could never
    // report a wait, so the test skips.
    pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    std::string probe;
    std::ifstream("/proc/self/task/" + std::to_string(self) + "/syscall") >> probe;
    if (probe.empty()) {
        GTEST_SKIP() << "the kernel does not show which system call a thread waits in";
    }
    testsupport::LogCapture capture(5);
    // The first command holds the console until the gate opens.
    std::mutex gateMutex;
    std::condition_variable gateCond;
    bool gateOpen = false;
    std::atomic<bool> held{false};
    // The writer blocks until the gate opens, so the console thread stays inside its first command
    // and does not read from the FIFO.
    DebugConsolePort console(makeManager(), path_, [&](const std::string&) {
        held = true;
        std::unique_lock<std::mutex> lock(gateMutex);
        gateCond.wait(lock, [&] { return gateOpen; });
    });
    console.start();
    ASSERT_TRUE(capture.waitFor("loop started"));
    // No newline: each read is taken as a command even without one.
    writeCommand(path_, "dump playback state");
    ASSERT_TRUE(waitUntil([&] { return held.load(); }));

    int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string chunk(4096, 'x');
    // Whole 4096-byte chunks until one no longer fits (a pipe write of at most PIPE_BUF bytes is
    // all or nothing), then single bytes until the pipe is completely full.
    while (::write(writer, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(writer, "x", 1) > 0) {
    }
    ::close(writer);

    std::atomic<pid_t> stopperTid{0};
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        stopperTid = static_cast<pid_t>(::syscall(SYS_gettid));
        console.stop();
        stopped = true;
    });
    // Let `stop` get as far as it goes (its write, or the join) before the
    // console leaves the command.
    ASSERT_TRUE(capture.waitFor("debug-console is stopped."));
    // Waits until the stopper is blocked in write or futex (as in a join), or has already
    // finished, so the gate opens only once stop has got as far as it can.
    ASSERT_TRUE(waitUntil([&] {
        long call = stopperTid ? waitingSyscall(stopperTid) : -1;
        return stopped || call == SYS_write || call == SYS_futex;
    }));
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        gateOpen = true;
    }
    gateCond.notify_all();

    // If stop never finished, draining the FIFO lets its blocked write complete, so the test
    // reports the hang instead of hanging itself.
    bool ended = waitUntil([&] { return stopped.load(); });
    if (!ended) {
        // Drains the FIFO so that the hung stop can finish and the test end.
        int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        char buffer[4096];
        while (!stopped && reader >= 0) {
            if (::read(reader, buffer, sizeof(buffer)) <= 0) {
                std::this_thread::yield();
            }
        }
        if (reader >= 0) {
            ::close(reader);
        }
    }
    stopper.join();
    EXPECT_TRUE(ended) << "stop hung on a full FIFO";
    EXPECT_TRUE(capture.contains("loop end"));
    EXPECT_FALSE(pathExists(path_));
}

TEST_F(DebugConsoleFifo, AFailingCommandEndsTheConsoleWithoutAStrayWrite) {
    testsupport::LogCapture capture(5);
    // A throwing writer makes the command fail; the console logs the exception's message and
    // removes its FIFO.
    DebugConsolePort console(makeManager(), path_, [](const std::string&) { throw std::runtime_error("output gone"); });
    console.start();
    ASSERT_TRUE(capture.waitFor("loop started"));
    writeCommand(path_, "dump playback state");
    ASSERT_TRUE(capture.waitFor("debug console failed: output gone"));
    ASSERT_TRUE(waitUntil([&] { return !pathExists(path_); }));
    // The console's descriptor number is free again; a file opened now
    // usually gets it. `stop` must write nothing through it.
    std::string other = dir_.path() + "/other";
    // If this file reuses the console's old descriptor number, an exit command written by stop
    // would land here; a size of 0 shows nothing was written.
    int fd = ::open(other.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    console.stop();
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_EQ(info.st_size, 0);
    ::close(fd);
}

TEST_F(DebugConsoleFifo, UsesAnExistingOwnFifoAndMakesItPrivate) {
    mode_t previous = ::umask(0);
    // Pre-creates a FIFO owned by this user with mode 0666. The console must reuse it without
    // logging "is created" and narrow its mode to 0600.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0666), 0);
    ::umask(previous);
    testsupport::LogCapture capture(5);
    auto console = makeConsole();
    console->start();
    ASSERT_TRUE(capture.waitFor("loop started"));
    EXPECT_FALSE(capture.contains("is created"));
    struct stat info {};
    ASSERT_EQ(::lstat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    writeCommand(path_, "dump playback state");
    ASSERT_TRUE(output_.waitFor("state of playback"));
    console->stop();
}

TEST_F(DebugConsoleFifo, RefusesPathsThatAreNotItsOwnFifo) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path, const std::string& dir)> plant;
        std::function<void(const std::string& path, const std::string& dir)> check;
    };
    // Each plant puts a symlink or a regular file at the path. The console must log "refusing
    // <path>", never start its loop, print nothing, and leave the planted entry and any target
    // unchanged, so the dangling link's target must not come into existence.
    const Case cases[] = {
        {"symlink to a file",
         [](const std::string& path, const std::string& dir) {
             std::ofstream(dir + "/victim") << "precious";
             ASSERT_EQ(::symlink((dir + "/victim").c_str(), path.c_str()), 0);
         },
         [](const std::string& path, const std::string& dir) {
             struct stat info {};
             ASSERT_EQ(::lstat(path.c_str(), &info), 0);
             EXPECT_TRUE(S_ISLNK(info.st_mode));
             std::ifstream in(dir + "/victim");
             std::string content;
             std::getline(in, content);
             EXPECT_EQ(content, "precious");
         }},
        {"dangling symlink",
         [](const std::string& path, const std::string& dir) {
             ASSERT_EQ(::symlink((dir + "/nothing").c_str(), path.c_str()), 0);
         },
         [](const std::string& path, const std::string& dir) {
             EXPECT_FALSE(pathExists(dir + "/nothing"));
             struct stat info {};
             ASSERT_EQ(::lstat(path.c_str(), &info), 0);
             EXPECT_TRUE(S_ISLNK(info.st_mode));
         }},
        {"symlink to a fifo",
         [](const std::string& path, const std::string& dir) {
             ASSERT_EQ(::mkfifo((dir + "/other-fifo").c_str(), 0600), 0);
             ASSERT_EQ(::symlink((dir + "/other-fifo").c_str(), path.c_str()), 0);
         },
         [](const std::string& path, const std::string& dir) {
             EXPECT_TRUE(isFifo(dir + "/other-fifo"));
             struct stat info {};
             ASSERT_EQ(::lstat(path.c_str(), &info), 0);
             EXPECT_TRUE(S_ISLNK(info.st_mode));
         }},
        {"regular file", [](const std::string& path, const std::string&) { std::ofstream(path) << "data"; },
         [](const std::string& path, const std::string&) {
             std::ifstream in(path);
             std::string content;
             std::getline(in, content);
             EXPECT_EQ(content, "data");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.path() + "/scdport";
        c.plant(path, dir.path());
        testsupport::LogCapture capture(5);
        Output output;
        DebugConsolePort console(makeManager(), path, output.writer());
        console.start();
        ASSERT_TRUE(capture.waitFor("refusing " + path));
        console.stop();
        EXPECT_FALSE(capture.contains("loop started"));
        c.check(path, dir.path());
        EXPECT_EQ(output.text(), "");
    }
}

TEST_F(DebugConsoleFifo, RefusesAFifoOfAnotherUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant a FIFO owned by another user";
    }
    // chown needs root; the console must refuse this FIFO of another owner and leave both its
    // owner and its 0666 mode untouched.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
    testsupport::LogCapture capture(5);
    auto console = makeConsole();
    console->start();
    ASSERT_TRUE(capture.waitFor("refusing " + path_));
    console->stop();
    struct stat info {};
    ASSERT_EQ(::lstat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_mode & 0777, 0666u);
}

TEST_F(DebugConsoleFifo, ReportsAFifoThatCannotBeCreated) {
    testsupport::LogCapture capture(5);
    // The parent directory does not exist, so creating the FIFO fails with the logged mknod error,
    // and stop must still return.
    DebugConsolePort console(makeManager(), dir_.path() + "/missing-dir/scdport", output_.writer());
    console.start();
    ASSERT_TRUE(capture.waitFor("mknod (" + dir_.path() + "/missing-dir/scdport) failed"));
    console.stop();
}

}  // namespace
