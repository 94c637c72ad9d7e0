/*
 * Checks the chat options record by itself, without a client or server: the values a new one
 * holds, what its setters reach, and how its fields behave when shared. Text and callback options
 * are read as copies through get() or by conversion, and the numeric ones through load(). The log
 * level is the exception, because it lives in the process-wide QVLog instance and one test must
 * put it back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "src/runtime/qvcallback.h"
#include "src/core/qvchatconfigs.h"
#include "src/utils/qvlog.h"

namespace quorvel {
namespace {

TEST(ChatConfigs, ConstructorSetsItsArgumentsAndTheDefaults) {
    QVChatConfigs c("/res", "/work", "org#app", 7);
    EXPECT_EQ(c.resourcePath.get(), "/res");
    EXPECT_EQ(c.workPath.get(), "/work");
    EXPECT_EQ(c.appKey.get(), "org#app");
    EXPECT_EQ(c.deviceId.load(), 7u);
    EXPECT_EQ(c.osType.load(), 2);
    EXPECT_TRUE(c.logPath.empty());
    EXPECT_TRUE(c.downloadPath.empty());
    EXPECT_TRUE(c.sdkVersion.empty());
    EXPECT_TRUE(c.clientResource.empty());
    EXPECT_TRUE(c.dnsURL.empty());
    EXPECT_EQ(c.netCallback.get(), nullptr);

    struct Flag {
        const char* name;
        bool value;
        bool expected;
    };
    // Each option is read into a plain bool while the table is built, so the rows are a snapshot
    // of the new record.
    const Flag flags[] = {
        {"enableConsoleLog", c.enableConsoleLog, false},
        {"isSandboxMode", c.isSandboxMode, false},
        {"isAutoAcceptFriendInvitation", c.isAutoAcceptFriendInvitation, false},
        {"isAutoAcceptGroupInvitation", c.isAutoAcceptGroupInvitation, true},
        {"enableDeliveryAck", c.enableDeliveryAck, false},
        {"isDeleteMessagesWhenExitGroup", c.isDeleteMessagesWhenExitGroup, true},
        {"isChatroomOwnerLeaveAllowed", c.isChatroomOwnerLeaveAllowed, true},
        {"usingHttps", c.usingHttps, true},
        {"isDeleteMessagesWhenExitChatRoom", c.isDeleteMessagesWhenExitChatRoom, true},
        {"sortMessageByServerTime", c.sortMessageByServerTime, true},
        {"usingHttpsOnly", c.usingHttpsOnly, false},
        {"isAutoTransferMessageAttachments", c.isAutoTransferMessageAttachments, true},
        {"isAutoDownloadThumbnail", c.isAutoDownloadThumbnail, true},
    };
    // EXPECT with the name in the message lets one run report each wrong default instead of
    // stopping at the first.
    for (const auto& f : flags) EXPECT_EQ(f.value, f.expected) << f.name;

    QVChatPrivateConfigs* p = c.privateConfigs();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->enableDnsConfig.load());
    EXPECT_EQ(p->chatPort.load(), -1);
    EXPECT_TRUE(p->chatServer.empty());
    EXPECT_TRUE(p->restServer.empty());
    EXPECT_TRUE(p->resolverAddress.empty());
    EXPECT_TRUE(p->chatDomain.empty());
    EXPECT_TRUE(p->groupDomain.empty());
    // The service endpoints start from the deployment's build-time values.
    const QVServiceEndpoints e = p->serviceEndpoints.get();
    // The host follows the macro of the current build, while the port is a literal and must be
    // edited here if its default changes.
    EXPECT_EQ(e.serverListHost, LUMATRINE_SERVER_LIST_HOST);
    EXPECT_EQ(e.tcpResolverPort, 2020);
}

TEST(ChatConfigs, SetLogLevelActsOnTheLogOnly) {
    QVChatConfigs c("", "/work", "org#app", 0);
    // The level belongs to a log shared by the whole test process, so it is saved here and
    // restored at the end. The checks between are EXPECTs, since a failing ASSERT would return
    // before the restore.
    const auto before = QVLog::getInstance()->getLogLevel();
    c.setLogLevel(QVChatConfigs::ERROR_LEVEL);
    EXPECT_EQ(QVLog::getInstance()->getLogLevel(), 2);
    c.setLogLevel(QVChatConfigs::DEBUG_LEVEL);
    EXPECT_EQ(QVLog::getInstance()->getLogLevel(), 0);
    QVLog::getInstance()->setLogLevel(before);
}

TEST(ChatConfigs, NetCallbackAnswersWhileItsHandleLives) {
    QVChatConfigs c("", "/work", "org#app", 0);
    // Held by pointer so that the test can end the handle's life while the callback still exists.
    auto handle = std::make_unique<QVCallbackObserverHandle>();
    int calls = 0;
    auto cb = std::make_shared<QVNetCallback>(*handle, [&] {
        ++calls;
        return 2;
    });
    c.setNetCallback(cb);
    ASSERT_EQ(c.netCallback.get(), cb);
    EXPECT_TRUE(c.netCallback.get()->isValid());
    EXPECT_EQ(c.netCallback.get()->getNetState(), 2);
    handle.reset();
    EXPECT_FALSE(cb->isValid());
    // With the handle gone the callback answers -1 without running the lambda, so the count stays
    // at the one call made above.
    EXPECT_EQ(cb->getNetState(), -1);
    EXPECT_EQ(calls, 1);
    c.setNetCallback(nullptr);
    EXPECT_EQ(c.netCallback.get(), nullptr);
}

// A text option rewritten by one thread while others read it: every reader
// gets one whole value, never a mix or a freed buffer.
TEST(ChatConfigs, TextOptionsChangeWhileOtherThreadsReadThem) {
    QVChatConfigs c("", "/work", "org#app", 0);
    // The two values differ in length as well as in content, so a torn read matches neither.
    const std::string a(200, 'a');
    const std::string b(300, 'b');
    // Set before the threads start, so a and b are the only values the reader may see. The key is
    // not preset to one of the written values, which is why the reader also accepts "org#app".
    c.privateConfigs()->chatServer = a;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            c.privateConfigs()->chatServer = (i % 2) ? a : b;
            c.appKey = (i % 2) ? "org#a" : "org#bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
        }
        stop = true;
    });
    std::thread reader([&] {
        while (!stop) {
            // One copy serves both comparisons. Comparing the live option twice could meet b in
            // the first test and a in the second, and count a failure that never happened.
            const std::string s = c.privateConfigs()->chatServer;
            if (s != a && s != b) ++bad;
            const std::string k = c.appKey;
            if (k != "org#a" && k != "org#bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb" && k != "org#app") ++bad;
        }
    });
    writer.join();
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace quorvel
