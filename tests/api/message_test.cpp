/*
 * Checks the public QVMessage wrapper against the core message it holds, using GoogleTest. Tests
 * build a message, fetch its core object through QVMessageSeam, change one side and compare it
 * with the other. That access lets them see how bodies and extension attributes are really stored,
 * and plant core values that the public setters would not produce. Extension values get the most
 * attention: their stored type, the kind they read back as, and what is left out. Each test builds
 * its own messages, so the tests can run in any order.
 */
#include "api/ChatManager/QVMessageBodyPrivate.h"
#include "api/ChatManager/QVMessageSeam.h"
#include "api/ChatManager/QVMessage.h"
#include "platform/platformconstants.h"
#include "api/ChatManager/QVMessageBody.h"
#include "src/message/qvmessage.h"
#include "src/message/qvmessagebody.h"
#include "src/message/qvtextmessagebody.h"
#include "src/runtime/qvattributevalue.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using Dict = QVValue::Dictionary;

// The empty conversation id makes the message take its receiver, "you", as the conversation. It
// starts with one text body and no extension.
std::shared_ptr<QVMessage> newMessage() {
    return QVMessage::initWithConversationID("", "me", "you", QVTextMessageBody::initWithText("hi"), std::nullopt);
}

}  // namespace

TEST(MessageTest, NewMessageFields) {
    auto message = QVMessage::initWithConversationID("", "me", "you", nullptr, std::nullopt);
    // An empty conversation id falls back to the receiver; the group case below shows that a given
    // id is kept.
    EXPECT_EQ(message->conversationId(), "you");
    EXPECT_FALSE(message->body());
    EXPECT_TRUE(qvsdk::QVMessageSeam::getCoreMessage(*message)->bodies().empty());
    EXPECT_FALSE(message->messageId().empty());
    EXPECT_EQ(message->direction(), DIRECTION_SEND);
    EXPECT_EQ(message->status(), MESSAGE_STATUS_NEW);
    EXPECT_EQ(message->chatType(), CHAT_TYPE_CHAT);
    EXPECT_TRUE(message->isRead());
    EXPECT_FALSE(message->ext());

    auto group = QVMessage::initWithConversationID("g1", "me", "g1", nullptr, Dict{{"k", QVValue("v")}});
    EXPECT_EQ(group->conversationId(), "g1");
    EXPECT_EQ(group->ext()->at("k"), QVValue("v"));
}

// Two views of one core message see each other's changes, except a replaced body.
TEST(MessageTest, TwoViewsShareTheCoreMessage) {
    auto first = newMessage();
    auto second = qvsdk::QVMessageSeam::initWithCoreMessage(qvsdk::QVMessageSeam::getCoreMessage(*first));
    // The enum values and the read flag set here differ from those of a new message, so a setter
    // that did nothing would be noticed.
    first->setMessageId("m1");
    first->setConversationId("c1");
    first->setFrom("a");
    first->setTo("b");
    first->setDirection(DIRECTION_RECEIVE);
    // Both times need more than 32 bits and differ in their last digits, so truncation or a mix-up
    // of the two fields would show.
    first->setTimestamp(1'700'000'000'123);
    first->setLocalTime(1'700'000'000'456);
    first->setChatType(CHAT_TYPE_GROUP_CHAT);
    first->setStatus(MESSAGE_STATUS_FAILED);
    first->setIsRead(false);
    first->setIsReadAcked(true);
    first->setIsDeliverAcked(true);
    first->setExt(Dict{{"n", QVValue::int32(3)}});
    EXPECT_EQ(second->messageId(), "m1");
    EXPECT_EQ(second->conversationId(), "c1");
    EXPECT_EQ(second->from(), "a");
    EXPECT_EQ(second->to(), "b");
    EXPECT_EQ(second->direction(), DIRECTION_RECEIVE);
    EXPECT_EQ(second->timestamp(), 1'700'000'000'123);
    EXPECT_EQ(second->localTime(), 1'700'000'000'456);
    EXPECT_EQ(second->chatType(), CHAT_TYPE_GROUP_CHAT);
    EXPECT_EQ(second->status(), MESSAGE_STATUS_FAILED);
    EXPECT_FALSE(second->isRead());
    EXPECT_TRUE(second->isReadAcked());
    EXPECT_TRUE(second->isDeliverAcked());
    EXPECT_EQ(second->ext()->at("n"), QVValue::int32(3));
    auto core = qvsdk::QVMessageSeam::getCoreMessage(*first);
    EXPECT_EQ(core->msgId(), "m1");
    EXPECT_EQ(core->timestamp(), 1'700'000'000'123);

    // Read before the replacement, so there is an earlier body object to compare with. The core
    // list then holds the new body while the second view still returns its old one.
    const auto oldBody = second->body();
    auto replacement = QVCmdMessageBody::initWithAction("x");
    first->setBody(replacement);
    ASSERT_EQ(core->bodies().size(), 1u);
    EXPECT_EQ(core->bodies().front(), QVMessageBodyPrivate::coreBody(*replacement));
    EXPECT_EQ(second->body(), oldBody);
    EXPECT_EQ(first->body(), replacement);
}

TEST(MessageTest, SetBodyLeavesExactlyOneCoreBody) {
    auto message = newMessage();
    auto core = qvsdk::QVMessageSeam::getCoreMessage(*message);
    // Added straight to the core, so the wrapper's own body stays as it was. The count of two then
    // reveals whether a later setBody rewrote the list.
    core->addBody(std::make_shared<quorvel::QVTextMessageBody>("extra"));
    ASSERT_EQ(core->bodies().size(), 2u);
    // The cached body again changes nothing.
    message->setBody(message->body());
    // Rewriting the list would have left one body, so a count of two proves that nothing was
    // touched.
    EXPECT_EQ(core->bodies().size(), 2u);
    auto body = QVLocationMessageBody::initWithLatitude(1, 2, "x");
    // A different body replaces the whole core list, the extra entry included, rather than only
    // the first element.
    message->setBody(body);
    ASSERT_EQ(core->bodies().size(), 1u);
    EXPECT_EQ(core->bodies().front(), QVMessageBodyPrivate::coreBody(*body));
    message->setBody(nullptr);
    EXPECT_TRUE(core->bodies().empty());
    EXPECT_FALSE(message->body());
}

// What each extension value is stored as in the core, and what it reads back as.
TEST(MessageTest, ExtensionTable) {
    // JSON numbers read back in the smallest signed kind that holds them.
    const Dict nested{{"inner", QVValue(Dict{{"deep", QVValue::int32(7)}})},
                      {"list", QVValue(QVValue::Array{QVValue("a"), QVValue()})}};
    struct Case {
        const char* name;
        QVValue value;
        std::optional<quorvel::QVAttributeValueType> stored;  // none: dropped
        // Must be set in every row that has a stored type, because the loop dereferences it
        // without a check.
        std::optional<QVValue> readBack;
    };
    // This is 9223372036854775809, which does not fit a signed 64-bit integer. The same bits read
    // as signed give -9223372036854775807, the minimum plus one.
    const uint64_t aboveSigned = (uint64_t{1} << 63) + 1;
    const std::vector<Case> cases = {
        {"text", QVValue("t"), quorvel::ATTR_STRING, QVValue("t")},
        {"nested dictionary", QVValue(nested), quorvel::ATTR_JSONSTRING, QVValue(nested)},
        {"array", QVValue(QVValue::Array{QVValue::int32(1)}), quorvel::ATTR_JSONSTRING,
         QVValue(QVValue::Array{QVValue::int32(1)})},
        {"null", QVValue(), quorvel::ATTR_JSONSTRING, QVValue()},
        {"bool", QVValue::boolean(true), quorvel::ATTR_BOOL, QVValue::boolean(true)},
        {"char 1 is a bool", QVValue::int8(1), quorvel::ATTR_BOOL, QVValue::boolean(true)},
        {"char 5", QVValue::int8(5), quorvel::ATTR_INT, QVValue::int32(5)},
        {"short", QVValue::int16(-300), quorvel::ATTR_INT, QVValue::int32(-300)},
        {"int", QVValue::int32(-5), quorvel::ATTR_INT, QVValue::int32(-5)},
        {"unsigned char", QVValue::uint8(200), quorvel::ATTR_UINT, QVValue::uint32(200)},
        {"unsigned int", QVValue::uint32(4'000'000'000u), quorvel::ATTR_UINT, QVValue::uint32(4'000'000'000u)},
        {"long long", QVValue::int64(-(int64_t{1} << 40)), quorvel::ATTR_INT64, QVValue::int64(-(int64_t{1} << 40))},
        {"2^63 + 1 reads negative", QVValue::uint64(aboveSigned), quorvel::ATTR_INT64,
         QVValue::int64(std::numeric_limits<int64_t>::min() + 1)},
        {"float", QVValue::float32(1.5f), quorvel::ATTR_FLOAT, QVValue::float32(1.5f)},
        {"double", QVValue::float64(0.1), quorvel::ATTR_DOUBLE, QVValue::float64(0.1)},
        {"bytes", QVValue(QVValue::Bytes{1, 2}), std::nullopt, std::nullopt},
    };
    // A fresh message for each row keeps one row's attribute out of the next row's count.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = newMessage();
        message->setExt(Dict{{"k", c.value}});
        const auto attributes = qvsdk::QVMessageSeam::getCoreMessage(*message)->ext();
        if (!c.stored) {
            EXPECT_TRUE(attributes.empty());
            // When the only value is dropped, ext reads as absent, not as an empty dictionary.
            EXPECT_FALSE(message->ext());
            continue;
        }
        ASSERT_EQ(attributes.size(), 1u);
        EXPECT_EQ(attributes.at("k")->type(), *c.stored);
        const auto ext = message->ext();
        ASSERT_TRUE(ext);
        ASSERT_EQ(ext->count("k"), 1u);
        EXPECT_EQ(ext->at("k"), *c.readBack);
        // Type and number kind are compared separately, so the row pins the exact kind whether or
        // not equality tells kinds apart.
        EXPECT_EQ(ext->at("k").type(), c.readBack->type());
        if (c.readBack->isNumber()) {
            EXPECT_EQ(ext->at("k").numberKind(), c.readBack->numberKind());
        }
    }
}

TEST(MessageTest, ExtensionReadingFromCore) {
    auto message = newMessage();
    auto core = qvsdk::QVMessageSeam::getCoreMessage(*message);
    // Kinds without a public form are left out; JSON that does not parse is left out.
    core->setAttribute("c", static_cast<char>(3));
    core->setAttribute("s", static_cast<short>(3));
    core->setAttribute("list", std::vector<std::string>{"a"});
    core->setAttribute("u64", static_cast<unsigned long long>(9));
    core->setAttribute("broken", quorvel::QVJsonString("{\"a\":"));
    core->setAttribute("fragment", quorvel::QVJsonString("42"));
    // A peer's deeply nested JSON is refused by the depth cap, not parsed recursively.
    core->setAttribute("deep", quorvel::QVJsonString(std::string(100000, '[') + std::string(100000, ']')));
    // Neither byte can occur in UTF-8. The entry is still kept, with key and value both reading as
    // empty strings.
    core->setAttribute(std::string("\xff"), std::string("\xfe"));
    const auto ext = message->ext();
    ASSERT_TRUE(ext);
    // The two survivors are "fragment", whose JSON is a bare number, and the entry with the
    // unreadable key.
    EXPECT_EQ(ext->size(), 2u);
    EXPECT_EQ(ext->at("fragment"), QVValue::int32(42));
    EXPECT_EQ(ext->at(""), QVValue(""));

    // Nil clears every attribute; ext then reads absent.
    message->setExt(std::nullopt);
    EXPECT_TRUE(core->ext().empty());
    EXPECT_FALSE(message->ext());
    // Gives the next call something to clear, showing that an empty dictionary removes attributes
    // just as nullopt does.
    core->setAttribute("x", 1);
    message->setExt(Dict{});
    EXPECT_TRUE(core->ext().empty());
}

// The JSON texts of one message share one value budget: two texts each within the reader's cap
// but together beyond it give the first and leave the second out.
TEST(MessageTest, TheJsonTextsOfAMessageShareOneValueBudget) {
    // Counts the array itself as one value, so array(4) returns "[0,0,0]": one array and three
    // numbers.
    auto array = [](size_t values) {
        std::string text = "[";
        for (size_t i = 1; i < values; ++i) text += i > 1 ? ",0" : "0";
        return text + "]";
    };
    // Three fifths of the cap fits once but not twice: with a cap of 1000, each text holds 600
    // values and both need 1200. The expectations rely on "a" being read before "b", and "b"
    // before "c".
    const size_t each = quorvel::platform::kJsonMaxValues * 3 / 5;  // an array and its numbers
    auto message = newMessage();
    auto core = qvsdk::QVMessageSeam::getCoreMessage(*message);
    core->setAttribute("a", quorvel::QVJsonString(array(each)));
    core->setAttribute("b", quorvel::QVJsonString(array(each)));
    core->setAttribute("c", quorvel::QVJsonString("7"));  // the failed read spent what was left
    const auto ext = message->ext();
    ASSERT_TRUE(ext);
    ASSERT_EQ(ext->count("a"), 1u);
    ASSERT_TRUE(ext->at("a").isArray());
    // One less than the text's value count, since the array takes one itself.
    EXPECT_EQ(ext->at("a").array().size(), each - 1);
    EXPECT_EQ(ext->count("b"), 0u);
    EXPECT_EQ(ext->count("c"), 0u);
}

// A view may hold no core message at all. Getters then return plain defaults such as an empty id
// or status 0, and setters must return without dereferencing the null pointer.
TEST(MessageTest, ViewOverEmptyPointer) {
    auto message = qvsdk::QVMessageSeam::initWithCoreMessage(nullptr);
    EXPECT_FALSE(qvsdk::QVMessageSeam::getCoreMessage(*message));
    EXPECT_FALSE(message->body());
    EXPECT_EQ(message->messageId(), "");
    message->setExt(Dict{{"k", QVValue("v")}});
    EXPECT_FALSE(message->ext());
    message->setBody(QVTextMessageBody::initWithText("x"));
    EXPECT_EQ(message->status(), 0);
}
