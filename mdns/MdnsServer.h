// The "mdns" service: announces the device by DNS-SD through the Avahi daemon,
// one service instance with a TXT record of the model name ("mn"), the codec
// capability bits ("ca"), the device identifier ("id"), the friendly name
// ("fn") and the record version ("ve").
//
// Life cycle: the application takes the process-wide instance, calls
// `setConfig` once (and gives up when it is refused), registers it and starts
// it with the others. With `autoStart_` it announces as soon as it starts;
// otherwise when "speaker" sends `kMsgMdnsStartServer` (mdns/MdnsMessages.h).
//
// Threads: `getInstance` and `checkConfig` from any thread. `setConfig` and
// `getConfig` from the application's thread while the service is not running
// (and by the service itself on its thread). `start`, `finish`, `isStarted`,
// `dump` and `debug` as for every `Service`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/Service.h"

namespace quarn {

class MdnsServer : public Service {
public:
    struct Config {
        Config();

        bool useDaemon_ = false;  ///< carried and shown; changes nothing
        bool autoStart_ = true;   ///< announce as soon as the service starts
        /// DNS-SD instance name; `setConfig` makes it `modelName_` + "-" + `deviceId`.
        std::string serviceName_;
        std::string serviceType_ = "_anonymousservice._tcp";
        std::string modelName_ = "model name";
        uint32_t capability = 0;  ///< bit 0x1 MPEG-H, bit 0x4 Dolby Atmos
        uint16_t port = 2020;
        std::string deviceId = std::string(32, '0');
        std::string friendlyName_ = "friendly name";
    };

    /// DNS-SD limits, in bytes: one TXT entry ("fn=" + name) and one instance
    /// name label.
    static constexpr size_t kMaxTxtEntryBytes = 255;
    static constexpr size_t kMaxInstanceNameBytes = 63;
    /// Limit of the names that DNS-SD does not restrict further.
    static constexpr size_t kMaxNameBytes = 255;

    /// The process-wide instance, created on the first call and again after
    /// every owner has released it.
    static std::shared_ptr<MdnsServer> getInstance();

    /// Why `setConfig` refuses `config`: "setConfig argument invalid " and the
    /// first field that does not fit with its length in bytes ("config.modelName_:300"),
    /// checked in the order model name, friendly name, instance name, service
    /// type. Empty when it is accepted.
    static std::string checkConfig(const Config& config);

    virtual const Config& getConfig() const = 0;
    /// Stores `config` with `serviceName_` rebuilt, for the next announcement.
    /// False, with a critical log of `checkConfig`'s text and the old
    /// configuration kept, when a name would not fit.
    virtual bool setConfig(const Config& config) = 0;

protected:
    MdnsServer() : Service("mdns") {}
};

}  // namespace quarn
