// The one implementation of `Controller`: turns each operation into one JSON
// command on the spkcon link, each notification into a `Controller::Delegate`
// call, and keeps a cache of what the daemon last reported for the getters.
//
// Threads (see Controller.h for the program's side):
//  - Requests and getters run on the callers' threads. The state mutex guards
//    the cache and the request counter; requests hold it from taking their id
//    until the text is queued (state mutex first, then the link's send
//    mutex; the link never takes the state mutex).
//  - `onReceivePacket` runs on the link's dispatcher thread; `onConnect` and
//    `onDisconnect` on its connection thread. No delegate callback is made
//    while the state mutex is held. The program may release the controller
//    inside a callback: each handler ends with its callback, except
//    `onDisconnect`, whose cache reset after it first checks `alive_`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "controller/Controller.h"
#include "controller/SpkconClient.h"
#include "util/json/Json.h"

namespace quarn {

class ControllerImpl : public Controller, public SpkconClient::Delegate {
public:
    /// `delegate` must not be null. It is not owned unless `owner` (which
    /// then owns it) is given; an owned delegate is released last, after the
    /// link has ended.
    ControllerImpl(const std::string& path, Controller::Delegate* delegate,
                   std::shared_ptr<Controller::Delegate> owner = nullptr);
    /// Without a prior `disconnect`: on a program thread the link is shut down
    /// and joined without callbacks; on one of the link's own threads (the
    /// program released the controller inside a callback) the link is
    /// abandoned and its threads end on their own.
    ~ControllerImpl() override;

    ControllerImpl(const ControllerImpl&) = delete;
    ControllerImpl& operator=(const ControllerImpl&) = delete;

    bool connect() override;
    bool disconnect() override;
    bool startService() override;
    bool startService(const ServiceConfig& config) override;
    bool stopService() override;
    int32_t grantResources() override;
    int32_t revokeResources() override;
    int32_t play() override;
    int32_t pause() override;
    int32_t previous() override;
    int32_t next() override;
    int32_t stop() override;
    int32_t seek(int32_t position) override;
    int32_t setVolumeMute(bool mute, double level) override;
    int32_t setShuffle(bool on) override;
    int32_t setRepeatMode(RepeatMode mode) override;
    std::string getAppName() override;
    MediaInfo getMediaInfo() override;
    PlaybackState getPlaybackState() override;
    std::pair<uint64_t, uint64_t> getProgress() override;
    int32_t changeFriendlyName(const std::string& name) override;
    void interrupt(bool on) override;
    void setLogLevel(int32_t level) override;

    // SpkconClient::Delegate
    void onConnect(Reason reason) override;
    void onReceivePacket(const std::string& payload) override;
    void onDisconnect(Reason reason) override;

private:
    /// Takes the next request id; state mutex held.
    int32_t nextRequestId();
    /// Takes an id, adds "command" and "requestId" to `message` and sends it;
    /// the id, or 0 when the link refused the text.
    int32_t sendRequest(const char* command, Json message = Json::object());
    /// Sends a service command when the cached service state is not
    /// `refusedIn`.
    bool sendServiceCommand(ServiceState refusedIn, const Json& message);

    void handleServiceState(const Json& packet);
    void handleVolumeMute(const Json& packet);
    void handleSessionState(const Json& packet);
    void handleMediaChanged(const Json& packet);
    void handleAudioFormat(const Json& packet);
    void handlePlayerStatus(const Json& packet);
    void handleRequestResult(const Json& packet);
    void handleRepeatMode(const Json& packet);
    void resetCache();

    const std::shared_ptr<Controller::Delegate> delegate_owner_;  // declared first: released last
    std::shared_ptr<SpkconClient> client_;
    Controller::Delegate* const delegate_;

    std::mutex state_mutex_;
    std::string app_id_;
    std::string app_name_;
    ServiceState service_state_ = ServiceState::STOPPED;
    SessionState session_state_ = SessionState::IDLE;
    PlaybackState playback_state_ = PlaybackState::IDLE;
    std::pair<uint64_t, uint64_t> progress_{0, 0};
    MediaInfo media_info_;
    int32_t request_counter_ = 0;

    const std::string path_;

    /// Cleared when destruction begins; shared with a running `onDisconnect`
    /// so that it can tell whether the object outlived its callback.
    const std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace quarn
