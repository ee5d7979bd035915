// Test helper: a spkcon controller that frames and unframes by hand (not with
// the codec under test), over a blocking Unix stream socket. One thread at a
// time.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace testsupport {

class RawSpkconClient {
public:
    RawSpkconClient() = default;
    explicit RawSpkconClient(const std::string& path) { connect(path); }
    ~RawSpkconClient() { close(); }
    RawSpkconClient(const RawSpkconClient&) = delete;
    RawSpkconClient& operator=(const RawSpkconClient&) = delete;

    bool connect(const std::string& path) {
        close();
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            return false;
        }
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
            close();
            return false;
        }
        return true;
    }
    /// Takes over a socket that is already connected (for example one that a
    /// scripted test server accepted).
    void adopt(int fd) {
        close();
        fd_ = fd;
    }
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        buffer_.clear();
    }

    /// FF 02, big-endian length, payload, FF 03.
    static std::string frame(const std::string& payload) {
        std::string out;
        out.push_back(static_cast<char>(0xFF));
        out.push_back(static_cast<char>(0x02));
        out.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
        out.push_back(static_cast<char>(payload.size() & 0xFF));
        out += payload;
        out.push_back(static_cast<char>(0xFF));
        out.push_back(static_cast<char>(0x03));
        return out;
    }

    bool sendBytes(const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool sendFrame(const std::string& payload) { return sendBytes(frame(payload)); }
    bool sendJson(const nlohmann::json& value) { return sendFrame(value.dump()); }

    /// The next frame's payload; nullopt on time-out, end of stream or a
    /// malformed frame (which also fails the test).
    std::optional<std::string> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (buffer_.size() >= 4) {
                if (static_cast<unsigned char>(buffer_[0]) != 0xFF || buffer_[1] != 0x02) {
                    ADD_FAILURE() << "frame does not start with FF 02";
                    return std::nullopt;
                }
                std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(buffer_[2])) << 8) |
                                     static_cast<unsigned char>(buffer_[3]);
                if (buffer_.size() >= length + 6) {
                    if (static_cast<unsigned char>(buffer_[length + 4]) != 0xFF || buffer_[length + 5] != 0x03) {
                        ADD_FAILURE() << "frame does not end with FF 03";
                        return std::nullopt;
                    }
                    std::string payload = buffer_.substr(4, length);
                    buffer_.erase(0, length + 6);
                    return payload;
                }
            }
            if (!fill(deadline)) {
                return std::nullopt;
            }
        }
    }

    /// The next frame parsed as JSON (null when none came).
    nlohmann::json readJson(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto payload = readFrame(timeout);
        if (!payload) {
            return nullptr;
        }
        return nlohmann::json::parse(*payload, nullptr, false);
    }

    /// Reads frames until one whose "command" is `command`; null on time-out.
    nlohmann::json readCommand(const std::string& command,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return nullptr;
            }
            auto value = readJson(left);
            if (value.is_null()) {
                return nullptr;
            }
            if (value.value("command", std::string()) == command) {
                return value;
            }
        }
    }

    /// True when the peer closes within `timeout` (data before the end is discarded).
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            buffer_.clear();
            if (!fill(deadline)) {
                return eof_;
            }
        }
    }

    /// True when nothing arrives within `quiet` (used only to check that a
    /// closed-down stream stays silent, never to wait for an event).
    bool nothingPending() {
        pollfd pfd{fd_, POLLIN, 0};
        return buffer_.empty() && ::poll(&pfd, 1, 0) == 0;
    }

private:
    // Reads more bytes before `deadline`; false on time-out, error or end of stream.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        eof_ = false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd pfd{fd_, POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready <= 0) {
            return false;
        }
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool eof_ = false;
    std::string buffer_;
};

}  // namespace testsupport
