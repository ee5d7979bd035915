// Move-only owners of the Avahi client library's handles: the threaded poll,
// its lock, a timeout of the poll, a client, an entry group and a string list.
//
// Threads: a threaded poll runs a thread of its own, on which the library
// calls every client and entry-group callback with the poll's lock held. While
// that thread runs, any other thread holds the lock (`PollLock`) around every
// call into the poll, a timeout, a client or an entry group made on it,
// creation and destruction included. Only `ThreadedPoll::stop` and the destruction of a
// running `ThreadedPoll` are made without the lock: they join the poll thread.
// Neither is ever called on the poll thread. A callback never takes the lock
// (it holds it already). String lists belong to the thread that made them.
//
// Every operation is noexcept; a failed creation leaves an empty owner.
#pragma once

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <avahi-common/watch.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quarn::avahi {

/// The library's text for an error code ("Daemon not running", ...).
std::string errorText(int error);

/// The library's next service name after a collision: "name #2", then
/// "name #3" and so on, shortened to fit a DNS label. Empty when the library
/// fails.
std::string alternativeServiceName(const std::string& name);

/// Owns an `AvahiThreadedPoll`; stops its thread (if running) and frees it.
class ThreadedPoll {
public:
    ThreadedPoll() noexcept = default;
    ~ThreadedPoll();
    ThreadedPoll(ThreadedPoll&& other) noexcept;
    ThreadedPoll& operator=(ThreadedPoll&& other) noexcept;
    ThreadedPoll(const ThreadedPoll&) = delete;
    ThreadedPoll& operator=(const ThreadedPoll&) = delete;

    /// A new poll whose thread is not running yet; empty on failure.
    static ThreadedPoll create() noexcept;

    explicit operator bool() const noexcept { return poll_ != nullptr; }
    AvahiThreadedPoll* get() const noexcept { return poll_; }
    /// The poll interface that clients are made on.
    const AvahiPoll* api() const noexcept;

    /// Starts the poll thread; may be called with the lock held (the thread
    /// then waits for it). False when it could not be started.
    bool start() noexcept;
    /// Ends the poll thread and joins it; nothing when it does not run.
    /// Called without the lock.
    void stop() noexcept;
    bool running() const noexcept { return running_; }

    void lock() noexcept;
    void unlock() noexcept;

    /// Stops the thread and frees the poll. Called without the lock.
    void reset() noexcept;

private:
    AvahiThreadedPoll* poll_ = nullptr;
    bool running_ = false;
};

/// Holds the lock of a threaded poll, like std::unique_lock. Over an empty
/// poll it holds nothing.
class PollLock {
public:
    explicit PollLock(ThreadedPoll& poll) noexcept;
    ~PollLock();
    PollLock(PollLock&& other) noexcept;
    PollLock& operator=(PollLock&& other) noexcept;
    PollLock(const PollLock&) = delete;
    PollLock& operator=(const PollLock&) = delete;

    /// Releases the lock early.
    void unlock() noexcept;

private:
    AvahiThreadedPoll* poll_ = nullptr;
};

/// Owns an `AvahiTimeout` of a poll: its callback runs on the poll thread,
/// once for each `arm`. Freed before the poll it was made on.
class Timeout {
public:
    Timeout() noexcept = default;
    ~Timeout();
    Timeout(Timeout&& other) noexcept;
    Timeout& operator=(Timeout&& other) noexcept;
    Timeout(const Timeout&) = delete;
    Timeout& operator=(const Timeout&) = delete;

    /// A new timeout on `poll` that is not armed; empty on failure.
    static Timeout create(const AvahiPoll* poll, AvahiTimeoutCallback callback, void* userdata) noexcept;

    explicit operator bool() const noexcept { return timeout_ != nullptr; }

    /// The callback runs once, `delay` from now; an earlier arming is replaced.
    void arm(std::chrono::milliseconds delay) noexcept;
    /// The callback does not run until armed again.
    void disarm() noexcept;

    void reset() noexcept;

private:
    const AvahiPoll* poll_ = nullptr;
    AvahiTimeout* timeout_ = nullptr;
};

/// Owns an `AvahiClient`.
class Client {
public:
    Client() noexcept = default;
    ~Client();
    Client(Client&& other) noexcept;
    Client& operator=(Client&& other) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// A new client on `poll`. `callback` may run inside this call, before
    /// the client is returned, with the client handle as its argument. Empty
    /// on failure, with the library's code in `error`.
    static Client create(const AvahiPoll* poll, AvahiClientFlags flags, AvahiClientCallback callback, void* userdata,
                         int& error) noexcept;

    explicit operator bool() const noexcept { return client_ != nullptr; }
    AvahiClient* get() const noexcept { return client_; }

    void reset() noexcept;

private:
    AvahiClient* client_ = nullptr;
};

class StringList;

/// Owns an `AvahiEntryGroup`. Services are added on every interface and
/// protocol, without flags, in the default domain and on the default host.
class EntryGroup {
public:
    EntryGroup() noexcept = default;
    ~EntryGroup();
    EntryGroup(EntryGroup&& other) noexcept;
    EntryGroup& operator=(EntryGroup&& other) noexcept;
    EntryGroup(const EntryGroup&) = delete;
    EntryGroup& operator=(const EntryGroup&) = delete;

    /// A new, empty group of `client`; empty on failure.
    static EntryGroup create(AvahiClient* client, AvahiEntryGroupCallback callback, void* userdata) noexcept;

    explicit operator bool() const noexcept { return group_ != nullptr; }
    AvahiEntryGroup* get() const noexcept { return group_; }

    bool isEmpty() const noexcept;
    /// The library's result codes: 0 or a negative error.
    int addService(const std::string& name, const std::string& type, uint16_t port, const StringList& txt) noexcept;
    int commit() noexcept;
    /// Withdraws and removes every entry.
    int clear() noexcept;
    int updateServiceTxt(const std::string& name, const std::string& type, const StringList& txt) noexcept;

    void reset() noexcept;

private:
    AvahiEntryGroup* group_ = nullptr;
};

/// Owns an `AvahiStringList` (a TXT record).
class StringList {
public:
    StringList() noexcept = default;
    ~StringList();
    StringList(StringList&& other) noexcept;
    StringList& operator=(StringList&& other) noexcept;
    StringList(const StringList&) = delete;
    StringList& operator=(const StringList&) = delete;

    /// A list of the one entry `text`; empty on failure.
    static StringList withText(const std::string& text) noexcept;

    /// Adds "key=value". False (the list unchanged) on failure.
    bool addPair(const std::string& key, const std::string& value) noexcept;

    explicit operator bool() const noexcept { return list_ != nullptr; }
    AvahiStringList* get() const noexcept { return list_; }
    /// The entries in the order they were added.
    std::vector<std::string> entries() const;

private:
    AvahiStringList* list_ = nullptr;
};

}  // namespace quarn::avahi
