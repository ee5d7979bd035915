#include "util/debugport/DebugConsolePort.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>

#include "framework/log/Log.h"
#include "util/json/Json.h"
#include "util/json/Secret.h"
#include "util/posix/UniqueFd.h"

namespace quarn {

namespace {

const std::string kDashes51(51, '-');
const std::string kDashes42(42, '-');

void writeToStdout(const std::string& text) {
    // One write per block keeps it whole beside the logger's lines.
    std::cout << text << std::flush;
}

}  // namespace

DebugConsolePort::DebugConsolePort(std::shared_ptr<ServiceManager> manager)
    : DebugConsolePort(std::move(manager), kDefaultFifoPath, writeToStdout) {}

DebugConsolePort::DebugConsolePort(std::shared_ptr<ServiceManager> manager, std::string fifoPath, Writer writer)
    : manager_(std::move(manager)), fifoPath_(std::move(fifoPath)), writer_(std::move(writer)) {}

DebugConsolePort::~DebugConsolePort() {
    stop();
}

void DebugConsolePort::start() {
    if (thread_.joinable()) {
        return;
    }
    thread_ = std::thread(&DebugConsolePort::run, this);
}

void DebugConsolePort::stop() noexcept {
    if (!exit_.load() && !stopping_.load()) {
        QLOG_DEBUG("debug-console is stopped.");
        std::lock_guard<std::mutex> lock(fd_mutex_);
        stopping_.store(true);
        if (fd_ >= 0) {
            // Hands the reader the exit command; it also sees `stopping_`,
            // so it ends after one more read whatever else is in the FIFO.
            // The write must not block: the reader takes this lock on its way
            // out, so a full FIFO would hold both for good. A full FIFO needs
            // no wake-up: the reader's next read returns at once.
            int flags = ::fcntl(fd_, F_GETFL);
            if (flags >= 0) {
                ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
            }
            static constexpr char kExit[] = "exit";
            ssize_t written;
            do {
                written = ::write(fd_, kExit, sizeof(kExit) - 1);
            } while (written < 0 && errno == EINTR);
        }
    }
    try {
        if (thread_.joinable()) {
            thread_.join();
        }
    } catch (const std::exception& e) {
        QLOG_ERROR("debug console join failed: {}", e.what());
    }
}

void DebugConsolePort::run() noexcept {
    try {
        const char* path = fifoPath_.c_str();
        bool created = false;
        if (::mkfifo(path, 0600) == 0) {
            created = true;
            QLOG_DEBUG("FIFO ({}) is created", fifoPath_);
        } else if (errno != EEXIST) {
            QLOG_ERROR("mknod ({}) failed", fifoPath_);
            return;
        }
        // O_RDWR: the open does not wait for a writer and a writer closing
        // its end never ends the reading. O_NOFOLLOW refuses a symbolic link;
        // O_NONBLOCK keeps an unexpected file type from blocking the open.
        UniqueFd fd(::open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) {
            int error = errno;
            QLOG_ERROR("open ({}) failed", fifoPath_);
            if (error == ELOOP) {
                QLOG_ERROR("refusing {}: a symbolic link", fifoPath_);
            } else if (created) {
                ::unlink(path);
            }
            return;
        }
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0 || !S_ISFIFO(info.st_mode) || info.st_uid != ::geteuid()) {
            QLOG_ERROR("refusing {}: not a FIFO owned by this user", fifoPath_);
            return;
        }
        if ((info.st_mode & 077) != 0) {
            ::fchmod(fd.get(), 0600);
        }
        int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
            QLOG_ERROR("open ({}) failed", fifoPath_);
            return;
        }
        bool reading = false;
        {
            std::lock_guard<std::mutex> lock(fd_mutex_);
            if (!stopping_.load()) {
                fd_ = fd.get();
                reading = true;
            }
        }
        if (reading) {
            try {
                readLoop(fd.get());
            } catch (const std::exception& e) {
                QLOG_ERROR("debug console failed: {}", e.what());
            } catch (...) {
                QLOG_ERROR("debug console failed");
            }
        }
        // From here on `stop` must not write through the descriptor, which is
        // about to be closed (its number may then name another file).
        {
            std::lock_guard<std::mutex> lock(fd_mutex_);
            fd_ = -1;
        }
        fd.reset();
        // Remove the path only while it still names this FIFO.
        struct stat now {};
        if (::lstat(path, &now) == 0 && now.st_dev == info.st_dev && now.st_ino == info.st_ino) {
            ::unlink(path);
        }
    } catch (const std::exception& e) {
        QLOG_ERROR("debug console failed: {}", e.what());
    } catch (...) {
        QLOG_ERROR("debug console failed");
    }
}

void DebugConsolePort::readLoop(int fd) {
    QLOG_DEBUG("loop started");
    // Once `stop` has begun, at most one more read: normally its "exit".
    while (!exit_.load()) {
        char buffer[kReadSize] = {};
        ssize_t count = ::read(fd, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 1) {
            break;
        }
        // The bytes read, up to the first zero byte, are one command.
        std::string line(buffer, static_cast<size_t>(count));
        line.resize(std::strlen(line.c_str()));
        exec(parseCommandLine(std::move(line)));
        if (stopping_.load()) {
            break;
        }
    }
    QLOG_DEBUG("loop end\n");
}

std::vector<std::string> DebugConsolePort::parseCommandLine(std::string line) {
    QLOG_DEBUG("input --> {}", line);
    std::string text;
    text.reserve(line.size());
    for (char c : line) {
        if (c != '\n') {
            text += c;
        }
    }
    std::vector<std::string> words;
    size_t begin = 0;
    for (;;) {
        size_t space = text.find(' ', begin);
        if (space == std::string::npos) {
            words.push_back(text.substr(begin));
            break;
        }
        words.push_back(text.substr(begin, space - begin));
        begin = space + 1;
    }
    return words;
}

void DebugConsolePort::exec(const std::vector<std::string>& args) {
    if (args.empty()) {
        printUsage();
        return;
    }
    struct Command {
        const char* word;
        size_t needed;
    };
    static constexpr Command kCommands[] = {{"exit", 1}, {"dump", 3}, {"debug", 4}, {"log-level", 2}};
    const Command* command = nullptr;
    for (const auto& candidate : kCommands) {
        if (args[0] == candidate.word) {
            command = &candidate;
            break;
        }
    }
    if (command == nullptr) {
        printUsage();
        return;
    }
    if (args.size() < command->needed) {
        QLOG_ERROR("too few args");
        printUsage();
        return;
    }
    if (args[0] == "exit") {
        QLOG_INFO("##### Exit debug console #####");
        exit_.store(true);
    } else if (args[0] == "dump") {
        printDump(args[1], args[2]);
    } else if (args[0] == "debug") {
        printDebug(args[1], args[2], std::vector<std::string>(args.begin() + 2, args.end()));
    } else {
        // Read as strtol reads it, taken as a 32-bit int, capped at 6.
        long value = std::strtol(args[1].c_str(), nullptr, 10);
        int level = static_cast<int>(value);
        if (level > 6) {
            level = 6;
        }
        setLogLevel(level);
    }
}

void DebugConsolePort::printDump(const std::string& component, const std::string& target) {
    std::string answer = manager_ ? manager_->dump(component, target) : std::string("Service not found");
    write(kDashes42 + "\n Dump: " + component + " - " + target + "\n" + kDashes42 + "\n" + secret::maskText(answer) +
          "\n" + kDashes42 + "\n");
}

void DebugConsolePort::printDebug(const std::string& component, const std::string& target,
                                  const std::vector<std::string>& params) {
    std::string answer = manager_ ? manager_->debug(component, target, params) : std::string("Service not found");
    write(kDashes42 + "\n Debug: " + component + " - " + target + "\n" + kDashes42 + "\n" + secret::maskText(answer) +
          "\n" + kDashes42 + "\n");
}

void DebugConsolePort::printUsage() {
    write(kDashes51 + "\n [Usage]\n" + kDashes51 + "\n $ echo '{cmd} {arg} ...' > /tmp/scdport\n" + kDashes51 +
          "\n # dump      : 'dump {component} {target}'\n"
          " # debug     : 'debug {component} {target} {params...}'\n"
          " # log-level : 'log-level {level(0-6)}'\n" +
          kDashes51 + "\n");
}

void DebugConsolePort::write(const std::string& text) {
    if (writer_) {
        writer_(text);
    }
}

}  // namespace quarn
