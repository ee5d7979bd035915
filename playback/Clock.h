// The clock that the streaming engine and its events read "now" from:
// milliseconds since the Unix epoch. The system clock by default; tests hand
// in a clock they set themselves, so that every time in an event report is
// known in advance and no test has to sleep.
//
// Threads: `nowMs` may be called from any thread; implementations are
// thread-safe.
#pragma once

#include <cstdint>
#include <memory>

namespace quarn {

class Clock {
public:
    virtual ~Clock() = default;
    /// Milliseconds since the Unix epoch, truncated.
    virtual uint64_t nowMs() const noexcept = 0;
};

/// The process-wide system clock (`std::chrono::system_clock`).
std::shared_ptr<const Clock> systemClock();

}  // namespace quarn
