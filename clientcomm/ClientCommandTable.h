// The routing table of the app link: which service owns each app command
// word, and the message id under which the command is sent to it.
//
// Threads: read-only; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace quarn {

struct ClientCommandRoute {
    std::string service;  ///< empty when the word is unknown
    uint32_t id = 0;      ///< 0 when the word is unknown
};

class ClientCommandTable {
public:
    /// The route of `word` (exact, case-sensitive), or an empty service with
    /// id 0.
    ClientCommandRoute find(const std::string& word) const;

    /// Every word with its route, in word order.
    static const std::map<std::string, ClientCommandRoute>& entries();
};

}  // namespace quarn
