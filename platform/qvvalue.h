#pragma once
// QVValue: one value of the application layer's dictionaries and lists: null, a number that
// remembers its stored kind, text, bytes, an array or a dictionary (keys in byte order).
//
// JSON reading is iterative, refuses nesting deeper than kJsonMaxDepth and inputs that would
// create more than kJsonMaxValues values, requires valid UTF-8 without a zero byte, converts
// numbers exactly (platform/jsonnumber.h; one beyond the range of a double is refused) and accepts
// any value at the top (fragments such as `42` or `"x"`). JSON writing is compact; bytes, NaN and infinities have no
// JSON form and make it fail.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "include/lumatrine/export.h"

namespace quorvel::platform {

class QV_EXPORT QVValue {
public:
    enum class Type { Null, Number, Text, Bytes, Array, Dictionary };
    enum class NumberKind { Bool, Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float, Double };

    using Bytes = std::vector<uint8_t>;
    using Array = std::vector<QVValue>;
    using Dictionary = std::map<std::string, QVValue>;

    QVValue() = default;  // null
    QVValue(std::nullptr_t) {}
    // Numbers only through the factories below: a bare 0 must not become a text or a guess.
    template <class T, class = std::enable_if_t<std::is_arithmetic_v<T>>>
    QVValue(T) = delete;
    QVValue(const char* text) : data_(std::string(text ? text : "")) {}
    QVValue(std::string text) : data_(std::move(text)) {}
    QVValue(Bytes bytes) : data_(std::move(bytes)) {}
    QVValue(Array array) : data_(std::move(array)) {}
    QVValue(Dictionary dictionary) : data_(std::move(dictionary)) {}

    // Numbers are made by kind, so that the stored kind is never a guess.
    static QVValue boolean(bool value) { return QVValue(Number{NumberKind::Bool, value ? 1 : 0, 0, 0}); }
    static QVValue int8(int8_t value) { return signedOf(NumberKind::Int8, value); }
    static QVValue uint8(uint8_t value) { return unsignedOf(NumberKind::UInt8, value); }
    static QVValue int16(int16_t value) { return signedOf(NumberKind::Int16, value); }
    static QVValue uint16(uint16_t value) { return unsignedOf(NumberKind::UInt16, value); }
    static QVValue int32(int32_t value) { return signedOf(NumberKind::Int32, value); }
    static QVValue uint32(uint32_t value) { return unsignedOf(NumberKind::UInt32, value); }
    static QVValue int64(int64_t value) { return signedOf(NumberKind::Int64, value); }
    static QVValue uint64(uint64_t value) { return unsignedOf(NumberKind::UInt64, value); }
    static QVValue float32(float value) { return QVValue(Number{NumberKind::Float, 0, 0, value}); }
    static QVValue float64(double value) { return QVValue(Number{NumberKind::Double, 0, 0, value}); }

    Type type() const { return static_cast<Type>(data_.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isNumber() const { return type() == Type::Number; }
    bool isText() const { return type() == Type::Text; }
    bool isBytes() const { return type() == Type::Bytes; }
    bool isArray() const { return type() == Type::Array; }
    bool isDictionary() const { return type() == Type::Dictionary; }

    // The stored kind of a number (Int32 for anything that is not a number).
    NumberKind numberKind() const;
    // A number's value converted: integers truncate towards zero and saturate at the range of
    // the result; anything that is not a number gives 0 (false).
    int64_t int64Value() const;
    uint64_t uint64Value() const;
    double doubleValue() const;
    bool boolValue() const;
    // A number's decimal text: integers in full, bools as "1" or "0", floating values in the
    // shortest form that reads back to the same value; empty for anything else.
    std::string numberText() const;

    // The content; an empty one of the kind asked for when the value holds another kind.
    const std::string& text() const;
    const Bytes& bytes() const;
    const Array& array() const;
    const Dictionary& dictionary() const;
    // Mutable access turns the value into the kind asked for when it holds another kind.
    Array& mutableArray();
    Dictionary& mutableDictionary();

    // The dictionary entry for `key`, or null (also when this is not a dictionary).
    const QVValue* find(const std::string& key) const;

    bool operator==(const QVValue& other) const;
    bool operator!=(const QVValue& other) const { return !(*this == other); }

    // Reads one JSON value. On failure `out` is left alone and `error` (when given) says why.
    static bool fromJson(std::string_view json, QVValue& out, std::string* error = nullptr);
    // The same within a value budget shared by several reads (the JSON texts of one message):
    // the values a read creates are taken from `budget`, and a read that would exceed it fails.
    static bool fromJson(std::string_view json, QVValue& out, size_t& budget, std::string* error = nullptr);
    // Writes compact JSON. False (and `out` unchanged) for bytes, NaN, infinities, text that is
    // not UTF-8 or nesting deeper than kJsonMaxDepth.
    bool toJson(std::string& out) const;

private:
    struct Number {
        NumberKind kind;
        int64_t i;   // signed kinds and Bool
        uint64_t u;  // unsigned kinds
        double d;    // Float and Double
        bool operator==(const Number& other) const;
    };
    explicit QVValue(Number number) : data_(number) {}
    static QVValue signedOf(NumberKind kind, int64_t value) { return QVValue(Number{kind, value, 0, 0}); }
    static QVValue unsignedOf(NumberKind kind, uint64_t value) { return QVValue(Number{kind, 0, value, 0}); }
    bool isSignedKind() const;
    bool isUnsignedKind() const;

    // Order matches Type.
    std::variant<std::monostate, Number, std::string, Bytes, Array, Dictionary> data_;
};

}  // namespace quorvel::platform
