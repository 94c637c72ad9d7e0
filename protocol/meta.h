#pragma once
// A routed item of the chat link (wire message quorvel::pb::Meta): id, sender, receiver, server
// time stamp, namespace of the body, serialized body and delivery rule. Base of the item kinds
// (statistics, chat message, MUC, roster, conference), which add their body.

#include <string>

#include "protocol/basenode.h"
#include "protocol/jid.h"
#include "redud.pb.h"

namespace quorvel::protocol {

class Meta : public BaseNode {
public:
    enum NameSpace : int {
        STATISTIC = quorvel::pb::Meta::STATISTIC,
        CHAT = quorvel::pb::Meta::CHAT,
        MUC = quorvel::pb::Meta::MUC,
        ROSTER = quorvel::pb::Meta::ROSTER,
        CONFERENCE = quorvel::pb::Meta::CONFERENCE,
    };
    enum RouteType : int {
        ROUTE_ALL = quorvel::pb::Meta::ROUTE_ALL,
        ROUTE_ONLINE = quorvel::pb::Meta::ROUTE_ONLINE,
    };

    // A new outgoing item: namespace `ns` and a fresh id, nothing else. A value outside NameSpace
    // leaves the namespace absent.
    explicit Meta(NameSpace ns);
    // A copy of a received item, every field as received (fields outside the schema included).
    explicit Meta(const quorvel::pb::Meta& meta);
    Meta(const Meta& other);
    Meta& operator=(const Meta& other);
    ~Meta() override;

    // The item's dump, with the body printed by payloadToString().
    std::string toString() const override;
    // The dump of the body in the payload, by namespace; empty without namespace or payload.
    // Called while toString() builds this object's text: an override prints a body object's own
    // dump and must not use this object's builder.
    virtual std::string payloadToString() const;

    // The next item id of the process: a sequence in bits 8..63 and a per-process base 0x50..0x5F
    // (0x50 + the start second mod 16) in the low byte. The sequence rises by one from a random
    // start in [1, 2^44], so that ids of another process of the user (a relaunch, another device)
    // do not meet these. Safe from any thread; never repeats within a process.
    static unsigned long long generateId();
    // For tests: the instant (seconds since the epoch) the base is taken from, as if the process
    // had started then, so that two processes can be given the same base. Only before the first id.
    static void setIdStartInstant(long long epochSeconds);

    // The namespace, or -1 when absent.
    int nameSpace() const;

    void setMetaId(unsigned long long id);
    unsigned long long metaId() const;

    void setFrom(const JID& from);
    void setTo(const JID& to);
    // The addresses; an address with every part empty when absent.
    JID from() const;
    JID to() const;

    // Server time stamp (written by the server only); 0 when absent.
    unsigned long long timestamp() const;

    // Stores the bytes as payload (present, also when empty).
    void setPayload(const std::string& payload);
    const std::string& payload() const;
    // Empties the payload and marks it absent.
    void clearPayload();

    // Writes the route type; false (nothing written) for a value outside RouteType.
    bool setRouteType(RouteType type);
    // The route type; ROUTE_ALL when absent.
    RouteType routeType() const;

    std::string serialize2String() const;
    // A new copy of the wire item; the caller owns it.
    [[nodiscard]] quorvel::pb::Meta* clone() const;
    // The owned wire item; it lives as long as the wrapper.
    const quorvel::pb::Meta& pb() const { return pb_; }

protected:
    quorvel::pb::Meta& mutablePb() { return pb_; }

private:
    quorvel::pb::Meta pb_;
};

// One entry of an unread answer: a queue and the number of unread items in it.
class MetaQueue {
public:
    explicit MetaQueue(const quorvel::pb::MetaQueue& queue);
    MetaQueue(const MetaQueue& other);
    MetaQueue& operator=(const MetaQueue& other);
    virtual ~MetaQueue();

    // The queue; an address with every part empty when absent.
    JID queue() const;
    // The unread count; 0 when absent.
    unsigned int number() const;
    // A new copy of the wire entry; the caller owns it.
    [[nodiscard]] quorvel::pb::MetaQueue* clone() const;
    const quorvel::pb::MetaQueue& pb() const { return pb_; }

private:
    quorvel::pb::MetaQueue pb_;
};

}  // namespace quorvel::protocol
