#pragma once
// Parsing of received wire messages with the reading rules that the chat link's peers rely on,
// where the protobuf runtime reads differently:
// - an end-group tag at the top level ends the message successfully (what precedes it is kept, the
//   rest is ignored);
// - in a packed run of a repeated enum field, values outside the enum are dropped (the runtime
//   would keep them with the fields outside the schema). Unpacked values outside the enum are still
//   kept there, so that serializing the message again reproduces them.

#include <cstddef>
#include <cstdint>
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
// truncated. The message then keeps only whole fields, at every depth: a field of the top level
// whose own bytes are intact but whose nested message does not parse whole is dropped as a whole
// (the fields after it are still read), and a top-level field that is cut off ends the walk there.
bool parseWireMessage(google::protobuf::MessageLite& message, std::string_view bytes,
                      std::initializer_list<PackedEnumRule> packedEnums = {});

// A cap on how often a field may occur at the top level of one message.
struct FieldCountCap {
    int fieldNumber;
    size_t maxCount;
};

// True when no field of `caps` occurs more often than its cap at the top level of `bytes`. Only
// the field tags and lengths are read (no object is built), so a reader checks this before it
// parses. Counting stops at the first malformed field.
bool withinFieldCounts(std::string_view bytes, std::initializer_list<FieldCountCap> caps);

// Calls `visit(fieldNumber, value)` for every length-delimited field at the top level of `bytes`,
// in order, with the field's content bytes; stops at the first malformed field, at an end-group
// tag, or when `visit` returns false (then the result is false too).
template <class Visit>
bool forEachLengthDelimitedField(std::string_view bytes, Visit&& visit);

namespace wire {

// The low-level walk behind forEachLengthDelimitedField: moves `p` past one field and reports its
// number, wire type and, for a length-delimited field, its content. False when malformed.
bool nextField(const uint8_t*& p, const uint8_t* end, uint64_t& number, int& wireType, std::string_view& content);

}  // namespace wire

template <class Visit>
bool forEachLengthDelimitedField(std::string_view bytes, Visit&& visit) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint8_t* const end = p + bytes.size();
    while (p < end) {
        uint64_t number = 0;
        int wireType = 0;
        std::string_view content;
        if (!wire::nextField(p, end, number, wireType, content) || wireType == 4) return true;
        if (wireType == 2 && !visit(number, content)) return false;
    }
    return true;
}

}  // namespace quorvel::protocol
