// Test peer: a service on the real bus that stands in for another service
// and records what it is sent, in order.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/Service.h"
#include "support/Wait.h"

namespace testsupport {

class ProbeService : public quarn::Service {
public:
    using Message = std::pair<uint32_t, quarn::Json>;
    using quarn::Service::start;

    explicit ProbeService(const char* name) : Service(name) {}

    void handleMessage(uint32_t id, const quarn::Json& data) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.emplace_back(id, data);
    }
    std::vector<Message> messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::vector<quarn::Json> with(uint32_t id) {
        std::vector<quarn::Json> out;
        for (auto& m : messages()) {
            if (m.first == id) {
                out.push_back(m.second);
            }
        }
        return out;
    }
    bool waitCount(uint32_t id, size_t count) {
        return waitUntil([&] { return with(id).size() >= count; });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.clear();
    }
    /// Returns once every message queued to this probe before the call has
    /// been recorded.
    void drain() {
        runQuery([] { return std::string(); });
    }

private:
    std::mutex mutex_;
    std::vector<Message> messages_;
};

}  // namespace testsupport
