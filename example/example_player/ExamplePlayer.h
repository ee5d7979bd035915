// The daemon's media player.
//
// This build carries no decoder and no audio output: the player keeps the
// states of a real player (IDLE, PAUSED after `prepare`, BUFFERING after
// `play`, PAUSED after `pause`, IDLE after `stop`) and reports every prepared
// stream as failed. It warns once per process that there is no audio output.
//
// Threads: the operations may be called from any thread, one at a time (the
// playback engine serialises them). Reports caused by an operation are made
// synchronously on the caller's thread; the failure of a prepared stream and
// the end of a pause come from the player's task thread, which is started by
// the first `prepare` and ended by `deinit` or the destructor. `stop` and
// `removeDelegate` wait until a report in progress on the task thread has
// returned, so no report follows them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "playback/IMediaPlayer.h"

namespace quarn {

class ExamplePlayer : public IMediaPlayer {
public:
    /// The one process-wide player, created on the first call and destroyed
    /// at process exit; null only when it could not be allocated.
    static std::shared_ptr<ExamplePlayer> getInstance() noexcept;

    ExamplePlayer();
    /// Ends the task thread.
    ~ExamplePlayer() override;

    ExamplePlayer(const ExamplePlayer&) = delete;
    ExamplePlayer& operator=(const ExamplePlayer&) = delete;

    status_t init() override;
    status_t deinit() override;
    status_t setDelegate(Delegate* delegate) override;
    status_t removeDelegate() override;
    status_t prepare(const MediaInfo& media) override;
    status_t prepareNext(const MediaInfo& media) override;
    status_t play() override;
    status_t pause() override;
    status_t stop() override;
    status_t seekTo(uint64_t positionMs) override;
    status_t getPlayerState(PlayerState& state) override;
    status_t interrupt(bool on) override;

private:
    enum class Job { kOpenFailed, kPause };
    struct QueuedJob {
        Job job;
        uint64_t generation;  // the prepare it belongs to
    };

    void queueJob(Job job);
    void taskLoop() noexcept;
    void runJob(const QueuedJob& queued);
    /// Waits (with `lock` held on `mutex_`) until no report runs on the task.
    void waitForReport(std::unique_lock<std::mutex>& lock);
    void endTask();

    std::mutex mutex_;
    std::condition_variable cond_;
    Delegate* delegate_ = nullptr;
    PlayerState state_ = PlayerState::IDLE;
    MediaInfo media_;
    uint64_t pendingSeekMs_ = 0;
    uint64_t generation_ = 0;  // counts prepares and stops; older jobs are dropped
    std::deque<QueuedJob> jobs_;
    bool reporting_ = false;  // the task thread is in a delegate call
    bool quit_ = false;
    std::thread task_;
    std::thread::id taskId_;
};

}  // namespace quarn
