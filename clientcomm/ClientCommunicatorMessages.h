// Message ids owned by the "clientcomm" service (owner 0x01).
#pragma once

#include <cstdint>

#include "framework/Message.h"

namespace quarn {

/// From "session": admit or restrict an app connection:
/// {"socketId": integer, "enable": bool}; true restricts, false admits.
constexpr uint32_t kMsgClientCommSocketRestriction = msgid::make(msgid::kOwnerClientComm, msgid::kKindInternal, 0x01);
/// From "session": close an app connection: {"socketId": integer}. No
/// lost-connection message follows for it.
constexpr uint32_t kMsgClientCommCloseSocket = msgid::make(msgid::kOwnerClientComm, msgid::kKindInternal, 0x02);

static_assert(kMsgClientCommSocketRestriction == 0x00010201u);
static_assert(kMsgClientCommCloseSocket == 0x00010202u);

}  // namespace quarn
