/*
 * Backs static helpers with two pieces of process-wide state: a random engine drawn from under a
 * mutex, and an atomic counter whose value getCallUUID appends to the current time. The time,
 * string and message id helpers keep nothing between calls. Both split overloads run the same
 * template, so vector and list callers get identical pieces. No set-up call is needed, because the
 * engine and its mutex are built on first use.
 */
#include "src/utils/qvutil.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>

#include "platform/clock.h"
#include "src/utils/qvruntimeconstants.h"

namespace quorvel {

std::atomic<int> mUUIDIndex{0};

namespace {

// One generator for the whole process, seeded once. Reconnect back-offs and server-list
// shuffles draw from it, so clients that lose the server at the same moment still spread.
std::mutex& randomMutex() {
    static std::mutex m;
    return m;
}

std::mt19937& randomEngine() {
    // The language guards this one-time initialisation against concurrent first calls, but not the
    // draws that follow, so callers hold randomMutex() while they use the reference.
    static std::mt19937 engine = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937(seed);
    }();
    return engine;
}

template <class Out>
void splitInto(const std::string& s, const std::string& delimiters, Out& out) {
    if (s.empty()) return;
    out.clear();
    if (delimiters.empty()) {
        out.push_back(s);
        return;
    }
    size_t start = 0;
    while (true) {
        // With delimiters ",;" the text "a,b;" is cut at 1 and 3 into "a", "b" and, with start now
        // equal to the size, a last empty piece; substr accepts that position.
        size_t pos = s.find_first_of(delimiters, start);
        if (pos == std::string::npos) {
            out.push_back(s.substr(start));
            return;
        }
        out.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

}  // namespace

// --- QVUtil ---

int QVUtil::getRandom(int n) {
    if (n == -1) return 0;
    int r;
    {
        std::lock_guard<std::mutex> lock(randomMutex());
        std::uniform_int_distribution<int> dist(0, INT_MAX);
        r = dist(randomEngine());
    }
    if (n == 0) return r;
    // r lies in 0 to INT_MAX, so the remainder is not negative for a negative n either; r = 17 and
    // n = 5 give 2.
    return r % n;
}

std::string QVUtil::getCallUUID() {
    // The counter keeps ids apart when two calls fall in the same millisecond.
    int index = mUUIDIndex.fetch_add(1);
    return QVTimeUtil::strTimestamp() + "-" + std::to_string(index);
}

// --- QVTimeUtil ---

int64_t QVTimeUtil::intTimestamp() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string QVTimeUtil::strTimestamp() { return std::to_string(intTimestamp()); }

std::string QVTimeUtil::strTimestamp(long long n) { return std::to_string(n); }

int64_t QVTimeUtil::intTimestamp(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

std::string QVTimeUtil::localTime() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // The _r form fills the caller's tm, whereas localtime shares one static result between
    // threads.
    localtime_r(&now, &tm);
    char buffer[64];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024/01.
    std::snprintf(buffer, sizeof buffer, "%d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

void QVTimeUtil::Sleep(long long seconds) {
    if (seconds <= 0) return;
    platform::Clock::sleepMs(static_cast<int64_t>(seconds) * 1000);
}

// --- QVStringUtil ---

std::string QVStringUtil::lowercaseString(const std::string& text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

void QVStringUtil::split(const std::string& s, const std::string& delimiters, std::vector<std::string>& out) {
    splitInto(s, delimiters, out);
}

void QVStringUtil::split(const std::string& s, const std::string& delimiters, std::list<std::string>& out) {
    splitInto(s, delimiters, out);
}

std::string QVStringUtil::trimWhiteSpace(const std::string& text) {
    static const char* const kBlanks = "\t\n\v\r ";
    size_t first = text.find_first_not_of(kBlanks);
    // Empty or all-blank text ends here; below this line both positions are known to exist.
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

bool QVStringUtil::regexUsername(const std::string& text) {
    if (text.empty() || text.size() > static_cast<size_t>(kUsernameMaxLength)) return false;
    for (unsigned char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string QVStringUtil::to_string(int value) { return std::to_string(value); }

bool QVStringUtil::stringIsBeginWithSubStr(const std::string& s, const std::string& part) {
    if (s.empty() || part.empty()) return false;
    return s.find(part) != std::string::npos;
}

// --- QVMessageIdUtil ---

std::string QVMessageIdUtil::seperateMessageId(const std::string& id) {
    std::vector<std::string> pieces;
    size_t start = 0;
    // "123_abc" gives "123" with start moving to 4, then "abc" with start moving to 8, past the
    // size of 7, which ends the loop. "a_b_c" gives three pieces and so comes back whole.
    while (start <= id.size()) {
        size_t pos = id.find('_', start);
        if (pos == std::string::npos) pos = id.size();
        if (pos > start) pieces.push_back(id.substr(start, pos - start));
        start = pos + 1;
    }
    if (pieces.size() == 2) return pieces[0];
    return id;
}

}  // namespace quorvel
