// The terminal controller: follows `streamd` through the controller library,
// shows session, track, player state and volume in ncurses windows, sends the
// commands bound to single keys and keeps the local ALSA mixer in step with
// the volume it shows.
//
// Threads:
//  - The UI thread (the one that constructs the object) runs the constructor,
//    `run`, `applyVolume`, every posted task and the destructor; it alone
//    touches the screen, the members and the mixer.
//  - The library calls the `Controller::Delegate` operations on its own
//    threads. Each of them only copies its arguments into a task for the UI
//    thread (see `UiTaskQueue`), except `onResourcesRequested`, which grants
//    the resources at once on the calling thread, and `onResourcesReleased`
//    and `onInterrupted`, which do nothing. After the destructor has
//    disconnected, no callback arrives any more.
//  - Reports that change nothing (a media of duration 0, a format of
//    sampling rate 0, a successful request result) are dropped on arrival.
//    Every other callback's task replaces the one of the same callback that
//    still waits, so that while the UI thread is held (the friendly-name
//    prompt waits for input, and the tasks with it) at most one task per
//    callback waits, and the screen ends as the last report left it.
//
// Reconnection: after `onDisconnected` or `onConnectionFailed` the key loop
// connects again once a second has passed since the callback; keys keep
// working meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "controller/Controller.h"
#include "speaker-console/Layout.h"
#include "speaker-console/UiTaskQueue.h"
#include "speaker-console/Window.h"

namespace velmo {
namespace spkControl {

class SpeakerControllerUi : public quarn::Controller::Delegate {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr const char* kSocketPath = "/tmp/quarn-controller";
    /// The least time between a lost or failed link and the next attempt.
    static constexpr std::chrono::milliseconds kReconnectDelay{1000};
    /// The key loop's pause when no key waits.
    static constexpr unsigned kIdleSleepMicros = 100000;

    /// Paints the screen, reads the mixer volume (its error goes to the
    /// status row), creates the shared controller on `kSocketPath` and starts
    /// connecting. Needs the terminal set up by `main`.
    SpeakerControllerUi();
    /// Disconnects, then takes the windows off the screen.
    ~SpeakerControllerUi() override;

    SpeakerControllerUi(const SpeakerControllerUi&) = delete;
    SpeakerControllerUi& operator=(const SpeakerControllerUi&) = delete;

    /// The key loop; returns 0 when q is pressed.
    int run();

    /// Sets the mixer to the volume (0.0 when muted), redraws the volume bar
    /// and sends volume and mute to the daemon. A mixer failure is printed on
    /// the status row and ends the steps: nothing is drawn or sent.
    void applyVolume();

    void onConnected() override;
    void onDisconnected(quarn::Reason reason) override;
    void onConnectionFailed(quarn::Reason reason) override;
    void onServiceStateChanged(quarn::ServiceState state) override;
    void onResourcesRequested() override;
    void onResourcesReleased() override;
    void onSessionStateChanged(quarn::SessionState state, const std::string& appId,
                               const std::string& appName) override;
    void onMediaChanged(const quarn::MediaInfo& media) override;
    void onAudioFormatUpdated(const quarn::AudioFormat& format) override;
    void onPlayerStatusChanged(quarn::PlaybackState state, uint64_t progress) override;
    void onPlaybackError(int32_t errorCode) override;
    void onVolumeChanged(double level, bool mute) override;
    void onShuffleChanged(bool shuffle) override;
    void onRepeatModeChanged(quarn::RepeatMode mode) override;
    void onInterrupted(bool interrupt_on) override;
    void onRequestResult(int32_t requestId, quarn::ResultCode code) override;

private:
    /// The kinds of the posted tasks: one per callback.
    enum TaskKind : UiTaskQueue::Kind {
        kConnectedTask,
        kDisconnectedTask,
        kConnectionFailedTask,
        kServiceStateTask,
        kSessionStateTask,
        kMediaTask,
        kAudioFormatTask,
        kPlayerStatusTask,
        kPlaybackErrorTask,
        kVolumeTask,
        kShuffleTask,
        kRepeatModeTask,
        kRequestResultTask,
    };

    /// Queues `task` for the UI thread in place of the waiting task of
    /// `kind`; a task that cannot be queued (no memory) is dropped.
    template <typename Task>
    void post(TaskKind kind, Task&& task) noexcept {
        try {
            tasks_.post(kind, std::forward<Task>(task));
        } catch (...) {
            // This one event is not shown.
        }
    }

    void handleKey(int key);
    void toggleHelp();
    void seekBy(int64_t offset);
    void changeVolumeBy(double step);
    void linkLost(const std::string& text, Clock::time_point when);
    void reconnectWhenDue();

    // Screen (Terminal windows).
    void computeLayout();
    void paintBackground();
    void drawStatus();
    /// Shows `label` at `column` of the key row and reads one line of at
    /// most 79 bytes after it; the erase character (or Backspace, or Left)
    /// takes the last character back, the kill character all of them. A
    /// resize lays the screen out anew and shows the prompt, with the text so
    /// far, on the new key row; reading goes on. Returns the text once the
    /// line ends ("" when the label leaves no room to read), or nothing when
    /// the terminal cannot be read. Tasks wait meanwhile.
    std::optional<std::string> promptLine(int column, const std::string& label);
    std::optional<std::string> readPromptText(int column, const std::string& label);
    void refreshAll();
    void relayout();

    quarn::MediaInfo media_;
    bool serviceStarted_ = false;
    quarn::PlaybackState playbackState_ = quarn::PlaybackState::IDLE;
    UiTaskQueue tasks_;
    std::shared_ptr<quarn::Controller> controller_;
    TrackInfoWindow trackWindow_;
    SessionInfoWindow sessionWindow_;
    VolumeWindow volumeWindow_;
    HelpWindow helpWindow_;
    bool helpShown_ = false;
    std::string statusText_;
    std::string serviceText_;
    std::string keyLine_;
    uint64_t progress_ = 0;
    Layout layout_;
    bool shuffle_ = false;
    quarn::RepeatMode repeatMode_ = quarn::RepeatMode::OFF;
    bool reconnectPending_ = false;
    Clock::time_point reconnectAt_;
};

}  // namespace spkControl
}  // namespace velmo
