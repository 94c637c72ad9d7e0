#pragma once
// Body of a ROSTER item (one contact operation) and the ROSTER item.

#include "protocol/basenode.h"
#include "protocol/bodystatus.h"
#include "protocol/jid.h"
#include "protocol/meta.h"
#include "rosterbody.pb.h"

#include <string>
#include <vector>

namespace quorvel::protocol {

// Contact operations, as the protocol session and the contact manager pass them.
enum RosterOperation : int {
    GET_ROSTER = 0,
    GET_BLACKLIST = 1,
    ADD = 2,
    REMOVE = 3,
    ACCEPT = 4,
    DECLINE = 5,
    BAN = 6,
    ALLOW = 7,
    REMOTE_ACCEPT = 8,
    REMOTE_DECLINE = 9,
};

class RosterBody : public BaseNode {
public:
    // Same members and numbers as the wire enum.
    enum Operation : int {
        GET_ROSTER = 0,
        GET_BLACKLIST = 1,
        ADD = 2,
        REMOVE = 3,
        ACCEPT = 4,
        DECLINE = 5,
        BAN = 6,
        ALLOW = 7,
        REMOTE_ACCEPT = 8,
        REMOTE_DECLINE = 9,
    };

    // Result of the operation as the server reports it.
    using Status = BodyStatus<quorvel::pb::RosterBody_Status>;

    RosterBody();
    explicit RosterBody(const quorvel::pb::RosterBody& body);
    RosterBody(const RosterBody&) = delete;
    RosterBody& operator=(const RosterBody&) = delete;
    ~RosterBody() override;

    // The operation, or -1 when absent (also when a peer sent a value outside Operation).
    int operation() const;
    JID from() const;
    // The targets in wire order; owned by the body.
    const std::vector<JID>& to() const { return to_; }
    const std::string& reason() const;
    const std::string& rosterVersion() const;
    bool biDirection() const;
    // Null when the body carries no status.
    const Status* status() const { return status_; }
    // The owned wire body; it lives as long as the wrapper.
    const quorvel::pb::RosterBody& pb() const { return pb_; }

    // A value outside Operation is refused and leaves the body unchanged.
    void setOperation(Operation operation);
    void setFrom(const JID& jid);
    void addTo(const JID& jid);
    // Present also for an empty text.
    void setReasone(std::string reason);
    void setRosterVersion(std::string version);
    // Present also for false.
    void setBiDirection(bool biDirection);

    // Parses into a freshly constructed body; on success builds the target list and the status.
    bool parseFromString(const std::string& bytes);
    std::string serialize2String() const;
    // A newly allocated copy of the wire body, owned by the caller.
    [[nodiscard]] quorvel::pb::RosterBody* clone() const;

    std::string toString() const override;

private:
    void wrap();

    quorvel::pb::RosterBody pb_;
    std::vector<JID> to_;
    Status* status_ = nullptr;
};

class RosterMeta : public Meta {
public:
    // A received item; for namespace ROSTER the payload is parsed into a body, which is dropped
    // when the payload does not parse.
    explicit RosterMeta(const quorvel::pb::Meta& meta);
    // A new ROSTER item addressed to the service (the address with only the deployment's chat
    // domain, `serviceDomain`), owning `body` (may be null). The targets are added to the body;
    // without body they are ignored.
    RosterMeta(const std::vector<JID>& tos, RosterBody* body, const std::string& serviceDomain);
    RosterMeta(const RosterMeta&) = delete;
    RosterMeta& operator=(const RosterMeta&) = delete;
    ~RosterMeta() override;

    void setRosterBody(RosterBody* body);
    RosterBody* rosterBody() const { return body_; }
    void setRosterId(unsigned long long id);
    unsigned long long rosterId() const;

    std::string payloadToString() const override;

private:
    RosterBody* body_ = nullptr;
};

}  // namespace quorvel::protocol
