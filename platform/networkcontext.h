#pragma once
// The device's network context as system services report it over the system bus: the codes of
// the cellular carrier (modem manager) and the name of the current Wi-Fi network (network
// manager). Each is optional: without the service, a modem, a Wi-Fi link or the right to ask,
// the answer is empty. Each reading takes at most kSystemBusExchangeLimitMs; it blocks its
// caller for that long at worst, so it runs off the main queue.

#include <string>

namespace quorvel::platform {

struct CarrierCodes {
    std::string mcc;  // mobile country code, 3 digits; empty when unknown
    std::string mnc;  // mobile network code, 2 or 3 digits; empty when unknown
};

class NetworkContext {
public:
    // The subscriber's carrier: the operator of the first modem's SIM (its home network), else the
    // network that modem is registered with; modems in the order of their object paths, the
    // first with a well-formed code (5 or 6 digits) counts.
    static CarrierCodes carrierCodes();
    // The SSID of the active access point of the first Wi-Fi device (in the network manager's
    // order) that has one; empty when there is none. A name that is not UTF-8 text is left out.
    static std::string wifiSsid();
};

}  // namespace quorvel::platform
