// The public conversation over a core conversation of a real per-user database: the error
// matrix, what reaches the core, the lists, and the rows the operations leave behind.

#include "api/ChatManager/QVConversation.h"
#include "api/ChatManager/QVConversationSeam.h"
#include "api/ChatManager/QVMessageBody.h"
#include "platform/dispatch.h"
#include "src/message/qvconversation.h"
#include "src/message/qvimagemessagebody.h"
#include "tests/chat/chat_test_util.h"
#include "tests/platform/wait_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

namespace {

using quorvel::test::ChatEnv;
using platformtest::Counter;

class ConversationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(env_.open());
        loggedIn_ = true;
        qvsdk::QVConversationSeam::setLoginCheck([this] { return loggedIn_.load(); });
        core_ = env_.chat->conversationWithType("bob", quorvel::QVConversation::CONVERSATION_TYPE_CHAT, true);
        ASSERT_TRUE(core_);
        conversation_ = qvsdk::QVConversationSeam::make(core_);
    }
    void TearDown() override { qvsdk::QVConversationSeam::setLoginCheck(nullptr); }

    std::shared_ptr<QVMessage> received(const std::string& id, int64_t time, std::shared_ptr<QVMessageBody> body = nullptr) {
        auto message = QVMessage::initWithConversationID(
            "bob", "bob", "alice", body ? body : QVTextMessageBody::initWithText("text " + id), std::nullopt);
        message->setMessageId(id);
        message->setDirection(DIRECTION_RECEIVE);
        message->setIsRead(false);
        message->setTimestamp(time);
        message->setLocalTime(time);
        return message;
    }
    std::string cli(const std::string& sql) {
        env_.drainConversations();
        return env_.cli(sql);
    }
    // Runs an asynchronous list and waits for its completion; checks it came once, on the main queue.
    QVConversation::MessageList await(const std::function<void(QVConversation::ListCompletion)>& start,
                                      std::shared_ptr<QVError>* error = nullptr) {
        Counter calls;
        std::atomic<bool> onMain{true};
        QVConversation::MessageList result;
        std::shared_ptr<QVError> failure;
        start([&](QVConversation::MessageList list, std::shared_ptr<QVError> e) {
            onMain = onMain && quorvel::platform::DispatchQueue::main()->isCurrent();
            result = std::move(list);
            failure = std::move(e);
            calls.add();
        });
        EXPECT_TRUE(calls.waitFor(1));
        // A marker posted after the completion runs after it: a second completion would show.
        Counter marker;
        quorvel::platform::DispatchQueue::main()->async([&] { marker.add(); });
        EXPECT_TRUE(marker.waitFor(1));
        EXPECT_EQ(calls.count(), 1);
        EXPECT_TRUE(onMain.load());
        if (error) *error = failure;
        return result;
    }
    static std::vector<std::string> ids(const QVConversation::MessageList& list) {
        std::vector<std::string> out;
        for (const auto& m : list) out.push_back(m->messageId());
        return out;
    }

    ChatEnv env_;
    std::atomic<bool> loggedIn_{true};
    std::shared_ptr<quorvel::QVConversation> core_;
    std::shared_ptr<QVConversation> conversation_;
};

int code(const std::shared_ptr<QVError>& error) { return error ? error->code() : 0; }

}  // namespace

// Every operation in every failing state: 500 before 201, 201 before 3; an id the database
// lacks gives 3. Nothing reaches the store on a failure.
TEST_F(ConversationTest, ErrorMatrix) {
    ASSERT_TRUE(conversation_->insertMessage(received("m0", 1000)));
    struct Op {
        const char* name;
        bool takesArgument;  // message or id
        std::function<bool(bool valid, std::shared_ptr<QVError>*)> run;
    };
    auto fresh = [this](bool valid) { return valid ? received("new", 2000) : nullptr; };
    const std::vector<Op> ops = {
        {"insert", true, [&](bool v, auto* e) { return conversation_->insertMessage(fresh(v), e); }},
        {"append", true, [&](bool v, auto* e) { return conversation_->appendMessage(fresh(v), e); }},
        {"update", true, [&](bool v, auto* e) { return conversation_->updateMessageChange(fresh(v), e); }},
        {"delete", true, [&](bool v, auto* e) { return conversation_->deleteMessageWithId(v ? "absent" : "", e); }},
        {"mark read", true,
         [&](bool v, auto* e) { return conversation_->markMessageAsReadWithId(v ? "absent" : "", e); }},
        {"load", true, [&](bool v, auto* e) { return conversation_->loadMessageWithId(v ? "absent" : "", e) != nullptr; }},
        {"delete all", false, [&](bool, auto* e) { return conversation_->deleteAllMessages(e); }},
        {"mark all read", false, [&](bool, auto* e) { return conversation_->markAllMessagesAsRead(e); }},
    };
    struct State {
        const char* name;
        bool loggedIn;
        bool validArgument;
    };
    for (const auto& op : ops) {
        for (const State state : {State{"invalid, logged out", false, false}, State{"invalid, logged in", true, false},
                                  State{"valid, logged out", false, true}}) {
            if (!op.takesArgument && !state.validArgument) continue;
            SCOPED_TRACE(std::string(op.name) + " / " + state.name);
            loggedIn_ = state.loggedIn;
            std::shared_ptr<QVError> error = QVError::errorWithDescription("untouched", -1);
            EXPECT_FALSE(op.run(state.validArgument, &error));
            ASSERT_TRUE(error);
            if (!state.validArgument) {
                EXPECT_EQ(error->code(), 500);
                EXPECT_EQ(error->errorDescription(), "Invalid message");
            } else {
                EXPECT_EQ(error->code(), 201);
                EXPECT_EQ(error->errorDescription(), "Not login");
            }
            EXPECT_FALSE(op.run(state.validArgument, nullptr));  // no pointer: nothing written, same answer
        }
    }
    loggedIn_ = true;
    for (const char* name : {"delete", "mark read", "load"}) {
        SCOPED_TRACE(name);
        const auto& op = *std::find_if(ops.begin(), ops.end(), [&](const Op& o) { return std::string(o.name) == name; });
        std::shared_ptr<QVError> error;
        EXPECT_FALSE(op.run(true, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), 3);
        EXPECT_EQ(error->errorDescription(), "Database operation failed");
    }
    EXPECT_EQ(cli("SELECT msgid FROM message;"), "m0");

    // An object without a core conversation answers 3 once logged in.
    auto empty = qvsdk::QVConversationSeam::make(nullptr);
    std::shared_ptr<QVError> error;
    EXPECT_FALSE(empty->insertMessage(received("x", 1), &error));
    EXPECT_EQ(code(error), 3);
    EXPECT_FALSE(empty->deleteAllMessages(&error));
    EXPECT_EQ(code(error), 3);
    EXPECT_EQ(empty->unreadMessagesCount(), 0);
    EXPECT_FALSE(empty->latestMessage());
    EXPECT_FALSE(empty->ext());
}

// Successful operations, checked in the database file with the sqlite3 command line.
TEST_F(ConversationTest, RowsAfterEachOperation) {
    std::shared_ptr<QVError> error = QVError::errorWithDescription("untouched", -1);
    ASSERT_TRUE(conversation_->insertMessage(received("m1", 1000), &error));
    EXPECT_FALSE(error);
    ASSERT_TRUE(conversation_->insertMessage(received("m2", 2000)));
    ASSERT_TRUE(conversation_->appendMessage(received("m3", 500)));
    EXPECT_EQ(cli("SELECT msgid, isread FROM message ORDER BY msgid;"), "m1|0\nm2|0\nm3|0");
    EXPECT_EQ(conversation_->unreadMessagesCount(), 3);
    // Appended with an older time: placed after the latest message.
    EXPECT_EQ(conversation_->latestMessage()->messageId(), "m3");
    EXPECT_EQ(conversation_->lastReceivedMessage()->messageId(), "m3");

    auto m1 = conversation_->loadMessageWithId("m1", &error);
    ASSERT_TRUE(m1);
    EXPECT_FALSE(error);
    m1->setStatus(MESSAGE_STATUS_FAILED);
    ASSERT_TRUE(conversation_->updateMessageChange(m1, &error));
    EXPECT_EQ(cli("SELECT status FROM message WHERE msgid='m1';"), "3");

    ASSERT_TRUE(conversation_->markMessageAsReadWithId("m2", &error));
    EXPECT_EQ(cli("SELECT msgid FROM message WHERE isread=1;"), "m2");
    EXPECT_EQ(conversation_->unreadMessagesCount(), 2);

    ASSERT_TRUE(conversation_->deleteMessageWithId("m2", &error));
    EXPECT_EQ(cli("SELECT count(*) FROM message WHERE msgid='m2';"), "0");

    ASSERT_TRUE(conversation_->markAllMessagesAsRead(&error));
    EXPECT_EQ(cli("SELECT count(*) FROM message WHERE isread=0;"), "0");
    EXPECT_EQ(conversation_->unreadMessagesCount(), 0);

    ASSERT_TRUE(conversation_->deleteAllMessages(&error));
    EXPECT_EQ(cli("SELECT count(*) FROM message;"), "0");
    EXPECT_FALSE(conversation_->latestMessage());
}

// What each list asks of the core, seen in what comes back: counts below 1 ask for 1 in the
// asynchronous forms; the older form keeps a limit of 0 and turns a negative one into 1; body
// type 2 (image) is the core's type 1.
TEST_F(ConversationTest, ListArguments) {
    ASSERT_TRUE(conversation_->insertMessage(received("t1", 1000)));
    ASSERT_TRUE(conversation_->insertMessage(received("i1", 2000, QVImageMessageBody::initWithLocalPath("", "p.png"))));
    ASSERT_TRUE(conversation_->insertMessage(received("t2", 3000)));
    env_.drainConversations();

    struct Case {
        const char* name;
        std::function<void(QVConversation::ListCompletion)> start;
        std::vector<std::string> expected;
    };
    auto c = conversation_;
    const std::vector<Case> cases = {
        {"count 0", [c](auto done) { c->loadMessagesStartFromId("", 0, SEARCH_DIRECTION_UP, done); }, {"t2"}},
        {"count -5", [c](auto done) { c->loadMessagesStartFromId("", -5, SEARCH_DIRECTION_UP, done); }, {"t2"}},
        {"count 10", [c](auto done) { c->loadMessagesStartFromId("", 10, SEARCH_DIRECTION_UP, done); },
         {"t1", "i1", "t2"}},
        {"after t1", [c](auto done) { c->loadMessagesStartFromId("t1", 5, SEARCH_DIRECTION_DOWN, done); },
         {"i1", "t2"}},
        {"image type", [c](auto done) { c->loadMessagesWithType(2, -1, 10, "", SEARCH_DIRECTION_UP, done); }, {"i1"}},
        {"text type", [c](auto done) { c->loadMessagesWithType(1, -1, 10, "bob", SEARCH_DIRECTION_UP, done); },
         {"t1", "t2"}},
        {"keyword", [c](auto done) { c->loadMessagesWithKeyword("text t", -1, 0, "", SEARCH_DIRECTION_UP, done); },
         {"t2"}},
        {"time range", [c](auto done) { c->loadMessagesFrom(999, 3000, 10, done); }, {"t1", "i1"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::shared_ptr<QVError> error;
        EXPECT_EQ(ids(await(test.start, &error)), test.expected);
        EXPECT_FALSE(error);
    }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_EQ(ids(conversation_->loadMoreMessagesFromId("", -5, SEARCH_DIRECTION_UP)), std::vector<std::string>{"t2"});
    EXPECT_TRUE(conversation_->loadMoreMessagesFromId("", 0, SEARCH_DIRECTION_UP).empty());
    EXPECT_EQ(ids(conversation_->loadMoreMessagesWithType(2, -1, 10, "", SEARCH_DIRECTION_UP)),
              std::vector<std::string>{"i1"});
    EXPECT_EQ(ids(conversation_->loadMoreMessagesContain("text", -1, 10, "", SEARCH_DIRECTION_UP)),
              (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(ids(conversation_->loadMoreMessagesFrom(1000, 3001, 10)), (std::vector<std::string>{"i1", "t2"}));
    // The older forms run without the login check.
    loggedIn_ = false;
    EXPECT_EQ(conversation_->loadMoreMessagesFromId("", 1, SEARCH_DIRECTION_UP).size(), 1u);
#pragma GCC diagnostic pop

    // Logged out: the asynchronous form completes with no list and 201.
    std::shared_ptr<QVError> error;
    EXPECT_TRUE(await([c](auto done) { c->loadMessagesStartFromId("", 10, SEARCH_DIRECTION_UP, done); }, &error).empty());
    EXPECT_EQ(code(error), 201);

    // Without a completion nothing runs: the login test (made only by a list's work) is
    // counted; the call with a completion that follows is the only one counted.
    std::atomic<int> checks{0};
    qvsdk::QVConversationSeam::setLoginCheck([&] {
        ++checks;
        return true;
    });
    conversation_->loadMessagesStartFromId("", 1, SEARCH_DIRECTION_UP, nullptr);
    conversation_->loadMessagesWithType(1, -1, 1, "", SEARCH_DIRECTION_UP, nullptr);
    conversation_->loadMessagesWithKeyword("t", -1, 1, "", SEARCH_DIRECTION_UP, nullptr);
    conversation_->loadMessagesFrom(0, 5000, 1, nullptr);
    EXPECT_EQ(await([c](auto done) { c->loadMessagesFrom(0, 5000, 1, done); }).size(), 1u);
    EXPECT_EQ(checks.load(), 1);
}

// A store damaged beyond its first page still opens. A page it cannot read whole (a damaged leaf
// of the message table) is the store's error, 3 with the store's text, never a shorter list or an
// empty one: each list, whatever its filter, reads through the damaged pages.
TEST_F(ConversationTest, APageTheStoreCannotReadWholeIsTheStoresError) {
    const int rows = 400;
    const std::string filler(300, 'x');
    for (int i = 0; i < rows; ++i) {
        ASSERT_TRUE(conversation_->insertMessage(
            received("m" + std::to_string(i), 1000 + i, QVTextMessageBody::initWithText(filler + std::to_string(i)))));
    }
    env_.drainConversations();
    struct Case {
        const char* name;
        std::function<void(QVConversation::ListCompletion)> start;
        int whole;  // the rows it lists from the whole file
    };
    auto c = conversation_;
    const std::vector<Case> cases = {
        {"newest first", [c](auto done) { c->loadMessagesStartFromId("", rows, SEARCH_DIRECTION_UP, done); }, rows},
        // Reads the undamaged older rows before it meets a damaged page.
        {"after the oldest", [c](auto done) { c->loadMessagesStartFromId("m0", rows, SEARCH_DIRECTION_DOWN, done); },
         rows - 1},
        {"text type", [c](auto done) { c->loadMessagesWithType(1, -1, rows, "", SEARCH_DIRECTION_UP, done); }, rows},
        {"keyword", [c](auto done) { c->loadMessagesWithKeyword("xxx", -1, rows, "", SEARCH_DIRECTION_UP, done); },
         rows},
        {"time range", [c](auto done) { c->loadMessagesFrom(0, 5000, rows, done); }, rows},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::string("whole file: ") + test.name);
        std::shared_ptr<QVError> error;
        EXPECT_EQ(static_cast<int>(await(test.start, &error).size()), test.whole);
        EXPECT_FALSE(error);
    }

    // The second half of the message table's leaf pages overwritten with noise.
    env_.database->close();
    const std::string damaged = quorvel::test::damageLeafPages(env_.file(), "message");
    ASSERT_TRUE(damaged.empty()) << damaged;
    ASSERT_TRUE(env_.open());

    for (const auto& test : cases) {
        SCOPED_TRACE(std::string("damaged file: ") + test.name);
        std::shared_ptr<QVError> error;
        const auto list = await(test.start, &error);
        EXPECT_TRUE(list.empty()) << list.size() << " of " << rows << " rows";
        if (!error) {
            ADD_FAILURE() << "no error, " << list.size() << " of " << rows << " rows";
            continue;
        }
        EXPECT_EQ(error->code(), 3);
        EXPECT_NE(error->errorDescription().find("malformed"), std::string::npos) << error->errorDescription();
    }
}

TEST_F(ConversationTest, ExtensionJson) {
    EXPECT_FALSE(conversation_->ext());
    QVDictionary ext{{"pinned", QVValue::boolean(true)}, {"tags", QVValue(QVValue::Array{QVValue("a")})}};
    conversation_->setExt(ext);
    EXPECT_EQ(conversation_->ext(), ext);
    EXPECT_EQ(cli("SELECT ext FROM conversation WHERE id='bob';"), "{\"pinned\":true,\"tags\":[\"a\"]}");
    // A value JSON cannot hold leaves the stored extension as it was.
    conversation_->setExt(QVDictionary{{"bad", QVValue::float64(std::nan(""))}});
    EXPECT_EQ(conversation_->ext(), ext);
    conversation_->setExt(QVDictionary{{"raw", QVValue(QVValue::Bytes{1})}});
    EXPECT_EQ(conversation_->ext(), ext);
    // Not a JSON dictionary, or nested past the depth cap: no extension.
    core_->setExtField("[1]");
    EXPECT_FALSE(conversation_->ext());
    core_->setExtField("{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}");
    EXPECT_FALSE(conversation_->ext());
    // Empty clears.
    conversation_->setExt(QVDictionary{});
    EXPECT_FALSE(conversation_->ext());
    EXPECT_EQ(cli("SELECT ext FROM conversation WHERE id='bob';"), "");
    conversation_->setExt(ext);
    conversation_->setExt(std::nullopt);
    EXPECT_EQ(core_->extField(), "");
    EXPECT_TRUE(conversation_->updateConversationExtToDB());
    EXPECT_EQ(conversation_->conversationId(), "bob");
    EXPECT_EQ(conversation_->type(), QVConversationTypeChat);
}
