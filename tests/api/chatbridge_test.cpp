// The chat event bridge, called from a thread standing in for the core's callback thread.

#include "api/ChatManager/QVMessageSeam.h"
#include "api/ChatManager/QVChatManagerListener.h"
#include "src/message/qvconversation.h"
#include "src/message/qvmessage.h"
#include "src/message/qvtextmessagebody.h"
#include "src/runtime/qverror.h"
#include "tests/api/api_test_util.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using apitest::Recorder;
using quorvel::platform::DispatchQueue;
using quorvel::platform::DispatchQueuePtr;

// Notes every call as "name:argument", where the argument lists message ids, conversation
// ids, or the message id and the error code and text.
class Delegate : public QVChatManagerDelegate {
public:
    // The queue must be the one later given to addDelegate for this object, because the tests
    // expect the recorder's wrongQueue() to be empty.
    explicit Delegate(DispatchQueuePtr queue) : recorder(std::move(queue)) {}

    // Joins the ids in list order, so {m1, m2} gives "m1,m2" and an empty list gives "", which
    // leaves a bare "messagesDidReceive:" in the record. The pointers are dereferenced without a
    // check: null entries must have been dropped by the bridge before the list gets here.
    static std::string ids(const MessageList& list) {
        std::string out;
        // The comma depends on what has been written so far, so the first id gets none in front of
        // it.
        for (const auto& m : list) out += (out.empty() ? "" : ",") + m->messageId();
        return out;
    }
    // Same format as for messages, taking the conversation id. An empty list matters here too,
    // since an empty conversation list is still delivered.
    static std::string ids(const ConversationList& list) {
        std::string out;
        for (const auto& c : list) out += (out.empty() ? "" : ",") + c->conversationId();
        return out;
    }
    // Puts the message id, the code and the text into one string, for example "m2/500 Invalid
    // message", or "m1/nil" without an error. The message itself must not be null.
    static std::string status(const std::shared_ptr<QVMessage>& m, const std::shared_ptr<QVError>& e) {
        return m->messageId() + "/" + (e ? std::to_string(e->code()) + " " + e->errorDescription() : "nil");
    }

    // Each callback writes its own name, so the record shows both which name was called and which
    // came first.
    void messagesDidReceive(const MessageList& l) override { recorder.note("messagesDidReceive:" + ids(l)); }
    void cmdMessagesDidReceive(const MessageList& l) override { recorder.note("cmdMessagesDidReceive:" + ids(l)); }
    void messageStatusDidChange(const std::shared_ptr<QVMessage>& m, const std::shared_ptr<QVError>& e) override {
        recorder.note("messageStatusDidChange:" + status(m, e));
    }
    void messageAttachmentStatusDidChange(const std::shared_ptr<QVMessage>& m,
                                          const std::shared_ptr<QVError>& e) override {
        recorder.note("messageAttachmentStatusDidChange:" + status(m, e));
    }
    void messagesDidRead(const MessageList& l) override { recorder.note("messagesDidRead:" + ids(l)); }
    void messagesDidDeliver(const MessageList& l) override { recorder.note("messagesDidDeliver:" + ids(l)); }
    void messagesDidRecall(const MessageList& l) override { recorder.note("messagesDidRecall:" + ids(l)); }
    void conversationListDidUpdate(const ConversationList& l) override {
        recorder.note("conversationListDidUpdate:" + ids(l));
    }
    // From here on come the older names. Each repeats the argument of its current counterpart;
    // recall has no such override, which fits the table's case with a single call.
    void didReceiveMessages(const MessageList& l) override { recorder.note("didReceiveMessages:" + ids(l)); }
    void didReceiveCmdMessages(const MessageList& l) override { recorder.note("didReceiveCmdMessages:" + ids(l)); }
    void didMessageStatusChanged(const std::shared_ptr<QVMessage>& m, const std::shared_ptr<QVError>& e) override {
        recorder.note("didMessageStatusChanged:" + status(m, e));
    }
    void didMessageAttachmentsStatusChanged(const std::shared_ptr<QVMessage>& m,
                                            const std::shared_ptr<QVError>& e) override {
        recorder.note("didMessageAttachmentsStatusChanged:" + status(m, e));
    }
    void didReceiveHasReadAcks(const MessageList& l) override { recorder.note("didReceiveHasReadAcks:" + ids(l)); }
    void didReceiveHasDeliveredAcks(const MessageList& l) override {
        recorder.note("didReceiveHasDeliveredAcks:" + ids(l));
    }
    void didUpdateConversationList(const ConversationList& l) override {
        recorder.note("didUpdateConversationList:" + ids(l));
    }

    // Public, because the tests read and clear it directly between events.
    Recorder recorder;
};

// Builds a core message with a text body. Most tests look only at the id; the body serves the last
// test, which reads its type through the delivered object.
std::shared_ptr<quorvel::QVMessage> coreMessage(const std::string& id) {
    auto message = std::make_shared<quorvel::QVMessage>(id, quorvel::QVMessage::CHAT_TYPE_CHAT);
    message->addBody(std::make_shared<quorvel::QVTextMessageBody>("x"));
    return message;
}

// Runs the event on a thread of its own, as the core's callback thread would.
void onCallbackThread(const std::function<void()>& event) { std::thread(event).join(); }

using Bridge = qvsdk::QVChatManagerListener;
using MessageList = quorvel::QVChatManagerListener::MessageList;

}  // namespace

// Every event: what each delegate receives, in order, on its own queue; current name first.
TEST(ChatBridge, EveryEventReachesEveryDelegateInOrder) {
    // The lambdas in the table capture these objects by reference, so they have to outlive the
    // loop that runs the cases.
    const auto m1 = coreMessage("m1");
    const auto m2 = coreMessage("m2");
    const auto bob = std::make_shared<quorvel::QVConversation>("bob", quorvel::QVConversation::CONVERSATION_TYPE_CHAT, "");
    // This code is expected to arrive as 1 with the text kept: 9999 and "core text" become "1 core
    // text".
    const auto unknown = std::make_shared<quorvel::QVError>(9999, "core text");
    // A code that passes through unchanged, together with its text.
    const auto known = std::make_shared<quorvel::QVError>(500, "Invalid message");
    // An error object with code 0 means success and has to reach the delegates as no error, the
    // same as a null pointer.
    const auto success = std::make_shared<quorvel::QVError>(0, "");
    // One row: the label shown on failure, the event raised on the bridge, and the exact calls
    // expected at each delegate.
    struct Case {
        const char* name;
        std::function<void(Bridge&)> event;
        std::vector<std::string> calls;  // empty: nothing is sent
    };
    // Compare the empty and the all-null rows: an empty incoming list sends nothing, but {nullptr,
    // nullptr} sends two calls with empty lists. The emptiness check therefore applies to the list
    // as it came in, before nulls are dropped. Conversation lists differ, as an empty one is a
    // real update and is sent.
    const std::vector<Case> cases = {
        {"received", [&](Bridge& b) { b.onReceiveMessages({m1, m2}); },
         {"messagesDidReceive:m1,m2", "didReceiveMessages:m1,m2"}},
        {"received, empty", [&](Bridge& b) { b.onReceiveMessages({}); }, {}},
        {"received, all null", [&](Bridge& b) { b.onReceiveMessages({nullptr, nullptr}); },
         {"messagesDidReceive:", "didReceiveMessages:"}},
        {"commands", [&](Bridge& b) { b.onReceiveCmdMessages({nullptr, m2}); },
         {"cmdMessagesDidReceive:m2", "didReceiveCmdMessages:m2"}},
        {"commands, empty", [&](Bridge& b) { b.onReceiveCmdMessages({}); }, {}},
        {"status, no error", [&](Bridge& b) { b.onMessageStatusChanged(m1, nullptr); },
         {"messageStatusDidChange:m1/nil", "didMessageStatusChanged:m1/nil"}},
        {"status, code 0", [&](Bridge& b) { b.onMessageStatusChanged(m1, success); },
         {"messageStatusDidChange:m1/nil", "didMessageStatusChanged:m1/nil"}},
        {"status, unknown code", [&](Bridge& b) { b.onMessageStatusChanged(m1, unknown); },
         {"messageStatusDidChange:m1/1 core text", "didMessageStatusChanged:m1/1 core text"}},
        {"status, no message", [&](Bridge& b) { b.onMessageStatusChanged(nullptr, known); }, {}},
        {"attachments", [&](Bridge& b) { b.onMessageAttachmentsStatusChanged(m2, known); },
         {"messageAttachmentStatusDidChange:m2/500 Invalid message",
          "didMessageAttachmentsStatusChanged:m2/500 Invalid message"}},
        {"attachments, no message", [&](Bridge& b) { b.onMessageAttachmentsStatusChanged(nullptr, nullptr); }, {}},
        {"read acks", [&](Bridge& b) { b.onReceiveHasReadAcks({m1}); },
         {"messagesDidRead:m1", "didReceiveHasReadAcks:m1"}},
        {"read acks, empty", [&](Bridge& b) { b.onReceiveHasReadAcks({}); }, {}},
        {"delivered acks", [&](Bridge& b) { b.onReceiveHasDeliveredAcks({m2, m1}); },
         {"messagesDidDeliver:m2,m1", "didReceiveHasDeliveredAcks:m2,m1"}},
        {"delivered acks, empty", [&](Bridge& b) { b.onReceiveHasDeliveredAcks({}); }, {}},
        {"recall: current name only", [&](Bridge& b) { b.onReceiveRecallMessages({m1}); }, {"messagesDidRecall:m1"}},
        {"recall, empty", [&](Bridge& b) { b.onReceiveRecallMessages({}); }, {}},
        {"conversations", [&](Bridge& b) { b.onUpdateConversationList({bob}); },
         {"conversationListDidUpdate:bob", "didUpdateConversationList:bob"}},
        {"conversations, empty list still sent", [&](Bridge& b) { b.onUpdateConversationList({}); },
         {"conversationListDidUpdate:", "didUpdateConversationList:"}},
    };

    Bridge bridge;
    // Separate serial queues, one per delegate, show that each registration uses its own queue and
    // that the order of the two names is kept on it.
    auto queueA = DispatchQueue::createSerial("test.chatbridge.a");
    auto queueB = DispatchQueue::createSerial("test.chatbridge.b");
    auto a = std::make_shared<Delegate>(queueA);
    auto b = std::make_shared<Delegate>(queueB);
    bridge.addDelegate(a, queueA);
    bridge.addDelegate(b, queueB);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The delegates live through the whole table, so calls left from the previous case would
        // be compared with this one.
        a->recorder.clear();
        b->recorder.clear();
        // The helper joins its thread, so the event call has returned before the draining starts.
        // Raising it without waiting could let the drain finish first and prove nothing.
        onCallbackThread([&] { c.event(bridge); });
        // Draining both queues shows every call posted by the event, and that none was posted
        // when none is expected.
        ASSERT_TRUE(apitest::drain(queueA));
        ASSERT_TRUE(apitest::drain(queueB));
        // Comparing whole vectors checks names, arguments, number and order at once; an empty
        // expected list also catches unwanted calls.
        EXPECT_EQ(a->recorder.calls(), c.calls);
        EXPECT_EQ(b->recorder.calls(), c.calls);
    }
    // Each recorder was built with the queue its delegate was registered with, so an entry here
    // stands for a call that ran elsewhere.
    EXPECT_TRUE(a->recorder.wrongQueue().empty());
    EXPECT_TRUE(b->recorder.wrongQueue().empty());
}

TEST(ChatBridge, EventsBeforeTheFirstDelegateAreDropped) {
    Bridge bridge;
    auto queue = DispatchQueue::createSerial("test.chatbridge.late");
    auto late = std::make_shared<Delegate>(queue);
    // The empty conversation update is a deliberate choice: with a delegate present it would be
    // delivered, so its absence can only come from nobody having been registered.
    onCallbackThread([&] {
        bridge.onReceiveMessages({coreMessage("early")});
        bridge.onUpdateConversationList({});
    });
    bridge.removeDelegate(late);  // no delegate yet: nothing to remove
    bridge.addDelegate(late, queue);
    // This message is sent after the registration. Had the bridge kept the earlier events for
    // later, they would stand in front of it in the record.
    onCallbackThread([&] { bridge.onReceiveMessages({coreMessage("m")}); });
    ASSERT_TRUE(apitest::drain(queue));
    EXPECT_EQ(late->recorder.calls(), (std::vector<std::string>{"messagesDidReceive:m", "didReceiveMessages:m"}));
}

TEST(ChatBridge, ADelegateAddedTwiceHearsTwiceAndIsRemovedAtOnce) {
    Bridge bridge;
    auto queue = DispatchQueue::createSerial("test.chatbridge.twice");
    auto twice = std::make_shared<Delegate>(queue);
    bridge.addDelegate(twice, queue);
    bridge.addDelegate(twice, queue);
    // A null delegate has to be ignored: the event below must still deliver exactly the two calls
    // of the real registrations.
    bridge.addDelegate(nullptr, queue);
    // Recall has only a current name, so one registration gives one entry. Two entries thus mean
    // two registrations, not two names for one call.
    onCallbackThread([&] { bridge.onReceiveRecallMessages({coreMessage("r")}); });
    ASSERT_TRUE(apitest::drain(queue));
    EXPECT_EQ(twice->recorder.calls(), (std::vector<std::string>{"messagesDidRecall:r", "messagesDidRecall:r"}));

    // A single removal must take out both registrations; if it took only one,
    // "messagesDidRecall:r2" would still be noted below.
    bridge.removeDelegate(twice);
    twice->recorder.clear();
    onCallbackThread([&] { bridge.onReceiveRecallMessages({coreMessage("r2")}); });
    ASSERT_TRUE(apitest::drain(queue));
    EXPECT_TRUE(twice->recorder.calls().empty());
}

TEST(ChatBridge, ANullQueueMeansTheMainQueue) {
    Bridge bridge;
    // The recorder names the main queue outright while the registration passes null, so the two
    // agree only if null is taken as the main queue.
    auto onMain = std::make_shared<Delegate>(DispatchQueue::main());
    bridge.addDelegate(onMain, nullptr);
    onCallbackThread([&] { bridge.onReceiveHasReadAcks({coreMessage("m")}); });
    // Two calls are awaited because a read ack arrives under its current and its older name.
    ASSERT_TRUE(onMain->recorder.waitFor(2));
    EXPECT_TRUE(onMain->recorder.wrongQueue().empty());
}

// The objects handed over share the core message: a later core change shows through them.
TEST(ChatBridge, DeliveredMessagesViewTheCoreMessage) {
    Bridge bridge;
    auto queue = DispatchQueue::createSerial("test.chatbridge.view");
    // Overrides a single callback, which works because the delegate's other callbacks have default
    // bodies.
    struct Keeper : QVChatManagerDelegate {
        MessageList got;
        // Copies the list, so the delivered objects can still be examined after the callback has
        // returned.
        void messagesDidReceive(const MessageList& l) override { got = l; }
    };
    auto keeper = std::make_shared<Keeper>();
    bridge.addDelegate(keeper, queue);
    auto core = coreMessage("m");
    onCallbackThread([&] { bridge.onReceiveMessages({core}); });
    // The list is written on the queue and read on the test's thread, so the queue must be drained
    // before it is touched.
    ASSERT_TRUE(apitest::drain(queue));
    // Stops the test here if the count is off, because the lines below index the first element.
    ASSERT_EQ(keeper->got.size(), 1u);
    // Changed only after delivery: a wrapper that had copied the state when it was made would not
    // follow this change.
    core->setStatus(quorvel::QVMessage::MESSAGE_STATUS_SUCCEEDED);
    EXPECT_EQ(keeper->got[0]->status(), MESSAGE_STATUS_SUCCEEDED);
    // Pointer comparison: the wrapper must hold this very core object, not an equal one.
    EXPECT_EQ(qvsdk::QVMessageSeam::getCoreMessage(*keeper->got[0]), core);
    ASSERT_TRUE(keeper->got[0]->body());
    EXPECT_EQ(keeper->got[0]->body()->type(), QVMessageBodyTypeText);
}
