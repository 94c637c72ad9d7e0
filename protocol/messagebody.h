#pragma once
// Body of a CHAT item (chat message, receipt, withdrawal), its contents, and the CHAT item.

#include "messagebody.pb.h"
#include "protocol/basenode.h"
#include "protocol/jid.h"
#include "protocol/keyvalue.h"
#include "protocol/meta.h"

#include <string>
#include <vector>

namespace quorvel::protocol {

// One content of a chat message: text, image, video, location, voice, file or command.
class MessageBodyContent : public BaseNode {
public:
    // Same members and numbers as the wire enum.
    enum ContentType : int {
        TEXT = 0,
        IMAGE = 1,
        VIDEO = 2,
        LOCATION = 3,
        VOICE = 4,
        FILE = 5,
        COMMAND = 6,
    };

    struct Size {
        double width = 0;
        double height = 0;
    };

    // A content of the given type; a value outside ContentType leaves the type absent.
    explicit MessageBodyContent(ContentType type);
    // A copy of a wire content, with one parameter wrapper per wire parameter.
    explicit MessageBodyContent(const quorvel::pb::MessageBody_Content& content);
    // Parses a serialized content; a parse failure is not reported (the content keeps what was
    // read, and the parameter list mirrors it).
    explicit MessageBodyContent(const std::string& data);
    MessageBodyContent(const MessageBodyContent&) = delete;
    MessageBodyContent& operator=(const MessageBodyContent&) = delete;
    ~MessageBodyContent() override;

    // The type, or -1 when absent.
    int type() const;

    void setText(const std::string& text);
    const std::string& text() const;
    void setLatitude(double latitude);
    double latitude() const;
    void setLongitude(double longitude);
    double longitude() const;
    void setAddress(const std::string& address);
    const std::string& address() const;
    void setDisplayName(const std::string& name);
    const std::string& displayName() const;
    void setRemotePath(const std::string& path);
    const std::string& remotePath() const;
    void setSecretKey(const std::string& secret);
    const std::string& secretKey() const;
    // Lengths and durations are unsigned 32-bit here and travel as the same 32 bits in int32
    // wire fields.
    void setFileLength(unsigned int length);
    unsigned int fileLength() const;
    void setAction(const std::string& action);
    const std::string& action() const;
    // Appends a copy of the item to the wire list; the content owns `param`. Null is ignored.
    void addCommandParam(KeyValue* param);
    const std::vector<KeyValue*>& commandParams() const { return commandParams_; }
    void setDuration(unsigned int duration);
    unsigned int duration() const;
    // Stored only when width and height are both greater than 0, otherwise removed.
    void setSize(const Size& size);
    // {0, 0} when absent.
    Size size() const;
    // The thumbnail texts are removed when set to the empty text.
    void setThumbnailRemotePath(const std::string& path);
    const std::string& thumbnailRemotePath() const;
    void setThumbnailSecretKey(const std::string& secret);
    const std::string& thumbnailSecretKey() const;
    void setThumbnailDisplayName(const std::string& name);
    const std::string& thumbnailDisplayName() const;
    void setThumbnailFileLength(unsigned int length);
    unsigned int thumbnailFileLength() const;
    void setThumbnailSize(const Size& size);
    Size thumbnailSize() const;

    // The owned wire content; it lives as long as the wrapper.
    const quorvel::pb::MessageBody_Content& pb() const { return pb_; }

    // Debug text; attachment secrets are shown as "***".
    std::string toString() const override;

private:
    void wrapParams();
    void dumpSize(const quorvel::pb::MessageBody_Content_Size& size) const;

    quorvel::pb::MessageBody_Content pb_;
    std::vector<KeyValue*> commandParams_;
};

// The body of a CHAT item. The wrapper lists run parallel to the wire lists; the wire
// elements are copies taken when a wrapper is added.
class MessageBody : public BaseNode {
public:
    // Same members and numbers as the wire enum.
    enum Type : int {
        NORMAL = 0,
        CHAT = 1,
        GROUPCHAT = 2,
        CHATROOM = 3,
        READ_ACK = 4,
        DELIVER_ACK = 5,
        RECALL = 6,
    };

    MessageBody();
    // A body with its type set; a value outside Type leaves the type absent.
    explicit MessageBody(Type type);
    // A copy of a wire body with one wrapper per wire content and per extension item.
    explicit MessageBody(const quorvel::pb::MessageBody& body);
    // `from` and `to` are present even when empty; the body owns `content` (may be null).
    MessageBody(Type type, const JID& from, const JID& to, MessageBodyContent* content);
    // Receipt or withdrawal; `ack_message_id` is set only when not 0.
    MessageBody(Type type, const JID& from, const JID& to, unsigned long long ackMessageId);
    MessageBody(const MessageBody&) = delete;
    MessageBody& operator=(const MessageBody&) = delete;
    ~MessageBody() override;

    // Parses into an empty body. On success one wrapper per wire content and item is appended;
    // on failure nothing is built and the result is false.
    bool parseFromString(const std::string& data);

    // The type, or -1 when absent.
    int type() const;
    JID from() const;
    JID to() const;

    const std::vector<MessageBodyContent*>& contents() const { return contents_; }
    // Copies the content's wire message into the body; the body owns `content`. Null is ignored.
    void addContent(MessageBodyContent* content);
    const std::vector<KeyValue*>& exts() const { return exts_; }
    void addExt(KeyValue* kv);
    // ack_message_id, 0 when absent.
    unsigned long long messageId() const;
    void clearContents();
    void clearExts();

    std::string serialize2String() const;
    // A newly allocated copy of the wire body, owned by the caller.
    [[nodiscard]] quorvel::pb::MessageBody* clone() const;
    // The owned wire body; it lives as long as the wrapper.
    const quorvel::pb::MessageBody& pb() const { return pb_; }

    std::string toString() const override;

private:
    void wrapLists();

    quorvel::pb::MessageBody pb_;
    std::vector<MessageBodyContent*> contents_;
    std::vector<KeyValue*> exts_;
};

// A CHAT item holding at most one body. Its payload is the body's serialization taken at
// construction or at setMessageBody.
class Message : public Meta {
public:
    // A received item; for namespace CHAT the payload is parsed into a body, which is dropped
    // when the payload does not parse.
    explicit Message(const quorvel::pb::Meta& meta);
    // A new CHAT item addressed to `to`; `id` replaces the generated id when not 0. The message
    // owns `body` (may be null).
    Message(const JID& to, MessageBody* body, unsigned long long id);
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message() override;

    // Replaces the held body (deleting a different one and clearing the payload) and stores the
    // new body's serialization as payload. Passing the held body again refreshes the payload.
    void setMessageBody(MessageBody* body);
    MessageBody* messageBody() const { return body_; }
    unsigned long long messageId() const;
    void setMessageId(unsigned long long id);

    std::string payloadToString() const override;

private:
    MessageBody* body_ = nullptr;
};

}  // namespace quorvel::protocol
