/*
 * Wraps the wire message of a STATISTIC item and ties it to the item that carries it.
 * StatisticsBody keeps its state in pb_, so parsing, access, serialization and debug text work on
 * the same message. Statistics owns a heap body: for a new item it serializes the body into the
 * payload at construction, for a received one it parses the payload into a new body. A null body_
 * is a normal state, which operation() answers with -1 and payloadToString() with an empty text.
 */
#include "protocol/statisticsbody.h"

#include "protocol/wireparse.h"

#include "statisticsbody.pb.h"

namespace quorvel::protocol {
namespace {


}  // namespace

StatisticsBody::StatisticsBody() = default;

StatisticsBody::StatisticsBody(const quorvel::pb::StatisticsBody& body)
    : pb_(body) {}

StatisticsBody::StatisticsBody(const std::string& data) : StatisticsBody() { parseWireMessage(pb_, data); }

StatisticsBody::~StatisticsBody() = default;

bool StatisticsBody::parseFromString(const std::string& data) { return parseWireMessage(pb_, data); }

int StatisticsBody::operation() const {
    return pb_.has_operation() ? static_cast<int>(pb_.operation()) : -1;
}

// An int can be cast to Operation, so the type alone does not bound the value; 9, for example,
// fails the check and returns before pb_ is touched.
void StatisticsBody::setOperation(Operation op) {
    if (!quorvel::pb::StatisticsBody_Operation_IsValid(static_cast<int>(op))) return;
    pb_.set_operation(static_cast<quorvel::pb::StatisticsBody_Operation>(op));
}

unsigned int StatisticsBody::imTime() const { return pb_.im_time(); }

unsigned int StatisticsBody::chatTime() const { return pb_.chat_time(); }

// The cast wraps modulo 2^32, so -1 is stored as 4294967295.
void StatisticsBody::setImTime(long value) { pb_.set_im_time(static_cast<uint32_t>(value)); }

void StatisticsBody::setChatTime(long value) { pb_.set_chat_time(static_cast<uint32_t>(value)); }

void StatisticsBody::setLocation(const std::string& text) { pb_.set_location(text); }

std::string StatisticsBody::serialize2String() const { return pb_.SerializeAsString(); }

std::string StatisticsBody::toString() const {
    startObj();
    if (pb_.has_operation()) {
        setProperty("operation");
        setValue(static_cast<long long>(pb_.operation()));
    }
    if (pb_.has_os()) {
        setProperty("os");
        setValue(static_cast<long long>(pb_.os()));
    }
    if (pb_.has_version()) {
        setProperty("version");
        setValue(pb_.version());
    }
    if (pb_.has_network()) {
        setProperty("network");
        setValue(static_cast<long long>(pb_.network()));
    }
    if (pb_.has_im_time()) {
        setProperty("im_time");
        setValue(static_cast<long long>(pb_.im_time()));
    }
    if (pb_.has_chat_time()) {
        setProperty("chat_time");
        setValue(static_cast<long long>(pb_.chat_time()));
    }
    endObj();
    return BaseNode::toString();
}

// The payload is a snapshot taken here. Changing the body later through statisticsBody() does not
// refresh it.
Statistics::Statistics(StatisticsBody* body) : Meta(Meta::STATISTIC), body_(body) {
    if (body_) setPayload(body_->serialize2String());
}

Statistics::Statistics(const quorvel::pb::Meta& meta) : Meta(meta) {
    if (nameSpace() != Meta::STATISTIC) return;
    body_ = new StatisticsBody();
    // A body that does not parse is dropped, like the bodies of the other item kinds.
    if (!body_->parseFromString(payload())) {
        // Resetting the pointer puts the item in the no-body state and keeps the destructor from
        // deleting the body twice.
        delete body_;
        body_ = nullptr;
    }
}

Statistics::~Statistics() { delete body_; }

int Statistics::operation() const { return body_ ? body_->operation() : -1; }

std::string Statistics::payloadToString() const { return body_ ? body_->toString() : std::string(); }

}  // namespace quorvel::protocol
