#pragma once
// One reading of system services over the system bus (GDBus). A reading opens a private
// connection of its own and closes it when done; every wait on the bus has a time limit, so an
// absent, refusing or stuck service costs at most that limit and reads as "unknown". Only the
// platform sources include this header.

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/clock.h"
#include "platform/systembus.h"

namespace quorvel::platform {

struct GVariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// One reading: a private connection to the system bus, used on the thread that made it (its
// main context is that thread's default while the object lives, so the replies and signals of
// this connection arrive only there). Each call waits at most kSystemBusCallTimeoutMs and all
// waits together at most the limit (real time); `cancel` (may be null) ends every wait early.
class SystemBusSession {
public:
    SystemBusSession(int64_t limitMs, GCancellable* cancel);
    ~SystemBusSession();
    SystemBusSession(const SystemBusSession&) = delete;
    SystemBusSession& operator=(const SystemBusSession&) = delete;

    // False when no bus could be reached within the limit: every call then fails at once.
    bool connected() const { return connection_ != nullptr; }
    GDBusConnection* connection() const { return connection_; }

    // A new limit for the waits from now on.
    void setLimitMs(int64_t limitMs);

    // Calls a method; the reply of the given type, or null (no service, an error answer, a reply
    // of another type, the time is up). A service that is not running is started by the bus
    // only when `startService` says so.
    VariantPtr call(const char* service, const char* path, const char* interface, const char* method,
                    GVariant* arguments, const char* replyType, bool startService = false);
    // A property's value, unwrapped, when it has the given type; otherwise null.
    VariantPtr property(const char* service, const char* path, const char* interface, const char* name,
                        const char* type, bool startService = false);
    bool setProperty(const char* service, const char* path, const char* interface, const char* name,
                     GVariant* value);

    // Runs this connection's signal handlers until `done()` holds (true) or until the nominal
    // deadline or a cancel (false).
    bool waitUntil(const std::function<bool()>& done, Clock::time_point deadline);

    // Connects, in this process, whose report has not come yet (a session waits for the report
    // of the one it gave up before it ends).
    static int connectsInFlightForTesting();

    // What a connect reports.
    struct ConnectAttempt {
        GDBusConnection* connection = nullptr;
        bool done = false;
    };

private:
    int remainingMs() const;
    bool stopped() const;

    GMainContext* context_ = nullptr;
    GCancellable* cancel_ = nullptr;
    GCancellable* userCancel_ = nullptr;
    gulong userCancelHandler_ = 0;
    gulong wakeHandler_ = 0;
    GDBusConnection* connection_ = nullptr;
    std::shared_ptr<ConnectAttempt> attempt_;  // the connect given up, until it reports
    Clock::time_point deadline_;
};

}  // namespace quorvel::platform
