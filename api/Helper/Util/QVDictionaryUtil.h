#pragma once
// Typed getters over the public interface's dictionaries that treat a missing key and a JSON
// null alike. A text converts to a number by its longest leading decimal number (after white
// space and an optional sign; digits only for the integer getters; 0 when there is none); a
// number converts by its value, truncated towards zero for the integer getters.

#include <cstdint>
#include <string>

#include "include/lumatrine/export.h"
#include "platform/qvvalue.h"

using QVValue = quorvel::platform::QVValue;
using QVDictionary = quorvel::platform::QVValue::Dictionary;

class QV_EXPORT QVDictionaryUtil {
public:
    // A text itself, a number's decimal text; the empty text otherwise.
    static std::string dictionarySafeStringValueForKey(const QVDictionary& dictionary, const std::string& key);
    static int64_t dictionarySafeIntegerValueForKey(const QVDictionary& dictionary, const std::string& key);
    static int32_t dictionarySafeIntValueForKey(const QVDictionary& dictionary, const std::string& key);
    static long long dictionarySafeLongLongValueForKey(const QVDictionary& dictionary, const std::string& key);
    static double dictionarySafeDoubleValueForKey(const QVDictionary& dictionary, const std::string& key);
    // The value, or null for a missing key or a JSON null.
    static const QVValue* dictionarySafeObjectForKey(const QVDictionary& dictionary, const std::string& key);
};
