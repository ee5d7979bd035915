/*
 * Runs the speaker service: it owns an SpkconServer for the controller socket and turns each
 * controller packet into a message to itself, which handleMessage dispatches by id along with the
 * messages from other services. Volume and mute commands and the start and stop of services are
 * handled here. Every other controller command goes through a fixed route table to the service
 * that owns it, with socket id 0. Values from apps and services update volume, mute, session state
 * and queue modes, and are relayed through sendIfConnected. A resource request sent to a
 * controller is remembered by connection id.
 */
#include "speaker/SpeakerCommunicatorImpl.h"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "framework/log/Log.h"
#include "mdns/MdnsMessages.h"
#include "playback/PlaybackMessages.h"
#include "queue/QueueMessages.h"
#include "session/SessionMessages.h"
#include "speaker/SpeakerMessages.h"
#include "util/spkcon/SpkconMessages.h"

namespace quarn {

namespace {

namespace link = spkcon;

// Names of the services that controller commands and notifications are sent to.
constexpr const char* kServiceSession = "session";
constexpr const char* kServiceQueue = "queue";
constexpr const char* kServicePlayback = "playback";
constexpr const char* kServiceMdns = "mdns";
constexpr const char* kServiceClientComm = "clientcomm";

constexpr const char* kJsonSocketId = "socketId";
constexpr const char* kJsonPacket = "packet";
constexpr const char* kJsonExceptionSocket = "exception_socket";
constexpr const char* kJsonShuffled = "shuffled";
constexpr const char* kJsonConnection = "connection";

// Socket id put on commands that come from the controller. In notifyDeviceStatus, 0 means no
// socket is left out.
constexpr int64_t kControllerSocketId = 0;
// Apps are told of device status changes only while session_state_ holds this value.
constexpr int32_t kSessionStateCasting = 2;
// Values carried by the service-state notification sent after start and stop commands.
constexpr int kServiceStateStopped = 0;
constexpr int kServiceStateStarted = 1;

struct Route {
    const char* service;
    uint32_t id;
};

// Where each routed controller command goes. Built on first use, read only.
const std::map<std::string, Route>& controllerCommandTable() {
    // A function-local static, so it is built once, on the first lookup. The device-status command
    // goes to clientcomm as a send-packet message, so a controller's status packet reaches the
    // apps.
    static const std::map<std::string, Route> table = {
        {link::kCmdGrantResources, {kServiceSession, kMsgSessionGrantResources}},
        {link::kCmdRevokeResources, {kServiceSession, kMsgSessionRevokeResources}},
        {link::kCmdPrevious, {kServiceQueue, kMsgQueuePrevious}},
        {link::kCmdNext, {kServiceQueue, kMsgQueueNext}},
        {link::kCmdSetRepeatMode, {kServiceQueue, kMsgQueueSetRepeatMode}},
        {link::kCmdSetShuffle, {kServiceQueue, kMsgQueueSetShuffle}},
        {link::kCmdPlay, {kServicePlayback, kMsgPlaybackPlay}},
        {link::kCmdPause, {kServicePlayback, kMsgPlaybackPause}},
        {link::kCmdStop, {kServicePlayback, kMsgPlaybackStop}},
        {link::kCmdSeek, {kServicePlayback, kMsgPlaybackSeek}},
        {link::kCmdInterrupt, {kServicePlayback, kMsgPlaybackInterrupt}},
        {link::kCmdChangeFriendlyName, {kServiceMdns, kMsgMdnsChangeFriendlyName}},
        {link::kCmdNotifyDeviceStatusChanged, {kServiceClientComm, kMsgCommonSendPacket}},
    };
    return table;
}

bool levelInRange(double level) noexcept {
    // Inclusive on both ends; a NaN fails both comparisons and counts as out of range.
    return level >= SpeakerCommunicatorImpl::kVolumeLevelMin && level <= SpeakerCommunicatorImpl::kVolumeLevelMax;
}

}  // namespace

// Holding only a weak_ptr lets the instance die when its last owner releases it. The mutex keeps
// two first callers from creating two instances.
std::shared_ptr<SpeakerCommunicator> SpeakerCommunicator::getInstance() {
    static std::mutex mutex;
    static std::weak_ptr<SpeakerCommunicator> instance;
    std::lock_guard<std::mutex> lock(mutex);
    auto current = instance.lock();
    if (!current) {
        current = std::make_shared<SpeakerCommunicatorImpl>();
        instance = current;
    }
    return current;
}

SpeakerCommunicatorImpl::SpeakerCommunicatorImpl() = default;

SpeakerCommunicatorImpl::~SpeakerCommunicatorImpl() = default;

const SpeakerCommunicator::Config& SpeakerCommunicatorImpl::getConfig() const {
    return config_;
}

void SpeakerCommunicatorImpl::setConfig(const Config& config) {
    config_ = config;
}

std::shared_ptr<SpkconServer> SpeakerCommunicatorImpl::server() const {
    std::lock_guard<std::mutex> lock(server_mutex_);
    return server_;
}

bool SpeakerCommunicatorImpl::isConnected() const {
    auto current = server();
    return current && current->isConnected();
}

bool SpeakerCommunicatorImpl::start(std::shared_ptr<IServiceManager> activator) {
    // A null manager starts nothing and reports false.
    if (!activator) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(activator_mutex_);
        // handleCmdStartService and handleCmdStopService lock this later; if it has expired they
        // start or stop nothing.
        activator_ = activator;
    }
    start();
    return true;
}

void SpeakerCommunicatorImpl::start() {
    std::lock_guard<std::mutex> lock(life_mutex_);
    // A second start while running does nothing; life_mutex_ orders it against finish.
    if (isStarted()) {
        return;
    }
    QLOG_DEBUG("## SpeakerCommunicator Config ##");
    QLOG_DEBUG(" controller-unix-socket-path : \"{}\"", config_.ctrlUnixSocketPath);

    // The message thread is not running: its state may be set here.
    resources_pending_ = 0;

    // Each start builds a new server. The delegate is held weakly, so the server does not keep
    // this service alive.
    auto fresh = std::make_shared<SpkconServer>();
    fresh->setDelegate(std::weak_ptr<SpkconServer::Delegate>(weak_from_this()));
    {
        std::lock_guard<std::mutex> server_lock(server_mutex_);
        // Published before the socket starts, because onOpen reads server() for the connection id.
        server_ = fresh;
    }
    if (!fresh->start(config_.ctrlUnixSocketPath)) {
        QLOG_ASSERT("start", "ret");
    }
    try {
        Service::start();
    } catch (...) {
        // No message thread: close the link again rather than leave a
        // controller connected to a service that never answers.
        fresh->stop();
        {
            std::lock_guard<std::mutex> server_lock(server_mutex_);
            server_.reset();
        }
        throw;
    }
}

void SpeakerCommunicatorImpl::finish() {
    std::lock_guard<std::mutex> lock(life_mutex_);
    // server_ is not cleared here; the next start replaces it.
    Service::finish();
    if (auto current = server()) {
        if (!current->stop()) {
            QLOG_ASSERT("finish", "ret");
        }
    }
}

std::string SpeakerCommunicatorImpl::dump(const std::string& target) {
    // An empty target gives the same state report as "state"; an unknown target gives an empty
    // string.
    if (target.empty() || target == "state") {
        return fmt::format("connect_state     : {}\nvolume-level      : {:f}\nvolume-mute       : {:d}",
                           isConnected() ? "CONNECTED" : "DISCONNECTED", volume_level_, mute_ ? 1 : 0);
    }
    if (target == "config") {
        return "ctrlUnixSocketPath: " + config_.ctrlUnixSocketPath;
    }
    return std::string();
}

// Ids not listed are ignored.
void SpeakerCommunicatorImpl::handleMessage(uint32_t id, const Json& data) {
    switch (id) {
        case kMsgSpeakerSetVolume:
            procSetVolume(data);
            break;
        case kMsgSpeakerSetMute:
            procSetMute(data);
            break;
        case kMsgSpeakerRequestResources:
            procRequestResources(data);
            break;
        case kMsgSpeakerReleaseResources:
            procReleaseResources(data);
            break;
        case kMsgSpeakerNotifyAudioFormat:
            procForwardToController(data);
            break;
        case kMsgSpeakerQueueModeChanged:
            procQueueModeChanged(data);
            break;
        case kMsgSpeakerRequestFromController:
            procRequestFromController(data);
            break;
        case kMsgSpeakerControllerReplaced:
        // A replaced controller and a closed one are treated alike: both may have left a resource
        // request unanswered.
        case kMsgSpeakerControllerClosed:
            procControllerGone(data);
            break;
        case kMsgCommonSendPacket:
            procBroadcast(data);
            break;
        case kMsgCommonNotifySessionState:
            procSessionState(data);
            break;
        case kMsgCommonRequestStatusNotification:
            procDeviceStatusRequest(data);
            break;
        default:
            break;
    }
}

// ---- from the controller ---------------------------------------------------

void SpeakerCommunicatorImpl::onReceivePacket(const std::string& payload) {
    QLOG_DEBUG("[onReceivePakcet] packet:{}", payload);
    Json packet;
    std::string parse_err;
    if (!json::parse(payload, packet, &parse_err)) {
        QLOG_ASSERT("onReceivePacket", "parse_err.empty() == true");
    }
    // Not handled here: the packet waits its turn in handleMessage, in order with the other
    // services' messages.
    postToSelf(kMsgSpeakerRequestFromController, std::move(packet));
}

void SpeakerCommunicatorImpl::onOpen() {
    QLOG_INFO("[onOpen] Connected.");
    {
        // Under the lock, so that a mode change on the message thread cannot
        // slip an older value in after the newer one.
        std::lock_guard<std::mutex> lock(mode_mutex_);
        // A newly connected controller gets the current modes at once.
        sendRepeatMode(repeat_mode_);
        sendShuffle(shuffle_);
    }
    // A request left with a replaced controller must not wait for ever.
    auto current = server();
    // Stores the new connection id and returns the old one. A non-zero old id means a controller
    // was replaced without onClose: if 5 is connected and 7 opens, 5 is reported.
    const uint64_t replaced = std::exchange(controller_connection_, current ? current->connectionId() : 0);
    if (replaced != 0) {
        postToSelf(kMsgSpeakerControllerReplaced, Json{{kJsonConnection, replaced}});
    }
}

void SpeakerCommunicatorImpl::onClose(uint32_t reason) {
    QLOG_INFO("[onClose] Disconnected. reason:{}", reason);
    const uint64_t closed = std::exchange(controller_connection_, 0);
    // Only a plain disconnect reports the closed connection; other reasons just clear the id.
    if (reason == static_cast<uint32_t>(Reason::DISCONNECTED) && closed != 0) {
        postToSelf(kMsgSpeakerControllerClosed, Json{{kJsonConnection, closed}});
    }
}

void SpeakerCommunicatorImpl::procControllerGone(const Json& data) {
    // Only the connection that was asked can leave the request unanswered.
    const auto gone = static_cast<uint64_t>(json::getInt(data, kJsonConnection));
    // 0 means no request is waiting. Comparing ids keeps a stale message about another connection
    // from granting anything.
    if (resources_pending_ != 0 && resources_pending_ == gone) {
        QLOG_INFO("controller left a resource request unanswered: granting it");
        grantResourcesWithoutController();
    }
}

void SpeakerCommunicatorImpl::procRequestFromController(const Json& data) {
    const std::string command = json::getString(data, link::kJsonCommand);
    QLOG_DEBUG("msg_command:{}", command);
    // These three commands are handled here; every other command goes through the route table.
    if (command == link::kCmdSetVolumeMute) {
        handleCmdSetVolumeMute(data);
    } else if (command == link::kCmdStartService) {
        handleCmdStartService(data);
    } else if (command == link::kCmdStopService) {
        handleCmdStopService(data);
    } else {
        handleCmdCommon(command, data);
    }
}

void SpeakerCommunicatorImpl::handleCmdCommon(const std::string& command, const Json& packet) {
    const auto& table = controllerCommandTable();
    auto it = table.find(command);
    // An unknown command is logged and dropped, and the controller gets no answer.
    if (it == table.end()) {
        QLOG_ERROR("Invalid command received. command={}", command);
        QLOG_ASSERT("handleCmdCommon", "0");
        return;
    }
    // The request no longer waits, so a later departure of this controller grants nothing twice.
    if (command == link::kCmdGrantResources || command == link::kCmdRevokeResources) {
        resources_pending_ = 0;  // the controller has answered
    }
    Json envelope = Json::object();
    // Same envelope shape as the apps' messages: a socket id and the original packet.
    envelope[kJsonSocketId] = kControllerSocketId;
    envelope[kJsonPacket] = packet;
    sendMessage(it->second.service, it->second.id, std::move(envelope));
}

void SpeakerCommunicatorImpl::handleCmdSetVolumeMute(const Json& packet) {
    const Json& volume = json::get(packet, link::kJsonVolume);
    const double level = json::getDouble(volume, link::kJsonLevel);
    const int64_t request_id = json::getInt(packet, link::kJsonRequestId);
    // An out-of-range level leaves volume and mute unchanged and answers with an invalid-request
    // result.
    if (!levelInRange(level)) {
        QLOG_ASSERT("handleCmdSetVolumeMute", "level >= kVolumeLevelMin && level <= kVolumeLevelMax");
        sendRequestResult(request_id, link::kResultInvalidRequest);
        return;
    }
    volume_level_ = level;
    mute_ = json::getBool(volume, link::kJsonMute);
    QLOG_DEBUG("Volume:{} mute:{}", volume_level_, mute_);
    // Socket 0 leaves no app out of the notification.
    if (session_state_ == kSessionStateCasting) {
        notifyDeviceStatus(0);
    }
    sendRequestResult(request_id, link::kResultSuccess);
}

void SpeakerCommunicatorImpl::handleCmdStartService(const Json& packet) {
    std::shared_ptr<IServiceManager> manager;
    {
        std::lock_guard<std::mutex> lock(activator_mutex_);
        manager = activator_.lock();
    }
    // Without a manager nothing starts and no service state is sent.
    if (!manager) {
        QLOG_ERROR("auto_start is true");
        return;
    }
    QLOG_DEBUG("startAll");
    manager->startAll();

    // Only a packet that carries a model name sets the mDNS configuration, volume and mute;
    // without one, volume and mute keep their values.
    if (!json::get(packet, link::kJsonModelName).is_null()) {
        const std::string model_name = json::getString(packet, link::kJsonModelName);
        const std::string friendly_name = json::getString(packet, link::kJsonFriendlyName);
        const Json& volume = json::get(packet, link::kJsonVolume);
        const double level = json::getDouble(volume, link::kJsonLevel);
        if (!levelInRange(level)) {
            QLOG_ASSERT("handleCmdStartService", "level >= kVolumeLevelMin && level <= kVolumeLevelMax");
        }
        volume_level_ = level;
        mute_ = json::getBool(volume, link::kJsonMute);
        QLOG_DEBUG("modelName:{}", model_name);
        QLOG_DEBUG("friendlyName:{}", friendly_name);
        QLOG_DEBUG("value:{} mute:{}", volume_level_, mute_);
        Json config = Json::object();
        config[link::kJsonModelName] = model_name;
        config[link::kJsonFriendlyName] = friendly_name;
        Json envelope = Json::object();
        envelope[kJsonSocketId] = kControllerSocketId;
        envelope[kJsonPacket] = std::move(config);
        sendMessage(kServiceMdns, kMsgMdnsSetConfig, std::move(envelope));
    }
    sendMessage(kServiceMdns, kMsgMdnsStartServer, Json());
    sendServiceState(kServiceStateStarted);
    if (session_state_ == kSessionStateCasting) {
        notifyDeviceStatus(0);
    }
}

void SpeakerCommunicatorImpl::handleCmdStopService(const Json& /*packet*/) {
    std::shared_ptr<IServiceManager> manager;
    {
        std::lock_guard<std::mutex> lock(activator_mutex_);
        manager = activator_.lock();
    }
    if (manager) {
        QLOG_DEBUG("finishAll");
        sendMessage(kServiceMdns, kMsgMdnsStopServer, Json());
        // Every service but this one is finished, so the controller link stays open.
        manager->finishAllOthers(getName());
        // Cleared because the session that asked for resources has been finished.
        resources_pending_ = 0;  // the session that asked has been finished
        sendServiceState(kServiceStateStopped);
    }
    // Volume and mute go back to their defaults whether or not a manager was found.
    volume_level_ = kDefaultVolumeLevel;
    mute_ = false;
}

// ---- from the apps -----------------------------------------------------------

void SpeakerCommunicatorImpl::procSetVolume(const Json& data) {
    const Json& packet = json::get(data, kJsonPacket);
    const int64_t request_id = json::getInt(packet, link::kJsonRequestId);
    const int64_t socket_id = json::getInt(data, kJsonSocketId);
    const double level = json::getDouble(packet, link::kJsonLevel);
    QLOG_DEBUG("request_id:{} socket_id:{} volume:{}", request_id, socket_id, level);
    volume_level_ = level;
    // Raising the volume above 0 also unmutes; a level of 0 leaves mute as it was.
    if (mute_ && volume_level_ > 0.0) {
        mute_ = false;
    }
    if (session_state_ == kSessionStateCasting) {
        // The requesting app is left out of the broadcast; it gets its own result below.
        notifyDeviceStatus(socket_id);
    }
    sendVolumeMute(mute_, volume_level_);

    // The result goes to the requesting socket alone.
    Json result = Json::object();
    result[link::kJsonCommand] = link::kCmdNotifyRequestResult;
    result[link::kJsonRequestId] = request_id;
    result[link::kJsonResultCode] = link::kResultSuccess;
    Json envelope = Json::object();
    envelope[kJsonSocketId] = socket_id;
    envelope[kJsonPacket] = std::move(result);
    sendMessage(kServiceClientComm, kMsgCommonSendPacket, std::move(envelope));
}

void SpeakerCommunicatorImpl::procSetMute(const Json& data) {
    const Json& packet = json::get(data, kJsonPacket);
    const int64_t request_id = json::getInt(packet, link::kJsonRequestId);
    const int64_t socket_id = json::getInt(data, kJsonSocketId);
    const bool mute = json::getBool(packet, link::kJsonMute);
    QLOG_DEBUG("request_id:{} socket_id:{} mute:{}", request_id, socket_id, mute);
    mute_ = mute;
    if (session_state_ == kSessionStateCasting) {
        notifyDeviceStatus(socket_id);
    }
    sendVolumeMute(mute_, volume_level_);

    Json result = Json::object();
    result[link::kJsonCommand] = link::kCmdNotifyRequestResult;
    result[link::kJsonRequestId] = request_id;
    result[link::kJsonResultCode] = link::kResultSuccess;
    Json envelope = Json::object();
    envelope[kJsonSocketId] = socket_id;
    envelope[kJsonPacket] = std::move(result);
    sendMessage(kServiceClientComm, kMsgCommonSendPacket, std::move(envelope));
}

void SpeakerCommunicatorImpl::procDeviceStatusRequest(const Json& /*data*/) {
    notifyDeviceStatus(0);
}

void SpeakerCommunicatorImpl::notifyDeviceStatus(int64_t exceptionSocket) {
    Json volume = Json::object();
    // A muted device reports level 0 but keeps its stored level: at 0.4 and muted it reports 0.0
    // with mute true, and unmuting reports 0.4 again.
    volume[link::kJsonLevel] = mute_ ? 0.0 : volume_level_;
    volume[link::kJsonMute] = mute_;
    Json packet = Json::object();
    packet[link::kJsonCommand] = link::kCmdNotifyDeviceStatusChanged;
    packet[link::kJsonVolume] = std::move(volume);
    Json envelope = Json::object();
    envelope[kJsonPacket] = std::move(packet);
    // The excepted socket is named only when non-zero.
    if (exceptionSocket != 0) {
        envelope[kJsonExceptionSocket] = exceptionSocket;
    }
    sendMessage(kServiceClientComm, kMsgCommonSendPacket, std::move(envelope));
}

// ---- from the other services -------------------------------------------------

void SpeakerCommunicatorImpl::procRequestResources(const Json& data) {
    uint64_t sent_to = 0;
    if (sendIfConnected(data, &sent_to)) {
        // Records which connection received the request, so procControllerGone can match it.
        resources_pending_ = sent_to;
        return;
    }
    // Without a controller the request is granted at once, so the session never waits for an
    // answer.
    grantResourcesWithoutController();
}

void SpeakerCommunicatorImpl::grantResourcesWithoutController() {
    resources_pending_ = 0;
    sendMessage(kServiceSession, kMsgSessionGrantResources, Json());
}

void SpeakerCommunicatorImpl::procReleaseResources(const Json& data) {
    sendIfConnected(data);
}

void SpeakerCommunicatorImpl::procForwardToController(const Json& data) {
    sendIfConnected(data);
}

void SpeakerCommunicatorImpl::procBroadcast(const Json& data) {
    // Only the inner packet reaches the controller.
    sendIfConnected(json::get(data, kJsonPacket));
}

void SpeakerCommunicatorImpl::procSessionState(const Json& data) {
    // Stored before relaying, so later volume and mute changes see the new state.
    session_state_ = static_cast<int32_t>(json::getInt(data, link::kJsonState));
    sendIfConnected(data);
}

void SpeakerCommunicatorImpl::procQueueModeChanged(const Json& data) {
    // Shared with onOpen, so a newly connected controller never gets an older mode after a newer
    // one.
    std::lock_guard<std::mutex> lock(mode_mutex_);
    const std::string mode = json::getString(data, link::kJsonRepeatMode);
    // Each mode is sent only when it changes.
    if (mode != repeat_mode_) {
        repeat_mode_ = mode;
        sendRepeatMode(repeat_mode_);
    }
    const bool shuffled = json::getBool(data, kJsonShuffled);
    if (shuffled != shuffle_) {
        shuffle_ = shuffled;
        sendShuffle(shuffle_);
    }
}

// ---- to the controller ---------------------------------------------------------

void SpeakerCommunicatorImpl::sendRequestResult(int64_t requestId, int resultCode) {
    sendIfConnected({{link::kJsonCommand, link::kCmdNotifyRequestResult},
                     {link::kJsonRequestId, requestId},
                     {link::kJsonResultCode, resultCode}});
}

void SpeakerCommunicatorImpl::sendVolumeMute(bool mute, double level) {
    sendIfConnected({{link::kJsonCommand, link::kCmdSetVolumeMute},
                     {link::kJsonVolume, {{link::kJsonLevel, level}, {link::kJsonMute, mute}}}});
}

void SpeakerCommunicatorImpl::sendRepeatMode(const std::string& mode) {
    sendIfConnected({{link::kJsonCommand, link::kCmdSetRepeatMode}, {link::kJsonRepeatMode, mode}});
}

void SpeakerCommunicatorImpl::sendShuffle(bool shuffle) {
    sendIfConnected({{link::kJsonCommand, link::kCmdSetShuffle}, {link::kJsonShuffle, shuffle}});
}

void SpeakerCommunicatorImpl::sendServiceState(int state) {
    sendIfConnected({{link::kJsonCommand, link::kCmdNotifyServiceStateChanged}, {link::kJsonServiceState, state}});
}

bool SpeakerCommunicatorImpl::sendIfConnected(const Json& value, uint64_t* sent_to) {
    // sendToController is reached only while a controller is linked, so having no controller
    // returns false without its check firing.
    return isConnected() && sendToController(value, sent_to);
}

bool SpeakerCommunicatorImpl::sendToController(const Json& value, uint64_t* sent_to) {
    auto current = server();
    if (!current || !current->isConnected()) {
        QLOG_ASSERT("sendToController", "isConnected()");
    }
    if (!current) {
        return false;
    }
    // sent_to is passed through to receive the connection id the packet went to.
    return current->sendPacket(json::dump(value), sent_to);
}

}  // namespace quarn
