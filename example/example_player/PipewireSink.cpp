/*
 * Plays interleaved PCM through a PipeWire playback stream. `open` builds the main loop, context,
 * core connection, wake event and stream with one fixed format, tearing down whatever was built if
 * a step fails. `start` spawns a feed thread that enters the loop itself and iterates it: it
 * dequeues free buffers, fills them from the delegate and queues them back. The caller threads and
 * the feed thread share `paused_`, `feedStop_`, `parked_` and `delegate_`, handing off through
 * `mutex_` and `cond_`, and the wake event breaks a blocking iterate so that those flags are seen.
 * `close` stops feeding, letting queued buffers play out, joins the thread and then destroys the
 * handles.
 */
#include "example/example_player/PipewireSink.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/raw-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#if defined(__clang__)
// PipeWire's loop calls are macros made of GNU statement expressions.
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

namespace velmo::sink {

namespace {

/// The source file's name without directories.
constexpr const char* baseName(const char* path) {
    // Scans once for the last '/', so "a/b/c.cpp" gives "c.cpp"; a path without '/' is returned
    // whole.
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            base = p + 1;
        }
    }
    return base;
}

// Writes one stamped line to stdout and flushes, so each line appears at once even when stdout is
// buffered.
void writeLog(const char* level, int line, const std::string& text) noexcept {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // If the time cannot be converted or formatted, the stamp is left empty rather than holding
    // garbage.
    if (::localtime_r(&now, &local) == nullptr || std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %X", &local) == 0) {
        stamp[0] = '\0';
    }
    // The location is always this file's name and the line passed by SINK_LOG, not the caller's
    // file.
    std::fprintf(stdout, "[%s] [quarn] [%s] [%s:%d] %s\n", stamp, level, baseName(__FILE__), line, text.c_str());
    std::fflush(stdout);
}

#define SINK_LOG(level, text) writeLog(level, __LINE__, text)

// The device names that `init` knows, in the order the warning lists them.
constexpr const char* kKnownDevices[] = {"default", "system"};

// Marks the feed thread of a sink, so that its own calls into the sink are
// recognised.
thread_local const PipewireSink* tFeeding = nullptr;

// Does nothing: the event exists only to make a blocking `pw_loop_iterate` return.
void onWake(void* /*data*/, uint64_t /*count*/) noexcept {}

}  // namespace

namespace pw {

void MainLoopDeleter::operator()(pw_main_loop* loop) const noexcept {
    pw_main_loop_destroy(loop);
}
void ContextDeleter::operator()(pw_context* context) const noexcept {
    pw_context_destroy(context);
}
void CoreDeleter::operator()(pw_core* core) const noexcept {
    // Disconnecting is how a core obtained from `pw_context_connect` is released.
    pw_core_disconnect(core);
}
void StreamDeleter::operator()(pw_stream* stream) const noexcept {
    pw_stream_destroy(stream);
}

// If adding the event fails, both pointers stay null, so `signal` and `reset` do nothing.
WakeEvent::WakeEvent(pw_loop* loop) noexcept : loop_(loop) {
    source_ = pw_loop_add_event(loop, onWake, nullptr);
    if (source_ == nullptr) {
        loop_ = nullptr;
    }
}

WakeEvent::~WakeEvent() {
    reset();
}

// Moves ownership of the source; the moved-from event is left empty so its destructor destroys
// nothing.
WakeEvent::WakeEvent(WakeEvent&& other) noexcept : loop_(other.loop_), source_(other.source_) {
    other.loop_ = nullptr;
    other.source_ = nullptr;
}

WakeEvent& WakeEvent::operator=(WakeEvent&& other) noexcept {
    if (this != &other) {
        // Destroys this event's current source before taking the other one.
        reset();
        loop_ = other.loop_;
        source_ = other.source_;
        other.loop_ = nullptr;
        other.source_ = nullptr;
    }
    return *this;
}

void WakeEvent::signal() const noexcept {
    if (source_ != nullptr) {
        pw_loop_signal_event(loop_, source_);
    }
}

// The source is destroyed on the loop it was added to, so this must run before that loop is
// destroyed.
void WakeEvent::reset() noexcept {
    if (source_ != nullptr) {
        pw_loop_destroy_source(loop_, source_);
        source_ = nullptr;
        loop_ = nullptr;
    }
}

}  // namespace pw

PipewireSink::PipewireSink() noexcept = default;

PipewireSink::~PipewireSink() {
    close();
}

int PipewireSink::init(const char* deviceName) {
    SINK_LOG("info", "PipewireSink::init()");
    // A null name is treated like an empty one.
    std::string name = deviceName != nullptr ? deviceName : "";
    // An unknown name is only warned about: it is still kept as the device name.
    if (!name.empty() && std::find_if(std::begin(kKnownDevices), std::end(kKnownDevices),
                                      [&](const char* known) { return name == known; }) == std::end(kKnownDevices)) {
        std::string text = "Could not find device: " + name + ". If there is no audio, try using one of ";
        for (const char* known : kKnownDevices) {
            text += std::string("'") + known + "' ";
        }
        SINK_LOG("warning", text);
    }
    // Null or empty becomes "default"; init returns 0 in every case.
    deviceName_ = name.empty() ? "default" : name;
    return 0;
}

int PipewireSink::open(int sampleRate, int sampleType) {
    SINK_LOG("info", "PipewireSink::open()");
    // Each sample type fixes the PipeWire format and the bytes per sample; any other value is
    // refused before anything else is touched.
    switch (sampleType) {
        case kSampleS16LE:
            format_ = SPA_AUDIO_FORMAT_S16_LE;
            bytesPerSample_ = 2;
            break;
        case kSampleS32LE:
            format_ = SPA_AUDIO_FORMAT_S32_LE;
            bytesPerSample_ = 4;
            break;
        case kSampleF32LE:
            format_ = SPA_AUDIO_FORMAT_F32_LE;
            bytesPerSample_ = 4;
            break;
        case kSampleS24LE:
            format_ = SPA_AUDIO_FORMAT_S24_LE;
            bytesPerSample_ = 3;
            break;
        default:
            return kUnsupportedSampleType;
    }
    // The library is set up by the first stream, so a process that never
    // plays does not load PipeWire's support plugins.
    if (!libraryReady_) {
        pw_init(nullptr, nullptr);
        libraryReady_ = true;
    }
    // Bytes per interleaved frame: with two channels, S24LE gives 2 × 3 = 6.
    stride_ = kChannels * bytesPerSample_;
    // Clamped to at least 1 for the 40 ms minimum in `feedBuffer`; a rate of 0 or less becomes 1.
    rate_ = static_cast<uint32_t>(std::max(sampleRate, 1));
    // Reopening first stops the feed thread and destroys the previous stream and loop.
    if (mainLoop_) {
        close();
    }

    // Every failure below tears down the handles built so far and reports `kOutputRefused`.
    auto refuse = [this](const char* text) {
        SINK_LOG("error", text);
        destroyStream();
        return kOutputRefused;
    };
    mainLoop_.reset(pw_main_loop_new(nullptr));
    if (!mainLoop_) {
        return refuse("Failed to create Pipewire main loop");
    }
    pw_loop* loop = pw_main_loop_get_loop(mainLoop_.get());
    context_.reset(pw_context_new(loop, nullptr, 0));
    if (!context_) {
        return refuse("Failed to create Pipewire context");
    }
    core_.reset(pw_context_connect(context_.get(), nullptr, 0));
    if (!core_) {
        return refuse("Failed to connect to Pipewire core");
    }
    // The wake event belongs to this loop and is created before the stream, so the feed thread can
    // be woken once it blocks.
    wake_ = pw::WakeEvent(loop);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                             PW_KEY_APP_NAME, "velmo-connect-player", nullptr);
    // The properties object is passed into `pw_stream_new` rather than freed here.
    stream_.reset(pw_stream_new(core_.get(), "velmo-connect-player", props));
    if (!stream_ || !wake_.valid()) {
        return refuse("Failed to create Pipewire stream");
    }

    uint8_t buffer[2048];
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, buffer, sizeof(buffer));
    spa_audio_info_raw info;
    std::memset(&info, 0, sizeof(info));
    info.format = static_cast<spa_audio_format>(format_);
    info.rate = static_cast<uint32_t>(sampleRate);
    info.channels = kChannels;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    // Offers a single format, the chosen sample type at the requested rate with front-left and
    // front-right positions, as the stream's only EnumFormat.
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // AUTOCONNECT lets the server route the stream to an output; MAP_BUFFERS maps the buffer
    // memory so `datas[0].data` can be written.
    auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
    if (params[0] == nullptr ||
        pw_stream_connect(stream_.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
        return refuse("Failed to connect Pipewire stream");
    }
    // Without the INACTIVE flag a connected stream starts active, so this matches the server's
    // state for `setStreamActive`.
    streamActive_ = true;
    open_ = true;
    SINK_LOG("info", "Pipewire stream connected successfully");
    return kOk;
}

int PipewireSink::close() {
    SINK_LOG("trace", "PipewireSink::close()");
    // `playOut_` is raised only around this `stop`, so the feed loop plays out queued buffers on
    // close but not on a plain stop.
    playOut_ = true;
    stop();
    playOut_ = false;
    // Reaps the thread even when `stop` returned early without joining it.
    joinFeedThread();
    destroyStream();
    return 0;
}

// Releases in reverse order of creation: the stream before the wake event, the core, the context
// and finally the loop they all depend on.
void PipewireSink::destroyStream() noexcept {
    open_ = false;
    stream_.reset();
    wake_ = pw::WakeEvent();
    core_.reset();
    context_.reset();
    mainLoop_.reset();
}

bool PipewireSink::isOpen() {
    return open_;
}

bool PipewireSink::onFeedThread() const noexcept {
    return tFeeding == this;
}

int PipewireSink::start() {
    SINK_LOG("trace", "PipewireSink::start()");
    // Resuming clears `paused_` and notifies under the lock, so the parked feed thread sees the
    // change and cannot miss the wake.
    if (paused_) {
        paused_ = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cond_.notify_all();
        }
        if (running_) {
            return 0;
        }
    }
    if (running_) {
        return 0;
    }
    if (!stream_) {
        return 1;
    }
    // Reaps a feed thread that has already ended, for example one whose `stop` came from the feed
    // thread itself, before `feed_` is assigned a new thread.
    joinFeedThread();
    feedStop_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared before the thread starts, so a following `pause` waits for this thread to park
        // and not for a stale flag.
        parked_ = false;
    }
    feed_ = std::thread([this] { feedThread(); });
    running_ = true;
    return 0;
}

int PipewireSink::pause() {
    if (!stream_ || paused_) {
        return 0;
    }
    paused_ = true;
    // Without a running thread there is nothing to wait for; from the feed thread (the delegate)
    // waiting would block the very thread that has to park.
    if (!running_ || onFeedThread()) {
        return 0;
    }
    // Breaks the feed thread out of `pw_loop_iterate` so it sees `paused_`.
    wake_.signal();
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns once the feed thread has deactivated the stream and parked, or has ended, since
    // `feedThread` also sets `parked_` on exit.
    cond_.wait(lock, [this] { return parked_; });
    return 0;
}

int PipewireSink::stop() {
    SINK_LOG("trace", "PipewireSink::stop()");
    if (!stream_) {
        return 0;
    }
    if (running_) {
        // Set before notifying, so a parked feed thread wakes and leaves its wait, and the wake
        // signal ends a blocking iterate.
        feedStop_ = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cond_.notify_all();
        }
        wake_.signal();
        // A thread cannot join itself, so a stop from the delegate returns here without joining
        // and without clearing `running_` or `paused_`.
        if (onFeedThread()) {
            return 0;
        }
        joinFeedThread();
    }
    running_ = false;
    paused_ = false;
    return 0;
}

void PipewireSink::joinFeedThread() {
    // Joining from the feed thread itself would fail, so that case is skipped.
    if (feed_.joinable() && !onFeedThread()) {
        feed_.join();
    }
}

void PipewireSink::setDelegate(Delegate* delegate) {
    // `feedBuffer` reads the delegate under the same lock, so a change here takes effect from the
    // next buffer.
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = delegate;
}

void PipewireSink::feedThread() noexcept {
    // Marks this thread, so the sink's calls made from the delegate recognise the feed thread and
    // neither join nor wait on it.
    tFeeding = this;
    // Exceptions are caught so they are logged instead of ending the process from a thread
    // function.
    try {
        feedLoop();
    } catch (const std::exception& e) {
        SINK_LOG("error", std::string("Exception in feedThread: ") + e.what());
    } catch (...) {
        SINK_LOG("error", "Unknown exception in feedThread");
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Set on exit as well, so a `pause` waiting for the thread to park is released even when the
    // loop ended early.
    parked_ = true;
    cond_.notify_all();
}

void PipewireSink::setStreamActive(pw_loop* loop, bool active) {
    // The stream's state is changed only on an actual transition.
    if (streamActive_ == active) {
        return;
    }
    streamActive_ = active;
    pw_stream_set_active(stream_.get(), active);
    // Send the change now: the loop may not be iterated again for a while.
    for (int pass = 0; pass < 8 && pw_loop_iterate(loop, 0) > 0; ++pass) {
    }
}

void PipewireSink::feedLoop() {
    std::vector<uint8_t> feed(kFeedBytes);
    pw_loop* loop = mainLoop_ ? pw_main_loop_get_loop(mainLoop_.get()) : nullptr;
    if (loop == nullptr || !stream_) {
        SINK_LOG("error", "No loop available in feedThread");
        return;
    }
    // The feed thread drives the loop itself instead of running the main loop, so it has to enter
    // the loop; the `Leave` guard leaves it on every exit path.
    pw_loop_enter(loop);
    struct Leave {
        pw_loop* loop;
        ~Leave() { pw_loop_leave(loop); }
    } leave{loop};

    while (!feedStop_) {
        // Pausing deactivates the stream, announces the park and sleeps until resumed or stopped;
        // `continue` then checks `feedStop_` again.
        if (paused_) {
            setStreamActive(loop, false);
            std::unique_lock<std::mutex> lock(mutex_);
            parked_ = true;
            cond_.notify_all();
            cond_.wait(lock, [this] { return !paused_ || feedStop_; });
            parked_ = false;
            continue;
        }
        setStreamActive(loop, true);
        // Sleeps until the server hands back a buffer, the stream changes
        // or the caller signals the wake event.
        if (pw_loop_iterate(loop, -1) < 0) {
            SINK_LOG("warning", "pw_loop_iterate failed");
        }
        // Fills every buffer the stream has free before blocking again.
        while (!feedStop_ && !paused_ && feedBuffer(feed)) {
        }
    }
    // The play-out happens only on `close`; a paused stream is inactive and would not drain.
    if (playOut_ && !paused_) {
        playOut(loop);
    }
    // Drop what is still queued in the stream: after a stop nothing more of
    // it is heard (a pause keeps it for the resumption).
    pw_stream_flush(stream_.get(), false);
    setStreamActive(loop, false);
}

// Waits, bounded by `kPlayOutLimit`, for the server to consume the buffers queued so far.
void PipewireSink::playOut(pw_loop* loop) {
    auto deadline = std::chrono::steady_clock::now() + kPlayOutLimit;
    for (;;) {
        pw_time time;
        std::memset(&time, 0, sizeof(time));
        // Stops waiting once the stream is not streaming, its time cannot be read, or no buffers
        // remain queued.
        if (pw_stream_get_state(stream_.get(), nullptr) != PW_STREAM_STATE_STREAMING ||
            pw_stream_get_time_n(stream_.get(), &time, sizeof(time)) < 0 || time.queued_buffers == 0) {
            return;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            return;
        }
        // Wakes when the server hands a buffer back.
        if (pw_loop_iterate(loop, static_cast<int>(left)) < 0) {
            SINK_LOG("warning", "pw_loop_iterate failed");
        }
    }
}

bool PipewireSink::feedBuffer(std::vector<uint8_t>& feed) {
    // No free buffer returns false, which ends the filling loop in `feedLoop`.
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream_.get());
    if (buffer == nullptr) {
        return false;
    }
    spa_buffer* planes = buffer->buffer;
    // An unusable buffer is handed back at once; returning true lets the loop try the next one.
    if (planes == nullptr || planes->n_datas == 0 || planes->datas[0].data == nullptr) {
        pw_stream_queue_buffer(stream_.get(), buffer);
        return true;
    }
    spa_data& plane = planes->datas[0];
    // 40 ms, or more when the server asks for more. Whole buffers would
    // queue seconds of audio ahead of the server; only what it asks for (at
    // times a few ms) leaves no margin against an underrun.
    uint64_t frames = std::min<uint64_t>(plane.maxsize / stride_, feed.size() / stride_);
    // At 48000 Hz the floor is 48000 / 25 = 1920 frames (40 ms): a request of 256 frames gets
    // 1920, one of 4096 gets 4096, both capped by the plane and by `feed`.
    frames = std::min<uint64_t>(frames, std::max<uint64_t>(buffer->requested, rate_ / 25));
    if (frames == 0 || plane.chunk == nullptr) {
        pw_stream_queue_buffer(stream_.get(), buffer);
        return true;
    }
    auto bytes = static_cast<size_t>(frames * stride_);
    // Zeroing first leaves silence wherever the delegate serves fewer frames than asked.
    std::memset(plane.data, 0, bytes);

    Delegate* delegate = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        delegate = delegate_;
    }
    uint64_t served = 0;
    if (delegate != nullptr && !feedStop_) {
        try {
            served = delegate->onFramesRequested(feed.data(), frames, false);
        } catch (const std::exception& e) {
            SINK_LOG("error", std::string("Exception in onFramesRequested: ") + e.what());
            served = 0;
        } catch (...) {
            SINK_LOG("error", "Unknown exception in onFramesRequested");
            served = 0;
        }
    }
    // A count larger than asked for is ignored, leaving the whole buffer silent.
    if (served > 0 && served <= frames) {
        std::memcpy(plane.data, feed.data(), static_cast<size_t>(served * stride_));
    }
    plane.chunk->offset = 0;
    plane.chunk->stride = static_cast<int32_t>(stride_);
    // The chunk always covers every frame asked for, so any unserved tail is queued as silence.
    plane.chunk->size = static_cast<uint32_t>(bytes);
    buffer->size = frames;
    pw_stream_queue_buffer(stream_.get(), buffer);
    return true;
}

}  // namespace velmo::sink
