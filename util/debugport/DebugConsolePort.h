// The debug console: reads text commands from a named FIFO and answers on
// standard output.
//
// Commands, one per read of at most 200 bytes:
//   exit                                   end the console
//   dump {component} {target}              print a service's dump answer
//   debug {component} {target} {params...} print a service's debug answer
//   log-level {level}                      set the daemon's log level
// Anything else prints the usage text.
//
// The FIFO is private to the daemon's user: it is created with mode 0600, and
// an existing path is used only when it is a FIFO owned by the daemon's user
// (a symbolic link or any other file is refused and left alone). Secrets
// (tokens, credentials) in the answers are masked before they are printed.
//
// Threads:
//  - The constructor, `start`, `stop` and the destructor are called by the
//    owner's thread (the daemon's main thread); `stop` may also run while the
//    console thread is inside a command.
//  - `run`, `exec` and the print operations run on the console thread (the
//    tests also call `exec` and `parseCommandLine` on their own thread).
//  - `stop` wakes the reading console by writing "exit" through the console's
//    own descriptor and joins the thread; it never closes the FIFO under the
//    reader. After `stop` the console is not restarted.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/ServiceManager.h"

namespace quarn {

class DebugConsolePort {
public:
    /// Receives each printed block of text; the default writes to standard
    /// output and flushes.
    using Writer = std::function<void(const std::string& text)>;

    static constexpr const char* kDefaultFifoPath = "/tmp/scdport";
    static constexpr size_t kReadSize = 200;

    /// A console on "/tmp/scdport" printing to standard output.
    explicit DebugConsolePort(std::shared_ptr<ServiceManager> manager);
    /// A console on another path and output (tests).
    DebugConsolePort(std::shared_ptr<ServiceManager> manager, std::string fifoPath, Writer writer);
    /// Stops and joins the console thread.
    ~DebugConsolePort();

    DebugConsolePort(const DebugConsolePort&) = delete;
    DebugConsolePort& operator=(const DebugConsolePort&) = delete;

    /// Creates the console thread running `run`; does nothing when it exists.
    void start();
    /// Ends the console (unless an "exit" command or an earlier `stop` already
    /// did) and joins it.
    void stop() noexcept;

    /// The words of one command: newlines removed, split at every single
    /// space (two spaces give an empty word); at least one word.
    static std::vector<std::string> parseCommandLine(std::string line);
    /// Carries out one command.
    void exec(const std::vector<std::string>& args);
    void printDump(const std::string& component, const std::string& target);
    void printDebug(const std::string& component, const std::string& target, const std::vector<std::string>& params);
    void printUsage();

    /// True once an "exit" command was read.
    bool exited() const noexcept { return exit_.load(); }

private:
    void run() noexcept;
    void readLoop(int fd);
    void write(const std::string& text);

    const std::shared_ptr<ServiceManager> manager_;
    const std::string fifoPath_;
    const Writer writer_;
    std::thread thread_;  // touched only by the owner's thread
    std::atomic<bool> exit_{false};

    std::mutex fd_mutex_;
    // The FIFO's descriptor while `run` reads it, -1 otherwise. `run` owns the
    // descriptor; `stop` only writes through it, both under fd_mutex_.
    int fd_ = -1;
    std::atomic<bool> stopping_{false};  // written under fd_mutex_
};

}  // namespace quarn
