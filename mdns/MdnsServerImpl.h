// The one implementation of the "mdns" service, on the Avahi client library
// with a threaded poll.
//
// State: the announcement state (0 off, 1 running: the Avahi side was
// started, 2 failed: starting it failed) changes only on the service thread
// (and in `start` and `finish`, while that thread does not run). Whether the
// record is out ("announced", shown by the "state" dump) follows the Avahi
// callbacks: a running announcement may be waiting for the daemon.
//
// Threads:
//  - The service thread runs `handleMessage`; `start` and `finish` run on
//    their caller's thread, serialised by a life-cycle mutex, never on the
//    service thread.
//  - Avahi's poll thread runs the client and entry-group callbacks with the
//    poll lock held; they read the configuration, register the service and
//    rename it after a collision. A failed client is handed to the service
//    thread (`kMsgMdnsClientFailed`), which makes a new one.
//  - The configuration, the client, the entry group and the registered name
//    are shared with the poll thread: the service thread changes or uses
//    them only under the poll lock. The poll thread is stopped and joined
//    without it.
//  - Callbacks come in the library's order for one client: its states
//    (connecting, registering, running, collision, failure), and the states
//    of its entry group once the service is added. None comes after a stop
//    of the announcement or `finish`: the poll thread has been joined and
//    the client freed. A failure posted just before is ignored (its client
//    number is gone).
//  - A client that cannot be made again (the bus itself is gone) leaves the
//    state at 1 with nothing announced until the next stop and start.
//  - A failed entry group is reset and announced again on the poll thread,
//    by a timeout of the poll (no thread of its own): `kAnnounceRetryFirst`
//    after the failure, the pause doubled after each further failure (a new
//    one, or the new announcement failing) up to `kAnnounceRetryMax`, and
//    back to the first once the group is established. A client that fails
//    or stops ends a pending retry; a client that runs announces at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "avahi/Avahi.h"
#include "mdns/MdnsServer.h"

namespace quarn {

class MdnsServerImpl : public MdnsServer {
public:
    static constexpr int32_t kStateOff = 0;
    static constexpr int32_t kStateRunning = 1;
    static constexpr int32_t kStateFailed = 2;
    /// Pauses before a failed entry group is announced again.
    static constexpr std::chrono::milliseconds kAnnounceRetryFirst{1000};
    static constexpr std::chrono::milliseconds kAnnounceRetryMax{60000};

    MdnsServerImpl();
    /// Finishes the service.
    ~MdnsServerImpl() override;

    void handleMessage(uint32_t id, const Json& data) override;
    using Service::start;
    /// Logs the two flags, announces when `autoStart_` is set (unless already
    /// running), then starts the message thread. A call while the service
    /// runs changes nothing else.
    void start() override;
    /// Stops the message thread (queued messages are dropped), then withdraws
    /// the announcement and releases the Avahi side.
    void finish() override;
    /// "state" (or empty): the state and whether the record is out;
    /// "config": the nine fields.
    std::string dump(const std::string& target) override;

    const Config& getConfig() const override;
    bool setConfig(const Config& config) override;

    /// The TXT record of `config`: "mn", "ca", "id", "fn", "ve" = "1".
    static avahi::StringList makeTxtRecord(const Config& config);

private:
    bool verifyConfig(const Config& config) const;

    void procSetConfig(const Json& data);
    void procStartServer();
    void procStopServer();
    void procChangeFriendlyName(const Json& data);
    void procClientFailed(const Json& data);

    /// Makes the Avahi side unless it exists; false when that fails.
    bool ensureAvahi();
    bool startServer();
    /// Makes a client that waits for the daemon; poll lock held.
    bool makeClient();
    /// Withdraws everything and releases the Avahi side. Never throws.
    void teardown() noexcept;
    /// Updates the TXT record of the running announcement; the result code.
    int changeFriendlyName();

    // On the poll thread (or inside client creation), poll lock held.
    static void clientCallback(AvahiClient* client, AvahiClientState state, void* userdata) noexcept;
    static void entryGroupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) noexcept;
    static void announceRetryCallback(AvahiTimeout* timeout, void* userdata) noexcept;
    void onClientState(AvahiClient* client, AvahiClientState state);
    void onEntryGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state);
    void onAnnounceRetry();
    /// Arms the retry of the announcement and doubles the next pause.
    void scheduleAnnounceRetry();
    /// Adds and commits the service unless the group holds it; false when
    /// that failed.
    bool createService(AvahiClient* client);
    void takeAlternativeName();

    std::mutex life_mutex_;

    // Service thread; written under the poll lock while a poll exists.
    Config config_;

    std::atomic<int32_t> state_{kStateOff};
    std::atomic<bool> announced_{false};

    // Service thread.
    bool avahiStarted_ = false;
    avahi::ThreadedPoll poll_;

    // Under the poll lock.
    avahi::Client client_;
    avahi::EntryGroup group_;
    std::string registeredName_;  ///< the instance name, after collisions
    uint64_t clientGeneration_ = 0;
    avahi::Timeout announceRetry_;                                        ///< made at the first group failure
    std::chrono::milliseconds announceRetryDelay_ = kAnnounceRetryFirst;  ///< the next pause
};

}  // namespace quarn
