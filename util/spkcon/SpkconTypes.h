// Enums of the spkcon link shared by the daemon's server and the controller
// library. Plain value types: no operations, usable from any thread.
//
// They are scoped enums because the controller library declares further link
// enums in the same namespace whose value names overlap (IDLE, DISCONNECTED).
// Where a number travels (the server's `onClose`, the C binding) it is the
// enum's value, converted with static_cast.
#pragma once

#include <cstdint>

namespace quarn {

/// Why the link came up, failed or went down.
enum class Reason : uint32_t {
    NO_ERROR = 0,          ///< an accept, connect or read succeeded
    CONNECTION_ERROR = 1,  ///< no connection could be made (accept or connect failed)
    DISCONNECTED = 2,      ///< the peer closed its end
    RECEIVE_ERROR = 3,     ///< a read failed
    SERVICE_FINISH = 4,    ///< the daemon's server is stopping (never reported by the library)
};

/// State of one end of the link.
enum class ConnectionState : int32_t {
    DISCONNECTED = 0,
    CONNECTING = 1,
    CONNECTED = 2,
    DISCONNECTING = 3,
};

}  // namespace quarn
