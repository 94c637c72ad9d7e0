#pragma once
// The bridge from the core's other-device events to the application's multi-device delegates.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/Helper/MulticastDelegate/QVMulticastDelegate.h"
#include "api/QVMultiDevicesDelegate.h"
#include "platform/dispatch.h"
#include "src/core/qvmultideviceslistener.h"

namespace qvsdk {

class QVMultiDevicesListener : public quorvel::QVMultiDevicesListener {
public:
    QVMultiDevicesListener() = default;
    ~QVMultiDevicesListener() override = default;

    // Nothing reaches the delegates when none was ever added or the target is empty.
    void onContactMultiDevicesEvent(MultiDevicesOperation operation, const std::string& target,
                                    const std::string& ext) override;
    // Nothing reaches the delegates when none was ever added or the group id is empty.
    void onGroupMultiDevicesEvent(MultiDevicesOperation operation, const std::string& groupId,
                                  const std::vector<std::string>& users) override;

    virtual void addDelegate(const std::shared_ptr<QVMultiDevicesDelegate>& delegate,
                             quorvel::platform::DispatchQueuePtr queue);
    virtual void removeDelegate(const std::shared_ptr<QVMultiDevicesDelegate>& delegate);

    std::shared_ptr<QVMulticastDelegate<QVMultiDevicesDelegate>> multicastDelegate() const;

private:
    mutable std::mutex delegateLock;
    std::shared_ptr<QVMulticastDelegate<QVMultiDevicesDelegate>> multicastDelegate_;
};

}  // namespace qvsdk
