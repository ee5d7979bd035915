// Test helper: a service that stands in for another one on the real message
// bus and records what it is sent. Its handler runs on its own worker; the
// readers may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "framework/Service.h"
#include "support/Wait.h"

namespace testsupport {

class Recorder : public quarn::Service {
public:
    using quarn::Service::start;
    explicit Recorder(const char* name) : Service(name) {}

    void handleMessage(uint32_t id, const quarn::Json& data) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.emplace_back(id, data);
    }
    /// Every message handled so far, in order.
    std::vector<std::pair<uint32_t, quarn::Json>> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    /// The payloads of the messages with this id, in order.
    std::vector<quarn::Json> with(uint32_t id) {
        std::vector<quarn::Json> out;
        for (auto& m : messages()) {
            if (m.first == id) {
                out.push_back(m.second);
            }
        }
        return out;
    }
    /// Waits until at least `count` messages with this id were handled.
    bool waitCount(uint32_t id, std::size_t count) {
        return waitUntil([&] { return with(id).size() >= count; });
    }
    /// Waits until at least `count` messages of any id were handled.
    bool waitTotal(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return waitUntil([&] { return messages().size() >= count; }, timeout);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<uint32_t, quarn::Json>> messages_;
};

}  // namespace testsupport
