// The envelope of the message bus and the message-id scheme.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/json/Json.h"

namespace quarn {

/// One message between services. Built by a sending operation, then owned by
/// exactly one queue until its worker has handled it; never copied. The
/// payload is shared and immutable, so a message sent to several services
/// costs one reference-count increment per target.
struct Message {
    uint32_t id = 0;
    std::string from;  ///< name of the service that built it
    std::shared_ptr<const Json> data;
    /// Internal: a diagnostic query to run on the target's worker instead of
    /// `handleMessage` (see `Service::runQuery`). Empty for ordinary messages.
    std::function<void()> query;

    const Json& payload() const noexcept;
};

/// Message ids: bit 31 shared notification; bits 16-23 owner; bits 8-15 kind;
/// bits 0-7 item (from 1).
namespace msgid {
constexpr uint32_t kShared = 0x80000000u;

constexpr uint32_t kOwnerClientComm = 0x01;
constexpr uint32_t kOwnerSession = 0x02;
constexpr uint32_t kOwnerQueue = 0x04;
constexpr uint32_t kOwnerPlayback = 0x08;
constexpr uint32_t kOwnerSpeaker = 0x10;
constexpr uint32_t kOwnerMdns = 0x20;

/// A command an app can send (the controller may send some of the same).
constexpr uint32_t kKindCommand = 0x01;
/// A request or notification from another service, or a controller-only command.
constexpr uint32_t kKindInternal = 0x02;
/// An event a service posts to itself.
constexpr uint32_t kKindEvent = 0x04;

constexpr uint32_t make(uint32_t owner, uint32_t kind, uint32_t item) noexcept {
    return ((owner & 0xffu) << 16) | ((kind & 0xffu) << 8) | (item & 0xffu);
}
constexpr uint32_t owner(uint32_t id) noexcept {
    return (id >> 16) & 0xffu;
}
constexpr uint32_t kind(uint32_t id) noexcept {
    return (id >> 8) & 0xffu;
}
constexpr uint32_t item(uint32_t id) noexcept {
    return id & 0xffu;
}
constexpr bool isShared(uint32_t id) noexcept {
    return (id & kShared) != 0;
}
}  // namespace msgid

/// Deliver a packet: "packet" (object), optional "socketId", optional
/// "exception_socket". Handled by "clientcomm" (apps) and "speaker" (controller).
constexpr uint32_t kMsgCommonSendPacket = msgid::kShared | msgid::make(0x00, msgid::kKindInternal, 0x01);
/// The casting session changed state: "command" "notifySessionState", "state",
/// optional "appInfo". Sent by "session" to "playback", "speaker", "queue".
constexpr uint32_t kMsgCommonNotifySessionState = msgid::kShared | msgid::make(0x00, msgid::kKindInternal, 0x02);
/// Send your current status for a newly joined app: "socketId".
constexpr uint32_t kMsgCommonRequestStatusNotification = msgid::kShared | msgid::make(0x00, msgid::kKindInternal, 0x03);

static_assert(kMsgCommonSendPacket == 0x80000201u);
static_assert(kMsgCommonNotifySessionState == 0x80000202u);
static_assert(kMsgCommonRequestStatusNotification == 0x80000203u);

/// How a core reaches other cores by name. Implemented by
/// `ServiceManager::Sender`; callable from any thread.
class IMessageSender {
public:
    virtual ~IMessageSender() = default;
    /// Hands `message` to the core named `target`, taking it out of `message`
    /// when it is queued. An unknown name leaves it with the caller.
    virtual void sendMessage(const std::string& target, std::unique_ptr<Message>& message) = 0;
};

}  // namespace quarn
