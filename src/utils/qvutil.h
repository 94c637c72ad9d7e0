#pragma once
// Small stateless tools shared by the whole core: random numbers and call ids,
// time stamps, string helpers and the message id splitter.

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "src/utils/qvstringconvert.h"

namespace quorvel {

// Numbers the call ids of this process (see QVUtil::getCallUUID).
extern std::atomic<int> mUUIDIndex;

class QVUtil {
public:
    // One value r >= 0 from the process-wide generator: r when n is 0, 0 when n is -1,
    // otherwise r modulo n. Safe from any thread.
    static int getRandom(int n);

    // strTimestamp() + "-" + a process-wide sequence number starting at 0.
    static std::string getCallUUID();
};

class QVTimeUtil {
public:
    // Milliseconds since the Unix epoch by the system clock.
    static int64_t intTimestamp();
    static std::string strTimestamp();
    static std::string strTimestamp(long long n);
    // Decimal reading as strtoll does it: leading blanks and a sign allowed, stops at the
    // first other character, 0 when no digit comes first.
    static int64_t intTimestamp(const std::string& text);
    // Local date and time as "YYYY/MM/DD hh:mm:ss".
    static std::string localTime();
    // Blocks the calling thread for whole (nominal) seconds.
    static void Sleep(long long seconds);
};

// Also offers the scalar conversions convert2String / convertFromString.
class QVStringUtil : public QVStringConvert {
public:
    // ASCII A-Z to a-z; every other byte unchanged.
    static std::string lowercaseString(const std::string& text);

    // Cuts `s` at every character found in `delimiters`; k delimiters give k + 1 pieces
    // (empty ones included). An empty `s` leaves `out` untouched; empty delimiters give `s` whole.
    static void split(const std::string& s, const std::string& delimiters, std::vector<std::string>& out);
    static void split(const std::string& s, const std::string& delimiters, std::list<std::string>& out);

    // Strips tab, line feed, vertical tab, carriage return and space from both ends.
    static std::string trimWhiteSpace(const std::string& text);

    // 1 to 255 characters, each an ASCII letter, digit, "_", "." or "-".
    static bool regexUsername(const std::string& text);

    static std::string to_string(int value);

    // True when both are non-empty and `part` occurs anywhere in `s`.
    static bool stringIsBeginWithSubStr(const std::string& s, const std::string& part);
};

class QVMessageIdUtil {
public:
    // Cuts `id` at "_" (empty pieces dropped); with exactly two pieces returns the first,
    // otherwise `id` unchanged.
    static std::string seperateMessageId(const std::string& id);
};

}  // namespace quorvel
