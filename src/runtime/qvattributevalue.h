#pragma once
// A typed value kept as text plus a type tag: message extension attributes, SQL parameters,
// REST bodies and configuration entries all travel in this form.

#include <string>
#include <type_traits>
#include <vector>

#include "src/utils/qvstringconvert.h"

namespace quorvel {

// A text marked as JSON, so that an attribute can tell JSON text from plain text.
class QVJsonString {
public:
    QVJsonString() = default;
    QVJsonString(const std::string& json) : mJson(json) {}
    QVJsonString(const QVJsonString&) = default;
    QVJsonString(QVJsonString&&) = default;
    virtual ~QVJsonString() = default;

    QVJsonString& operator=(const QVJsonString&) = default;
    QVJsonString& operator=(QVJsonString&&) = default;
    QVJsonString& operator=(const std::string& json) {
        mJson = json;
        return *this;
    }
    QVJsonString& operator=(const char* json) {
        mJson = json ? json : "";
        return *this;
    }

    const std::string& get() const { return mJson; }

private:
    std::string mJson;
};

// Type tags of attribute values.
enum QVAttributeValueType : int {
    ATTR_BOOL = 0,
    ATTR_CHAR = 1,
    ATTR_UCHAR = 2,
    ATTR_SHORT = 3,
    ATTR_USHORT = 4,
    ATTR_INT = 5,
    ATTR_UINT = 6,
    ATTR_INT64 = 7,
    ATTR_UINT64 = 8,
    ATTR_FLOAT = 9,
    ATTR_DOUBLE = 10,
    ATTR_STRING = 11,
    ATTR_STRVECTOR = 12,
    ATTR_JSONSTRING = 13,
    ATTR_NULLOBJ = 14,
};

namespace attribute_detail {

template <class T>
struct TypeOf {
    static constexpr bool known = false;
};
template <QVAttributeValueType Tag>
struct Tagged {
    static constexpr bool known = true;
    static constexpr QVAttributeValueType tag = Tag;
};
template <> struct TypeOf<bool> : Tagged<ATTR_BOOL> {};
template <> struct TypeOf<char> : Tagged<ATTR_CHAR> {};
template <> struct TypeOf<unsigned char> : Tagged<ATTR_UCHAR> {};
template <> struct TypeOf<short> : Tagged<ATTR_SHORT> {};
template <> struct TypeOf<unsigned short> : Tagged<ATTR_USHORT> {};
template <> struct TypeOf<int> : Tagged<ATTR_INT> {};
template <> struct TypeOf<unsigned int> : Tagged<ATTR_UINT> {};
template <> struct TypeOf<long long> : Tagged<ATTR_INT64> {};
template <> struct TypeOf<unsigned long long> : Tagged<ATTR_UINT64> {};
// int64_t and uint64_t are long and unsigned long here: same width as long long.
template <> struct TypeOf<long> : Tagged<sizeof(long) == sizeof(long long) ? ATTR_INT64 : ATTR_INT> {};
template <> struct TypeOf<unsigned long>
    : Tagged<sizeof(unsigned long) == sizeof(unsigned long long) ? ATTR_UINT64 : ATTR_UINT> {};
template <> struct TypeOf<float> : Tagged<ATTR_FLOAT> {};
template <> struct TypeOf<double> : Tagged<ATTR_DOUBLE> {};
template <> struct TypeOf<std::string> : Tagged<ATTR_STRING> {};
template <> struct TypeOf<std::vector<std::string>> : Tagged<ATTR_STRVECTOR> {};
template <> struct TypeOf<QVJsonString> : Tagged<ATTR_JSONSTRING> {};

template <class T>
inline constexpr bool isKind = TypeOf<std::remove_cv_t<T>>::known;

template <class T>
inline constexpr bool isScalar = isKind<T> && std::is_arithmetic_v<std::remove_cv_t<T>>;

}  // namespace attribute_detail

class QVAttributeValue {
public:
    // A null value.
    QVAttributeValue() = default;

    // One constructor per kind: bool, the character and integer types, float, double,
    // std::string, the list of texts and QVJsonString.
    template <class T>
        requires attribute_detail::isKind<T>
    QVAttributeValue(const T& value) {
        setValue<T>(value);
    }
    QVAttributeValue(const char* text) { setValue(text); }
    QVAttributeValue(char* text) { setValue(static_cast<const char*>(text)); }

    QVAttributeValue(const QVAttributeValue&) = default;
    QVAttributeValue(QVAttributeValue&&) = default;
    QVAttributeValue& operator=(const QVAttributeValue&) = default;
    QVAttributeValue& operator=(QVAttributeValue&&) = default;

    // The type tag.
    QVAttributeValueType type() const { return mType; }

    // True when the tag is the tag of T.
    template <class T>
        requires attribute_detail::isKind<T>
    bool is() const {
        return mType == attribute_detail::TypeOf<std::remove_cv_t<T>>::tag;
    }

    // Sets the tag of T and the text form. Scalars and texts leave the list as it is; a list
    // empties the text and copies the items.
    template <class T>
        requires attribute_detail::isKind<T>
    void setValue(const T& value) {
        using U = std::remove_cv_t<T>;
        mType = attribute_detail::TypeOf<U>::tag;
        if constexpr (std::is_same_v<U, std::string>) {
            mText = value;
        } else if constexpr (std::is_same_v<U, QVJsonString>) {
            mText = value.get();
        } else if constexpr (std::is_same_v<U, std::vector<std::string>>) {
            mText.clear();
            mList = value;
        } else {
            mText = QVStringConvert::convert2String<U>(value);
        }
    }
    void setValue(const char* text) {
        mType = ATTR_STRING;
        mText = text ? text : "";
    }

    // The value as T. Numbers and bool are read from the text whatever the tag; std::string
    // gives the text, the list type a copy of the list, QVJsonString the text as JSON.
    template <class T>
        requires attribute_detail::isKind<T>
    T value() const {
        using U = std::remove_cv_t<T>;
        if constexpr (std::is_same_v<U, std::string>) {
            return mText;
        } else if constexpr (std::is_same_v<U, QVJsonString>) {
            return QVJsonString(mText);
        } else if constexpr (std::is_same_v<U, std::vector<std::string>>) {
            return mList;
        } else {
            return QVStringConvert::convertFromString<U>(mText);
        }
    }

    // Writes the value into a rapidjson::Writer<rapidjson::StringBuffer>. False for a null
    // writer or an unknown tag, true otherwise.
    bool write(void* writer) const;

    // Binds the value to parameter `index` (1-based) of a prepared sqlite3_stmt. False for a null
    // statement, a list, an unknown tag, or when SQLite refuses the binding.
    bool bind(void* statement, int index) const;

private:
    std::string mText;
    QVAttributeValueType mType = ATTR_NULLOBJ;
    std::vector<std::string> mList;
};

}  // namespace quorvel
