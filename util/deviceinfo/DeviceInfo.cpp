/*
 * Computes a device identifier from the hardware address of one network interface. A datagram
 * socket exists only to run the SIOCGIFHWADDR ioctl and is closed straight after. The six address
 * bytes are formatted as colon-separated lowercase hex, placed between the two fixed salts
 * together with the seed, hashed with MD5 through OpenSSL's EVP interface, and returned as hex
 * digits. Each failure, an exception included, is logged and turned into kDeviceIdFailure.
 */
#include "util/deviceinfo/DeviceInfo.h"

#include <net/if.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

#include "framework/log/Log.h"
#include "util/posix/Errno.h"
#include "util/posix/UniqueFd.h"

namespace quarn {

namespace {

// The hashed text is prefix salt, MAC text, seed, suffix salt in that order; changing either salt
// changes every identifier.
constexpr char kPrefixSalt[] = "zorbe";
constexpr char kSuffixSalt[] = "plimt";

// Lets the unique_ptr free the EVP context on every early return below.
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

}  // namespace

std::string generateDeviceId(const std::string& interfaceName, const std::string& additionalSeed) {
    try {
        // The socket is only a handle for the interface ioctl; no data is sent through it.
        UniqueFd sock(::socket(AF_INET, SOCK_DGRAM, 0));
        if (sock.get() < 0) {
            const int error = errno;
            QLOG_CRITICAL("create socket error. fd={}, errno=\"{}\"", sock.get(), errnoText(error));
            QLOG_ASSERT("generateDeviceId", "0");
            return kDeviceIdFailure;
        }

        struct ifreq request;
        std::memset(&request, 0, sizeof(request));
        // At most IFNAMSIZ - 1 (15) characters; the rest stays zero.
        std::memcpy(request.ifr_name, interfaceName.data(),
                    std::min(interfaceName.size(), sizeof(request.ifr_name) - 1));
        const int ret = ::ioctl(sock.get(), SIOCGIFHWADDR, &request);
        // errno is saved before sock.reset(), whose close could overwrite it.
        const int error = errno;
        sock.reset();
        if (ret != 0) {
            QLOG_CRITICAL("ioctl error. ret={}, errno=\"{}\"", ret, errnoText(error));
            QLOG_ASSERT("generateDeviceId", "0");
            return kDeviceIdFailure;
        }

        // Only the first six bytes of sa_data are read; bytes 0a 1b 2c 3d 4e 5f give
        // "0a:1b:2c:3d:4e:5f".
        const auto* mac = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
        const std::string macText =
            fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        const std::string input = kPrefixSalt + macText + additionalSeed + kSuffixSalt;
        QLOG_DEBUG("mac addr : \"{}\"", macText);

        DigestContext context(EVP_MD_CTX_new());
        if (!context) {
            QLOG_DEBUG("Failed to MALLOC for EVP_MD_CTX.");
            return kDeviceIdFailure;
        }
        if (EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
            QLOG_DEBUG("Digest initialization failed.");
            return kDeviceIdFailure;
        }
        if (EVP_DigestUpdate(context.get(), input.data(), input.size()) != 1) {
            QLOG_DEBUG("Digest update failed.");
            return kDeviceIdFailure;
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        // MD5 always yields 16 bytes; any other length is refused so that a success is always 32
        // hex digits.
        if (EVP_DigestFinal_ex(context.get(), digest, &digestLength) != 1 || digestLength != 16) {
            QLOG_DEBUG("Digest finalization failed.");
            return kDeviceIdFailure;
        }
        context.reset();

        std::string deviceId;
        deviceId.reserve(32);
        // Each byte becomes two digits with a leading zero, so 0x0f gives "0f" and 16 bytes give
        // 32 characters.
        for (unsigned int i = 0; i < digestLength; ++i) {
            fmt::format_to(std::back_inserter(deviceId), "{:02x}", digest[i]);
        }
        QLOG_DEBUG("device id: \"{}\"", deviceId);
        return deviceId;
    } catch (const std::exception& e) {
        QLOG_ERROR("generateDeviceId failed: {}", e.what());
        return kDeviceIdFailure;
    }
}

}  // namespace quarn
