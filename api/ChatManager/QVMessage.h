#pragma once
// QVMessage: the application's message, a live view of one core message. Every property reads
// or writes the core message at the moment of the call; only the body view is kept here. Two
// views of one core message see each other's changes, except a body replaced through the other.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/ChatManager/QVMessageBody.h"
#include "include/lumatrine/export.h"
#include "platform/qvvalue.h"

namespace quorvel {
class QVMessage;
}
namespace qvsdk {
class QVMessageSeam;
}

using QVDictionary = quorvel::platform::QVValue::Dictionary;

enum QVMessageStatus : int {
    MESSAGE_STATUS_NEW = 0,
    MESSAGE_STATUS_DELIVERING = 1,
    MESSAGE_STATUS_SUCCEEDED = 2,
    MESSAGE_STATUS_FAILED = 3,
};

enum QVMessageDirection : int {
    DIRECTION_SEND = 0,
    DIRECTION_RECEIVE = 1,
};

enum QVChatType : int {
    CHAT_TYPE_CHAT = 0,
    CHAT_TYPE_GROUP_CHAT = 1,
    CHAT_TYPE_CHAT_ROOM = 2,
};

class QV_EXPORT QVMessage {
public:
    // A new outgoing one-to-one message: new local id, read, direction send, status new. An
    // empty conversation id leaves the receiver as the conversation id. Set chatType afterwards
    // for a group or chat-room message.
    static std::shared_ptr<QVMessage> initWithConversationID(const std::string& conversationId,
                                                             const std::string& from, const std::string& to,
                                                             std::shared_ptr<QVMessageBody> body,
                                                             const std::optional<QVDictionary>& ext);
    QVMessage(const QVMessage&) = delete;
    QVMessage& operator=(const QVMessage&) = delete;

    // The message's current id. A message sent from this device is stored under a local id; the
    // server's answer to its send, often within a millisecond of sendMessage's return on a near
    // server, replaces it with the server's id: on this object, then on the stored row, before
    // the send's completion runs. Look a sent message up (loadMessageWithId and the like) by
    // messageId() read at that time, never by an id kept from before the answer; from the
    // completion on, the object's id and the stored row's agree (between the two changes the row
    // still carries the local id).
    std::string messageId() const;
    void setMessageId(const std::string& messageId);
    std::string conversationId() const;
    void setConversationId(const std::string& conversationId);
    int direction() const;
    void setDirection(int direction);
    std::string from() const;
    void setFrom(const std::string& from);
    std::string to() const;
    void setTo(const std::string& to);
    // Milliseconds since the epoch: server time and local time.
    int64_t timestamp() const;
    void setTimestamp(int64_t timestamp);
    int64_t localTime() const;
    void setLocalTime(int64_t localTime);
    int chatType() const;
    void setChatType(int chatType);
    int status() const;
    void setStatus(int status);
    bool isReadAcked() const;
    void setIsReadAcked(bool acked);
    bool isDeliverAcked() const;
    void setIsDeliverAcked(bool acked);
    bool isRead() const;
    void setIsRead(bool read);

    // The body view kept by this object.
    std::shared_ptr<QVMessageBody> body() const { return _body; }
    // Replaces every core body by the new one's (none for null); the same object changes nothing.
    void setBody(std::shared_ptr<QVMessageBody> body);

    // The extension attributes, built anew at each call; none when the message has none.
    // Texts, numbers by their stored kind, and JSON values (dictionaries, arrays, null) read
    // back; attributes of other stored kinds are left out.
    std::optional<QVDictionary> ext() const;
    // Replaces every attribute: texts as texts; numbers by stored kind (64-bit kinds as long
    // long, so an unsigned value above the signed range reads back negative; bool, and a
    // char of 0 or 1, as bool; other 8-, 16- and 32-bit kinds as int or unsigned int; float;
    // double); dictionaries and arrays as JSON; null as JSON null. Bytes are dropped. None
    // clears.
    void setExt(const std::optional<QVDictionary>& ext);

private:
    struct Key {
        explicit Key() = default;
    };

public:
    // Made only through the factories above (the key is private).
    explicit QVMessage(Key) {}

private:
    // Message objects over the core's, and the core message of one, are the library's
    // (qvsdk::QVMessageSeam).
    friend class qvsdk::QVMessageSeam;
    // A view of the core message, showing its first body.
    static std::shared_ptr<QVMessage> initWithCoreMessage(std::shared_ptr<quorvel::QVMessage> message);
    std::shared_ptr<quorvel::QVMessage> getCoreMessage() const { return _coreObject; }

    std::shared_ptr<quorvel::QVMessage> _coreObject;
    std::shared_ptr<QVMessageBody> _body;
};
