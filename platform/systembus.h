#pragma once
// The system message bus, through which the optional platform sources read the device's context
// from system services (network manager, modem manager, location service): where it is.

#include <optional>
#include <string>

namespace quorvel::platform {

class SystemBus {
public:
    // Where every later reading connects: the given address in place of the standard system bus
    // (DBUS_SYSTEM_BUS_ADDRESS, else the well-known socket); nullopt restores the standard one.
    // An internal setting for tests and sandboxed set-ups.
    static void setAddress(std::optional<std::string> address);
    // The address the next reading connects to; empty when none is known.
    static std::string address();
};

}  // namespace quorvel::platform
