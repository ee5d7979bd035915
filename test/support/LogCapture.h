// Test helper: collects the records of the process-wide logger.
//
// Install one before the code under test starts threads; it removes itself
// on destruction. Records are kept with their level, message, source file base
// name and the fully formatted line of the logger's own formatter.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/log/Log.h"

namespace testsupport {

struct LogRecord {
    spdlog::level::level_enum level;
    std::string message;
    std::string file;  // base name
    int line;
    std::string formatted;  // the line as the default formatter writes it
};

/// The records of one capture.
class CaptureSink {
public:
    void add(LogRecord record) {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(std::move(record));
        cond_.notify_all();
    }
    std::vector<LogRecord> records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.clear();
    }
    std::condition_variable& cond() { return cond_; }
    std::mutex& recordMutex() { return mutex_; }
    std::vector<LogRecord>& recordsUnlocked() { return records_; }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<LogRecord> records_;
};

/// The one sink that tests add to the daemon's logger. It is installed during
/// static initialisation, before any thread logs, and never removed (the
/// logger's sink list is not safe to change while other threads log); it
/// forwards records to the capture that is active at the moment.
class CaptureHub : public spdlog::sinks::sink {
public:
    static CaptureHub& instance() {
        static std::shared_ptr<CaptureHub> hub = [] {
            auto created = std::make_shared<CaptureHub>();
            quarn::getLogger()->sinks().push_back(created);
            return created;
        }();
        return *hub;
    }
    void setTarget(std::shared_ptr<CaptureSink> target) {
        std::lock_guard<std::mutex> lock(mutex_);
        target_ = std::move(target);
    }
    void log(const spdlog::details::log_msg& msg) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!target_) {
            return;
        }
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        LogRecord record;
        record.level = msg.level;
        record.message.assign(msg.payload.data(), msg.payload.size());
        const char* file = msg.source.filename != nullptr ? msg.source.filename : "";
        const char* slash = std::strrchr(file, '/');
        record.file = slash != nullptr ? slash + 1 : file;
        record.line = msg.source.line;
        record.formatted.assign(buf.data(), buf.size());
        target_->add(std::move(record));
    }
    void flush() override {}
    void set_pattern(const std::string& pattern) override {
        set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
    }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        std::lock_guard<std::mutex> lock(mutex_);
        formatter_ = std::move(formatter);
    }

private:
    std::mutex mutex_;
    std::shared_ptr<CaptureSink> target_;
    std::unique_ptr<spdlog::formatter> formatter_ = std::make_unique<spdlog::pattern_formatter>();
};

inline const bool kCaptureHubInstalled = (CaptureHub::instance(), true);

/// Captures the daemon's log records for its lifetime and sets the level
/// (default: trace). The level is restored to info afterwards. One capture at
/// a time.
class LogCapture {
public:
    explicit LogCapture(int level = 6) : sink_(std::make_shared<CaptureSink>()) {
        CaptureHub::instance().setTarget(sink_);
        quarn::setLogLevel(level);
    }
    ~LogCapture() {
        CaptureHub::instance().setTarget(nullptr);
        quarn::setLogLevel(4);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() { return sink_->records(); }
    void clear() { sink_->clear(); }

    /// Messages that contain `text`.
    std::vector<LogRecord> find(const std::string& text) {
        std::vector<LogRecord> out;
        for (auto& r : records()) {
            if (r.message.find(text) != std::string::npos) {
                out.push_back(r);
            }
        }
        return out;
    }
    bool contains(const std::string& text) { return !find(text).empty(); }

    /// Waits until a record containing `text` has been logged.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return waitForCount(text, 1, timeout);
    }

    /// Waits until at least `count` records containing `text` have been
    /// logged. Sleeps on the sink's condition variable and counts only the
    /// records added since its last look, so loggers are held up no longer
    /// than one check of the newest records.
    bool waitForCount(const std::string& text, std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(sink_->recordMutex());
        std::size_t seen = 0;
        std::size_t matched = 0;
        return sink_->cond().wait_for(lock, timeout, [&] {
            auto& records = sink_->recordsUnlocked();
            if (records.size() < seen) {  // cleared meanwhile
                seen = 0;
                matched = 0;
            }
            for (; seen < records.size(); ++seen) {
                if (records[seen].message.find(text) != std::string::npos) {
                    ++matched;
                }
            }
            return matched >= count;
        });
    }

private:
    std::shared_ptr<CaptureSink> sink_;
};

}  // namespace testsupport
