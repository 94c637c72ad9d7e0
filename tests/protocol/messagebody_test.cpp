/*
 * Checks how a message body and its wrapper objects turn into wire bytes and back, what their
 * setters refuse, and what their dumps reveal. A body holds a protobuf message, reached through
 * pb(), next to lists of wrapper objects, and many tests compare the two sides. Most bytes are
 * judged by protocDecode, so an encoding error cannot hide behind a matching decoding error in the
 * wrappers. Contents, key values and bodies are created with new and handed over as raw pointers
 * that the tests do not delete themselves. A Message in turn keeps the serialized body as its
 * payload, and later tests follow when that payload is refreshed.
 */
#include "protocol/messagebody.h"

#include "protocol/frameconstants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "tests/support/test_env.h"

namespace quorvel::protocol {
namespace {

using quorvel::test::protocDecode;
using Content = MessageBodyContent;

// Builds an item as if it had been received, with the fixed id 77 that later expectations rely on.
// The namespace is an int so that a test can also pass one whose payload is not a chat body.
quorvel::pb::Meta chatMeta(const std::string& payload, int ns = Meta::CHAT) {
    quorvel::pb::Meta meta;
    meta.set_id(77);
    meta.set_ns(static_cast<quorvel::pb::Meta_NameSpace>(ns));
    meta.set_payload(payload);
    return meta;
}

// Returns a raw pointer that the callers hand straight to a body or add to one; the tests never
// delete it.
Content* textContent(const std::string& text) {
    auto* c = new Content(Content::TEXT);
    c->setText(text);
    return c;
}

// A CHAT body with every content kind and extension items of all eight value types.
MessageBody* richBody() {
    // The order of contents and extensions built here matters: the round-trip test picks them by
    // index, and the expected text and dump list them in the same order. The caller takes the
    // returned body, either into a unique_ptr or by giving it to a Message.
    auto* body = new MessageBody(MessageBody::CHAT, JID("alice"), JID("bob"), textContent("hello"));

    auto* image = new Content(Content::IMAGE);
    image->setDisplayName("a.jpg");
    image->setRemotePath("https://files/a");
    image->setSecretKey("img-secret");
    image->setFileLength(1024);
    image->setThumbnailDisplayName("a_t.jpg");
    image->setThumbnailSize({100, 50});
    image->setSize({1000, 500});
    image->setThumbnailRemotePath("https://files/a_t");
    image->setThumbnailSecretKey("thumb-secret");
    image->setThumbnailFileLength(99);
    body->addContent(image);

    auto* video = new Content(Content::VIDEO);
    video->setDisplayName("v.mp4");
    video->setRemotePath("https://files/v");
    video->setSecretKey("vid-secret");
    video->setFileLength(4096);
    video->setDuration(12);
    video->setSize({640, 480});
    body->addContent(video);

    auto* location = new Content(Content::LOCATION);
    location->setLatitude(39.5);
    location->setLongitude(-116.25);
    location->setAddress("Main St 1");
    body->addContent(location);

    auto* voice = new Content(Content::VOICE);
    voice->setDisplayName("v.amr");
    voice->setRemotePath("https://files/s");
    voice->setSecretKey("voice-secret");
    voice->setFileLength(2048);
    voice->setDuration(7);
    body->addContent(voice);

    auto* file = new Content(Content::FILE);
    file->setDisplayName("big.bin");
    file->setRemotePath("https://files/b");
    file->setSecretKey("file-secret");
    // Larger than a signed 32-bit field can hold, so it goes on the wire as 3000000000 -
    // 4294967296 = -1294967296 and has to be read back as unsigned.
    file->setFileLength(3000000000u);
    body->addContent(file);

    auto* command = new Content(Content::COMMAND);
    command->setAction("refresh");
    command->addCommandParam(new KeyValue("p1", std::string("v1")));
    // An empty value must still be written as a present string_value, which the expected text
    // shows as an empty string.
    command->addCommandParam(new KeyValue("p2", std::string("")));
    body->addContent(command);

    // The eight items follow the numeric order of their value types, 1 to 8, since the round-trip
    // test expects item i to have type i + 1.
    body->addExt(new KeyValue("b", true));
    body->addExt(new KeyValue("i", -42));
    body->addExt(new KeyValue("u", 4000000000u));
    body->addExt(new KeyValue("ll", -9000000000LL));
    body->addExt(new KeyValue("f", 0.5f));
    body->addExt(new KeyValue("d", 1e300));
    body->addExt(new KeyValue("s", std::string("text")));
    auto* json = new KeyValue("j", std::string("{\"x\":[1,2]}"));
    // A string value is first typed as STRING; retagging it changes the type while the text stays
    // in the same string field.
    json->setValueType(KeyValue::JSON_STRING);
    body->addExt(json);
    return body;
}

// The fields appear in field-number order, not in the order the setters were called: the image's
// size comes before its thumbnail fields although richBody() sets the thumbnail size first. A
// change to richBody() needs the matching change here and in the dump test.
const char kRichBodyProtoc[] =
    "type: CHAT\n"
    "from {\n  name: \"alice\"\n}\n"
    "to {\n  name: \"bob\"\n}\n"
    "contents {\n  type: TEXT\n  text: \"hello\"\n}\n"
    "contents {\n  type: IMAGE\n  display_name: \"a.jpg\"\n  remote_path: \"https://files/a\"\n"
    "  secret_key: \"img-secret\"\n  file_length: 1024\n  size {\n    width: 1000\n    height: 500\n  }\n"
    "  thumbnail_remote_path: \"https://files/a_t\"\n  thumbnail_secret_key: \"thumb-secret\"\n"
    "  thumbnail_display_name: \"a_t.jpg\"\n  thumbnail_file_length: 99\n"
    "  thumbnail_size {\n    width: 100\n    height: 50\n  }\n}\n"
    "contents {\n  type: VIDEO\n  display_name: \"v.mp4\"\n  remote_path: \"https://files/v\"\n"
    "  secret_key: \"vid-secret\"\n  file_length: 4096\n  duration: 12\n  size {\n    width: 640\n    height: 480\n  }\n}\n"
    "contents {\n  type: LOCATION\n  latitude: 39.5\n  longitude: -116.25\n  address: \"Main St 1\"\n}\n"
    "contents {\n  type: VOICE\n  display_name: \"v.amr\"\n  remote_path: \"https://files/s\"\n"
    "  secret_key: \"voice-secret\"\n  file_length: 2048\n  duration: 7\n}\n"
    "contents {\n  type: FILE\n  display_name: \"big.bin\"\n  remote_path: \"https://files/b\"\n"
    "  secret_key: \"file-secret\"\n  file_length: -1294967296\n}\n"
    "contents {\n  type: COMMAND\n  action: \"refresh\"\n"
    "  params {\n    key: \"p1\"\n    type: STRING\n    string_value: \"v1\"\n  }\n"
    "  params {\n    key: \"p2\"\n    type: STRING\n    string_value: \"\"\n  }\n}\n"
    "ext {\n  key: \"b\"\n  type: BOOL\n  varint_value: 1\n}\n"
    "ext {\n  key: \"i\"\n  type: INT\n  varint_value: -42\n}\n"
    "ext {\n  key: \"u\"\n  type: UINT\n  varint_value: 4000000000\n}\n"
    "ext {\n  key: \"ll\"\n  type: LLINT\n  varint_value: -9000000000\n}\n"
    "ext {\n  key: \"f\"\n  type: FLOAT\n  float_value: 0.5\n}\n"
    "ext {\n  key: \"d\"\n  type: DOUBLE\n  double_value: 1e+300\n}\n"
    "ext {\n  key: \"s\"\n  type: STRING\n  string_value: \"text\"\n}\n"
    "ext {\n  key: \"j\"\n  type: JSON_STRING\n  string_value: \"{\\\"x\\\":[1,2]}\"\n}\n";

void expectSameSize(Content::Size a, Content::Size b) {
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
}

// Each value is read through all seven accessor types, not just the one matching its own type, so
// the conversions between types must also survive the round trip.
void expectSameKeyValue(const KeyValue& a, const KeyValue& b) {
    EXPECT_EQ(a.key(), b.key());
    EXPECT_EQ(a.valueType(), b.valueType());
    EXPECT_EQ(a.value<bool>(), b.value<bool>());
    EXPECT_EQ(a.value<int>(), b.value<int>());
    EXPECT_EQ(a.value<unsigned int>(), b.value<unsigned int>());
    EXPECT_EQ(a.value<long long>(), b.value<long long>());
    EXPECT_EQ(a.value<float>(), b.value<float>());
    EXPECT_EQ(a.value<double>(), b.value<double>());
    EXPECT_EQ(a.value<std::string>(), b.value<std::string>());
}

void expectSameContent(const Content& a, const Content& b) {
    // Both contents go through the same lines below, so a failure would not tell which one it
    // concerns; the trace adds the content type to the message.
    SCOPED_TRACE(a.type());
    EXPECT_EQ(a.type(), b.type());
    EXPECT_EQ(a.text(), b.text());
    EXPECT_EQ(a.latitude(), b.latitude());
    EXPECT_EQ(a.longitude(), b.longitude());
    EXPECT_EQ(a.address(), b.address());
    EXPECT_EQ(a.displayName(), b.displayName());
    EXPECT_EQ(a.remotePath(), b.remotePath());
    EXPECT_EQ(a.secretKey(), b.secretKey());
    EXPECT_EQ(a.fileLength(), b.fileLength());
    EXPECT_EQ(a.action(), b.action());
    EXPECT_EQ(a.duration(), b.duration());
    expectSameSize(a.size(), b.size());
    EXPECT_EQ(a.thumbnailRemotePath(), b.thumbnailRemotePath());
    EXPECT_EQ(a.thumbnailSecretKey(), b.thumbnailSecretKey());
    EXPECT_EQ(a.thumbnailDisplayName(), b.thumbnailDisplayName());
    EXPECT_EQ(a.thumbnailFileLength(), b.thumbnailFileLength());
    expectSameSize(a.thumbnailSize(), b.thumbnailSize());
    // The loop indexes both lists with the size of the first, so it must not run when the lengths
    // differ. The assertion leaves only this helper; the calling test goes on.
    ASSERT_EQ(a.commandParams().size(), b.commandParams().size());
    for (size_t i = 0; i < a.commandParams().size(); ++i)
        expectSameKeyValue(*a.commandParams()[i], *b.commandParams()[i]);
}

TEST(MessageBodyTest, ChatItemRoundTripThroughProtocAndWrappers) {
    // The item starts without a body and with an explicit id; the body is given later through
    // setMessageBody(), which must fill the payload and leave the id alone.
    Message sent(JID("bob", "org#app", "chat.example", ""), nullptr, 123456789);
    sent.setFrom(JID("alice", "org#app", "chat.example", "phone"));
    MessageBody* body = richBody();
    // The raw pointer stays in use after the handover: the comparisons below read the sender's
    // body through it, so sent must outlive them.
    sent.setMessageBody(body);
    EXPECT_EQ(sent.messageId(), 123456789u);
    EXPECT_EQ(sent.nameSpace(), Meta::CHAT);

    // An independent decoder sees exactly the fields that were set.
    EXPECT_EQ(protocDecode("quorvel.pb.MessageBody", sent.payload()), kRichBodyProtoc);

    // The whole item travels; the receiver rebuilds every field through the wrappers.
    quorvel::pb::Meta onWire;
    ASSERT_TRUE(onWire.ParseFromString(sent.serialize2String()));
    Message received(onWire);
    EXPECT_EQ(received.messageId(), 123456789u);
    const MessageBody* got = received.messageBody();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->type(), MessageBody::CHAT);
    EXPECT_EQ(got->from().full(), "alice");
    EXPECT_EQ(got->to().full(), "bob");
    // This is the id of an acknowledged message inside the body, not the id of the item, and it
    // reads as 0 because an ordinary chat body has none.
    EXPECT_EQ(got->messageId(), 0u);
    ASSERT_EQ(got->contents().size(), 7u);
    for (size_t i = 0; i < got->contents().size(); ++i) expectSameContent(*body->contents()[i], *got->contents()[i]);
    ASSERT_EQ(got->exts().size(), 8u);
    for (size_t i = 0; i < got->exts().size(); ++i) {
        expectSameKeyValue(*body->exts()[i], *got->exts()[i]);
        EXPECT_EQ(got->exts()[i]->valueType(), static_cast<int>(i) + 1);
    }

    // The values as the receiver's readers give them.
    const Content& file = *got->contents()[5];
    // The reader gives the original unsigned length while the wire field holds the same 32 bits as
    // a negative number.
    EXPECT_EQ(file.fileLength(), 3000000000u);
    EXPECT_EQ(file.pb().file_length(), -1294967296);
    const Content& image = *got->contents()[1];
    expectSameSize(image.size(), {1000, 500});
    expectSameSize(image.thumbnailSize(), {100, 50});
    EXPECT_EQ(got->exts()[2]->value<unsigned int>(), 4000000000u);
    EXPECT_EQ(got->exts()[3]->value<long long>(), -9000000000LL);
    EXPECT_EQ(got->exts()[5]->value<double>(), 1e300);
    EXPECT_EQ(got->exts()[7]->value<std::string>(), "{\"x\":[1,2]}");
    // Serializing the rebuilt body must give the same bytes, so the receiver has neither lost nor
    // added a field.
    EXPECT_EQ(got->serialize2String(), body->serialize2String());
}

TEST(MessageBodyTest, WrapperListsStayParallelToTheWireLists) {
    quorvel::pb::MessageBody wire;
    std::unique_ptr<MessageBody> rich(richBody());
    // A copy of the wire form is taken so that the wrappers built from it can be compared with a
    // source they do not share.
    wire.CopyFrom(rich->pb());
    MessageBody copy(wire);
    ASSERT_EQ(copy.contents().size(), static_cast<size_t>(wire.contents_size()));
    ASSERT_EQ(copy.exts().size(), static_cast<size_t>(wire.ext_size()));
    // The wrapper at index i must hold the same bytes as the wire element at index i; equal
    // lengths alone would not reveal a swapped order.
    for (int i = 0; i < wire.contents_size(); ++i)
        EXPECT_EQ(copy.contents()[i]->pb().SerializeAsString(), wire.contents(i).SerializeAsString());
    EXPECT_EQ(copy.contents()[6]->commandParams().size(), 2u);

    copy.clearContents();
    copy.clearExts();
    EXPECT_TRUE(copy.contents().empty());
    EXPECT_TRUE(copy.exts().empty());
    // Clearing must empty the wire lists along with the wrapper lists. Type and addresses remain,
    // which shows that only the two lists were touched.
    EXPECT_EQ(protocDecode("quorvel.pb.MessageBody", copy.serialize2String()),
              "type: CHAT\nfrom {\n  name: \"alice\"\n}\nto {\n  name: \"bob\"\n}\n");

    MessageBody empty;
    // Null additions are ignored; an empty element in either list would show up as bytes in the
    // serialized body.
    empty.addContent(nullptr);
    empty.addExt(nullptr);
    EXPECT_EQ(empty.serialize2String(), "");
}

TEST(MessageBodyTest, AddedContentIsASnapshotButItsDumpShowsLaterChanges) {
    MessageBody body(MessageBody::CHAT);
    Content* content = textContent("before");
    body.addContent(content);
    // The two texts differ in length on purpose of the dump, which prints only sizes: 6 bytes
    // would mean "before", 5 bytes means "after". The wire form was copied when the content was
    // added, whereas toString() reads the wrapper that is still being changed through this
    // pointer.
    content->setText("after");
    EXPECT_EQ(body.pb().contents(0).text(), "before");
    EXPECT_EQ(protocDecode("quorvel.pb.MessageBody", body.serialize2String()),
              "type: CHAT\ncontents {\n  type: TEXT\n  text: \"before\"\n}\n");
    EXPECT_EQ(body.toString(), "{ chattype : CHAT, contents : [ { contenttype : TEXT, text : (5 bytes) } ] }");
}

TEST(MessageBodyTest, ContentWriterRules) {
    Content c(Content::IMAGE);
    c.setSize({640, 480});
    expectSameSize(c.size(), {640, 480});
    // Sizes need both sides above zero; anything else removes the field.
    for (Content::Size bad : {Content::Size{0, 480}, Content::Size{640, -1},
                              Content::Size{std::numeric_limits<double>::quiet_NaN(), 10}}) {
        // Each round starts from a valid size, so the absent field afterwards proves that the bad
        // value removed it and was not merely skipped. NaN needs its own case because every
        // ordering comparison with it is false, so a test such as width <= 0 would not catch it.
        c.setSize({640, 480});
        c.setSize(bad);
        EXPECT_FALSE(c.pb().has_size());
        expectSameSize(c.size(), {0, 0});
    }
    c.setThumbnailSize({1, 1});
    c.setThumbnailSize({1, 0});
    EXPECT_FALSE(c.pb().has_thumbnail_size());

    // Thumbnail texts vanish when emptied; the plain texts stay present even when empty.
    c.setThumbnailRemotePath("https://t");
    c.setThumbnailSecretKey("s");
    c.setThumbnailDisplayName("t.jpg");
    c.setThumbnailRemotePath("");
    c.setThumbnailSecretKey("");
    c.setThumbnailDisplayName("");
    c.setRemotePath("");
    c.setSecretKey("");
    // Numbers set to zero are still written. Presence is tracked apart from the value, so an
    // explicit 0 and an absent field differ on the wire even though the readers return 0 for both.
    c.setFileLength(0);
    c.setThumbnailFileLength(0);
    c.setDuration(0);
    c.setLatitude(0);
    EXPECT_EQ(protocDecode("quorvel.pb.MessageBody.Content", c.pb().SerializeAsString()),
              "type: IMAGE\nlatitude: 0\nremote_path: \"\"\nsecret_key: \"\"\nfile_length: 0\nduration: 0\n"
              "thumbnail_file_length: 0\n");

    // The largest unsigned value has all 32 bits set and is stored as -1; 2147483648 has only the
    // top bit set and is stored as the smallest int. Both must come back unchanged through the
    // unsigned readers.
    c.setDuration(4294967295u);
    c.setThumbnailFileLength(2147483648u);
    EXPECT_EQ(c.duration(), 4294967295u);
    EXPECT_EQ(c.pb().duration(), -1);
    EXPECT_EQ(c.thumbnailFileLength(), 2147483648u);
    // Written as a subtraction because 2147483648 does not fit in an int, so the plain negative
    // literal would have a wider type.
    EXPECT_EQ(c.pb().thumbnail_file_length(), -2147483647 - 1);
}

TEST(MessageBodyTest, AbsentFieldsReadAsDefaults) {
    Content c(quorvel::pb::MessageBody_Content{});
    // An absent type reads as -1, which is no valid type, whereas absent numbers read as 0 and
    // absent texts as empty. Only the has_ functions of pb() can tell an absent number from a
    // zero.
    EXPECT_EQ(c.type(), -1);
    EXPECT_EQ(c.text(), "");
    EXPECT_EQ(c.latitude(), 0.0);
    EXPECT_EQ(c.fileLength(), 0u);
    EXPECT_EQ(c.duration(), 0u);
    expectSameSize(c.size(), {0, 0});
    expectSameSize(c.thumbnailSize(), {0, 0});
    EXPECT_TRUE(c.commandParams().empty());

    MessageBody body;
    EXPECT_EQ(body.type(), -1);
    EXPECT_EQ(body.from().full(), "");
    EXPECT_EQ(body.to().full(), "");
    EXPECT_EQ(body.messageId(), 0u);
    EXPECT_EQ(body.serialize2String(), "");
}

TEST(MessageBodyTest, AcknowledgementBodies) {
    // The ULL suffix selects the constructor that takes a message id; a null content pointer
    // selects the other one, as in the last case below. An id of 0 counts as no id and is left out
    // of the wire form.
    MessageBody noId(MessageBody::READ_ACK, JID(""), JID(""), 0ULL);
    EXPECT_EQ(noId.messageId(), 0u);
    EXPECT_FALSE(noId.pb().has_ack_message_id());
    // Empty addresses are still written, as empty messages.
    EXPECT_EQ(noId.serialize2String(), std::string("\x08\x04\x12\x00\x1a\x00", 6));

    MessageBody recall(MessageBody::RECALL, JID("alice"), JID("bob"), 18446744073709551615ULL);
    // The largest 64-bit id must stay unsigned in the reader, on the wire and in the dump; a
    // detour through a signed type would turn it into -1.
    EXPECT_EQ(recall.messageId(), 18446744073709551615ULL);
    EXPECT_EQ(protocDecode("quorvel.pb.MessageBody", recall.serialize2String()),
              "type: RECALL\nfrom {\n  name: \"alice\"\n}\nto {\n  name: \"bob\"\n}\n"
              "ack_message_id: 18446744073709551615\n");
    EXPECT_EQ(recall.toString(), "{ chattype : RECALL, from : alice, to : bob, ack_message_id : 18446744073709551615 }");

    MessageBody deliver(MessageBody::DELIVER_ACK, JID("bob"), JID("alice"), nullptr);
    EXPECT_TRUE(deliver.contents().empty());
    // Type 5, then a sender of 5 bytes holding a 3-byte name, then a receiver of 7 bytes holding a
    // 5-byte name: 2 + 7 + 9 = 18 bytes. The literal is split before the names because b and a are
    // hex digits and would otherwise be read as part of the preceding escape.
    EXPECT_EQ(deliver.serialize2String(), std::string("\x08\x05\x12\x05\x12\x03" "bob\x1a\x07\x12\x05" "alice", 18));
}

TEST(MessageBodyTest, OutOfRangeEnumsAreRefusedBySettersAndKeptFromTheWire) {
    // The cast forces a value outside the enum. The setter refuses it, so the type stays unset and
    // reads as -1; the same holds for the content type below.
    MessageBody body(static_cast<MessageBody::Type>(9));
    EXPECT_EQ(body.type(), -1);
    Content content(static_cast<Content::ContentType>(-1));
    EXPECT_EQ(content.type(), -1);
    EXPECT_EQ(content.pb().SerializeAsString(), "");

    // type 9, a content of type 12 with a field 30, an ext with type 11.
    const std::string received("\x08\x09\x22\x05\x08\x0c\xf0\x01\x01\x2a\x02\x10\x0b", 13);
    MessageBody parsed;
    ASSERT_TRUE(parsed.parseFromString(received));
    EXPECT_EQ(parsed.type(), -1);
    ASSERT_EQ(parsed.contents().size(), 1u);
    EXPECT_EQ(parsed.contents()[0]->type(), -1);
    ASSERT_EQ(parsed.exts().size(), 1u);
    EXPECT_EQ(parsed.exts()[0]->valueType(), -1);
    // Values the enums do not know are kept as unknown fields and written out again, so a body can
    // be passed on without loss. The decoder shows them by number, and the body's own type comes
    // last because unknown fields follow the known ones.
    EXPECT_EQ(protocDecode("quorvel.pb.MessageBody", parsed.serialize2String()),
              "contents {\n  1: 12\n  30: 1\n}\next {\n  2: 11\n}\n1: 9\n");
    // Wrapper copies made from the wire keep them as well.
    EXPECT_EQ(protocDecode("quorvel.pb.MessageBody.Content", parsed.contents()[0]->pb().SerializeAsString()),
              "1: 12\n30: 1\n");
    // The dump prints known fields only, so each element leaves an empty pair of braces instead of
    // the unknown numbers.
    EXPECT_EQ(parsed.toString(), "{ contents : [ {  } ], exts : [ {  } ] }");
}

TEST(MessageBodyTest, ParseResultsAndEndGroupAtTopLevel) {
    MessageBody failed;
    // A content whose length runs past the end.
    EXPECT_FALSE(failed.parseFromString(std::string("\x08\x01\x22\x09\x08\x00", 6)));
    EXPECT_TRUE(failed.contents().empty());

    // An end-group tag at the top level ends the body: what precedes it counts, the rest is ignored.
    const std::string text("\x08\x01\x22\x04\x12\x02hi", 8);
    // 0c is field 1 with wire type 4, an end-group tag with no group open. The two ff bytes after
    // it are an unfinished varint, so parsing would fail if they were read at all.
    const std::string withEndGroup = text + std::string("\x0c\xff\xff", 3);
    quorvel::pb::MessageBody raw;
    EXPECT_FALSE(raw.ParseFromString(withEndGroup));  // the runtime itself refuses it
    MessageBody ended;
    ASSERT_TRUE(ended.parseFromString(withEndGroup));
    EXPECT_EQ(ended.type(), MessageBody::CHAT);
    ASSERT_EQ(ended.contents().size(), 1u);
    EXPECT_EQ(ended.contents()[0]->text(), "hi");
    EXPECT_EQ(ended.serialize2String(), text);

    // The same through a received item.
    Message item(chatMeta(withEndGroup));
    ASSERT_NE(item.messageBody(), nullptr);
    EXPECT_EQ(item.messageBody()->contents().size(), 1u);
    // A content built directly from bytes follows the same rule and keeps what came before the
    // end-group tag.
    Content content(std::string("\x12\x02hi\x0c", 5));
    EXPECT_EQ(content.text(), "hi");
}

TEST(MessageBodyTest, BodiesBeyondTheObjectCapsAreNotRead) {
    const auto repeated = [](const std::string& element, size_t count) {
        std::string bytes;
        for (size_t i = 0; i < count; ++i) bytes += element;
        return bytes;
    };
    // A tag with length 0 is the smallest possible element, so two bytes stand for one wrapper
    // object. The limits therefore have to count elements; the size of the payload says little
    // about how many objects it asks for.
    const std::string emptyContent("\x22\x00", 2);
    const std::string emptyExt("\x2a\x00", 2);
    // Each list is tried exactly at its cap and one above it, so a comparison that is off by one
    // fails in one direction or the other.
    const struct {
        const char* name;
        std::string bytes;
        bool read;
    } cases[] = {
        {"contents at the cap", repeated(emptyContent, kMaxContentsPerMessage), true},
        {"contents over the cap", repeated(emptyContent, kMaxContentsPerMessage + 1), false},
        {"extensions at the cap", repeated(emptyExt, kMaxExtsPerMessage), true},
        {"extensions over the cap", repeated(emptyExt, kMaxExtsPerMessage + 1), false},
    };
    for (const auto& c : cases) {
        MessageBody body;
        EXPECT_EQ(body.parseFromString(c.bytes), c.read) << c.name;
        if (!c.read) {
            // A refused body must not keep the elements it could have taken before reaching the
            // cap; both lists have to be empty.
            EXPECT_TRUE(body.contents().empty()) << c.name;
            EXPECT_TRUE(body.exts().empty()) << c.name;
        }
    }
    // Parameters of one content: one content with one more parameter than its cap.
    const std::string params = repeated(std::string("\x5a\x00", 2), kMaxParamsPerContent + 1);
    std::string content = "\x22";
    std::string length;
    // Encodes the length as a varint: seven bits at a time, lowest first, with the high bit set on
    // each byte but the last. A length of 300 would give ac (44 with the high bit) and then 02.
    for (size_t n = params.size(); ; n >>= 7) {
        if (n < 0x80) {
            length += static_cast<char>(n);
            break;
        }
        length += static_cast<char>((n & 0x7f) | 0x80);
    }
    MessageBody body;
    EXPECT_FALSE(body.parseFromString(content + length + params));
    EXPECT_TRUE(body.contents().empty());
}

TEST(MessageBodyTest, ContentFromSerializedTextFillsTheParameterList) {
    Content command(Content::COMMAND);
    command.setAction("go");
    command.addCommandParam(new KeyValue("a", std::string("1")));
    // The null is ignored, so the copy built from the bytes must find one parameter, not two.
    command.addCommandParam(nullptr);
    Content copy(command.pb().SerializeAsString());
    EXPECT_EQ(copy.action(), "go");
    ASSERT_EQ(copy.commandParams().size(), 1u);
    EXPECT_EQ(copy.commandParams()[0]->value<std::string>(), "1");
}

TEST(MessageBodyTest, ReceivedItems) {
    Message emptyPayload(chatMeta(""));
    // An empty payload is a valid body with nothing set, so the item has a body object whose type
    // reads as -1. Only a payload that fails to parse, like the next one, leaves the pointer null.
    ASSERT_NE(emptyPayload.messageBody(), nullptr);
    EXPECT_EQ(emptyPayload.messageBody()->type(), -1);
    EXPECT_TRUE(emptyPayload.messageBody()->contents().empty());
    EXPECT_EQ(emptyPayload.messageId(), 77u);

    // A content that announces 5 bytes while only 1 follows.
    Message broken(chatMeta(std::string("\x22\x05\x08", 3)));
    EXPECT_EQ(broken.messageBody(), nullptr);

    // These bytes would be a valid chat body, but the namespace is not CHAT, so they are not read
    // as one and the dump of the payload is empty.
    Message roster(chatMeta(std::string("\x08\x01", 2), Meta::ROSTER));
    EXPECT_EQ(roster.messageBody(), nullptr);
    EXPECT_EQ(roster.payloadToString(), "");
}

TEST(MessageBodyTest, PayloadIsASnapshotOfTheBody) {
    auto* body = new MessageBody(MessageBody::CHAT, JID("a"), JID("b"), textContent("one"));
    Message msg(JID("b"), body, 0);
    // An id of 0 asks for a generated one, while the explicit 5 given to the item further down is
    // kept as it is.
    EXPECT_NE(msg.messageId(), 0u);  // the generated id stays
    const std::string first = msg.payload();
    EXPECT_EQ(first, body->serialize2String());

    body->addContent(textContent("two"));
    // The payload was serialized when the body was handed over, so changing the body alone does
    // not reach it; the sender has to call setMessageBody() again before the change can travel.
    EXPECT_EQ(msg.payload(), first);
    // Being given the pointer it already holds, the message must keep the body alive, since the
    // body is read again right after this call.
    msg.setMessageBody(body);  // handing over the same body refreshes the payload
    EXPECT_EQ(msg.payload(), body->serialize2String());
    EXPECT_NE(msg.payload(), first);

    // Replacing with a different body; then with none.
    auto* other = new MessageBody(MessageBody::GROUPCHAT);
    // The message now holds a different body, and the old pointer is not used from here on.
    msg.setMessageBody(other);
    EXPECT_EQ(msg.messageBody(), other);
    EXPECT_EQ(msg.payload(), std::string("\x08\x02", 2));
    msg.setMessageBody(nullptr);
    EXPECT_EQ(msg.messageBody(), nullptr);
    // Dropping an existing body also removes the payload made from it, so the field is absent and
    // not merely empty.
    EXPECT_FALSE(msg.pb().has_payload());

    // Without a body, null changes nothing.
    Message bare(JID("b"), nullptr, 5);
    EXPECT_FALSE(bare.pb().has_payload());
    // A payload set by hand has no body object behind it. Passing null must not wipe it, in
    // contrast to the case above where a body was present.
    bare.setPayload("raw");
    bare.setMessageBody(nullptr);
    EXPECT_EQ(bare.payload(), "raw");
    EXPECT_EQ(bare.messageId(), 5u);
    bare.setMessageId(6);
    EXPECT_EQ(bare.pb().id(), 6u);
    EXPECT_EQ(bare.to().full(), "b");
}

TEST(MessageBodyTest, DumpKeepsTheStructureNeverTheContentOrTheSecrets) {
    std::unique_ptr<MessageBody> body(richBody());
    // Ids, types, sizes and lengths; of texts, names, paths, places and extension values only the
    // size (or nothing); secrets as "***".
    EXPECT_EQ(body->toString(),
              "{ chattype : CHAT, from : alice, to : bob, contents : [ "
              "{ contenttype : TEXT, text : (5 bytes) }, "
              "{ contenttype : IMAGE, displayname : (5 bytes), remotepath : (15 bytes), secretkey : ***, "
              "filelength : 1024, size : { width : 1000, height : 500 }, thumbnailremotepath : (17 bytes), "
              "thumbnailsecretkey : ***, thumbnaildisplayname : (7 bytes), thumbnailfilelength : 99, "
              "thumbnailsize : { width : 100, height : 50 } }, "
              "{ contenttype : VIDEO, displayname : (5 bytes), remotepath : (15 bytes), secretkey : ***, "
              "filelength : 4096, duration : 12, size : { width : 640, height : 480 } }, "
              "{ contenttype : LOCATION, latitude : ***, longitude : ***, address : (9 bytes) }, "
              "{ contenttype : VOICE, displayname : (5 bytes), remotepath : (15 bytes), secretkey : ***, "
              "filelength : 2048, duration : 7 }, "
              "{ contenttype : FILE, displayname : (7 bytes), remotepath : (15 bytes), secretkey : ***, "
              "filelength : -1294967296 }, "
              "{ contenttype : COMMAND, action : (7 bytes), params : [ { key : p1, type : 7, value : (2 bytes) }, "
              "{ key : p2, type : 7, value : (0 bytes) } ] } ], "
              "exts : [ { key : b, type : 1, value : *** }, { key : i, type : 2, value : *** }, "
              "{ key : u, type : 3, value : *** }, { key : ll, type : 4, value : *** }, "
              "{ key : f, type : 5, value : *** }, { key : d, type : 6, value : *** }, "
              "{ key : s, type : 7, value : (4 bytes) }, { key : j, type : 8, value : (11 bytes) } ] }");

    const std::string dump = body->toString();
    // These checks repeat part of the exact comparison above, but they still catch a leaked value
    // if the expected dump is ever updated to match a changed format.
    for (const char* secret : {"img-secret", "thumb-secret", "vid-secret", "voice-secret", "file-secret", "hello",
                               "Main St", "39.5", "refresh", "https://"})
        EXPECT_EQ(dump.find(secret), std::string::npos) << secret;

    // A peer cannot start a forged log line through any text of the body.
    auto* forged = new Content(Content::FILE);
    // Text, display name and action are all set on a FILE content: the setters do not depend on
    // the content type, and the dump shows whatever is set. These values appear only as sizes, so
    // their control characters cannot reach the output.
    forged->setText("a\r\nRECV:");
    forged->setDisplayName("x\ny");
    forged->setAction("\x1b[2J");
    // The address name and the extension key are printed as text, so here the line breaks must be
    // escaped, each becoming a backslash followed by a letter.
    MessageBody evil(MessageBody::CHAT, JID("eve\n"), JID("bob"), forged);
    evil.addExt(new KeyValue("k\r", std::string("v\n")));
    const std::string evilDump = evil.toString();
    EXPECT_EQ(evilDump.find_first_of("\r\n\x1b"), std::string::npos) << evilDump;
    EXPECT_EQ(evilDump,
              "{ chattype : CHAT, from : eve\\n, to : bob, contents : [ { contenttype : FILE, text : (8 bytes), "
              "displayname : (3 bytes), action : (4 bytes) } ], exts : [ { key : k\\r, type : 7, value : (2 bytes) } ] }");

    EXPECT_EQ(MessageBody().toString(), "{  }");
}

TEST(MessageBodyTest, ItemDumpPrintsTheBodyAsPayload) {
    Message withBody(chatMeta(std::string("\x08\x01", 2)));
    EXPECT_EQ(withBody.payloadToString(), "{ chattype : CHAT }");
    // The item's dump embeds the structured dump of the body in place of the raw payload bytes.
    EXPECT_EQ(withBody.toString(), "{ id : 77, ns : CHAT, payload : { chattype : CHAT } }");

    auto* file = new Content(Content::FILE);
    file->setSecretKey("top-secret");
    Message sent(JID("bob"), new MessageBody(MessageBody::CHAT, JID("alice"), JID("bob"), file), 9);
    // The item prints its own receiver and, inside the payload, the body's addresses; it has no
    // sender of its own because none was set. The secret stays masked on this path too.
    EXPECT_EQ(sent.toString(),
              "{ id : 9, to : bob, ns : CHAT, payload : { chattype : CHAT, from : alice, to : bob, "
              "contents : [ { contenttype : FILE, secretkey : *** } ] } }");
}

}  // namespace
}  // namespace quorvel::protocol
