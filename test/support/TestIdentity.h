// Test helper: a device identity made by scripts/make-test-identity.sh.
//
// An identity is made once per build tree and name (under
// STREAMD_TEST_IDENTITY_DIR) and then reused by every test process; a file
// lock keeps concurrent test processes from making it twice.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "util/posix/UniqueFd.h"

#ifndef STREAMD_SOURCE_DIR
#error "STREAMD_SOURCE_DIR must name the source root"
#endif
#ifndef STREAMD_TEST_IDENTITY_DIR
#error "STREAMD_TEST_IDENTITY_DIR must name a directory of the build tree"
#endif

namespace testsupport {

struct TestIdentity {
    std::string dir;
    std::string caFile;         ///< the CA that apps trust
    std::string certificate;    ///< the S/MIME device certificate file
    std::string recipientFile;  ///< the recipient's key and certificate

    /// The identity called `name`, made on first use. Throws when the script
    /// fails.
    static TestIdentity get(const std::string& name = "default") {
        namespace fs = std::filesystem;
        const fs::path root = STREAMD_TEST_IDENTITY_DIR;
        fs::create_directories(root);
        const fs::path dir = root / name;
        TestIdentity identity{dir.string(), (dir / "ca.pem").string(), (dir / "velmo_connect_certkey.dat").string(),
                              (dir / "velmo_connect_recipient.pem").string()};
        const std::string lockPath = (root / (name + ".lock")).string();
        quarn::UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) {
            throw std::runtime_error("cannot lock " + lockPath);
        }
        bool ok = fs::exists(identity.recipientFile);
        if (!ok) {
            const fs::path fresh = root / (name + ".new");
            fs::remove_all(fresh);
            const std::string command = std::string("'") + STREAMD_SOURCE_DIR + "/scripts/make-test-identity.sh' '" +
                                        fresh.string() + "' >/dev/null";
            ok = std::system(command.c_str()) == 0;
            if (ok) {
                fs::remove_all(dir);
                fs::rename(fresh, dir);
            }
        }
        lock.reset();  // closing releases the lock
        if (!ok) {
            throw std::runtime_error("scripts/make-test-identity.sh failed");
        }
        return identity;
    }
};

}  // namespace testsupport
