#include "protocol/wireparse.h"

#include <cstdint>

namespace quorvel::protocol {
namespace {

constexpr int kWireVarint = 0;
constexpr int kWireFixed64 = 1;
constexpr int kWireLengthDelimited = 2;
constexpr int kWireStartGroup = 3;
constexpr int kWireEndGroup = 4;
constexpr int kWireFixed32 = 5;
constexpr int kMaxGroupDepth = 100;

bool readVarint(const uint8_t*& p, const uint8_t* end, uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 70 && p < end; shift += 7) {
        const uint8_t byte = *p++;
        value |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) return true;
    }
    return false;
}

void appendVarint(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Moves `p` past the value of a field with the given wire type; false when malformed.
bool skipValue(const uint8_t*& p, const uint8_t* end, int wireType, uint64_t number, int depth) {
    uint64_t value = 0;
    switch (wireType) {
        case kWireVarint:
            return readVarint(p, end, value);
        case kWireFixed64:
            if (end - p < 8) return false;
            p += 8;
            return true;
        case kWireFixed32:
            if (end - p < 4) return false;
            p += 4;
            return true;
        case kWireLengthDelimited:
            if (!readVarint(p, end, value) || value > static_cast<uint64_t>(end - p)) return false;
            p += value;
            return true;
        case kWireStartGroup:
            if (depth >= kMaxGroupDepth) return false;
            while (p < end) {
                uint64_t tag = 0;
                if (!readVarint(p, end, tag)) return false;
                const int innerType = static_cast<int>(tag & 7);
                if (innerType == kWireEndGroup) return (tag >> 3) == number;
                if (!skipValue(p, end, innerType, tag >> 3, depth + 1)) return false;
            }
            return false;
        default:
            return false;
    }
}

const PackedEnumRule* findRule(std::initializer_list<PackedEnumRule> rules, uint64_t number) {
    for (const PackedEnumRule& rule : rules) {
        if (static_cast<uint64_t>(rule.fieldNumber) == number) return &rule;
    }
    return nullptr;
}

}  // namespace

bool parseWireMessage(google::protobuf::MessageLite& message, std::string_view bytes,
                      std::initializer_list<PackedEnumRule> packedEnums) {
    // Without packed enum rules, bytes that the runtime accepts read the same way under both rule
    // sets, so only refused bytes need the walk below.
    if (packedEnums.size() == 0 && message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return true;
    const uint8_t* const begin = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint8_t* const end = begin + bytes.size();
    const uint8_t* p = begin;
    size_t limit = bytes.size();  // where the message ends
    std::string rewritten;        // filled only when a packed run loses values
    size_t copied = 0;            // bytes of the input already taken into `rewritten`
    bool changed = false;

    bool malformed = false;

    // Walk the top-level fields. A malformed or truncated field ends the walk: the message is made
    // of the fields before it and the parse fails (the runtime would otherwise keep a partial field
    // padded with bytes that were never received).
    while (p < end) {
        const uint8_t* const fieldStart = p;
        auto fail = [&] {
            limit = static_cast<size_t>(fieldStart - begin);
            malformed = true;
        };
        uint64_t tag = 0;
        if (!readVarint(p, end, tag) || tag > 0xffffffffu || (tag >> 3) == 0) {
            fail();
            break;
        }
        const int wireType = static_cast<int>(tag & 7);
        const uint64_t number = tag >> 3;
        if (wireType == kWireEndGroup) {
            limit = static_cast<size_t>(fieldStart - begin);
            break;
        }
        const PackedEnumRule* rule = wireType == kWireLengthDelimited ? findRule(packedEnums, number) : nullptr;
        if (!rule) {
            if (!skipValue(p, end, wireType, number, 0)) {
                fail();
                break;
            }
            continue;
        }
        const uint8_t* const tagEnd = p;
        uint64_t length = 0;
        if (!readVarint(p, end, length) || length > static_cast<uint64_t>(end - p)) {
            fail();
            break;
        }
        const uint8_t* const runEnd = p + length;
        std::string kept;
        bool dropped = false;
        bool wellFormed = true;
        for (const uint8_t* q = p; q < runEnd;) {
            const uint8_t* const valueStart = q;
            uint64_t value = 0;
            if (!readVarint(q, runEnd, value)) {
                wellFormed = false;
                break;
            }
            if (rule->isValid(static_cast<int32_t>(value))) {
                kept.append(reinterpret_cast<const char*>(valueStart), static_cast<size_t>(q - valueStart));
            } else {
                dropped = true;
            }
        }
        if (!wellFormed) {
            fail();
            break;
        }
        if (dropped) {
            rewritten.append(bytes.substr(copied, static_cast<size_t>(fieldStart - begin) - copied));
            if (!kept.empty()) {
                rewritten.append(reinterpret_cast<const char*>(fieldStart), static_cast<size_t>(tagEnd - fieldStart));
                appendVarint(rewritten, kept.size());
                rewritten += kept;
            }
            copied = static_cast<size_t>(runEnd - begin);
            changed = true;
        }
        p = runEnd;
    }

    bool parsed = false;
    if (!changed) {
        parsed = message.ParseFromArray(bytes.data(), static_cast<int>(limit));
    } else {
        rewritten.append(bytes.substr(copied, limit - copied));
        parsed = message.ParseFromString(rewritten);
    }
    return parsed && !malformed;
}

}  // namespace quorvel::protocol
