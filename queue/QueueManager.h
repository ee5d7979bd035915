// The "queue" service: the play queue of the casting session.
//
// It holds a window of queue items around the current one, has it filled by
// a loader (the app's items, or a registered loader chosen by the session's
// application id), hands the current and the next media to "playback" under
// a media sequence number, answers the apps' and the controller's queue
// commands, tells the apps when the queue changes and tells "speaker" the
// confirmed repeat and shuffle mode.
//
// Life cycle: the application takes the process-wide instance, calls
// `setConfig`, registers its loaders, registers the service with the service
// manager and starts it; `finish` stops it.
//
// Threads: `getInstance` from any thread. `getConfig`, `setConfig` and
// `registerQueueWindowLoader` from the application's thread while the
// service is not running. `start`, `finish`, `isStarted`, `dump` and `debug`
// as for every `Service`.
#pragma once

#include <memory>
#include <string>

#include "framework/Service.h"
#include "queue/QueueWindowLoader.h"

namespace quarn {

class QueueManager : public Service {
public:
    struct Config {
        /// True: the loaders do not verify the queue server's certificate
        /// (--disable-web-security).
        bool disableWebSecurity_ = false;
    };

    /// The process-wide instance, created on the first call and again after
    /// every owner has released it.
    static std::shared_ptr<QueueManager> getInstance();

    virtual const Config& getConfig() const = 0;
    /// Copies `config`; before `registerQueueWindowLoader`, which reads it.
    virtual void setConfig(const Config& config) = 0;
    /// Serves the sessions of the application id `name` with `loader`; the
    /// loader gets the service as its delegate and certificate checking as
    /// configured. A name already registered keeps its first loader.
    virtual void registerQueueWindowLoader(const std::string& name, std::shared_ptr<QueueWindowLoader> loader) = 0;

protected:
    QueueManager() : Service("queue") {}
};

}  // namespace quarn
