// The table of registered services and their group life cycle.
//
// Threads:
//  - `registerService` is called before the first start, on one thread.
//  - `Sender::sendMessage`, `dump` and `debug` may be called from any thread.
//  - `startAll`, `start`, `finishAll` and `finishAllOthers` may be called from
//    the main thread and from an activator's worker at the same time; they
//    are serialised: each runs to its end, the config dumps of `startAll`
//    included (each waited for at most the query time-out of `Service`),
//    before another begins, so the services other than an activator end
//    either all started or all finished. While `finishAll` runs, group
//    operations from other threads do nothing, and `finishAll` holds no lock
//    while it joins an activator's worker, so an activator blocked in a group
//    operation never deadlocks the stop.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/Service.h"

namespace quarn {

class ServiceManager : public IServiceManager, public std::enable_shared_from_this<ServiceManager> {
public:
    class Sender : public IMessageSender {
    public:
        ~Sender() override;
        void sendMessage(const std::string& target, std::unique_ptr<Message>& message) override;

    private:
        friend class ServiceManager;
        std::shared_ptr<Service> find(const std::string& name) const;
        std::vector<std::shared_ptr<Service>> all() const;

        mutable std::shared_mutex mutex_;
        std::unordered_map<std::string, std::shared_ptr<Service>> services_;
        std::vector<std::shared_ptr<Service>> order_;  // registration order
    };

    ServiceManager();
    ~ServiceManager() override;

    /// Connects `service` to the bus and enters it under its name; a name
    /// already taken keeps its first service. Logs "service registered: {}".
    void registerService(const std::shared_ptr<Service>& service);

    void startAll() override;
    /// Starts one service with this manager as its activator. Must be called
    /// on a manager owned by a std::shared_ptr.
    bool start(const std::string& name) override;
    void finishAll() override;
    void finishAllOthers(const std::string& name) override;

    /// Diagnostic queries routed to one service (`Service::runQuery` with its
    /// `dump`, `Service::runDebug`): "Service not found" for an unknown name;
    /// an empty dump answer becomes "unsupported target: ...".
    std::string dump(const std::string& service, const std::string& target);
    std::string debug(const std::string& service, const std::string& target, const std::vector<std::string>& params);

    std::shared_ptr<Sender> sender() const { return sender_; }

private:
    void finishOne(const std::shared_ptr<Service>& service);

    std::shared_ptr<Sender> sender_;
    std::mutex ops_mutex_;             // serialises the group operations
    bool finishing_all_ = false;       // guarded by ops_mutex_
    std::set<std::string> activated_;  // started through start(name); guarded by ops_mutex_
};

}  // namespace quarn
