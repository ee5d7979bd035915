// Test peer: a media player that records every call, returns scripted
// results and reports either synchronously from inside a call or from a
// thread of its own.
//
// Default reactions (switched off with `setAutoReports(false)`), made
// synchronously on the caller's thread like a real player: `prepare` reports
// PAUSED, `play` from PAUSED reports PLAYING, `pause` from PLAYING or
// BUFFERING reports PAUSED, `stop` reports IDLE with an empty record.
//
// `holdNext(op)` makes the next call of `op` block inside the player until
// `release()`: the caller (the engine, on the playback thread) is held there
// while the test queues further messages.
//
// Threads: the `IMediaPlayer` operations may come from any thread; the test
// thread uses the rest. `report` runs a function on the player's own thread
// and waits until it has returned.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "playback/IMediaPlayer.h"

namespace testsupport {

class ScriptedPlayer : public quarn::IMediaPlayer {
public:
    using Delegate = quarn::IMediaPlayer::Delegate;
    using Reaction = std::function<void(Delegate&)>;

    ScriptedPlayer() : thread_([this] { loop(); }) {}
    ~ScriptedPlayer() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
            released_ = true;
            cond_.notify_all();
        }
        thread_.join();
    }
    ScriptedPlayer(const ScriptedPlayer&) = delete;
    ScriptedPlayer& operator=(const ScriptedPlayer&) = delete;

    // ---- scripting (test thread) ----

    void setResult(const std::string& op, quarn::status_t result) {
        std::lock_guard<std::mutex> lock(mutex_);
        results_[op] = result;
    }
    /// Runs `reaction` synchronously inside every later call of `op`, after
    /// the default reaction.
    void onCall(const std::string& op, Reaction reaction) {
        std::lock_guard<std::mutex> lock(mutex_);
        reactions_[op] = std::move(reaction);
    }
    void setAutoReports(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto_ = on;
    }
    void holdNext(const std::string& op) {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = op;
        held_ = false;
        released_ = false;
    }
    /// Waits until a call is held.
    bool waitHeld(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, timeout, [this] { return held_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cond_.notify_all();
    }

    /// Runs `fn` with the delegate on the player's own thread and waits for
    /// it; does nothing without a delegate.
    void report(Reaction fn) {
        std::unique_lock<std::mutex> lock(mutex_);
        const uint64_t ticket = ++queued_;
        jobs_.push_back(std::move(fn));
        cond_.notify_all();
        cond_.wait(lock, [&] { return done_ >= ticket; });
    }

    /// The calls so far: "prepare <url>", "prepareNext <url>", "play",
    /// "pause", "stop", "seekTo <ms>", "interrupt <0|1>", "init", "deinit",
    /// "setDelegate", "removeDelegate". `getPlayerState` is not recorded.
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void clearCalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }
    bool waitCalls(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
    }
    bool hasDelegate() {
        std::lock_guard<std::mutex> lock(mutex_);
        return delegate_ != nullptr;
    }
    std::thread::id threadId() const { return thread_.get_id(); }

    // ---- IMediaPlayer ----

    quarn::status_t init() override { return call("init", "", nullptr); }
    quarn::status_t deinit() override { return call("deinit", "", nullptr); }
    quarn::status_t setDelegate(Delegate* delegate) override {
        std::lock_guard<std::mutex> lock(mutex_);
        delegate_ = delegate;
        calls_.push_back("setDelegate");
        cond_.notify_all();
        return quarn::status_t::kSuccess;
    }
    quarn::status_t removeDelegate() override {
        std::lock_guard<std::mutex> lock(mutex_);
        delegate_ = nullptr;
        calls_.push_back("removeDelegate");
        cond_.notify_all();
        return quarn::status_t::kSuccess;
    }
    quarn::status_t prepare(const quarn::MediaInfo& media) override {
        return call("prepare", media.url, [media](quarn::PlayerState& state) {
            state = quarn::PlayerState::PAUSED;
            return Report{true, state, media};
        });
    }
    quarn::status_t prepareNext(const quarn::MediaInfo& media) override {
        return call("prepareNext", media.url, nullptr);
    }
    quarn::status_t play() override {
        return call("play", "", [](quarn::PlayerState& state) {
            if (state != quarn::PlayerState::PAUSED) {
                return Report{};
            }
            state = quarn::PlayerState::PLAYING;
            return Report{true, state, {}};
        });
    }
    quarn::status_t pause() override {
        return call("pause", "", [](quarn::PlayerState& state) {
            if (state != quarn::PlayerState::PLAYING && state != quarn::PlayerState::BUFFERING) {
                return Report{};
            }
            state = quarn::PlayerState::PAUSED;
            return Report{true, state, {}};
        });
    }
    quarn::status_t stop() override {
        return call("stop", "", [](quarn::PlayerState& state) {
            state = quarn::PlayerState::IDLE;
            return Report{true, state, {}};
        });
    }
    quarn::status_t seekTo(uint64_t positionMs) override { return call("seekTo", std::to_string(positionMs), nullptr); }
    quarn::status_t getPlayerState(quarn::PlayerState& state) override {
        std::lock_guard<std::mutex> lock(mutex_);
        state = state_;
        return quarn::status_t::kSuccess;
    }
    quarn::status_t interrupt(bool on) override { return call("interrupt", on ? "1" : "0", nullptr); }

private:
    struct Report {
        bool any = false;
        quarn::PlayerState state = quarn::PlayerState::IDLE;
        quarn::MediaInfo media;
    };
    using DefaultReaction = std::function<Report(quarn::PlayerState&)>;

    quarn::status_t call(const std::string& op, const std::string& arg, const DefaultReaction& defaultReaction) {
        std::unique_lock<std::mutex> lock(mutex_);
        calls_.push_back(arg.empty() ? op : op + " " + arg);
        cond_.notify_all();
        if (hold_ == op) {
            hold_.clear();
            held_ = true;
            cond_.notify_all();
            cond_.wait(lock, [this] { return released_; });
        }
        Delegate* delegate = delegate_;
        Report report;
        if (auto_ && defaultReaction) {
            report = defaultReaction(state_);
        }
        Reaction extra;
        if (auto found = reactions_.find(op); found != reactions_.end()) {
            extra = found->second;
        }
        quarn::status_t status = quarn::status_t::kSuccess;
        if (auto found = results_.find(op); found != results_.end()) {
            status = found->second;
        }
        lock.unlock();
        if (report.any && delegate != nullptr) {
            delegate->onStatusUpdated(report.state, report.media);
        }
        if (extra && delegate != nullptr) {
            extra(*delegate);
        }
        return status;
    }

    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cond_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
            if (quit_) {
                return;
            }
            Reaction job = std::move(jobs_.front());
            jobs_.pop_front();
            Delegate* delegate = delegate_;
            lock.unlock();
            if (delegate != nullptr) {
                job(*delegate);
            }
            lock.lock();
            ++done_;
            cond_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    Delegate* delegate_ = nullptr;
    quarn::PlayerState state_ = quarn::PlayerState::IDLE;
    bool auto_ = true;
    std::map<std::string, quarn::status_t> results_;
    std::map<std::string, Reaction> reactions_;
    std::vector<std::string> calls_;
    std::string hold_;
    bool held_ = false;
    bool released_ = true;
    std::deque<Reaction> jobs_;
    uint64_t queued_ = 0;
    uint64_t done_ = 0;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace testsupport
