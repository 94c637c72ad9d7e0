#pragma once
// The conversion of one JSON number, taken as its text, into the handler call a JSON reader
// makes: exact (the nearest double for a fraction or an exponent, and for an integer beyond 64
// bits), with the kinds the reader would give: Int or Int64 for a negative integer, Uint or
// Uint64 for another. A number beyond the range of a double is refused (false).
//
// The readers take numbers as text (rapidjson's kParseNumbersAsStringsFlag) and call this from
// their RawNumber event: the library's own full-precision conversion reads out of bounds on a
// number of some hundred digits.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace quorvel::platform {

template <class Handler>
bool forwardJsonNumber(Handler& handler, const char* text, size_t length) {
    const char* end = text + length;
    const bool integer = std::memchr(text, '.', length) == nullptr && std::memchr(text, 'e', length) == nullptr &&
                         std::memchr(text, 'E', length) == nullptr;
    if (integer && length > 0) {
        if (*text == '-') {
            int64_t value = 0;
            const auto [at, ec] = std::from_chars(text, end, value);
            if (ec == std::errc() && at == end) {
                if (value >= std::numeric_limits<int32_t>::min()) return handler.Int(static_cast<int>(value));
                return handler.Int64(value);
            }
        } else {
            uint64_t value = 0;
            const auto [at, ec] = std::from_chars(text, end, value);
            if (ec == std::errc() && at == end) {
                if (value <= std::numeric_limits<uint32_t>::max()) return handler.Uint(static_cast<unsigned>(value));
                return handler.Uint64(value);
            }
        }
    }
    double value = 0;
    const auto [at, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || at != end) return false;
    return handler.Double(value);
}

}  // namespace quorvel::platform
