// Message ids owned by the "mdns" service (owner 0x20), and the result codes
// of its answer to "changeFriendlyName".
#pragma once

#include <cstdint>

#include "framework/Message.h"

namespace quarn {

/// From "speaker" for the controller's "startService" with names:
/// {"socketId", "packet": {"modelName", "friendlyName"}}. Refused while announcing.
constexpr uint32_t kMsgMdnsSetConfig = msgid::make(msgid::kOwnerMdns, msgid::kKindInternal, 0x01);
/// From "speaker": start announcing (null payload).
constexpr uint32_t kMsgMdnsStartServer = msgid::make(msgid::kOwnerMdns, msgid::kKindInternal, 0x02);
/// From "speaker": stop announcing (null payload).
constexpr uint32_t kMsgMdnsStopServer = msgid::make(msgid::kOwnerMdns, msgid::kKindInternal, 0x03);
/// The controller's "changeFriendlyName", routed by "speaker":
/// {"socketId", "packet": {"command", "requestId", "friendlyName"}}. Answered
/// with "notifyRequestResult" to "speaker".
constexpr uint32_t kMsgMdnsChangeFriendlyName = msgid::make(msgid::kOwnerMdns, msgid::kKindInternal, 0x04);

/// Posted to itself from the Avahi poll thread: the client with the number
/// {"generation"} has failed (the daemon went away); a new one is made.
constexpr uint32_t kMsgMdnsClientFailed = msgid::make(msgid::kOwnerMdns, msgid::kKindEvent, 0x01);

static_assert(kMsgMdnsSetConfig == 0x00200201u);
static_assert(kMsgMdnsStartServer == 0x00200202u);
static_assert(kMsgMdnsStopServer == 0x00200203u);
static_assert(kMsgMdnsChangeFriendlyName == 0x00200204u);
static_assert(kMsgMdnsClientFailed == 0x00200401u);

/// "resultCode" of the answer to "changeFriendlyName".
constexpr int kMdnsResultSuccess = 0;
/// The configuration with the new name was refused (it would not fit).
constexpr int kMdnsResultConfigRefused = 1096;
/// The name was stored, but nothing is announced or Avahi refused the update.
constexpr int kMdnsResultNotAnnounced = 1098;

}  // namespace quarn
