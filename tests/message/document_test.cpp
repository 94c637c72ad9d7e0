// The JSON document of a message: member order and compact form, every body kind and attribute
// kind, and the decoder's tolerance of what it does not know.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/message/qvcmdmessagebody.h"
#include "src/message/qvimagemessagebody.h"
#include "src/message/qvlocationmessagebody.h"
#include "src/message/qvmessageconstants.h"
#include "src/message/qvmessageencoder.h"
#include "src/message/qvtextmessagebody.h"
#include "src/message/qvvideomessagebody.h"
#include "src/message/qvvoicemessagebody.h"
#include "tests/support/test_env.h"

namespace quorvel::test {
namespace {

// Checks the JSON text of a message in both directions. Small builders make bodies with known
// fields; the encoder turns the message into text, which is compared whole or handed to the
// decoder, and the decoded message is read field by field or encoded again. A flag of the encoder
// decides whether local paths and download states are written. Later tests feed hand-written
// documents to the decoder to show what it ignores, what it replaces with defaults and what makes
// it refuse the whole text. The message id is not written, so a decoded message has an empty one.
std::shared_ptr<QVMessage> messageWith(std::shared_ptr<QVMessageBody> body) {
    auto m = std::make_shared<QVMessage>("1", QVMessage::CHAT_TYPE_CHAT);
    m->setFrom("alice");
    m->setTo("bob");
    m->addBody(std::move(body));
    return m;
}

// Field values are unlike each other, so a member written from or read into the wrong field shows
// up. The file length of 5000000000 is above 4294967295, the largest unsigned 32-bit value, so a
// narrower type on the way would change it.
std::shared_ptr<QVImageMessageBody> image() {
    auto b = std::make_shared<QVImageMessageBody>();
    b->setRemotePath("https://h/i");
    b->setDisplayName("i.jpg");
    b->setSecretKey("s1");
    b->setSize({640.0, 480.5});
    b->setFileLength(5000000000LL);
    b->setLocalPath("/l/i.jpg");
    b->setDownloadStatus(QVFileMessageBody::DOWNLOAD_STATUS_FAILED);
    b->setThumbnailRemotePath("https://h/t");
    b->setThumbnailSecretKey("s2");
    b->setThumbnailDisplayName("t.jpg");
    b->setThumbnailFileLength(12);
    b->setThumbnailSize({64.0, 48.0});
    b->setThumbnailLocalPath("/l/t.jpg");
    b->setThumbnailDownloadStatus(QVFileMessageBody::DOWNLOAD_STATUS_DOWNLOADING);
    return b;
}

// No main secret and no thumbnail remote path are set. The encoder then leaves out "secret" but
// still writes "thumb" as an empty string. An image differs here: without a thumbnail remote path
// it writes no thumbnail members.
std::shared_ptr<QVVideoMessageBody> video() {
    auto b = std::make_shared<QVVideoMessageBody>();
    b->setRemotePath("https://h/v");
    b->setDisplayName("v.mp4");
    b->setSize({1.5, 2.0});
    b->setDuration(33);
    b->setFileLength(99);
    b->setLocalPath("/l/v.mp4");
    b->setDownloadStatus(QVFileMessageBody::DOWNLOAD_STATUS_PENDING);
    b->setThumbnailSecretKey("ts");
    b->setThumbnailLocalPath("/l/v.jpg");
    b->setThumbnailDownloadStatus(QVFileMessageBody::DOWNLOAD_STATUS_SUCCEEDED);
    return b;
}

std::shared_ptr<QVVoiceMessageBody> voice() {
    auto b = std::make_shared<QVVoiceMessageBody>();
    b->setRemotePath("https://h/a");
    b->setDisplayName("a.amr");
    b->setSecretKey("k");
    b->setDuration(7);
    b->setFileLength(3);
    b->setLocalPath("/l/a.amr");
    b->setDownloadStatus(QVFileMessageBody::DOWNLOAD_STATUS_FAILED);
    return b;
}

// The quotes in the name have to be escaped in the document, and the length of -1 is written and
// read back as it is, not turned into 0.
std::shared_ptr<QVFileMessageBody> file() {
    auto b = std::make_shared<QVFileMessageBody>(QVMessageBody::FILE);
    b->setRemotePath("https://h/f");
    b->setDisplayName("f \"q\".txt");
    b->setFileLength(-1);
    b->setLocalPath("/l/f.txt");
    b->setDownloadStatus(QVFileMessageBody::DOWNLOAD_STATUS_FAILED);
    return b;
}

// z comes before a, and this order is kept in the document, unlike that of attributes, which are
// sorted by key. Each pair becomes an object of its own in the param array, {"z":"1"} and then
// {"a":"2"}.
std::shared_ptr<QVCmdMessageBody> command() {
    auto b = std::make_shared<QVCmdMessageBody>("act");
    b->setParams({{"z", "1"}, {"a", "2"}});
    b->setIsDeliverOnlineOnly(true);
    return b;
}

// Whole texts are compared, so a change in member order, spacing or number form fails just as a
// wrong value does.
TEST(MessageDocument, MemberOrderAndCompactFormOfEveryBodyKind) {
    struct Case {
        std::shared_ptr<QVMessageBody> body;
        const char* withLocal;
        const char* withoutLocal;
    };
    // Download states are written as numbers: downloading 0, succeeded 1, failed 2, pending 3.
    // Whole sizes keep their decimal point, 640.0 and not 640, which the decoder depends on, since
    // it does not take integers as sizes. Letters beyond ASCII go out as UTF-8, while quotes and
    // line breaks are escaped.
    const Case cases[] = {
        {std::make_shared<QVTextMessageBody>("h\u00e9 \"x\"\n"), R"({"type":"txt","msg":"hé \"x\"\n"})",
         R"({"type":"txt","msg":"hé \"x\"\n"})"},
        {image(),
         R"({"type":"img","url":"https://h/i","filename":"i.jpg","secret":"s1","size":{"width":640.0,"height":480.5},"file_length":5000000000,"localPath":"/l/i.jpg","attachmentDownloadStatus":2,"thumb":"https://h/t","thumb_secret":"s2","thumbFilename":"t.jpg","thumbFileLength":12,"thumbSize":{"thumbWidth":64.0,"thumbHeight":48.0},"thumbLocalPath":"/l/t.jpg","thumbnailDownloadStatus":0})",
         R"({"type":"img","url":"https://h/i","filename":"i.jpg","secret":"s1","size":{"width":640.0,"height":480.5},"file_length":5000000000,"thumb":"https://h/t","thumb_secret":"s2","thumbFilename":"t.jpg","thumbFileLength":12,"thumbSize":{"thumbWidth":64.0,"thumbHeight":48.0}})"},
        {video(),
         R"({"type":"video","url":"https://h/v","filename":"v.mp4","size":{"width":1.5,"height":2.0},"length":33,"file_length":99,"localPath":"/l/v.mp4","attachmentDownloadStatus":3,"thumb":"","thumb_secret":"ts","thumbLocalPath":"/l/v.jpg","thumbnailDownloadStatus":1})",
         R"({"type":"video","url":"https://h/v","filename":"v.mp4","size":{"width":1.5,"height":2.0},"length":33,"file_length":99,"thumb":"","thumb_secret":"ts"})"},
        {voice(),
         R"({"type":"audio","url":"https://h/a","filename":"a.amr","secret":"k","length":7,"file_length":3,"localPath":"/l/a.amr","attachmentDownloadStatus":2})",
         R"({"type":"audio","url":"https://h/a","filename":"a.amr","secret":"k","length":7,"file_length":3})"},
        {file(),
         R"({"type":"file","url":"https://h/f","filename":"f \"q\".txt","file_length":-1,"localPath":"/l/f.txt","attachmentDownloadStatus":2})",
         R"({"type":"file","url":"https://h/f","filename":"f \"q\".txt","file_length":-1})"},
        {std::make_shared<QVLocationMessageBody>(0.0, -12.25, "here"), R"({"type":"loc","addr":"here","lat":0.0,"lng":-12.25})",
         R"({"type":"loc","addr":"here","lat":0.0,"lng":-12.25})"},
        {command(), R"({"type":"cmd","action":"act","param":[{"z":"1"},{"a":"2"}]})",
         R"({"type":"cmd","action":"act","param":[{"z":"1"},{"a":"2"}]})"},
        {std::make_shared<QVCmdMessageBody>("bare"), R"({"type":"cmd","action":"bare"})", R"({"type":"cmd","action":"bare"})"},
    };
    for (const Case& c : cases) {
        auto m = messageWith(c.body);
        SCOPED_TRACE(QVMessageBody::typeTag(c.body->type()));
        EXPECT_EQ(QVMessageEncoder::encodeToJson(*m, true),
                  std::string(R"({"from":"alice","to":"bob","bodies":[)") + c.withLocal + "]}");
        EXPECT_EQ(QVMessageEncoder::encodeToJson(*m, false),
                  std::string(R"({"from":"alice","to":"bob","bodies":[)") + c.withoutLocal + "]}");
    }
}

TEST(MessageDocument, EveryBodyKindDecodesFieldByField) {
    auto m = std::make_shared<QVMessage>("1", QVMessage::CHAT_TYPE_CHAT);
    m->setFrom("alice");
    m->setTo("bob");
    // All seven bodies travel in one message, so the index of a decoded body is the place in which
    // it was added.
    for (auto body : std::vector<std::shared_ptr<QVMessageBody>>{std::make_shared<QVTextMessageBody>("t"), image(),
                                                                video(), voice(), file(),
                                                                std::make_shared<QVLocationMessageBody>(1.5, 2.5, "a"),
                                                                command()}) {
        m->addBody(body);
    }
    // Without local members the decoder finds no path or state and must give an empty path and the
    // pending state. The other fields must be the same in both rounds.
    for (bool local : {true, false}) {
        SCOPED_TRACE(local ? "with local members" : "without local members");
        auto d = QVMessageEncoder::decodeFromJson(QVMessageEncoder::encodeToJson(*m, local));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->msgId(), "");
        EXPECT_EQ(d->from(), "alice");
        EXPECT_EQ(d->to(), "bob");
        auto bodies = d->bodies();
        ASSERT_EQ(bodies.size(), 7u);
        const auto pending = QVFileMessageBody::DOWNLOAD_STATUS_PENDING;

        EXPECT_EQ(std::static_pointer_cast<QVTextMessageBody>(bodies[0])->text(), "t");

        // The cast below is unchecked, so the type is asserted first; a body of another kind stops
        // the test here instead of being read as the wrong class.
        ASSERT_EQ(bodies[1]->type(), QVMessageBody::IMAGE);
        auto i = std::static_pointer_cast<QVImageMessageBody>(bodies[1]);
        EXPECT_EQ(i->remotePath(), "https://h/i");
        EXPECT_EQ(i->displayName(), "i.jpg");
        EXPECT_EQ(i->secretKey(), "s1");
        EXPECT_EQ(i->size().width, 640.0);
        EXPECT_EQ(i->size().height, 480.5);
        EXPECT_EQ(i->fileLength(), 5000000000LL);
        EXPECT_EQ(i->localPath(), local ? "/l/i.jpg" : "");
        EXPECT_EQ(i->downloadStatus(), local ? QVFileMessageBody::DOWNLOAD_STATUS_FAILED : pending);
        EXPECT_EQ(i->thumbnailRemotePath(), "https://h/t");
        EXPECT_EQ(i->thumbnailSecretKey(), "s2");
        EXPECT_EQ(i->thumbnailDisplayName(), "t.jpg");
        EXPECT_EQ(i->thumbnailFileLength(), 12);
        EXPECT_EQ(i->thumbnailSize().width, 64.0);
        EXPECT_EQ(i->thumbnailSize().height, 48.0);
        EXPECT_EQ(i->thumbnailLocalPath(), local ? "/l/t.jpg" : "");
        EXPECT_EQ(i->thumbnailDownloadStatus(), local ? QVFileMessageBody::DOWNLOAD_STATUS_DOWNLOADING : pending);

        ASSERT_EQ(bodies[2]->type(), QVMessageBody::VIDEO);
        auto v = std::static_pointer_cast<QVVideoMessageBody>(bodies[2]);
        EXPECT_EQ(v->remotePath(), "https://h/v");
        EXPECT_EQ(v->displayName(), "v.mp4");
        EXPECT_EQ(v->secretKey(), "");
        EXPECT_EQ(v->size().width, 1.5);
        EXPECT_EQ(v->duration(), 33);
        EXPECT_EQ(v->fileLength(), 99);
        EXPECT_EQ(v->thumbnailRemotePath(), "");  // no fall-back to the main file for a video
        EXPECT_EQ(v->thumbnailSecretKey(), "ts");
        EXPECT_EQ(v->thumbnailLocalPath(), local ? "/l/v.jpg" : "");
        EXPECT_EQ(v->thumbnailDownloadStatus(), local ? QVFileMessageBody::DOWNLOAD_STATUS_SUCCEEDED : pending);

        ASSERT_EQ(bodies[3]->type(), QVMessageBody::VOICE);
        auto a = std::static_pointer_cast<QVVoiceMessageBody>(bodies[3]);
        EXPECT_EQ(a->remotePath(), "https://h/a");
        EXPECT_EQ(a->secretKey(), "k");
        EXPECT_EQ(a->duration(), 7);
        EXPECT_EQ(a->fileLength(), 3);
        EXPECT_EQ(a->localPath(), local ? "/l/a.amr" : "");

        ASSERT_EQ(bodies[4]->type(), QVMessageBody::FILE);
        auto f = std::static_pointer_cast<QVFileMessageBody>(bodies[4]);
        EXPECT_EQ(f->displayName(), "f \"q\".txt");
        EXPECT_EQ(f->fileLength(), -1);
        EXPECT_EQ(f->downloadStatus(), local ? QVFileMessageBody::DOWNLOAD_STATUS_FAILED : pending);

        ASSERT_EQ(bodies[5]->type(), QVMessageBody::LOCATION);
        auto l = std::static_pointer_cast<QVLocationMessageBody>(bodies[5]);
        EXPECT_EQ(l->latitude(), 1.5);
        EXPECT_EQ(l->longitude(), 2.5);
        EXPECT_EQ(l->address(), "a");

        ASSERT_EQ(bodies[6]->type(), QVMessageBody::COMMAND);
        auto c = std::static_pointer_cast<QVCmdMessageBody>(bodies[6]);
        EXPECT_EQ(c->action(), "act");
        EXPECT_EQ(c->params(), (QVCmdMessageBody::Params{{"z", "1"}, {"a", "2"}}));
        EXPECT_FALSE(c->isDeliverOnlineOnly());  // not part of the document
    }
}

// a_small64 is set last yet written first, since the document is ordered by key. Apart from a
// marker for JSON text the kind is not written, so the decoder works it out from the value: -5
// gives int, 4000000000 is above 2147483647 and gives unsigned int, -9000000000 needs 64 bits, and
// 0.25 gives double.
TEST(MessageDocument, AttributesOfEveryKindRoundTripSortedByKey) {
    auto m = messageWith(std::make_shared<QVTextMessageBody>("x"));
    m->setAttribute("b_bool", true);
    m->setAttribute("c_int", -5);
    m->setAttribute("d_uint", 4000000000u);
    m->setAttribute("e_i64", -9000000000LL);
    m->setAttribute("f_u64", QVAttributeValue(18446744073709551615ULL).value<unsigned long long>());
    m->setAttribute("g_double", 0.25);
    m->setAttribute("h_text", "t\"x");
    m->setAttribute("i_json", QVJsonString(R"({"k":[1,2]})"));
    m->setAttribute("a_small64", 5LL);
    const std::string text = QVMessageEncoder::encodeToJson(*m, false);
    // JSON text travels as an escaped string, followed in the same object by the member
    // IsJsonString, which tells it from plain text.
    EXPECT_EQ(text, R"({"from":"alice","to":"bob","bodies":[{"type":"txt","msg":"x"}],"ext":[{"a_small64":5},)"
                    R"({"b_bool":true},{"c_int":-5},{"d_uint":4000000000},{"e_i64":-9000000000},)"
                    R"({"f_u64":18446744073709551615},{"g_double":0.25},{"h_text":"t\"x"},)"
                    R"({"i_json":"{\"k\":[1,2]}","IsJsonString":true}]})");
    auto d = QVMessageEncoder::decodeFromJson(text);
    ASSERT_TRUE(d);
    auto ext = d->ext();
    ASSERT_EQ(ext.size(), 9u);
    EXPECT_EQ(ext["a_small64"]->type(), ATTR_INT);  // fits a smaller kind: same value
    EXPECT_EQ(ext["b_bool"]->type(), ATTR_BOOL);
    EXPECT_TRUE(ext["b_bool"]->value<bool>());
    EXPECT_EQ(ext["c_int"]->value<int>(), -5);
    EXPECT_EQ(ext["d_uint"]->type(), ATTR_UINT);
    EXPECT_EQ(ext["d_uint"]->value<unsigned int>(), 4000000000u);
    EXPECT_EQ(ext["e_i64"]->type(), ATTR_INT64);
    EXPECT_EQ(ext["e_i64"]->value<long long>(), -9000000000LL);
    // Above the signed 64-bit range: kept as unsigned 64-bit.
    EXPECT_EQ(ext["f_u64"]->type(), ATTR_UINT64);
    EXPECT_EQ(ext["f_u64"]->value<unsigned long long>(), 18446744073709551615ULL);
    EXPECT_EQ(ext["g_double"]->type(), ATTR_DOUBLE);
    EXPECT_EQ(ext["g_double"]->value<double>(), 0.25);
    EXPECT_EQ(ext["h_text"]->type(), ATTR_STRING);
    EXPECT_EQ(ext["h_text"]->value<std::string>(), "t\"x");
    EXPECT_EQ(ext["i_json"]->type(), ATTR_JSONSTRING);
    EXPECT_EQ(ext["i_json"]->value<std::string>(), R"({"k":[1,2]})");
    // Written again, the document is the same.
    EXPECT_EQ(QVMessageEncoder::encodeToJson(*d, false), text);
    // A float comes back as a double of the same value.
    auto f = messageWith(std::make_shared<QVTextMessageBody>("x"));
    // 0.5 has an exact binary form, so the float widens to a double that equals the literal; 0.1f
    // would not equal 0.1.
    f->setAttribute("f", 0.5f);
    auto fd = QVMessageEncoder::decodeFromJson(QVMessageEncoder::encodeToJson(*f, false));
    EXPECT_EQ(fd->ext()["f"]->type(), ATTR_DOUBLE);
    EXPECT_EQ(fd->ext()["f"]->value<double>(), 0.5);
}

// An attribute may have any name, the marker's own included: only a last member after an
// attribute marks JSON text, in documents written now and in those stored before.
TEST(MessageDocument, AnAttributeNamedLikeTheJsonTextMarkerIsKept) {
    struct Case {
        const char* name;
        QVAttributeValue value;
        int type;
        std::string text;
    } cases[] = {{"a flag", QVAttributeValue(true), ATTR_BOOL, ""},
                 {"a text", QVAttributeValue(std::string("yes")), ATTR_STRING, "yes"},
                 {"JSON text", QVAttributeValue(QVJsonString(R"({"k":1})")), ATTR_JSONSTRING, R"({"k":1})"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = messageWith(std::make_shared<QVTextMessageBody>("x"));
        // The name is the attribute's own here, not a member that follows another attribute. A
        // decoder going by the name alone would take the flag, true, for a marker and lose it.
        m->setAttributeValue("IsJsonString", c.value);
        m->setAttribute("other", 3);
        auto d = QVMessageEncoder::decodeFromJson(QVMessageEncoder::encodeToJson(*m, false));
        ASSERT_TRUE(d);
        auto ext = d->ext();
        ASSERT_EQ(ext.count("IsJsonString"), 1u);
        EXPECT_EQ(ext["IsJsonString"]->type(), c.type);
        if (!c.text.empty()) {
            EXPECT_EQ(ext["IsJsonString"]->value<std::string>(), c.text);
        }
        EXPECT_EQ(ext["other"]->value<int>(), 3);
    }
    // A document stored before reads as it did.
    auto old = QVMessageEncoder::decodeFromJson(
        R"({"from":"a","to":"b","bodies":[{"type":"txt","msg":"x"}],"ext":[{"j":"{\"a\":1}","IsJsonString":true},{"s":"t"}]})");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->ext()["j"]->type(), ATTR_JSONSTRING);
    EXPECT_EQ(old->ext()["s"]->type(), ATTR_STRING);
    // Here the marker follows "j" in the same object, so it turns j into JSON text and leaves no
    // attribute behind.
    EXPECT_EQ(old->ext().count("IsJsonString"), 0u);
}

TEST(MessageDocument, DecoderTakesWhatItKnowsAndSkipsTheRest) {
    struct Case {
        const char* document;
        bool decodes;
    };
    // The root must be an object with a bodies member: an empty text, an array, an object without
    // bodies and broken JSON all give null. A bodies member of the wrong type is tolerated, as
    // {"bodies":5} still decodes.
    for (const Case& c : {Case{"", false}, Case{"[]", false}, Case{R"({"from":"a"})", false}, Case{"{bad", false},
                          Case{R"({"bodies":5})", true}}) {
        EXPECT_EQ(QVMessageEncoder::decodeFromJson(c.document) != nullptr, c.decodes) << c.document;
    }
    auto d = QVMessageEncoder::decodeFromJson(
        R"({"from":7,"to":"bob","bodies":[{"type":"weird","msg":"m"},{"msg":"no type"},3,)"
        R"({"type":"img","url":"u","secret":"s","size":{"width":1,"height":2},"file_length":"9"},)"
        R"({"type":"loc","addr":"x"},{"type":"cmd","action":"a","param":[{"k":"v","n":1},"x",{"k2":"v2"}]}],)"
        R"("ext":{"s":"{\"a\":1}","o":{"a":[1]},"IsJsonString":true,"null":null}})");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->from(), "");
    EXPECT_EQ(d->to(), "bob");
    auto bodies = d->bodies();
    // Six entries give four bodies. The one without a type and the bare number 3 are dropped,
    // while the unknown type "weird" is read as text, so the image is at index 1, the location at
    // 2 and the command at 3.
    ASSERT_EQ(bodies.size(), 4u);
    EXPECT_EQ(bodies[0]->type(), QVMessageBody::TEXT);
    EXPECT_EQ(std::static_pointer_cast<QVTextMessageBody>(bodies[0])->text(), "m");
    auto i = std::static_pointer_cast<QVImageMessageBody>(bodies[1]);
    EXPECT_EQ(i->size().width, 0.0);  // integers are not taken as sizes
    EXPECT_EQ(i->fileLength(), 0);    // a text is not a length
    EXPECT_EQ(i->thumbnailRemotePath(), "u");  // image thumbnails fall back to the main file
    EXPECT_EQ(i->thumbnailSecretKey(), "s");
    auto l = std::static_pointer_cast<QVLocationMessageBody>(bodies[2]);
    // Without lat and lng the whole location keeps its defaults, -999 being no valid latitude;
    // even the addr that is present is not taken.
    EXPECT_EQ(l->latitude(), -999.0);
    EXPECT_EQ(l->address(), "");
    // The member n is not a text and the entry "x" is not an object; both are skipped without
    // losing the pairs around them.
    EXPECT_EQ(std::static_pointer_cast<QVCmdMessageBody>(bodies[3])->params(),
              (QVCmdMessageBody::Params{{"k", "v"}, {"k2", "v2"}}));
    // Here ext is an object with one member per attribute, not an array. IsJsonString is then an
    // ordinary attribute, a nested object becomes JSON text in compact form, and null becomes the
    // text "null".
    auto ext = d->ext();
    EXPECT_EQ(ext["s"]->type(), ATTR_STRING);  // the object form never makes JSON text of a string
    EXPECT_EQ(ext["o"]->type(), ATTR_JSONSTRING);
    EXPECT_EQ(ext["o"]->value<std::string>(), R"({"a":[1]})");
    EXPECT_EQ(ext["IsJsonString"]->type(), ATTR_BOOL);
    EXPECT_EQ(ext["null"]->value<std::string>(), "null");
}

// A length of 0 and a missing length are treated alike: with state 1, succeeded, the size is taken
// from the file on disk, here 5 bytes, for the main file and for the thumbnail. The file must
// therefore exist while the document is decoded and the lengths are read.
TEST(MessageDocument, SucceededStatusWithoutLengthTakesTheStoredFileSize) {
    TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("f.bin"), "12345"));
    const std::string doc = R"({"bodies":[{"type":"file","file_length":0,"localPath":")" + dir.file("f.bin") +
                            R"(","attachmentDownloadStatus":1},{"type":"img","thumbLocalPath":")" + dir.file("f.bin") +
                            R"(","thumbnailDownloadStatus":1}]})";
    auto d = QVMessageEncoder::decodeFromJson(doc);
    ASSERT_TRUE(d);
    EXPECT_EQ(std::static_pointer_cast<QVFileMessageBody>(d->bodies()[0])->fileLength(), 5);
    EXPECT_EQ(std::static_pointer_cast<QVImageMessageBody>(d->bodies()[1])->thumbnailFileLength(), 5);
}

// Without a thumbnail remote path the name and length set here are not written, so they are lost
// on the way and come back empty and 0. The thumbnail path and secret are filled from the main
// file on reading, giving "r" and "k".
TEST(MessageDocument, ImageWithoutThumbnailRemoteWritesNoThumbnailMembers) {
    auto b = std::make_shared<QVImageMessageBody>();
    b->setRemotePath("r");
    b->setSecretKey("k");
    b->setThumbnailDisplayName("t");
    b->setThumbnailFileLength(4);
    auto m = messageWith(b);
    const std::string text = QVMessageEncoder::encodeToJson(*m, false);
    EXPECT_EQ(text.find("thumb"), std::string::npos) << text;
    auto d = std::static_pointer_cast<QVImageMessageBody>(QVMessageEncoder::decodeFromJson(text)->bodies()[0]);
    EXPECT_EQ(d->thumbnailRemotePath(), "r");
    EXPECT_EQ(d->thumbnailSecretKey(), "k");
    EXPECT_EQ(d->thumbnailDisplayName(), "");
    EXPECT_EQ(d->thumbnailFileLength(), 0);
}

TEST(MessageDocument, NumbersAndTextsSurviveEveryRoundTrip) {
    using namespace std::string_literals;
    // Doubles whose shortest text needs all 17 digits, and texts with an embedded zero.
    const std::vector<double> doubles = {0.30000000000000004, 1.0 / 3.0, 2.2250738585072014e-308,
                                         9007199254740993.0, 123.45678901234567, -0.1};
    // 9007199254740993 is 2^53 + 1, which no double can hold, so d is already rounded to
    // 9007199254740992 and that is the value that must come back. Comparisons are exact, as a
    // tolerance would hide a lost last digit.
    for (const double d : doubles) {
        auto m = messageWith(std::make_shared<QVLocationMessageBody>(d, -d, "a\0b"s));
        m->setAttribute("d", d);
        std::string text = QVMessageEncoder::encodeToJson(*m, false);
        // The output of each round is the input of the next, so a slow drift in the numbers would
        // also be caught.
        for (int round = 0; round < 3; ++round) {
            auto back = QVMessageEncoder::decodeFromJson(text);
            ASSERT_TRUE(back) << text;
            auto location = std::static_pointer_cast<QVLocationMessageBody>(back->bodies().at(0));
            EXPECT_EQ(location->latitude(), d) << text;
            EXPECT_EQ(location->longitude(), -d) << text;
            EXPECT_EQ(location->address(), "a\0b"s);
            EXPECT_EQ(back->ext()["d"]->value<double>(), d) << text;
            const std::string again = QVMessageEncoder::encodeToJson(*back, false);
            EXPECT_EQ(again, text);
            text = again;
        }
    }

    auto m = messageWith(std::make_shared<QVCmdMessageBody>("act"));
    // The message holds the same body object that is changed here, so parameters set after it was
    // added still reach the document.
    auto command = std::static_pointer_cast<QVCmdMessageBody>(m->bodies()[0]);
    // The two keys agree up to their zero byte. Code that stopped there would see "k" twice; only
    // the full length keeps them apart.
    const QVCmdMessageBody::Params params{{"k\0a"s, "1"}, {"k\0b"s, "2\0x"s}};
    command->setParams(params);
    m->setAttribute("t", "a\0b"s);
    m->setAttribute("j", QVJsonString("\"x\\u0000y\""));
    m->setAttribute("k\0z"s, 1);
    const std::string text = QVMessageEncoder::encodeToJson(*m, false);
    auto back = QVMessageEncoder::decodeFromJson(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::static_pointer_cast<QVCmdMessageBody>(back->bodies()[0])->params(), params);
    auto ext = back->ext();
    EXPECT_EQ(ext["t"]->value<std::string>(), "a\0b"s);
    EXPECT_EQ(ext["j"]->value<std::string>(), "\"x\\u0000y\"");
    ASSERT_TRUE(ext.count("k\0z"s));
    EXPECT_EQ(ext["k\0z"s]->value<int>(), 1);
    EXPECT_EQ(QVMessageEncoder::encodeToJson(*back, false), text);
}

TEST(MessageDocument, TextWithAZeroByteIsRefused) {
    using namespace std::string_literals;
    // The zero stands after a complete document, before one, and inside a text. A parser that
    // stops at the first zero would accept the first case and never see "junk".
    for (const std::string& text : {R"({"bodies":[]})"s + '\0' + "junk", "\0"s + R"({"bodies":[]})",
                                    R"({"bodies":[{"type":"txt","msg":"a)"s + '\0' + R"("}]})"}) {
        EXPECT_FALSE(QVMessageEncoder::decodeFromJson(text)) << text.size();
    }
    EXPECT_TRUE(QVMessageEncoder::decodeFromJson(R"({"bodies":[]})"));
}

TEST(MessageDocument, BodiesAndAttributesAreCappedBeforeTheyAreBuilt) {
    const auto bodies = [](size_t n) {
        std::string text = R"({"bodies":[)";
        for (size_t i = 0; i < n; ++i) text += std::string(i ? "," : "") + R"({"type":"img","url":"u"})";
        return text + "]}";
    };
    // Every name is different, a0, a1 and so on, since equal names would leave fewer attributes
    // than n. Each attribute is an object in an array: [{"a0":1},{"a1":1}].
    const auto extArray = [](size_t n) {
        std::string text = R"({"bodies":[],"ext":[)";
        for (size_t i = 0; i < n; ++i) text += (i ? "," : "") + std::string(R"({"a)") + std::to_string(i) + R"(":1})";
        return text + "]}";
    };
    // The same attributes as members of one object, {"a0":1,"a1":1}; the cap has to hold for both
    // forms.
    const auto extObject = [](size_t n) {
        std::string text = R"({"bodies":[],"ext":{)";
        for (size_t i = 0; i < n; ++i) text += (i ? "," : "") + std::string(R"("a)") + std::to_string(i) + R"(":1)";
        return text + "}}";
    };
    auto full = QVMessageEncoder::decodeFromJson(bodies(kMaxBodiesPerMessage));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->bodies().size(), kMaxBodiesPerMessage);
    // One body too many refuses the whole message; it is not cut down to the cap.
    EXPECT_FALSE(QVMessageEncoder::decodeFromJson(bodies(kMaxBodiesPerMessage + 1)));
    // 62,500 image bodies in under a megabyte.
    EXPECT_FALSE(QVMessageEncoder::decodeFromJson(bodies(62500)));
    // The two builders are lambdas of different types, so both are wrapped in std::function to
    // share one loop.
    for (const auto& make : {std::function<std::string(size_t)>(extArray), std::function<std::string(size_t)>(extObject)}) {
        auto atCap = QVMessageEncoder::decodeFromJson(make(kMaxExtAttributesPerMessage));
        ASSERT_TRUE(atCap);
        EXPECT_EQ(atCap->ext().size(), kMaxExtAttributesPerMessage);
        EXPECT_FALSE(QVMessageEncoder::decodeFromJson(make(kMaxExtAttributesPerMessage + 1)));
    }
}

}  // namespace
}  // namespace quorvel::test
