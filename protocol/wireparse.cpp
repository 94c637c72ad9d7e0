#include "protocol/wireparse.h"

#include <cstdint>
#include <memory>
#include <vector>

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

namespace wire {

bool nextField(const uint8_t*& p, const uint8_t* end, uint64_t& number, int& wireType, std::string_view& content) {
    uint64_t tag = 0;
    if (!readVarint(p, end, tag) || tag > 0xffffffffu || (tag >> 3) == 0) return false;
    wireType = static_cast<int>(tag & 7);
    number = tag >> 3;
    content = std::string_view();
    if (wireType == kWireEndGroup) return true;
    if (wireType == kWireLengthDelimited) {
        uint64_t length = 0;
        if (!readVarint(p, end, length) || length > static_cast<uint64_t>(end - p)) return false;
        content = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(length));
        p += length;
        return true;
    }
    return skipValue(p, end, wireType, number, 0);
}

}  // namespace wire

bool withinFieldCounts(std::string_view bytes, std::initializer_list<FieldCountCap> caps) {
    if (caps.size() == 0) return true;
    std::vector<size_t> counts(caps.size(), 0);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint8_t* const end = p + bytes.size();
    while (p < end) {
        uint64_t number = 0;
        int wireType = 0;
        std::string_view content;
        if (!wire::nextField(p, end, number, wireType, content) || wireType == kWireEndGroup) return true;
        size_t i = 0;
        for (const FieldCountCap& cap : caps) {
            if (static_cast<uint64_t>(cap.fieldNumber) == number && ++counts[i] > cap.maxCount) return false;
            ++i;
        }
    }
    return true;
}

bool parseWireMessage(google::protobuf::MessageLite& message, std::string_view bytes,
                      std::initializer_list<PackedEnumRule> packedEnums) {
    // Bytes that the runtime accepts are whole at every depth, and without packed enum rules they
    // read the same way under both rule sets: only refused bytes need the walk below.
    if (packedEnums.size() == 0 && message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return true;
    const uint8_t* const begin = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint8_t* const end = begin + bytes.size();
    const uint8_t* p = begin;
    std::string kept;  // the whole fields, in order, as they will be parsed
    kept.reserve(bytes.size());
    bool malformed = false;
    // Checks one field whose value holds a nested message (or unknown nested data) on its own.
    std::unique_ptr<google::protobuf::MessageLite> scratch;
    auto parsesWhole = [&](const uint8_t* from, const uint8_t* to) {
        if (!scratch) scratch.reset(message.New());
        scratch->Clear();
        return scratch->ParsePartialFromArray(from, static_cast<int>(to - from));
    };

    // Walk the top-level fields. A field cut off or malformed at this level ends the walk: the
    // message is made of the whole fields before it (the runtime would otherwise keep a partial
    // field padded with bytes that were never received). A field whose bytes are intact but whose
    // nested content does not parse whole is left out, and the walk goes on.
    while (p < end) {
        const uint8_t* const fieldStart = p;
        uint64_t tag = 0;
        if (!readVarint(p, end, tag) || tag > 0xffffffffu || (tag >> 3) == 0) {
            malformed = true;
            break;
        }
        const int wireType = static_cast<int>(tag & 7);
        const uint64_t number = tag >> 3;
        if (wireType == kWireEndGroup) break;
        const PackedEnumRule* rule = wireType == kWireLengthDelimited ? findRule(packedEnums, number) : nullptr;
        if (!rule) {
            if (!skipValue(p, end, wireType, number, 0)) {
                malformed = true;
                break;
            }
            if ((wireType == kWireLengthDelimited || wireType == kWireStartGroup) && !parsesWhole(fieldStart, p)) {
                malformed = true;
                continue;
            }
            kept.append(reinterpret_cast<const char*>(fieldStart), static_cast<size_t>(p - fieldStart));
            continue;
        }
        const uint8_t* const tagEnd = p;
        uint64_t length = 0;
        if (!readVarint(p, end, length) || length > static_cast<uint64_t>(end - p)) {
            malformed = true;
            break;
        }
        const uint8_t* const runEnd = p + length;
        std::string values;
        bool wellFormed = true;
        for (const uint8_t* q = p; q < runEnd;) {
            const uint8_t* const valueStart = q;
            uint64_t value = 0;
            if (!readVarint(q, runEnd, value)) {
                wellFormed = false;
                break;
            }
            if (rule->isValid(static_cast<int32_t>(value))) {
                values.append(reinterpret_cast<const char*>(valueStart), static_cast<size_t>(q - valueStart));
            }
        }
        if (!wellFormed) {
            malformed = true;
            break;
        }
        if (!values.empty()) {
            kept.append(reinterpret_cast<const char*>(fieldStart), static_cast<size_t>(tagEnd - fieldStart));
            appendVarint(kept, values.size());
            kept += values;
        }
        p = runEnd;
    }

    const bool parsed = message.ParseFromString(kept);
    return parsed && !malformed;
}

}  // namespace quorvel::protocol
