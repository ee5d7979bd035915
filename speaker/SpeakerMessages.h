// Message ids owned by the "speaker" service (owner 0x10).
#pragma once

#include <cstdint>

#include "framework/Message.h"

namespace quarn {

/// App command "setVolume" from "clientcomm": {"socketId", "packet": {"command", "requestId", "level"}}.
constexpr uint32_t kMsgSpeakerSetVolume = msgid::make(msgid::kOwnerSpeaker, msgid::kKindCommand, 0x01);
/// App command "setMute" from "clientcomm": {"socketId", "packet": {"command", "requestId", "mute"}}.
constexpr uint32_t kMsgSpeakerSetMute = msgid::make(msgid::kOwnerSpeaker, msgid::kKindCommand, 0x02);

/// From "session" when a session starts: {"command": "requestResources"}. Forwarded to the
/// controller; without one "session" is granted at once.
constexpr uint32_t kMsgSpeakerRequestResources = msgid::make(msgid::kOwnerSpeaker, msgid::kKindInternal, 0x01);
/// From "session" when casting ends: {"command": "releaseResources"}. Forwarded to the controller.
constexpr uint32_t kMsgSpeakerReleaseResources = msgid::make(msgid::kOwnerSpeaker, msgid::kKindInternal, 0x02);
/// From "playback": a complete "notifyAudioFormatUpdated" object for the controller.
constexpr uint32_t kMsgSpeakerNotifyAudioFormat = msgid::make(msgid::kOwnerSpeaker, msgid::kKindInternal, 0x03);
/// From "queue": {"repeatMode": "OFF"/"ALL"/"ONE", "shuffled": bool}.
constexpr uint32_t kMsgSpeakerQueueModeChanged = msgid::make(msgid::kOwnerSpeaker, msgid::kKindInternal, 0x04);

/// Posted to itself: one parsed packet from the controller.
constexpr uint32_t kMsgSpeakerRequestFromController = msgid::make(msgid::kOwnerSpeaker, msgid::kKindEvent, 0x01);
/// Posted to itself: a newer controller has replaced the connected one;
/// {"connection": the replaced one's `SpkconServer::connectionId`}.
constexpr uint32_t kMsgSpeakerControllerReplaced = msgid::make(msgid::kOwnerSpeaker, msgid::kKindEvent, 0x02);
/// Posted to itself: the controller has gone; {"connection": its `SpkconServer::connectionId`}.
constexpr uint32_t kMsgSpeakerControllerClosed = msgid::make(msgid::kOwnerSpeaker, msgid::kKindEvent, 0x03);

static_assert(kMsgSpeakerSetVolume == 0x00100101u);
static_assert(kMsgSpeakerSetMute == 0x00100102u);
static_assert(kMsgSpeakerRequestResources == 0x00100201u);
static_assert(kMsgSpeakerReleaseResources == 0x00100202u);
static_assert(kMsgSpeakerNotifyAudioFormat == 0x00100203u);
static_assert(kMsgSpeakerQueueModeChanged == 0x00100204u);
static_assert(kMsgSpeakerRequestFromController == 0x00100401u);

}  // namespace quarn
