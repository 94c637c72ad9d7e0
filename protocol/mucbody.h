#pragma once
// Body of a MUC item (one group or chat-room operation) and the MUC item.

#include "mucbody.pb.h"
#include "protocol/basenode.h"
#include "protocol/bodystatus.h"
#include "protocol/jid.h"
#include "protocol/meta.h"

#include <string>
#include <vector>

namespace quorvel::protocol {

class MUCBody : public BaseNode {
public:
    // Same members and numbers as the wire enum.
    enum Operation : int {
        CREATE = 0,
        DESTROY = 1,
        JOIN = 2,
        LEAVE = 3,
        APPLY = 4,
        APPLY_ACCEPT = 5,
        APPLY_DECLINE = 6,
        INVITE = 7,
        INVITE_ACCEPT = 8,
        INVITE_DECLINE = 9,
        KICK = 10,
        GET_BLACKLIST = 11,
        BAN = 12,
        ALLOW = 13,
        UPDATE = 14,
        BLOCK = 15,
        UNBLOCK = 16,
        PRESENCE = 17,
        ABSENCE = 18,
        DIRECT_JOINED = 19,
        ASSIGN_OWNER = 20,
        ADD_ADMIN = 21,
        REMOVE_ADMIN = 22,
        ADD_MUTE = 23,
        REMOVE_MUTE = 24,
        UPDATE_ANNOUNCEMENT = 25,
        DELETE_ANNOUNCEMENT = 26,
        UPLOAD_FILE = 27,
        DELETE_FILE = 28,
    };

    // Result of the operation as the server reports it.
    using Status = BodyStatus<quorvel::pb::MUCBody_Status>;

    // Settings of a group or room; readers use the wire message of the body.
    class Setting {
    public:
        enum Type : int {
            PRIVATE_OWNER_INVITE = 0,
            PRIVATE_MEMBER_INVITE = 1,
            PUBLIC_JOIN_APPROVAL = 2,
            PUBLIC_JOIN_OPEN = 3,
            PUBLIC_ANONYMOUS = 4,
        };

        Setting();
        explicit Setting(const quorvel::pb::MUCBody_Setting& setting);
        Setting(const Setting&) = delete;
        Setting& operator=(const Setting&) = delete;
        virtual ~Setting();

        // Present also for an empty text.
        void setName(const std::string& name);
        void setDesc(const std::string& desc);
        void setOwner(const std::string& owner);
        // A value outside Type is refused and leaves the setting unchanged.
        void setType(Type type);
        // Stores the count when it is 2 or more, otherwise 1.
        void setMaxUsers(int count);
        // A newly allocated copy of the wire setting, owned by the caller.
        [[nodiscard]] quorvel::pb::MUCBody_Setting* clone() const;

    private:
        quorvel::pb::MUCBody_Setting pb_;
    };

    MUCBody();
    explicit MUCBody(const quorvel::pb::MUCBody& body);
    explicit MUCBody(const JID& mucJid);
    MUCBody(const JID& mucJid, Operation operation, const JID& from, const std::vector<JID>* tos,
            const std::string& reason, const Setting* setting);
    MUCBody(const JID& mucJid, Operation operation, const JID& from, JID* to, const std::string& reason);
    MUCBody(const MUCBody&) = delete;
    MUCBody& operator=(const MUCBody&) = delete;
    ~MUCBody() override;

    JID mucJid() const;
    JID from() const;
    // The operation, or -1 when absent (also when a peer sent a value outside Operation).
    int operation() const;
    // One wrapper per target, in wire order; owned by the body.
    const std::vector<JID*>& tos() const { return tos_; }
    const std::string& reason() const;
    bool isChatroom() const;
    // Null when the body carries no status.
    const Status* status() const { return status_; }
    // The owned wire body; it lives as long as the wrapper.
    const quorvel::pb::MUCBody& pb() const { return pb_; }

    void setMucJid(const JID& jid);
    void setFrom(const JID& jid);
    // A value outside Operation is refused and leaves the body unchanged.
    void setOperation(Operation operation);
    void addTo(const JID& jid);
    void clearTo();
    // An empty reason leaves the field absent.
    void setReason(const std::string& reason);
    void setIsChatroom();
    void setSeting(const Setting& setting);

    // Parses into a freshly constructed body; on success builds the target and status wrappers.
    bool parseFromString(const std::string& bytes);
    std::string serialize2String() const;
    // A newly allocated copy of the wire body, owned by the caller.
    [[nodiscard]] quorvel::pb::MUCBody* clone() const;

    std::string toString() const override;

private:
    void wrap();

    quorvel::pb::MUCBody pb_;
    std::vector<JID*> tos_;
    Status* status_ = nullptr;
};

class MUCMeta : public Meta {
public:
    // A received item; for namespace MUC the payload is parsed into a body, which is dropped
    // when the payload does not parse.
    explicit MUCMeta(const quorvel::pb::Meta& meta);
    // A new MUC item addressed to `to`, owning `body` (may be null).
    MUCMeta(const JID& to, MUCBody* body);
    MUCMeta(const MUCMeta&) = delete;
    MUCMeta& operator=(const MUCMeta&) = delete;
    ~MUCMeta() override;

    void setBody(MUCBody* body);
    MUCBody* body() const { return body_; }

    std::string payloadToString() const override;

private:
    MUCBody* body_ = nullptr;
};

}  // namespace quorvel::protocol
