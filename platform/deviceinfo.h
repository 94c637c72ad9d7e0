#pragma once
// What the application layer reports about the device.

#include <string>

namespace quorvel::platform {

class DeviceInfo {
public:
    // The file, inside the work directory, that keeps the vendor identifier.
    static constexpr const char* kVendorIdFileName = "vendor_id";

    // A random UUID (lower-case, 8-4-4-4-12) made the first time and kept in `workDirectory`
    // (file 0600, folder created 0700). A kept value that is not a UUID is replaced. Empty when
    // no identifier could be made or kept.
    static std::string vendorIdentifier(const std::string& workDirectory);
    // The kernel release (`uname -r`).
    static std::string systemVersion();
    // The host name.
    static std::string deviceName();
    // The machine type (`uname -m`).
    static std::string model();
    // A new random UUID of version 4 from the system's secure generator; empty on failure.
    static std::string randomUuid();
};

}  // namespace quorvel::platform
