#pragma once
// Typed key-value item of the chat link: an extension attribute of a chat message or a
// parameter of a command content.

#include "keyvalue.pb.h"
#include "protocol/basenode.h"

#include <string>

namespace quorvel::protocol {

class KeyValue : public BaseNode {
public:
    // Same members and numbers as the wire enum; passed to the wire unchanged.
    enum ValueType : int {
        BOOL = 1,
        INT = 2,
        UINT = 3,
        LLINT = 4,
        FLOAT = 5,
        DOUBLE = 6,
        STRING = 7,
        JSON_STRING = 8,
    };

    // Typed constructors: each sets the type, the key (present also when empty) and the value.
    KeyValue(const std::string& key, const bool& value);
    KeyValue(const std::string& key, const int& value);
    KeyValue(const std::string& key, const unsigned int& value);
    KeyValue(const std::string& key, const long long& value);
    KeyValue(const std::string& key, const float& value);
    KeyValue(const std::string& key, const double& value);
    KeyValue(const std::string& key, const std::string& value);
    KeyValue(const std::string& key, const char* value);
    // Wraps a copy of a wire item, with its presence flags and fields outside the schema.
    explicit KeyValue(const quorvel::pb::KeyValue& kv);
    KeyValue(const KeyValue& other);
    KeyValue& operator=(const KeyValue& other);
    ~KeyValue() override;

    // The key; empty when absent.
    const std::string& key() const;
    // The type field, or -1 when absent (also when a peer sent a value outside ValueType).
    int valueType() const;
    // Reads the present value member without looking at the type: bool, int, unsigned int,
    // long long, float, double or std::string. A member other than the one read gives 0 / "".
    template <typename T>
    T value() const;

    // Re-marks the item (for example STRING as JSON_STRING); the value is not touched. A value
    // outside ValueType is refused and leaves the item unchanged.
    void setValueType(ValueType type);

    // The owned wire item; it lives as long as the wrapper.
    const quorvel::pb::KeyValue& pb() const { return pb_; }
    // A newly allocated copy of the wire item, owned by the caller.
    [[nodiscard]] quorvel::pb::KeyValue* clone() const;

    std::string toString() const override;

private:
    KeyValue(const std::string& key, ValueType type);

    quorvel::pb::KeyValue pb_;
};

template <>
bool KeyValue::value<bool>() const;
template <>
int KeyValue::value<int>() const;
template <>
unsigned int KeyValue::value<unsigned int>() const;
template <>
long long KeyValue::value<long long>() const;
template <>
float KeyValue::value<float>() const;
template <>
double KeyValue::value<double>() const;
template <>
std::string KeyValue::value<std::string>() const;

}  // namespace quorvel::protocol
