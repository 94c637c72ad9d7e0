/*
 * Checks where log lines go and in what form, by writing through rprintlogf and logEx and reading
 * what an installed hook or the standard error stream received. The hook, the levels and the
 * counter of cut lines are shared by the whole process. So each test first constructs a
 * ScopedLogSettings or a LogCollector, and only then changes or reads them.
 */
#include "engine/base/rtclog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/engine/engine_test_util.h"

namespace quorvel::engine {
namespace {

using test::LogCollector;

TEST(RtcLog, NothingIsWrittenBeforeTheLevelIsSet) {
    ScopedLogSettings restore;
    LogMessage::setMinSeverity(LogSeverity::None);
    LogMessage::setDebugSeverity(LogSeverity::None);
    // Static, because a lambda must capture nothing to become a plain function pointer, and it can
    // still reach a static. The reset below covers a repeated run in the same process.
    static std::atomic<int> calls{0};
    calls = 0;
    rtc_set_log_func([](int32_t, const char*, int32_t) { ++calls; });
    ::testing::internal::CaptureStderr();
    rprintlogf("<mc>[I] hidden %d", 1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(err, "");
}

TEST(RtcLog, HookGetsEveryLineAtSeverityFourWithItsLineFeedAndStderrNothing) {
    LogCollector log;
    ::testing::internal::CaptureStderr();
    rprintlogf("<xest>[I]|%p| setMinMax: min=%d, max=%d", static_cast<void*>(nullptr), 1, 2);
    rprintlogf("<xest>[E] failed %s", "badly");
    std::string err = ::testing::internal::GetCapturedStderr();
    auto lines = log.all();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].severity, 4);
    // "(nil)" is how glibc prints a null %p, so this text depends on the C library.
    EXPECT_EQ(lines[0].text, "<xest>[I]|(nil)| setMinMax: min=1, max=2\n");
    EXPECT_EQ(lines[1].severity, 4);  // the level letter is text only
    EXPECT_EQ(lines[1].text, "<xest>[E] failed badly\n");
    EXPECT_EQ(err, "");

    // Without a hook the same line goes to the standard error stream.
    rtc_set_log_func(nullptr);
    ::testing::internal::CaptureStderr();
    rprintlogf("<mc>[I] to stderr");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "<mc>[I] to stderr\n");
}

TEST(RtcLog, ObjectLevelsMapToSeverityPlusOneAndLowerLinesAreDropped) {
    LogCollector log;  // level 3 -> severity 4
    // Level 1 becomes severity 2, below the minimum of 4, so this line is dropped and the
    // collector holds just the next one.
    logEx(1, "(file:1 m): info line");
    logEx(3, "<localview>[I] error-level line");
    auto lines = log.all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "<localview>[I] error-level line\n");
    setMinDebugLogLevel(1);
    logEx(1, "now shown");
    ASSERT_EQ(log.all().size(), 2u);
    EXPECT_EQ(log.all()[1].severity, 2);
}

TEST(RtcLog, LongLinesAreCutToTheBufferAndTheCutIsNotedOnce) {
    LogCollector log;
    // The counter is compared as a difference, since earlier tests may already have raised it.
    uint64_t before = LogMessage::cutLineCount();
    std::string big(2000, 'x');
    rprintlogf("<mc>[I] %s", big.c_str());
    rprintlogf("<mc>[I] %s", big.c_str());
    EXPECT_EQ(LogMessage::cutLineCount(), before + 2);
    size_t longLines = 0;
    for (const auto& l : log.all()) {
        EXPECT_LE(l.text.size(), 512u);  // 511 characters of text and the line feed
        // The prefix is 8 characters, so each line has 2008 and is cut to 511 plus the line feed.
        // Matching the prefix keeps the note about cutting out of the count.
        if (l.text.rfind("<mc>[I] xxx", 0) == 0) {
            ++longLines;
            EXPECT_EQ(l.text.size(), 512u);
        }
    }
    EXPECT_EQ(longLines, 2u);
    // The note is written at most once per process (a test before may have written it).
    EXPECT_LE(log.count("cut to 511"), 1u);
}

TEST(RtcLog, ControlCharactersInsideALineAreEscaped) {
    LogCollector log;
    rprintlogf("<xsig>[I] peer said %s", "a\r\nforged line");
    ASSERT_EQ(log.all().size(), 1u);
    EXPECT_EQ(log.all()[0].text, "<xsig>[I] peer said a\\r\\nforged line\n");
}

// The hook is replaced while other threads log: every line reaches exactly one of the hooks
// whole (run under ThreadSanitizer to see the pointer is read without a race).
std::atomic<int> gFirst{0};
std::atomic<int> gSecond{0};
std::atomic<int> gTorn{0};
// Rebuilds the line from pointer and length together, so a wrong length counts as torn just like
// mixed text.
void checkLine(const char* text, int32_t length) {
    if (std::string(text, static_cast<size_t>(length)) != "<mc>[I] line from a worker\n") ++gTorn;
}

TEST(RtcLog, HookReplacedWhileOtherThreadsLog) {
    ScopedLogSettings restore;
    setMinDebugLogLevel(3);
    gFirst = gSecond = gTorn = 0;
    rtc_set_log_func([](int32_t, const char* t, int32_t n) { ++gFirst, checkLine(t, n); });
    constexpr int kPerThread = 2000;
    std::atomic<int> started{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([&] {
            ++started;
            for (int i = 0; i < kPerThread; ++i) rprintlogf("<mc>[I] line from a worker");
        });
    }
    while (started.load() < 3) std::this_thread::yield();
    for (int i = 0; i < 200; ++i) {
        // The unary plus turns each lambda into a function pointer, giving both branches one type.
        rtc_set_log_func(i % 2 ? +[](int32_t, const char* t, int32_t n) { ++gFirst, checkLine(t, n); }
                               : +[](int32_t, const char* t, int32_t n) { ++gSecond, checkLine(t, n); });
    }
    for (auto& w : workers) w.join();
    // Only the sum of 6000 is fixed; how it splits between the hooks depends on scheduling.
    EXPECT_EQ(gFirst.load() + gSecond.load(), 3 * kPerThread);
    EXPECT_EQ(gTorn.load(), 0);
}

}  // namespace
}  // namespace quorvel::engine
