#pragma once
// One location fix from the system's location service (over the system bus). The service asks
// its own agent whether this application may know the position; a refusal, a missing service
// or no fix within the time limit all end the request without a fix.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::platform {

struct LocationFix {
    double latitude = 0;   // degrees, -90 .. 90
    double longitude = 0;  // degrees, -180 .. 180
};

class LocationRequest {
public:
    LocationRequest();
    ~LocationRequest();
    LocationRequest(const LocationRequest&) = delete;
    LocationRequest& operator=(const LocationRequest&) = delete;

    // Blocks until the first fix (most accurate level, reported again after 5 metres, as the
    // one-shot asks), a refusal, a failure or the nominal limit, and stops the service's updates
    // again. `applicationId` names the application to the service (its permission is per
    // application). Runs once; a cancelled request returns at once without a fix.
    std::optional<LocationFix> run(const std::string& applicationId, int64_t limitMs);
    // Ends a running (or later) run() without a fix; any thread.
    void cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::platform
