// Entry point of the device daemon `streamd`.
//
// SIGINT asks for one ordered stop. It is blocked in every thread and taken
// by a dedicated watcher thread with `sigwait`, which calls `onSignal` in
// ordinary thread context; no service thread is ever interrupted by it. The
// main thread holds `stopMutex` during the whole stop; only the first SIGINT
// takes that mutex, later ones return at once. SIGPIPE is ignored.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "framework/app/VelmoConnect.h"
#include "framework/log/Log.h"

namespace {

std::mutex stopMutex;
std::condition_variable stopCondition;
bool stopRequested = false;  // guarded by stopMutex; only ever set

std::atomic<bool> stopSignalled{false};  // the first SIGINT was taken

/// The watcher's thread handle, valid while `watcherRunning` is true.
pthread_t watcherHandle;
std::atomic<bool> watcherRunning{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read by a signal handler");

/// The installed SIGINT handler. It runs only in a thread that unblocked
/// SIGINT on its own (every thread of the daemon keeps it blocked), and hands
/// the signal on to the watcher. Async-signal-safe.
void forwardToWatcher(int sig) {
    int savedErrno = errno;
    if (watcherRunning.load()) {
        pthread_kill(watcherHandle, sig);
    }
    errno = savedErrno;
}

sigset_t sigintSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    return set;
}

/// Owns the watcher thread that takes SIGINT with `sigwait`.
class SigintWatcher {
public:
    SigintWatcher() = default;
    ~SigintWatcher() { uninstall(); }
    SigintWatcher(const SigintWatcher&) = delete;
    SigintWatcher& operator=(const SigintWatcher&) = delete;

    /// Blocks SIGINT in the calling thread (so in every thread created from
    /// now on), installs the handler and starts the watcher calling `onStop`
    /// for each SIGINT. False when SIGINT keeps its default action.
    bool install(void (*onStop)(int)) noexcept;
    /// Ends and joins the watcher; SIGINT stays blocked.
    void uninstall() noexcept;

private:
    void watch(void (*onStop)(int)) noexcept;

    std::thread thread_;
    std::atomic<bool> quit_{false};
};

bool SigintWatcher::install(void (*onStop)(int)) noexcept {
    // Blocked before anything else, so that a SIGINT from now on stays
    // pending until the watcher takes it.
    sigset_t set = sigintSet();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        return false;
    }
    // A handler rather than the inherited disposition: an ignored SIGINT
    // would be discarded before the watcher could take it.
    struct sigaction action {};
    action.sa_handler = forwardToWatcher;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool installed = ::sigaction(SIGINT, &action, nullptr) == 0;
    if (installed) {
        try {
            thread_ = std::thread(&SigintWatcher::watch, this, onStop);
            watcherHandle = thread_.native_handle();
            watcherRunning.store(true);
            return true;
        } catch (const std::exception&) {
            installed = false;
        }
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGINT, &fallback, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return false;
}

void SigintWatcher::uninstall() noexcept {
    if (!thread_.joinable()) {
        return;
    }
    quit_.store(true);
    pthread_kill(thread_.native_handle(), SIGINT);
    try {
        thread_.join();
    } catch (const std::exception&) {
    }
    watcherRunning.store(false);
}

void SigintWatcher::watch(void (*onStop)(int)) noexcept {
    sigset_t set = sigintSet();
    for (;;) {
        int sig = 0;
        int rc = sigwait(&set, &sig);
        if (rc == EINTR) {
            continue;
        }
        if (rc != 0 || quit_.load()) {
            return;
        }
        onStop(sig);
    }
}

/// Writes one whole line and flushes: one write, so that the logger's records
/// from other threads never split it.
void printLine(std::ostream& out, const std::string& text) {
    out << (text + "\n") << std::flush;
}

}  // namespace

/// Called by the watcher thread for each SIGINT. The first one sets
/// `stopRequested` and wakes the main thread; the main thread takes
/// `stopMutex` for the stop only after that, so this lock never waits on the
/// stop. Later calls change nothing.
void onSignal(int sig) {
    if (sig != SIGINT || stopSignalled.exchange(true)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(stopMutex);
        stopRequested = true;
    }
    stopCondition.notify_all();
}

int main(int argc, char** argv) {
    // A reader of standard output that goes away must not kill the daemon
    // in the middle of a log line: writes fail with EPIPE instead, and the
    // stop stays ordered. Sockets are written with MSG_NOSIGNAL anyway.
    ::signal(SIGPIPE, SIG_IGN);

    SigintWatcher watcher;
    if (!watcher.install(onSignal)) {
        std::cerr << "WARNING: The signal handler could not be set properly." << std::flush;
    }

    std::unique_ptr<quarn::VelmoConnect> app;
    try {
        app = std::make_unique<quarn::VelmoConnect>();
        int applied = app->applyCommandLine(argc, argv);
        if (applied == 1) {
            app.reset();
            return 0;
        }
        if (applied != 0) {
            app.reset();
            return 1;
        }

        printLine(std::cout,
                  std::string("STARTING VelmoConnect services, version: ") + quarn::VelmoConnect::getVersion());
        app->start();
        printLine(std::cout, "STARTED VelmoConnect services.");

        std::unique_lock<std::mutex> lock(stopMutex);
        stopCondition.wait(lock, [] { return stopRequested; });
        printLine(std::cout, "STOPPING VelmoConnect services.");
        app->stop();
        printLine(std::cout, "STOPPED VelmoConnect services.");
        lock.unlock();

        app.reset();
        return 0;
    } catch (const std::exception& e) {
        app.reset();  // stops whatever runs, in order
        printLine(std::cerr, e.what());
        return 1;
    } catch (...) {
        app.reset();
        printLine(std::cerr, "unknown exception");
        return 1;
    }
}
