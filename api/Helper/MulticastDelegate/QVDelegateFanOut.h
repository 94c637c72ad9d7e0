#pragma once
// The application's delegates of one bridge (inside the library): each is added with the queue
// its events go to, and the bridge hands every event to the multicast delegate.

#include <memory>
#include <mutex>
#include <utility>

#include "api/Helper/MulticastDelegate/QVMulticastDelegate.h"
#include "platform/dispatch.h"

namespace qvsdk {

template <class Delegate>
class QVDelegateFanOut {
public:
    QVDelegateFanOut() : multicastDelegate_(std::make_shared<QVMulticastDelegate<Delegate>>()) {}
    virtual ~QVDelegateFanOut() = default;

    // A null delegate is ignored; a null queue is the main queue.
    virtual void addDelegate(const std::shared_ptr<Delegate>& delegate, quorvel::platform::DispatchQueuePtr queue) {
        std::lock_guard<std::mutex> lock(delegateLock_);
        if (!multicastDelegate_) multicastDelegate_ = std::make_shared<QVMulticastDelegate<Delegate>>();
        if (!delegate) return;
        multicastDelegate_->addDelegate(delegate,
                                        queue ? std::move(queue) : quorvel::platform::DispatchQueue::main());
    }
    // Removes every registration of the delegate.
    virtual void removeDelegate(const std::shared_ptr<Delegate>& delegate) {
        if (!delegate) return;
        std::lock_guard<std::mutex> lock(delegateLock_);
        if (multicastDelegate_) multicastDelegate_->removeDelegate(delegate);
    }
    std::shared_ptr<QVMulticastDelegate<Delegate>> multicastDelegate() const {
        std::lock_guard<std::mutex> lock(delegateLock_);
        return multicastDelegate_;
    }

private:
    mutable std::mutex delegateLock_;
    std::shared_ptr<QVMulticastDelegate<Delegate>> multicastDelegate_;
};

}  // namespace qvsdk
