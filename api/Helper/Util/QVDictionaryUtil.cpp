/*
 * Reads typed values out of a dictionary without failing on absent or mismatched entries. Each
 * getter looks its key up through present, which folds a missing key and a null into one null
 * pointer, and then converts by the kind of value found. Texts go through the hand-written number
 * scanners, numbers through the value's own accessors. No state is kept between calls.
 */
#include "api/Helper/Util/QVDictionaryUtil.h"

#include <cctype>
#include <cstdlib>
#include <limits>

namespace {

const QVValue* present(const QVDictionary& dictionary, const std::string& key) {
    auto it = dictionary.find(key);
    if (it == dictionary.end() || it->second.isNull()) return nullptr;
    return &it->second;
}

size_t skipBlanks(const std::string& text) {
    // The cast matters here and at the digit tests: the character functions are undefined for
    // negative values, which a plain char can have for bytes above 127.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    return i;
}

// The leading decimal integer of a text, saturated at the 64-bit range.
int64_t leadingInteger(const std::string& text) {
    size_t i = skipBlanks(text);
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Tests before multiplying whether magnitude * 10 + digit would pass the 64-bit maximum,
        // because unsigned arithmetic would wrap silently. Once overflow is set, the result is the
        // limit whatever digits follow.
        if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            overflow = true;
            continue;
        }
        magnitude = magnitude * 10 + digit;
    }
    // The negative side reaches one further than the positive: "-9223372036854775808" is exact,
    // while "9223372036854775808" saturates to 9223372036854775807.
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                    : uint64_t(std::numeric_limits<int64_t>::max());
    if (overflow || magnitude > limit) magnitude = limit;
    // The smallest value is returned directly, since its magnitude does not fit int64_t and could
    // not be negated after the cast.
    if (negative) return magnitude == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
    return static_cast<int64_t>(magnitude);
}

// The leading decimal number of a text (digits, one point, an exponent); 0 when there is none.
double leadingDouble(const std::string& text) {
    // The number's extent is found by hand because strtod alone would also accept forms such as
    // "0x10", "inf" and "nan". Here "0x10" gives 0 and "12.5kg" gives 12.5.
    size_t i = skipBlanks(text);
    const size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
    }
    // A sign or point without digits is no number. Digits on either side of the point suffice, so
    // "5." and ".5" both pass.
    if (digits == 0) return 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        // The exponent belongs to the number only if a digit follows it: "3e2" gives 300, whereas
        // "3e+" stops before the "e" and gives 3.
        if (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) {
            while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
            i = j;
        }
    }
    return std::strtod(text.substr(start, i - start).c_str(), nullptr);
}

int64_t integerOf(const QVValue* value) {
    if (!value) return 0;
    if (value->isText()) return leadingInteger(value->text());
    return value->int64Value();  // 0 for anything that is not a number
}

}  // namespace

std::string QVDictionaryUtil::dictionarySafeStringValueForKey(const QVDictionary& dictionary, const std::string& key) {
    const QVValue* value = present(dictionary, key);
    if (!value) return {};
    if (value->isText()) return value->text();
    if (value->isNumber()) return value->numberText();
    return {};
}

int64_t QVDictionaryUtil::dictionarySafeIntegerValueForKey(const QVDictionary& dictionary, const std::string& key) {
    return integerOf(present(dictionary, key));
}

int32_t QVDictionaryUtil::dictionarySafeIntValueForKey(const QVDictionary& dictionary, const std::string& key) {
    const QVValue* value = present(dictionary, key);
    if (!value) return 0;
    const int64_t wide = integerOf(value);
    if (value->isText()) {
        // A text saturates at the 32-bit range; a number keeps its low 32 bits.
        if (wide > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
        if (wide < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    }
    // The text "3000000000" has been clamped to 2147483647 by now, while the number 3000000000
    // keeps its low 32 bits and becomes -1294967296.
    return static_cast<int32_t>(wide);
}

long long QVDictionaryUtil::dictionarySafeLongLongValueForKey(const QVDictionary& dictionary, const std::string& key) {
    return integerOf(present(dictionary, key));
}

double QVDictionaryUtil::dictionarySafeDoubleValueForKey(const QVDictionary& dictionary, const std::string& key) {
    const QVValue* value = present(dictionary, key);
    if (!value) return 0;
    if (value->isText()) return leadingDouble(value->text());
    return value->doubleValue();
}

const QVValue* QVDictionaryUtil::dictionarySafeObjectForKey(const QVDictionary& dictionary, const std::string& key) {
    // The pointer refers to the value inside the caller's dictionary, so it must not be used once
    // that entry is removed or the dictionary is gone.
    return present(dictionary, key);
}
