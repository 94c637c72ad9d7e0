/*
 * Passes the core's five contact events on to the application's delegates through one multicast
 * object, which addDelegate() makes on its first call. Each event handler takes the multicast
 * pointer under delegateLock and sends after the lock is released; with no multicast yet, the
 * event ends there. The session source may be set before or after the multicast exists: both
 * orders leave the multicast bound to it.
 */
#include "api/ContactManager/QVContactManagerListener.h"

#include "api/Helper/Util/QVStringUtil.h"

namespace qvsdk {

using Delegate = QVContactManagerDelegate;

void QVContactManagerListener::addDelegate(const std::shared_ptr<Delegate>& delegate,
                                           quorvel::platform::DispatchQueuePtr queue) {
    std::lock_guard<std::mutex> lock(delegateLock);
    // Made on first use and bound at once to the stored source, so an earlier bindToSession() call
    // is not lost.
    if (!multicastDelegate_) {
        multicastDelegate_ = std::make_shared<QVMulticastDelegate<Delegate>>();
        multicastDelegate_->bindToSession(sessionSource_);
    }
    if (!delegate) return;
    multicastDelegate_->addDelegate(delegate, queue ? std::move(queue) : quorvel::platform::DispatchQueue::main());
}

void QVContactManagerListener::removeDelegate(const std::shared_ptr<Delegate>& delegate) {
    if (!delegate) return;
    std::lock_guard<std::mutex> lock(delegateLock);
    if (multicastDelegate_) multicastDelegate_->removeDelegate(delegate);
}

void QVContactManagerListener::bindToSession(QVMulticastDelegate<Delegate>::SessionSource source) {
    std::lock_guard<std::mutex> lock(delegateLock);
    // Stored as well as passed on: without the stored source, a multicast made later by
    // addDelegate() would start unbound.
    sessionSource_ = std::move(source);
    if (multicastDelegate_) multicastDelegate_->bindToSession(sessionSource_);
}

std::shared_ptr<QVMulticastDelegate<Delegate>> QVContactManagerListener::multicastDelegate() const {
    // Hands out a shared pointer copied under the lock, so the multicast stays alive while a
    // handler sends through it. The handlers send without the lock because std::mutex is not
    // recursive: a delegate called on the sending thread could not call addDelegate() or
    // removeDelegate() while it was held.
    std::lock_guard<std::mutex> lock(delegateLock);
    return multicastDelegate_;
}

void QVContactManagerListener::onContactAdded(const std::string& user) {
    auto multicast = multicastDelegate();
    if (!multicast) return;
    multicast->send(&Delegate::friendshipDidAddByUser, QVStringUtil::stdToNSString(user));
    multicast->send(&Delegate::didReceiveAddedFromUsername, QVStringUtil::stdToNSString(user));
}

void QVContactManagerListener::onContactDeleted(const std::string& user) {
    auto multicast = multicastDelegate();
    if (!multicast) return;
    multicast->send(&Delegate::friendshipDidRemoveByUser, QVStringUtil::stdToNSString(user));
    multicast->send(&Delegate::didReceiveDeletedFromUsername, QVStringUtil::stdToNSString(user));
}

void QVContactManagerListener::onContactInvited(const std::string& user, std::string& message) {
    auto multicast = multicastDelegate();
    if (!multicast) return;
    multicast->send(&Delegate::friendRequestDidReceiveFromUser, QVStringUtil::stdToNSString(user),
                    QVStringUtil::stdToNSString(message));
    multicast->send(&Delegate::didReceiveFriendInvitationFromUsername, QVStringUtil::stdToNSString(user),
                    QVStringUtil::stdToNSString(message));
}

void QVContactManagerListener::onContactAgreed(const std::string& user) {
    auto multicast = multicastDelegate();
    if (!multicast) return;
    multicast->send(&Delegate::friendRequestDidApproveByUser, QVStringUtil::stdToNSString(user));
    multicast->send(&Delegate::didReceiveAgreedFromUsername, QVStringUtil::stdToNSString(user));
}

void QVContactManagerListener::onContactRefused(const std::string& user) {
    auto multicast = multicastDelegate();
    if (!multicast) return;
    multicast->send(&Delegate::friendRequestDidDeclineByUser, QVStringUtil::stdToNSString(user));
    multicast->send(&Delegate::didReceiveDeclinedFromUsername, QVStringUtil::stdToNSString(user));
}

}  // namespace qvsdk
