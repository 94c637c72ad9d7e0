// The media log sink: line format in the file, file names and modes, routing to the delegate or
// the console, and writers racing the file's opening and closing.
#include "media/session/qvmedialog.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        const size_t nl = text.find('\n', from);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(from) + "<no line feed>");
            break;
        }
        lines.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return lines;
}

std::vector<fs::path> logFiles(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().rfind("QMediaLog-", 0) == 0) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A fixed local time zone and wall clock, and a fresh folder.
class MediaLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        if (tz) savedTz_ = tz;
        hadTz_ = tz != nullptr;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        dir = fs::temp_directory_path() /
              ("medialog-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        // 2026-03-04 05:06:07.089 UTC
        fixed = std::chrono::system_clock::time_point(std::chrono::milliseconds(1772600767089LL));
    }
    void TearDown() override {
        fs::remove_all(dir);
        if (hadTz_) {
            ::setenv("TZ", savedTz_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    void useFixedClock(QVMediaLog& log) {
        log.setWallClockForTesting([this] { return fixed; });
    }

    fs::path dir;
    std::chrono::system_clock::time_point fixed;

private:
    std::string savedTz_;
    bool hadTz_ = false;
};

class Collector : public QVMediaLoggerDelegate {
public:
    void onLogMessage(const std::string& line) override {
        lines.push_back(line);
        if (echo && line.find("again") == std::string::npos) echo->onLogMessage(line + " again");
    }
    std::vector<std::string> lines;
    QVMediaLog* echo = nullptr;  // logs once more from inside the call
};

// Each line: local time to the millisecond, the writer's kernel thread number, the text with
// its own final line feed taken off and CR, LF and other controls escaped, one line feed.
TEST_F(MediaLogTest, FileLineFormat) {
    QVMediaLog log;
    useFixedClock(log);
    auto quiet = std::make_shared<Collector>();
    log.setLoggerDelegate(quiet);
    ASSERT_TRUE(log.setLogToFileEnabled(true, dir.string()));
    const fs::path path = log.logFilePath();
    EXPECT_EQ(path, dir / "QMediaLog-2026-03-04-050607.txt");
    const size_t opening = splitLines(readAll(path)).size();  // the file's own "cfilename" lines

    struct Row {
        std::string in;
        std::string out;
    } rows[] = {
        {"<csdk>[I] join +++", "<csdk>[I] join +++"},
        {"<xsig>[I] ends with its own line feed\n", "<xsig>[I] ends with its own line feed"},
        {"<xsig>[I] and CR LF\r\n", "<xsig>[I] and CR LF"},
        {"", ""},
        {"two\nlines", "two\\nlines"},
        {"forged\r\n2026-01-01 00:00:00.000 [1] <csdk>[E] fake", "forged\\r\\n2026-01-01 00:00:00.000 [1] <csdk>[E] fake"},
        {"tab\tstays, bell\a and escape\x1b do not", "tab\tstays, bell\\x07 and escape\\x1b do not"},
        {"only the last line feed\n\n", "only the last line feed\\n"},
    };
    unsigned writer = 0;
    std::thread t([&] {
        writer = static_cast<unsigned>(::syscall(SYS_gettid));
        for (const auto& row : rows) log.onLogMessage(row.in);
    });
    t.join();
    const auto lines = splitLines(readAll(path));
    ASSERT_EQ(lines.size(), opening + std::size(rows));
    const std::string prefix = "2026-03-04 05:06:07.089 [" + std::to_string(writer) + "] ";
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(lines[opening + i], prefix + rows[i].out) << "row " << i;
    }
    // The delegate gets the text as it came.
    ASSERT_GE(quiet->lines.size(), std::size(rows));
    EXPECT_EQ(quiet->lines.back(), rows[std::size(rows) - 1].in);
}

// Names to the second never open an existing name: a file there keeps its content, a link there
// is not followed; the next free suffix is taken. The folder is made 0700 (parents too), each
// file 0600 whatever the umask; a closed file gets nothing more.
TEST_F(MediaLogTest, FileNamesNeverReuseAndModesAreTight) {
    const fs::path folder = dir / "work" / "Log";
    QVMediaLog log;
    useFixedClock(log);
    log.setLoggerDelegate(std::make_shared<Collector>());
    const mode_t oldMask = ::umask(0);

    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    const std::string stem = (folder / "QMediaLog-2026-03-04-050607").string();
    { std::ofstream(stem + ".txt") << "an older log\n"; }
    const fs::path elsewhere = dir / "elsewhere.txt";
    { std::ofstream(elsewhere) << "not a log\n"; }
    fs::create_symlink(elsewhere, stem + "-1.txt");

    std::vector<std::string> opened;
    for (const char* text : {"first session", "second session"}) {
        ASSERT_TRUE(log.setLogToFileEnabled(true, folder.string()));
        ASSERT_TRUE(log.setLogToFileEnabled(true, folder.string()));  // on while on: the same file
        opened.push_back(log.logFilePath());
        log.onLogMessage(text);
        ASSERT_TRUE(log.setLogToFileEnabled(false, ""));
        log.onLogMessage(std::string("after closing ") + text);
    }
    ::umask(oldMask);

    EXPECT_EQ(opened, (std::vector<std::string>{stem + "-2.txt", stem + "-3.txt"}));
    EXPECT_EQ(readAll(stem + ".txt"), "an older log\n");
    EXPECT_EQ(readAll(elsewhere), "not a log\n");
    for (size_t i = 0; i < opened.size(); ++i) {
        const std::string content = readAll(opened[i]);
        EXPECT_NE(content.find(i == 0 ? "first session" : "second session"), std::string::npos);
        EXPECT_EQ(content.find(i == 0 ? "second session" : "first session"), std::string::npos);
        EXPECT_EQ(content.find("after closing"), std::string::npos);
        struct stat st {};
        ASSERT_EQ(::stat(opened[i].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }

    // A folder that does not exist yet is made, parents included, 0700 (umask 0 again).
    const fs::path fresh = dir / "new" / "deeper" / "Log";
    const mode_t mask2 = ::umask(0);
    ASSERT_TRUE(log.setLogToFileEnabled(true, fresh.string()));
    ::umask(mask2);
    for (const fs::path& p : {dir / "new", dir / "new" / "deeper", fresh}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    }
    EXPECT_FALSE(QVMediaLog().setLogToFileEnabled(true, "")) << "no folder, no file";
}

// Without a delegate lines go to the console (escaped); with one, only to it; a delegate that is
// gone sends them to the console again. The delegate may log from inside its call.
TEST_F(MediaLogTest, DelegateOrConsole) {
    QVMediaLog log;
    testing::internal::CaptureStderr();
    log.onLogMessage("<csdk>[I] to the console\r\nforged");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "<csdk>[I] to the console\\r\\nforged\n");

    auto collector = std::make_shared<Collector>();
    collector->echo = &log;
    log.setLoggerDelegate(collector);
    ASSERT_TRUE(log.setLogToFileEnabled(true, dir.string()));
    testing::internal::CaptureStderr();
    log.onLogMessage("<csdk>[I] to the delegate");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_GE(collector->lines.size(), 2u);
    EXPECT_EQ(collector->lines[collector->lines.size() - 2], "<csdk>[I] to the delegate");
    EXPECT_EQ(collector->lines.back(), "<csdk>[I] to the delegate again");
    const std::string file = readAll(log.logFilePath());
    const size_t first = file.find("] <csdk>[I] to the delegate\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(file.find("] <csdk>[I] to the delegate again\n", first), std::string::npos);
    EXPECT_EQ(log.loggerDelegate(), collector);

    collector.reset();
    testing::internal::CaptureStderr();
    log.onLogMessage("<csdk>[I] delegate gone");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "<csdk>[I] delegate gone\n");
    EXPECT_EQ(log.loggerDelegate(), nullptr);
}

// Writers on several threads while the file is switched on and off: every line in every file is
// whole, and no writer touches a file being closed (a fault the address sanitizer reports).
TEST_F(MediaLogTest, WritersRaceOpeningAndClosing) {
    QVMediaLog log;
    auto quiet = std::make_shared<QVMediaLoggerDelegate>();
    log.setLoggerDelegate(quiet);
    constexpr int kWriters = 4;
    constexpr int kLinesEach = 1500;
    std::atomic<int> finished{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kLinesEach; ++i) log.onLogMessage("<rtc>[I] writer " + std::to_string(w) + " line " + std::to_string(i));
            ++finished;
        });
    }
    go = true;
    int toggles = 0;
    while (finished.load() < kWriters && toggles < 400) {
        log.setLogToFileEnabled(toggles % 2 == 0, dir.string());
        ++toggles;
    }
    for (auto& t : writers) t.join();
    log.setLogToFileEnabled(false, "");

    const std::regex whole(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] <(rtc>\[I\] writer \d line \d+|csdk>\[I\] (cfilename=.*|logFile=0x[0-9a-f]+)))");
    size_t writerLines = 0;
    const auto files = logFiles(dir);
    EXPECT_GE(files.size(), 1u);
    for (const auto& f : files) {
        for (const auto& line : splitLines(readAll(f))) {
            EXPECT_TRUE(std::regex_match(line, whole)) << f << ": " << line;
            if (line.find("writer") != std::string::npos) ++writerLines;
        }
    }
    EXPECT_LE(writerLines, static_cast<size_t>(kWriters * kLinesEach));
}

}  // namespace
