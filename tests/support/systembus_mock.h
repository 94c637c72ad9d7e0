#pragma once
// A private message bus (its own dbus-daemon) with mock system services, for the tests of the
// network and location context: tests/support/systembus_mocks.py starts the services it is told
// to. While it lives, the library's system-bus readings go to this bus.

#include <gio/gio.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace quorvel::test {

class MockSystemBus {
public:
    // Empty when a bus and the mock services can run here; otherwise what is missing (a test
    // skips with it: scripts/install-deps installs both).
    static std::string unavailableReason();

    MockSystemBus();
    ~MockSystemBus();
    MockSystemBus(const MockSystemBus&) = delete;
    MockSystemBus& operator=(const MockSystemBus&) = delete;

    // Starts the bus and points the library's readings at it.
    bool start(std::string* error);
    // Starts the mock services (flags of systembus_mocks.py) and waits until the script reports
    // them ready and each of `names` is owned on the bus. Once per bus.
    bool startServices(const std::vector<std::string>& flags, const std::vector<std::string>& names,
                       std::string* error);
    const std::string& address() const { return address_; }

    // The test's own connection to the bus (after startServices).
    GDBusConnection* connection() const { return bus_; }
    // How many connections the bus has now (the test's own and the services' included).
    size_t connectionCount();
    // A boolean property of a service's object; nullopt when it cannot be read.
    std::optional<bool> boolProperty(const char* service, const char* path, const char* interface, const char* name);
    // Polls a state of the bus that no event reports, with a generous limit (real time).
    static bool eventually(const std::function<bool()>& condition);

private:
    void stopProcess(pid_t& pid);

    TempDir dir_;
    std::string address_;
    pid_t daemon_ = -1;
    pid_t mocks_ = -1;
    int mocksInput_ = -1;
    GDBusConnection* bus_ = nullptr;
};

}  // namespace quorvel::test
