/*
 * Checks helpers for random numbers, call ids, time, text and message ids by calling them directly
 * and comparing results. Where the answer is fixed, a table pairs inputs with expected outputs and
 * one loop runs them. Where it depends on the clock, the call is bracketed by two clock readings
 * or compared within a tolerance. Threaded tests gather results in a set under a mutex, so a
 * duplicate shows up as a set smaller than the number of calls.
 */
#include "src/utils/qvutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <list>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "platform/clock.h"

using namespace quorvel;

namespace {

// Every field is zero-padded and they run from year down to second, so comparing two of these
// texts as strings also compares them in time. The result takes 19 characters, well within the
// buffer.
std::string localTimeText(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &tm);
    return buffer;
}

}  // namespace

// --- QVUtil ---

TEST(QVUtilRandom, SpecialArgumentsAndRange) {
    // Repeated because a single draw could land in range by chance. An argument of -1 gives 0, 0
    // gives a non-negative number with no stated upper limit, and a positive n gives 0 to n - 1,
    // so 1 can only give 0.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(QVUtil::getRandom(-1), 0);
        EXPECT_GE(QVUtil::getRandom(0), 0);
        EXPECT_EQ(QVUtil::getRandom(1), 0);
        int r = QVUtil::getRandom(7);
        EXPECT_GE(r, 0);
        EXPECT_LT(r, 7);
    }
}

TEST(QVUtilRandom, BackToBackCallsSpreadOverTheRange) {
    // Calls within the same second must not repeat one value: clients that lose the server at
    // the same moment have to back off by different delays.
    std::set<int> seen;
    std::set<int> raw;
    for (int i = 0; i < 2000; ++i) {
        seen.insert(QVUtil::getRandom(10));
        raw.insert(QVUtil::getRandom(0));
    }
    // With 2000 draws over ten values, missing one is practically impossible. The unlimited draws
    // may collide now and then, hence a bound slightly below 2000.
    EXPECT_EQ(seen.size(), 10u);
    EXPECT_GT(raw.size(), 1900u);
}

TEST(QVUtilRandom, ManyThreadsDrawSafely) {
    std::vector<std::thread> threads;
    std::mutex m;
    std::set<int> values;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                int r = QVUtil::getRandom(1000000);
                std::lock_guard<std::mutex> lock(m);
                // A failed ASSERT returns from this lambda only, so it ends one thread's work and
                // the joins below still happen.
                ASSERT_GE(r, 0);
                ASSERT_LT(r, 1000000);
                values.insert(r);
            }
        });
    for (auto& t : threads) t.join();
    // 2000 draws out of a million give about two collisions on average. Threads that all repeated
    // one sequence would leave only about 500 distinct values.
    EXPECT_GT(values.size(), 1900u);
}

TEST(QVUtilCallUUID, TimestampDashSequence) {
    std::regex form("^(\\d+)-(\\d+)$");
    // The matches point into the strings they were made from, so both ids are kept in named
    // variables until the groups have been read.
    std::smatch a, b;
    std::string first = QVUtil::getCallUUID();
    std::string second = QVUtil::getCallUUID();
    ASSERT_TRUE(std::regex_match(first, a, form)) << first;
    ASSERT_TRUE(std::regex_match(second, b, form)) << second;
    EXPECT_EQ(std::stoi(b[2].str()), std::stoi(a[2].str()) + 1);
    long long stamp = std::stoll(a[1].str());
    EXPECT_NEAR(static_cast<double>(stamp), static_cast<double>(QVTimeUtil::intTimestamp()), 5000.0);
}

TEST(QVUtilCallUUID, EveryThreadGetsItsOwnNumber) {
    std::vector<std::thread> threads;
    std::mutex m;
    std::set<std::string> numbers;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                std::string id = QVUtil::getCallUUID();
                std::lock_guard<std::mutex> lock(m);
                // Only the part after the dash is kept: with the timestamp included, a repeated
                // number could hide behind two different times.
                numbers.insert(id.substr(id.find('-') + 1));
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(numbers.size(), 1000u);
}

// --- QVTimeUtil ---

TEST(QVTimeUtil, TimestampsFollowTheSystemClock) {
    long long before = static_cast<long long>(std::time(nullptr)) * 1000;
    int64_t now = QVTimeUtil::intTimestamp();
    // time() drops the fraction of a second, so a second is added to the upper bound. If the call
    // happens at 12.950 s, the reading is 12 and the bound 13000 ms, still above 12950.
    long long after = static_cast<long long>(std::time(nullptr)) * 1000 + 1000;
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    std::string text = QVTimeUtil::strTimestamp();
    EXPECT_NEAR(static_cast<double>(std::stoll(text)), static_cast<double>(now), 5000.0);
}

TEST(QVTimeUtil, DecimalTextOfExtremes) {
    EXPECT_EQ(QVTimeUtil::strTimestamp(LLONG_MIN), "-9223372036854775808");
    EXPECT_EQ(QVTimeUtil::strTimestamp(LLONG_MIN).size(), 20u);
    EXPECT_EQ(QVTimeUtil::strTimestamp(LLONG_MAX), "9223372036854775807");
    EXPECT_EQ(QVTimeUtil::strTimestamp(0), "0");
}

TEST(QVTimeUtil, ReadsTextLikeStrtoll) {
    struct Case {
        const char* text;
        int64_t value;
    } cases[] = {
        {"1709629503007", 1709629503007LL},
        {"  -42abc", -42},
        {"+7", 7},
        {"12 34", 12},
        {"abc", 0},
        {"", 0},
        {"-9223372036854775808", LLONG_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(QVTimeUtil::intTimestamp(std::string(c.text)), c.value) << c.text;
}

TEST(QVTimeUtil, LocalTimeHasTwoDigitFields) {
    std::time_t before = std::time(nullptr);
    std::string text = QVTimeUtil::localTime();
    std::time_t after = std::time(nullptr);
    EXPECT_TRUE(std::regex_match(text, std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}$"))) << text;
    // The clock may tick over during the call, so the text is compared with a range instead of one
    // expected value.
    EXPECT_GE(text, localTimeText(before));
    EXPECT_LE(text, localTimeText(after));
}

TEST(QVTimeUtil, SleepWaitsScaledWholeSeconds) {
    platform::ScopedTimeScale scale(0.01);
    auto start = platform::Clock::now();
    QVTimeUtil::Sleep(2);
    auto waited = platform::Clock::now() - start;
    // Two nominal seconds at a scale of 0.01 are 20 ms real. The lower bound leaves some slack,
    // and the upper one fails if the scale is ignored.
    EXPECT_GE(waited, std::chrono::milliseconds(15));
    EXPECT_LT(waited, std::chrono::seconds(2));
    start = platform::Clock::now();
    QVTimeUtil::Sleep(0);
    // Zero and negative durations must return at once.
    QVTimeUtil::Sleep(-5);
    EXPECT_LT(platform::Clock::now() - start, std::chrono::milliseconds(500));
}

// --- QVStringUtil ---

TEST(QVStringUtil, LowercaseOnlyTouchesAsciiCapitals) {
    EXPECT_EQ(QVStringUtil::lowercaseString("AbC-Z_09@"), "abc-z_09@");
    // The first two bytes are one non-ASCII letter in UTF-8. They must pass through unchanged
    // while the X after them is lowered.
    EXPECT_EQ(QVStringUtil::lowercaseString("\xC3\x84X"), "\xC3\x84x");
    EXPECT_EQ(QVStringUtil::lowercaseString(""), "");
}

// Each character of the delimiter text separates on its own, and n separators give n + 1 pieces,
// empty ones included: "a::b" gives "a", "" and "b". Without delimiters the whole text is one
// piece.
TEST(QVStringUtil, SplitKeepsEveryPiece) {
    using V = std::vector<std::string>;
    struct Case {
        std::string text;
        std::string delimiters;
        V pieces;
    } cases[] = {
        {"a", ":", {"a"}},
        {"a::b", ":", {"a", "", "b"}},
        {"a:", ":", {"a", ""}},
        {":a", ":", {"", "a"}},
        {"a,b;c", ",;", {"a", "b", "c"}},
        {"a:b", "", {"a:b"}},
        {":", ":", {"", ""}},
    };
    for (const auto& c : cases) {
        // The old element must be gone afterwards, since split replaces the contents of the
        // container for non-empty text.
        V out{"stale"};
        QVStringUtil::split(c.text, c.delimiters, out);
        EXPECT_EQ(out, c.pieces) << c.text;
        std::list<std::string> list{"stale"};
        QVStringUtil::split(c.text, c.delimiters, list);
        EXPECT_EQ(V(list.begin(), list.end()), c.pieces) << c.text;
    }
}

// Unlike non-empty text, empty text does not clear the container, so a caller that reuses one
// still finds the earlier pieces in it.
TEST(QVStringUtil, SplitOfEmptyTextLeavesOutputAlone) {
    std::vector<std::string> out{"x", "y"};
    QVStringUtil::split("", ":", out);
    EXPECT_EQ(out, (std::vector<std::string>{"x", "y"}));
    std::list<std::string> list{"x"};
    QVStringUtil::split("", ":", list);
    EXPECT_EQ(list.size(), 1u);
}

// Form feed is not trimmed, which differs from isspace; vertical tab is. Spaces inside the text
// stay.
TEST(QVStringUtil, TrimWhiteSpace) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  a b \t\r\n", "a b"},
        {"\v\ta", "a"},
        {"\fa", "\fa"},
        {"a\f", "a\f"},
        {"\t\n\v\r ", ""},
        {"", ""},
        {"x", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(QVStringUtil::trimWhiteSpace(c.in), c.out);
}

// The length limits are 1 and 255. The name with an embedded NUL is built with an explicit length,
// because otherwise it would end at the NUL and be tested as the valid name "a".
TEST(QVStringUtil, RegexUsername) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"a.b-c_1", true},
        {"Z", true},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        {"", false},
        {"a@b", false},
        {"a#b", false},
        {"a b", false},
        {"caf\xC3\xA9", false},
        {"a/b", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) EXPECT_EQ(QVStringUtil::regexUsername(c.name), c.ok) << c.name.size();
}

TEST(QVStringUtil, ToStringAndSubstring) {
    EXPECT_EQ(QVStringUtil::to_string(INT_MIN), "-2147483648");
    EXPECT_EQ(QVStringUtil::to_string(0), "0");
    // A match anywhere in the text counts, not just at its start. An empty search text gives
    // false.
    EXPECT_TRUE(QVStringUtil::stringIsBeginWithSubStr("see http://x", "http"));
    EXPECT_TRUE(QVStringUtil::stringIsBeginWithSubStr("http", "http"));
    EXPECT_FALSE(QVStringUtil::stringIsBeginWithSubStr("htt", "http"));
    EXPECT_FALSE(QVStringUtil::stringIsBeginWithSubStr("", "x"));
    EXPECT_FALSE(QVStringUtil::stringIsBeginWithSubStr("x", ""));
}

// --- QVMessageIdUtil ---

TEST(QVMessageIdUtil, SeparatesOnlyTwoPieceIds) {
    // Empty pieces are not counted here, so "_123_456_" has two pieces and yields "123". With any
    // other number of pieces the id comes back unchanged, underscores included: "123_" stays
    // "123_".
    struct Case {
        std::string id, out;
    } cases[] = {
        {"123_456", "123"},
        {"123__456", "123"},
        {"_123_456_", "123"},
        {"1_2_3", "1_2_3"},
        {"123", "123"},
        {"123_", "123_"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(QVMessageIdUtil::seperateMessageId(c.id), c.out) << c.id;
}

TEST(QVStringUtil, OffersTheScalarConversions) {
    EXPECT_EQ(QVStringUtil::convert2String<int>(-42), "-42");
    // Leading blanks are skipped and reading stops at the first character that is not a digit.
    EXPECT_EQ(QVStringUtil::convertFromString<int>(" 17x"), 17);
}
