// Test helper program: a spkcon server in a process that has run out of file
// descriptors.
//
//   spkcon_exhausted_server SOCKET_PATH
//
// Starts the server at SOCKET_PATH, connects to it once itself (so that the
// server's threads have made their descriptors), lowers its descriptor limit
// and takes every free descriptor, then prints "exhausted". SIGUSR1 gives the
// descriptors back ("freed"); SIGTERM stops the server and ends the program
// with status 0. Each accepted controller is sent {"served":N}, N counting
// the controllers from 1, the program's own first. The daemon's log goes to
// standard output at debug level.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "framework/log/Log.h"
#include "util/spkcon/SpkconServer.h"

namespace {

constexpr rlim_t kDescriptorLimit = 64;

class Greeter : public quarn::SpkconServer::Delegate {
public:
    explicit Greeter(std::weak_ptr<quarn::SpkconServer> server) : server_(std::move(server)) {}
    void onOpen() override {
        if (auto server = server_.lock()) {
            server->sendPacket("{\"served\":" + std::to_string(++served_) + "}");
        }
        if (served_ == 1) {
            first_.set_value();
        }
    }
    std::future<void> firstOpen() { return first_.get_future(); }
    void onClose(uint32_t) override {}
    void onReceivePacket(const std::string&) override {}

private:
    std::weak_ptr<quarn::SpkconServer> server_;
    int served_ = 0;  // control thread only
    std::promise<void> first_;
};

// Connects to `path`, waits until the server has accepted the connection and
// reads the start of its greeting, which the sender thread writes: both of
// the server's threads have run before the descriptors are taken (the
// sanitizers' checks at a thread's start need descriptors of their own).
bool connectOnce(const char* path, std::future<void> accepted) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path, sizeof(sa.sun_path) - 1);
    const timeval timeout{20, 0};
    char byte = 0;
    const bool connected = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0 &&
                           accepted.wait_for(std::chrono::seconds(20)) == std::future_status::ready &&
                           setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0 &&
                           recv(fd, &byte, 1, 0) == 1;
    if (fd >= 0) {
        close(fd);
    }
    return connected;
}

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
        return 2;
    }
    // Blocked before the server's threads exist, so that only sigwait takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        return 3;
    }
    quarn::setLogLevel(5);

    auto server = std::make_shared<quarn::SpkconServer>();
    auto greeter = std::make_shared<Greeter>(server);
    server->setDelegate(greeter);
    if (!server->start(argv[1]) || !connectOnce(argv[1], greeter->firstOpen())) {
        return 4;
    }

    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 5;
    }
    limit.rlim_cur = std::min(limit.rlim_max, kDescriptorLimit);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 6;
    }
    std::vector<int> fillers;
    fillers.reserve(kDescriptorLimit);
    for (;;) {
        const int fd = dup(STDIN_FILENO);
        if (fd < 0) {
            if (errno != EMFILE) {
                return 7;
            }
            break;
        }
        fillers.push_back(fd);
    }
    say("exhausted");

    for (;;) {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0) {
            return 8;
        }
        if (sig == SIGTERM) {
            break;
        }
        for (int fd : fillers) {
            close(fd);
        }
        fillers.clear();
        say("freed");
    }
    server->stop();
    return 0;
}
