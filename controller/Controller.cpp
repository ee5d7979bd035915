/*
 * Turns enum type names and values into printable names, checks a ServiceConfig's size and volume
 * limits, and builds controllers. A controller is either private to the caller or one process-wide
 * instance that lives while any caller holds it.
 */
#include "controller/Controller.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "controller/ControllerImpl.h"
#include "controller/ControllerLog.h"

namespace quarn {

namespace {

using NameTable = std::map<std::string, std::map<int32_t, std::string>>;

// Built once on first use, read only afterwards.
const NameTable& enumNameTable() {
    // A function-local static, built once on first use; C++ makes that first construction
    // thread-safe.
    static const NameTable table = {
        {"ConnectionState", {{0, "DISCONNECTED"}, {1, "CONNECTING"}, {2, "CONNECTED"}, {3, "DISCONNECTING"}}},
        {"SessionState", {{0, "IDLE"}, {1, "STARTING"}, {2, "CASTING"}, {3, "SWITCHING"}, {4, "CANCELING"}}},
        {"PlaybackState", {{0, "IDLE"}, {1, "BUFFERING"}, {2, "PLAYING"}, {3, "PAUSED"}}},
        {"Reason", {{0, "NO_ERROR"}, {1, "CONNECTION_ERROR"}, {2, "DISCONNECTED"}, {3, "RECEIVE_ERROR"}}},
        {"ServiceState", {{0, "STOPPED"}, {1, "STARTED"}}},
        {"ResultCode",
         {{0, "SUCCESS"},
          {1, "REPLACED"},
          {2, "CANCELED"},
          {3, "ILLEGAL_STATE"},
          {4, "INVALID_REQUEST"},
          {5, "INTERNAL_ERROR"}}},
    };
    return table;
}

}  // namespace

bool ServiceConfig::isValid() const noexcept {
    // Both name lengths are bounded by kMaxNameSize.
    if (model_name_.size() > kMaxNameSize) {
        return false;
    }
    if (friendly_name_.size() > kMaxNameSize) {
        return false;
    }
    // Written so that NaN, which JSON cannot carry, fails too.
    return volume >= 0.0 && volume <= 1.0;
}

// For example, enumName("PlaybackState", 2) returns "PlaybackState::PLAYING". An unknown type or
// value prints a line to stdout and returns "".
std::string enumName(const std::string& type, int32_t value) {
    const NameTable& table = enumNameTable();
    const auto names = table.find(type);
    if (names != table.end()) {
        const auto name = names->second.find(value);
        if (name != names->second.end()) {
            return type + "::" + name->second;
        }
    }
    std::printf("Unknown state. enum_name:%s value:%d\n", type.c_str(), static_cast<int>(value));
    return std::string();
}

namespace {

/// `Controller::create` and `Controller::createOwning`: `owner`, when set,
/// owns `delegate`.
std::shared_ptr<Controller> makeController(const std::string& path, Controller::Delegate* delegate,
                                           std::shared_ptr<Controller::Delegate> owner, bool shared) {
    // The logger is set up on every call, even when the delegate is null.
    initControllerLogger();
    if (delegate == nullptr) {
        return nullptr;
    }
    if (!shared) {
        return std::make_shared<ControllerImpl>(path, delegate, std::move(owner));
    }
    // The instance is held as a weak_ptr, so it lives only while callers hold it, and a later call
    // builds a new one. While one is live, the path, delegate and owner given here go unused.
    static std::mutex mutex;
    static std::weak_ptr<Controller> instance;
    std::lock_guard<std::mutex> lock(mutex);
    if (auto live = instance.lock()) {
        return live;
    }
    auto made = std::make_shared<ControllerImpl>(path, delegate, std::move(owner));
    instance = made;
    return made;
}

}  // namespace

std::shared_ptr<Controller> Controller::create(const std::string& path, Delegate* delegate, bool shared) {
    return makeController(path, delegate, nullptr, shared);
}

std::shared_ptr<Controller> Controller::createOwning(const std::string& path, std::shared_ptr<Delegate> delegate,
                                                     bool shared) {
    // The raw pointer is read before the move, because delegate.get() is null afterwards.
    Delegate* const raw = delegate.get();
    return makeController(path, raw, std::move(delegate), shared);
}

}  // namespace quarn
