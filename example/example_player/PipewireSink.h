// The example player's PCM output on PipeWire 0.3.
//
// `open` connects one playback stream (two channels, front left and front
// right) to the PipeWire server; `start` runs a feed thread that pulls
// interleaved frames from the delegate into every free buffer of the stream.
// The feed thread sleeps inside the PipeWire loop until the stream has a free
// buffer or the caller wants something, so it makes no timed wake-ups. `pause`
// deactivates the stream and parks the feed thread on a condition variable
// (no wake-ups at all while paused); `start` reactivates the stream on the
// same thread. `stop` deactivates the stream, drops the audio queued in it and
// ends the feed thread at once. `close` first lets a playing stream play out
// what the delegate has served (the end of a track is heard in full), then
// stops and destroys the PipeWire objects.
//
// Every message goes to standard output as
// "[time] [quarn] [level] [file:line] text".
//
// Threads: `init` and `setDelegate` from the player's caller thread; `open`,
// `isOpen`, `start`, `pause`, `stop`, `close` and `deviceName` from one thread
// at a time (the player's decode task). The delegate is called on the feed
// thread only, without a sink lock held; no call follows the return of
// `pause` until the next `start`, and none follows the return of `stop` or
// `close`. From inside the delegate, `pause` and `stop` only ask the feed
// thread to park or end (the next `stop` or `close` from another thread joins
// it); the delegate never calls `open` or `close`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "example/example_player/IPcmSink.h"

struct pw_main_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_loop;
struct spa_source;

namespace velmo::sink {

namespace pw {

struct MainLoopDeleter {
    void operator()(pw_main_loop* loop) const noexcept;
};
struct ContextDeleter {
    void operator()(pw_context* context) const noexcept;
};
struct CoreDeleter {
    void operator()(pw_core* core) const noexcept;
};
struct StreamDeleter {
    void operator()(pw_stream* stream) const noexcept;
};

/// A PipeWire main loop, destroyed with `pw_main_loop_destroy`.
using MainLoop = std::unique_ptr<pw_main_loop, MainLoopDeleter>;
/// A PipeWire context, destroyed with `pw_context_destroy`.
using Context = std::unique_ptr<pw_context, ContextDeleter>;
/// A connection to the PipeWire core, ended with `pw_core_disconnect`.
using Core = std::unique_ptr<pw_core, CoreDeleter>;
/// A PipeWire stream, destroyed with `pw_stream_destroy`.
using Stream = std::unique_ptr<pw_stream, StreamDeleter>;

/// An event source on a PipeWire loop whose only job is to wake the thread
/// that iterates the loop; removed from the loop on destruction. `signal` may
/// be called from any thread.
class WakeEvent {
public:
    WakeEvent() noexcept = default;
    /// Adds the event to `loop`; `valid()` tells whether that worked.
    explicit WakeEvent(pw_loop* loop) noexcept;
    ~WakeEvent();
    WakeEvent(WakeEvent&& other) noexcept;
    WakeEvent& operator=(WakeEvent&& other) noexcept;
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    bool valid() const noexcept { return source_ != nullptr; }
    void signal() const noexcept;

private:
    void reset() noexcept;

    pw_loop* loop_ = nullptr;
    spa_source* source_ = nullptr;
};

}  // namespace pw

class PipewireSink : public IPcmSink {
public:
    PipewireSink() noexcept;
    /// Closes the sink.
    ~PipewireSink() override;

    PipewireSink(const PipewireSink&) = delete;
    PipewireSink& operator=(const PipewireSink&) = delete;

    /// Keeps the device name; touches no PipeWire state.
    int init(const char* deviceName) override;
    /// The first `open` also sets the PipeWire library up (`pw_init`).
    int open(int sampleRate, int sampleType) override;
    int close() override;
    bool isOpen() override;
    int start() override;
    int stop() override;
    int pause() override;
    void setDelegate(Delegate* delegate) override;

    /// The name kept by `init` ("default" when none was given).
    const std::string& deviceName() const noexcept { return deviceName_; }

    /// Channels of every stream; a frame is this many samples.
    static constexpr uint32_t kChannels = 2;
    /// Bytes of the feed buffer that the delegate fills.
    static constexpr size_t kFeedBytes = 65536;
    /// The longest that `close` waits for queued audio to be played out.
    static constexpr std::chrono::milliseconds kPlayOutLimit{500};

private:
    void destroyStream() noexcept;
    bool onFeedThread() const noexcept;
    void joinFeedThread();
    void feedThread() noexcept;
    void feedLoop();
    /// Fills one free buffer of the stream; false when none is free.
    bool feedBuffer(std::vector<uint8_t>& feed);
    /// Waits until the server has taken every queued buffer (at most
    /// `kPlayOutLimit`).
    void playOut(pw_loop* loop);
    /// Activates or deactivates the stream and lets the server know at once.
    void setStreamActive(pw_loop* loop, bool active);

    std::string deviceName_;
    bool libraryReady_ = false;  // pw_init has run; `open`'s thread only
    uint32_t format_ = 0;        // spa_audio_format
    uint32_t bytesPerSample_ = 0;
    uint32_t stride_ = 0;
    uint32_t rate_ = 0;
    bool running_ = false;  // a feed thread was started and not yet joined

    std::mutex mutex_;  // guards delegate_ and parked_; cond_ waits on it
    std::condition_variable cond_;
    Delegate* delegate_ = nullptr;
    bool parked_ = false;  // the feed thread waits while paused, or has ended

    std::atomic<bool> paused_{false};
    std::atomic<bool> feedStop_{false};
    std::atomic<bool> playOut_{false};  // the feed thread ends by playing out
    std::atomic<bool> open_{false};
    std::thread feed_;
    bool streamActive_ = false;  // as the feed thread last set it

    pw::MainLoop mainLoop_;
    pw::Context context_;
    pw::Core core_;
    pw::Stream stream_;
    pw::WakeEvent wake_;
};

}  // namespace velmo::sink
