/*
 * Checks the bodies exchanged while syncing: uploads that send an item or ask for a queue,
 * downloads, unread queries and their answers, notices and status. Outgoing objects are built from
 * arguments and compared as decoded text, while incoming ones are built from serialized bytes and
 * then read. Readers do not fail on absent fields, bad indexes or broken bytes, but return
 * defaults. The last tests cover nested fields that are dropped as a whole and the limits on how
 * many entries a download or an unread answer may hold.
 */
#include "protocol/syncitems.h"

#include "protocol/frameconstants.h"
#include "protocol/wireparse.h"

#include <gtest/gtest.h>

#include "tests/support/test_env.h"

namespace quorvel::protocol {
namespace {

namespace pb = quorvel::pb;
using quorvel::test::protocDecode;

// The id is set explicitly so that the expected text in the tests is fixed.
Meta chatItem(unsigned long long id) {
    Meta meta(Meta::CHAT);
    meta.setMetaId(id);
    meta.setTo(JID("bob", "k", "d", ""));
    return meta;
}

// The constructor arguments decide the shape: an item alone sends, a queue with a key reads, and
// both together make a roaming request.
TEST(SyncULTest, ThreeShapesOnTheWire) {
    const JID queue("bob", "k", "d", "");
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::string meta = "meta {\n  id: 512\n  to {\n    app_key: \"k\"\n    name: \"bob\"\n    domain: \"d\"\n  }\n  ns: CHAT\n}\n";
    const std::string queueText = "queue {\n  app_key: \"k\"\n  name: \"bob\"\n  domain: \"d\"\n}\n";
    // A key of 0 means no key and is left off the wire, so reading from key 0 gives just the
    // queue. The roaming flag is written even when both keys are 0.
    const Case cases[] = {
        {"send", SyncUL(chatItem(512)).serialize2String()},
        {"read from start", SyncUL(queue, 0).serialize2String()},
        {"read from key", SyncUL(queue, 77).serialize2String()},
        {"roam without keys", SyncUL(chatItem(512), queue, 0, 0).serialize2String()},
        {"roam with keys", SyncUL(chatItem(512), queue, 5, 9).serialize2String()},
    };
    // The entries match the cases by position, so the two lists must be changed together.
    const std::string expected[] = {
        meta,
        queueText,
        "key: 77\n" + queueText,
        meta + queueText + "is_roam: true\n",
        meta + "key: 5\n" + queueText + "is_roam: true\nlast_full_roam_key: 9\n",
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(protocDecode("quorvel.pb.CommSyncUL", cases[i].bytes), expected[i]) << cases[i].name;
    }
}

TEST(SyncULTest, KeepsCopiesOfItsArguments) {
    Meta meta = chatItem(256);
    JID queue("bob");
    SyncUL upload(meta, queue, 1, 2);
    // The originals are changed after construction. The upload must still show 256 and bob, so it
    // may not refer back to them.
    meta.setMetaId(999);
    queue.setUserName("alice");
    EXPECT_EQ(upload.pb().meta().id(), 256u);
    EXPECT_EQ(upload.pb().queue().name(), "bob");
}

TEST(SyncULTest, Dump) {
    EXPECT_EQ(SyncUL(chatItem(512), JID("bob", "k", "d", ""), 5, 9).toString(),
              "{ meta : { id : 512, to : k_bob@d, ns : CHAT }, key : 5, queue : k_bob@d, is_roam : true, "
              "last_full_roam_key : 9 }");
    // Dropped keys do not show up in the dump either, and there is no roaming flag for a plain
    // read.
    EXPECT_EQ(SyncUL(JID("bob"), 0).toString(), "{ queue : bob }");
}

// Sets every field of a download. The first item lacks a timestamp and the second a namespace, so
// the dump also shows how absent fields inside an item are skipped.
pb::CommSyncDL fullDownload() {
    pb::CommSyncDL wire;
    wire.mutable_status()->set_error_code(pb::Status::OK);
    wire.set_meta_id(512);
    wire.set_server_id(900000000000001ULL);
    pb::Meta* first = wire.add_metas();
    first->set_id(1);
    first->set_ns(pb::Meta::ROSTER);
    pb::Meta* second = wire.add_metas();
    second->set_id(2);
    second->set_timestamp(1700000000000ULL);
    wire.set_next_key(44);
    *wire.mutable_queue() = JID("g1", "k", "conference.d", "").pb();
    wire.set_is_last(true);
    wire.set_timestamp(1700000000999ULL);
    // Set to false on purpose: a present false is written and dumped, unlike an unset flag.
    wire.set_is_roam(false);
    return wire;
}

TEST(SyncDLTest, ReadsEveryField) {
    const SyncDL download(fullDownload().SerializeAsString());
    ASSERT_NE(download.status(), nullptr);
    EXPECT_EQ(download.status()->statusCode(), 0);
    EXPECT_EQ(download.metaId(), 512u);
    EXPECT_EQ(download.serverId(), 900000000000001ULL);
    EXPECT_EQ(download.nextKey(), 44u);
    EXPECT_EQ(download.serverTime(), 1700000000999ULL);
    EXPECT_TRUE(download.isLast());
    EXPECT_FALSE(download.isRoam());
    // The reader returns the raw protobuf address, which is wrapped in a JID to get its printed
    // form.
    EXPECT_EQ(JID(download.queue()).full(), "k_g1@conference.d");
    ASSERT_EQ(download.metaSize(), 2);
    EXPECT_EQ(download.meta(0).id(), 1u);
    EXPECT_EQ(Meta(download.meta(1)).timestamp(), 1700000000000ULL);
    // An index past either end gives an empty item instead of failing, so callers should use
    // metaSize() to tell a real item from none.
    EXPECT_EQ(download.meta(2).ByteSizeLong(), 0u);
    EXPECT_EQ(download.meta(-1).ByteSizeLong(), 0u);
    EXPECT_EQ(download.serialize2String(), fullDownload().SerializeAsString());
}

TEST(SyncDLTest, Dump) {
    const SyncDL download(fullDownload().SerializeAsString());
    EXPECT_EQ(download.toString(),
              "{ status : { error_code : 0 }, meta_id : 512, server_id : 900000000000001, "
              "metas : [ { id : 1, ns : ROSTER }, { id : 2, timestamp : 1700000000000 } ], next_key : 44, "
              "queue : k_g1@conference.d, is_last : true, timestamp : 1700000000999, is_roam : false }");
}

TEST(SyncDLTest, EmptyOrBrokenBytesGiveDefaults) {
    // The second input opens an item of five bytes but holds only one. The partial item must leave
    // no trace, so both inputs read the same.
    for (const std::string& input : {std::string(), std::string("\x22\x05\x08", 3)}) {
        const SyncDL download(input);
        EXPECT_EQ(download.metaId(), 0u);
        EXPECT_EQ(download.serverId(), 0u);
        EXPECT_EQ(download.nextKey(), 0u);
        EXPECT_EQ(download.serverTime(), 0u);
        EXPECT_FALSE(download.isLast());
        EXPECT_FALSE(download.isRoam());
        EXPECT_EQ(download.metaSize(), 0);
        EXPECT_EQ(download.status(), nullptr);
        EXPECT_EQ(JID(download.queue()).full(), "");
        EXPECT_EQ(download.toString(), "{  }");
    }
}

TEST(SyncDLTest, HoldsOneItemAndKeepsUnknownFields) {
    // Wrapping a single item this way sets neither the download's own id nor a status.
    const SyncDL single(chatItem(768));
    ASSERT_EQ(single.metaSize(), 1);
    EXPECT_EQ(single.meta(0).id(), 768u);
    EXPECT_FALSE(single.pb().has_meta_id());
    EXPECT_EQ(single.status(), nullptr);

    // meta_id 3, then field 30 outside the schema.
    const std::string received("\x10\x03\xf0\x01\x01", 5);
    EXPECT_EQ(SyncDL(received).serialize2String(), received);
}

TEST(UnreadTest, QueryIsEmpty) {
    // The query has no fields, so its bytes are empty and its type must be told by the envelope's
    // command.
    EXPECT_EQ(UnreadUL().serialize2String(), "");
    EXPECT_EQ(UnreadUL().toString(), "{  }");
}

TEST(UnreadTest, AnswerWithTwoQueuesAndNoStatus) {
    pb::CommUnreadDL wire;
    pb::MetaQueue* first = wire.add_unread();
    *first->mutable_queue() = JID("bob", "k", "d", "").pb();
    first->set_n(3);
    // No count is set for this queue. It reads as 0 but is missing from the dump, which prints
    // only what is present.
    pb::MetaQueue* second = wire.add_unread();
    *second->mutable_queue() = JID("g1", "k", "conference.d", "").pb();
    wire.set_timestamp(1700000000000ULL);
    const UnreadDL answer(wire.SerializeAsString());

    // An answer without a status is normal and still usable, so a null status must not be taken
    // for a failure.
    EXPECT_EQ(answer.status(), nullptr);
    ASSERT_EQ(answer.queueCount(), 2);
    EXPECT_EQ(MetaQueue(answer.queue(0)).queue().full(), "k_bob@d");
    EXPECT_EQ(MetaQueue(answer.queue(0)).number(), 3u);
    EXPECT_EQ(MetaQueue(answer.queue(1)).number(), 0u);
    // As with items, an index out of range gives an empty queue entry.
    EXPECT_EQ(answer.queue(5).ByteSizeLong(), 0u);
    EXPECT_EQ(answer.serverTime(), 1700000000000ULL);
    EXPECT_EQ(answer.toString(),
              "{ unread : [ { n : 3, queue : k_bob@d }, { queue : k_g1@conference.d } ], timestamp : 1700000000000 }");

    pb::CommUnreadDL withStatus;
    withStatus.mutable_status()->set_error_code(pb::Status::UNAUTHORIZED);
    const UnreadDL refused(withStatus.SerializeAsString());
    ASSERT_NE(refused.status(), nullptr);
    EXPECT_EQ(refused.status()->statusCode(), 2);
    EXPECT_EQ(refused.toString(), "{ status : { error_code : 2 } }");
}

TEST(NoticeTest, QueueAndDump) {
    pb::CommNotice wire;
    *wire.mutable_queue() = JID("bob", "k", "d", "").pb();
    const Notice notice(wire.SerializeAsString());
    EXPECT_EQ(notice.queue().full(), "k_bob@d");
    EXPECT_EQ(notice.toString(), "{ queue : k_bob@d }");

    // Empty bytes still give a usable notice with an empty address.
    const Notice empty("");
    EXPECT_EQ(empty.queue().full(), "");
    EXPECT_EQ(empty.toString(), "{  }");
}

TEST(StatusTest, ReadersAndRedirectEntries) {
    pb::Status wire;
    wire.set_error_code(pb::Status::REDIRECT);
    pb::RedirectInfo* full = wire.add_redirect_info();
    full->set_host("host-a");
    full->set_port(5222);
    // No port is given for this host, so it reads -1, which callers must tell apart from a real
    // port.
    wire.add_redirect_info()->set_host("host-b");
    const Status status(wire);

    EXPECT_EQ(status.statusCode(), 5);
    EXPECT_EQ(status.reason(), "");
    ASSERT_EQ(status.redirectInfoSize(), 2);
    EXPECT_EQ(status.redirectInfo(0).host, "host-a");
    EXPECT_EQ(status.redirectInfo(0).port, 5222);
    EXPECT_EQ(status.redirectInfo(1).host, "host-b");
    EXPECT_EQ(status.redirectInfo(1).port, -1);
    // Covers a negative index, the first one past the end and one far beyond it.
    for (int outside : {-1, 2, 100}) {
        EXPECT_EQ(status.redirectInfo(outside).host, "") << outside;
        EXPECT_EQ(status.redirectInfo(outside).port, -1) << outside;
    }
    EXPECT_EQ(status.toString(),
              "{ error_code : 5, redirect_info : [ { host : host-a, port : 5222 }, { host : host-b } ] }");
    // The clone belongs to the caller, so it goes straight into a smart pointer.
    std::unique_ptr<pb::Status> cloned(status.clone());
    EXPECT_EQ(cloned->SerializeAsString(), wire.SerializeAsString());
}

TEST(StatusTest, AbsentCodeIsMinusOneAndReasonIsEscaped) {
    pb::Status wire;
    // The reason comes from the wire and contains line breaks. The dump writes them as escapes so
    // that the text cannot start new lines in a log.
    wire.set_reason("bad\r\nRECV:\nforged");
    const Status status(wire);
    EXPECT_EQ(status.statusCode(), -1);
    EXPECT_EQ(status.redirectInfoSize(), 0);
    EXPECT_EQ(status.redirectInfo(0).port, -1);
    EXPECT_EQ(status.toString(), "{ reason : bad\\r\\nRECV:\\nforged }");
}

TEST(StatusTest, RedirectPortsOutsideTheRangeMeanNoPort) {
    // Ports 1 to 65535 pass through and everything else reads -1. Testing 65536 matters because
    // cutting it to 16 bits would give 0, and 70000 would turn into the plausible port 4464.
    const struct {
        uint32_t wire;
        int port;
    } cases[] = {{1, 1}, {5222, 5222}, {65535, 65535}, {0, -1}, {65536, -1}, {70000, -1}, {0xffffffffu, -1}};
    for (const auto& c : cases) {
        pb::Status wire;
        pb::RedirectInfo* entry = wire.add_redirect_info();
        entry->set_host("h");
        entry->set_port(c.wire);
        EXPECT_EQ(Status(wire).redirectInfo(0).port, c.port) << c.wire;
    }
}

// --- whole fields at every depth ---

TEST(WireReaderTest, NestedFieldThatDoesNotParseWholeIsDroppedWhole) {
    // Both inputs start with id 5, then field 2 with a length of four that is correct for the
    // outer message. The fault lies only inside: after the app key "k" comes either a tag of 0 or
    // 0x33, which opens group 6 without closing it.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        // An address whose app key is followed by tag 0.
        {"tag zero inside", std::string("\x08\x05\x12\x04\x0a\x01\x6b\x00", 8)},
        // An address whose app key is followed by a group that never ends.
        {"open group inside", std::string("\x08\x05\x12\x04\x0a\x01\x6b\x33", 8)},
    };
    for (const auto& c : cases) {
        pb::Meta meta;
        EXPECT_FALSE(parseWireMessage(meta, c.bytes)) << c.name;
        // Only the id is left. The app key was read before the fault, but a half-filled address
        // must not remain.
        EXPECT_EQ(meta.SerializeAsString(), std::string("\x08\x05", 2)) << c.name;
        EXPECT_FALSE(meta.has_from()) << c.name;
    }

    // Later fields after a dropped one are still read; the earlier and later items are whole.
    pb::Meta good;
    good.set_id(7);
    good.set_ns(pb::Meta::CHAT);
    good.mutable_from()->set_name("bob");
    std::string download;
    // The broken item sits between two good ones, which shows that dropping it neither stops the
    // reading nor shifts its neighbours.
    for (const std::string& item : {good.SerializeAsString(), std::string("\x08\x05\x12\x04\x0a\x01\x6b\x00", 8),
                                    good.SerializeAsString()}) {
        download += '\x22';
        // One byte is enough for the length only because these items are shorter than 128 bytes.
        download += static_cast<char>(item.size());
        download += item;
    }
    download += std::string("\x38\x01", 2);  // is_last
    SyncDL sync(download);
    // The two flags are separate: parseOk() reports that something was dropped, while overCap()
    // reports too many entries. The items that remain can still be read.
    EXPECT_FALSE(sync.parseOk());
    EXPECT_FALSE(sync.overCap());
    ASSERT_EQ(sync.metaSize(), 2);
    EXPECT_EQ(sync.meta(0).SerializeAsString(), good.SerializeAsString());
    EXPECT_EQ(sync.meta(1).SerializeAsString(), good.SerializeAsString());
    EXPECT_TRUE(sync.isLast());
    // What is kept must form a valid message again, so the strict protobuf parser has to accept
    // it.
    pb::CommSyncDL again;
    EXPECT_TRUE(again.ParseFromString(sync.pb().SerializeAsString()));
}

TEST(WireReaderTest, ItemCapsAreCheckedBeforeAnythingIsBuilt) {
    // Each entry is an empty element: two bytes on the wire, one object when built.
    const auto repeated = [](char tag, size_t count) {
        std::string bytes;
        // The braces make a string of exactly two characters, the tag and a zero length. With
        // parentheses the tag would be taken as a repeat count.
        for (size_t i = 0; i < count; ++i) bytes += std::string{tag, '\0'};
        return bytes;
    };
    // The limit is inclusive: exactly this many items are all built, and one more rejects the
    // whole list.
    SyncDL atCap(repeated('\x22', kMaxItemsPerDownload));
    EXPECT_FALSE(atCap.overCap());
    EXPECT_EQ(static_cast<size_t>(atCap.metaSize()), kMaxItemsPerDownload);
    SyncDL overCap(repeated('\x22', kMaxItemsPerDownload + 1));
    EXPECT_TRUE(overCap.overCap());
    // Nothing is kept from a list over the limit, not even the entries that would have fitted, so
    // callers must check overCap() before reading a count of 0 as an empty download.
    EXPECT_EQ(overCap.metaSize(), 0);

    // The unread answer follows the same rule with its own limit; its entries are field 2, hence
    // the tag 0x12.
    UnreadDL unreadAtCap(repeated('\x12', kMaxUnreadQueues));
    EXPECT_FALSE(unreadAtCap.overCap());
    UnreadDL unreadOverCap(repeated('\x12', kMaxUnreadQueues + 1));
    EXPECT_TRUE(unreadOverCap.overCap());
    EXPECT_EQ(unreadOverCap.queueCount(), 0);
}

}  // namespace
}  // namespace quorvel::protocol
