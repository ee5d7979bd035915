/*
 * Finds the device certificate and returns its bytes. load tries the configured path alone, or
 * else each location in turn, stopping at the first file read whole. readFile lets absent files
 * fail quietly and prints the system's reason for the others. Data is read into a local string and
 * moved to `out` only on success.
 */
#include "util/certkeystore/CertKeyStore.h"
#include "util/posix/Errno.h"
#include "util/posix/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace quarn {

namespace {

// Reads the whole file at `path`. A file that is absent fails quietly; one
// that is there but cannot be opened or read (a directory, say) is named on
// standard error with the system's reason.
bool readFile(const std::string& path, std::string& data) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int error = 0;
    if (!fd.valid()) {
        error = errno;
        // ENOTDIR occurs when a directory part of the path is a regular file; that is treated as
        // absent too.
        if (error == ENOENT || error == ENOTDIR) {
            return false;
        }
    } else {
        data.clear();
        char buffer[8192];
        for (;;) {
            // Reads until end of file. A read interrupted by a signal (EINTR) is retried; any
            // other error leaves the loop and is reported below.
            ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
            if (n > 0) {
                data.append(buffer, static_cast<size_t>(n));
            } else if (n == 0) {
                return true;
            } else if (errno != EINTR) {
                error = errno;
                break;
            }
        }
    }
    // Reached for an open failure other than absence, or for a read error. `error` holds the errno
    // of that failure.
    const std::string line = "[CertKeyStore::load] cannot read " + path + ": " + errnoText(error) + "\n";
    std::fputs(line.c_str(), stderr);
    return false;
}

}  // namespace

std::string CertKeyStore::configuredPath;

const std::vector<std::string>& CertKeyStore::defaultLocations() {
    // A function-local static is built once on first use, and that initialisation is thread-safe
    // in C++11 and later.
    static const std::vector<std::string> locations{
        "/etc/velmo_connect_certkey.dat",
        "/usr/etc/velmo_connect_certkey.dat",
        "./velmo_connect_certkey.dat",
    };
    return locations;
}

std::shared_ptr<ICertKeyStore> CertKeyStore::create() {
    return std::make_shared<CertKeyStore>();
}

CertKeyStore::CertKeyStore() : locations_(defaultLocations()) {}

CertKeyStore::CertKeyStore(std::vector<std::string> locations) : locations_(std::move(locations)) {}

bool CertKeyStore::load(std::string& out) {
    std::string data;
    bool loaded = false;
    // A configured path that cannot be read does not fall back to the default locations.
    if (!configuredPath.empty()) {
        loaded = readFile(configuredPath, data);
    } else {
        for (const auto& location : locations_) {
            if (readFile(location, data)) {
                loaded = true;
                break;
            }
        }
    }
    // Nothing was found, so `out` is left unchanged.
    if (!loaded) {
        std::fputs("[CertKeyStore::load] failed to load any certificate\n", stderr);
        return false;
    }
    out = std::move(data);
    return true;
}

}  // namespace quarn
