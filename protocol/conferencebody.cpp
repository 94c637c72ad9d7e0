/*
 * Wraps the protobuf record of one call-signalling step and the Meta item that carries it as
 * payload. ConferenceBody keeps all its state in the wire message, so getters supply defaults for
 * absent fields and setters refuse values the wire enums lack. Conference holds a parsed body
 * beside the serialized payload: a received or copied item parses the payload into a body, and a
 * new item serializes the given body into the payload. The two are matched only at construction,
 * so a body must be complete before it is handed over.
 */
#include "protocol/conferencebody.h"

#include <algorithm>

#include "protocol/wireparse.h"

#include "conferencebody.pb.h"

namespace quorvel::protocol {
namespace {


using Wire = quorvel::pb::ConferenceBody;

// Indexed by the wire enum value, so the order must follow the numbering: TERMINATE is 4 and sits
// at index 4.
const char* const kOperationNames[] = {"JOIN",      "INITIATE", "ACCEPT_INITIATE", "ANSWER",
                                       "TERMINATE", "REMOVE",   "STREAM_CONTROL",  "MEDIA_REQUEST"};
const char* const kTypeNames[] = {"VOICE", "VIDEO"};
const char* const kIdentityNames[] = {"CALLER", "CALLEE"};
const char* const kEndReasonNames[] = {"HANGUP", "NORESPONSE", "REJECT", "BUSY", "FAIL", "UNSUPPORTED", "OFFLINE"};
const char* const kControlNames[] = {"PAUSE_VOICE", "RESUME_VOICE", "PAUSE_VIDEO", "RESUME_VIDEO"};
// ARRAYSIZE is the highest enum value plus one, so a value added at the end of the wire enum stops
// the build until its name is added. Only the length is checked; two swapped names would still
// compile.
static_assert(std::size(kOperationNames) == quorvel::pb::ConferenceBody_Operation_Operation_ARRAYSIZE);
static_assert(std::size(kTypeNames) == quorvel::pb::ConferenceBody_Type_Type_ARRAYSIZE);
static_assert(std::size(kIdentityNames) == quorvel::pb::ConferenceBody_Identity_Identity_ARRAYSIZE);
static_assert(std::size(kEndReasonNames) == quorvel::pb::ConferenceBody_EndReason_EndReason_ARRAYSIZE);
static_assert(std::size(kControlNames) == quorvel::pb::ConferenceBody_StreamControlType_StreamControlType_ARRAYSIZE);

}  // namespace

// Setting the field explicitly makes it present, so it is serialized and shows up in toString()
// even though routeFlag() would return 1 without it.
ConferenceBody::ConferenceBody() { pb_.set_route_flag(1); }

// An operation outside the enum is refused by the setter, which leaves the field absent and
// operation() at -1.
ConferenceBody::ConferenceBody(Operation operation) : ConferenceBody() { setOperation(operation); }

ConferenceBody::~ConferenceBody() = default;

const std::string& ConferenceBody::sessionId() const { return pb_.session_id(); }
const std::string& ConferenceBody::conferenceId() const { return pb_.conference_id(); }
const std::string& ConferenceBody::content() const { return pb_.content(); }
const std::string& ConferenceBody::network() const { return pb_.network(); }
const std::string& ConferenceBody::version() const { return pb_.version(); }
const std::string& ConferenceBody::duration() const { return pb_.duration(); }
const std::string& ConferenceBody::peerName() const { return pb_.peer_name(); }
std::string ConferenceBody::routeKey() const { return pb_.route_key(); }

// Presence is tested first because 0 is a real value, JOIN, and could not be told from an absent
// field.
int ConferenceBody::operation() const { return pb_.has_operation() ? static_cast<int>(pb_.operation()) : -1; }

// A voice call built through setType() has no type field and reads as -1 here, while a received
// body may carry an explicit 0. Callers have to take both as voice.
int ConferenceBody::type() const { return pb_.has_type() ? static_cast<int>(pb_.type()) : -1; }

// An absent identity reads the same as CALLER, and the end reason and control type below likewise
// fall back to their 0 members. Only the has_ checks in toString() tell the cases apart.
ConferenceBody::Identity ConferenceBody::identity() const { return static_cast<Identity>(pb_.identity()); }

ConferenceBody::EndReason ConferenceBody::endReason() const { return static_cast<EndReason>(pb_.end_reason()); }

ConferenceBody::StreamControlType ConferenceBody::controlType() const {
    return static_cast<StreamControlType>(pb_.control_type());
}

// When status is absent, protobuf returns its default instance, so the chained call needs no
// presence check.
int ConferenceBody::errorCode() const { return pb_.status().error_code(); }

bool ConferenceBody::isDirect() const { return pb_.has_is_direct() ? pb_.is_direct() : true; }

int ConferenceBody::routeFlag() const { return pb_.has_route_flag() ? pb_.route_flag() : 1; }

void ConferenceBody::setSessionId(const std::string& value) { pb_.set_session_id(value); }
void ConferenceBody::setConferenceId(const std::string& value) { pb_.set_conference_id(value); }
void ConferenceBody::setContent(const std::string& value) { pb_.set_content(value); }
void ConferenceBody::setNetwork(const std::string& value) { pb_.set_network(value); }
void ConferenceBody::setVersion(const std::string& value) { pb_.set_version(value); }
void ConferenceBody::setDuration(const std::string& value) { pb_.set_duration(value); }
void ConferenceBody::setPeerName(const std::string& value) { pb_.set_peer_name(value); }
void ConferenceBody::setRouteKey(const std::string& value) { pb_.set_route_key(value); }

void ConferenceBody::setOperation(Operation operation) {
    // A plain int cast to Operation can hold any number, so the value is checked before it reaches
    // the wire message. The setters below follow the same pattern.
    if (!quorvel::pb::ConferenceBody_Operation_IsValid(static_cast<int>(operation))) return;
    pb_.set_operation(static_cast<quorvel::pb::ConferenceBody_Operation>(operation));
}

void ConferenceBody::setIdentity(Identity identity) {
    if (!quorvel::pb::ConferenceBody_Identity_IsValid(static_cast<int>(identity))) return;
    pb_.set_identity(static_cast<quorvel::pb::ConferenceBody_Identity>(identity));
}

void ConferenceBody::setEndReason(EndReason reason) {
    if (!quorvel::pb::ConferenceBody_EndReason_IsValid(static_cast<int>(reason))) return;
    pb_.set_end_reason(static_cast<quorvel::pb::ConferenceBody_EndReason>(reason));
}

void ConferenceBody::setControlType(StreamControlType type) {
    if (!quorvel::pb::ConferenceBody_StreamControlType_IsValid(static_cast<int>(type))) return;
    pb_.set_control_type(static_cast<quorvel::pb::ConferenceBody_StreamControlType>(type));
}

void ConferenceBody::setType(int type) {
    // Ignoring is not clearing: setType(0) after setType(1) leaves VIDEO in place.
    if (type < 1 || !quorvel::pb::ConferenceBody_Type_IsValid(type)) return;
    pb_.set_type(static_cast<quorvel::pb::ConferenceBody_Type>(type));
}

void ConferenceBody::setIsDirect(bool direct) { pb_.set_is_direct(direct); }

void ConferenceBody::setRouteFlag(int flag) { pb_.set_route_flag(flag); }

bool ConferenceBody::parseFromString(const std::string& bytes) { return parseWireMessage(pb_, bytes); }

std::string ConferenceBody::serialize2String() const { return pb_.SerializeAsString(); }

quorvel::pb::ConferenceBody* ConferenceBody::clone() const { return new Wire(pb_); }

// Writes the fields that are present, in a fixed order, as one object. A new wire field needs its
// own block here to appear in the dump.
std::string ConferenceBody::toString() const {
    // Writes an enum by name, or as its number when the table has no entry. With the two type
    // names, 1 gives VIDEO and 2 would give the number 2.
    auto named = [this](const char* const* names, size_t count, int value) {
        if (value >= 0 && static_cast<size_t>(value) < count)
            setValue(names[value]);
        else
            setValue(static_cast<long long>(value));
    };
    startObj();
    if (pb_.has_session_id()) {
        setProperty("session_id");
        setValue(pb_.session_id());
    }
    if (pb_.has_operation()) {
        setProperty("operation");
        named(kOperationNames, std::size(kOperationNames), pb_.operation());
    }
    if (pb_.has_conference_id()) {
        setProperty("conference_id");
        setValue(pb_.conference_id());
    }
    if (pb_.has_type()) {
        setProperty("type");
        named(kTypeNames, std::size(kTypeNames), pb_.type());
    }
    if (pb_.has_peer_name()) {
        setProperty("peer_name");
        setValue(pb_.peer_name());
    }
    if (pb_.has_network()) {
        setProperty("network");
        setValue(pb_.network());
    }
    if (pb_.has_version()) {
        setProperty("version");
        setValue(pb_.version());
    }
    if (pb_.has_route_flag()) {
        setProperty("route_flag");
        setValue(static_cast<long long>(pb_.route_flag()));
    }
    if (pb_.has_route_key()) {
        setProperty("route_key");
        setValue(pb_.route_key());
    }
    if (pb_.has_identity()) {
        setProperty("identity");
        named(kIdentityNames, std::size(kIdentityNames), pb_.identity());
    }
    if (pb_.has_duration()) {
        setProperty("duration");
        setValue(pb_.duration());
    }
    if (pb_.has_content()) {
        setProperty("content");
        // The one text field passed to setHiddenText instead of setValue; keep it that way when
        // reordering or adding fields.
        setHiddenText(pb_.content());
    }
    if (pb_.has_end_reason()) {
        setProperty("end_reason");
        named(kEndReasonNames, std::size(kEndReasonNames), pb_.end_reason());
    }
    if (pb_.has_status()) {
        setProperty("status");
        // A status without an error code still opens and closes its object, so the dump shows that
        // the field was present.
        startObj();
        if (pb_.status().has_error_code()) {
            setProperty("error_code");
            setValue(static_cast<long long>(pb_.status().error_code()));
        }
        endObj();
    }
    if (pb_.has_is_direct()) {
        setProperty("is_direct");
        setValue(pb_.is_direct());
    }
    if (pb_.has_control_type()) {
        setProperty("control_type");
        named(kControlNames, std::size(kControlNames), pb_.control_type());
    }
    endObj();
    return BaseNode::toString();
}

// ---------------------------------------------------------------------------------------------
// Conference

Conference::Conference(const quorvel::pb::Meta& meta) : Meta(meta) { takeBodyFromPayload(); }

// Takes ownership of `body`, which must come from new because the destructor deletes it. The
// payload is a snapshot taken here: later changes through conferenceBody() do not reach it. A null
// body leaves the payload unset.
Conference::Conference(const JID& to, ConferenceBody* body) : Meta(Meta::CONFERENCE), body_(body) {
    setTo(to);
    if (body_) setPayload(body_->serialize2String());
}

// Parsing again gives the copy its own body, so the two destructors never delete the same object.
// Changes made to the other's body after its payload was set are not carried over. The queue read
// time is copied by hand because the wire item does not hold it.
Conference::Conference(const Conference& other) : Meta(other.pb()), queueReadTime_(other.queueReadTime_) {
    takeBodyFromPayload();
}

Conference::~Conference() { delete body_; }

// Meant to run once, from a constructor, while body_ is still null; a second call would leak the
// first body. Another namespace or an unparsable payload leaves body_ null, so users of
// conferenceBody() must check it.
void Conference::takeBodyFromPayload() {
    if (nameSpace() != Meta::CONFERENCE) return;
    body_ = new ConferenceBody();
    if (!body_->parseFromString(payload())) {
        delete body_;
        body_ = nullptr;
    }
}

std::string Conference::payloadToString() const { return body_ ? body_->toString() : std::string(); }

}  // namespace quorvel::protocol
