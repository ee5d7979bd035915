// Message ids owned by the "playback" service (owner 0x08).
#pragma once

#include <cstdint>

#include "framework/Message.h"

namespace quarn {

/// App or controller "play": {"socketId", "packet": {"command", "requestId"}}; the queue's autoplay
/// sends {"packet": {"command": "play"}}.
constexpr uint32_t kMsgPlaybackPlay = msgid::make(msgid::kOwnerPlayback, msgid::kKindCommand, 0x01);
/// App or controller "pause": as for play.
constexpr uint32_t kMsgPlaybackPause = msgid::make(msgid::kOwnerPlayback, msgid::kKindCommand, 0x02);
/// App or controller "stop" (as for play), the queue's stop (null data), or the stop that playback
/// posts to itself after an error ({"mediaSeqNo"}: dropped once another media is current).
constexpr uint32_t kMsgPlaybackStop = msgid::make(msgid::kOwnerPlayback, msgid::kKindCommand, 0x03);
/// App or controller "seek": {"socketId", "packet": {"command", "requestId", "position"}}.
constexpr uint32_t kMsgPlaybackSeek = msgid::make(msgid::kOwnerPlayback, msgid::kKindCommand, 0x04);

/// From "queue": back to idle, engine reset, media and server record (not the session's credential)
/// forgotten (null data).
constexpr uint32_t kMsgPlaybackReset = msgid::make(msgid::kOwnerPlayback, msgid::kKindInternal, 0x01);
/// From "queue": the app's "contentServerInfo" object.
constexpr uint32_t kMsgPlaybackSetServerInfo = msgid::make(msgid::kOwnerPlayback, msgid::kKindInternal, 0x02);
/// From "queue": {"newQueue", "mediaSeqNo", "mediaInfo", "position", "implicit"}.
constexpr uint32_t kMsgPlaybackSetMedia = msgid::make(msgid::kOwnerPlayback, msgid::kKindInternal, 0x03);
/// From "queue": {"mediaSeqNo", "mediaInfo", "implicit"}; the number is the current media's.
constexpr uint32_t kMsgPlaybackSetNextMedia = msgid::make(msgid::kOwnerPlayback, msgid::kKindInternal, 0x04);
/// From "queue": forget the next media (null data).
constexpr uint32_t kMsgPlaybackCancelNextMedia = msgid::make(msgid::kOwnerPlayback, msgid::kKindInternal, 0x05);
/// Controller "interrupt" through "speaker": {"socketId": 0, "packet": {"command", "requestId", "interrupt_on"}}.
constexpr uint32_t kMsgPlaybackInterrupt = msgid::make(msgid::kOwnerPlayback, msgid::kKindInternal, 0x06);

/// Posted to itself: the engine prepared the current media {"mediaSeqNo", "customData" (optional)}.
constexpr uint32_t kMsgPlaybackNotifyPrepared = msgid::make(msgid::kOwnerPlayback, msgid::kKindEvent, 0x01);
/// Posted to itself: the engine prepared the next media {"mediaSeqNo", "customData" (optional)}.
constexpr uint32_t kMsgPlaybackNotifyPreparedNext = msgid::make(msgid::kOwnerPlayback, msgid::kKindEvent, 0x02);
/// Posted to itself: the current media ended {"mediaSeqNo", "hasNextMedia"}.
constexpr uint32_t kMsgPlaybackNotifyCompleted = msgid::make(msgid::kOwnerPlayback, msgid::kKindEvent, 0x03);
/// Posted to itself: the player asks for the next media {"mediaSeqNo"}.
constexpr uint32_t kMsgPlaybackNotifyRequestNextMedia = msgid::make(msgid::kOwnerPlayback, msgid::kKindEvent, 0x04);
/// Posted to itself: prepare the current media again after a refused stream {"mediaSeqNo"}.
constexpr uint32_t kMsgPlaybackReloadMedia = msgid::make(msgid::kOwnerPlayback, msgid::kKindEvent, 0x06);

static_assert(kMsgPlaybackPlay == 0x00080101u);
static_assert(kMsgPlaybackSeek == 0x00080104u);
static_assert(kMsgPlaybackReset == 0x00080201u);
static_assert(kMsgPlaybackInterrupt == 0x00080206u);
static_assert(kMsgPlaybackNotifyPrepared == 0x00080401u);
static_assert(kMsgPlaybackReloadMedia == 0x00080406u);

}  // namespace quarn
