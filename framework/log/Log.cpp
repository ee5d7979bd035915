/*
 * Keeps one spdlog logger for the whole process. It is created inside `processLogger` on first
 * use, and `kEarly` forces that during static initialisation. `levelFor` maps the daemon's level
 * numbers 0 to 6 to spdlog levels, used by `setLogLevel` and `setLogPattern`.
 */
#include "framework/log/Log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

namespace quarn {

namespace {

spdlog::logger& processLogger() {
    // Constructed on first use, which happens during static initialisation
    // (see kEarly below), and never destroyed before exit.
    static spdlog::logger logger(
        "quarn", std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic));
    // Runs once, on the first call, thread-safely as a function-local static. It starts the logger
    // at info level.
    static const bool configured = [] {
        logger.set_level(spdlog::level::info);
        logger.flush_on(spdlog::level::off);
        return true;
    }();
    (void)configured;
    return logger;
}

// Calling `processLogger` from a namespace-scope initialiser creates the logger before `main`.
[[maybe_unused]] const bool kEarly = (processLogger(), true);

// Example: 5 gives debug. Values 0, 7 and -1 fall to the default and switch logging off.
spdlog::level::level_enum levelFor(int level) noexcept {
    switch (level) {
        case 1:
            return spdlog::level::critical;
        case 2:
            return spdlog::level::err;
        case 3:
            return spdlog::level::warn;
        case 4:
            return spdlog::level::info;
        case 5:
            return spdlog::level::debug;
        case 6:
            return spdlog::level::trace;
        default:
            return spdlog::level::off;
    }
}

}  // namespace

spdlog::logger* getLogger() noexcept {
    return &processLogger();
}

void setLogLevel(int level) noexcept {
    processLogger().set_level(levelFor(level));
}

void setLogPattern(int level) {
    setLogLevel(level);
    processLogger().set_formatter(
        std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%d %H:%M:%S.%e]%^[%L]%$[%n:%@] %v"));
}

}  // namespace quarn
