/*
 * Checks which registered handlers a logged line reaches, what hears() answers before a line is
 * built, and how registering, replacing and removing a handler change both. The tests pass the
 * sink pointers to handlers that live on the test's own stack, log through the sink, and then read
 * back what each handler stored. A helper logs one line for each pairing of two areas with three
 * levels, so a filter can be judged by which of the six lines arrive.
 */
#include "protocol/logsink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::protocol {
namespace {

// Level and area are held as plain int, so expected lines can be written as numbers: {1, 2, "1/2"}
// is a warning of the connection area. The defaulted comparison is what lets EXPECT_EQ compare
// whole vectors of lines.
struct Line {
    int level;
    int area;
    std::string text;
    bool operator==(const Line&) const = default;
};

class RecordingHandler : public LogHandler {
public:
    explicit RecordingHandler(std::vector<std::string>* order = nullptr, std::string name = {})
        : order_(order), name_(std::move(name)) {}
    void handleLog(LogLevel level, LogArea area, const std::string& message) override {
        lines.push_back({level, area, message});
        // Several handlers may share one order vector, which then shows the sequence of calls
        // across them; with a null pointer only the handler's own lines are kept.
        if (order_) order_->push_back(name_);
    }
    std::vector<Line> lines;

private:
    std::vector<std::string>* order_;
    std::string name_;
};

// The area loop is the outer one, so expected lists run through the levels of one area before the
// next. The text repeats both numbers, as in "2/1" for an error of the session area.
void logEveryCombination(const LogSink& sink) {
    for (LogArea area : {LogAreaSession, LogAreaConnection}) {
        for (LogLevel level : {LogLevelDebug, LogLevelWarning, LogLevelError}) {
            sink.log(level, area, std::to_string(level) + "/" + std::to_string(area));
        }
    }
}

TEST(LogSinkTest, FiltersByMinimumLevelAndAreaMask) {
    LogSink sink;
    RecordingHandler tcpWarnings;
    RecordingHandler everything;
    sink.registerLogHandler(LogLevelWarning, LogAreaConnection, &tcpWarnings);
    sink.registerLogHandler(LogLevelDebug, 0xffffff, &everything);
    logEveryCombination(sink);

    EXPECT_EQ(tcpWarnings.lines, (std::vector<Line>{{1, 2, "1/2"}, {2, 2, "2/2"}}));
    EXPECT_EQ(everything.lines.size(), 6u);
}

TEST(LogSinkTest, HearsTellsWhetherAnyHandlerWouldTakeTheLine) {
    LogSink sink;
    EXPECT_FALSE(sink.hears(LogLevelError, LogAreaSession));
    RecordingHandler tcpWarnings;
    sink.registerLogHandler(LogLevelWarning, LogAreaConnection, &tcpWarnings);
    EXPECT_TRUE(sink.hears(LogLevelWarning, LogAreaConnection));
    EXPECT_FALSE(sink.hears(LogLevelDebug, LogAreaConnection));
    EXPECT_FALSE(sink.hears(LogLevelError, LogAreaSession));
    sink.removeLogHandler(&tcpWarnings);
    EXPECT_FALSE(sink.hears(LogLevelError, LogAreaConnection));
}

// A handler whose own log drops debug lines now (its level is higher) makes hears() say no, so
// that a costly line (a frame dump) is not built; its level may change at run time.
TEST(LogSinkTest, HearsAsksTheHandlerWhetherItWritesTheLevelNow) {
    class LeveledHandler : public RecordingHandler {
    public:
        bool writesLevel(LogLevel level) const override { return level >= minimum; }
        LogLevel minimum = LogLevelWarning;
    };
    LogSink sink;
    LeveledHandler handler;
    sink.registerLogHandler(LogLevelDebug, 0xffffff, &handler);
    // The registration admits debug lines, but the handler's own minimum is a warning, so both
    // have to agree before hears() says yes.
    EXPECT_FALSE(sink.hears(LogLevelDebug, LogAreaSession));
    EXPECT_TRUE(sink.hears(LogLevelWarning, LogAreaSession));
    handler.minimum = LogLevelDebug;
    EXPECT_TRUE(sink.hears(LogLevelDebug, LogAreaSession));
    // A second handler that writes debug lines is enough.
    handler.minimum = LogLevelError;
    RecordingHandler plain;
    sink.registerLogHandler(LogLevelDebug, LogAreaSession, &plain);
    EXPECT_TRUE(sink.hears(LogLevelDebug, LogAreaSession));
    // The first handler now takes errors only, and the second is registered for the session area
    // only, so nobody is left for a debug line of the connection area.
    EXPECT_FALSE(sink.hears(LogLevelDebug, LogAreaConnection));
}

TEST(LogSinkTest, RegisteringAgainReplacesTheFilterAndRemoveStopsLines) {
    LogSink sink;
    RecordingHandler handler;
    sink.registerLogHandler(LogLevelDebug, 0xffffff, &handler);
    // The same pointer with a new filter must replace the old one, not add to it: if the first
    // filter survived, more than the single line "2/1" would arrive.
    sink.registerLogHandler(LogLevelError, LogAreaSession, &handler);
    logEveryCombination(sink);
    EXPECT_EQ(handler.lines, (std::vector<Line>{{2, 1, "2/1"}}));

    sink.removeLogHandler(&handler);
    sink.log(LogLevelError, LogAreaSession, "gone");
    EXPECT_EQ(handler.lines.size(), 1u);

    sink.registerLogHandler(LogLevelDebug, 0xffffff, nullptr);  // ignored
    sink.log(LogLevelError, LogAreaSession, "no crash");
}

// Elements of an array have rising addresses, and the higher one is registered first. Calls in
// registration order would therefore give "high", "low" and fail the test.
TEST(LogSinkTest, HandlersAreCalledInAddressOrder) {
    std::vector<std::string> order;
    RecordingHandler handlers[2] = {RecordingHandler(&order, "low"), RecordingHandler(&order, "high")};
    LogSink sink;
    sink.registerLogHandler(LogLevelDebug, 0xffffff, &handlers[1]);
    sink.registerLogHandler(LogLevelDebug, 0xffffff, &handlers[0]);
    sink.log(LogLevelDebug, LogAreaSession, "x");
    EXPECT_EQ(order, (std::vector<std::string>{"low", "high"}));
}

}  // namespace
}  // namespace quorvel::protocol
