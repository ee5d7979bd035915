/*
 * Wraps each Avahi handle in a move-only owner whose moves hand the raw pointer over with
 * std::exchange and leave the source null, so a handle is freed by only one owner. Most methods
 * check for a null handle first and then do nothing, report false, or return AVAHI_ERR_BAD_STATE
 * instead of calling the library. ThreadedPoll supplies the AvahiPoll that Timeout and Client are
 * made on, EntryGroup is made from a Client, and StringList carries the TXT entries an EntryGroup
 * publishes. Destruction and move-assignment release the old handle before another is taken.
 */
#include "avahi/Avahi.h"

#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/timeval.h>

#include <algorithm>
#include <memory>
#include <utility>

#if defined(__SANITIZE_THREAD__)
// Set when the compiler announces ThreadSanitizer through __SANITIZE_THREAD__; compilers that
// report it only through __has_feature reach the second branch.
#define QUARN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUARN_THREAD_SANITIZER 1
#endif
#endif

#ifdef QUARN_THREAD_SANITIZER
// libdbus (under the Avahi client) takes its global bus lock before the lock
// of a connection it is opening, and a connection's lock before the bus lock
// when it closes one. The connection being opened is known to no other thread
// yet, so the two orders cannot meet; ThreadSanitizer sees them on one address
// only because a closed connection's memory is reused for the next.
extern "C" const char* __tsan_default_suppressions() {
    return "deadlock:libdbus-1.so\n";
}
#endif

namespace quarn::avahi {

std::string errorText(int error) {
    // The null check keeps a null pointer from reaching the std::string constructor.
    const char* text = avahi_strerror(error);
    return text != nullptr ? text : "unknown error";
}

std::string alternativeServiceName(const std::string& name) {
    // The library allocates the returned name; avahi_free as the deleter releases it after it is
    // copied into the std::string, and a null result gives an empty string.
    std::unique_ptr<char, void (*)(void*)> next(avahi_alternative_service_name(name.c_str()), avahi_free);
    return next ? std::string(next.get()) : std::string();
}

// ---- ThreadedPoll ----------------------------------------------------------

ThreadedPoll::~ThreadedPoll() {
    reset();
}

// The moved-from poll is left empty and not running, so its destructor's reset does nothing.
ThreadedPoll::ThreadedPoll(ThreadedPoll&& other) noexcept
    : poll_(std::exchange(other.poll_, nullptr)), running_(std::exchange(other.running_, false)) {}

ThreadedPoll& ThreadedPoll::operator=(ThreadedPoll&& other) noexcept {
    if (this != &other) {
        // Frees this object's own poll first so it is not leaked when overwritten; the self check
        // keeps a self-move from freeing the poll it would then take.
        reset();
        poll_ = std::exchange(other.poll_, nullptr);
        running_ = std::exchange(other.running_, false);
    }
    return *this;
}

ThreadedPoll ThreadedPoll::create() noexcept {
    ThreadedPoll made;
    // A null result leaves an empty object that operator bool reports as false, with running_
    // still false from default construction.
    made.poll_ = avahi_threaded_poll_new();
    return made;
}

const AvahiPoll* ThreadedPoll::api() const noexcept {
    // A null result here is what Timeout::create and Client::create treat as failure; Client
    // reports it as AVAHI_ERR_INVALID_OBJECT.
    return poll_ != nullptr ? avahi_threaded_poll_get(poll_) : nullptr;
}

bool ThreadedPoll::start() noexcept {
    if (poll_ == nullptr || running_) {
        // An empty poll reports false, and a second start on a running poll returns true without
        // starting another thread.
        return running_;
    }
    // A negative library result means no thread started; running_ then stays false, so stop and
    // reset will not try to join it.
    running_ = avahi_threaded_poll_start(poll_) >= 0;
    return running_;
}

void ThreadedPoll::stop() noexcept {
    if (poll_ != nullptr && running_) {
        avahi_threaded_poll_stop(poll_);
        running_ = false;
    }
}

void ThreadedPoll::lock() noexcept {
    if (poll_ != nullptr) {
        avahi_threaded_poll_lock(poll_);
    }
}

void ThreadedPoll::unlock() noexcept {
    if (poll_ != nullptr) {
        avahi_threaded_poll_unlock(poll_);
    }
}

void ThreadedPoll::reset() noexcept {
    if (poll_ != nullptr) {
        // Stopping first joins the thread before its poll is freed; stop does nothing if start
        // never succeeded.
        stop();
        avahi_threaded_poll_free(std::exchange(poll_, nullptr));
    }
}

// ---- PollLock ----------------------------------------------------------------

PollLock::PollLock(ThreadedPoll& poll) noexcept : poll_(poll.get()) {
    // Only the raw pointer is kept, so unlocking reaches the same poll even if the ThreadedPoll
    // object is moved in the meantime.
    if (poll_ != nullptr) {
        avahi_threaded_poll_lock(poll_);
    }
}

PollLock::~PollLock() {
    unlock();
}

// The moved-from lock holds a null pointer, so only the new owner unlocks.
PollLock::PollLock(PollLock&& other) noexcept : poll_(std::exchange(other.poll_, nullptr)) {}

PollLock& PollLock::operator=(PollLock&& other) noexcept {
    if (this != &other) {
        // Releases whatever this lock holds before taking over the other's, so one owner never
        // holds two locks.
        unlock();
        poll_ = std::exchange(other.poll_, nullptr);
    }
    return *this;
}

void PollLock::unlock() noexcept {
    if (poll_ != nullptr) {
        // Clearing poll_ in the same step makes a second unlock, or the destructor after an early
        // unlock, a no-op.
        avahi_threaded_poll_unlock(std::exchange(poll_, nullptr));
    }
}

// ---- Timeout ---------------------------------------------------------------------

Timeout::~Timeout() {
    reset();
}

Timeout::Timeout(Timeout&& other) noexcept
    : poll_(std::exchange(other.poll_, nullptr)), timeout_(std::exchange(other.timeout_, nullptr)) {}

Timeout& Timeout::operator=(Timeout&& other) noexcept {
    if (this != &other) {
        reset();
        poll_ = std::exchange(other.poll_, nullptr);
        timeout_ = std::exchange(other.timeout_, nullptr);
    }
    return *this;
}

Timeout Timeout::create(const AvahiPoll* poll, AvahiTimeoutCallback callback, void* userdata) noexcept {
    Timeout made;
    if (poll != nullptr) {
        made.timeout_ = poll->timeout_new(poll, nullptr, callback, userdata);  // no time: not armed
        // poll_ is set only when the timeout exists, so the other methods can rely on a non-null
        // timeout_ implying a usable poll_.
        if (made.timeout_ != nullptr) {
            made.poll_ = poll;
        }
    }
    return made;
}

void Timeout::arm(std::chrono::milliseconds delay) noexcept {
    if (timeout_ != nullptr) {
        timeval when{};
        // Negative delays are clamped to 0 and become due at once; 250 ms gives a deadline 250 ms
        // after now. The count is narrowed to unsigned milliseconds.
        avahi_elapse_time(&when, static_cast<unsigned>(std::max<std::chrono::milliseconds::rep>(0, delay.count())), 0);
        poll_->timeout_update(timeout_, &when);
    }
}

void Timeout::disarm() noexcept {
    if (timeout_ != nullptr) {
        // A null time drops the pending deadline but keeps the timeout, so it can be armed again
        // later.
        poll_->timeout_update(timeout_, nullptr);
    }
}

void Timeout::reset() noexcept {
    if (timeout_ != nullptr) {
        // Freed through the interface of the poll it was made on; poll_ is then cleared so the
        // empty object holds neither pointer.
        poll_->timeout_free(std::exchange(timeout_, nullptr));
        poll_ = nullptr;
    }
}

// ---- Client --------------------------------------------------------------------

Client::~Client() {
    reset();
}

Client::Client(Client&& other) noexcept : client_(std::exchange(other.client_, nullptr)) {}

Client& Client::operator=(Client&& other) noexcept {
    if (this != &other) {
        reset();
        client_ = std::exchange(other.client_, nullptr);
    }
    return *this;
}

Client Client::create(const AvahiPoll* poll, AvahiClientFlags flags, AvahiClientCallback callback, void* userdata,
                      int& error) noexcept {
    Client made;
    // Cleared up front so a success leaves 0 in error rather than the caller's earlier value.
    error = 0;
    if (poll == nullptr) {
        // An empty poll is reported with a library error code, so callers can pass it to errorText
        // like any other failure.
        error = AVAHI_ERR_INVALID_OBJECT;
        return made;
    }
    // On failure the library returns null and writes its code into error, leaving the Client
    // empty.
    made.client_ = avahi_client_new(poll, flags, callback, userdata, &error);
    return made;
}

void Client::reset() noexcept {
    if (client_ != nullptr) {
        avahi_client_free(std::exchange(client_, nullptr));
    }
}

// ---- EntryGroup ------------------------------------------------------------------

EntryGroup::~EntryGroup() {
    reset();
}

EntryGroup::EntryGroup(EntryGroup&& other) noexcept : group_(std::exchange(other.group_, nullptr)) {}

EntryGroup& EntryGroup::operator=(EntryGroup&& other) noexcept {
    if (this != &other) {
        reset();
        group_ = std::exchange(other.group_, nullptr);
    }
    return *this;
}

EntryGroup EntryGroup::create(AvahiClient* client, AvahiEntryGroupCallback callback, void* userdata) noexcept {
    EntryGroup made;
    if (client != nullptr) {
        // A null client leaves the group empty.
        made.group_ = avahi_entry_group_new(client, callback, userdata);
    }
    return made;
}

bool EntryGroup::isEmpty() const noexcept {
    // An empty owner counts as empty; only a positive library result means no entries, so zero or
    // a negative error reads as not empty.
    return group_ == nullptr || avahi_entry_group_is_empty(group_) > 0;
}

int EntryGroup::addService(const std::string& name, const std::string& type, uint16_t port,
                           const StringList& txt) noexcept {
    if (group_ == nullptr) {
        // Without a group the library's bad-state code is returned instead of calling with null.
        return AVAHI_ERR_BAD_STATE;
    }
    // txt.get() is null for an empty StringList; the list stays owned by the StringList, whose
    // destructor frees it after this call.
    return avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                static_cast<AvahiPublishFlags>(0), name.c_str(), type.c_str(), nullptr,
                                                nullptr, port, txt.get());
}

int EntryGroup::commit() noexcept {
    return group_ != nullptr ? avahi_entry_group_commit(group_) : AVAHI_ERR_BAD_STATE;
}

int EntryGroup::clear() noexcept {
    // The group object stays alive after this, so it can be filled and committed again; only reset
    // frees it.
    return group_ != nullptr ? avahi_entry_group_reset(group_) : AVAHI_ERR_BAD_STATE;
}

int EntryGroup::updateServiceTxt(const std::string& name, const std::string& type, const StringList& txt) noexcept {
    if (group_ == nullptr) {
        return AVAHI_ERR_BAD_STATE;
    }
    // Uses the same interface, protocol, flags and default domain as addService.
    return avahi_entry_group_update_service_txt_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                       static_cast<AvahiPublishFlags>(0), name.c_str(), type.c_str(),
                                                       nullptr, txt.get());
}

void EntryGroup::reset() noexcept {
    if (group_ != nullptr) {
        avahi_entry_group_free(std::exchange(group_, nullptr));
    }
}

// ---- StringList --------------------------------------------------------------------

StringList::~StringList() {
    avahi_string_list_free(list_);
}

StringList::StringList(StringList&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}

StringList& StringList::operator=(StringList&& other) noexcept {
    if (this != &other) {
        avahi_string_list_free(list_);
        list_ = std::exchange(other.list_, nullptr);
    }
    return *this;
}

StringList StringList::withText(const std::string& text) noexcept {
    StringList made;
    // The null cast gives the library's variadic argument list a pointer-typed terminator, so the
    // list holds just text.
    made.list_ = avahi_string_list_new(text.c_str(), static_cast<const char*>(nullptr));
    return made;
}

bool StringList::addPair(const std::string& key, const std::string& value) noexcept {
    // The library returns a new head pointer; list_ is replaced only on success, so on failure the
    // old list stays owned here.
    AvahiStringList* grown = avahi_string_list_add_pair(list_, key.c_str(), value.c_str());
    if (grown == nullptr) {
        return false;
    }
    list_ = grown;
    return true;
}

std::vector<std::string> StringList::entries() const {
    // The library puts each new entry in front.
    std::vector<std::string> out;
    for (AvahiStringList* item = list_; item != nullptr; item = avahi_string_list_get_next(item)) {
        const uint8_t* text = avahi_string_list_get_text(item);
        // Entries carry a byte size rather than a terminator, so each string is built from pointer
        // and length.
        out.emplace_back(reinterpret_cast<const char*>(text), avahi_string_list_get_size(item));
    }
    // Reversal gives insertion order: after withText("a") and addPair("k","v") the chain reads k=v
    // then a, and the result is {"a", "k=v"}.
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace quarn::avahi
