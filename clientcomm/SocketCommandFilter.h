// The admission filter of the app link: which connections are not yet
// admitted, and the words they may still exchange.
//
// Threads: every operation may be called from any thread; each runs under the
// filter's one mutex. (The websocket thread restricts and unrestricts on open
// and close and asks `isBlocked` for every frame; the service thread changes
// admission and asks for each delivery.)
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace quarn {

class SocketCommandFilter {
public:
    /// Appends `socketId` to the restricted connections (no duplicate check).
    void restrict(int socketId);
    /// Removes the first occurrence of `socketId`; an absent id changes nothing.
    void unrestrict(int socketId);
    /// Removes every occurrence of `socketId`: its connection has closed.
    void forget(int socketId);
    /// Removes every connection: the server that had them has stopped.
    void forgetAll();
    /// Adds a word that restricted connections may send and receive.
    void allowCommand(const std::string& word);
    /// True when `socketId` is restricted and `word` is not allowed to it.
    bool isBlocked(int socketId, const std::string& word) const;
    /// Empty for an allowed word, otherwise every restricted connection.
    std::vector<int> blockedSocketsFor(const std::string& word) const;

private:
    bool allowedUnlocked(const std::string& word) const;

    mutable std::mutex mutex_;
    std::vector<std::string> sessionCommands_;
    std::vector<int> restrictedSocketIds_;
};

}  // namespace quarn
