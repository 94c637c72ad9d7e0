#pragma once
// The message's JSON document in the database's msgbody column: sender, recipient, bodies and
// extension attributes, written compact so that the message searches can match member forms.

#include <memory>
#include <string>

#include "src/message/qvmessage.h"
#include "src/runtime/qvjsonreader.h"

namespace quorvel {

class QVMessageEncoder {
public:
    // `includeLocal` adds local paths and download states.
    static std::string encodeToJson(QVMessage& message, bool includeLocal);
    // A new message with an empty id; empty when the text is not an object with "bodies".
    static std::shared_ptr<QVMessage> decodeFromJson(const std::string& json);
    // The same from text that need not end in a zero byte.
    static std::shared_ptr<QVMessage> decodeFromJson(const char* json, size_t length);
    // The same with the document read into `arena` (for many rows one after another).
    static std::shared_ptr<QVMessage> decodeFromJson(const char* json, size_t length, json::DocumentArena& arena);

private:
    static std::shared_ptr<QVMessage> decodeDocument(const rapidjson::Value& document);
};

}  // namespace quorvel
