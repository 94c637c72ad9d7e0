#pragma once
// The one builder of received chat items in the tests: a CHAT item as the server writes it (the
// meta's `from` is the sender's own address, the payload the message body), and the usual kinds.

#include <cstdint>
#include <memory>
#include <string>

#include "messagebody.pb.h"
#include "protocol/messagebody.h"
#include "redud.pb.h"

namespace quorvel::test::items {

namespace pb = quorvel::pb;

inline pb::JID jid(const std::string& name, const std::string& domain = "", const std::string& resource = "") {
    pb::JID j;
    j.set_app_key("org#app");
    if (!name.empty()) j.set_name(name);
    if (!domain.empty()) j.set_domain(domain);
    if (!resource.empty()) j.set_client_resource(resource);
    return j;
}

// One received CHAT item as the server writes it: the meta's `from` is the sender's own address.
struct Item {
    uint64_t id = 0;
    pb::JID metaFrom;
    pb::MessageBody body;
    bool routeOnline = false;

    std::unique_ptr<protocol::Message> build() const {
        pb::Meta meta;
        meta.set_id(id);
        meta.set_ns(pb::Meta::CHAT);
        *meta.mutable_from() = metaFrom;
        *meta.mutable_to() = body.to();
        meta.set_timestamp(1700000000000ULL + id);
        if (routeOnline) meta.set_routetype(pb::Meta::ROUTE_ONLINE);
        meta.set_payload(body.SerializeAsString());
        return std::make_unique<protocol::Message>(meta);
    }
};

inline Item text(uint64_t id, const std::string& from, const std::string& to, const std::string& words = "hi",
          pb::MessageBody::Type type = pb::MessageBody::CHAT) {
    Item item;
    item.id = id;
    item.metaFrom = jid(from, "lumatrine.example", "r1");
    item.body.set_type(type);
    item.body.mutable_from()->set_name(from);
    item.body.mutable_to()->set_name(to);
    auto* content = item.body.add_contents();
    content->set_type(pb::MessageBody::Content::TEXT);
    content->set_text(words);
    return item;
}

inline Item command(uint64_t id, const pb::JID& metaFrom, const std::string& action) {
    Item item;
    item.id = id;
    item.metaFrom = metaFrom;
    item.body.set_type(pb::MessageBody::CHAT);
    item.body.mutable_from()->set_name(metaFrom.name());
    item.body.mutable_to()->set_name("bob");
    auto* content = item.body.add_contents();
    content->set_type(pb::MessageBody::Content::COMMAND);
    content->set_action(action);
    return item;
}

inline Item ack(uint64_t id, pb::MessageBody::Type type, const std::string& from, const std::string& to, uint64_t ackId) {
    Item item;
    item.id = id;
    item.metaFrom = jid(from, "lumatrine.example", "r1");
    item.body.set_type(type);
    item.body.mutable_from()->set_name(from);
    item.body.mutable_to()->set_name(to);
    item.body.set_ack_message_id(ackId);
    return item;
}

}  // namespace quorvel::test::items
