// Test peer: a playback engine's delegate that records every report as one
// line of text (and the records of the preparations), and can hold
// `onPrepared` to keep a delivering thread inside it.
//
// Threads: the reports come from any thread; the test thread uses the rest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "playback/PlaybackControllerImpl.h"
#include "playback/PlaybackEngineGeneric.h"

namespace testsupport {

// Casts the state to int32_t and passes it to the controller's own string conversion, so "status"
// lines use that conversion's names.
inline std::string stateText(quarn::PlayerState state) {
    return quarn::PlaybackControllerImpl::convertPlayerStateToString(static_cast<int32_t>(state));
}

/// Records every report as one line of text.
class RecordingDelegate : public quarn::PlaybackEngineGeneric::Delegate {
public:
    // With a hold set, marks inPrepared_, wakes waitInPrepared and blocks this delivering thread
    // until releasePrepared; the media and the "prepared" line are recorded only after the
    // release.
    void onPrepared(uint32_t seq, const quarn::MediaInfo& media) override {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (holdPrepared_) {
                inPrepared_ = true;
                cond_.notify_all();
                // The wait gives up mutex_ while blocked, so other reports and the test thread's
                // calls still go through during the hold.
                cond_.wait(lock, [this] { return !holdPrepared_; });
            }
        }
        {
            // This is a separate lock scope because add locks mutex_ itself, and std::mutex cannot
            // be locked twice by one thread.
            std::lock_guard<std::mutex> lock(mutex_);
            media_.push_back(media);
        }
        add("prepared " + std::to_string(seq) + " " + media.url);
    }
    void onStatusUpdated(const quarn::PlayerState& state, const quarn::MediaInfo& /*media*/) override {
        add("status " + stateText(state));
    }
    void onProgressUpdated(int64_t position, int64_t duration) override {
        add("progress " + std::to_string(position) + " " + std::to_string(duration));
    }
    void onAudioFormatUpdated(const quarn::AudioFormat& format) override {
        add("format " + std::to_string(format.audioSamplingRate));
    }
    void onPlaybackCompleted(uint32_t seq, bool nextStarted) override {
        add("completed " + std::to_string(seq) + " " + (nextStarted ? "1" : "0"));
    }
    // Appends the response body bytes as text, whereas nextServerError records only the status.
    void onContentServerError(uint32_t seq, bool skip, const quarn::HttpResponse& response) override {
        add("serverError " + std::to_string(seq) + " " + (skip ? "1" : "0") + " " + std::to_string(response.status) +
            " " + std::string(response.body.begin(), response.body.end()));
    }
    void onNextContentServerError(uint32_t seq, bool skip, const quarn::HttpResponse& response) override {
        add("nextServerError " + std::to_string(seq) + " " + (skip ? "1" : "0") + " " +
            std::to_string(response.status));
    }
    void onPlaybackError(uint32_t seq, const quarn::PlaybackError& error) override {
        add("playbackError " + std::to_string(seq) + " " + std::to_string(error.status) + " " +
            std::to_string(error.httpCode));
    }
    void onRequestNextMedia(uint32_t seq) override { add("requestNext " + std::to_string(seq)); }
    void onPreparedNext(uint32_t seq, const quarn::MediaInfo& media) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            media_.push_back(media);
        }
        add("preparedNext " + std::to_string(seq) + " " + media.url);
    }

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    /// The records of `onPrepared` and `onPreparedNext`, in order.
    std::vector<quarn::MediaInfo> media() {
        std::lock_guard<std::mutex> lock(mutex_);
        return media_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
        media_.clear();
    }
    // Waits up to 10 s for a line exactly equal to event and returns false on timeout. A line
    // recorded before the call also counts unless clear() removed it.
    bool waitFor(const std::string& event) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const auto& e : events_) {
                if (e == event) {
                    return true;
                }
            }
            return false;
        });
    }
    // Must be set before the onPrepared it should catch; every later onPrepared blocks until
    // releasePrepared.
    void holdPrepared() {
        std::lock_guard<std::mutex> lock(mutex_);
        holdPrepared_ = true;
    }
    // Returns true once a held onPrepared has reached its wait, or false after 10 s.
    bool waitInPrepared() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(10), [this] { return inPrepared_; });
    }
    void releasePrepared() {
        std::lock_guard<std::mutex> lock(mutex_);
        holdPrepared_ = false;
        cond_.notify_all();
    }

private:
    // Notifies cond_ so waitFor re-checks. The same condition variable serves the hold and release
    // waits, hence notify_all.
    void add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        cond_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::string> events_;
    std::vector<quarn::MediaInfo> media_;
    // Set by holdPrepared, cleared by releasePrepared; read by onPrepared under mutex_.
    bool holdPrepared_ = false;
    // Set by a held onPrepared and read by waitInPrepared.
    bool inPrepared_ = false;
};

}  // namespace testsupport
