/*
 * Keeps two lists under one mutex: the restricted socket ids, which may repeat because `restrict`
 * appends without checking, and the words that restricted connections may still use. A socket is
 * blocked for a word only while at least one entry for it remains, so a socket restricted twice
 * stays restricted after one `unrestrict`, until a second one or `forget`. Each query reads both
 * lists within one locked section, so it sees them as a consistent pair.
 */
#include "clientcomm/SocketCommandFilter.h"

#include <algorithm>

namespace quarn {

void SocketCommandFilter::restrict(int socketId) {
    std::lock_guard<std::mutex> lock(mutex_);
    restrictedSocketIds_.push_back(socketId);
}

void SocketCommandFilter::unrestrict(int socketId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(restrictedSocketIds_.begin(), restrictedSocketIds_.end(), socketId);
    if (it != restrictedSocketIds_.end()) {
        restrictedSocketIds_.erase(it);
    }
}

void SocketCommandFilter::forget(int socketId) {
    std::lock_guard<std::mutex> lock(mutex_);
    restrictedSocketIds_.erase(std::remove(restrictedSocketIds_.begin(), restrictedSocketIds_.end(), socketId),
                               restrictedSocketIds_.end());
}

void SocketCommandFilter::forgetAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    restrictedSocketIds_.clear();
    restrictedSocketIds_.shrink_to_fit();
}

void SocketCommandFilter::allowCommand(const std::string& word) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessionCommands_.push_back(word);
}

// Takes no lock: callers already hold `mutex_`, and `std::mutex` is not recursive, so locking it
// again here would deadlock.
bool SocketCommandFilter::allowedUnlocked(const std::string& word) const {
    return std::find(sessionCommands_.begin(), sessionCommands_.end(), word) != sessionCommands_.end();
}

bool SocketCommandFilter::isBlocked(int socketId, const std::string& word) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool restricted =
        std::find(restrictedSocketIds_.begin(), restrictedSocketIds_.end(), socketId) != restrictedSocketIds_.end();
    return restricted && !allowedUnlocked(word);
}

std::vector<int> SocketCommandFilter::blockedSocketsFor(const std::string& word) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (allowedUnlocked(word)) {
        return {};
    }
    // Returns a copy, duplicates included, so the caller can use it after the lock is released.
    return restrictedSocketIds_;
}

}  // namespace quarn
