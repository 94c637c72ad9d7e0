#include "api/Call/QVLog.h"
#include "src/utils/qvlog.h"
#include "tests/api/api_test_util.h"

#include <gtest/gtest.h>

namespace {

class LineCapture : public quorvel::QVLogCallbackInterface {
public:
    void onLogLine(const std::string& line) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        }
        count.add();
    }
    std::mutex mutex;
    std::vector<std::string> lines;
    apitest::Counter count;
};

}  // namespace

TEST(QVLogFace, WritesThroughTheCoreLog) {
    auto* log = quorvel::QVLog::getInstance();
    const auto level = log->getLogLevel();
    LineCapture capture;
    log->addLogCallback(&capture);
    log->setLogLevel(quorvel::QVLog::QVLogLevelWarning);
    QVLog::log("");                      // nothing
    QVLog::debugLog("hidden at warning");  // nothing above debug
    QVLog::log("face line one");
    log->setLogLevel(quorvel::QVLog::QVLogLevelDebug);
    QVLog::debugLog("face line two");
    ASSERT_TRUE(capture.count.waitFor(2));
    log->removeLogCallback(&capture);
    log->setLogLevel(level);
    std::lock_guard<std::mutex> lock(capture.mutex);
    ASSERT_EQ(capture.lines.size(), 2u);
    EXPECT_NE(capture.lines[0].find("face line one"), std::string::npos) << capture.lines[0];
    EXPECT_NE(capture.lines[1].find("face line two"), std::string::npos) << capture.lines[1];
}
