// Message ids owned by the "session" service (owner 0x02).
#pragma once

#include <cstdint>

#include "framework/Message.h"

namespace quarn {

/// App "startSession" from "clientcomm": {"socketId", "packet": {"appId", "appName", "sessionCredential"}}.
constexpr uint32_t kMsgSessionStartSession = msgid::make(msgid::kOwnerSession, msgid::kKindCommand, 0x01);
/// App "endSession" from "clientcomm": {"socketId", "packet": {"sessionId", "stopCasting"}}.
constexpr uint32_t kMsgSessionEndSession = msgid::make(msgid::kOwnerSession, msgid::kKindCommand, 0x02);
/// App "resumeSession" from "clientcomm": {"socketId", "packet": {"sessionId"}}.
constexpr uint32_t kMsgSessionResumeSession = msgid::make(msgid::kOwnerSession, msgid::kKindCommand, 0x03);

/// Firmware "grantResources" through "speaker": {"socketId": 0, "packet": {"command", "requestId"}}, or null
/// data from "speaker" itself when no controller is connected.
constexpr uint32_t kMsgSessionGrantResources = msgid::make(msgid::kOwnerSession, msgid::kKindInternal, 0x01);
/// Firmware "revokeResources" through "speaker": {"socketId": 0, "packet": {"command", "requestId"}}.
constexpr uint32_t kMsgSessionRevokeResources = msgid::make(msgid::kOwnerSession, msgid::kKindInternal, 0x02);
/// From "clientcomm" when an app connection closed without this service
/// ordering it (the app, the network, or a time-out of the app link): {"socketId"}.
constexpr uint32_t kMsgSessionLostConnection = msgid::make(msgid::kOwnerSession, msgid::kKindInternal, 0x03);

static_assert(kMsgSessionStartSession == 0x00020101u);
static_assert(kMsgSessionResumeSession == 0x00020103u);
static_assert(kMsgSessionGrantResources == 0x00020201u);
static_assert(kMsgSessionLostConnection == 0x00020203u);

}  // namespace quarn
