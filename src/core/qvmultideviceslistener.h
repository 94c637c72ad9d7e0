#pragma once
// What the user did on another of the user's logged-in devices, as reported to the application
// layer. Delivered on the session manager's callback thread.

#include <string>
#include <vector>

namespace quorvel {

class QVMultiDevicesListener {
public:
    // The contact and group managers choose the operation codes; the core client passes them
    // through unchanged.
    using MultiDevicesOperation = int;

    virtual ~QVMultiDevicesListener() = default;
    virtual void onContactMultiDevicesEvent(MultiDevicesOperation operation, const std::string& target,
                                            const std::string& ext) = 0;
    virtual void onGroupMultiDevicesEvent(MultiDevicesOperation operation, const std::string& groupId,
                                          const std::vector<std::string>& users) = 0;
};

}  // namespace quorvel
