#pragma once
// Text conversions of scalar values, shared by the attribute values and the utilities.
//
// convert2String writes a value as a default-configured output stream would, except for
// floating-point numbers, which are written in their shortest form that reads back to the
// same value (3.0 -> "3", 0.1 -> "0.1", 1234567.0 -> "1234567", 1e-05 -> "1e-05"); a float
// is shortest as a float. Integers are plain decimal, bool is 1 or 0, and the character
// types give the character itself.
//
// convertFromString reads a value as the standard formatted extraction of a string stream
// does: leading white space is skipped, reading stops at the first character that cannot
// continue the value, an integer beyond the range of the type gives the nearest limit, and a
// text that does not begin with a value reads as 0 (false). bool is read as a number (0 is
// false, any other number true). The character types give the first character that is not
// white space. Floating-point texts written by convert2String read back exactly ("inf" and
// "nan" included).
//
// Neither depends on the global locale.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>

namespace quorvel {

struct QVStringConvert {
    template <class T>
    static std::string convert2String(const T value);

    template <class T>
    static T convertFromString(const std::string& text);

private:
    template <class T>
    static constexpr bool isCharType() {
        return std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>;
    }

    static bool isSpace(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }

    static const char* skipSpace(const char* p, const char* end) {
        while (p != end && isSpace(*p)) ++p;
        return p;
    }

    // Reads an optional sign and decimal digits; the magnitude saturates at the maximum of
    // unsigned 64-bit (overflow is then true). Returns false when no digit follows.
    static bool readDecimal(const char* p, const char* end, bool& negative, uint64_t& magnitude, bool& overflow) {
        p = skipSpace(p, end);
        negative = false;
        overflow = false;
        magnitude = 0;
        if (p != end && (*p == '-' || *p == '+')) {
            negative = *p == '-';
            ++p;
        }
        if (p == end || *p < '0' || *p > '9') return false;
        constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
        for (; p != end && *p >= '0' && *p <= '9'; ++p) {
            const uint64_t digit = static_cast<uint64_t>(*p - '0');
            if (overflow) continue;
            if (magnitude > (kMax - digit) / 10) {
                overflow = true;
                magnitude = kMax;
            } else {
                magnitude = magnitude * 10 + digit;
            }
        }
        return true;
    }

    template <class T>
    static T integerFromString(const std::string& text) {
        bool negative = false;
        bool overflow = false;
        uint64_t magnitude = 0;
        if (!readDecimal(text.data(), text.data() + text.size(), negative, magnitude, overflow)) return T(0);
        if constexpr (std::is_signed_v<T>) {
            using Limits = std::numeric_limits<T>;
            const uint64_t maxPositive = static_cast<uint64_t>(Limits::max());
            const uint64_t maxNegative = maxPositive + 1;
            if (negative) {
                if (overflow || magnitude >= maxNegative) return Limits::min();
                return static_cast<T>(-static_cast<int64_t>(magnitude));
            }
            if (overflow || magnitude > maxPositive) return Limits::max();
            return static_cast<T>(magnitude);
        } else {
            // As the stream extraction of an unsigned type: a value beyond the range gives the
            // maximum, a negative one in range wraps around (-1 gives the maximum as well).
            const uint64_t maxValue = static_cast<uint64_t>(std::numeric_limits<T>::max());
            if (overflow || magnitude > maxValue) return std::numeric_limits<T>::max();
            const T value = static_cast<T>(magnitude);
            return negative ? static_cast<T>(T(0) - value) : value;
        }
    }

    // Decimal exponent of the leading significant digit of a number text such as "0.00123e-5"
    // (here -8); used only to tell an overflow from an underflow.
    static long long leadingExponent(const char* p, const char* end) {
        long long integerDigits = 0;
        long long leadIndex = -1;       // index of the first non-zero integer digit
        long long fractionPosition = 0;  // 1-based position of the first non-zero fraction digit
        bool afterPoint = false;
        long long fractionDigits = 0;
        for (; p != end; ++p) {
            const char c = *p;
            if (c == '.' && !afterPoint) {
                afterPoint = true;
                continue;
            }
            if (c < '0' || c > '9') break;
            if (!afterPoint) {
                if (leadIndex < 0 && c != '0') leadIndex = integerDigits;
                ++integerDigits;
            } else {
                ++fractionDigits;
                if (leadIndex < 0 && fractionPosition == 0 && c != '0') fractionPosition = fractionDigits;
            }
        }
        long long exponent = 0;
        if (p != end && (*p == 'e' || *p == 'E')) {
            bool negative = false;
            uint64_t magnitude = 0;
            bool overflow = false;
            if (readDecimal(p + 1, end, negative, magnitude, overflow)) {
                const long long capped = magnitude > 1000000000ULL ? 1000000000LL : static_cast<long long>(magnitude);
                exponent = negative ? -capped : capped;
            }
        }
        if (leadIndex >= 0) return integerDigits - 1 - leadIndex + exponent;
        if (fractionPosition > 0) return -fractionPosition + exponent;
        return -1;  // zero
    }

    template <class T>
    static T floatingFromString(const std::string& text) {
        const char* end = text.data() + text.size();
        const char* p = skipSpace(text.data(), end);
        bool negative = false;
        if (p != end && *p == '+') {
            ++p;
            if (p != end && *p == '-') return T(0);
        } else if (p != end && *p == '-') {
            negative = true;
        }
        T value = T(0);
        const auto result = std::from_chars(p, end, value, std::chars_format::general);
        if (result.ec == std::errc()) return value;
        if (result.ec == std::errc::result_out_of_range) {
            const char* digits = negative ? p + 1 : p;
            const bool tooLarge = leadingExponent(digits, result.ptr) >= 0;
            const T magnitude = tooLarge ? std::numeric_limits<T>::max() : T(0);
            return negative ? -magnitude : magnitude;
        }
        return T(0);
    }
};

template <class T>
std::string QVStringConvert::convert2String(const T value) {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        return value ? "1" : "0";
    } else if constexpr (isCharType<U>()) {
        return std::string(1, static_cast<char>(value));
    } else if constexpr (std::is_integral_v<U>) {
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
        return std::string(buffer, result.ptr);
    } else if constexpr (std::is_floating_point_v<U>) {
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
        if (result.ec != std::errc()) return std::string();
        return std::string(buffer, result.ptr);
    } else {
        static_assert(std::is_arithmetic_v<U>, "convert2String takes arithmetic types only");
        return std::string();
    }
}

template <class T>
T QVStringConvert::convertFromString(const std::string& text) {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        bool negative = false;
        bool overflow = false;
        uint64_t magnitude = 0;
        if (!readDecimal(text.data(), text.data() + text.size(), negative, magnitude, overflow)) return false;
        return magnitude != 0;
    } else if constexpr (isCharType<U>()) {
        const char* end = text.data() + text.size();
        const char* p = skipSpace(text.data(), end);
        return p == end ? U(0) : static_cast<U>(*p);
    } else if constexpr (std::is_integral_v<U>) {
        return integerFromString<U>(text);
    } else if constexpr (std::is_floating_point_v<U>) {
        return floatingFromString<U>(text);
    } else {
        static_assert(std::is_arithmetic_v<U>, "convertFromString takes arithmetic types only");
        return U();
    }
}

}  // namespace quorvel
