/*
 * Converts a tagged value between number kinds and to and from JSON text. Reading runs an
 * iterative parser whose events go to a builder, which assembles the tree in place on an explicit
 * stack; writing walks the finished tree recursively. Both directions share one UTF-8 check and
 * one nesting limit. The caller's output is assigned only after the whole conversion has
 * succeeded, so a failure halfway leaves no partial result behind.
 */
#include "platform/qvvalue.h"

#include <algorithm>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "platform/jsonnumber.h"
#include "platform/platformconstants.h"

namespace quorvel::platform {

namespace {

// The empty values handed out by reference, never destroyed: threads still at work while the
// process exits read them.
template <class T>
const T& emptyValue() {
    static const T& value = *new const T;
    return value;
}

int64_t saturateToInt64(double value) {
    if (std::isnan(value)) return 0;
    // As a double this literal rounds up to 2^63, the first value that does not fit, so the
    // comparison must include equality. Casting an out-of-range double is undefined behaviour,
    // which is why both bounds are tested before the cast: 9.3e18 gives the maximum, -2.7 gives
    // -2.
    if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);  // truncates towards zero
}

uint64_t saturateToUInt64(double value) {
    if (std::isnan(value) || value <= 0) return 0;
    // The literal rounds to 2^64 here, so equality again means out of range.
    if (value >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(value);
}

template <class T>
std::string shortestText(T value) {
    // The shortest form of a float or double needs far fewer than 64 characters, so the conversion
    // cannot run out of room and its error code is not consulted.
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF). Checked before a text reaches the writer: the writer's own check reads a sequence
// cut off at the end of the text past that end. Checked on read too: the reader validates the
// bytes it is given but lets an escaped lone low surrogate (\udc00..\udfff) through as
// the three bytes of a surrogate, a text the writer would then refuse.
bool isWellFormedUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        // These bounds apply to the second byte only; later bytes take the full 80 to bf range.
        // Four lead bytes narrow them: e0 and f0 to shut out overlong forms, ed to shut out
        // surrogates, f4 to stay within U+10FFFF. The bytes ed b0 80 (U+DC00) fail because b0 is
        // above 9f.
        unsigned char low = 0x80, high = 0xbf;
        // c0 and c1 could only start overlong forms, so they fall through to the refusal along
        // with stray continuation bytes.
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            if (lead == 0xe0) low = 0xa0;
            if (lead == 0xed) high = 0x9f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            if (lead == 0xf0) low = 0x90;
            if (lead == 0xf4) high = 0x8f;
        } else {
            return false;
        }
        // This must come before the reads of p[i + 1] and beyond; i is below n here, so the
        // subtraction cannot wrap.
        if (n - i < length) return false;
        if (p[i + 1] < low || p[i + 1] > high) return false;
        for (size_t k = 2; k < length; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xbf) return false;
        }
        i += length;
    }
    return true;
}

// Builds a QVValue from the reader's events with an explicit stack instead of recursion.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
public:
    QVValue root;
    std::string failure;
    // The most values this read may create.
    size_t limit = kJsonMaxValues;
    size_t created() const { return count_; }

    bool Null() { return place(QVValue()); }
    bool Bool(bool b) { return place(QVValue::boolean(b)); }
    bool Int(int i) { return place(QVValue::int32(i)); }
    bool Uint(unsigned u) {
        // A value that fits takes the 32-bit kind, a larger one the 64-bit kind: 2147483647
        // becomes Int32 and 2147483648 becomes Int64.
        return place(u <= static_cast<unsigned>(std::numeric_limits<int32_t>::max()) ? QVValue::int32(static_cast<int32_t>(u))
                                                                                       : QVValue::int64(u));
    }
    bool Int64(int64_t i) { return place(QVValue::int64(i)); }
    bool Uint64(uint64_t u) {
        // Only values above the signed maximum get the unsigned kind, so 9223372036854775808 is
        // stored as UInt64.
        return place(u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? QVValue::int64(static_cast<int64_t>(u))
                                                                                      : QVValue::uint64(u));
    }
    bool Double(double d) { return place(QVValue::float64(d)); }
    // The parse flags make the reader report numbers as source text through this event; the
    // builder passes itself on to receive the converted number.
    bool RawNumber(const char* s, rapidjson::SizeType length, bool) { return forwardJsonNumber(*this, s, length); }
    bool String(const char* s, rapidjson::SizeType length, bool) {
        if (!wellFormed(s, length)) return false;
        return place(QVValue(std::string(s, length)));
    }
    bool StartObject() { return open(QVValue(QVValue::Dictionary{})); }
    bool Key(const char* s, rapidjson::SizeType length, bool) {
        if (!wellFormed(s, length)) return false;
        // The key waits in the slot of the innermost open container until its value arrives; a
        // nested object writes to a slot of its own and cannot overwrite it.
        keys_.back().assign(s, length);
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool StartArray() { return open(QVValue(QVValue::Array{})); }
    bool EndArray(rapidjson::SizeType) { return close(); }

private:
    bool wellFormed(const char* s, rapidjson::SizeType length) {
        if (isWellFormedUtf8(std::string_view(s, length))) return true;
        failure = "ill-formed text (a lone surrogate escape)";
        return false;
    }
    bool place(QVValue value) { return insert(std::move(value)) != nullptr; }

    // Stores the value where the stack says it belongs and returns its address, or null once the
    // limit is passed. The refused value is counted too, so the count can end one above the limit.
    QVValue* insert(QVValue value) {
        if (++count_ > limit) {
            failure = "too many values";
            return nullptr;
        }
        // With no container open this is the top-level value.
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        // Only the innermost open container grows. A parent array gets no new element while its
        // child is open, so the child's address on the stack is not moved by a reallocation.
        QVValue* top = stack_.back();
        if (top->isArray()) {
            auto& array = top->mutableArray();
            array.push_back(std::move(value));
            return &array.back();
        }
        QVValue& slot = top->mutableDictionary()[keys_.back()];  // a repeated key keeps the last value
        slot = std::move(value);
        return &slot;
    }
    bool open(QVValue container) {
        // The test runs before the push: the 64th nested container is accepted and the 65th
        // refused.
        if (stack_.size() >= kJsonMaxDepth) {
            failure = "nesting too deep";
            return false;
        }
        QVValue* placed = insert(std::move(container));
        if (!placed) return false;
        stack_.push_back(placed);
        // Arrays get a key slot as well, though they leave it unused, so that both stacks have the
        // same height and close() can pop them together.
        keys_.emplace_back();
        return true;
    }
    bool close() {
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }

    std::vector<QVValue*> stack_;  // open containers; their addresses stay put while open
    std::vector<std::string> keys_;
    size_t count_ = 0;
};

}  // namespace

bool QVValue::Number::operator==(const Number& other) const {
    // NaN is treated as equal to NaN, so that a value equals its own copy. The kind takes part:
    // int32(1) and int64(1) differ.
    return kind == other.kind && i == other.i && u == other.u && (d == other.d || (std::isnan(d) && std::isnan(other.d)));
}

bool QVValue::isSignedKind() const {
    switch (numberKind()) {
        // Bool counts as signed because its 0 or 1 is kept in the signed field.
        case NumberKind::Bool:
        case NumberKind::Int8:
        case NumberKind::Int16:
        case NumberKind::Int32:
        case NumberKind::Int64:
            return true;
        default:
            return false;
    }
}

bool QVValue::isUnsignedKind() const {
    switch (numberKind()) {
        case NumberKind::UInt8:
        case NumberKind::UInt16:
        case NumberKind::UInt32:
        case NumberKind::UInt64:
            return true;
        default:
            return false;
    }
}

QVValue::NumberKind QVValue::numberKind() const {
    const auto* number = std::get_if<Number>(&data_);
    return number ? number->kind : NumberKind::Int32;
}

int64_t QVValue::int64Value() const {
    const auto* number = std::get_if<Number>(&data_);
    if (!number) return 0;
    if (isSignedKind()) return number->i;
    if (isUnsignedKind()) {
        return number->u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                       : static_cast<int64_t>(number->u);
    }
    // With the signed and unsigned kinds handled above, only Float and Double are left, and those
    // use the field d.
    return saturateToInt64(number->d);
}

uint64_t QVValue::uint64Value() const {
    const auto* number = std::get_if<Number>(&data_);
    if (!number) return 0;
    if (isSignedKind()) return number->i < 0 ? 0 : static_cast<uint64_t>(number->i);
    if (isUnsignedKind()) return number->u;
    return saturateToUInt64(number->d);
}

double QVValue::doubleValue() const {
    const auto* number = std::get_if<Number>(&data_);
    if (!number) return 0;
    // A double has 53 bits of precision, so large integers may be rounded: 9007199254740993
    // becomes 9007199254740992.
    if (isSignedKind()) return static_cast<double>(number->i);
    if (isUnsignedKind()) return static_cast<double>(number->u);
    return number->d;
}

bool QVValue::boolValue() const {
    const auto* number = std::get_if<Number>(&data_);
    if (!number) return false;
    if (isSignedKind()) return number->i != 0;
    if (isUnsignedKind()) return number->u != 0;
    // NaN gives true because it compares unequal to zero, and 0.5 gives true although int64Value()
    // truncates it to 0.
    return number->d != 0;
}

std::string QVValue::numberText() const {
    const auto* number = std::get_if<Number>(&data_);
    if (!number) return {};
    if (isSignedKind()) return std::to_string(number->i);
    if (isUnsignedKind()) return std::to_string(number->u);
    // The value is narrowed to float again before printing, which loses nothing since it came from
    // a float. Printed as a double, 0.1f would show the digits of 0.10000000149011612 instead of
    // "0.1".
    if (number->kind == NumberKind::Float) return shortestText(static_cast<float>(number->d));
    return shortestText(number->d);
}

const std::string& QVValue::text() const {
    const auto* value = std::get_if<std::string>(&data_);
    return value ? *value : emptyValue<std::string>();
}

const QVValue::Bytes& QVValue::bytes() const {
    const auto* value = std::get_if<Bytes>(&data_);
    return value ? *value : emptyValue<QVValue::Bytes>();
}

const QVValue::Array& QVValue::array() const {
    const auto* value = std::get_if<Array>(&data_);
    return value ? *value : emptyValue<QVValue::Array>();
}

const QVValue::Dictionary& QVValue::dictionary() const {
    const auto* value = std::get_if<Dictionary>(&data_);
    return value ? *value : emptyValue<QVValue::Dictionary>();
}

QVValue::Array& QVValue::mutableArray() {
    // Switching the kind discards the old content, and references or pointers into it end with it.
    if (!isArray()) data_ = Array{};
    return std::get<Array>(data_);
}

QVValue::Dictionary& QVValue::mutableDictionary() {
    if (!isDictionary()) data_ = Dictionary{};
    return std::get<Dictionary>(data_);
}

const QVValue* QVValue::find(const std::string& key) const {
    const auto* dictionary = std::get_if<Dictionary>(&data_);
    if (!dictionary) return nullptr;
    auto it = dictionary->find(key);
    // The pointer refers into this value's own map and lasts only as long as that entry.
    return it == dictionary->end() ? nullptr : &it->second;
}

bool QVValue::operator==(const QVValue& other) const { return data_ == other.data_; }

bool QVValue::fromJson(std::string_view json, QVValue& out, std::string* error) {
    size_t budget = kJsonMaxValues;
    return fromJson(json, out, budget, error);
}

bool QVValue::fromJson(std::string_view json, QVValue& out, size_t& budget, std::string* error) {
    // The memory stream signals its end with a zero character, so an embedded zero would pass for
    // the end of the input and anything after it would go unread.
    if (!json.empty() && std::memchr(json.data(), 0, json.size()) != nullptr) {
        if (error) *error = "the text holds a zero byte";
        return false;
    }
    Builder builder;
    // A shared budget can lower the limit of one read but not raise it. With a budget of 10 and an
    // input of 25 values, the builder stops at the 11th, and the clamped subtraction below leaves
    // the budget at 0.
    builder.limit = std::min(budget, kJsonMaxValues);
    rapidjson::Reader reader;
    rapidjson::MemoryStream memory(json.data(), json.size());
    // This wrapper skips a leading UTF-8 byte order mark.
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
    const auto result =
        reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
                     rapidjson::kParseNumbersAsStringsFlag>(stream, builder);
    // What a read created counts against the budget whether or not it succeeded.
    budget -= std::min(budget, builder.created());
    if (result.IsError()) {
        // The builder's reason goes first, since the reader itself knows only that a handler ended
        // the parse.
        if (error) {
            *error = !builder.failure.empty() ? builder.failure : rapidjson::GetParseError_En(result.Code());
            *error += " at offset " + std::to_string(result.Offset());
        }
        return false;
    }
    out = std::move(builder.root);
    return true;
}

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                     rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>;

// `depth` is the number of containers around the value: at 64 a scalar is still written but
// another container is refused, which also bounds the recursion. A false return may leave
// half-written text in the writer, so the caller must drop the buffer.
bool writeValue(const QVValue& value, JsonWriter& writer, size_t depth) {
    switch (value.type()) {
        case QVValue::Type::Null:
            return writer.Null();
        case QVValue::Type::Number:
            switch (value.numberKind()) {
                case QVValue::NumberKind::Bool:
                    // Booleans are written as true or false, unlike numberText(), which gives "1"
                    // or "0".
                    return writer.Bool(value.boolValue());
                case QVValue::NumberKind::UInt8:
                case QVValue::NumberKind::UInt16:
                case QVValue::NumberKind::UInt32:
                case QVValue::NumberKind::UInt64:
                    return writer.Uint64(value.uint64Value());
                case QVValue::NumberKind::Float:
                case QVValue::NumberKind::Double: {
                    if (!std::isfinite(value.doubleValue())) return false;
                    std::string text = value.numberText();
                    // Keep it a floating value when read back: 3.0 is written "3.0", not "3".
                    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
                    return writer.RawValue(text.data(), text.size(), rapidjson::kNumberType);
                }
                default:
                    return writer.Int64(value.int64Value());
            }
        case QVValue::Type::Text:
            if (!isWellFormedUtf8(value.text())) return false;
            return writer.String(value.text().data(), static_cast<rapidjson::SizeType>(value.text().size()));
        case QVValue::Type::Bytes:
            return false;
        case QVValue::Type::Array:
            if (depth >= kJsonMaxDepth) return false;
            writer.StartArray();
            for (const auto& item : value.array()) {
                if (!writeValue(item, writer, depth + 1)) return false;
            }
            return writer.EndArray();
        case QVValue::Type::Dictionary:
            if (depth >= kJsonMaxDepth) return false;
            writer.StartObject();
            for (const auto& [key, item] : value.dictionary()) {
                // The key is checked first, so the writer never sees ill-formed bytes.
                if (!isWellFormedUtf8(key) || !writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()))) return false;
                if (!writeValue(item, writer, depth + 1)) return false;
            }
            return writer.EndObject();
    }
    return false;
}

}  // namespace

bool QVValue::toJson(std::string& out) const {
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    if (!writeValue(*this, writer, 0)) return false;
    out.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

}  // namespace quorvel::platform
