// The daemon's one process-wide logger.
//
// `getLogger()` returns the spdlog logger "quarn" (colour console sink on
// standard output, default layout). It exists from static initialisation until
// process exit and is never null. Any thread may log; every record is written
// whole under the sink's mutex and flushed at once.
//
// Log through the QLOG_* macros: they pass the call site's file, line and
// function and test the level before anything is formatted.
#pragma once

#include <spdlog/spdlog.h>

namespace quarn {

/// The process-wide logger; callable from any thread.
spdlog::logger* getLogger() noexcept;

/// Sets the logger level from a command-line / debug-console level number:
/// 0 off, 1 critical, 2 error, 3 warning, 4 info, 5 debug, 6 trace; any other
/// number switches logging off. Callable from any thread.
void setLogLevel(int level) noexcept;

/// Sets the level as `setLogLevel` does and installs the compact pattern
/// "[%Y-%m-%d %H:%M:%S.%e]%^[%L]%$[%n:%@] %v" on every sink. The daemon keeps
/// the default layout and does not call it.
void setLogPattern(int level);

}  // namespace quarn

#define QLOG_AT(lvl, ...)                                                                                        \
    do {                                                                                                         \
        auto* qlog_logger_ = ::quarn::getLogger();                                                               \
        if (qlog_logger_->should_log(lvl)) {                                                                     \
            qlog_logger_->log(::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, lvl, \
                              __VA_ARGS__);                                                                      \
        }                                                                                                        \
    } while (false)

#define QLOG_TRACE(...) QLOG_AT(::spdlog::level::trace, __VA_ARGS__)
#define QLOG_DEBUG(...) QLOG_AT(::spdlog::level::debug, __VA_ARGS__)
#define QLOG_INFO(...) QLOG_AT(::spdlog::level::info, __VA_ARGS__)
#define QLOG_WARN(...) QLOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define QLOG_ERROR(...) QLOG_AT(::spdlog::level::err, __VA_ARGS__)
#define QLOG_CRITICAL(...) QLOG_AT(::spdlog::level::critical, __VA_ARGS__)

/// A failed parameter or state check: "[ASSERT] {func}({condition})" at
/// critical level; execution goes on.
#define QLOG_ASSERT(func, condition) QLOG_CRITICAL("[ASSERT] {}({})", func, condition)
