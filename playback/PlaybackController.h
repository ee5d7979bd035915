// The "playback" service: the playback state machine of the one casting
// session.
//
// For each session it picks a playback engine by the session's application id
// (a registered engine, else a plain generic one), connects it to the media
// player and drives it from the transport commands of the apps and the
// controller and from the media the queue hands over; it turns the engine's
// reports into state changes, messages to "queue" and notifications for the
// apps and the controller.
//
// Life cycle: the application takes the process-wide instance, calls
// `setConfig`, registers the streaming engine, registers the service with the
// service manager and starts it; it finishes the service at stop and releases
// it first among the services.
//
// Threads: `getInstance` from any thread. `setConfig`, `getConfig` and
// `registerEngine` from the application's thread while the service is not
// running. `start`, `finish`, `isStarted`, `dump` and `debug` as for every
// `Service`.
#pragma once

#include <memory>
#include <string>

#include "framework/Service.h"
#include "playback/PlaybackEngineGeneric.h"

namespace quarn {

class PlaybackController : public Service {
public:
    struct Config {
        /// True: the engines do not verify the content server's certificate
        /// (--disable-web-security).
        bool disableWebSecurity_ = false;
    };

    /// The process-wide instance (playing through `ExamplePlayer`), created
    /// on the first call and again after every owner has released it.
    static std::shared_ptr<PlaybackController> getInstance();

    virtual const Config& getConfig() const = 0;
    virtual void setConfig(const Config& config) = 0;
    /// Serves the sessions of the application id `name` with `engine`; a name
    /// already registered keeps its first engine.
    virtual void registerEngine(const std::string& name, std::shared_ptr<PlaybackEngineGeneric> engine) = 0;

protected:
    PlaybackController() : Service("playback") {}
};

}  // namespace quarn
