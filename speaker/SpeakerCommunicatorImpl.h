// The one implementation of the "speaker" service.
//
// Threads:
//  - Every handler of `handleMessage` runs on the service's message thread and
//    is the only writer of volume, mute, session state and the pending
//    resource request.
//  - `onOpen`, `onClose` and `onReceivePacket` run on the socket server's
//    control thread: `onReceivePacket` parses and posts to the message
//    thread; `onOpen` sends the kept repeat mode and shuffle flag (shared with
//    the message thread under `mode_mutex_`) and, when it replaces a
//    connected controller, posts an event; `onClose` logs and posts an event.
//  - `start` and `finish` are serialised by the life-cycle mutex and are not
//    called from the message thread. The socket server listens before the
//    message thread runs; packets that arrive earlier wait in the queue.
//
// A resource request is left to the controller connection it was sent to.
// When that connection goes away (closes, or is replaced by a newer one)
// before it answers, the request is granted as if no controller had been
// connected; a request that reached the newcomer is answered by it alone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "speaker/SpeakerCommunicator.h"
#include "util/spkcon/SpkconServer.h"

namespace quarn {

class SpeakerCommunicatorImpl : public SpeakerCommunicator,
                                public SpkconServer::Delegate,
                                public std::enable_shared_from_this<SpeakerCommunicatorImpl> {
public:
    static constexpr double kVolumeLevelMin = 0.0;
    static constexpr double kVolumeLevelMax = 1.0;
    static constexpr double kDefaultVolumeLevel = 0.2;

    SpeakerCommunicatorImpl();
    ~SpeakerCommunicatorImpl() override;

    void handleMessage(uint32_t id, const Json& data) override;
    /// Keeps a weak reference to `activator` and starts. False, without a log,
    /// for an empty activator.
    bool start(std::shared_ptr<IServiceManager> activator) override;
    /// Opens the socket server, then starts the message thread. A second call
    /// while running does nothing.
    void start() override;
    /// Stops the message thread, then the socket server.
    void finish() override;
    /// "state" (or empty): connection, volume and mute; "config": the socket path.
    std::string dump(const std::string& target) override;

    const Config& getConfig() const override;
    void setConfig(const Config& config) override;

    // SpkconServer::Delegate, on the server's control thread.
    void onOpen() override;
    void onClose(uint32_t reason) override;
    void onReceivePacket(const std::string& payload) override;

private:
    void procSetVolume(const Json& data);
    void procSetMute(const Json& data);
    void procRequestResources(const Json& data);
    void procReleaseResources(const Json& data);
    void procForwardToController(const Json& data);
    void procQueueModeChanged(const Json& data);
    void procRequestFromController(const Json& data);
    void procBroadcast(const Json& data);
    void procSessionState(const Json& data);
    void procDeviceStatusRequest(const Json& data);
    void procControllerGone(const Json& data);

    void handleCmdCommon(const std::string& command, const Json& packet);
    void handleCmdSetVolumeMute(const Json& packet);
    void handleCmdStartService(const Json& packet);
    void handleCmdStopService(const Json& packet);

    void notifyDeviceStatus(int64_t exceptionSocket);
    void sendRequestResult(int64_t requestId, int resultCode);
    void sendVolumeMute(bool mute, double level);
    void sendRepeatMode(const std::string& mode);
    void sendShuffle(bool shuffle);
    void sendServiceState(int state);
    void grantResourcesWithoutController();
    /// Queues `value` for the controller; `sent_to` as `SpkconServer::sendPacket`.
    bool sendToController(const Json& value, uint64_t* sent_to = nullptr);
    /// Sends `value` when a controller is connected; false otherwise.
    bool sendIfConnected(const Json& value, uint64_t* sent_to = nullptr);
    bool isConnected() const;
    std::shared_ptr<SpkconServer> server() const;

    std::mutex life_mutex_;

    mutable std::mutex server_mutex_;
    std::shared_ptr<SpkconServer> server_;

    mutable std::mutex activator_mutex_;
    std::weak_ptr<IServiceManager> activator_;

    Config config_;

    // Message thread only.
    double volume_level_ = kDefaultVolumeLevel;
    bool mute_ = false;
    int32_t session_state_ = 0;
    // The connection (`SpkconServer::connectionId`) that a resource request
    // was forwarded to and that has not answered; 0 when none.
    uint64_t resources_pending_ = 0;

    // Control thread only: the connected controller's connection (onOpen
    // until onClose); 0 when none.
    uint64_t controller_connection_ = 0;

    // Shared with onOpen.
    std::mutex mode_mutex_;
    std::string repeat_mode_ = "OFF";
    bool shuffle_ = false;
};

}  // namespace quarn
