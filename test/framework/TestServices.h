// Small services for the framework tests.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/ServiceManager.h"
#include "support/Gate.h"

namespace testsupport {

/// Records every message it handles (id and payload); optionally blocks in
/// the handler of one id until a gate opens.
class RecordingService : public quarn::Service {
public:
    using quarn::Service::start;
    explicit RecordingService(const char* name) : Service(name) {}

    void handleMessage(uint32_t id, const quarn::Json& data) override {
        if (id == blockId && blockGate != nullptr) {
            entered.open();
            blockGate->wait();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        handled_.emplace_back(id, data);
    }

    std::vector<std::pair<uint32_t, quarn::Json>> handled() {
        std::lock_guard<std::mutex> lock(mutex_);
        return handled_;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return handled_.size();
    }

    uint32_t blockId = 0;
    Gate* blockGate = nullptr;
    Gate entered;

private:
    std::mutex mutex_;
    std::vector<std::pair<uint32_t, quarn::Json>> handled_;
};

}  // namespace testsupport
