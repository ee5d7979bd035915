// Test helper: a server certificate for 127.0.0.1 signed by the test's second
// CA (util/httpclient/HttpTestPeer.h), which no client of the tests trusts:
// its host matches, only the peer check refuses it. Made once per process
// beside the test CA with the openssl tool.
#pragma once

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "util/httpclient/HttpTestPeer.h"

namespace testsupport {

/// The certificate file and its key file.
inline const std::pair<std::string, std::string>& untrustedCertificate() {
    static const std::pair<std::string, std::string> files = [] {
        const std::string d = httptest::TestPki::instance().dir();
        {
            std::ofstream ext(d + "/untrusted.ext");
            ext << "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n";
        }
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        for (const std::string& command :
             {"openssl req" + ec + " -subj /CN=127.0.0.1 -keyout " + d + "/untrusted.key -out " + d + "/untrusted.csr",
              "openssl x509 -req -days 2 -in " + d + "/untrusted.csr -CA " + d + "/other-ca.pem -CAkey " + d +
                  "/other-ca.key -CAcreateserial -extfile " + d + "/untrusted.ext -out " + d + "/untrusted.pem"}) {
            if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
                throw std::runtime_error("failed: " + command);
            }
        }
        return std::make_pair(d + "/untrusted.pem", d + "/untrusted.key");
    }();
    return files;
}

}  // namespace testsupport
