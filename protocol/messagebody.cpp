/*
 * Builds, parses and dumps chat items in layers: a Message owns a MessageBody, which owns contents
 * and extension attributes, and a content owns its command parameters. Body and content keep a
 * protobuf message, which is what gets serialized, beside heap wrappers of its list entries, which
 * the dumps use. Adding an entry copies it into the protobuf at that moment, so an item is filled
 * from the inside out: parameters, content, body, then Message, which serializes the body into its
 * payload. A received item goes the other way, from payload through parseFromString() to the
 * wrappers.
 */
#include "protocol/messagebody.h"

#include "protocol/frameconstants.h"
#include "protocol/wireparse.h"

#include "messagebody.pb.h"

namespace quorvel::protocol {
namespace {


using WireContent = quorvel::pb::MessageBody_Content;
using WireSize = quorvel::pb::MessageBody_Content_Size;

// Indexed by the wire number of the type, so the order must follow the enum: body type 2 is dumped
// as GROUPCHAT. The same holds for the content names below.
const char* const kBodyTypeNames[] = {"NORMAL", "CHAT", "GROUPCHAT", "CHATROOM", "READ_ACK", "DELIVER_ACK", "RECALL"};
const char* const kContentTypeNames[] = {"TEXT", "IMAGE", "VIDEO", "LOCATION", "VOICE", "FILE", "COMMAND"};

// A picture size is kept only when both sides are positive; a NaN fails the test.
bool isPictureSize(const MessageBodyContent::Size& size) { return size.width > 0 && size.height > 0; }

void fillSize(WireSize* stored, const MessageBodyContent::Size& size) {
    stored->set_width(size.width);
    stored->set_height(size.height);
}

MessageBodyContent::Size readSize(bool present, const WireSize& size) {
    // An absent size gives a default Size, the same as for a content whose size was refused by the
    // setter.
    if (!present) return {};
    return {size.width(), size.height()};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// MessageBodyContent

MessageBodyContent::MessageBodyContent(ContentType type) {
    // A number outside the wire enum leaves the type absent, and type() then answers -1.
    if (quorvel::pb::MessageBody_Content_Type_IsValid(static_cast<int>(type)))
        pb_.set_type(static_cast<quorvel::pb::MessageBody_Content_Type>(type));
}

MessageBodyContent::MessageBodyContent(const WireContent& content) : pb_(content) {
    wrapParams();
}

MessageBodyContent::MessageBodyContent(const std::string& data) {
    parseWireMessage(pb_, data);
    wrapParams();
}

// The wrappers are owned here, including those handed over through addCommandParam().
MessageBodyContent::~MessageBodyContent() {
    for (KeyValue* param : commandParams_) delete param;
}

// Gives each wire parameter a wrapper holding its own copy, in wire order. It appends, so it is
// meant for an object whose wrapper list is still empty.
void MessageBodyContent::wrapParams() {
    commandParams_.reserve(commandParams_.size() + pb_.params_size());
    for (const auto& param : pb_.params()) commandParams_.push_back(new KeyValue(param));
}

// Absence needs a value of its own because 0 is a real type, TEXT in the name table.
int MessageBodyContent::type() const { return pb_.has_type() ? static_cast<int>(pb_.type()) : -1; }

void MessageBodyContent::setText(const std::string& text) { pb_.set_text(text); }
const std::string& MessageBodyContent::text() const { return pb_.text(); }
void MessageBodyContent::setLatitude(double latitude) { pb_.set_latitude(latitude); }
double MessageBodyContent::latitude() const { return pb_.latitude(); }
void MessageBodyContent::setLongitude(double longitude) { pb_.set_longitude(longitude); }
double MessageBodyContent::longitude() const { return pb_.longitude(); }
void MessageBodyContent::setAddress(const std::string& address) { pb_.set_address(address); }
const std::string& MessageBodyContent::address() const { return pb_.address(); }
void MessageBodyContent::setDisplayName(const std::string& name) { pb_.set_display_name(name); }
const std::string& MessageBodyContent::displayName() const { return pb_.display_name(); }
void MessageBodyContent::setRemotePath(const std::string& path) { pb_.set_remote_path(path); }
const std::string& MessageBodyContent::remotePath() const { return pb_.remote_path(); }
void MessageBodyContent::setSecretKey(const std::string& secret) { pb_.set_secret_key(secret); }
const std::string& MessageBodyContent::secretKey() const { return pb_.secret_key(); }

void MessageBodyContent::setFileLength(unsigned int length) {
    // The unsigned length travels in a signed field and the getter casts it back: 3000000000 is
    // stored as -1294967296 and read as 3000000000 again.
    pb_.set_file_length(static_cast<int32_t>(length));
}
unsigned int MessageBodyContent::fileLength() const { return static_cast<unsigned int>(pb_.file_length()); }

void MessageBodyContent::setAction(const std::string& action) { pb_.set_action(action); }
const std::string& MessageBodyContent::action() const { return pb_.action(); }

// Takes ownership of the parameter; null is ignored. The wire copy is made now, so a later change
// to the parameter shows up in the dump but not in the serialized content.
void MessageBodyContent::addCommandParam(KeyValue* param) {
    if (!param) return;
    pb_.add_params()->CopyFrom(param->pb());
    commandParams_.push_back(param);
}

void MessageBodyContent::setDuration(unsigned int duration) {
    pb_.set_duration(static_cast<int32_t>(duration));
}
unsigned int MessageBodyContent::duration() const { return static_cast<unsigned int>(pb_.duration()); }

void MessageBodyContent::setSize(const Size& size) {
    // Clearing first means a refused size also removes an earlier one: 640 x 480 followed by 0 x
    // 480 leaves no size at all.
    pb_.clear_size();
    if (isPictureSize(size)) fillSize(pb_.mutable_size(), size);
}
MessageBodyContent::Size MessageBodyContent::size() const { return readSize(pb_.has_size(), pb_.size()); }

void MessageBodyContent::setThumbnailRemotePath(const std::string& path) {
    // An empty path removes the field, unlike setRemotePath(), which marks it present even for an
    // empty text. The thumbnail key and name below follow the same rule.
    pb_.clear_thumbnail_remote_path();
    if (!path.empty()) pb_.set_thumbnail_remote_path(path);
}
const std::string& MessageBodyContent::thumbnailRemotePath() const { return pb_.thumbnail_remote_path(); }

void MessageBodyContent::setThumbnailSecretKey(const std::string& secret) {
    pb_.clear_thumbnail_secret_key();
    if (!secret.empty()) pb_.set_thumbnail_secret_key(secret);
}
const std::string& MessageBodyContent::thumbnailSecretKey() const { return pb_.thumbnail_secret_key(); }

void MessageBodyContent::setThumbnailDisplayName(const std::string& name) {
    pb_.clear_thumbnail_display_name();
    if (!name.empty()) pb_.set_thumbnail_display_name(name);
}
const std::string& MessageBodyContent::thumbnailDisplayName() const { return pb_.thumbnail_display_name(); }

void MessageBodyContent::setThumbnailFileLength(unsigned int length) {
    // Same signed round trip as setFileLength(); a length of 0 is stored as present, not removed.
    pb_.set_thumbnail_file_length(static_cast<int32_t>(length));
}
unsigned int MessageBodyContent::thumbnailFileLength() const {
    return static_cast<unsigned int>(pb_.thumbnail_file_length());
}

void MessageBodyContent::setThumbnailSize(const Size& size) {
    pb_.clear_thumbnail_size();
    if (isPictureSize(size)) fillSize(pb_.mutable_thumbnail_size(), size);
}
MessageBodyContent::Size MessageBodyContent::thumbnailSize() const {
    return readSize(pb_.has_thumbnail_size(), pb_.thumbnail_size());
}

// Writes straight into the object that toString() has open, so it must be called right after
// setProperty(). The sides are tested separately because a received size may carry just one of
// them.
void MessageBodyContent::dumpSize(const WireSize& size) const {
    startObj();
    if (size.has_width()) {
        setProperty("width");
        setValue(size.width());
    }
    if (size.has_height()) {
        setProperty("height");
        setValue(size.height());
    }
    endObj();
}

// Prints the fields that are present. Coordinates and secret keys become a fixed mask, and texts,
// names and paths go through setHiddenText(); the type, lengths, duration and sizes appear as they
// are.
std::string MessageBodyContent::toString() const {
    // Nested dumps use their own printers, so they are built before this object's text starts.
    std::vector<std::string> params;
    params.reserve(commandParams_.size());
    for (KeyValue* param : commandParams_) params.push_back(param->toString());

    startObj();
    if (pb_.has_type()) {
        setProperty("contenttype");
        const int type = static_cast<int>(pb_.type());
        // The table has seven names, so a type of 7 or more is printed as its number instead of
        // reading past the end.
        if (type >= 0 && type < static_cast<int>(std::size(kContentTypeNames)))
            setValue(kContentTypeNames[type]);
        else
            setValue(static_cast<long long>(type));
    }
    if (pb_.has_text()) {
        setProperty("text");
        setHiddenText(pb_.text());
    }
    if (pb_.has_latitude()) {
        setProperty("latitude");
        setValue("***");
    }
    if (pb_.has_longitude()) {
        setProperty("longitude");
        setValue("***");
    }
    if (pb_.has_address()) {
        setProperty("address");
        setHiddenText(pb_.address());
    }
    if (pb_.has_display_name()) {
        setProperty("displayname");
        setHiddenText(pb_.display_name());
    }
    if (pb_.has_remote_path()) {
        setProperty("remotepath");
        setHiddenText(pb_.remote_path());
    }
    if (pb_.has_secret_key()) {
        setProperty("secretkey");
        setValue("***");
    }
    if (pb_.has_file_length()) {
        setProperty("filelength");
        setValue(static_cast<long long>(pb_.file_length()));
    }
    if (pb_.has_action()) {
        setProperty("action");
        setHiddenText(pb_.action());
    }
    if (!params.empty()) {
        setProperty("params");
        startArray();
        for (const std::string& param : params) setValue(param);
        endArray();
    }
    if (pb_.has_duration()) {
        setProperty("duration");
        setValue(static_cast<long long>(pb_.duration()));
    }
    if (pb_.has_size()) {
        setProperty("size");
        dumpSize(pb_.size());
    }
    if (pb_.has_thumbnail_remote_path()) {
        setProperty("thumbnailremotepath");
        setHiddenText(pb_.thumbnail_remote_path());
    }
    if (pb_.has_thumbnail_secret_key()) {
        setProperty("thumbnailsecretkey");
        setValue("***");
    }
    if (pb_.has_thumbnail_display_name()) {
        setProperty("thumbnaildisplayname");
        setHiddenText(pb_.thumbnail_display_name());
    }
    if (pb_.has_thumbnail_file_length()) {
        setProperty("thumbnailfilelength");
        setValue(static_cast<long long>(pb_.thumbnail_file_length()));
    }
    if (pb_.has_thumbnail_size()) {
        setProperty("thumbnailsize");
        dumpSize(pb_.thumbnail_size());
    }
    endObj();
    return BaseNode::toString();
}

// ---------------------------------------------------------------------------------------------
// MessageBody

MessageBody::MessageBody() = default;

MessageBody::MessageBody(Type type) : MessageBody() {
    if (quorvel::pb::MessageBody_Type_IsValid(static_cast<int>(type)))
        pb_.set_type(static_cast<quorvel::pb::MessageBody_Type>(type));
}

MessageBody::MessageBody(const quorvel::pb::MessageBody& body) : pb_(body) {
    wrapLists();
}

// Both addresses are cloned because set_allocated_* takes ownership of what it gets. The content
// passes to the body as in addContent(); a null content gives a body without contents.
MessageBody::MessageBody(Type type, const JID& from, const JID& to, MessageBodyContent* content) : MessageBody(type) {
    pb_.set_allocated_from(from.clone());
    pb_.set_allocated_to(to.clone());
    addContent(content);
}

MessageBody::MessageBody(Type type, const JID& from, const JID& to, unsigned long long ackMessageId)
    : MessageBody(type) {
    pb_.set_allocated_from(from.clone());
    pb_.set_allocated_to(to.clone());
    // An id of 0 means none: the field stays absent and the dump leaves it out.
    if (ackMessageId != 0) pb_.set_ack_message_id(ackMessageId);
}

// The clear methods delete the wrappers; the protobuf message frees its own entries.
MessageBody::~MessageBody() {
    clearContents();
    clearExts();
}

// Builds the wrappers from the wire lists, in wire order. It appends, so both wrapper lists should
// be empty before the call.
void MessageBody::wrapLists() {
    contents_.reserve(contents_.size() + pb_.contents_size());
    for (const auto& content : pb_.contents()) contents_.push_back(new MessageBodyContent(content));
    exts_.reserve(exts_.size() + pb_.ext_size());
    for (const auto& kv : pb_.ext()) exts_.push_back(new KeyValue(kv));
}

// Meant for a fresh body, since wrapLists() appends. Returns false when a cap is exceeded or the
// bytes do not parse, and no wrappers are built in that case.
bool MessageBody::parseFromString(const std::string& data) {
    // The object caps are checked on the bytes before anything is built.
    if (!withinFieldCounts(data, {{quorvel::pb::MessageBody::kContentsFieldNumber, kMaxContentsPerMessage},
                                  {quorvel::pb::MessageBody::kExtFieldNumber, kMaxExtsPerMessage}})) {
        return false;
    }
    // The parameters sit one level deeper, where the count above does not see them, so the bytes
    // of each content are counted separately. The cap is per content: two contents may each hold
    // up to kMaxParamsPerContent. Other fields answer true to let the walk go on.
    const bool paramsWithinCap = forEachLengthDelimitedField(data, [](uint64_t number, std::string_view content) {
        return number != quorvel::pb::MessageBody::kContentsFieldNumber ||
               withinFieldCounts(content, {{quorvel::pb::MessageBody_Content::kParamsFieldNumber, kMaxParamsPerContent}});
    });
    if (!paramsWithinCap) return false;
    if (!parseWireMessage(pb_, data)) return false;
    wrapLists();
    return true;
}

// -1 marks an absent type, because 0 is NORMAL in the name table.
int MessageBody::type() const { return pb_.has_type() ? static_cast<int>(pb_.type()) : -1; }

// The result is a separate copy: changing it does not change the body. An absent address gives a
// JID with empty parts.
JID MessageBody::from() const { return JID(pb_.from()); }

JID MessageBody::to() const { return JID(pb_.to()); }

// Takes ownership; null is ignored. The content is copied into the wire message now, so it must be
// complete: a text set on it afterwards appears in the dump but is not sent.
void MessageBody::addContent(MessageBodyContent* content) {
    if (!content) return;
    pb_.add_contents()->CopyFrom(content->pb());
    contents_.push_back(content);
}

// Same ownership and copy rule as addContent().
void MessageBody::addExt(KeyValue* kv) {
    if (!kv) return;
    pb_.add_ext()->CopyFrom(kv->pb());
    exts_.push_back(kv);
}

// The id of the message that this body acknowledges, not the id of the item carrying it, which is
// Message::messageId().
unsigned long long MessageBody::messageId() const { return pb_.ack_message_id(); }

// Wire list and wrappers are emptied together, so that dump and serialized form keep agreeing.
// Pointers handed in through addContent() are dangling afterwards.
void MessageBody::clearContents() {
    pb_.clear_contents();
    for (MessageBodyContent* content : contents_) delete content;
    contents_.clear();
}

void MessageBody::clearExts() {
    pb_.clear_ext();
    for (KeyValue* kv : exts_) delete kv;
    exts_.clear();
}

// Reads just the wire message; changes made to wrappers after they were added are not included.
std::string MessageBody::serialize2String() const { return pb_.SerializeAsString(); }

// The caller owns the returned copy.
quorvel::pb::MessageBody* MessageBody::clone() const { return new quorvel::pb::MessageBody(pb_); }

std::string MessageBody::toString() const {
    std::vector<std::string> contents;
    contents.reserve(contents_.size());
    // Built before startObj() for the same reason as the parameter dumps of a content.
    for (MessageBodyContent* content : contents_) contents.push_back(content->toString());
    std::vector<std::string> exts;
    exts.reserve(exts_.size());
    for (KeyValue* kv : exts_) exts.push_back(kv->toString());

    startObj();
    if (pb_.has_type()) {
        setProperty("chattype");
        const int type = static_cast<int>(pb_.type());
        if (type >= 0 && type < static_cast<int>(std::size(kBodyTypeNames)))
            setValue(kBodyTypeNames[type]);
        else
            setValue(static_cast<long long>(type));
    }
    if (pb_.has_from()) {
        setProperty("from");
        setValue(JID(pb_.from()).toString());
    }
    if (pb_.has_to()) {
        setProperty("to");
        setValue(JID(pb_.to()).toString());
    }
    if (!contents.empty()) {
        setProperty("contents");
        startArray();
        for (const std::string& content : contents) setValue(content);
        endArray();
    }
    if (!exts.empty()) {
        setProperty("exts");
        startArray();
        for (const std::string& ext : exts) setValue(ext);
        endArray();
    }
    if (pb_.has_ack_message_id()) {
        setProperty("ack_message_id");
        setValue(static_cast<unsigned long long>(pb_.ack_message_id()));
    }
    endObj();
    return BaseNode::toString();
}

// ---------------------------------------------------------------------------------------------
// Message

Message::Message(const quorvel::pb::Meta& meta) : Meta(meta) {
    // Other namespaces carry payloads that are not message bodies, so they are left unparsed.
    if (nameSpace() != Meta::CHAT) return;
    body_ = new MessageBody();
    // A payload that is over a cap or does not parse leaves the message without a body rather than
    // with a half-filled one, so users of a received message must allow for a null body.
    if (!body_->parseFromString(payload())) {
        delete body_;
        body_ = nullptr;
    }
}

// Takes ownership of the body, which may be null. An id of 0 is not passed on, so the id set up by
// Meta stays.
Message::Message(const JID& to, MessageBody* body, unsigned long long id) : Meta(Meta::CHAT), body_(body) {
    if (id != 0) setMetaId(id);
    setTo(to);
    // The payload is a snapshot: contents or attributes added to the body later reach it through
    // another setMessageBody() call.
    if (body_) setPayload(body_->serialize2String());
}

Message::~Message() { delete body_; }

// Takes ownership of the new body and replaces the payload. Passing the current body again is
// allowed and serializes it anew, which is how later additions to it get into the payload.
void Message::setMessageBody(MessageBody* body) {
    // Without the pointer comparison, passing the current body would delete it and then serialize
    // freed memory.
    if (body_ && body_ != body) {
        delete body_;
        // Matters when the new body is null: no new payload is written then, and the old one would
        // still be sent.
        clearPayload();
    }
    body_ = body;
    if (body_) setPayload(body_->serialize2String());
}

unsigned long long Message::messageId() const { return metaId(); }

void Message::setMessageId(unsigned long long id) { setMetaId(id); }

// Gives an empty text for a message without a body, which includes items of other namespaces and
// failed parses.
std::string Message::payloadToString() const { return body_ ? body_->toString() : std::string(); }

}  // namespace quorvel::protocol
