/*
 * Gets one position from GeoClue over the system bus. A run obtains a client object, sets its
 * properties, subscribes to its signal, starts it, waits for the first location path, reads the
 * coordinates from that object and stops the client. The signal handler passes the path to the
 * waiting run through a FixWait on the run's stack. A cancellable owned by the request links
 * cancel() to the bus session.
 */
#include "platform/location.h"

#include <cmath>

#include "platform/clock.h"
#include "platform/platformconstants.h"
#include "platform/systembussession.h"

namespace quorvel::platform {

namespace {

constexpr const char* kLocationService = "org.freedesktop.GeoClue2";
constexpr const char* kManagerPath = "/org/freedesktop/GeoClue2/Manager";
constexpr const char* kManagerInterface = "org.freedesktop.GeoClue2.Manager";
constexpr const char* kClientInterface = "org.freedesktop.GeoClue2.Client";
constexpr const char* kLocationInterface = "org.freedesktop.GeoClue2.Location";

// The first location the service announces; later ones are ignored.
struct FixWait {
    std::string location;
};

void onLocationUpdated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
    auto* wait = static_cast<FixWait*>(data);
    // Once a path is stored, later signals are dropped. The type check comes first because
    // g_variant_get needs a matching format.
    if (!wait->location.empty() || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oo)"))) return;
    const gchar* newLocation = nullptr;
    g_variant_get(parameters, "(&o&o)", nullptr, &newLocation);
    // The signal carries the old and the new path; "/" means no object, so the wait goes on.
    if (newLocation && std::string(newLocation) != "/") wait->location = newLocation;
}

std::optional<double> coordinate(SystemBusSession& bus, const std::string& path, const char* name, double bound) {
    VariantPtr value = bus.property(kLocationService, path.c_str(), kLocationInterface, name, "d");
    if (!value) return std::nullopt;
    const double degrees = g_variant_get_double(value.get());
    // NaN, infinities and values out of range count as missing: with a bound of 90, -90 passes and
    // 90.5 does not.
    if (!std::isfinite(degrees) || std::fabs(degrees) > bound) return std::nullopt;
    return degrees;
}

}  // namespace

struct LocationRequest::Impl {
    // Never reset, so a cancel made before run() still ends that run.
    GCancellable* cancel = g_cancellable_new();
    ~Impl() { g_object_unref(cancel); }
};

LocationRequest::LocationRequest() : impl_(std::make_unique<Impl>()) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
LocationRequest::~LocationRequest() = default;

void LocationRequest::cancel() { g_cancellable_cancel(impl_->cancel); }

std::optional<LocationFix> LocationRequest::run(const std::string& applicationId, int64_t limitMs) {
    SystemBusSession bus(kSystemBusExchangeLimitMs, impl_->cancel);
    if (!bus.connected()) return std::nullopt;
    // The service may be started by the bus for this (it usually runs on demand).
    VariantPtr client = bus.call(kLocationService, kManagerPath, kManagerInterface, "GetClient", nullptr, "(o)", true);
    if (!client) return std::nullopt;
    const gchar* clientObject = nullptr;
    g_variant_get(client.get(), "(&o)", &clientObject);
    // The "&o" format lends a pointer into the reply, so the path is copied. The owner name below
    // is lent too and stays valid while its reply is in scope.
    const std::string clientPath = clientObject;
    // Signals are taken from the service's present owner only.
    VariantPtr owner = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetNameOwner", g_variant_new("(s)", kLocationService), "(s)");
    if (!owner) return std::nullopt;
    const gchar* ownerName = nullptr;
    g_variant_get(owner.get(), "(&s)", &ownerName);

    // The client is configured before Start. The first property that fails ends the run, with no
    // subscription to undo yet.
    if (!bus.setProperty(kLocationService, clientPath.c_str(), kClientInterface, "DesktopId",
                         g_variant_new_string(applicationId.c_str())) ||
        !bus.setProperty(kLocationService, clientPath.c_str(), kClientInterface, "RequestedAccuracyLevel",
                         g_variant_new_uint32(kLocationAccuracyLevel)) ||
        !bus.setProperty(kLocationService, clientPath.c_str(), kClientInterface, "DistanceThreshold",
                         g_variant_new_uint32(kLocationDistanceThresholdMetres))) {
        return std::nullopt;
    }

    FixWait wait;
    // Subscribed before Start, so a signal sent right after it is not missed. The handler gets the
    // address of `wait`, so each path from here must reach the unsubscribe before returning.
    const guint subscription = g_dbus_connection_signal_subscribe(
        bus.connection(), ownerName, kClientInterface, "LocationUpdated", clientPath.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onLocationUpdated, &wait, nullptr);
    std::optional<LocationFix> fix;
    // Start is refused when the application may not know the position.
    if (bus.call(kLocationService, clientPath.c_str(), kClientInterface, "Start", nullptr, "()")) {
        // The caller's limit covers only this wait; the setup calls above run under the session's
        // own limit.
        const bool arrived = bus.waitUntil([&] { return !wait.location.empty(); }, Clock::deadlineAfterMs(limitMs));
        // Reading the fix and stopping have a limit of their own, however long the fix took.
        bus.setLimitMs(kSystemBusExchangeLimitMs);
        if (arrived) {
            const auto latitude = coordinate(bus, wait.location, "Latitude", 90);
            const auto longitude = coordinate(bus, wait.location, "Longitude", 180);
            // Both coordinates are needed; with only one, the result stays empty.
            if (latitude && longitude) fix = LocationFix{*latitude, *longitude};
        }
        // Sent after a timeout as well, since the client was started. The reply does not affect
        // the result.
        bus.call(kLocationService, clientPath.c_str(), kClientInterface, "Stop", nullptr, "()");
    }
    g_dbus_connection_signal_unsubscribe(bus.connection(), subscription);
    return fix;
}

}  // namespace quorvel::platform
