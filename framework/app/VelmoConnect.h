// The application object of `streamd`: its settings and command line, and the
// start and stop of the service manager, the services and the debug console.
//
// Life cycle: constructed (defaults set, OpenSSL checked, option table built)
// -> `applyCommandLine` -> `start` or `startByController` -> `stop` ->
// destroyed. `start` after `stop` creates everything again.
//
// Threads: one thread (the daemon's main thread) calls every operation; the
// object is not shared. The services it starts run on their own threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "clientcomm/ClientCommunicator.h"
#include "mdns/MdnsServer.h"
#include "speaker/SpeakerCommunicator.h"

namespace quarn {

class VelmoConnect {
public:
    /// What the command line sets, with the defaults the constructor gives.
    /// Each record mirrors the configuration record of the service it is
    /// handed to at start.
    struct Settings {
        /// The DNS-SD announcement ("mdns").
        using MdnsConfig = MdnsServer::Config;
        /// "playback" and "queue": true turns off certificate checking.
        struct WebSecurityConfig {
            bool disableWebSecurity_ = false;
        };

        static constexpr uint32_t kCapabilityMpegH = 0x1;
        static constexpr uint32_t kCapabilityAtmos = 0x4;

        MdnsConfig mdnsConfig_;
        ClientCommunicator::Config clientCommConfig_;
        WebSecurityConfig playbackConfig_;
        WebSecurityConfig queueConfig_;
        SpeakerCommunicator::Config speakerConfig_;
        std::string webCaPath_;
        std::string clientId_;
        std::string netifForDeviceId_;
        std::string additionalSeed_;
        std::string certificatePath_;
        bool enableDebugPort_ = false;
        /// Where play-log events and streaming metrics are uploaded: "host"
        /// or "host:port" (an IPv6 address in brackets). Empty (the
        /// default): no event is uploaded.
        std::string eventHost_;
    };

    /// Sets the defaults, warns on standard error when the run-time OpenSSL
    /// differs from the one built against in a way that matters, and builds
    /// the option table.
    VelmoConnect();
    /// `stop()`, then the global HTTP clean-up. Never throws.
    ~VelmoConnect();

    VelmoConnect(const VelmoConnect&) = delete;
    VelmoConnect& operator=(const VelmoConnect&) = delete;

    /// Parses the arguments; each option's setter writes its setting at once.
    /// Returns 0 when the daemon is to run, 1 when the help text was printed
    /// (standard output), -1 when an error was printed ("Error in command
    /// line: ..." on standard error). A setter's std::invalid_argument passes
    /// through. Throws std::runtime_error when already started.
    int applyCommandLine(int argc, char** argv);

    /// Creates, configures and registers the services, opens the debug console
    /// when asked for, starts "speaker" and then all others. Does nothing when
    /// started. Throws std::runtime_error when no client id was given, or with
    /// the refusal text of `MdnsServer::checkConfig` when the announcement's
    /// names would not fit; any exception leaves nothing running (what had
    /// started is stopped in order).
    void start();
    /// Like `start`, but only "speaker" runs; the controller starts the rest
    /// and the announcement later.
    void startByController();
    /// Closes the debug console, finishes every service and releases them in
    /// order. Does nothing when not started. Never throws.
    void stop() noexcept;

    bool isStarted() const noexcept;
    /// The current settings (read-only).
    const Settings& settings() const noexcept;

    /// "1.5.2.56".
    static const char* getVersion() noexcept;
    /// The 40 lowercase hex digits of the source revision the build was made
    /// from (40 zeros when it was unknown at build time).
    static const char* getCommitId() noexcept;

private:
    void startWith(bool allServices);
    void createServices();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// The warning written when the run-time OpenSSL version number `runtime`
/// differs from `built` in the major version or the release status ("" when
/// it does not matter): "OpenSSL version mismatch. Built against {built},
/// you have {runtime}" in lowercase hex, with a line end.
std::string opensslVersionWarning(unsigned long built, unsigned long runtime);

}  // namespace quarn
