/*
 * Builds, parses and prints the body of a group or room operation, and carries it as the payload
 * of a routed item. The wire message in each body is the master copy; the target and status
 * wrappers are heap copies made from it, so a change to the targets has to reach both sides.
 * Outgoing data goes from the setters into the wire message, then as serialized bytes into the
 * item's payload. Incoming data takes the reverse path, with wrappers built only after a
 * successful parse. The payload is a snapshot, so a body edited after being attached must be
 * handed to the item again before sending.
 */
#include "protocol/mucbody.h"

#include "protocol/wireparse.h"

#include "mucbody.pb.h"

namespace quorvel::protocol {
namespace {


// Indexed by the operation number, so the order must follow the enum: entry 0 is CREATE and entry
// 10 is KICK.
const char* const kOperationNames[] = {
    "CREATE",        "DESTROY",      "JOIN",         "LEAVE",         "APPLY",
    "APPLY_ACCEPT",  "APPLY_DECLINE", "INVITE",      "INVITE_ACCEPT", "INVITE_DECLINE",
    "KICK",          "GET_BLACKLIST", "BAN",         "ALLOW",         "UPDATE",
    "BLOCK",         "UNBLOCK",      "PRESENCE",     "ABSENCE",       "DIRECT_JOINED",
    "ASSIGN_OWNER",  "ADD_ADMIN",    "REMOVE_ADMIN", "ADD_MUTE",      "REMOVE_MUTE",
    "UPDATE_ANNOUNCEMENT", "DELETE_ANNOUNCEMENT", "UPLOAD_FILE", "DELETE_FILE",
};
// Stops the build when the wire enum gains a higher number without a name here. It compares sizes
// only, so two swapped names would still pass.
static_assert(std::size(kOperationNames) == quorvel::pb::MUCBody_Operation_Operation_ARRAYSIZE);

}  // namespace

// ---------------------------------------------------------------------------------------------
// MUCBody::Setting

MUCBody::Setting::Setting() = default;

MUCBody::Setting::Setting(const quorvel::pb::MUCBody_Setting& setting)
    : pb_(setting) {}

MUCBody::Setting::~Setting() = default;

void MUCBody::Setting::setName(const std::string& name) { pb_.set_name(name); }

void MUCBody::Setting::setDesc(const std::string& desc) { pb_.set_desc(desc); }

void MUCBody::Setting::setOwner(const std::string& owner) { pb_.set_owner(owner); }

void MUCBody::Setting::setType(Type type) {
    if (!quorvel::pb::MUCBody_Setting_Type_IsValid(static_cast<int>(type))) return;
    pb_.set_type(static_cast<quorvel::pb::MUCBody_Setting_Type>(type));
}

// Zero, negative counts and 1 are all stored as 1; 2 and above are stored unchanged.
void MUCBody::Setting::setMaxUsers(int count) { pb_.set_max_users(count >= 2 ? count : 1); }

quorvel::pb::MUCBody_Setting* MUCBody::Setting::clone() const { return new quorvel::pb::MUCBody_Setting(pb_); }

// ---------------------------------------------------------------------------------------------
// MUCBody

MUCBody::MUCBody() = default;

MUCBody::MUCBody(const quorvel::pb::MUCBody& body) : pb_(body) { wrap(); }

MUCBody::MUCBody(const JID& mucJid) : MUCBody() { setMucJid(mucJid); }

// The caller keeps ownership of `tos` and `setting`, since both are copied. A null or empty `tos`
// gives a body without targets, and a null `setting` leaves that field absent.
MUCBody::MUCBody(const JID& mucJid, Operation operation, const JID& from, const std::vector<JID>* tos,
                 const std::string& reason, const Setting* setting)
    : MUCBody(mucJid) {
    setOperation(operation);
    setFrom(from);
    if (tos)
        for (const JID& to : *tos) addTo(to);
    setReason(reason);
    if (setting) setSeting(*setting);
}

MUCBody::MUCBody(const JID& mucJid, Operation operation, const JID& from, JID* to, const std::string& reason)
    : MUCBody(mucJid) {
    setOperation(operation);
    setFrom(from);
    if (to) addTo(*to);
    setReason(reason);
}

// clearTo() frees the target wrappers; the status wrapper is owned separately and may be null.
MUCBody::~MUCBody() {
    clearTo();
    delete status_;
}

// Appends to the target list instead of rebuilding it, so it relies on a body that has no wrappers
// yet.
void MUCBody::wrap() {
    tos_.reserve(tos_.size() + pb_.to_size());
    for (const auto& to : pb_.to()) tos_.push_back(new JID(to));
    if (pb_.has_status()) status_ = new Status(pb_.status());
}

JID MUCBody::mucJid() const { return JID(pb_.muc_id()); }

JID MUCBody::from() const { return JID(pb_.from()); }

// The presence test is needed because an absent operation would otherwise read as 0, which is
// CREATE.
int MUCBody::operation() const { return pb_.has_operation() ? static_cast<int>(pb_.operation()) : -1; }

const std::string& MUCBody::reason() const { return pb_.reason(); }

bool MUCBody::isChatroom() const { return pb_.is_chatroom(); }

// The wire message takes ownership of the clone and frees any address it held before.
void MUCBody::setMucJid(const JID& jid) { pb_.set_allocated_muc_id(jid.clone()); }

void MUCBody::setFrom(const JID& jid) { pb_.set_allocated_from(jid.clone()); }

void MUCBody::setOperation(Operation operation) {
    if (!quorvel::pb::MUCBody_Operation_IsValid(static_cast<int>(operation))) return;
    pb_.set_operation(static_cast<quorvel::pb::MUCBody_Operation>(operation));
}

// Adds to the wire list and the wrapper list together, keeping index i of tos() matched to wire
// target i.
void MUCBody::addTo(const JID& jid) {
    pb_.mutable_to()->Add()->CopyFrom(jid.pb());
    tos_.push_back(new JID(jid));
}

void MUCBody::clearTo() {
    for (JID* to : tos_) delete to;
    tos_.clear();
    pb_.clear_to();
}

// Clearing first lets an empty text remove a reason set earlier.
void MUCBody::setReason(const std::string& reason) {
    pb_.clear_reason();
    if (!reason.empty()) pb_.set_reason(reason);
}

void MUCBody::setIsChatroom() { pb_.set_is_chatroom(true); }

void MUCBody::setSeting(const Setting& setting) { pb_.set_allocated_setting(setting.clone()); }

// On failure it returns before wrap(), so no wrapper is made from a partly read message.
bool MUCBody::parseFromString(const std::string& bytes) {
    if (!parseWireMessage(pb_, bytes)) return false;
    wrap();
    return true;
}

std::string MUCBody::serialize2String() const { return pb_.SerializeAsString(); }

quorvel::pb::MUCBody* MUCBody::clone() const { return new quorvel::pb::MUCBody(pb_); }

std::string MUCBody::toString() const {
    startObj();
    if (pb_.has_muc_id()) {
        setProperty("muc_id");
        setValue(JID(pb_.muc_id()).toString());
    }
    if (pb_.has_operation()) {
        setProperty("operation");
        const int operation = static_cast<int>(pb_.operation());
        // The bounds check keeps the table lookup valid: 10 prints KICK, while a number past the
        // last entry prints as digits.
        if (operation >= 0 && operation < static_cast<int>(std::size(kOperationNames)))
            setValue(kOperationNames[operation]);
        else
            setValue(static_cast<long long>(operation));
    }
    if (pb_.has_from()) {
        setProperty("from");
        setValue(JID(pb_.from()).toString());
    }
    if (!tos_.empty()) {
        setProperty("tos");
        startArray();
        for (JID* to : tos_) setValue(to->toString());
        endArray();
    }
    // Read straight from the wire message, because the body keeps no wrapper for its setting.
    if (pb_.has_setting()) {
        const quorvel::pb::MUCBody_Setting& setting = pb_.setting();
        setProperty("setting");
        startObj();
        if (setting.has_name()) {
            setProperty("name");
            // Name, description and reason go through setHiddenText, unlike the owner, which is
            // printed with setValue.
            setHiddenText(setting.name());
        }
        if (setting.has_desc()) {
            setProperty("desc");
            setHiddenText(setting.desc());
        }
        if (setting.has_type()) {
            setProperty("muc_type");
            setValue(static_cast<long long>(setting.type()));
        }
        if (setting.has_max_users()) {
            setProperty("max_users");
            setValue(static_cast<long long>(setting.max_users()));
        }
        if (setting.has_owner()) {
            setProperty("owner");
            setValue(setting.owner());
        }
        endObj();
    }
    if (pb_.has_reason()) {
        setProperty("reason");
        setHiddenText(pb_.reason());
    }
    if (pb_.has_is_chatroom()) {
        setProperty("is_chatroom");
        setValue(pb_.is_chatroom());
    }
    if (pb_.has_status()) {
        const quorvel::pb::MUCBody_Status& status = pb_.status();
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
    endObj();
    return BaseNode::toString();
}

// ---------------------------------------------------------------------------------------------
// MUCMeta

MUCMeta::MUCMeta(const quorvel::pb::Meta& meta) : Meta(meta) {
    // For another namespace the body stays null and the payload is kept as received.
    if (nameSpace() != Meta::MUC) return;
    body_ = new MUCBody();
    // A failed parse drops only the body; the payload bytes remain in the item.
    if (!body_->parseFromString(payload())) {
        delete body_;
        body_ = nullptr;
    }
}

// Takes ownership of `body`. With a null body the item has an id, namespace and receiver but no
// payload.
MUCMeta::MUCMeta(const JID& to, MUCBody* body) : Meta(Meta::MUC), body_(body) {
    setTo(to);
    if (body_) setPayload(body_->serialize2String());
}

MUCMeta::~MUCMeta() { delete body_; }

void MUCMeta::setBody(MUCBody* body) {
    // Passing the held body again skips the delete and just serializes it anew. Passing null frees
    // the old body and leaves the payload absent; if no body was held, null changes nothing.
    if (body_ && body_ != body) {
        delete body_;
        clearPayload();
    }
    body_ = body;
    if (body_) setPayload(body_->serialize2String());
}

// Prints the held body instead of parsing the payload again as the base class does, so it also
// shows edits not yet serialized.
std::string MUCMeta::payloadToString() const { return body_ ? body_->toString() : std::string(); }

}  // namespace quorvel::protocol
