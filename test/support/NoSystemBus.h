// Test helper: points the system D-Bus at a socket that does not exist, so
// that no Avahi client made in the test program reaches a system Avahi daemon
// (which would announce on the real network). Acts during static
// initialisation, before libdbus first reads (and keeps) the address; include
// it in every test program whose code under test makes Avahi clients.
#pragma once

#include <stdlib.h>

namespace testsupport {

inline constexpr char kNoSystemBusAddress[] = "unix:path=/nonexistent/streamd-test-no-system-bus";

inline const bool kNoSystemBus = (::setenv("DBUS_SYSTEM_BUS_ADDRESS", kNoSystemBusAddress, 1), true);

}  // namespace testsupport
