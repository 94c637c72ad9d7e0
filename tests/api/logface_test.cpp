#include "api/Call/QVLog.h"
#include "engine/base/rtclog.h"
#include "media/session/qvmedialog.h"
#include "src/utils/qvlog.h"
#include "tests/api/api_test_util.h"
#include "tests/api/client_fixture.h"
#include "tests/support/test_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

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

// With no hook of the application, the lines of the media engine and of the media layer (one
// with no logger delegate) go where the core's lines go, never to stderr while console logging is
// off.
class LayerLogTest : public clienttest::ClientFixture {};

TEST_F(LayerLogTest, EngineAndMediaLinesGoToTheCoreLogAndNotToStderr) {
    startedClient();
    auto* log = quorvel::QVLog::getInstance();
    ASSERT_FALSE(log->isConsoleLogEnabled());
    const auto level = log->getLogLevel();
    log->setLogLevel(quorvel::QVLog::QVLogLevelDebug);
    quorvel::engine::ScopedLogSettings keepEngineSettings;
    rtc_set_log_func(nullptr);
    quorvel::engine::setMinDebugLogLevel(0);
    LineCapture capture;
    log->addLogCallback(&capture);

    quorvel::test::TempDir folder;
    const std::string errors = folder.file("stderr");
    std::fflush(stderr);
    const int saved = ::dup(2);
    ASSERT_GE(saved, 0);
    const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, 2);
    ::close(file);
    quorvel::engine::logEx(1, "<rtc>[I] layer-route engine line");
    {
        QVMediaLog media;
        media.onLogMessage("<csdk>[W] layer-route media line\n");
    }
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);

    // Every line handed over so far, these two among them, has reached the receivers (other
    // lines of the client may be counted first, so a count of two is no sign of these).
    const bool delivered = log->flush();
    log->removeLogCallback(&capture);
    log->setLogLevel(level);
    EXPECT_TRUE(delivered);
    EXPECT_EQ(quorvel::test::readFile(errors), "");
    std::lock_guard<std::mutex> lock(capture.mutex);
    int routed = 0;
    for (const auto& line : capture.lines) {
        if (line.find("layer-route") != std::string::npos) ++routed;
    }
    EXPECT_EQ(routed, 2);
}
