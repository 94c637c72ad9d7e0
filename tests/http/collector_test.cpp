/*
 * Checks the timing lines that operations write to the log, and the line for a failed HTTP
 * transport. A capture object registers with the process-wide logger, strips the time stamps and
 * hands back the lines by prefix. The tests first pin down the time text alone, then the exact
 * line of each collector call, then which lines remain at higher log levels. The last two run real
 * HTTP requests and look at what these log on their own. Since log level and callbacks are shared
 * by the whole process, each capture must end before the next one starts.
 */
#include "src/runtime/qvcollector.h"

#include "src/http/qvhttprequest.h"
#include "src/utils/qvlog.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <limits>
#include <mutex>

using namespace quorvel;
using quorvel::test::HttpTestServer;
using quorvel::test::TempDir;

namespace {

// Collects the log's lines without their time stamps.
class LogCapture : public QVLogCallbackInterface {
public:
    // The previous level is read in the initialiser list, before the body changes it, so the
    // destructor can restore it for the tests that follow.
    explicit LogCapture(QVLog::QVLogLevel level) : mPrevious(QVLog::getInstance()->getLogLevel()) {
        QVLog::getInstance()->setLogLevel(level);
        QVLog::getInstance()->addLogCallback(this);
    }
    ~LogCapture() override {
        // Unregisters before the members are destroyed, so the logger does not call into a dying
        // object.
        QVLog::getInstance()->removeLogCallback(this);
        QVLog::getInstance()->setLogLevel(mPrevious);
    }
    void onLogLine(const std::string& line) override {
        std::lock_guard<std::mutex> guard(mMutex);
        // Cuts at the first "]: ", which is three characters long, so a later one inside the
        // message is kept. A line without it is stored whole.
        const size_t stampEnd = line.find("]: ");
        mLines.push_back(stampEnd == std::string::npos ? line : line.substr(stampEnd + 3));
    }
    // Every line written so far.
    std::vector<std::string> lines() {
        // The flush must come before the lock: onLogLine needs the same mutex to store the lines
        // that are being flushed. A failed flush marks the test as failed but still returns what
        // has arrived.
        EXPECT_TRUE(QVLog::getInstance()->flush());
        std::lock_guard<std::mutex> guard(mMutex);
        return mLines;
    }
    std::vector<std::string> linesStartingWith(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            // Searching backwards from position 0 can only match at the start of the line, which
            // makes this a prefix test.
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        }
        return out;
    }

private:
    QVLog::QVLogLevel mPrevious;
    std::mutex mMutex;
    std::vector<std::string> mLines;
};

// Builds a tag from a start and an end in microseconds. A negative duration puts the end before
// the start, as a clock set back would.
QVTimeTag tagOf(int64_t durationMicros, int64_t start = 1700000000000000LL) { return {start, start + durationMicros}; }

constexpr int64_t kSecond = 1000 * 1000;
constexpr int64_t kMinute = 60 * kSecond;

}  // namespace

TEST(Collector, TimeTextIsMinutesSecondsMillisecondsPaddedWithSpaces) {
    // The fields are padded to widths 2, 2 and 3. For 61.5 s that gives 1 minute, 1 second and 500
    // ms. Only the minutes are capped: 62 min 3 s 4 ms becomes 59, 3 and 4. Thirty days are
    // 2,592,000,000 ms, more than a signed 32-bit integer holds, so the calculation has to be done
    // in 64 bits.
    const std::pair<int64_t, std::string> cases[] = {
        {0, " 0: 0:  0"},
        {999, " 0: 0:  0"},                                          // below a millisecond
        {61 * kSecond + 500 * 1000, " 1: 1:500"},                    // 61.5 s
        {59 * kMinute + 59 * kSecond + 999 * 1000, "59:59:999"},     // just under an hour
        {60 * kMinute, "59: 0:  0"},                                 // the minutes stop at 59
        {62 * kMinute + 3 * kSecond + 4 * 1000, "59: 3:  4"},        // seconds stay the true ones
        {10 * kMinute + 7 * kSecond + 89 * 1000, "10: 7: 89"},
        {30LL * 24 * 60 * kMinute, "59: 0:  0"},                     // 30 days: no wrap-around
    };
    for (const auto& [duration, text] : cases) EXPECT_EQ(tagOf(duration).timeStr(), text) << duration;

    // A clock set back gives a bounded line of the same shape.
    EXPECT_EQ(tagOf(-(kSecond + 500 * 1000)).timeStr(), " 0:-1:-500");
    // The cap works in both directions: minus 120 minutes stops at -59. Each field carries its own
    // sign, as in the -1.5 s case above, which gives -1 and -500.
    EXPECT_EQ(tagOf(-2 * 60 * kMinute).timeStr(), "-59: 0:  0");
    // The start is the largest and the end the smallest 64-bit value, so their plain difference
    // does not fit the type. The text must still be bounded: the longest possible one,
    // "-59:-59:-999", has 12 characters.
    const QVTimeTag absurd{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
    EXPECT_LE(absurd.timeStr().size(), 12u);
}

TEST(Collector, EveryOperationWritesItsLine) {
    LogCapture capture(QVLog::QVLogLevelDebug);
    const QVTimeTag tag = tagOf(61 * kSecond + 500 * 1000);
    // Pairs each call with its full expected line. In the login and token lines the space after
    // the bracket is the padding of the time text itself, whereas the others have a space of their
    // own before it and so show two. The upload size of 4294967296 is 2 to the power of 32, which
    // shows that sizes are not cut to 32 bits.
    struct Case {
        std::function<void()> call;
        std::string line;
    } cases[] = {
        {[&] { QVCollector::collectLoginTime(tag); }, "[chat login time] 1: 1:500"},
        {[&] { QVCollector::collectIMLoginTime(tag); }, "[im login time] 1: 1:500"},
        {[&] { QVCollector::collectRetrieveTokenTime(tag); }, "[retrieve token time] 1: 1:500"},
        {[&] { QVCollector::collectRetrieveContactsFromServerTime(tag, 12); },
         "[retrieve contacts from server time] time spent on loading contacts size :12 with time spent :  1: 1:500"},
        {[&] { QVCollector::collectRetrieveGroupsFromServerTime(tag, 3); },
         "[retrieve groups from server time] time spent on loading groups size :3 with time spent :  1: 1:500"},
        {[&] { QVCollector::collectLoadingAllConversations(tag, 4, 250); },
         "[load all conversations time] time spent on loading all conversations : conversation size 4 messages count "
         ": 250 with time spent :  1: 1:500"},
        {[&] { QVCollector::collectLoadAllLocalGroups(tag, 7); },
         "[load all local groups] load all local group with size : 7 with time spent :  1: 1:500"},
        {[&] { QVCollector::collectLoadAllLocalChatRooms(tag, 2); },
         "[load all local chat rooms] load all local chat rooms with size : 2 timeSpent :  1: 1:500"},
        {[&] { QVCollector::collectRetrieveRoster(tag, 9); },
         "[retrieve roster] retrieve roster with size : 9 timeSpent :  1: 1:500"},
        {[&] { QVCollector::collectDownloadFileTime(tag, 2048, "http://host/f.jpg"); },
         "[download file time] download file : http://host/f.jpg size : 2048 time spent :  1: 1:500"},
        {[&] { QVCollector::collectUploadFileTime(tag, 4096L * 1024 * 1024, "/work/a.jpg"); },
         "[upload file time] upload file : /work/a.jpg size : 4294967296 time spent :  1: 1:500"},
        {[&] { QVCollector::collectRetrieveGroupFromServer(tag, "g-1"); },
         "[sync groups time] retrieve group details from server with group id : g-1 timeSpent :  1: 1:500"},
    };
    for (const auto& c : cases) c.call();
    std::vector<std::string> lines = capture.linesStartingWith("[");
    // Must stop the test on a mismatch, because the loop below uses the index of a line to read
    // the table. The lines are expected in the order of the calls.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].line);
}

TEST(Collector, AboveDebugOnlyTheLoginLinesAppear) {
    for (auto level : {QVLog::QVLogLevelWarning, QVLog::QVLogLevelError}) {
        // Created inside the loop, so each level starts with no lines and the old level is
        // restored before the next round.
        LogCapture capture(level);
        const QVTimeTag tag = tagOf(kSecond);
        QVCollector::collectLoginTime(tag);
        QVCollector::collectRetrieveTokenTime(tag);
        QVCollector::collectIMLoginTime(tag);
        QVCollector::collectRetrieveContactsFromServerTime(tag, 1);
        QVCollector::collectLoadingAllConversations(tag, 1, 1);
        QVCollector::collectLoadAllLocalGroups(tag, 1);
        QVCollector::collectDownloadFileTime(tag, 1, "u");
        QVCollector::collectUploadFileTime(tag, 1, "p");
        QVCollector::collectRetrieveGroupFromServer(tag, "g");
        // Two of the nine calls are left, in call order, with the token line between them
        // suppressed. One second reads as " 0: 1:  0".
        const std::vector<std::string> expected = {"[chat login time] 0: 1:  0", "[im login time] 0: 1:  0"};
        EXPECT_EQ(capture.linesStartingWith("["), expected) << level;
    }
}

TEST(Collector, FileTransfersReportWhateverTheResult) {
    HttpTestServer server;
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.server().Post("/upload", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    ASSERT_TRUE(server.start());
    TempDir dir;
    LogCapture capture(QVLog::QVLogLevelDebug);

    // A failed download into a path with no file reports size 0; with an older file, its size.
    QVHttpRequest none(server.url("/missing"), QVVector<std::string>(), dir.file("none.bin"), 300);
    EXPECT_EQ(none.download(), 404);
    ASSERT_TRUE(quorvel::test::writeFile(dir.file("old.bin"), "old content"));
    QVHttpRequest old(server.url("/missing"), QVVector<std::string>(), dir.file("old.bin"), 300);
    EXPECT_EQ(old.download(), 404);

    ASSERT_TRUE(quorvel::test::writeFile(dir.file("up.jpg"), "12345"));
    QVHttpRequest up(server.url("/upload"), QVVector<std::string>(), dir.file("up.jpg"), 300);
    std::string response;
    EXPECT_EQ(up.upload(response), 200);

    const auto downloads = capture.linesStartingWith("[download file time]");
    ASSERT_EQ(downloads.size(), 2u);
    // Only the start of the line is compared, since the time spent differs from run to run.
    EXPECT_EQ(downloads[0].rfind("[download file time] download file : " + server.url("/missing") + " size : 0 time spent : ", 0), 0u)
        << downloads[0];
    EXPECT_EQ(downloads[1].rfind("[download file time] download file : " + server.url("/missing") + " size : 11 time spent : ", 0), 0u)
        << downloads[1];
    const auto uploads = capture.linesStartingWith("[upload file time]");
    ASSERT_EQ(uploads.size(), 1u);
    // An upload is logged with its local path, where a download is logged with its URL. The size
    // is the 5 bytes of the file, not that of the multipart body.
    EXPECT_EQ(uploads[0].rfind("[upload file time] upload file : " + dir.file("up.jpg") + " size : 5 time spent : ", 0), 0u)
        << uploads[0];
}

TEST(HttpFailureLog, TransportFailureIsLoggedAtEveryLevel) {
    LogCapture capture(QVLog::QVLogLevelError);
    // Supplies a port on which nothing listens, so the connection fails before any HTTP status
    // exists and perform returns a negative code instead.
    quorvel::test::ClosedPort closed;
    QVHttpRequest request("http://127.0.0.1:" + std::to_string(closed.port()) + "/", QVVector<std::string>(),
                          QVMap<std::string, QVAttributeValue>(), 20);
    std::string response;
    EXPECT_EQ(request.perform(response), -3);
    const auto lines = capture.linesStartingWith("Http failed: ");
    ASSERT_EQ(lines.size(), 1u);
    // Exactly one line is written, and it repeats the text the request offers through
    // getErrorDesc, so log and caller see the same reason.
    EXPECT_EQ(lines[0], "Http failed: " + request.getErrorDesc());
}
