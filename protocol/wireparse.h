#pragma once
// Parsing of received wire messages with the reading rules that the chat link's peers rely on,
// where the protobuf runtime reads differently:
// - an end-group tag at the top level ends the message successfully (what precedes it is kept, the
//   rest is ignored);
// - in a packed run of a repeated enum field, values outside the enum are dropped (the runtime
//   would keep them with the fields outside the schema). Unpacked values outside the enum are still
//   kept there, so that serializing the message again reproduces them.

#include <initializer_list>
#include <string>
#include <string_view>

#include <google/protobuf/message_lite.h>

namespace quorvel::protocol {

// A repeated enum field of the message and the validity test of its enum (the generated
// *_IsValid function).
struct PackedEnumRule {
    int fieldNumber;
    bool (*isValid)(int);
};

// Replaces the content of `message` with what `bytes` holds; false when the bytes are malformed or
// truncated. The message then keeps the whole fields read before the fault: a truncated field is
// not kept in part.
bool parseWireMessage(google::protobuf::MessageLite& message, std::string_view bytes,
                      std::initializer_list<PackedEnumRule> packedEnums = {});

}  // namespace quorvel::protocol
