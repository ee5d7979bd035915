// The controller library's logger: one process-wide spdlog logger named
// "quarn" with a colour console sink on standard output (colours only when
// standard output is a terminal that supports them). It exists from static
// initialisation until process exit and is not registered with spdlog's
// registry, so it never meets the daemon's logger of the same name.
//
// The library itself writes no records through it; it is there for the
// programs that embed the library, which log with the QCTL_* macros (they
// pass the call site's file, line and function and test the level before
// anything is formatted).
//
// Threads: every function may be called from any thread; the level is stored
// atomically and every record is written whole under the sink's mutex.
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>

namespace quarn {

/// The library logger; never null.
spdlog::logger* getControllerLogger() noexcept;

/// The logger level of a library level number: 2 error, 3 warning, 4 info,
/// 5 debug, 6 trace; any other number (0, 1, negative, above 6) off.
spdlog::level::level_enum controllerLogLevel(int32_t level) noexcept;

/// Sets the library logger's level from a library level number.
void setControllerLogLevel(int32_t level) noexcept;

/// Sets level 4 (info) and installs the pattern
/// "[%Y-%m-%d %H:%M:%S.%e]%^[%L]%$[%n:%@] %v". `Controller::create` calls it.
void initControllerLogger();

}  // namespace quarn

#define QCTL_LOG_AT(lvl, ...)                                                                                    \
    do {                                                                                                         \
        auto* qctl_logger_ = ::quarn::getControllerLogger();                                                     \
        if (qctl_logger_->should_log(lvl)) {                                                                     \
            qctl_logger_->log(::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, lvl, \
                              __VA_ARGS__);                                                                      \
        }                                                                                                        \
    } while (false)

#define QCTL_TRACE(...) QCTL_LOG_AT(::spdlog::level::trace, __VA_ARGS__)
#define QCTL_DEBUG(...) QCTL_LOG_AT(::spdlog::level::debug, __VA_ARGS__)
#define QCTL_INFO(...) QCTL_LOG_AT(::spdlog::level::info, __VA_ARGS__)
#define QCTL_WARN(...) QCTL_LOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define QCTL_ERROR(...) QCTL_LOG_AT(::spdlog::level::err, __VA_ARGS__)
