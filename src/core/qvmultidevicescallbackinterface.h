#pragma once
// How the contact and group managers hand operations made on the user's other devices to the
// core client, which fans them out to the multi-device listeners. May be called from any thread.

#include <string>
#include <vector>

#include "src/core/qvmultideviceslistener.h"

namespace quorvel {

class QVMultiDevicesCallbackInterface {
public:
    virtual ~QVMultiDevicesCallbackInterface() = default;
    virtual void onContactMultiDevicesCallback(QVMultiDevicesListener::MultiDevicesOperation operation,
                                               const std::string& target, const std::string& ext) = 0;
    virtual void onGroupMultiDevicesCallback(QVMultiDevicesListener::MultiDevicesOperation operation,
                                             const std::string& groupId, const std::vector<std::string>& users) = 0;
};

}  // namespace quorvel
