// The one implementation of the "playback" service.
//
// Threads:
//  - Every handler of `handleMessage` runs on the service's message thread;
//    it alone changes the media, the engine and the content-server record.
//  - The `PlaybackEngineGeneric::Delegate` operations run on the engine's
//    and the player's threads (and on the message thread from engine calls).
//    They read and write only atomics (`state_`, `playstate_`,
//    `player_state_`, `position_`, `duration_`, `media_seqno_`,
//    `reloaded_`), send messages and post to the message thread; reports
//    that change the state machine come back as posted messages whose
//    handlers check state and media sequence number again.
//  - The player-status notification is built and sent under `status_mutex_`,
//    so packets from several threads go out one after another, each showing
//    one reading of the state.
//  - `start` and `finish` are serialised by the life-cycle mutex and are not
//    called from the message thread; `finish` touches the engine only after
//    the message thread has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "playback/PlaybackController.h"

namespace quarn {

class PlaybackControllerImpl : public PlaybackController,
                               public PlaybackEngineGeneric::Delegate,
                               public std::enable_shared_from_this<PlaybackControllerImpl> {
public:
    /// The playback states (`state_`).
    enum class State : int32_t {
        NO_ENGINE = 0,  ///< no session, no engine
        IDLE = 1,       ///< engine connected, no media
        PREPARING = 2,  ///< media handed to the engine, not yet prepared
        STARTED = 3,    ///< prepared; playing or paused
        COMPLETED = 4,  ///< the last media has ended
        STOPPED = 5,    ///< stopped by command or after an error
    };

    /// Result and error codes sent to the apps and the controller.
    static constexpr int kResultSuccess = 0;
    static constexpr int kResultIllegalState = 1002;
    static constexpr int kErrorStreamFailed = 1011;
    static constexpr int kErrorContentServer = 1012;
    static constexpr int kErrorMediaFailed = 1301;

    /// Plays through `ExamplePlayer::getInstance()`.
    PlaybackControllerImpl();
    /// Plays through `player` (tests give a scripted one).
    explicit PlaybackControllerImpl(std::shared_ptr<IMediaPlayer> player);
    /// Disconnects an engine left connected by a missing `finish`.
    ~PlaybackControllerImpl() override;

    using Service::start;
    void handleMessage(uint32_t id, const Json& data) override;
    /// Logs the configuration, initialises the player, starts the thread.
    void start() override;
    /// Ends the thread, then resets and disconnects the engine and
    /// de-initialises the player.
    void finish() override;
    /// "" or "state", "server" (secrets shown as "***"), "config".
    std::string dump(const std::string& target) override;
    /// "servererr" and "playbackerr" go to the active engine.
    std::string debug(const std::string& target, const std::vector<std::string>& params) override;

    const Config& getConfig() const override;
    void setConfig(const Config& config) override;
    void registerEngine(const std::string& name, std::shared_ptr<PlaybackEngineGeneric> engine) override;

    // PlaybackEngineGeneric::Delegate, on the engine's and player's threads.
    void onPrepared(uint32_t mediaSeqNo, const MediaInfo& media) override;
    void onStatusUpdated(const PlayerState& state, const MediaInfo& media) override;
    void onProgressUpdated(int64_t position, int64_t duration) override;
    void onAudioFormatUpdated(const AudioFormat& format) override;
    void onPlaybackCompleted(uint32_t mediaSeqNo, bool nextStarted) override;
    void onContentServerError(uint32_t mediaSeqNo, bool skip, const HttpResponse& response) override;
    void onNextContentServerError(uint32_t mediaSeqNo, bool skip, const HttpResponse& response) override;
    void onPlaybackError(uint32_t mediaSeqNo, const PlaybackError& error) override;
    void onRequestNextMedia(uint32_t mediaSeqNo) override;
    void onPreparedNext(uint32_t mediaSeqNo, const MediaInfo& media) override;

    /// "errorCode" of a player error of class `status`.
    static int convertTrackStatus(int32_t status);
    /// "IDLE", "PLAYING", "PAUSED", "BUFFERING", else "INVALID" (logged).
    static std::string convertPlayerStateToString(int32_t state);

private:
    // Handlers (message thread).
    void procPlay(const Json& data);
    void procPause(const Json& data);
    void procStop(const Json& data);
    void procSeek(const Json& data);
    void procReset();
    void procSetServerInfo(const Json& data);
    void procSetMedia(const Json& data, bool reload);
    void procSetNextMedia(const Json& data);
    void procCancelNextMedia();
    void procInterruptSpeaker(const Json& data);
    void procNotifyPrepared(const Json& data);
    void procNotifyPreparedNext(const Json& data);
    void procNotifyMpCompleted(const Json& data);
    void procNotifyMpRequestNextMedia(const Json& data);
    void procReloadMedia(const Json& data);
    void procNotifySessionState(const Json& data);
    void procDeviceStatusRequest();

    /// True when the message names the current media in state `expected`;
    /// otherwise logs the stale-message warning.
    bool isCurrent(const Json& data, State expected) const;
    /// True when an engine report names the current media; otherwise logs
    /// "old notify".
    bool isCurrentReport(uint32_t mediaSeqNo) const;
    void updateState(State state);
    void updatePlayState(int32_t playState);
    bool updateMedia(Json& media, const char* key, const std::string& value);
    /// Empties the content-server record but for the session's credential.
    void clearServerInfo();

    // Senders (any thread).
    void appNotifyMediaChanged(const Json& media);
    void appNotifyPlayerStatusChanged();
    void appNotifyRequestResult(const Json& request, int resultCode);
    void appNotifyPlaybackError(const PlaybackError& error);
    void appNotifyContentServerError(const HttpResponse& response);
    void appNotifyAudioFormat(const AudioFormat& format);
    void sendToApps(Json&& packet);

    std::string dumpState() const;
    std::string dumpServer() const;

    std::mutex life_mutex_;
    Config config_;
    std::atomic<int32_t> state_{static_cast<int32_t>(State::NO_ENGINE)};
    std::atomic<int32_t> playstate_{0};  ///< 0 nothing asked, PLAYING play asked, PAUSED pause asked
    std::atomic<uint32_t> media_seqno_{0};
    Json media_info_;
    Json next_media_info_;
    int64_t pending_seek_request_ = 0;
    const std::shared_ptr<IMediaPlayer> player_;
    std::atomic<int32_t> player_state_{static_cast<int32_t>(PlayerState::IDLE)};
    std::atomic<int64_t> position_{0};
    std::atomic<int64_t> duration_{0};
    /// The current media has been reloaded after a refused stream and has
    /// not reported PLAYING since; a further refusal stops it.
    std::atomic<bool> reloaded_{false};
    std::mutex status_mutex_;
    std::unordered_map<std::string, std::shared_ptr<PlaybackEngineGeneric>> engines_;
    const std::shared_ptr<PlaybackEngineGeneric> default_engine_;
    std::shared_ptr<PlaybackEngineGeneric> active_engine_;
    bool has_server_info_ = false;
    ContentServerInfo content_server_info_;
};

}  // namespace quarn
