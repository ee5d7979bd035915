// The "speaker" service: the daemon's side of the local controller link.
//
// It serves one controller (the speaker firmware, speaker-console or
// speaker-cli) over the spkcon Unix socket, answers "setVolumeMute",
// "startService" and "stopService" itself and routes the other controller
// commands to the services that own them; it forwards to the controller what
// other services address to "speaker", keeps volume and mute, and answers the
// apps' "setVolume" and "setMute".
//
// Life cycle: the application takes the process-wide instance, calls
// `setConfig` once, registers it and starts it through
// `ServiceManager::start("speaker")` before every other service, so that it
// keeps the manager and the controller can start and stop the other services.
//
// Threads: `getInstance` from any thread. `setConfig` and `getConfig` from the
// application's thread while the service is not running. `start`, `finish`,
// `isStarted`, `dump` and `debug` as for every `Service`.
#pragma once

#include <memory>
#include <string>

#include "framework/Service.h"

namespace quarn {

class SpeakerCommunicator : public Service {
public:
    struct Config {
        /// Path of the spkcon socket (--controller-unix-socket-path).
        std::string ctrlUnixSocketPath = "/tmp/quarn-controller";
    };

    /// The process-wide instance, created on the first call and again after
    /// every owner has released it.
    static std::shared_ptr<SpeakerCommunicator> getInstance();

    virtual const Config& getConfig() const = 0;
    /// Stores the configuration used by the next start.
    virtual void setConfig(const Config& config) = 0;

protected:
    SpeakerCommunicator() : Service("speaker") {}
};

}  // namespace quarn
