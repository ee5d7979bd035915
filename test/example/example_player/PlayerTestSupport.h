// Peers of the example player's tests: a PCM sink whose own thread pulls
// frames like an audio server does and records them, a delegate that records
// the reports, tones made by the ffmpeg tool and checks of recorded PCM.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "example/example_player/IPcmSink.h"
#include "playback/IMediaPlayer.h"

namespace playertest {

/// An in-process sink: after `start` its feed thread asks for 1024 frames
/// at a time (never asking the player to fill silence) and keeps what was
/// served. With `speed` > 0 it asks no faster than `speed` times the stream's
/// rate, like an audio clock; with 0 as fast as the player serves. While
/// paused or starved it waits on its condition variable.
class CaptureSink : public velmo::sink::IPcmSink {
public:
    static constexpr uint64_t kRequestFrames = 1024;

    explicit CaptureSink(double speed = 0) : speed_(speed) {}
    ~CaptureSink() override { close(); }

    int init(const char*) override { return 0; }
    int open(int sampleRate, int sampleType) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sampleType != kSampleS16LE) {
            return kUnsupportedSampleType;
        }
        rate_ = sampleRate;
        open_ = true;
        ++opens_;
        return 0;
    }
    int close() override {
        stop();
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
        return 0;
    }
    bool isOpen() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }
    int start() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_) {
            return 1;
        }
        startMarks_.push_back(pcm_.size());
        paused_ = false;
        cond_.notify_all();
        if (!thread_.joinable()) {
            quit_ = false;
            thread_ = std::thread([this] { feed(); });
        }
        return 0;
    }
    int stop() override {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
            paused_ = false;
            cond_.notify_all();
            thread = std::move(thread_);
        }
        if (thread.joinable()) {
            thread.join();
        }
        return 0;
    }
    int pause() override {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = true;
        return 0;
    }
    void setDelegate(Delegate* delegate) override {
        std::lock_guard<std::mutex> lock(mutex_);
        delegate_ = delegate;
    }

    /// Every served byte so far.
    std::vector<int16_t> samples() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pcm_;
    }
    /// Sample index at which each `start` found the recording.
    std::vector<size_t> startMarks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return startMarks_;
    }
    int opens() {
        std::lock_guard<std::mutex> lock(mutex_);
        return opens_;
    }
    int rate() {
        std::lock_guard<std::mutex> lock(mutex_);
        return rate_;
    }

private:
    void feed() {
        std::vector<uint8_t> buffer(kRequestFrames * 4);
        const auto begin = std::chrono::steady_clock::now();
        uint64_t asked = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cond_.wait(lock, [this] { return quit_ || !paused_; });
            if (quit_) {
                return;
            }
            if (speed_ > 0 && rate_ > 0) {
                // The audio clock: the next request is due when the frames
                // asked for so far have played.
                const auto due = begin + std::chrono::microseconds(
                                             static_cast<int64_t>(static_cast<double>(asked) * 1e6 / (rate_ * speed_)));
                if (cond_.wait_until(lock, due, [this] { return quit_ || paused_; })) {
                    continue;
                }
            }
            Delegate* delegate = delegate_;
            lock.unlock();
            const uint64_t served =
                delegate != nullptr ? delegate->onFramesRequested(buffer.data(), kRequestFrames, false) : 0;
            lock.lock();
            asked += kRequestFrames;
            const auto* data = reinterpret_cast<const int16_t*>(buffer.data());
            pcm_.insert(pcm_.end(), data, data + served * 2);
            if (served == 0 && speed_ <= 0) {
                // Starved: give the decoder a moment, as an audio server's
                // next cycle would.
                cond_.wait_for(lock, std::chrono::milliseconds(1), [this] { return quit_ || paused_; });
            }
        }
    }

    const double speed_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::thread thread_;
    Delegate* delegate_ = nullptr;
    std::vector<int16_t> pcm_;
    std::vector<size_t> startMarks_;
    int rate_ = 0;
    int opens_ = 0;
    bool open_ = false;
    bool paused_ = false;
    bool quit_ = false;
};

struct Event {
    std::string what;   // "state N", "progress", "format", "completed", "error", "next"
    int64_t value = 0;  // state number or position
    quarn::AudioFormat format;
    size_t samplesAtEvent = 0;
};

/// Records the player's reports; `sink` (optional) stamps each with how much
/// PCM had been served.
class Recorder : public quarn::IMediaPlayer::Delegate {
public:
    explicit Recorder(CaptureSink* sink = nullptr) : sink_(sink) {}

    void onStatusUpdated(const quarn::PlayerState& state, const quarn::MediaInfo&) override {
        add({"state", static_cast<int64_t>(state), {}, 0});
    }
    void onProgressUpdated(int64_t position, int64_t) override { add({"progress", position, {}, 0}); }
    void onAudioFormatUpdated(const quarn::AudioFormat& format) override { add({"format", 0, format, 0}); }
    void onPlaybackCompleted(bool) override { add({"completed", 0, {}, 0}); }
    void onPlayerError(const quarn::PlaybackError&) override { add({"error", 0, {}, 0}); }
    void onRequestNextMedia() override { add({"next", 0, {}, 0}); }

    std::vector<Event> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    size_t count(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<size_t>(
            std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.what == what; }));
    }
    /// Waits for an event matching `what` (and `test`) after the first `from`
    /// events; returns its index or -1.
    template <typename Test>
    int waitFor(const std::string& what, Test test, size_t from = 0,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex_);
        int found = -1;
        cond_.wait_for(lock, timeout, [&] {
            for (size_t i = from; i < events_.size(); ++i) {
                if (events_[i].what == what && test(events_[i])) {
                    found = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    int waitFor(const std::string& what, size_t from = 0,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return waitFor(
            what, [](const Event&) { return true; }, from, timeout);
    }
    int waitState(quarn::PlayerState state, size_t from = 0) {
        return waitFor(
            "state", [state](const Event& e) { return e.value == static_cast<int64_t>(state); }, from);
    }
    /// The states reported, in order.
    std::vector<int64_t> states() {
        std::vector<int64_t> out;
        for (const auto& e : events()) {
            if (e.what == "state") {
                out.push_back(e.value);
            }
        }
        return out;
    }

private:
    void add(Event event) {
        if (sink_ != nullptr && event.what == "completed") {
            event.samplesAtEvent = sink_->samples().size();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        cond_.notify_all();
    }

    CaptureSink* sink_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Event> events_;
};

/// Runs the ffmpeg tool quietly; true on success.
inline bool ffmpeg(const std::string& args) {
    return std::system(("ffmpeg -nostdin -hide_banner -v error -y " + args + " >/dev/null 2>&1").c_str()) == 0;
}

/// Frames of the first stream of `file` as ffmpeg decodes it to 16-bit
/// stereo; -1 on failure.
inline int64_t ffmpegFrames(const std::string& file, const std::string& scratch) {
    if (!ffmpeg("-i " + file + " -map 0:a:0 -ac 2 -f s16le " + scratch)) {
        return -1;
    }
    std::ifstream in(scratch, std::ios::binary | std::ios::ate);
    return static_cast<int64_t>(in.tellg()) / 4;
}

/// The left channel of interleaved stereo from `begin` (frames) on, at most
/// `frames` frames.
inline std::vector<int16_t> left(const std::vector<int16_t>& stereo, size_t begin = 0, size_t frames = SIZE_MAX) {
    std::vector<int16_t> out;
    for (size_t i = begin; i < stereo.size() / 2 && out.size() < frames; ++i) {
        out.push_back(stereo[2 * i]);
    }
    return out;
}

/// Frequency of a tone by its rising zero crossings.
inline double frequency(const std::vector<int16_t>& mono, int rate) {
    size_t first = 0;
    size_t last = 0;
    int crossings = 0;
    for (size_t i = 1; i < mono.size(); ++i) {
        if (mono[i - 1] < 0 && mono[i] >= 0) {
            if (crossings == 0) {
                first = i;
            }
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) {
        return 0;
    }
    return (crossings - 1) * static_cast<double>(rate) / static_cast<double>(last - first);
}

/// The longest run of near-silent samples between the first and the last
/// sounding sample.
inline size_t longestSilence(const std::vector<int16_t>& mono, int threshold = 200) {
    auto loud = [threshold](int16_t s) { return std::abs(static_cast<int>(s)) > threshold; };
    const auto first = std::find_if(mono.begin(), mono.end(), loud);
    const auto last = std::find_if(mono.rbegin(), mono.rend(), loud).base();
    size_t longest = 0;
    size_t run = 0;
    for (auto it = first; it < last; ++it) {
        run = loud(*it) ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    return longest;
}

}  // namespace playertest
