// Test helper: the real `streamd` binary of this build, started in the
// background with its controller socket in a private temporary directory and
// its output in a file there.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/Wait.h"

extern char** environ;

namespace testsupport {

class StreamdProcess {
public:
    /// Starts `binary` at log level `logLevel` with `extraArgs` after the
    /// others; `socketPath()` is where it serves controllers: `socketPath`,
    /// or by default a file in the private temporary directory.
    explicit StreamdProcess(const std::string& binary, int logLevel = 5, const std::string& socketPath = "",
                            const std::vector<std::string>& extraArgs = {}) {
        socket_path_ = socketPath.empty() ? dir_.file("controller") : socketPath;
        log_path_ = dir_.file("streamd.log");
        const std::string port = std::to_string(freeTcpPort());
        std::vector<std::string> args = {binary,
                                         "--clientid",
                                         "controller-test",
                                         "--log-level",
                                         std::to_string(logLevel),
                                         "--controller-unix-socket-path",
                                         socket_path_,
                                         "--websocket-port",
                                         port};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // The daemon takes SIGINT itself: start it with default dispositions
        // and an empty mask whatever the test process has set.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        if (posix_spawn(&pid_, binary.c_str(), &actions, &attributes, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }

    ~StreamdProcess() {
        if (pid_ > 0 && !stop()) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    StreamdProcess(const StreamdProcess&) = delete;
    StreamdProcess& operator=(const StreamdProcess&) = delete;

    bool running() const { return pid_ > 0; }
    const std::string& socketPath() const { return socket_path_; }
    const std::string& directory() const { return dir_.path(); }

    /// Waits until the socket file exists (the daemon has bound it).
    bool waitListening(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return waitUntil(
            [&] {
                struct stat st {};
                return ::stat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
            },
            timeout);
    }

    void interrupt() { ::kill(pid_, SIGINT); }

    /// Waits for the exit after `interrupt` (sent here when not yet sent);
    /// true when it exited with status 0.
    bool stop(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        if (pid_ <= 0) {
            return exit_status_ == 0;
        }
        interrupt();
        int status = 0;
        const bool exited = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
        if (!exited) {
            return false;
        }
        pid_ = -1;
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_status_ == 0;
    }

    /// What the daemon wrote so far.
    std::string output() const {
        std::ifstream in(log_path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    /// A TCP port that was free a moment ago (the daemon refuses port 0).
    static int freeTcpPort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        int port = 2019;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port = ntohs(address.sin_port);
        }
        if (fd >= 0) {
            ::close(fd);
        }
        return port;
    }

    TempDir dir_;
    std::string socket_path_;
    std::string log_path_;
    pid_t pid_ = -1;
    int exit_status_ = -1;
};

}  // namespace testsupport
