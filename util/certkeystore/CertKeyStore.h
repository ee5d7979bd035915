// The device certificate file: found and returned byte for byte.
//
// Threads: `configuredPath` is written once by the application's main thread
// during start-up, before any service starts, and only read afterwards.
// `create` and `load` may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quarn {

class ICertKeyStore {
public:
    virtual ~ICertKeyStore() = default;
    /// Reads the device certificate file whole into `out` and returns true,
    /// or returns false and leaves `out` unchanged.
    virtual bool load(std::string& out) = 0;
};

class CertKeyStore : public ICertKeyStore {
public:
    /// The --vc-certificate-path value; empty selects the default locations.
    static std::string configuredPath;

    /// "/etc/velmo_connect_certkey.dat", "/usr/etc/velmo_connect_certkey.dat",
    /// "./velmo_connect_certkey.dat", tried in this order.
    static const std::vector<std::string>& defaultLocations();

    static std::shared_ptr<ICertKeyStore> create();

    /// A store over the default locations.
    CertKeyStore();
    /// A store over other default locations (tests).
    explicit CertKeyStore(std::vector<std::string> locations);

    /// With `configuredPath` set, that file alone; otherwise the first
    /// location that opens. A location that is there but cannot be read
    /// writes "[CertKeyStore::load] cannot read {location}: {reason}" on
    /// standard error and is passed over; absent ones are passed over
    /// quietly. No file: "[CertKeyStore::load] failed to load any
    /// certificate" on standard error and false.
    bool load(std::string& out) override;

private:
    std::vector<std::string> locations_;
};

}  // namespace quarn
