/*
 * Reads the mobile operator's codes from ModemManager and the name of the connected Wi-Fi network
 * from NetworkManager, both over the system bus. Each query opens a session of its own and keeps
 * nothing between calls. It walks the modems or devices and returns the first usable answer; a
 * candidate with a missing or malformed value is passed over, and the result is empty when none is
 * left.
 */
#include "platform/networkcontext.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/platformconstants.h"
#include "platform/systembussession.h"

namespace quorvel::platform {

namespace {

constexpr const char* kModemService = "org.freedesktop.ModemManager1";
constexpr const char* kModemManagerPath = "/org/freedesktop/ModemManager1";
constexpr const char* kModemInterface = "org.freedesktop.ModemManager1.Modem";
constexpr const char* kModem3gppInterface = "org.freedesktop.ModemManager1.Modem.Modem3gpp";
constexpr const char* kSimInterface = "org.freedesktop.ModemManager1.Sim";

constexpr const char* kNetworkService = "org.freedesktop.NetworkManager";
constexpr const char* kNetworkManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kDeviceInterface = "org.freedesktop.NetworkManager.Device";
constexpr const char* kWirelessInterface = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* kAccessPointInterface = "org.freedesktop.NetworkManager.AccessPoint";
constexpr uint32_t kDeviceTypeWifi = 2;
constexpr size_t kMaxSsidBytes = 32;

// "MCCMNC": 3 digits of country and 2 or 3 of network.
bool splitOperatorCode(const std::string& code, CarrierCodes& codes) {
    // "00101" splits into "001" and "01", and "310260" into "310" and "260". The codes stay text,
    // so leading zeros survive. Nothing is written to `codes` unless all checks pass.
    if (code.size() != 5 && code.size() != 6) return false;
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    codes.mcc = code.substr(0, 3);
    codes.mnc = code.substr(3);
    return true;
}

// D-Bus object paths cannot be empty, so services send "/" for no object.
bool isNoObject(const std::string& path) { return path.empty() || path == "/"; }

// The bus path of a modem, the path of its SIM object and its 3GPP operator code; the last two may
// be empty.
struct ModemEntry {
    std::string path;
    std::string sim;
    std::string operatorCode;
};

// A string member of one interface's dictionary of properties (a{sv}); empty when absent.
std::string stringMember(GVariant* properties, const char* name, const GVariantType* type) {
    // The lookup gives null for a member of another type too, so both cases end as an empty
    // string. The value found is a new reference, hence the copy before the unref.
    GVariant* value = g_variant_lookup_value(properties, name, type);
    if (!value) return {};
    std::string text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return text;
}

std::vector<ModemEntry> listModems(SystemBusSession& bus) {
    std::vector<ModemEntry> modems;
    VariantPtr reply = bus.call(kModemService, kModemManagerPath, "org.freedesktop.DBus.ObjectManager",
                                "GetManagedObjects", nullptr, "(a{oa{sa{sv}}})");
    if (!reply) return modems;
    GVariant* objects = g_variant_get_child_value(reply.get(), 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, objects);
    const gchar* path = nullptr;
    GVariant* interfaces = nullptr;
    // The size is tested first, so that reaching the limit does not fetch an entry whose
    // `interfaces` would go unreleased. "&o" lends the path from `objects`, while "@" hands over a
    // reference that each round must drop.
    while (modems.size() < kSystemBusMaxObjects && g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
        GVariant* modem = g_variant_lookup_value(interfaces, kModemInterface, G_VARIANT_TYPE("a{sv}"));
        if (modem) {
            ModemEntry entry{path, stringMember(modem, "Sim", G_VARIANT_TYPE_OBJECT_PATH), {}};
            // A modem without the 3GPP interface is still listed, with an empty operator code,
            // because its SIM may supply the code.
            if (GVariant* gpp = g_variant_lookup_value(interfaces, kModem3gppInterface, G_VARIANT_TYPE("a{sv}"))) {
                entry.operatorCode = stringMember(gpp, "OperatorCode", G_VARIANT_TYPE_STRING);
                g_variant_unref(gpp);
            }
            modems.push_back(std::move(entry));
            g_variant_unref(modem);
        }
        g_variant_unref(interfaces);
    }
    g_variant_unref(objects);
    // The order of the reply is not relied on; sorting makes the choice among several modems
    // repeatable. The order is textual, so a path ending in "/10" comes before one ending in "/2".
    std::sort(modems.begin(), modems.end(), [](const ModemEntry& a, const ModemEntry& b) { return a.path < b.path; });
    return modems;
}

}  // namespace

CarrierCodes NetworkContext::carrierCodes() {
    SystemBusSession bus(kSystemBusExchangeLimitMs, nullptr);
    CarrierCodes codes;
    if (!bus.connected()) return codes;
    for (const ModemEntry& modem : listModems(bus)) {
        // The SIM's own operator comes first, because the modem's code is that of the network it
        // is registered with, which differs when roaming. If neither code splits, the next modem
        // is tried.
        if (!isNoObject(modem.sim)) {
            VariantPtr home = bus.property(kModemService, modem.sim.c_str(), kSimInterface, "OperatorIdentifier", "s");
            if (home && splitOperatorCode(g_variant_get_string(home.get(), nullptr), codes)) return codes;
        }
        if (splitOperatorCode(modem.operatorCode, codes)) return codes;
    }
    return codes;
}

std::string NetworkContext::wifiSsid() {
    SystemBusSession bus(kSystemBusExchangeLimitMs, nullptr);
    if (!bus.connected()) return {};
    // NetworkManager's main interface has the same name as its service, so one constant serves as
    // both.
    VariantPtr reply = bus.call(kNetworkService, kNetworkManagerPath, kNetworkService, "GetDevices", nullptr, "(ao)");
    if (!reply) return {};
    std::vector<std::string> devices;
    {
        GVariant* list = g_variant_get_child_value(reply.get(), 0);
        GVariantIter iter;
        g_variant_iter_init(&iter, list);
        const gchar* path = nullptr;
        while (devices.size() < kSystemBusMaxObjects && g_variant_iter_next(&iter, "&o", &path)) devices.emplace_back(path);
        // The paths are lent by the list, so they were copied into `devices` before this release.
        g_variant_unref(list);
    }
    for (const std::string& device : devices) {
        VariantPtr type = bus.property(kNetworkService, device.c_str(), kDeviceInterface, "DeviceType", "u");
        // Only Wi-Fi devices are asked for an access point; a device whose type cannot be read is
        // skipped as well.
        if (!type || g_variant_get_uint32(type.get()) != kDeviceTypeWifi) continue;
        VariantPtr accessPoint =
            bus.property(kNetworkService, device.c_str(), kWirelessInterface, "ActiveAccessPoint", "o");
        if (!accessPoint) continue;
        const std::string apPath = g_variant_get_string(accessPoint.get(), nullptr);
        // A Wi-Fi device that is not connected reports "/", and the search moves on to the next
        // device.
        if (isNoObject(apPath)) continue;
        VariantPtr ssid = bus.property(kNetworkService, apPath.c_str(), kAccessPointInterface, "Ssid", "ay");
        if (!ssid) continue;
        gsize length = 0;
        // The name arrives as raw bytes without a terminator, so the length must go with the
        // pointer. The bytes belong to `ssid` and are copied while it is in scope.
        const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(ssid.get(), &length, 1));
        // An SSID has at most 32 bytes and need not be text. Empty, longer or non-UTF-8 names are
        // passed over, so a returned name is valid UTF-8; with an explicit length, the check also
        // refuses embedded zero bytes.
        if (length == 0 || length > kMaxSsidBytes || !g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) {
            continue;
        }
        return std::string(bytes, length);
    }
    return {};
}

}  // namespace quorvel::platform
