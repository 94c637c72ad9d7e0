/*
 * Holds the body of a roster message and the Meta that carries it as its payload. RosterBody keeps
 * the wire message pb_ and, beside it, JID and Status wrappers: encoding reads pb_, while the dump
 * takes its targets from the wrappers. RosterMeta either decodes its payload into a body or takes
 * over a given body and encodes it into the payload. That payload is a snapshot, so a body changed
 * later has to be passed to setRosterBody() again before the change is sent.
 */
#include "protocol/rosterbody.h"

#include "protocol/wireparse.h"

#include "rosterbody.pb.h"

#include <utility>

namespace quorvel::protocol {
namespace {


// Indexed by the operation's wire number, so the order must follow the enum.
const char* const kOperationNames[] = {
    "GET_ROSTER", "GET_BLACKLIST", "ADD", "REMOVE", "ACCEPT", "DECLINE", "BAN", "ALLOW", "REMOTE_ACCEPT", "REMOTE_DECLINE",
};
// Stops the build when the enum's highest number no longer matches the table: ten names cover 0 to
// 9. It does not notice two names that are swapped.
static_assert(std::size(kOperationNames) == quorvel::pb::RosterBody_Operation_Operation_ARRAYSIZE);

}  // namespace

// ---------------------------------------------------------------------------------------------
// RosterBody

RosterBody::RosterBody() = default;

RosterBody::RosterBody(const quorvel::pb::RosterBody& body) : pb_(body) { wrap(); }

RosterBody::~RosterBody() {
    // status_ is a raw pointer owned by this object; delete accepts null when there was no status.
    delete status_;
}

// Makes the wrappers from pb_, so it may run only once pb_ has been filled.
void RosterBody::wrap() {
    to_.reserve(to_.size() + pb_.to_size());
    for (const auto& to : pb_.to()) to_.emplace_back(to);
    if (pb_.has_status()) status_ = new Status(pb_.status());
}

int RosterBody::operation() const { return pb_.has_operation() ? static_cast<int>(pb_.operation()) : -1; }

JID RosterBody::from() const { return JID(pb_.from()); }

const std::string& RosterBody::reason() const { return pb_.reason(); }

const std::string& RosterBody::rosterVersion() const { return pb_.roster_ver(); }

bool RosterBody::biDirection() const { return pb_.bi_direction(); }

void RosterBody::setOperation(Operation operation) {
    // An unknown operation is dropped without a sign to the caller, and the earlier one stays.
    if (!quorvel::pb::RosterBody_Operation_IsValid(static_cast<int>(operation))) return;
    pb_.set_operation(static_cast<quorvel::pb::RosterBody_Operation>(operation));
}

// The message takes ownership of the clone and frees the sender it held before.
void RosterBody::setFrom(const JID& jid) { pb_.set_allocated_from(jid.clone()); }

void RosterBody::addTo(const JID& jid) {
    // Each target is written twice, to pb_ for encoding and to to_ for the dump. Adding it to one
    // side only would make the log differ from what is sent.
    pb_.mutable_to()->Add()->CopyFrom(jid.pb());
    to_.push_back(jid);
}

void RosterBody::setReasone(std::string reason) { pb_.set_reason(std::move(reason)); }

void RosterBody::setRosterVersion(std::string version) { pb_.set_roster_ver(std::move(version)); }

void RosterBody::setBiDirection(bool biDirection) { pb_.set_bi_direction(biDirection); }

bool RosterBody::parseFromString(const std::string& bytes) {
    if (!parseWireMessage(pb_, bytes)) return false;
    wrap();
    return true;
}

std::string RosterBody::serialize2String() const { return pb_.SerializeAsString(); }

// Copies the wire message only, not the wrappers; the caller receives a heap object to own or hand
// on.
quorvel::pb::RosterBody* RosterBody::clone() const { return new quorvel::pb::RosterBody(pb_); }

std::string RosterBody::toString() const {
    startObj();
    if (pb_.has_operation()) {
        setProperty("operation");
        const int operation = static_cast<int>(pb_.operation());
        // Guards the table index; a number outside it is printed as it is.
        if (operation >= 0 && operation < static_cast<int>(std::size(kOperationNames)))
            setValue(kOperationNames[operation]);
        else
            setValue(static_cast<long long>(operation));
    }
    if (pb_.has_status()) {
        // Written out from pb_ as a nested object, without going through status_.
        const quorvel::pb::RosterBody_Status& status = pb_.status();
        setProperty("status");
        startObj();
        if (status.has_error_code()) {
            setProperty("error_code");
            setValue(static_cast<long long>(status.error_code()));
        }
        if (status.has_description()) {
            setProperty("description");
            setValue(status.description());
        }
        endObj();
    }
    if (pb_.has_from()) {
        setProperty("from");
        setValue(JID(pb_.from()).toString());
    }
    if (!to_.empty()) {
        setProperty("tos");
        startArray();
        for (const JID& to : to_) setValue(to.toString());
        endArray();
    }
    if (pb_.has_reason()) {
        setProperty("reason");
        setHiddenText(pb_.reason());
    }
    if (pb_.has_roster_ver()) {
        setProperty("roster_ver");
        setValue(pb_.roster_ver());
    }
    if (pb_.has_bi_direction()) {
        setProperty("bi_direction");
        setValue(static_cast<long long>(pb_.bi_direction() ? 1 : 0));
    }
    endObj();
    // Calls the base version by name, since an unqualified call would come back here.
    return BaseNode::toString();
}

// ---------------------------------------------------------------------------------------------
// RosterMeta

RosterMeta::RosterMeta(const quorvel::pb::Meta& meta) : Meta(meta) {
    // The payload is decoded only in the ROSTER namespace; other metas get no body here.
    if (nameSpace() != Meta::ROSTER) return;
    body_ = new RosterBody();
    if (!body_->parseFromString(payload())) {
        // A body that failed to parse is discarded, so a body kept by this constructor has been
        // decoded in full.
        delete body_;
        body_ = nullptr;
    }
}

// Takes ownership of the body, which the destructor deletes. The meta itself is addressed to the
// service domain, while the targets travel inside the body. With a null body they are ignored and
// no payload is set.
RosterMeta::RosterMeta(const std::vector<JID>& tos, RosterBody* body, const std::string& serviceDomain)
    : Meta(Meta::ROSTER), body_(body) {
    setTo(JID(std::string(), std::string(), serviceDomain, std::string()));
    if (!body_) return;
    for (const JID& to : tos) body_->addTo(to);
    // Encoded after the loop, because targets added later would be missing from the payload.
    setPayload(body_->serialize2String());
}

RosterMeta::~RosterMeta() { delete body_; }

void RosterMeta::setRosterBody(RosterBody* body) {
    // Passing the current body again skips the delete and just encodes it anew, which is how edits
    // reach the payload. Replacing it by null frees the old body and leaves the payload cleared.
    if (body_ && body_ != body) {
        delete body_;
        clearPayload();
    }
    body_ = body;
    if (body_) setPayload(body_->serialize2String());
}

void RosterMeta::setRosterId(unsigned long long id) { setMetaId(id); }

unsigned long long RosterMeta::rosterId() const { return metaId(); }

std::string RosterMeta::payloadToString() const { return body_ ? body_->toString() : std::string(); }

}  // namespace quorvel::protocol
