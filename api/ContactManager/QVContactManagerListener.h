#pragma once
// The bridge from the core's contact events to the application's contact delegates. Events are
// dropped until the first delegate is added; each goes out under its current name, then under
// its older one.

#include <memory>
#include <mutex>
#include <string>

#include "api/ContactManager/QVContactManagerDelegate.h"
#include "api/Helper/MulticastDelegate/QVMulticastDelegate.h"
#include "platform/dispatch.h"
#include "src/core/qvmanagerinterfaces.h"

namespace qvsdk {

class QVContactManagerListener : public quorvel::QVContactListener {
public:
    QVContactManagerListener() = default;
    ~QVContactManagerListener() override = default;

    void onContactAdded(const std::string& user) override;
    void onContactDeleted(const std::string& user) override;
    void onContactInvited(const std::string& user, std::string& message) override;
    void onContactAgreed(const std::string& user) override;
    void onContactRefused(const std::string& user) override;

    // A null delegate is ignored; a null queue is the main queue.
    virtual void addDelegate(const std::shared_ptr<QVContactManagerDelegate>& delegate,
                             quorvel::platform::DispatchQueuePtr queue);
    // Removes every registration of the delegate.
    virtual void removeDelegate(const std::shared_ptr<QVContactManagerDelegate>& delegate);

    // Null until the first delegate was added.
    std::shared_ptr<QVMulticastDelegate<QVContactManagerDelegate>> multicastDelegate() const;
    // The login the reports belong to (see QVMulticastDelegate::bindToSession).
    void bindToSession(QVMulticastDelegate<QVContactManagerDelegate>::SessionSource source);

private:
    mutable std::mutex delegateLock;
    QVMulticastDelegate<QVContactManagerDelegate>::SessionSource sessionSource_;
    std::shared_ptr<QVMulticastDelegate<QVContactManagerDelegate>> multicastDelegate_;
};

}  // namespace qvsdk
