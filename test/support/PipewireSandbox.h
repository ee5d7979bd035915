// Test helper: a private PipeWire server with a null sink, and an in-process
// capture of what that sink plays.
//
// `PrivatePipewire` makes one temporary directory the test process's
// XDG_RUNTIME_DIR, XDG_CONFIG_HOME and XDG_STATE_HOME (so every PipeWire
// client of the process, and every child it starts, reaches the private
// server), copies test/support/pipewire_config into it (a fragment that adds
// the null sink "test-sink", FL FR, 48 kHz, and fragments that keep
// WirePlumber away from devices and D-Bus) and starts `pipewire` and
// `wireplumber`. test/support/pipewire_sandbox.py does the same for Python
// tests and records with pw-record. It is ready once
// the default audio sink is "test-sink" (WirePlumber then links every
// autoconnecting playback stream to it). The destructor stops both daemons
// and restores the environment. Create it on the test's main thread before
// the code under test starts threads (it changes the environment); one at a
// time per process.
//
// `PipewireCapture` records the monitor of "test-sink" as interleaved signed
// 16-bit stereo at 48 kHz (bit-exact for 16-bit playback), stamping every
// block with the monotonic clock on arrival. Its process callback runs on a
// PipeWire thread; the other members may be called from any thread.
//
//     testsupport::PrivatePipewire pipewire;
//     ASSERT_TRUE(pipewire.ready()) << pipewire.diagnostics();
//     testsupport::PipewireCapture capture;
//     ASSERT_TRUE(capture.waitRunning()) << pipewire.diagnostics();
//     ... play ...
//     capture.waitUntil([](const testsupport::PipewireCapture::View& v) { return v.soundingFrames >= 48000; });
#pragma once

#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/raw-utils.h>
#include <spa/pod/builder.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProcess.h"
#include "support/NoSystemBus.h"
#include "support/TempDir.h"
#include "support/Wait.h"

namespace testsupport {

class PrivatePipewire {
public:
    static constexpr const char* kSinkName = "test-sink";

    explicit PrivatePipewire(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        for (const char* name : kEnvironment) {
            const char* value = ::getenv(name);
            saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
        const std::string& dir = dir_.path();
        for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
            ::setenv(name, dir.c_str(), 1);
        }
        for (const char* name : {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
            ::unsetenv(name);
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", kNoSystemBusAddress, 1);
        writeConfig(dir);

        auto deadline = std::chrono::steady_clock::now() + timeout;
        auto left = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        };
        pipewire_ = std::make_unique<ChildProcess>(std::vector<std::string>{"pipewire"});
        if (!pipewire_->running() ||
            !waitUntil([&] { return std::filesystem::exists(dir + "/pipewire-0") || !pipewire_->running(); }, left())) {
            return;
        }
        wireplumber_ = std::make_unique<ChildProcess>(std::vector<std::string>{"wireplumber"});
        // A monitor prints the default sink as soon as WirePlumber sets it;
        // one that ends early (server not listening yet) is started again.
        while (!ready_ && left().count() > 0 && wireplumber_->running()) {
            ChildProcess monitor({"pw-metadata", "-m", "0", "default.audio.sink"});
            ready_ = monitor.waitForLine(std::string("\"name\":\"") + kSinkName + "\"", left());
            monitor.stop(SIGINT);
        }
    }

    ~PrivatePipewire() {
        if (wireplumber_) {
            wireplumber_->stop(SIGTERM);
        }
        if (pipewire_) {
            pipewire_->stop(SIGTERM);
        }
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }

    PrivatePipewire(const PrivatePipewire&) = delete;
    PrivatePipewire& operator=(const PrivatePipewire&) = delete;

    /// The server runs and "test-sink" is the default sink.
    bool ready() const { return ready_; }
    const std::string& dir() const { return dir_.path(); }

    /// The daemons' output, for failure messages.
    std::string diagnostics() {
        std::string out = "pipewire:\n" + (pipewire_ ? pipewire_->output() : std::string("not started\n"));
        out += "wireplumber:\n" + (wireplumber_ ? wireplumber_->output() : std::string("not started\n"));
        return out;
    }

private:
    static constexpr const char* kEnvironment[] = {
        "XDG_RUNTIME_DIR",      "XDG_CONFIG_HOME",          "XDG_STATE_HOME",         "PIPEWIRE_REMOTE",
        "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"};

    /// Copies the configuration in test/support/pipewire_config (the
    /// sink, WirePlumber without device monitors and portal) into `dir`.
    static void writeConfig(const std::string& dir) {
        std::error_code ignored;
        std::filesystem::copy(STREAMD_TEST_PIPEWIRE_CONFIG, dir, std::filesystem::copy_options::recursive, ignored);
    }

    TempDir dir_;
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
    std::unique_ptr<ChildProcess> pipewire_;
    std::unique_ptr<ChildProcess> wireplumber_;
    bool ready_ = false;
};

class PipewireCapture {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr uint32_t kRate = 48000;
    static constexpr uint32_t kChannels = 2;
    static constexpr uint32_t kReservedSeconds = 60;
    static constexpr uint32_t kCycleFrames = 1024;  // the sandbox graph's cycle: one block each

    /// One buffer as it arrived.
    struct Block {
        Clock::time_point at;
        size_t firstFrame;
        size_t frames;
        bool sounding;  // a sample is not 0
    };

    /// What has been captured so far (valid only inside `waitUntil`'s
    /// predicate or as the copy `snapshot` returns).
    struct View {
        std::vector<int16_t> samples;  // interleaved L R
        std::vector<Block> blocks;
        size_t soundingFrames = 0;   // frames with a sample that is not 0
        size_t trailingSilence = 0;  // silent frames since the last sounding one
        size_t frames() const { return samples.size() / kChannels; }
    };

    explicit PipewireCapture(const std::string& target = PrivatePipewire::kSinkName) {
        // Room for a minute: growing the record inside the process callback
        // copies all of it, which under a sanitizer makes the capture miss
        // the next graph cycle.
        view_.samples.reserve(size_t{kReservedSeconds} * kRate * kChannels);
        view_.blocks.reserve(size_t{kReservedSeconds} * kRate / kCycleFrames);
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("test-capture", nullptr);
        if (loop_ == nullptr) {
            return;
        }
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (context_ == nullptr || pw_thread_loop_start(loop_) != 0) {
            return;
        }
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_ != nullptr) {
            pw_properties* props =
                pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                  PW_KEY_STREAM_CAPTURE_SINK, "true", PW_KEY_TARGET_OBJECT, target.c_str(), nullptr);
            stream_ = pw_stream_new(core_, "test-capture", props);
        }
        if (stream_ != nullptr) {
            events_.version = PW_VERSION_STREAM_EVENTS;
            events_.process = &PipewireCapture::onProcess;
            pw_stream_add_listener(stream_, &listener_, &events_, this);
            uint8_t buffer[1024];
            spa_pod_builder builder;
            spa_pod_builder_init(&builder, buffer, sizeof(buffer));
            spa_audio_info_raw info;
            std::memset(&info, 0, sizeof(info));
            info.format = SPA_AUDIO_FORMAT_S16_LE;
            info.rate = kRate;
            info.channels = kChannels;
            info.position[0] = SPA_AUDIO_CHANNEL_FL;
            info.position[1] = SPA_AUDIO_CHANNEL_FR;
            const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
            auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                      PW_STREAM_FLAG_RT_PROCESS);
            connected_ = pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) == 0;
        }
        pw_thread_loop_unlock(loop_);
    }

    ~PipewireCapture() {
        if (loop_ != nullptr) {
            pw_thread_loop_lock(loop_);
            if (stream_ != nullptr) {
                pw_stream_destroy(stream_);
            }
            if (core_ != nullptr) {
                pw_core_disconnect(core_);
            }
            pw_thread_loop_unlock(loop_);
            pw_thread_loop_stop(loop_);
        }
        if (context_ != nullptr) {
            pw_context_destroy(context_);
        }
        if (loop_ != nullptr) {
            pw_thread_loop_destroy(loop_);
        }
    }

    PipewireCapture(const PipewireCapture&) = delete;
    PipewireCapture& operator=(const PipewireCapture&) = delete;

    /// Waits until the first block has arrived (the capture is linked and
    /// the graph runs).
    bool waitRunning(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return connected_ && waitUntil([](const View& view) { return !view.blocks.empty(); }, timeout);
    }

    /// Waits until `condition` holds for what has been captured; it is
    /// checked once now and after every block, with the capture locked (the
    /// capture waits meanwhile: a condition that takes long, such as a scan
    /// of all samples under a sanitizer, makes it miss graph cycles).
    bool waitUntil(const std::function<bool(const View&)>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, timeout, [&] { return condition(view_); });
    }

    View snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return view_;
    }

    /// The number of frames captured so far.
    size_t frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return view_.frames();
    }

private:
    static void onProcess(void* data) {
        auto* self = static_cast<PipewireCapture*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
        if (buffer == nullptr) {
            return;
        }
        auto at = Clock::now();
        spa_buffer* planes = buffer->buffer;
        if (planes->n_datas > 0 && planes->datas[0].data != nullptr && planes->datas[0].chunk != nullptr) {
            const spa_data& plane = planes->datas[0];
            uint32_t offset = std::min(plane.chunk->offset, plane.maxsize);
            uint32_t size = std::min(plane.chunk->size, plane.maxsize - offset);
            const auto* first = static_cast<const int16_t*>(plane.data) + offset / sizeof(int16_t);
            size_t count = size / (sizeof(int16_t) * kChannels) * kChannels;
            size_t sounding = 0;
            size_t silentTail = 0;
            for (size_t i = 0; i < count; i += kChannels) {
                if (first[i] != 0 || first[i + 1] != 0) {
                    ++sounding;
                    silentTail = 0;
                } else {
                    ++silentTail;
                }
            }
            std::lock_guard<std::mutex> lock(self->mutex_);
            View& view = self->view_;
            view.blocks.push_back(Block{at, view.frames(), count / kChannels, sounding > 0});
            view.samples.insert(view.samples.end(), first, first + count);
            view.soundingFrames += sounding;
            view.trailingSilence = sounding > 0 ? silentTail : view.trailingSilence + silentTail;
            self->cond_.notify_all();
        }
        pw_stream_queue_buffer(self->stream_, buffer);
    }

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    pw_stream_events events_{};
    bool connected_ = false;

    std::mutex mutex_;
    std::condition_variable cond_;
    View view_;
};

}  // namespace testsupport
