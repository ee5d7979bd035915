#include "framework/ServiceManager.h"

#include "framework/log/Log.h"

namespace quarn {

ServiceManager::Sender::~Sender() {
    // The services are released after the lock: a service's destructor may
    // take locks that its own thread holds while it sends.
    std::unordered_map<std::string, std::shared_ptr<Service>> services;
    std::vector<std::shared_ptr<Service>> order;
    {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        services.swap(services_);
        order.swap(order_);
    }
}

void ServiceManager::Sender::sendMessage(const std::string& target, std::unique_ptr<Message>& message) {
    auto service = find(target);
    if (!service) {
        QLOG_ASSERT("sendMessage", "0");
        return;
    }
    service->postMessage(message);
}

std::shared_ptr<Service> ServiceManager::Sender::find(const std::string& name) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto it = services_.find(name);
    return it == services_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Service>> ServiceManager::Sender::all() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return order_;
}

ServiceManager::ServiceManager() : sender_(std::make_shared<Sender>()) {}

ServiceManager::~ServiceManager() = default;

void ServiceManager::registerService(const std::shared_ptr<Service>& service) {
    if (!service) {
        return;
    }
    service->setSender(sender_);
    {
        std::unique_lock<std::shared_mutex> lock(sender_->mutex_);
        if (sender_->services_.emplace(service->getName(), service).second) {
            sender_->order_.push_back(service);
        }
    }
    QLOG_INFO("service registered: {}", service->getName());
}

void ServiceManager::startAll() {
    // Held through the config dumps, whose wait is bounded by the query
    // time-out: a stop of the service set waits until every service is up.
    std::lock_guard<std::mutex> lock(ops_mutex_);
    if (finishing_all_) {
        QLOG_DEBUG("startAll ignored: services are being finished");
        return;
    }
    for (const auto& service : sender_->all()) {
        if (!service->isStarted()) {
            service->start();
            QLOG_INFO("service started: {}", service->getName());
            QLOG_INFO("\n{}", service->runQuery([raw = service.get()] { return raw->dump("config"); }));
        }
    }
}

bool ServiceManager::start(const std::string& name) {
    auto self = shared_from_this();  // throws std::bad_weak_ptr when not shared-owned
    std::lock_guard<std::mutex> lock(ops_mutex_);
    auto service = sender_->find(name);
    if (!service) {
        QLOG_ASSERT("start", "0");
        return false;
    }
    if (finishing_all_) {
        QLOG_DEBUG("start ignored: services are being finished");
        return false;
    }
    activated_.insert(name);
    return service->start(self);
}

void ServiceManager::finishOne(const std::shared_ptr<Service>& service) {
    if (service->isStarted()) {
        service->finish();
        QLOG_INFO("service finished: {}", service->getName());
    }
}

void ServiceManager::finishAll() {
    std::vector<std::shared_ptr<Service>> activators;
    {
        std::lock_guard<std::mutex> lock(ops_mutex_);
        if (finishing_all_) {
            return;  // another thread is finishing everything
        }
        finishing_all_ = true;
        for (const auto& service : sender_->all()) {
            if (activated_.count(service->getName()) != 0) {
                activators.push_back(service);
            } else {
                finishOne(service);
            }
        }
    }
    // An activator's worker may be waiting for ops_mutex_ inside a group
    // operation; join it without holding the lock. Its operation sees
    // finishing_all_ and returns.
    for (const auto& service : activators) {
        finishOne(service);
    }
    std::lock_guard<std::mutex> lock(ops_mutex_);
    finishing_all_ = false;
}

void ServiceManager::finishAllOthers(const std::string& name) {
    std::lock_guard<std::mutex> lock(ops_mutex_);
    if (finishing_all_) {
        return;
    }
    for (const auto& service : sender_->all()) {
        if (service->getName() != name) {
            finishOne(service);
        }
    }
}

// A query may run on after the caller has stopped waiting for it (see
// Service::runQuery): it holds copies of its arguments and a plain pointer to
// the service, which lives at least as long as the worker the query runs on.

std::string ServiceManager::dump(const std::string& service, const std::string& target) {
    auto found = sender_->find(service);
    if (!found) {
        return "Service not found";
    }
    std::string answer = found->runQuery([raw = found.get(), target] { return raw->dump(target); });
    if (answer.empty()) {
        return "unsupported target: " + target;
    }
    return answer;
}

std::string ServiceManager::debug(const std::string& service, const std::string& target,
                                  const std::vector<std::string>& params) {
    auto found = sender_->find(service);
    if (!found) {
        return "Service not found";
    }
    return found->runDebug(target, params);
}

}  // namespace quarn
