/*
 * Stores one typed value in a protobuf item and reads it back by the requested C++ type. The typed
 * constructors go through the private one, which sets key and type, and then fill the value member
 * that suits the type; bool and the integer types share the varint member. The readers test which
 * member is present and ignore the type field, so re-marking the type does not change what they
 * return. The dump follows the present member too.
 */
#include "protocol/keyvalue.h"

#include "keyvalue.pb.h"

namespace quorvel::protocol {

KeyValue::KeyValue(const std::string& key, ValueType type) {
    pb_.set_key(key);
    pb_.set_type(static_cast<quorvel::pb::KeyValue_ValueType>(type));
}

KeyValue::KeyValue(const std::string& key, const bool& value) : KeyValue(key, BOOL) {
    pb_.set_varint_value(value ? 1 : 0);
}

KeyValue::KeyValue(const std::string& key, const int& value) : KeyValue(key, INT) {
    pb_.set_varint_value(static_cast<int64_t>(value));
}

// The value is widened without a sign: 4294967295 is stored as 4294967295, not as -1.
KeyValue::KeyValue(const std::string& key, const unsigned int& value) : KeyValue(key, UINT) {
    pb_.set_varint_value(static_cast<int64_t>(static_cast<uint64_t>(value)));
}

KeyValue::KeyValue(const std::string& key, const long long& value) : KeyValue(key, LLINT) {
    pb_.set_varint_value(value);
}

KeyValue::KeyValue(const std::string& key, const float& value) : KeyValue(key, FLOAT) {
    pb_.set_float_value(value);
}

KeyValue::KeyValue(const std::string& key, const double& value) : KeyValue(key, DOUBLE) {
    pb_.set_double_value(value);
}

KeyValue::KeyValue(const std::string& key, const std::string& value) : KeyValue(key, STRING) {
    pb_.set_string_value(value);
}

// Without this overload a string literal would pick the bool constructor, since pointer to bool is
// a built-in conversion and std::string needs a user-defined one. A null pointer is stored as a
// present, empty string.
KeyValue::KeyValue(const std::string& key, const char* value) : KeyValue(key, STRING) {
    pb_.set_string_value(value ? value : "");
}

KeyValue::KeyValue(const quorvel::pb::KeyValue& kv) : pb_(kv) {}

KeyValue::KeyValue(const KeyValue& other) : BaseNode(), pb_(other.pb_) {}

KeyValue& KeyValue::operator=(const KeyValue& other) {
    if (this != &other) {
        pb_.Clear();
        pb_.MergeFrom(other.pb_);
    }
    return *this;
}

KeyValue::~KeyValue() = default;

const std::string& KeyValue::key() const { return pb_.key(); }

int KeyValue::valueType() const { return pb_.has_type() ? static_cast<int>(pb_.type()) : -1; }

template <>
bool KeyValue::value<bool>() const {
    return pb_.has_varint_value() && pb_.varint_value() != 0;
}

template <>
int KeyValue::value<int>() const {
    // Keeps the low 32 bits and reads them as signed: a UINT item of 4294967295 gives -1, an LLINT
    // item of 4294967296 gives 0.
    return pb_.has_varint_value() ? static_cast<int>(static_cast<uint32_t>(pb_.varint_value())) : 0;
}

template <>
unsigned int KeyValue::value<unsigned int>() const {
    return pb_.has_varint_value() ? static_cast<unsigned int>(pb_.varint_value()) : 0u;
}

template <>
long long KeyValue::value<long long>() const {
    return pb_.has_varint_value() ? static_cast<long long>(pb_.varint_value()) : 0;
}

template <>
float KeyValue::value<float>() const {
    // Members are not converted: an INT or DOUBLE item of 3 read as float gives 0.
    return pb_.has_float_value() ? pb_.float_value() : 0.0f;
}

template <>
double KeyValue::value<double>() const {
    return pb_.has_double_value() ? pb_.double_value() : 0.0;
}

template <>
std::string KeyValue::value<std::string>() const {
    return pb_.has_string_value() ? pb_.string_value() : std::string();
}

void KeyValue::setValueType(ValueType type) {
    // The generated setter expects a declared enum value, so other numbers are turned away first.
    if (!quorvel::pb::KeyValue_ValueType_IsValid(static_cast<int>(type))) return;
    pb_.set_type(static_cast<quorvel::pb::KeyValue_ValueType>(type));
}

quorvel::pb::KeyValue* KeyValue::clone() const { return new quorvel::pb::KeyValue(pb_); }

std::string KeyValue::toString() const {
    startObj();
    if (pb_.has_key()) {
        setProperty("key");
        setValue(pb_.key());
    }
    if (pb_.has_type()) {
        setProperty("type");
        setValue(static_cast<long long>(pb_.type()));
    }
    // Selected by the stored member, not by the type, so a text re-marked JSON_STRING still takes
    // the string branch.
    switch (pb_.value_case()) {
    case quorvel::pb::KeyValue::kVarintValue:
        setProperty("value");
        setValue("***");  // a value of the message, like its text
        break;
    case quorvel::pb::KeyValue::kFloatValue:
        setProperty("value");
        setValue("***");  // a value of the message, like its text
        break;
    case quorvel::pb::KeyValue::kDoubleValue:
        setProperty("value");
        setValue("***");  // a value of the message, like its text
        break;
    case quorvel::pb::KeyValue::kStringValue:
        setProperty("value");
        setHiddenText(pb_.string_value());
        break;
    case quorvel::pb::KeyValue::VALUE_NOT_SET:
        break;
    }
    endObj();
    return BaseNode::toString();
}

}  // namespace quorvel::protocol
