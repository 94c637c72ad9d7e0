/*
 * Wraps one core message object: the two factories make a view either by creating a core send
 * message or by taking an existing one, and the accessors then pass straight through to it. A view
 * may have no core message, in which case getters give empty text, 0, false or none and setters
 * leave the core side alone. The body view is kept beside the core message, so replacing it has to
 * change both. Extension attributes cross the border in two directions: `setExt` turns dictionary
 * values into typed core attributes or JSON text, and `ext` rebuilds a dictionary from the
 * attributes' stored types.
 */
#include "platform/platformconstants.h"
#include "api/ChatManager/QVMessage.h"

#include <cstring>

#include "api/ChatManager/QVMessageBodyPrivate.h"
#include "api/Helper/Util/QVStringUtil.h"
#include "src/message/qvmessage.h"
#include "src/message/qvmessagebody.h"
#include "src/runtime/qvattributevalue.h"

namespace {

using Core = quorvel::QVMessage;
using Kind = QVValue::NumberKind;

// Stores one number by its kind; false when the kind has no attribute form.
bool setNumber(Core& message, const std::string& key, const QVValue& value) {
    // There is no default case, so a number kind added later falls out of the switch and returns
    // false until it gets its own attribute form here.
    switch (value.numberKind()) {
        case Kind::Int64: message.setAttribute(key, static_cast<long long>(value.int64Value())); return true;
        case Kind::UInt64: {
            // The same 64 bits as a signed value: above the signed range it reads back negative.
            const uint64_t bits = value.uint64Value();
            // Copying the bytes keeps the bit pattern whatever the value: 18446744073709551615
            // (all 64 bits set) is stored as -1, while 5 stays 5.
            long long stored = 0;
            std::memcpy(&stored, &bits, sizeof stored);
            message.setAttribute(key, stored);
            return true;
        }
        case Kind::Bool: message.setAttribute(key, value.boolValue()); return true;
        case Kind::Int8:
            // A char of 0 or 1 is a boolean; any other char is a number.
            if (value.int64Value() == 0 || value.int64Value() == 1) {
                // For example, a char of 1 is stored as true and reads back as a boolean, while a
                // char of 7 falls through and is stored as the int 7.
                message.setAttribute(key, value.int64Value() == 1);
                return true;
            }
            [[fallthrough]];
        case Kind::Int16:
        case Kind::Int32: message.setAttribute(key, static_cast<int>(value.int64Value())); return true;
        case Kind::UInt8:
        case Kind::UInt16:
        case Kind::UInt32: message.setAttribute(key, static_cast<unsigned int>(value.uint64Value())); return true;
        case Kind::Float: message.setAttribute(key, static_cast<float>(value.doubleValue())); return true;
        case Kind::Double: message.setAttribute(key, value.doubleValue()); return true;
    }
    return false;
}

// The text when it is UTF-8, else the empty text, without copying it.
std::string utf8OrEmpty(std::string text) {
    // Bytes below 0x80 are valid UTF-8 by themselves, so a pure ASCII text is handed back without
    // running the conversion. The first higher byte ends the scan and leaves the decision to
    // `stdToNSString`, whose empty result marks the text as unusable.
    bool ascii = true;
    for (unsigned char c : text) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) return text;
    return QVStringUtil::stdToNSString(text).empty() ? std::string() : std::move(text);
}

}  // namespace

std::shared_ptr<QVMessage> QVMessage::initWithConversationID(const std::string& conversationId,
                                                             const std::string& from, const std::string& to,
                                                             std::shared_ptr<QVMessageBody> body,
                                                             const std::optional<QVDictionary>& ext) {
    // The message is built around the private key, so `make_shared` can reach the public
    // constructor while outside code cannot. A null body is accepted: the core message is then
    // created with a null core body and `body()` returns null.
    auto message = std::make_shared<QVMessage>(Key{});
    message->_body = body;
    message->_coreObject = Core::createSendMessage(from, to, body ? QVMessageBodyPrivate::coreBody(*body) : nullptr,
                                                   Core::CHAT_TYPE_CHAT);
    // `setExt` clears before it writes, so it is called only when there is something to store. It
    // needs `_coreObject`, which is why it comes after the core message is created.
    if (ext && !ext->empty()) message->setExt(ext);
    if (!conversationId.empty()) message->_coreObject->setConversationId(conversationId);
    return message;
}

// Accepts a null core message and still returns a view, one whose getters report their defaults.
// Just the first core body gets a view; with no bodies, or a first body of a type
// `bodyWithCoreBody` does not handle, `body()` is null.
std::shared_ptr<QVMessage> QVMessage::initWithCoreMessage(std::shared_ptr<quorvel::QVMessage> core) {
    auto message = std::make_shared<QVMessage>(Key{});
    message->_coreObject = std::move(core);
    if (message->_coreObject) {
        const auto bodies = message->_coreObject->bodies();
        if (!bodies.empty()) message->_body = QVMessageBodyPrivate::bodyWithCoreBody(bodies.front());
    }
    return message;
}

// Generates a getter and setter pair over the core message, both guarded against a missing one.
// The core names are separate arguments because they can differ from the public ones, as
// `messageId` over `msgId` does.
#define QV_TEXT_PROPERTY(getter, setter, coreGetter, coreSetter)                        \
    std::string QVMessage::getter() const {                                             \
        return _coreObject ? _coreObject->coreGetter() : std::string();                 \
    }                                                                                   \
    void QVMessage::setter(const std::string& value) {                                  \
        if (_coreObject) _coreObject->coreSetter(value);                                \
    }

QV_TEXT_PROPERTY(messageId, setMessageId, msgId, setMsgId)
QV_TEXT_PROPERTY(conversationId, setConversationId, conversationId, setConversationId)
QV_TEXT_PROPERTY(from, setFrom, from, setFrom)
QV_TEXT_PROPERTY(to, setTo, to, setTo)
#undef QV_TEXT_PROPERTY

int QVMessage::direction() const { return _coreObject ? static_cast<int>(_coreObject->msgDirection()) : 0; }
// The integer is cast to the core enum without a range check, so callers must pass one of its
// values. The same holds for the chat type and status setters below, and it ties the public enum
// numbers to the core's.
void QVMessage::setDirection(int direction) {
    if (_coreObject) _coreObject->setMsgDirection(static_cast<Core::QVMessageDirection>(direction));
}
int64_t QVMessage::timestamp() const { return _coreObject ? _coreObject->timestamp() : 0; }
void QVMessage::setTimestamp(int64_t timestamp) {
    if (_coreObject) _coreObject->setTimestamp(timestamp);
}
int64_t QVMessage::localTime() const { return _coreObject ? _coreObject->localTime() : 0; }
void QVMessage::setLocalTime(int64_t localTime) {
    if (_coreObject) _coreObject->setLocalTime(localTime);
}
int QVMessage::chatType() const { return _coreObject ? static_cast<int>(_coreObject->chatType()) : 0; }
void QVMessage::setChatType(int chatType) {
    if (_coreObject) _coreObject->setChatType(static_cast<Core::QVChatType>(chatType));
}
// Without a core message this gives 0, which is also MESSAGE_STATUS_NEW; direction and chat type
// likewise fall back to send and one-to-one chat.
int QVMessage::status() const { return _coreObject ? static_cast<int>(_coreObject->status()) : 0; }
void QVMessage::setStatus(int status) {
    if (_coreObject) _coreObject->setStatus(static_cast<Core::QVMessageStatus>(status));
}
bool QVMessage::isReadAcked() const { return _coreObject && _coreObject->isReadAcked(); }
void QVMessage::setIsReadAcked(bool acked) {
    if (_coreObject) _coreObject->setIsReadAcked(acked);
}
bool QVMessage::isDeliverAcked() const { return _coreObject && _coreObject->isDeliverAcked(); }
void QVMessage::setIsDeliverAcked(bool acked) {
    if (_coreObject) _coreObject->setIsDeliverAcked(acked);
}
bool QVMessage::isRead() const { return _coreObject && _coreObject->isRead(); }
void QVMessage::setIsRead(bool read) {
    if (_coreObject) _coreObject->setIsRead(read);
}

// The old core bodies are cleared before the new one is added, since `initWithCoreMessage` shows
// the front body and would otherwise pick up the old one. Without a core message just the kept
// view changes.
void QVMessage::setBody(std::shared_ptr<QVMessageBody> body) {
    if (body == _body) return;
    _body = std::move(body);
    if (!_coreObject) return;
    _coreObject->clearBodies();
    if (_body) _coreObject->addBody(QVMessageBodyPrivate::coreBody(*_body));
}

// Returns none when the core has no attributes, but an empty dictionary when it has some and every
// one of them was skipped.
std::optional<QVDictionary> QVMessage::ext() const {
    if (!_coreObject) return std::nullopt;
    auto attributes = _coreObject->ext();
    if (attributes.empty()) return std::nullopt;
    QVDictionary result;
    // One value budget for the whole message, however many JSON texts it holds.
    size_t jsonValues = quorvel::platform::kJsonMaxValues;
    // The entry leaves the map before any check, so each `continue` below still shortens the loop.
    while (!attributes.empty()) {
        // Taken out of the copy, so that the key moves instead of being copied.
        auto entry = attributes.extract(attributes.begin());
        const auto& attribute = entry.mapped();
        if (!attribute) continue;
        QVValue value;
        switch (attribute->type()) {
            case quorvel::ATTR_STRING: value = QVValue(utf8OrEmpty(attribute->value<std::string>())); break;
            case quorvel::ATTR_INT64: value = QVValue::int64(attribute->value<long long>()); break;
            case quorvel::ATTR_INT: value = QVValue::int32(attribute->value<int>()); break;
            case quorvel::ATTR_UINT: value = QVValue::uint32(attribute->value<unsigned int>()); break;
            case quorvel::ATTR_FLOAT: value = QVValue::float32(attribute->value<float>()); break;
            case quorvel::ATTR_DOUBLE: value = QVValue::float64(attribute->value<double>()); break;
            case quorvel::ATTR_BOOL: value = QVValue::boolean(attribute->value<bool>()); break;
            case quorvel::ATTR_JSONSTRING:
                // Extension JSON may come from a peer: the reader is iterative and depth-capped.
                if (!QVValue::fromJson(attribute->value<std::string>(), value, jsonValues)) continue;
                break;
            default: continue;
        }
        // The core's keys come in the same order, so each lands at the end (a key that is not
        // UTF-8 becomes "" and finds its place).
        result.emplace_hint(result.end(), utf8OrEmpty(std::move(entry.key())), std::move(value));
    }
    return result;
}

void QVMessage::setExt(const std::optional<QVDictionary>& ext) {
    if (!_coreObject) return;
    // Clearing comes before the test for none, so that passing none removes the existing
    // attributes.
    _coreObject->clearAttributes();
    if (!ext) return;
    for (const auto& [key, value] : *ext) {
        switch (value.type()) {
            case QVValue::Type::Text: _coreObject->setAttribute(key, value.text()); break;
            case QVValue::Type::Dictionary:
            case QVValue::Type::Array: {
                std::string json;
                // A dictionary or array that cannot be written as JSON is left out under its key,
                // and the loop goes on with the next entry.
                if (value.toJson(json) && !json.empty()) _coreObject->setAttribute(key, quorvel::QVJsonString(json));
                break;
            }
            // Stored as JSON text, so that `ext` parses it back into a null value instead of
            // losing the key.
            case QVValue::Type::Null: _coreObject->setAttribute(key, quorvel::QVJsonString("null")); break;
            case QVValue::Type::Number: setNumber(*_coreObject, key, value); break;
            case QVValue::Type::Bytes: break;
        }
    }
}
