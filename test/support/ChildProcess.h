// Test helper: a child program whose standard output and standard error are
// collected line by line (standard input is /dev/null). The destructor kills
// a child that still runs and reaps it. One thread uses an object; the reader
// thread is internal.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

class ChildProcess {
public:
    /// Starts `argv` (looked up in PATH); `running()` tells whether it started.
    explicit ChildProcess(const std::vector<std::string>& argv) {
        int fds[2];
        if (argv.empty() || ::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        pid_t pid = -1;
        int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            return;
        }
        pid_ = pid;
        reader_ = std::thread([this, fd = fds[0]] { read(fd); });
    }

    ~ChildProcess() {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const { return pid_ > 0 && status_ < 0; }
    pid_t pid() const { return pid_; }

    /// Waits until a line containing `text` has come; false after `timeout`
    /// or when the output ended without one.
    bool waitForLine(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait_for(lock, timeout, [&] { return hasLine(text) || ended_; });
        return hasLine(text);
    }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::string output() {
        std::string out;
        for (const auto& line : lines()) {
            out += line + "\n";
        }
        return out;
    }

    /// Sends `sig` and reaps the child; returns its wait status.
    int stop(int sig = SIGTERM) {
        if (running()) {
            ::kill(pid_, sig);
        }
        return finish();
    }

    /// Waits for the output to end (at most `timeout`, then the child is
    /// killed) and reaps the child; returns its wait status.
    int finish(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        if (pid_ <= 0) {
            return -1;
        }
        if (status_ < 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cond_.wait_for(lock, timeout, [&] { return ended_; })) {
                ::kill(pid_, SIGKILL);
            }
            lock.unlock();
            reap();
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        return status_;
    }

private:
    bool hasLine(const std::string& text) const {
        for (const auto& line : lines_) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    void reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = status;
    }

    void read(int fd) {
        std::string partial;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            partial.append(buffer, static_cast<size_t>(n));
            size_t end;
            while ((end = partial.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(partial.substr(0, end));
                partial.erase(0, end + 1);
                cond_.notify_all();
            }
        }
        ::close(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!partial.empty()) {
            lines_.push_back(partial);
        }
        ended_ = true;
        cond_.notify_all();
    }

    pid_t pid_ = -1;
    int status_ = -1;  // wait status once reaped
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

}  // namespace testsupport
