// The device identifier announced by the daemon: MD5 of the hardware address
// of one network interface, an optional seed and two fixed salts.
//
// Threads: `generateDeviceId` may be called from any thread.
#pragma once

#include <string>

namespace quarn {

/// What `generateDeviceId` returns when the identifier cannot be computed.
inline constexpr char kDeviceIdFailure[] = "XXXXXXXXXXXXXXXX";

/// 32 lowercase hex digits, or `kDeviceIdFailure` (never throws for a missing
/// interface or a failing digest; the failure is logged).
std::string generateDeviceId(const std::string& interfaceName, const std::string& additionalSeed);

}  // namespace quarn
