// The connection configuration reader over hostile JSON: a text that reads applies without
// failure, the ICE-server list stays bounded, and no credential reaches the description.

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "media/rtc/rtcconfig.h"

using quorvel::fuzz::require;
using namespace quorvel::media;

// Reads the text into a generic value first, then checks both uses of that value: the parameters
// and servers it is applied to, and the description made from it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    quorvel::platform::QVValue config;
    std::string error;
    if (!readConfigurationJson(text, config, &error)) {
        require(!error.empty(), "a refusal says why");
        return 0;
    }
    QVRtcParameters parameters;
    std::vector<quorvel::engine::IceServer> servers;
    applyConfiguration(config, parameters, servers, nullptr);
    require(servers.size() <= kRtcMaxIceServers, "ice servers bounded");
    std::string described = describeConfiguration(config);
    for (const auto& s : servers) {
        // A password of exactly "***" equals the mask, so a correctly masked member would match
        // the search below and fail the check.
        if (s.password.size() >= 4 && s.password != "***") {
            require(described.find("\"credential\":" + std::string("\"") + s.password + "\"") == std::string::npos,
                    "no credential in the description");
        }
        require(describeIceServer(s).find("credential:\"***\"") != std::string::npos, "credential masked");
    }
    // The two rates are compared only when the maximum is at least 1; for zero or less, nothing is
    // demanded of the relay rate.
    if (parameters.maxVideoKbps() >= 1) require(parameters.relayVideoKbps() <= parameters.maxVideoKbps(), "relay cut");
    return 0;
}
