// Message ids owned by the "queue" service (owner 0x04).
#pragma once

#include <cstdint>

#include "framework/Message.h"

namespace quarn {

/// App "loadMedia": {"socketId", "packet"}; ignored.
constexpr uint32_t kMsgQueueLoadMedia = msgid::make(msgid::kOwnerQueue, msgid::kKindCommand, 0x01);
/// App "loadLocalQueue": {"socketId", "packet": {"queueInfo", "currentMediaInfo", "position", "autoplay",
/// "queueServerInfo"?, "contentServerInfo"?, "requestId"}}.
constexpr uint32_t kMsgQueueLoadLocalQueue = msgid::make(msgid::kOwnerQueue, msgid::kKindCommand, 0x02);
/// App "loadCloudQueue": as "loadLocalQueue".
constexpr uint32_t kMsgQueueLoadCloudQueue = msgid::make(msgid::kOwnerQueue, msgid::kKindCommand, 0x03);
/// App "respondQueueItems": {"socketId", "packet": {"queueRequestId", "mediaInfos", "hasBegin", "hasEnd",
/// "requestId"}}.
constexpr uint32_t kMsgQueueRespondQueueItems = msgid::make(msgid::kOwnerQueue, msgid::kKindCommand, 0x04);
/// App or controller "previous": {"socketId", "packet"}.
constexpr uint32_t kMsgQueuePrevious = msgid::make(msgid::kOwnerQueue, msgid::kKindCommand, 0x05);
/// App or controller "next": {"socketId", "packet"}; from "playback" {"mediaSeqNo"} when the current
/// media cannot be played and may be skipped.
constexpr uint32_t kMsgQueueNext = msgid::make(msgid::kOwnerQueue, msgid::kKindCommand, 0x06);
/// App "selectQueueItem": {"socketId", "packet": {"mediaInfo", "requestId"}}.
constexpr uint32_t kMsgQueueSelectQueueItem = msgid::make(msgid::kOwnerQueue, msgid::kKindCommand, 0x07);
/// App "refreshQueue": {"socketId", "packet": {"requestId"}}.
constexpr uint32_t kMsgQueueRefreshQueue = msgid::make(msgid::kOwnerQueue, msgid::kKindCommand, 0x08);
/// App or controller "setRepeatMode": {"socketId", "packet": {"repeatMode": "OFF"/"ALL"/"ONE", "requestId"}}.
constexpr uint32_t kMsgQueueSetRepeatMode = msgid::make(msgid::kOwnerQueue, msgid::kKindCommand, 0x09);
/// App or controller "setShuffle": {"socketId", "packet": {"shuffle", "requestId"}}.
constexpr uint32_t kMsgQueueSetShuffle = msgid::make(msgid::kOwnerQueue, msgid::kKindCommand, 0x0A);
/// App "updateServerInfo": {"socketId", "packet": {"queueServerInfo"?, "contentServerInfo"?, "requestId"}}.
constexpr uint32_t kMsgQueueUpdateServerInfo = msgid::make(msgid::kOwnerQueue, msgid::kKindCommand, 0x0B);

/// From "session" when a session ends, is cancelled or switches: drop the queue (null data).
constexpr uint32_t kMsgQueueReset = msgid::make(msgid::kOwnerQueue, msgid::kKindInternal, 0x01);
/// From "playback": the current media ended {"mediaSeqNo", "hasNextMedia"}.
constexpr uint32_t kMsgQueueNotifyMediaEnded = msgid::make(msgid::kOwnerQueue, msgid::kKindInternal, 0x02);
/// From "playback": the player asks for the next media {"mediaSeqNo"}.
constexpr uint32_t kMsgQueueRequestNextMedia = msgid::make(msgid::kOwnerQueue, msgid::kKindInternal, 0x03);
/// From "playback": the content server refused a stream request {"isNextMedia"}.
constexpr uint32_t kMsgQueueNotifyTokenExpired = msgid::make(msgid::kOwnerQueue, msgid::kKindInternal, 0x04);

/// Posted to itself by the loader's callbacks: a window received its items {"queueId"}.
constexpr uint32_t kMsgQueueNotifyLoaded = msgid::make(msgid::kOwnerQueue, msgid::kKindEvent, 0x01);
/// Posted to itself: the queue server refused a request {"recovery_action", "status_code", "response_message"}.
constexpr uint32_t kMsgQueueNotifyServerError = msgid::make(msgid::kOwnerQueue, msgid::kKindEvent, 0x02);
/// Posted to itself: the queue's items changed {"reason"}.
constexpr uint32_t kMsgQueueNotifyQueueItemsChanged = msgid::make(msgid::kOwnerQueue, msgid::kKindEvent, 0x03);

static_assert(kMsgQueueLoadMedia == 0x00040101u);
static_assert(kMsgQueuePrevious == 0x00040105u);
static_assert(kMsgQueueNext == 0x00040106u);
static_assert(kMsgQueueSetRepeatMode == 0x00040109u);
static_assert(kMsgQueueSetShuffle == 0x0004010Au);
static_assert(kMsgQueueUpdateServerInfo == 0x0004010Bu);
static_assert(kMsgQueueReset == 0x00040201u);
static_assert(kMsgQueueNotifyTokenExpired == 0x00040204u);
static_assert(kMsgQueueNotifyLoaded == 0x00040401u);
static_assert(kMsgQueueNotifyQueueItemsChanged == 0x00040403u);

}  // namespace quarn
