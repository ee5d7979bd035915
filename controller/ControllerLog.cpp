/*
 * Keeps one process-wide spdlog logger with a colour stdout sink, built on first use and forced
 * into existence during static initialisation so it is ready before main. Callers reach it through
 * a pointer accessor. Level numbers 2 to 6 map to spdlog levels, and any other number turns
 * logging off.
 */
#include "controller/ControllerLog.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <memory>

namespace quarn {

namespace {

constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e]%^[%L]%$[%n:%@] %v";

spdlog::logger& libraryLogger() {
    // Constructed on first use, which happens during static initialisation
    // (see kEarly below), and never destroyed before exit.
    static spdlog::logger logger(
        "quarn", std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic));
    // Function-local statics are initialised once and thread-safely, so level info and the pattern
    // are applied only on the first call.
    static const bool configured = [] {
        logger.set_level(spdlog::level::info);
        logger.set_formatter(std::make_unique<spdlog::pattern_formatter>(kPattern));
        return true;
    }();
    (void)configured;
    return logger;
}

// The comma expression calls libraryLogger during static initialisation; the bool itself is never
// read.
[[maybe_unused]] const bool kEarly = (libraryLogger(), true);

}  // namespace

spdlog::logger* getControllerLogger() noexcept {
    return &libraryLogger();
}

// For example, 4 gives info, while 1 or 7 falls to the default and gives off.
spdlog::level::level_enum controllerLogLevel(int32_t level) noexcept {
    switch (level) {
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

void setControllerLogLevel(int32_t level) noexcept {
    libraryLogger().set_level(controllerLogLevel(level));
}

void initControllerLogger() {
    setControllerLogLevel(4);
    // Re-installs the pattern, replacing any formatter set since.
    libraryLogger().set_formatter(std::make_unique<spdlog::pattern_formatter>(kPattern));
}

}  // namespace quarn
