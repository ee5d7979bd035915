// The text of an errno value, for log lines. Thread-safe.
#pragma once

#include <cstring>
#include <string>

namespace quarn {

inline std::string errnoText(int error) {
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be in `buffer`.
    return ::strerror_r(error, buffer, sizeof(buffer));
}

}  // namespace quarn
