// Test helpers for the controller library: a delegate that records every
// callback as a line of text, and a scripted daemon that listens on a Unix
// socket and frames by hand (through RawSpkconClient).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "controller/Controller.h"
#include "util/spkcon/RawSpkconClient.h"

namespace testsupport {

/// Records callbacks as text, for example "onConnected",
/// "onRequestResult(3,ResultCode::SUCCESS)", "onVolumeChanged(0.25,1)".
/// A hook, when set, runs inside the callback after it has been recorded.
class RecordingDelegate : public quarn::Controller::Delegate {
public:
    using Hook = std::function<void(const std::string& event)>;

    // The hook is swapped under the mutex; record copies it under the same lock.
    void setHook(Hook hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }

    // Returns a copy, so the caller can read it while callbacks keep arriving.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.size();
    }
    // Counts only exact matches of the whole recorded line.
    std::size_t count(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t n = 0;
        for (const auto& e : events_) {
            n += e == event ? 1 : 0;
        }
        return n;
    }

    /// Waits until `event` has been recorded (at any position).
    bool waitFor(const std::string& event, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // Scans every recorded event, including ones already taken by `next`, so it neither reads
        // nor moves the `next` cursor.
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, timeout, [&] {
            for (const auto& e : events_) {
                if (e == event) {
                    return true;
                }
            }
            return false;
        });
    }

    /// The next event not yet taken by `next`; "" on time-out.
    std::string next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        // On a time-out the cursor stays put, so a later call still returns the missed event; each
        // event is returned by `next` only once, in the order it was recorded.
        if (!cond_.wait_for(lock, timeout, [&] { return taken_ < events_.size(); })) {
            return std::string();
        }
        return events_[taken_++];
    }

    void onConnected() override { record("onConnected"); }
    void onDisconnected(quarn::Reason reason) override {
        record("onDisconnected(" + quarn::enumName("Reason", static_cast<int32_t>(reason)) + ")");
    }
    void onConnectionFailed(quarn::Reason reason) override {
        record("onConnectionFailed(" + quarn::enumName("Reason", static_cast<int32_t>(reason)) + ")");
    }
    void onServiceStateChanged(quarn::ServiceState state) override {
        record("onServiceStateChanged(" + quarn::enumName("ServiceState", static_cast<int32_t>(state)) + ")");
    }
    void onResourcesRequested() override { record("onResourcesRequested"); }
    void onResourcesReleased() override { record("onResourcesReleased"); }
    void onSessionStateChanged(quarn::SessionState state, const std::string& appId,
                               const std::string& appName) override {
        record("onSessionStateChanged(" + quarn::enumName("SessionState", static_cast<int32_t>(state)) + "," + appId +
               "," + appName + ")");
    }
    void onMediaChanged(const quarn::MediaInfo& media) override { record("onMediaChanged(" + describe(media) + ")"); }
    void onAudioFormatUpdated(const quarn::AudioFormat& f) override {
        std::ostringstream out;
        // Each field goes through operator<< in declaration order, separated by commas.
        out << "onAudioFormatUpdated(" << f.mediaformat << "," << f.audioCodec << "," << f.streamType << ","
            << f.audioChannels << "," << f.audioBitPerSample << "," << f.audioSamplingRate << "," << f.audioBitrate
            << ")";
        record(out.str());
    }
    void onPlayerStatusChanged(quarn::PlaybackState state, uint64_t progress) override {
        record("onPlayerStatusChanged(" + quarn::enumName("PlaybackState", static_cast<int32_t>(state)) + "," +
               std::to_string(progress) + ")");
    }
    void onPlaybackError(int32_t errorCode) override { record("onPlaybackError(" + std::to_string(errorCode) + ")"); }
    void onVolumeChanged(double level, bool mute) override {
        std::ostringstream out;
        // The default stream format prints 0.25 as "0.25" and the bool as 1 or 0, as in
        // "onVolumeChanged(0.25,1)".
        out << "onVolumeChanged(" << level << "," << mute << ")";
        record(out.str());
    }
    // std::to_string of a bool gives "0" or "1", which matches the "onShuffleChanged(0)" checked
    // on connect.
    void onShuffleChanged(bool shuffle) override { record("onShuffleChanged(" + std::to_string(shuffle) + ")"); }
    void onRepeatModeChanged(quarn::RepeatMode mode) override {
        // The mode is printed as a number, not through enumName, since enumName has no names for
        // RepeatMode.
        record("onRepeatModeChanged(" + std::to_string(static_cast<int32_t>(mode)) + ")");
    }
    void onInterrupted(bool on) override { record("onInterrupted(" + std::to_string(on) + ")"); }
    void onRequestResult(int32_t requestId, quarn::ResultCode code) override {
        record("onRequestResult(" + std::to_string(requestId) + "," +
               quarn::enumName("ResultCode", static_cast<int32_t>(code)) + ")");
    }

    /// "title|artist,artist|album|duration|url wxh;url wxh;url wxh".
    static std::string describe(const quarn::MediaInfo& media) {
        std::ostringstream out;
        out << media.title << "|";
        // Artists are joined with commas and no trailing comma; an empty list leaves an empty
        // field.
        for (std::size_t i = 0; i < media.artists.size(); ++i) {
            out << (i > 0 ? "," : "") << media.artists[i];
        }
        out << "|" << media.albumTitle << "|" << media.duration << "|";
        // All three images are always written, each ending in ';', so an image with an empty url
        // still shows as " 0x0;".
        for (const auto* image : {&media.images.low, &media.images.medium, &media.images.high}) {
            out << image->url << " " << image->width << "x" << image->height << ";";
        }
        return out.str();
    }

private:
    // The event is stored and the hook copied under the lock; waiters are woken and the hook runs
    // after the lock is released, so a hook can call events(), count() or next() without blocking
    // on the same non-recursive mutex.
    void record(const std::string& event) {
        Hook hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(event);
            hook = hook_;
        }
        cond_.notify_all();
        if (hook) {
            hook(event);
        }
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::string> events_;
    // Index of the next event that `next` will return.
    std::size_t taken_ = 0;
    Hook hook_;
};

/// A daemon stand-in: listens on a Unix socket path; each accepted
/// connection is handed to a RawSpkconClient, which frames by hand.
class ScriptedPeer {
public:
    explicit ScriptedPeer(const std::string& path) : path_(path) {
        // SOCK_CLOEXEC keeps the descriptor from leaking into any child processes the tests start.
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The path must be strictly shorter than sun_path, so the zeroed address keeps a
        // terminating NUL after the memcpy; the failures are non-fatal, so the object still exists
        // and later accepts just fail.
        if (fd_ < 0 || path.size() >= sizeof(sa.sun_path)) {
            ADD_FAILURE() << "cannot make a listening socket at " << path;
            return;
        }
        std::memcpy(sa.sun_path, path.data(), path.size());
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd_, 8) != 0) {
            ADD_FAILURE() << "cannot listen at " << path << ": " << std::strerror(errno);
        }
    }
    // Unlinking removes the socket file, so the same path can be bound again by a later peer.
    ~ScriptedPeer() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        ::unlink(path_.c_str());
    }
    // Copying is disabled because the object owns the listening descriptor and the socket file.
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    /// Accepts the next connection into `link`; false after `timeout`.
    bool accept(RawSpkconClient& link, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        pollfd pfd{fd_, POLLIN, 0};
        // Waits up to `timeout` milliseconds for a connection; a time-out or a poll error both
        // give false.
        if (::poll(&pfd, 1, static_cast<int>(timeout.count())) != 1) {
            return false;
        }
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        // The accepted descriptor is handed to `link` through adopt.
        link.adopt(fd);
        return true;
    }

    /// True when a connection is waiting to be accepted right now.
    bool pending() {
        pollfd pfd{fd_, POLLIN, 0};
        // A zero timeout makes poll check readiness without blocking.
        return ::poll(&pfd, 1, 0) == 1;
    }

    const std::string& path() const { return path_; }

private:
    std::string path_;
    // Stays -1 when socket() fails, so the destructor closes only a real descriptor.
    int fd_ = -1;
};

}  // namespace testsupport
