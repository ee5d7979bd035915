#include "example/example_player/ExamplePlayer.h"

#include <atomic>
#include <exception>
#include <system_error>
#include <utility>

#include "framework/log/Log.h"

namespace quarn {

namespace {

void warnNoAudioOnce() {
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
        QLOG_WARN("ExamplePlayer: this build has no audio output; every stream ends in a player error");
    }
}

}  // namespace

std::shared_ptr<ExamplePlayer> ExamplePlayer::getInstance() noexcept {
    static const std::shared_ptr<ExamplePlayer> instance = []() noexcept -> std::shared_ptr<ExamplePlayer> {
        try {
            return std::make_shared<ExamplePlayer>();
        } catch (...) {
            return nullptr;
        }
    }();
    return instance;
}

ExamplePlayer::ExamplePlayer() = default;

ExamplePlayer::~ExamplePlayer() {
    endTask();
}

status_t ExamplePlayer::init() {
    return status_t::kSuccess;
}

status_t ExamplePlayer::deinit() {
    stop();
    endTask();
    return status_t::kSuccess;
}

status_t ExamplePlayer::setDelegate(Delegate* delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = delegate;
    return status_t::kSuccess;
}

status_t ExamplePlayer::removeDelegate() {
    std::unique_lock<std::mutex> lock(mutex_);
    delegate_ = nullptr;
    waitForReport(lock);
    return status_t::kSuccess;
}

status_t ExamplePlayer::prepare(const MediaInfo& media) {
    warnNoAudioOnce();
    Delegate* delegate = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++generation_;
        jobs_.clear();
        media_ = media;
        state_ = PlayerState::PAUSED;
        pendingSeekMs_ = 0;
        delegate = delegate_;
    }
    if (delegate != nullptr) {
        delegate->onStatusUpdated(PlayerState::PAUSED, media);
    }
    try {
        queueJob(Job::kOpenFailed);
    } catch (const std::system_error& e) {
        // No task thread: the failure is reported here instead.
        QLOG_ERROR("ExamplePlayer: no task thread: {}", e.what());
        if (delegate != nullptr) {
            delegate->onPlayerError(PlaybackError());
        }
    }
    return status_t::kSuccess;
}

status_t ExamplePlayer::prepareNext(const MediaInfo& /*media*/) {
    return status_t::kSuccess;
}

status_t ExamplePlayer::play() {
    Delegate* delegate = nullptr;
    MediaInfo media;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == PlayerState::IDLE) {
            return status_t::kInvalidState;
        }
        if (state_ != PlayerState::PAUSED) {
            return status_t::kSuccess;
        }
        state_ = PlayerState::BUFFERING;
        delegate = delegate_;
        media = media_;
    }
    if (delegate != nullptr) {
        delegate->onStatusUpdated(PlayerState::BUFFERING, media);
    }
    return status_t::kSuccess;
}

status_t ExamplePlayer::pause() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == PlayerState::IDLE) {
            return status_t::kInvalidState;
        }
        if (state_ == PlayerState::PAUSED) {
            return status_t::kSuccess;
        }
    }
    try {
        queueJob(Job::kPause);
    } catch (const std::system_error& e) {
        QLOG_ERROR("ExamplePlayer: no task thread: {}", e.what());
        return status_t::kError;
    }
    return status_t::kSuccess;
}

status_t ExamplePlayer::stop() {
    Delegate* delegate = nullptr;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++generation_;
        jobs_.clear();
        waitForReport(lock);
        state_ = PlayerState::IDLE;
        media_ = MediaInfo();
        pendingSeekMs_ = 0;
        delegate = delegate_;
    }
    if (delegate != nullptr) {
        delegate->onStatusUpdated(PlayerState::IDLE, MediaInfo());
    }
    return status_t::kSuccess;
}

status_t ExamplePlayer::seekTo(uint64_t positionMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    pendingSeekMs_ = positionMs;
    return status_t::kSuccess;
}

status_t ExamplePlayer::getPlayerState(PlayerState& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state = state_;
    return status_t::kSuccess;
}

status_t ExamplePlayer::interrupt(bool /*on*/) {
    return status_t::kError;
}

void ExamplePlayer::queueJob(Job job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(QueuedJob{job, generation_});
    if (!task_.joinable()) {
        quit_ = false;
        task_ = std::thread([this] { taskLoop(); });
        taskId_ = task_.get_id();
    }
    cond_.notify_all();
}

void ExamplePlayer::waitForReport(std::unique_lock<std::mutex>& lock) {
    if (std::this_thread::get_id() == taskId_) {
        return;  // called from a report: it is this very report
    }
    cond_.wait(lock, [this] { return !reporting_; });
}

void ExamplePlayer::taskLoop() noexcept {
    try {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cond_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
            if (quit_) {
                return;
            }
            const QueuedJob queued = jobs_.front();
            jobs_.pop_front();
            if (queued.generation != generation_ || delegate_ == nullptr) {
                continue;
            }
            Delegate* delegate = delegate_;
            MediaInfo media;
            if (queued.job == Job::kPause) {
                if (state_ != PlayerState::PLAYING && state_ != PlayerState::BUFFERING) {
                    continue;
                }
                state_ = PlayerState::PAUSED;
                media = media_;
            }
            reporting_ = true;
            lock.unlock();
            try {
                if (queued.job == Job::kPause) {
                    delegate->onStatusUpdated(PlayerState::PAUSED, media);
                } else {
                    delegate->onPlayerError(PlaybackError());
                }
            } catch (const std::exception& e) {
                QLOG_ERROR("ExamplePlayer: report failed: {}", e.what());
            }
            lock.lock();
            reporting_ = false;
            cond_.notify_all();
        }
    } catch (const std::exception& e) {
        QLOG_ERROR("ExamplePlayer: task failed: {}", e.what());
    } catch (...) {
        QLOG_ERROR("ExamplePlayer: task failed");
    }
}

void ExamplePlayer::endTask() {
    std::thread task;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::this_thread::get_id() == taskId_) {
            return;  // never join the task from itself
        }
        quit_ = true;
        jobs_.clear();
        task = std::move(task_);
        taskId_ = std::thread::id();
        cond_.notify_all();
    }
    if (task.joinable()) {
        task.join();
    }
}

}  // namespace quarn
