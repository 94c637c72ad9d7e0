#pragma once
// Contact events for the application: friendship changes and friend requests. Every operation is
// optional and runs on the queue the delegate was added with. Each event arrives twice, first
// under its current name and then under its older one.

#include <string>

#include "include/lumatrine/export.h"

class QV_EXPORT QVContactManagerDelegate {
public:
    virtual ~QVContactManagerDelegate() = default;

    virtual void friendshipDidAddByUser(const std::string& aUsername) { (void)aUsername; }
    virtual void friendshipDidRemoveByUser(const std::string& aUsername) { (void)aUsername; }
    virtual void friendRequestDidReceiveFromUser(const std::string& aUsername, const std::string& aMessage) {
        (void)aUsername, (void)aMessage;
    }
    virtual void friendRequestDidApproveByUser(const std::string& aUsername) { (void)aUsername; }
    virtual void friendRequestDidDeclineByUser(const std::string& aUsername) { (void)aUsername; }

    // Older names of the same events.
    virtual void didReceiveAddedFromUsername(const std::string& aUsername) { (void)aUsername; }
    virtual void didReceiveDeletedFromUsername(const std::string& aUsername) { (void)aUsername; }
    virtual void didReceiveFriendInvitationFromUsername(const std::string& aUsername, const std::string& aMessage) {
        (void)aUsername, (void)aMessage;
    }
    virtual void didReceiveAgreedFromUsername(const std::string& aUsername) { (void)aUsername; }
    virtual void didReceiveDeclinedFromUsername(const std::string& aUsername) { (void)aUsername; }
};
