/*
 * Builds the configuration record from its start-up texts with fresh private settings, and lets
 * the network-type source answer only while the flag shared with the observer handle is set.
 */
#include "src/core/qvchatconfigs.h"

#include "src/utils/qvlog.h"

namespace quorvel {

// Keeps the handle's flag, not the handle, so isValid sees the change once the flag is cleared.
QVNetCallback::QVNetCallback(const QVCallbackObserverHandle& handle, std::function<int()> getNetState)
    : mEnabled(handle.mEnabled), mGetNetState(std::move(getNetState)) {}

QVNetCallback::~QVNetCallback() = default;

int QVNetCallback::getNetState() {
    if (!isValid() || !mGetNetState) return -1;
    return mGetNetState();
}

bool QVNetCallback::isValid() const {
    return mEnabled && mEnabled->load();
}

QVChatConfigs::QVChatConfigs(const std::string& resourcePath_, const std::string& workPath_,
                             const std::string& appKey_, unsigned int deviceId_)
    : resourcePath(resourcePath_),
      workPath(workPath_),
      appKey(appKey_),
      deviceId(deviceId_),
      mPrivateConfigs(std::make_unique<QVChatPrivateConfigs>()) {}

QVChatConfigs::~QVChatConfigs() {
    netCallback.set(nullptr);
}

void QVChatConfigs::setLogLevel(QVLogLevel level) {
    // Converts by number, so both enums must keep the same values.
    QVLog::getInstance()->setLogLevel(static_cast<QVLog::QVLogLevel>(level));
}

void QVChatConfigs::setNetCallback(std::shared_ptr<QVNetCallback> callback) {
    netCallback.set(std::move(callback));
}

}  // namespace quorvel
