/*
 * Passes the core's other-device events on to the delegates the application has registered.
 * Registration and events may come from different threads, so both reach the shared multicast
 * object through delegateLock. An event takes a copy of the pointer under that lock and sends
 * after releasing it.
 */
#include "api/QVMultiDevicesListener.h"

namespace qvsdk {

void QVMultiDevicesListener::addDelegate(const std::shared_ptr<QVMultiDevicesDelegate>& delegate,
                                         quorvel::platform::DispatchQueuePtr queue) {
    if (!delegate) return;
    std::lock_guard<std::mutex> lock(delegateLock);
    // Created by the first add, so a null pointer means no delegate was ever registered.
    if (!multicastDelegate_) multicastDelegate_ = std::make_shared<QVMulticastDelegate<QVMultiDevicesDelegate>>();
    // A null queue selects the main queue.
    multicastDelegate_->addDelegate(delegate, queue ? std::move(queue) : quorvel::platform::DispatchQueue::main());
}

void QVMultiDevicesListener::removeDelegate(const std::shared_ptr<QVMultiDevicesDelegate>& delegate) {
    if (!delegate) return;
    std::lock_guard<std::mutex> lock(delegateLock);
    if (multicastDelegate_) multicastDelegate_->removeDelegate(delegate);
}

std::shared_ptr<QVMulticastDelegate<QVMultiDevicesDelegate>> QVMultiDevicesListener::multicastDelegate() const {
    std::lock_guard<std::mutex> lock(delegateLock);
    return multicastDelegate_;
}

void QVMultiDevicesListener::onContactMultiDevicesEvent(MultiDevicesOperation operation, const std::string& target,
                                                        const std::string& ext) {
    // The copy keeps the multicast alive during the send, and with delegateLock free a callback
    // may itself add or remove delegates.
    auto multicast = multicastDelegate();
    if (!multicast || target.empty()) return;
    multicast->send(&QVMultiDevicesDelegate::multiDevicesContactEventDidReceive, static_cast<int64_t>(operation),
                    target, ext);
}

void QVMultiDevicesListener::onGroupMultiDevicesEvent(MultiDevicesOperation operation, const std::string& groupId,
                                                      const std::vector<std::string>& users) {
    auto multicast = multicastDelegate();
    if (!multicast || groupId.empty()) return;
    multicast->send(&QVMultiDevicesDelegate::multiDevicesGroupEventDidReceive, static_cast<int64_t>(operation),
                    groupId, users);
}

}  // namespace qvsdk
