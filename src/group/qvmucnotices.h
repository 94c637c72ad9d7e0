#pragma once
// One applier of the MUC notices of the chat link for groups and chat rooms alike.
//
// The group manager and the chat-room manager decide with it which notices they act on and make
// the same model change for the same notice; where the two kinds differ (how a presence is
// recorded, whether a kick that names nobody concerns the user) a per-kind policy says so.
//
// Rules both kinds keep:
// - A leave (destroy, kick) or any change of a group or room the user has not joined touches
//   nothing: no row, no conversation, no event. Only invitations, applications and acceptances
//   concern a group the user is not in.
// - A kick that names targets concerns the user only when the user is among them.
// - An owner change takes the recorded owner as the old one, whoever sent the notice; the new
//   owner leaves the member and admin sets, the old owner joins the members, and the login user's
//   role follows (owner when named, a plain member when ownership passes on from the user).
// - No empty name enters a member, admin or mute set.

#include <string>
#include <vector>

#include "protocol/mucbody.h"
#include "src/muc/qvmuc.h"

namespace quorvel {

class QVMucNotices {
public:
    using Names = std::vector<std::string>;

    struct Policy {
        // Chat rooms: a kick with no target concerns the user; presences of admins are recorded
        // as online admins; the online-admin set follows role changes.
        bool chatroom = false;
    };

    explicit QVMucNotices(Policy policy) : mPolicy(policy) {}

    // True when a kick with `targets` concerns `user`.
    bool kickConcerns(const Names& targets, const std::string& user) const;

    // The model changes. Each takes the record's lock for its own change and returns; callers
    // save the row afterwards, outside the lock.
    void memberJoined(QVMucPrivate* record, const std::string& member) const;
    void memberLeft(QVMucPrivate* record, const std::string& member) const;
    // Returns the old owner (the recorded one; may be empty when none was known).
    std::string ownerChanged(QVMucPrivate* record, const std::string& newOwner, const std::string& me) const;
    void adminAdded(QVMucPrivate* record, const std::string& admin, const std::string& me) const;
    void adminRemoved(QVMucPrivate* record, const std::string& admin, const std::string& me) const;
    void mutesAdded(QVMucPrivate* record, const Names& names, int64_t expiry) const;
    void mutesRemoved(QVMucPrivate* record, const Names& names) const;

    // The names of the wire targets, empty names dropped.
    static Names targetNames(const protocol::MUCBody& body);

private:
    const Policy mPolicy;
};

}  // namespace quorvel
