// The "session" service: the one casting session of the device.
//
// An app starts a session with its app id, app name and a session
// credential; apps with the same credential join it, an app with another
// credential takes the device over. Before a new session casts, the service
// asks "speaker" for the audio resources and waits for the firmware's grant
// or revoke. Every state change is broadcast to "playback", "speaker" and
// "queue"; app connections are admitted and closed through "clientcomm".
// No time-out anywhere: every transition is driven by a message.
//
// Life cycle: the application takes the process-wide instance and registers
// it with the service manager. The configuration record has no fields.
//
// Threads: `getInstance` from any thread; `getConfig`/`setConfig` from the
// application's thread while the service is not running; the rest as for
// every `Service`.
#pragma once

#include <memory>

#include "framework/Service.h"

namespace quarn {

/// States of the session; the number travels as "state" in the broadcast.
/// Scoped: other services name their own IDLE.
enum class SessionState : int32_t {
    IDLE = 0,
    STARTING = 1,
    CASTING = 2,
    SWITCHING = 3,
    CANCELING = 4,
};

class SessionManager : public Service {
public:
    /// The service has nothing to configure.
    struct Config {};

    /// The process-wide instance, created on the first call and again after
    /// every owner has released it.
    static std::shared_ptr<SessionManager> getInstance();

    virtual const Config& getConfig() const = 0;
    /// Does nothing: there is nothing to configure.
    virtual void setConfig(const Config& config) = 0;

protected:
    SessionManager() : Service("session") {}
};

}  // namespace quarn
