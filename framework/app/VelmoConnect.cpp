/*
 * Holds the daemon's settings, fills them from the command line through a table of option setters,
 * and creates, configures, registers and starts the services under one service manager. The
 * constructor sets defaults and builds the option table. `applyCommandLine` runs the setters,
 * which write straight into Impl's Settings. `startWith` calls `createServices`, which copies
 * those settings into each service's configuration before registering it, then starts "speaker"
 * and, for `start`, all the others. `stop` and a failed start both end in `Impl::teardown`, and
 * `started_` makes a second start or stop do nothing.
 */
#include "framework/app/VelmoConnect.h"

#include <openssl/crypto.h>
#include <openssl/opensslv.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "example/example_player/ExamplePlayer.h"
#include "framework/ServiceManager.h"
#include "framework/app/CommandLine.h"
#include "framework/log/Log.h"
#include "playback/EventManager.h"
#include "playback/PlaybackController.h"
#include "playback/PlaybackEngineVelmo.h"
#include "queue/QueueManager.h"
#include "queue/VelmoQueueWindowLoader.h"
#include "session/SessionManager.h"
#include "util/certkeystore/CertKeyStore.h"
#include "util/debugport/DebugConsolePort.h"
#include "util/deviceinfo/DeviceInfo.h"
#include "util/httpclient/HttpClient.h"

#ifndef STREAMD_COMMIT_ID
// Used when the build does not define STREAMD_COMMIT_ID, so `getCommitId` always has a string to
// return.
#define STREAMD_COMMIT_ID "0000000000000000000000000000000000000000"
#endif

namespace quarn {

// The private state behind VelmoConnect. The shared pointers keep each service alive from
// `createServices` until teardown, and the flags record how far the life cycle has gone.
struct VelmoConnect::Impl {
    std::shared_ptr<ServiceManager> serviceManager_;
    // The services in their order of creation, the streaming engine after
    // "playback".
    std::shared_ptr<ClientCommunicator> clientCommunicator_;
    std::shared_ptr<QueueManager> queueManager_;
    std::shared_ptr<PlaybackController> playbackController_;
    std::shared_ptr<PlaybackEngineVelmo> playbackEngine_;
    std::shared_ptr<SessionManager> sessionManager_;
    std::shared_ptr<SpeakerCommunicator> speakerCommunicator_;
    std::shared_ptr<MdnsServer> mdnsServer_;
    std::unique_ptr<DebugConsolePort> debugConsolePort_;
    Settings settings;
    // Set only after a start that did not throw. `stop` and the destructor test it, so teardown
    // runs once for each successful start.
    bool started_ = false;
    // Set by the help option's callback while `parse` runs; `applyCommandLine` reads it after
    // `parse` returns.
    bool showHelp_ = false;
    // Set once `HttpClient::globalInit` has returned and never cleared by teardown, so the
    // destructor runs the global clean-up exactly when an init happened, even after stop and
    // restart.
    bool httpInitialised_ = false;
    // Its callbacks hold references into `settings`, and the help callback holds `this`, so the
    // parser is only usable while this Impl lives.
    CommandLineParser parser;

    Impl();
    void buildOptionTable();
    /// Stops the console, finishes every service and releases what start
    /// created, in order; tolerates a partial start. Never throws.
    void teardown() noexcept;
};

// These defaults hold when no option is given. The announcement and the client communicator share
// port 2019, and certificate checking is on. The device id set here is replaced in
// `createServices` by `generateDeviceId`.
VelmoConnect::Impl::Impl() {
    auto& mdns = settings.mdnsConfig_;
    mdns.useDaemon_ = false;
    mdns.autoStart_ = true;
    mdns.serviceName_ = "VelmoConnect";
    mdns.serviceType_ = "_velmoconnect._tcp";
    mdns.modelName_ = "Velmo Connect Test Platform";
    // No codec bits are set until `--codec-mpegh` or `--codec-atmos` turns them on.
    mdns.capability = 0;
    mdns.port = 2019;
    mdns.deviceId = std::string(32, '0');
    mdns.friendlyName_ = "VelmoConnect";
    settings.clientCommConfig_.port = 2019;
    settings.clientCommConfig_.disableAppSecurity = false;
    settings.clientCommConfig_.websocketLogLevel = 0;
    settings.playbackConfig_.disableWebSecurity_ = false;
    settings.queueConfig_.disableWebSecurity_ = false;
    settings.speakerConfig_.ctrlUnixSocketPath = "/tmp/quarn-controller";
    settings.netifForDeviceId_ = "eth0";
}

// Each setter captures `s` by reference and writes the setting while `parse` runs. A setter that
// throws `std::invalid_argument` leaves the settings written by earlier options in place.
void VelmoConnect::Impl::buildOptionTable() {
    Settings& s = settings;
    // Builds a bool setter for one capability bit: true ORs the bit in, and false clears only that
    // bit. Example: from 0x4, `--codec-mpegh true` gives 0x5, and `--codec-atmos false` then gives
    // 0x1.
    auto capabilityBit = [&s](uint32_t bit) {
        return [&s, bit](bool on) {
            if (on) {
                s.mdnsConfig_.capability |= bit;
            } else {
                s.mdnsConfig_.capability &= ~bit;
            }
        };
    };
    parser.addInt({"--log-level", "-l"}, "log_level_number",
                  "Log level\n      0: OFF\n      1: CRITICAL\n      2: ERROR\n      3: WARNING\n      4: INFO\n"
                  "      5: DEBUG\n      6: TRACE\n",
                  [](int level) {
                      // The accepted range is exactly the numbers `levelFor` maps to a level.
                      // Without this check, 7 would silently switch logging off instead of being
                      // refused.
                      if (level < 0 || level > 6) {
                          throw std::invalid_argument("Log level outside range");
                      }
                      // Applied at once, so log output during the rest of the parse and the start
                      // already uses this level.
                      setLogLevel(level);
                  });
    parser.addString({"--netif-for-deviceid"}, "network_interface_name_string", "Network interface for device",
                     [&s](const std::string& value) { s.netifForDeviceId_ = value; });
    parser.addString({"--additional-seed"}, "string", "Additional seed value for device ID",
                     [&s](const std::string& value) { s.additionalSeed_ = value; });
    parser.addBool({"--codec-mpegh"}, "true|false", "Codec MPEGH capability flag for mdns",
                   capabilityBit(Settings::kCapabilityMpegH));
    parser.addBool({"--codec-atmos"}, "true|false", "Codec Dolby Atmos capability flag for mdns",
                   capabilityBit(Settings::kCapabilityAtmos));
    parser.addString({"--model-name", "-m"}, "model_name_string", "Model name for mdns",
                     [&s](const std::string& value) { s.mdnsConfig_.modelName_ = value; });
    parser.addString({"--friendly-name", "-f"}, "friendly_name_string", "Friendly name for mdns",
                     [&s](const std::string& value) { s.mdnsConfig_.friendlyName_ = value; });
    parser.addInt({"--websocket-port", "-p"}, "port_number", "Websocket port", [&s](int port) {
        // The check runs before the casts, so the narrowing to `uint16_t` below cannot wrap. For
        // example, 70000 is refused here instead of becoming 4464.
        if (port < 1 || port > 65535) {
            throw std::invalid_argument("invalid port value");
        }
        // One option sets both ports, so the announced port always equals the client
        // communicator's port.
        s.mdnsConfig_.port = static_cast<uint16_t>(port);
        s.clientCommConfig_.port = static_cast<uint16_t>(port);
    });
    parser.addBool({"--disable-app-security"}, "true|false", "Disable app security",
                   [&s](bool value) { s.clientCommConfig_.disableAppSecurity = value; });
    parser.addUnsigned({"--enable-websocket-log"}, "websocket_log_level_number",
                       "Websocket log level\n      0: Disable\n      1: AccessCore\n      2: AccessCore_Controll\n"
                       "      3: All\n",
                       [&s](unsigned int level) {
                           // Only levels 0 to 3 are accepted, the ones the help text lists.
                           if (level > 3) {
                               throw std::invalid_argument("Websocket log level outside range");
                           }
                           s.clientCommConfig_.websocketLogLevel = static_cast<int>(level);
                       });
    // One flag turns certificate checking off for both playback and queue.
    parser.addBool({"--disable-web-security"}, "true|false", "Disable web security", [&s](bool value) {
        s.playbackConfig_.disableWebSecurity_ = value;
        s.queueConfig_.disableWebSecurity_ = value;
    });
    parser.addString({"--controller-unix-socket-path"}, "unix_socket_path", "Speaker communicator Unix socket path",
                     [&s](const std::string& value) { s.speakerConfig_.ctrlUnixSocketPath = value; });
    parser.addString({"--web-ca-path"}, "web_ca_cert_path", "Web certificate path",
                     [&s](const std::string& value) { s.webCaPath_ = value; });
    parser.addString({"--clientid"}, "velmo_client_id_string", "Client id",
                     [&s](const std::string& value) { s.clientId_ = value; });
    parser.addString({"--vc-certificate-path"}, "velmo_certificate_string", "velmo connect certificate path",
                     [&s](const std::string& value) { s.certificatePath_ = value; });
    parser.addString({"--vc-recipient-key-path"}, "recipient_key_path",
                     "Recipient key of the velmo connect certificate",
                     [&s](const std::string& value) { s.clientCommConfig_.recipientKeyPath = value; });
    parser.addBool({"--enable-debug-port"}, "true|false", "Enable debug port",
                   [&s](bool value) { s.enableDebugPort_ = value; });
    parser.addString({"--event-host"}, "event_host_string", "Event reporting host", [&s](const std::string& value) {
        // An empty value is accepted and leaves event upload off. Any other value must pass
        // `EventManager::isValidEventHost`.
        if (!value.empty() && !EventManager::isValidEventHost(value)) {
            throw std::invalid_argument("invalid event host");
        }
        s.eventHost_ = value;
    });
    // The help callback only records the request; `applyCommandLine` prints the text once `parse`
    // has succeeded.
    parser.addHelp({"-?", "-h", "--help"}, "display usage information", [this] { showHelp_ = true; });
}

void VelmoConnect::Impl::teardown() noexcept {
    // Each step has its own try, so a failure in one still lets the next one and the releases
    // below run.
    try {
        // `debugConsolePort_` is null when the debug port was off or the start threw before
        // creating it.
        if (settings.enableDebugPort_ && debugConsolePort_) {
            debugConsolePort_->stop();
        }
    } catch (const std::exception& e) {
        QLOG_ERROR("stopping the debug console failed: {}", e.what());
    }
    try {
        // `serviceManager_` is null when `createServices` threw before creating it, for example
        // when no client id was given.
        if (serviceManager_) {
            serviceManager_->finishAll();
        }
    } catch (const std::exception& e) {
        QLOG_ERROR("finishing the services failed: {}", e.what());
    }
    // The services first (playback leading), then the manager, whose name
    // table holds the last references.
    playbackController_.reset();
    playbackEngine_.reset();
    clientCommunicator_.reset();
    queueManager_.reset();
    sessionManager_.reset();
    speakerCommunicator_.reset();
    mdnsServer_.reset();
    serviceManager_.reset();
}

std::string opensslVersionWarning(unsigned long built, unsigned long runtime) {
    // Only the major version (top four bits) and the release status (lowest
    // four bits) matter; another minor or patch release is compatible.
    constexpr unsigned long kMatters = 0xf000000fUL;
    // Example: a build against 0x30000020 run with 0x30100010 differs in 0x00100030, which masks
    // to 0, so there is no warning. Against 0x30000020 run with 0x1010107f, the difference masks
    // to 0x2000000f, so the text is returned. The equality test is already covered by the mask
    // test.
    if (runtime == built || ((runtime ^ built) & kMatters) == 0) {
        return {};
    }
    // The text is at most 84 characters: the fixed words plus two values of up to 16 hex digits
    // each. `snprintf` stays within the 128 bytes.
    char text[128];
    std::snprintf(text, sizeof(text), "OpenSSL version mismatch. Built against %lx, you have %lx\n", built, runtime);
    return text;
}

// `impl_` is built first, so the option setters capture the live Impl. A mismatch only warns on
// standard error; construction goes on.
VelmoConnect::VelmoConnect() : impl_(std::make_unique<Impl>()) {
    std::string warning = opensslVersionWarning(OPENSSL_VERSION_NUMBER, OpenSSL_version_num());
    if (!warning.empty()) {
        std::cerr << warning << std::flush;
    }
    impl_->buildOptionTable();
}

VelmoConnect::~VelmoConnect() {
    // `stop` does nothing unless a start succeeded, so destroying an object that was never started
    // skips teardown.
    stop();
    if (impl_->httpInitialised_) {
        try {
            // The clean-up can throw, and the destructor must not, so any exception is only
            // logged.
            HttpClient::globalCleanup();
        } catch (const std::exception& e) {
            QLOG_ERROR("HTTP clean-up failed: {}", e.what());
        }
    }
}

int VelmoConnect::applyCommandLine(int argc, char** argv) {
    // Refused once started, because the services have already copied the settings, and new values
    // would not reach them.
    if (impl_->started_) {
        throw std::runtime_error("Cannot apply command line when already started");
    }
    auto result = impl_->parser.parse(argc, argv);
    if (!result.ok()) {
        std::cerr << ("Error in command line: " + result.error + "\n") << std::flush;
        return -1;
    }
    // Help is tested only after a successful parse, so an invalid option elsewhere returns -1 even
    // when `--help` is present.
    if (impl_->showHelp_) {
        std::cout << impl_->parser.helpText() << std::flush;
        return 1;
    }
    return 0;
}

void VelmoConnect::start() {
    startWith(true);
}

void VelmoConnect::startByController() {
    startWith(false);
}

void VelmoConnect::startWith(bool allServices) {
    if (impl_->started_) {
        return;
    }
    if (!allServices) {
        // `autoStart_` is turned off before `createServices` hands `mdnsConfig_` to the server, so
        // the announcement waits for the controller. The change stays in `settings`, so a later
        // `start` also keeps it off.
        impl_->settings.mdnsConfig_.autoStart_ = false;
    }
    try {
        createServices();
        // "speaker" is started by name in both modes; only `start` goes on to `startAll`.
        impl_->serviceManager_->start("speaker");
        if (allServices) {
            impl_->serviceManager_->startAll();
        }
    } catch (...) {
        // Whatever threads had started are finished in order before the
        // exception goes on, so it never meets a running service.
        impl_->teardown();
        // A bare `throw` passes on the original exception and its type, so `main` prints its
        // message.
        throw;
    }
    // Reached only when nothing above threw.
    impl_->started_ = true;
}

void VelmoConnect::stop() noexcept {
    if (!impl_->started_) {
        return;
    }
    // Cleared before teardown, so any further call to `stop` returns at once.
    impl_->started_ = false;
    impl_->teardown();
}

bool VelmoConnect::isStarted() const noexcept {
    return impl_->started_;
}

const VelmoConnect::Settings& VelmoConnect::settings() const noexcept {
    return impl_->settings;
}

const char* VelmoConnect::getVersion() noexcept {
    return "1.5.2.56";
}

const char* VelmoConnect::getCommitId() noexcept {
    return STREAMD_COMMIT_ID;
}

void VelmoConnect::createServices() {
    Impl& d = *impl_;
    Settings& s = d.settings;
    if (d.started_) {
        return;
    }
    // Checked before anything global is touched, so a missing client id leaves HTTP uninitialised
    // and every service pointer null.
    if (s.clientId_.empty()) {
        throw std::runtime_error("clientid for VelmoConnect must be provided.");
    }
    if (!s.certificatePath_.empty()) {
        // An empty path leaves `CertKeyStore::configuredPath` as it was.
        CertKeyStore::configuredPath = s.certificatePath_;
    }
    HttpClient::globalInit(s.webCaPath_);
    // Set right after the init, so a throw later in this function still lets the destructor clean
    // up.
    d.httpInitialised_ = true;

    d.serviceManager_ = std::make_shared<ServiceManager>();

    // The services in the order clientcomm, queue, playback, session,
    // speaker, mdns.
    d.clientCommunicator_ = ClientCommunicator::getInstance();
    d.queueManager_ = QueueManager::getInstance();
    // https stream URLs are checked against the web CA too, when it is a file.
    if (!s.webCaPath_.empty()) {
        // The CA file is handed to the example player only when `getInstance` returns one.
        if (auto player = ExamplePlayer::getInstance()) {
            player->setCaFile(s.webCaPath_);
        }
    }
    d.playbackController_ = PlaybackController::getInstance();
    d.sessionManager_ = SessionManager::getInstance();
    d.speakerCommunicator_ = SpeakerCommunicator::getInstance();
    d.mdnsServer_ = MdnsServer::getInstance();

    // A new engine is made on each start, with the client id and model name as they stand after
    // the command line.
    d.playbackEngine_ = std::make_shared<PlaybackEngineVelmo>(s.clientId_, s.mdnsConfig_.modelName_);
    // Always set, so that "event reporting off" is logged when there is none.
    d.playbackEngine_->setEventHost(s.eventHost_);
    PlaybackController::Config playbackConfig;
    playbackConfig.disableWebSecurity_ = s.playbackConfig_.disableWebSecurity_;
    // Only the web-security flag is copied into the controller's configuration. The engine is
    // registered after that, under "velmo".
    d.playbackController_->setConfig(playbackConfig);
    d.playbackController_->registerEngine("velmo", d.playbackEngine_);

    // Computed just before the announcement's configuration is handed over, from the interface and
    // seed the command line chose.
    s.mdnsConfig_.deviceId = generateDeviceId(s.netifForDeviceId_, s.additionalSeed_);
    // Names that would not fit the announcement stop the start: the service
    // would otherwise go on with its previous (constructor's) configuration.
    if (!d.mdnsServer_->setConfig(s.mdnsConfig_)) {
        // `checkConfig` is called only to turn the refusal into the exception's text.
        throw std::runtime_error(MdnsServer::checkConfig(s.mdnsConfig_));
    }

    // Configuration of "clientcomm", "queue" and "speaker".
    d.clientCommunicator_->setConfig(s.clientCommConfig_);
    QueueManager::Config queueConfig;
    queueConfig.disableWebSecurity_ = s.queueConfig_.disableWebSecurity_;
    d.queueManager_->setConfig(queueConfig);
    // The mix loader after the queue's configuration: registration hands it
    // the certificate-checking flag. The queue service keeps it.
    d.queueManager_->registerQueueWindowLoader("velmo", std::make_shared<VelmoQueueWindowLoader>());
    // The Unix socket path reaches "speaker" here, before registration and before `startWith`
    // starts it by name.
    d.speakerCommunicator_->setConfig(s.speakerConfig_);

    // Registration with the manager in the order taken above.
    d.serviceManager_->registerService(d.clientCommunicator_);
    d.serviceManager_->registerService(d.queueManager_);
    d.serviceManager_->registerService(d.playbackController_);
    d.serviceManager_->registerService(d.sessionManager_);
    d.serviceManager_->registerService(d.speakerCommunicator_);
    d.serviceManager_->registerService(d.mdnsServer_);

    if (s.enableDebugPort_) {
        // The console gets the manager and is started only after all six registrations.
        d.debugConsolePort_ = std::make_unique<DebugConsolePort>(d.serviceManager_);
        d.debugConsolePort_->start();
    }
}

}  // namespace quarn
