/*
 * Checks the process-wide log from the outside: tests write through its streams, then compare what
 * reached the live file with what a registered receiver was given. Most tests share a fixture that
 * redirects the single log object to a temporary folder and registers the receiver. Because files
 * are written on another thread, a test normally flushes before it reads, unless the missing flush
 * is what it tests. Behaviour at process start and exit cannot be repeated inside one process, so
 * those tests run this same program again as a child, steered by an environment variable.
 */
#include "src/utils/qvlog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iomanip>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "src/runtime/qvtaskqueue.h"
#include "src/utils/qvfilecompressor.h"
#include "src/utils/qvpathutil.h"
#include "tests/support/test_env.h"
#include "tests/support/thread_wakeups.h"

using namespace quorvel;
using quorvel::test::readFile;
using quorvel::test::runCommand;
using quorvel::test::TempDir;
using quorvel::test::writeFile;

namespace {

// Upper bound for a flush, not a delay: a flush that does not finish in time returns false and the
// surrounding ASSERT_TRUE fails, so a stuck file thread shows as a failure and not as a hang.
constexpr int64_t kFlushMs = 20000;
// "[YYYY/MM/DD hh:mm:ss:mmm]: "
constexpr size_t kStampLength = 27;
// Anchored at the start only, so it is used with regex_search on a whole line. It checks the shape
// of the stamp, not the ranges of its fields.
const std::regex kStampForm("^\\[\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}:\\d{3}\\]: ");

// Receiver that keeps what it is given. Delivery runs on a different thread from the test body, so
// both methods take the mutex; flush before calling with(), or lines still on their way will be
// missing.
class Capture : public QVLogCallbackInterface {
public:
    void onLogLine(const std::string& line) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    // Lines that contain `marker`, in arrival order.
    std::vector<std::string> with(const std::string& marker) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.find(marker) != std::string::npos) out.push_back(l);
        // A copy, so the caller can examine the result without the lock while further lines
        // arrive.
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Splits at each newline, so a text such as "a\nb\n" gives two entries and no empty third one. An
// unescaped newline inside a message would therefore show up as an extra line.
std::vector<std::string> fileLines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Applies the same substring test as Capture::with, which lets file and receiver results be
// compared directly.
std::vector<std::string> withMarker(const std::vector<std::string>& lines, const std::string& marker) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.find(marker) != std::string::npos) out.push_back(l);
    return out;
}

// The set sorts the names. For rotated files, whose names hold a zero-padded date with the year
// first, this order is also oldest date first.
std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// regex_match needs the whole name to fit, so "quorvel.log", "quorvel.log.bak" and names with a
// different extension are refused. The pattern is static because building a regex is costly and
// this runs once per folder entry.
bool isRotatedName(const std::string& name) {
    static const std::regex form("^quorvel_\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}\\.log$");
    return std::regex_match(name, form);
}

unsigned modeOf(const std::string& path) {
    struct stat st;
    // The mask drops the file type and keeps the permission bits. A failed stat gives 0xFFFF,
    // which is larger than 07777 and so can't equal any real mode in a comparison.
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

// Points the process-wide log at a fresh folder, at debug level, with a capturing receiver.
class LogTest : public ::testing::Test {
protected:
    // The log object outlives each test, so level, console echo and folder are set here again
    // instead of relying on what the previous test left. The folder comes last, once the receiver
    // is in place.
    void SetUp() override {
        log = QVLog::getInstance();
        log->setLogLevel(QVLog::QVLogLevelDebug);
        log->setEnableConsoleLog(false);
        log->addLogCallback(&capture);
        usePath(dir.path());
    }
    // The receiver must be taken out before the fixture, and with it `capture`, is destroyed,
    // since the log holds a bare pointer to it. The level is put back because some tests raise it,
    // and the flush leaves no lines of this test waiting for the next one.
    void TearDown() override {
        log->removeLogCallback(&capture);
        log->setLogLevel(QVLog::QVLogLevelDebug);
        ASSERT_TRUE(log->flush(kFlushMs));
    }
    // Switches the folder and waits for the file thread to catch up. A failed ASSERT here leaves
    // this helper but not the calling test, which then runs on with the failure recorded.
    void usePath(const std::string& path) {
        log->setLogPath(path);
        ASSERT_TRUE(log->flush(kFlushMs));
        ASSERT_EQ(log->logPath(), path);
    }
    std::string live() const { return dir.file(LOG_FILE_LAST_NAME); }
    // Names of the regular files with a rotated name, oldest date first because entries() is
    // sorted. symlink_status looks at the entry itself, so neither a folder nor a link with such a
    // name is counted, even when the link leads to a regular file.
    std::vector<std::string> rotatedFiles() const {
        std::vector<std::string> out;
        for (const auto& name : entries(dir.path()))
            if (isRotatedName(name) && std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.file(name))))
                out.push_back(name);
        return out;
    }

    TempDir dir;
    QVLog* log = nullptr;
    Capture capture;
};

// Sets the local time zone for the scope of the object.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // The value is copied into a string below because setenv may invalidate the pointer getenv
        // returned. `had_` keeps an unset variable apart from an empty one, so the destructor can
        // restore either state.
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) previous_ = old;
        setenv("TZ", zone, 1);
        // Changing TZ alone need not affect localtime_r, which isn't required to read the variable
        // again; tzset makes the new zone take effect. The destructor repeats it for the same
        // reason.
        tzset();
    }
    ~ScopedTimeZone() {
        if (had_)
            setenv("TZ", previous_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string previous_;
};

// Reads the fields as UTC whatever TZ says, because timegm ignores the local zone; a test can thus
// fix one instant and format it under several zones. Month is given from 1 and converted to the
// 0-based tm_mon, so March 2024 becomes tm_year 124 and tm_mon 2.
int64_t unixMicros(int year, int month, int day, int hour, int minute, int second, int micros) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<int64_t>(timegm(&tm)) * 1000000 + micros;
}

// Microseconds since the Unix epoch, the same unit unixMicros returns and formatStamp takes.
int64_t nowMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

TEST(LogStamp, FormatsLocalTimeWithMilliseconds) {
    // The last argument is in microseconds: 7999 is 7.999 ms and must appear as 007, which shows
    // that the fraction is cut and not rounded.
    const int64_t t = unixMicros(2024, 3, 5, 9, 5, 3, 7999);
    {
        ScopedTimeZone zone("UTC0");
        EXPECT_EQ(Logstream::formatStamp(t), "[2024/03/05 09:05:03:007]: ");
        // Rounding 999999 microseconds up would carry into the next second, and here even into the
        // next year. Cutting keeps the stamp at 23:59:59:999.
        EXPECT_EQ(Logstream::formatStamp(unixMicros(2024, 12, 31, 23, 59, 59, 999999)), "[2024/12/31 23:59:59:999]: ");
        EXPECT_EQ(Logstream::formatStamp(unixMicros(2024, 1, 1, 0, 0, 0, 0)), "[2024/01/01 00:00:00:000]: ");
    }
    {
        // POSIX zone strings state what must be added to local time to get UTC, so the minus sign
        // means east and 09:05 UTC reads as 10:05.
        ScopedTimeZone zone("XYZ-1");  // one hour east of UTC
        EXPECT_EQ(Logstream::formatStamp(t), "[2024/03/05 10:05:03:007]: ");
    }
}

TEST(LogEscape, ControlCharactersCannotBreakALine) {
    // The cases cover characters with a short escape (\r, \n, \t), others shown as \x and two hex
    // digits, and text that must pass unchanged: UTF-8 bytes and a backslash already present. The
    // NUL case gives its length of 5 because a plain literal would end at the NUL.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"a\r\nforged line", "a\\r\\nforged line"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"caf\xC3\xA9 \\n", "caf\xC3\xA9 \\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Logstream::escapeControl(c.in), c.out);
}

TEST_F(LogTest, LineHasStampAndTextInFileAndReceiver) {
    // The clock is read on both sides of the logging statement, so the line's stamp must lie
    // between the two readings without the test knowing the exact time.
    const int64_t before = nowMicros();
    log->getLogStream() << "stamp-check " << 42 << ' ' << 1.5;
    const int64_t after = nowMicros();
    ASSERT_TRUE(log->flush(kFlushMs));

    auto received = capture.with("stamp-check");
    ASSERT_EQ(received.size(), 1u);
    const std::string& line = received[0];
    EXPECT_TRUE(std::regex_search(line, kStampForm)) << line;
    EXPECT_EQ(line.substr(kStampLength), "stamp-check 42 1.5");
    const std::string stamp = line.substr(0, kStampLength);
    // Comparing stamps as text is the same as comparing times, since the fields have fixed width,
    // are padded with zeros and run from year down to millisecond. Equality is allowed because all
    // three may fall in the same millisecond.
    EXPECT_GE(stamp, Logstream::formatStamp(before));
    EXPECT_LE(stamp, Logstream::formatStamp(after));

    // The whole file is compared, so this also shows that nothing else was written to the fresh
    // folder. The receiver gets the line without the newline that ends it in the file.
    EXPECT_EQ(readFile(live()), line + "\n");
    // Read and write for the owner and nothing for group or others, whatever default a newly
    // created file would otherwise get.
    EXPECT_EQ(modeOf(live()), 0600u);
}

TEST_F(LogTest, PeerTextCannotForgeLines) {
    // The text after the line break has the exact form of a real stamp. Written raw it would be a
    // second line that a reader of the file could not tell from a genuine one.
    std::string peer = "nick\r\n[2024/01/01 00:00:00:000]: forged\x1b[0m";
    log->getWarningLogStream() << "forge-check from " << peer;
    ASSERT_TRUE(log->flush(kFlushMs));
    auto lines = fileLines(live());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(kStampLength),
              "forge-check from nick\\r\\n[2024/01/01 00:00:00:000]: forged\\x1b[0m");
    // Comparing the receiver's lines with the file's shows that escaping happens before the two
    // paths part.
    EXPECT_EQ(capture.with("forge-check"), lines);
}

TEST_F(LogTest, LevelFiltersDebugAndWarningLines) {
    // Expected result per level. Only the debug and warning streams depend on it; the plain and
    // error streams stay open even at error level.
    struct Case {
        QVLog::QVLogLevel level;
        bool debug, warning;
    } cases[] = {
        {QVLog::QVLogLevelDebug, true, true},
        {QVLog::QVLogLevelWarning, false, true},
        {QVLog::QVLogLevelError, false, false},
    };
    for (const auto& c : cases) {
        log->setLogLevel(c.level);
        EXPECT_EQ(log->getLogLevel(), c.level);
        // Each of these calls creates a temporary stream, and one that is not null logs a line
        // holding only the stamp when it ends. Those lines carry no tag, so the counts below don't
        // see them.
        EXPECT_EQ(log->getDebugLogStream().isNull(), !c.debug);
        EXPECT_EQ(log->getWarningLogStream().isNull(), !c.warning);
        EXPECT_FALSE(log->getLogStream().isNull());
        EXPECT_FALSE(log->getErrorLogStream().isNull());
        // The tag tells the levels apart in the one file that all three rounds share. The level
        // changes between rounds with no flush, so the counts hold only if filtering is decided
        // when the line is logged, not when it is written.
        const std::string tag = "lvl" + std::to_string(c.level) + "-";
        log->getDebugLogStream() << tag << "debug";
        log->getWarningLogStream() << tag << "warning";
        log->getLogStream() << tag << "info";
        log->getErrorLogStream() << tag << "error";
    }
    ASSERT_TRUE(log->flush(kFlushMs));
    auto file = fileLines(live());
    for (const auto& c : cases) {
        const std::string tag = "lvl" + std::to_string(c.level) + "-";
        SCOPED_TRACE(tag);
        EXPECT_EQ(withMarker(file, tag + "debug").size(), c.debug ? 1u : 0u);
        EXPECT_EQ(withMarker(file, tag + "warning").size(), c.warning ? 1u : 0u);
        EXPECT_EQ(withMarker(file, tag + "info").size(), 1u);
        EXPECT_EQ(withMarker(file, tag + "error").size(), 1u);
        EXPECT_EQ(capture.with(tag).size(), withMarker(file, tag).size());
    }
}

TEST_F(LogTest, MovedStreamEmitsOnceAndEmptyStreamEmitsTheStamp) {
    {
        Logstream first = log->getLogStream();
        first << "move-check a";
        // Constructing from a stream that isn't const takes the line over and leaves the source
        // null, so " lost" goes nowhere. At the end of the scope three stream objects are
        // destroyed, but only `third` still owns the line and emits it.
        Logstream second(first);
        EXPECT_TRUE(first.isNull());
        first << " lost";
        second << " b";
        Logstream third(std::move(second));
        third << " c";
    }
    { Logstream empty = log->getLogStream(); }
    ASSERT_TRUE(log->flush(kFlushMs));
    auto file = fileLines(live());
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(file[0].substr(kStampLength), "move-check a b c");
    // A stream that got no text still gives a line: the stamp with its closing space, 27
    // characters in all.
    EXPECT_EQ(file[1].size(), kStampLength);
    EXPECT_TRUE(std::regex_search(file[1], kStampForm));
}

TEST_F(LogTest, EachLineStartsWithDefaultFormatting) {
    // Changes base, bool format, precision and fill on one stream. If the next line shared that
    // formatting state, 255 would appear as ff and true as a word.
    log->getLogStream() << "fmt-check " << std::hex << 255 << ' ' << std::boolalpha << true << ' '
                        << std::setprecision(2) << 3.14159 << ' ' << std::setw(6) << std::setfill('*') << 7;
    log->getLogStream() << "fmt-check " << 255 << ' ' << true << ' ' << 3.14159 << ' ' << 7;
    ASSERT_TRUE(log->flush(kFlushMs));
    auto lines = capture.with("fmt-check");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(kStampLength), "fmt-check ff true 3.1 *****7");
    EXPECT_EQ(lines[1].substr(kStampLength), "fmt-check 255 1 3.14159 7");
}

TEST_F(LogTest, LinesFromSeveralThreadsKeepTheirOrder) {
    constexpr int kThreads = 4;
    // With 4 threads this makes 1600 lines. The pattern below reads one digit for the thread, so
    // kThreads must not exceed 10.
    constexpr int kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kLines; ++i) log->getLogStream() << "order t" << t << " i" << i;
        });
    for (auto& th : threads) th.join();
    ASSERT_TRUE(log->flush(kFlushMs));

    auto check = [&](const std::vector<std::string>& lines, const char* where) {
        SCOPED_TRACE(where);
        std::regex form("order t(\\d) i(\\d+)$");
        // next[t] is the number thread t's next line must have. Lines of different threads may
        // interleave freely; a lost, doubled or swapped line of one thread breaks the match at
        // once.
        std::vector<int> next(kThreads, 0);
        for (const auto& line : lines) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(line, m, form)) << line;
            int t = std::stoi(m[1].str());
            ASSERT_EQ(std::stoi(m[2].str()), next[t]) << "thread " << t;
            ++next[t];
        }
        // Catches lines missing at the end, which the running comparison above can't notice.
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
    };
    check(withMarker(fileLines(live()), "order t"), "file");
    check(capture.with("order t"), "receiver");
}

TEST_F(LogTest, ConsoleEchoOnTheCallingThread) {
    testing::internal::CaptureStdout();
    log->setEnableConsoleLog(true);
    log->getLogStream() << "console-check on";
    log->setEnableConsoleLog(false);
    log->getLogStream() << "console-check off";
    // Read with no flush before it: the echo must already have happened when the logging statement
    // ended. An echo made by another thread could arrive after the capture is closed.
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_search(out, std::regex("^\\[[^\\]]+\\]: console-check on\n$"))) << out;
}

TEST_F(LogTest, ReceiversAreHeldOnceAndNotCalledAfterRemoval) {
    // Counts deliveries and notes any that come after `removed` was set. Lines without the marker
    // are ignored so that other log output can't disturb the count. The fields are atomic because
    // the delivering thread and the test's threads both use them.
    struct Counter : QVLogCallbackInterface {
        std::atomic<int> count{0};
        std::atomic<bool> removed{false};
        std::atomic<bool> lateLine{false};
        void onLogLine(const std::string& line) override {
            if (line.find("recv-check") == std::string::npos) return;
            if (removed.load()) lateLine = true;
            ++count;
        }
    } counter;
    // Holds delivery of the first line until released, so that later lines queue up.
    struct Gate : QVLogCallbackInterface {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false, open = false;
        void onLogLine(const std::string& line) override {
            if (line.find("recv-check gate") == std::string::npos) return;
            std::unique_lock<std::mutex> lock(m);
            entered = true;
            cv.notify_all();
            // The predicate guards against spurious wakeups and also covers a gate that was opened
            // before the wait began.
            cv.wait(lock, [&] { return open; });
        }
    } gate;

    log->addLogCallback(&counter);
    // The second registration of the same pointer must have no effect, so the first line is
    // counted once and not twice.
    log->addLogCallback(&counter);
    log->getLogStream() << "recv-check once";
    ASSERT_TRUE(log->flush(kFlushMs));
    EXPECT_EQ(counter.count.load(), 1);

    log->addLogCallback(&gate);
    log->getLogStream() << "recv-check gate";
    {
        std::unique_lock<std::mutex> lock(gate.m);
        // Waits until the delivering thread is really held inside the gate; without this the 20
        // lines below might be delivered before the removal starts. The time limit turns a gate
        // that is not reached into a failure.
        ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate.entered; }));
    }
    for (int i = 0; i < 20; ++i) log->getLogStream() << "recv-check queued " << i;
    // The removal gets its own thread so that this one stays free to open the gate. If the removal
    // waits for the delivery in progress, calling it here would block for good. `removed` is set
    // after the call returns, so a later delivery to `counter` counts as late.
    std::thread remover([&] {
        log->removeLogCallback(&counter);
        counter.removed = true;
    });
    {
        std::lock_guard<std::mutex> lock(gate.m);
        // Set under the gate's mutex, so the change can't slip in between the waiter's check of
        // `open` and its going to sleep.
        gate.open = true;
        gate.cv.notify_all();
    }
    remover.join();
    log->getLogStream() << "recv-check after";
    ASSERT_TRUE(log->flush(kFlushMs));
    // `gate` and `counter` are locals of this test, so both must be out of the log before the
    // scope ends and their storage is gone.
    log->removeLogCallback(&gate);
    EXPECT_FALSE(counter.lateLine.load());
    // One "once", one "gate", 20 queued and one "after" make 23: holding up delivery and removing
    // a receiver cost the other receiver no line.
    EXPECT_EQ(capture.with("recv-check").size(), 23u);
}

TEST_F(LogTest, UnwritableFolderStillReachesReceivers) {
    // The folder doesn't exist, yet setting the path and flushing both succeed. A folder that
    // can't be written must not stall the log, and the check below shows it isn't created either.
    usePath(dir.file("missing"));
    log->getLogStream() << "nofolder-check";
    ASSERT_TRUE(log->flush(kFlushMs));
    EXPECT_EQ(capture.with("nofolder-check").size(), 1u);
    EXPECT_FALSE(QVPathUtil::isFileExist(dir.file("missing")));
    usePath(dir.path());
}

TEST_F(LogTest, RotationThresholdAndRecreatedLiveFile) {
    // Written size 2,097,000 before the line; the limit is 2,097,151.
    struct Case {
        size_t lineLength;
        bool deleteLiveFirst;
        bool rotates;
    } cases[] = {
        {151, false, false},
        {152, false, true},
        {152, true, false},  // a recreated live file counts from 0 again
    };
    // The expected results count a line without its newline: 2097000 + 151 is 2097151, exactly the
    // limit, and stays; 2097000 + 152 is 2097152 and rotates.
    for (const auto& c : cases) {
        TempDir folder;
        SCOPED_TRACE(testing::Message() << c.lineLength << (c.deleteLiveFirst ? " deleted" : ""));
        ASSERT_TRUE(writeFile(folder.file(LOG_FILE_LAST_NAME), std::string(2097000, 'x')));
        usePath(folder.path());
        if (c.deleteLiveFirst) {
            // Deleted after usePath, when the log has already been pointed at the folder holding
            // the large file. The next line must go to a new file under the live name, with its
            // size counted from there.
            ASSERT_EQ(unlink(folder.file(LOG_FILE_LAST_NAME).c_str()), 0);
        }
        std::string body = "size-check ";
        // Pads the body so that stamp and body together have the wanted length. For 151 that is
        // 151 - 27 - 11 = 113 fill characters.
        body += std::string(c.lineLength - kStampLength - body.size(), 'y');
        log->getLogStream() << body;
        ASSERT_TRUE(log->flush(kFlushMs));

        std::vector<std::string> rotated;
        for (const auto& name : entries(folder.path()))
            if (isRotatedName(name)) rotated.push_back(name);
        const int64_t liveSize = QVPathUtil::fileSize(folder.file(LOG_FILE_LAST_NAME));
        if (c.rotates) {
            ASSERT_EQ(rotated.size(), 1u);
            EXPECT_EQ(liveSize, 0);
            // The line that crosses the limit goes into the old file before the rename, so the
            // rotated file holds it plus one byte for its newline, and the new live file is empty.
            EXPECT_EQ(QVPathUtil::fileSize(folder.file(rotated[0])), 2097000 + static_cast<int64_t>(c.lineLength) + 1);
        } else {
            EXPECT_TRUE(rotated.empty());
            EXPECT_EQ(liveSize, (c.deleteLiveFirst ? 0 : 2097000) + static_cast<int64_t>(c.lineLength) + 1);
        }
        // Leads the log away from `folder` before that object ends with this round.
        usePath(dir.path());
    }
}

TEST_F(LogTest, SecondRotationWithinASecondKeepsTheFirstRotatedLines) {
    // Rotated files already named for this second and the next two: the rotation lands on one of
    // them and must add to it rather than replace it.
    TempDir folder;
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> names;
    // Three names cover the time between reading the clock here and the rotation itself. They use
    // local time, as the log does for its own file names.
    for (int i = 0; i < 3; ++i) {
        const std::time_t t = now + i;
        std::tm tm{};
        localtime_r(&t, &tm);
        char name[96];
        std::snprintf(name, sizeof name, "quorvel_%04d-%02d-%02d_%02d-%02d-%02d.log", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        names.push_back(name);
        ASSERT_TRUE(writeFile(folder.file(name), "earlier\n"));
    }
    ASSERT_TRUE(writeFile(folder.file(LOG_FILE_LAST_NAME), std::string(2097000, 'x')));
    usePath(folder.path());
    std::string body = "size-check ";
    body += std::string(152 - kStampLength - body.size(), 'y');
    log->getLogStream() << body;
    ASSERT_TRUE(log->flush(kFlushMs));

    int64_t total = 0;
    int grown = 0;
    for (const auto& name : names) {
        const std::string content = readFile(folder.file(name));
        // A search from position 0 that returns 0 means the content starts with the earlier text,
        // so the old lines were kept in front and not overwritten.
        EXPECT_EQ(content.rfind("earlier\n", 0), 0u) << name;
        total += static_cast<int64_t>(content.size());
        // "earlier\n" is 8 bytes long, so anything larger has received the rotated lines. Exactly
        // one of the three may have grown.
        if (content.size() > 8) ++grown;
    }
    EXPECT_EQ(grown, 1);
    // Three times the 8 earlier bytes, the 2097000 filler bytes, and the 152-character line with
    // its newline. The sum holds whichever second the rotation fell in.
    EXPECT_EQ(total, 3 * 8 + 2097000 + 153);
    EXPECT_EQ(QVPathUtil::fileSize(folder.file(LOG_FILE_LAST_NAME)), 0);
    usePath(dir.path());
}

TEST_F(LogTest, RotationKeepsThreeFilesAndNeverTouchesFolders) {
    // Five older rotated files, and things that merely carry the base name: the work folder's
    // database folder, a folder (and a link) named exactly like a rotated file, a backup file.
    const std::vector<std::string> old = {
        "quorvel_2001-01-01_00-00-00.log", "quorvel_2002-01-01_00-00-00.log", "quorvel_2003-01-01_00-00-00.log",
        "quorvel_2004-01-01_00-00-00.log", "quorvel_2005-01-01_00-00-00.log"};
    for (const auto& name : old) ASSERT_TRUE(writeFile(dir.file(name), name + "\n"));
    ASSERT_EQ(QVPathUtil::makeDirectory(dir.file("quorvelDB")), 0);
    ASSERT_TRUE(writeFile(dir.file("quorvelDB/alice.db"), "db"));
    ASSERT_EQ(QVPathUtil::makeDirectory(dir.file("quorvel_2000-01-01_00-00-00.log")), 0);
    ASSERT_TRUE(writeFile(dir.file("quorvel_2000-01-01_00-00-00.log/inner"), "inner"));
    // Holds the target of the link, so the test can tell whether a clean-up followed the link and
    // removed or changed a file outside the log folder.
    TempDir outside;
    ASSERT_TRUE(writeFile(outside.file("target"), "target"));
    ASSERT_EQ(symlink(outside.file("target").c_str(), dir.file("quorvel_1999-01-01_00-00-00.log").c_str()), 0);
    ASSERT_TRUE(writeFile(dir.file("quorvel.log.bak"), "bak"));

    // A little more than 2 MiB in lines of 1000 bytes.
    const std::string filler(1000 - kStampLength - 14, 'z');
    constexpr int kLines = 2200;
    for (int i = 0; i < kLines; ++i) log->getLogStream() << "rotate-check " << (i % 10) << filler;
    ASSERT_TRUE(log->flush(kFlushMs));

    auto rotated = rotatedFiles();
    // Six regular rotated files exist after the rotation, the five old ones and the new one. The
    // three newest stay, so those of 2001 to 2003 are gone. The folder and the link with matching
    // names are left out by rotatedFiles().
    ASSERT_EQ(rotated.size(), 3u);
    EXPECT_EQ(rotated[0], old[3]);
    EXPECT_EQ(rotated[1], old[4]);
    EXPECT_GT(rotated[2], old[4]);  // the file just rotated, named by today's date
    const int64_t rotatedSize = QVPathUtil::fileSize(dir.file(rotated[2]));
    EXPECT_GT(rotatedSize, 2097151);
    // The rotated file may exceed the limit by the line that crossed it and by the newlines, which
    // aren't counted. Here 2098 lines bring the count to 2098000, and the file has 2098 * 1001 =
    // 2100098 bytes, below the bound of 2100351.
    EXPECT_LT(rotatedSize, 2097151 + 1000 + 2200);
    const auto rotatedLines = withMarker(fileLines(dir.file(rotated[2])), "rotate-check");
    const auto liveLines = withMarker(fileLines(live()), "rotate-check");
    // The two parts add up to all 2200 lines, so none was lost or written twice when the file
    // changed.
    EXPECT_EQ(rotatedLines.size() + liveLines.size(), static_cast<size_t>(kLines));
    EXPECT_EQ(modeOf(live()), 0600u);

    EXPECT_EQ(readFile(dir.file("quorvelDB/alice.db")), "db");
    EXPECT_EQ(readFile(dir.file("quorvel_2000-01-01_00-00-00.log/inner")), "inner");
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("quorvel_1999-01-01_00-00-00.log")));
    EXPECT_EQ(readFile(outside.file("target")), "target");
    EXPECT_EQ(readFile(dir.file("quorvel.log.bak")), "bak");

    // The bundle holds the log files only: rotated ones by age, the live file last.
    const auto files = log->getLogFiles();
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files.back(), LOG_FILE_LAST_NAME);
    const std::string bundle = log->compress2GZfile("log123.gz");
    EXPECT_EQ(bundle, dir.path() + "/log123.gz");
    EXPECT_EQ(runCommand("gzip -t '" + bundle + "'"), 0);
    std::string unpacked;
    ASSERT_EQ(runCommand("zcat '" + bundle + "'", &unpacked), 0);
    std::string expected;
    // Built in the order getLogFiles() returned: for each file a banner with its full path, then
    // its content. The bundle must match this byte for byte.
    for (const auto& name : files) expected += QVFileCompressor::banner(dir.path() + "/" + name) + readFile(dir.file(name));
    // Compared as a bool because EXPECT_EQ would print both texts on a mismatch, and they are over
    // 2 MB long.
    EXPECT_TRUE(unpacked == expected) << "bundle differs from banners + files";
    EXPECT_NE(unpacked.find("\n\n<<<<<<<<<<File: " + live() + " >>>>>>>>>>\n\n"), std::string::npos);
    EXPECT_EQ(unpacked.find("quorvelDB"), std::string::npos);
    EXPECT_EQ(unpacked.find("inner"), std::string::npos);
}

TEST_F(LogTest, LogFilesByAgeWithTheLiveFileLast) {
    log->getLogStream() << "files-check";
    ASSERT_TRUE(log->flush(kFlushMs));
    // Later names first on disk, with older status-change times.
    ASSERT_TRUE(writeFile(dir.file("quorvel_2030-01-01_00-00-00.log"), "old\n"));
    ASSERT_TRUE(writeFile(dir.file("quorvel_2010-01-01_00-00-00.log"), "new\n"));
    // Near misses: no date, a suffix after the extension, a prefix, a seconds field of one digit,
    // a wrong extension, letters in the year. None may appear in the list.
    for (const char* ignored : {"quorvel", "quorvel.log.1", "xquorvel.log", "quorvel_2010-01-01_00-00-0.log",
                                "quorvel_2010-01-01_00-00-00.txt", "quorvel_abcd-01-01_00-00-00.log"})
        ASSERT_TRUE(writeFile(dir.file(ignored), "ignored"));
    ASSERT_EQ(QVPathUtil::makeDirectory(dir.file("quorvelTemp")), 0);

    // Status-change time cannot be set directly: change the 2010 file again until its status
    // change falls in a later second than the 2030 file's. The file system stamps with a coarse
    // clock that can lag the one time() reads, so the stamps themselves are compared.
    const auto secondOf = [&](const char* name) {
        struct stat st {};
        return stat(dir.file(name).c_str(), &st) == 0 ? static_cast<int64_t>(st.st_ctim.tv_sec) : -1;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // chmod updates the status-change time even when the mode stays the same. The loop ends
        // once the 2010 file is at least one full second later, and the deadline above stops it if
        // that does not happen.
        ASSERT_EQ(chmod(dir.file("quorvel_2010-01-01_00-00-00.log").c_str(), 0600), 0);
    } while (secondOf("quorvel_2010-01-01_00-00-00.log") <= secondOf("quorvel_2030-01-01_00-00-00.log"));

    // The 2030 file comes first although its name sorts last: the order follows the status-change
    // time, not the date in the name.
    EXPECT_EQ(log->getLogFiles(), (std::vector<std::string>{"quorvel_2030-01-01_00-00-00.log",
                                                            "quorvel_2010-01-01_00-00-00.log", LOG_FILE_LAST_NAME}));
    EXPECT_TRUE(QVLog::less_fileCreateTime(dir.file("quorvel_2030-01-01_00-00-00.log"), live()));
    EXPECT_FALSE(QVLog::less_fileCreateTime(live(), dir.file("quorvel_2030-01-01_00-00-00.log")));
    // A file must not be less than itself. Sorting with a comparison that breaks this rule is
    // undefined behaviour.
    EXPECT_FALSE(QVLog::less_fileCreateTime(live(), live()));
}

TEST_F(LogTest, UncaughtTaskExceptionBecomesAnErrorLine) {
    // At this level debug and warning lines are dropped, so the report of the exception can't be
    // one of those.
    log->setLogLevel(QVLog::QVLogLevelError);
    {
        auto queue = QVTaskQueue::create(1, "ThrowingQueue");
        std::promise<void> after;
        auto ran = after.get_future();
        queue->addTask([] { throw std::runtime_error("boom-check"); });
        // Shows that the queue survives the exception: if the throw ended its worker, this task
        // would not run and the wait below would time out.
        queue->addTask([&] { after.set_value(); });
        EXPECT_EQ(ran.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
    ASSERT_TRUE(log->flush(kFlushMs));
    auto lines = capture.with("boom-check");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_search(lines[0], kStampForm));
    EXPECT_EQ(lines[0].substr(kStampLength), "QVTaskQueue \"ThrowingQueue\": task threw: boom-check");
}

TEST_F(LogTest, AReceiverMayRemoveItselfOrAnotherFromInsideItsCall) {
    // Receivers are called in set order (by address): one array makes the order known.
    struct Receiver : QVLogCallbackInterface {
        QVLog* log = nullptr;
        QVLogCallbackInterface* removes = nullptr;  // taken out at its first line
        std::atomic<int> lines{0};
        void onLogLine(const std::string& line) override {
            if (line.find("remove-check") == std::string::npos) return;
            ++lines;
            if (removes) {
                log->removeLogCallback(removes);
                // Cleared so that the removal happens once. The field is set before the receiver
                // is registered and from then on touched only by the delivery.
                removes = nullptr;
            }
        }
    } receivers[3];
    for (auto& r : receivers) r.log = log;
    receivers[0].removes = &receivers[2];  // a later one: skipped for this very line
    receivers[1].removes = &receivers[1];  // itself
    for (auto& r : receivers) log->addLogCallback(&r);

    log->getLogStream() << "remove-check 1";
    log->getLogStream() << "remove-check 2";
    ASSERT_TRUE(log->flush(kFlushMs));
    // Still registered, unlike the other two, so it has to be taken out before the array goes out
    // of scope.
    log->removeLogCallback(&receivers[0]);
    // The first receiver stays for both lines, the second gets the line during which it removes
    // itself, and the third is removed before its turn in the first line and gets none.
    EXPECT_EQ(receivers[0].lines.load(), 2);
    EXPECT_EQ(receivers[1].lines.load(), 1);
    EXPECT_EQ(receivers[2].lines.load(), 0);
    EXPECT_EQ(capture.with("remove-check").size(), 2u);
}

TEST_F(LogTest, EveryLineAfterSetLogPathReturnsGoesToTheNewFolder) {
    TempDir next;
    constexpr int kLines = 200;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Even rounds go from `dir` to `next`, odd ones back. A folder that already has a live
        // file is thus used again, and the round number in the tag keeps its older lines out of
        // the counts.
        const std::string from = round % 2 == 0 ? dir.path() : next.path();
        const std::string to = round % 2 == 0 ? next.path() : dir.path();
        const std::string tag = "path-check " + std::to_string(round) + " ";
        // Lines from before the change stay in the old folder, lines from after go to the new one,
        // with no flush in between.
        for (int i = 0; i < kLines; ++i) log->getLogStream() << tag << "before " << i;
        log->setLogPath(to);
        EXPECT_EQ(log->logPath(), to);
        for (int i = 0; i < kLines; ++i) log->getLogStream() << tag << "after " << i;
        ASSERT_TRUE(log->flush(kFlushMs));
        EXPECT_EQ(withMarker(fileLines(from + "/" + LOG_FILE_LAST_NAME), tag + "before ").size(), size_t{kLines});
        EXPECT_EQ(withMarker(fileLines(from + "/" + LOG_FILE_LAST_NAME), tag + "after ").size(), 0u);
        EXPECT_EQ(withMarker(fileLines(to + "/" + LOG_FILE_LAST_NAME), tag + "after ").size(), size_t{kLines});
        EXPECT_EQ(withMarker(fileLines(to + "/" + LOG_FILE_LAST_NAME), tag + "before ").size(), 0u);
    }
    // After round 2 the log points at `next`, which is a local of this test, so it is led back to
    // the fixture's folder.
    usePath(dir.path());
}

TEST_F(LogTest, LinesReachTheDiskWithoutAFlush) {
    // Nobody wakes the file thread for an ordinary line: it finds the lines on its own.
    log->getLogStream() << "tick-check";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls the file itself, since a flush would do the very thing under test. The time limit ends
    // the loop, and the check after it decides the result.
    while (readFile(live()).find("tick-check") == std::string::npos && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
    }
    EXPECT_NE(readFile(live()).find("tick-check"), std::string::npos);
}

TEST_F(LogTest, TheFileThreadSleepsUntilALineComes) {
    log->getLogStream() << "before-sleep";
    ASSERT_TRUE(log->flush());
    // After its last write it looks on its own for a moment, then sleeps until woken.
    ASSERT_TRUE(log->waitForFileThreadSleeping(20000));
    // Once asleep, the file thread is not woken by any tick of its own: a second is far longer
    // than any such tick.
    auto isFileThread = [](pid_t, const std::string& name) { return name == "LogingTaskQueue"; };
    const auto before = threadwakeups::sampleWhenAsleep(isFileThread, std::chrono::seconds(20));
    // With no matching thread the total below would be 0 without anything having been measured, so
    // an empty sample has to fail.
    ASSERT_FALSE(before.empty()) << "the log's file thread did not fall asleep";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto wakeups = threadwakeups::wakeupsBetween(before, threadwakeups::sampleThreads(), isFileThread);
    EXPECT_EQ(threadwakeups::total(wakeups), 0u) << threadwakeups::describe(wakeups);
    // A line wakes it, and reaches the disk without a flush.
    log->getLogStream() << "after-sleep";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (readFile(live()).find("after-sleep") == std::string::npos && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_NE(readFile(live()).find("after-sleep"), std::string::npos);
}

TEST_F(LogTest, TheBundleHoldsTheLinesLoggedBeforeItAndIsEmptyWhenItCannotBeWritten) {
    // No flush: the bundle is built behind the lines handed over before it.
    for (int i = 0; i < 50; ++i) log->getLogStream() << "bundle-check " << i;
    // The last of the 50 lines must be in the bundle although nothing was flushed, so the call
    // itself has to wait for the lines logged before it.
    const std::string bundle = log->compress2GZfile("bundle.gz");
    ASSERT_EQ(bundle, dir.file("bundle.gz"));
    std::string unpacked;
    ASSERT_EQ(runCommand("zcat '" + bundle + "'", &unpacked), 0);
    EXPECT_NE(unpacked.find("bundle-check 49"), std::string::npos);

    // A bundle that cannot be created, and one whose bytes do not reach the disk: no path, and
    // nothing half-written left behind under the bundle's name.
    ASSERT_EQ(QVPathUtil::makeDirectory(dir.file("taken.gz")), 0);
    // A folder already has this name, so the file can't be opened. The empty string is the failure
    // result, and the folder must survive the attempt.
    EXPECT_EQ(log->compress2GZfile("taken.gz"), "");
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("taken.gz")));
    if (std::filesystem::exists("/dev/full")) {
        // /dev/full can be opened but refuses writes with "no space left", which reaches the
        // failure that comes after a successful open.
        ASSERT_EQ(symlink("/dev/full", dir.file("full.gz").c_str()), 0);
        EXPECT_EQ(log->compress2GZfile("full.gz"), "");
        // symlink_status looks at the link and not at its target. Following it would find
        // /dev/full, which exists, and hide whether the bundle's name was removed.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.file("full.gz"))));
    }
}

// A process that logs before any log folder is set (from its current folder, then with a folder
// set): run by the test below as a child in a folder of its own.
TEST(LogBeforeAFolder, NothingIsWrittenIntoTheCurrentFolderAndTheLinesGoToTheFirstFolderSet) {
    // Child branch, taken when the variable is set. It needs a process of its own because in this
    // one other tests may already have given the log a folder. The value "-" means that no folder
    // is ever set.
    if (const char* childFolder = std::getenv("LUMATRINE_LOG_LATER_FOLDER")) {
        QVLog* log = QVLog::getInstance();
        EXPECT_EQ(log->logPath(), "");
        for (int i = 0; i < 5; ++i) log->getLogStream() << "early-line " << i;
        // The flush succeeds with no folder set, so lines waiting for a folder don't hold it up.
        // Likewise the bundle call returns the empty string and doesn't wait.
        ASSERT_TRUE(log->flush(kFlushMs));
        EXPECT_EQ(log->compress2GZfile("early.gz"), "");
        if (std::string(childFolder) != "-") {
            log->setLogPath(childFolder);
            log->getLogStream() << "later-line";
            ASSERT_TRUE(log->flush(kFlushMs));
        }
        // Leaves here so that the child doesn't go on to start children of its own. Failed EXPECTs
        // reach the parent through the exit code.
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    struct Case {
        const char* name;
        bool setsFolder;
    } cases[] = {{"no folder ever set", false}, {"a folder set later", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir current;
        TempDir later;
        // Resolved to the full path of the running program, so it still works after the child has
        // changed its current folder.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=LogBeforeAFolder.*";
        std::string env = "LUMATRINE_LOG_LATER_FOLDER=" + (c.setsFolder ? later.path() : std::string("-"));
        char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
        // This replaces the child's whole environment, so it sees this one variable and nothing
        // inherited.
        char* envp[] = {env.data(), nullptr};
        posix_spawn_file_actions_t actions;
        ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
        // The folder changes in the child before the program starts; this process keeps its own.
        // The call is an extension, as the _np suffix marks.
        ASSERT_EQ(posix_spawn_file_actions_addchdir_np(&actions, current.path().c_str()), 0);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // The message is evaluated only when the check fails, that is when there is an entry to
        // name.
        EXPECT_TRUE(entries(current.path()).empty()) << *entries(current.path()).begin();
        if (c.setsFolder) {
            const auto lines = fileLines(later.file(LOG_FILE_LAST_NAME));
            EXPECT_EQ(withMarker(lines, "early-line ").size(), 5u);
            ASSERT_EQ(withMarker(lines, "later-line").size(), 1u);
            // The later line comes last, so the lines held back were written first and the order
            // of logging was kept.
            EXPECT_NE(lines.back().find("later-line"), std::string::npos);
        }
    }
}

namespace {

// Runs the test `test` of this program in a child process whose only environment variable,
// `variable`, names `folder`; its wait status in `status`. False when it could not be run.
bool runAsChild(const std::string& test, const std::string& variable, const std::string& folder, int* status) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + test;
    std::string env = variable + "=" + folder;
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    // The given variable is the entire environment, so a child started for one test can't pick up
    // the variable of another.
    char* envp[] = {env.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp) != 0) return false;
    // Blocks until the child ends, with no time limit. The caller has to examine `status`, since
    // true says only that the child ran and was waited for.
    return waitpid(pid, status, 0) == pid;
}

}  // namespace

// The lines a process logs just before it exits: written by the child run of the test below.
TEST(LogExit, LinesStillWaitingAtExitAreWritten) {
    // Declared ahead of the branch because child and parent must agree on the count.
    constexpr int kLines = 3000;
    if (const char* childFolder = std::getenv("LUMATRINE_LOG_EXIT_FOLDER")) {
        QVLog* log = QVLog::getInstance();
        log->setLogPath(childFolder);
        for (int i = 0; i < kLines; ++i) log->getLogStream() << "exit-check " << i;
        std::exit(0);  // no flush: the log writes what is still waiting on its own
    }
    TempDir folder;
    int status = 0;
    ASSERT_TRUE(runAsChild("LogExit.LinesStillWaitingAtExitAreWritten", "LUMATRINE_LOG_EXIT_FOLDER", folder.path(),
                           &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto lines = withMarker(fileLines(folder.file(LOG_FILE_LAST_NAME)), "exit-check ");
    ASSERT_EQ(lines.size(), size_t{kLines});
    // With the full count checked above, the last line having number 2999 shows that the end of
    // the queue was written in its place.
    EXPECT_NE(lines.back().find("exit-check " + std::to_string(kLines - 1)), std::string::npos);
}

// A thread's per-thread objects are destroyed at its end, the main thread's when the process
// exits, before the application's exit handlers and static objects; all of these may still log.
// Each late line is written all the same: the child run of the test below logs from an exit handler
// of the main thread, and from the destructor of a per-thread object of another thread, made before
// that thread's first line (so destroyed after the log's own per-thread objects of that thread).
namespace {

constexpr int kLateLines = 3;

// Logs from its destructor. As a thread_local object this runs while its thread is ending, after
// that thread's function has returned.
struct LinesAtThreadEnd {
    ~LinesAtThreadEnd() {
        for (int i = 0; i < kLateLines; ++i) QVLog::getInstance()->getLogStream() << "late-check thread-end " << i;
    }
};

// Registered with atexit, so it runs after the main thread's thread_local objects have been
// destroyed.
void linesAfterMain() {
    for (int i = 0; i < kLateLines; ++i) QVLog::getInstance()->getErrorLogStream() << "late-check after-main " << i;
}

}  // namespace

TEST(LogExit, LinesLoggedAfterTheThreadsOwnObjectsAreGoneAreWritten) {
    if (const char* childFolder = std::getenv("LUMATRINE_LOG_LATE_FOLDER")) {
        QVLog* log = QVLog::getInstance();
        log->setLogPath(childFolder);
        std::thread([log] {
            // Must stay ahead of the log call: thread_local objects are destroyed in reverse order
            // of construction, so logging first would let this destructor run while the log's
            // per-thread objects still exist, and the case would no longer be tested.
            static thread_local LinesAtThreadEnd atEnd;
            log->getLogStream() << "late-check thread-line";
        }).join();
        log->getLogStream() << "late-check main-line";
        // Exit handlers and the destructors of static objects run in reverse order of
        // registration, so static objects completed before this call are still alive while the
        // handler logs.
        std::atexit(&linesAfterMain);
        std::exit(0);
    }
    TempDir folder;
    int status = 0;
    ASSERT_TRUE(runAsChild("LogExit.LinesLoggedAfterTheThreadsOwnObjectsAreGoneAreWritten",
                           "LUMATRINE_LOG_LATE_FOLDER", folder.path(), &status));
    // The signal number has a meaning only when a signal ended the child, hence the inner check. A
    // crash during late logging would show up here.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The order is fixed: join() returns after the thread's thread_local destructors have run, so
    // their three lines come before the main thread's line, and the exit handler's three come
    // last. That makes eight lines.
    std::vector<std::string> expected = {"late-check thread-line"};
    for (int i = 0; i < kLateLines; ++i) expected.push_back("late-check thread-end " + std::to_string(i));
    expected.push_back("late-check main-line");
    for (int i = 0; i < kLateLines; ++i) expected.push_back("late-check after-main " + std::to_string(i));
    std::vector<std::string> written;
    for (const auto& line : withMarker(fileLines(folder.file(LOG_FILE_LAST_NAME)), "late-check "))
        written.push_back(line.substr(kStampLength));
    // Comparing the whole list finds missing, doubled and reordered lines at once. The stamps were
    // cut off above because they differ from run to run.
    EXPECT_EQ(written, expected);
}
