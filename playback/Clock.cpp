/*
 * Provides the default `Clock`: a system-clock implementation handed out as one shared,
 * process-wide instance.
 */
#include "playback/Clock.h"

#include <chrono>

namespace quarn {

namespace {

class SystemClock : public Clock {
public:
    uint64_t nowMs() const noexcept override {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    }
};

}  // namespace

std::shared_ptr<const Clock> systemClock() {
    // Initialised once on the first call, even when calls race; every caller then shares this
    // instance.
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

}  // namespace quarn
