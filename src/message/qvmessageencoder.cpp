/*
 * Turns a message into its JSON document and builds a message back from one. Encoding writes the
 * envelope, then each body through its own codec, then the attributes as an array of small
 * objects. The decoding overloads differ just in where the parsed document lives and meet in
 * decodeDocument. That method first checks shape and size, then fills a new message with locking
 * switched off, and switches locking on again before it returns. The columns a row keeps outside
 * the document, such as id and status, are not restored here.
 */
#include "src/message/qvmessageencoder.h"

#include <string_view>

#include "src/message/qvcmdmessagebody.h"
#include "src/message/qvfilemessagebody.h"
#include "src/message/qvimagemessagebody.h"
#include "src/message/qvlocationmessagebody.h"
#include "src/message/qvmessageconstants.h"
#include "src/message/qvmessagekeys.h"
#include "src/message/qvtextmessagebody.h"
#include "src/message/qvvideomessagebody.h"
#include "src/message/qvvoicemessagebody.h"
#include "src/runtime/qvjsonreader.h"

namespace quorvel {

namespace {

// An unknown tag gives an empty text body instead of a failure, so a document with a newer kind of
// body can still be read.
std::shared_ptr<QVMessageBody> bodyForTag(std::string_view tag) {
    if (tag == ATTR_TYPE_TXT) return std::make_shared<QVTextMessageBody>("");
    if (tag == ATTR_TYPE_IMG) return std::make_shared<QVImageMessageBody>();
    if (tag == ATTR_TYPE_VIDEO) return std::make_shared<QVVideoMessageBody>();
    if (tag == ATTR_TYPE_LOCATION) return std::make_shared<QVLocationMessageBody>();
    if (tag == ATTR_TYPE_VOICE) return std::make_shared<QVVoiceMessageBody>();
    if (tag == ATTR_TYPE_FILE) return std::make_shared<QVFileMessageBody>(QVMessageBody::FILE);
    if (tag == ATTR_TYPE_COMMAND) return std::make_shared<QVCmdMessageBody>();
    return std::make_shared<QVTextMessageBody>("");
}

// The number of extension attributes the "ext" member would create.
size_t extAttributeCount(const rapidjson::Value& ext) {
    if (ext.IsObject()) return ext.MemberCount();
    // An "ext" that is neither object nor array creates no attributes, so it counts as zero and
    // the document is still accepted.
    if (!ext.IsArray()) return 0;
    size_t count = 0;
    for (const auto& element : ext.GetArray()) {
        if (element.IsObject()) count += element.MemberCount();
    }
    return count;
}

// The attribute an "ext" member value stands for; false when the value is dropped.
bool attributeFromJson(const rapidjson::Value& v, bool jsonString, QVAttributeValue& out) {
    // Null and nested values have no plain attribute type, so they are kept as compact JSON text,
    // marker or not: {"a":[1, 2]} stores [1,2].
    if (v.IsNull() || v.IsObject() || v.IsArray()) {
        out = QVAttributeValue(QVJsonString(json::compact(v)));
    } else if (v.IsString()) {
        std::string text(v.GetString(), v.GetStringLength());
        if (jsonString) {
            out = QVAttributeValue(QVJsonString(text));
        } else {
            out = QVAttributeValue(text);
        }
    } else if (v.IsBool()) {
        // The number tests run from narrow to wide, and the first that fits sets the attribute's
        // type: 5 becomes an int, 3000000000 an unsigned int, -3000000000 a signed 64-bit value. A
        // number written as 3.0 is a double.
        out = QVAttributeValue(v.GetBool());
    } else if (v.IsInt()) {
        out = QVAttributeValue(v.GetInt());
    } else if (v.IsUint()) {
        out = QVAttributeValue(v.GetUint());
    } else if (v.IsDouble()) {
        out = QVAttributeValue(v.GetDouble());
    } else if (v.IsInt64()) {
        out = QVAttributeValue(static_cast<long long>(v.GetInt64()));
    } else if (v.IsUint64()) {
        // Above the signed 64-bit range: the unsigned 64-bit value the encoder wrote.
        out = QVAttributeValue(static_cast<unsigned long long>(v.GetUint64()));
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Works on copies of the body list and the attribute map, so the message's lock is not held while
// the codecs run. "bodies" is written even when the list is empty, because decodeDocument refuses
// a document without it.
std::string QVMessageEncoder::encodeToJson(QVMessage& message, bool includeLocal) {
    rapidjson::StringBuffer buffer;
    QVJsonWriter writer(buffer);
    writer.StartObject();
    message.privatePart()->encode(writer);
    writer.Key(ATTR_BODIES);
    writer.StartArray();
    for (const auto& body : message.bodies()) {
        writer.StartObject();
        body->codec()->encodeBody(writer, includeLocal);
        writer.EndObject();
    }
    writer.EndArray();
    const auto ext = message.ext();
    if (!ext.empty()) {
        writer.Key(ATTR_EXT);
        writer.StartArray();
        // Each attribute gets an object of its own, for example
        // [{"n":5},{"j":"{}","IsJsonString":true}], so that a marker belongs to one attribute.
        for (const auto& [key, value] : ext) {
            writer.StartObject();
            writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
            // A key must be followed by a value, so null stands in when the attribute cannot be
            // written.
            if (!value || !value->write(&writer)) writer.Null();
            if (value && value->type() == ATTR_JSONSTRING) {
                writer.Key(IS_JSONSTRING);
                writer.Bool(true);
            }
            writer.EndObject();
        }
        writer.EndArray();
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::shared_ptr<QVMessage> QVMessageEncoder::decodeFromJson(const std::string& json) {
    return decodeFromJson(json.data(), json.size());
}

std::shared_ptr<QVMessage> QVMessageEncoder::decodeFromJson(const char* text, size_t length) {
    if (!text) return nullptr;
    rapidjson::Document document;
    if (!json::parseDocument(document, std::string_view(text, length))) return nullptr;
    return decodeDocument(document);
}

std::shared_ptr<QVMessage> QVMessageEncoder::decodeFromJson(const char* text, size_t length,
                                                            json::DocumentArena& arena) {
    if (!text) return nullptr;
    // The parsed document belongs to the arena, so the message is built at once, before the arena
    // is used for the next row.
    const rapidjson::Value* document = arena.parse(std::string_view(text, length));
    return document ? decodeDocument(*document) : nullptr;
}

std::shared_ptr<QVMessage> QVMessageEncoder::decodeDocument(const rapidjson::Value& document) {
    if (!document.IsObject()) return nullptr;
    const rapidjson::Value* bodies = json::member(document, ATTR_BODIES);
    if (!bodies) return nullptr;
    // Counted before anything is built: a small document must not turn into a large message.
    if (bodies->IsArray() && bodies->Size() > kMaxBodiesPerMessage) return nullptr;
    const rapidjson::Value* ext = json::member(document, ATTR_EXT);
    if (ext && extAttributeCount(*ext) > kMaxExtAttributesPerMessage) return nullptr;

    // The explicit empty id picks the constructor that makes no new id, so decoding many rows does
    // not touch the id clock.
    auto message = std::make_shared<QVMessage>(std::string(), QVMessage::CHAT_TYPE_CHAT);
    // Nobody else can reach the message and its bodies until this returns: they are filled
    // without their locks.
    message->mUnshared = true;
    std::string text2;
    if (json::readString(document, ATTR_FROM, text2)) message->setFrom(text2);
    if (json::readString(document, ATTR_TO, text2)) message->setTo(text2);

    // A "bodies" member that is not an array still gives a message, one with no bodies.
    if (bodies->IsArray()) {
        for (const auto& element : bodies->GetArray()) {
            const rapidjson::Value* type = json::member(element, ATTR_TYPE);
            // An element without a string "type" is skipped; the other bodies are still read.
            if (!type || !type->IsString()) continue;
            auto body = bodyForTag(std::string_view(type->GetString(), type->GetStringLength()));
            body->mUnshared = true;
            body->codec()->decodeValue(element);
            // Cleared before the body joins the message, so that later accesses take the body's
            // lock again.
            body->mUnshared = false;
            message->addBody(std::move(body));
        }
    }

    if (ext && ext->IsArray()) {
        for (const auto& element : ext->GetArray()) {
            if (!element.IsObject()) continue;
            // The writer puts the attribute first and the JSON-text marker (IsJsonString: true)
            // after it: only a last member after an attribute is the marker, so an attribute of
            // that name is read as an attribute.
            const rapidjson::SizeType count = element.MemberCount();
            bool jsonString = false;
            rapidjson::SizeType attributes = count;
            // A lone {"IsJsonString":true} has one member and stays an attribute. In
            // {"j":"{}","IsJsonString":true} the count is 2, so one attribute is read and its
            // string is kept as JSON text.
            if (count > 1) {
                const auto& last = *(element.MemberBegin() + (count - 1));
                if (std::string_view(last.name.GetString(), last.name.GetStringLength()) == IS_JSONSTRING &&
                    last.value.IsTrue()) {
                    jsonString = true;
                    attributes = count - 1;
                }
            }
            for (rapidjson::SizeType i = 0; i < attributes; ++i) {
                const auto& m = *(element.MemberBegin() + i);
                std::string key(m.name.GetString(), m.name.GetStringLength());
                QVAttributeValue value;
                // When a key occurs more than once, the last value wins, because setAttributeValue
                // overwrites.
                if (attributeFromJson(m.value, jsonString, value)) message->setAttributeValue(key, value);
            }
        }
    } else if (ext && ext->IsObject()) {
        // In the plain object form the members are all attributes and no marker is looked for, so
        // strings stay ordinary text.
        for (const auto& m : ext->GetObject()) {
            QVAttributeValue value;
            if (attributeFromJson(m.value, false, value)) {
                message->setAttributeValue(std::string(m.name.GetString(), m.name.GetStringLength()), value);
            }
        }
    }
    message->mUnshared = false;
    return message;
}

}  // namespace quorvel
