/*
 * Tests the ids, fields, wire bytes and text dumps of Meta, and the small MetaQueue wrapper. The
 * id tests need processes with an untouched generator, so one of them starts this same program
 * twice through fork and exec, has a disabled peer test write its ids to a file, and compares the
 * two lists. The field tests set values through the wrapper, serialize, and let protoc or a second
 * Meta read the bytes back. The dump tests compare whole strings, and a subclass shows that the
 * payload text comes from a virtual call.
 */
#include "protocol/meta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "conferencebody.pb.h"
#include "protocol/conferencebody.h"
#include "protocol/messagebody.h"
#include "protocol/mucbody.h"
#include "protocol/rosterbody.h"
#include "protocol/statisticsbody.h"
#include "tests/support/test_env.h"

namespace quorvel::protocol {
namespace {

using quorvel::test::protocDecode;

// A failed parse marks the test as failed but does not end it: the caller still gets whatever was
// read and goes on.
quorvel::pb::Meta parsed(const std::string& bytes) {
    quorvel::pb::Meta wire;
    EXPECT_TRUE(wire.ParseFromString(bytes));
    return wire;
}

// A process of its own (this program again, running one disabled test): a fresh id generator.
// It writes the first ids it hands out, one a line, to the file its environment names.
constexpr long long kSharedStart = 1765000000 + 3;  // the same start second for both processes
constexpr int kIdsPerProcess = 200;

// The DISABLED_ prefix keeps an ordinary run from executing this; it runs when the two flags built
// in idsOfAFreshProcess are given. Without the environment variable it fails at once, so the child
// exits non-zero and the parent notices.
TEST(MetaIdPeer, DISABLED_WritesItsFirstIds) {
    const char* out = std::getenv("LUMATRINE_META_IDS_OUT");
    ASSERT_TRUE(out);
    // Pinned before the first id is handed out, because the parent expects a low byte derived from
    // this second in the whole list, first id included.
    Meta::setIdStartInstant(kSharedStart);
    std::ofstream file(std::string(out) + ".tmp");
    for (int i = 0; i < kIdsPerProcess; ++i) file << Meta::generateId() << "\n";
    file.close();
    // Renaming after the close means the final name shows up with all 200 lines or not at all,
    // never half written.
    std::filesystem::rename(std::string(out) + ".tmp", out);
}

// Runs the peer test in a child process and returns the ids it wrote, in the order it wrote them.
// A failed fork, exec or child test is recorded as a failed expectation, yet the function still
// returns, possibly with an empty list, so callers must check the size before they use it.
std::vector<unsigned long long> idsOfAFreshProcess(const std::string& out) {
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    // Only async-signal-safe calls between fork and exec: everything is made before.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    environment.push_back("LUMATRINE_META_IDS_OUT=" + out);
    std::vector<char*> envp;
    // These pointers lead into the strings held by environment, so the loop has to come after the
    // last push_back there: growing the vector moves the strings and would leave the pointers
    // dangling.
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string also = "--gtest_also_run_disabled_tests", filter = "--gtest_filter=MetaIdPeer.DISABLED_WritesItsFirstIds";
    char* argv[] = {exe.data(), also.data(), filter.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execve(exe.c_str(), argv, envp.data());
        ::_exit(127);
    }
    // On Linux -1 does not decode as a normal exit, so a failed fork, which skips waitpid, fails
    // the exit check below too. A failed execve reaches the same check as exit code 127.
    int status = -1;
    EXPECT_GT(pid, 0);
    if (pid > 0) {
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<unsigned long long> ids;
    std::ifstream in(out);
    // Reading stops at the first failed extraction, so a missing file simply gives an empty list.
    for (unsigned long long id; in >> id;) ids.push_back(id);
    return ids;
}

// Two processes of one user whose start seconds share their remainder mod 16 (a relaunch 16 s
// later, or another device) have the same base: their ids must still never meet, or a server that
// drops re-sent ids drops the second one's items. Within a process they rise by 256.
TEST(MetaIdTest, TwoProcessesWithTheSameBaseHandOutDifferentIds) {
    quorvel::test::TempDir work;
    const auto first = idsOfAFreshProcess(work.path() + "/first");
    const auto second = idsOfAFreshProcess(work.path() + "/second");
    // ASSERT rather than EXPECT: back() and front() further down are undefined on an empty list.
    ASSERT_EQ(first.size(), static_cast<size_t>(kIdsPerProcess));
    ASSERT_EQ(second.size(), static_cast<size_t>(kIdsPerProcess));
    for (const auto* ids : {&first, &second}) {
        for (size_t i = 0; i < ids->size(); ++i) {
            // 1765000003 % 16 is 3, since 16 * 110312500 = 1765000000, so the low byte must be
            // 0x53 in both lists.
            EXPECT_EQ((*ids)[i] & 0xff, 0x50u + kSharedStart % 16) << i;
            if (i > 0) {
                EXPECT_EQ((*ids)[i], (*ids)[i - 1] + 256) << i;
            }
        }
        // Exact in a double, for peers that read the id as a JSON number.
        EXPECT_LT(ids->back(), 1ull << 53);
    }
    // A set drops duplicates, so 200 + 200 ids leave 400 entries when the lists are disjoint and
    // fewer as soon as one id occurs twice.
    std::set<unsigned long long> all(first.begin(), first.end());
    all.insert(second.begin(), second.end());
    EXPECT_EQ(all.size(), first.size() + second.size()) << "ids of the two processes meet; first ids "
                                                        << first.front() << " and " << second.front();
}

// Draws 80000 ids from eight threads at once and checks them as one list. The last check demands a
// sequence without holes, so nothing else in the process may generate ids while the threads run.
TEST(MetaIdTest, IdsFromManyThreadsAreDistinctAndShareTheBase) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 10000;
    std::vector<std::vector<unsigned long long>> perThread(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. Each thread
        // touches just its own inner vector, and the outer one was sized beforehand and never
        // grows, so no lock is needed here.
        threads.emplace_back([&perThread, t] {
            perThread[t].reserve(kPerThread);
            for (int i = 0; i < kPerThread; ++i) perThread[t].push_back(Meta::generateId());
        });
    }
    for (auto& thread : threads) thread.join();

    std::vector<unsigned long long> all;
    for (const auto& ids : perThread) {
        // Within one thread the ids rise.
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        all.insert(all.end(), ids.begin(), ids.end());
    }
    // Sorting puts equal ids side by side for adjacent_find and makes front and back the smallest
    // and largest id. The gap check at the end relies on that: 80000 ids without a hole run from
    // some part s to s + 79999 once the low byte is shifted out.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "duplicate id";

    // The start second is not pinned in this process, so only the range is known: 0x50 plus a
    // remainder from 0 to 15.
    const unsigned long long base = all.front() & 0xff;
    EXPECT_GE(base, 0x50u);
    EXPECT_LE(base, 0x5fu);
    for (unsigned long long id : all) ASSERT_EQ(id & 0xff, base);
    // Taken together, the sequence parts leave no gap.
    EXPECT_EQ((all.back() >> 8) - (all.front() >> 8) + 1, all.size());
}

TEST(MetaTest, NewItemHasNamespaceAndIdOnly) {
    Meta meta(Meta::CHAT);
    EXPECT_EQ(meta.nameSpace(), Meta::CHAT);
    EXPECT_NE(meta.metaId(), 0u);
    const auto& wire = meta.pb();
    EXPECT_FALSE(wire.has_from() || wire.has_to() || wire.has_payload() || wire.has_timestamp() ||
                 wire.has_routetype());
    // Created second in the same process, so it must share the low byte and have the larger id.
    // The exact distance is left open, and so is the id itself.
    Meta next(Meta::ROSTER);
    EXPECT_EQ(next.metaId() & 0xff, meta.metaId() & 0xff);
    EXPECT_GT(next.metaId(), meta.metaId());
}

// Generated protobuf setters assert on a value outside a closed enum, which would end a debug
// build. The wrapper therefore has to check first: the constructor leaves the namespace unset, and
// setRouteType returns false.
TEST(MetaTest, InvalidEnumValuesAreRefusedWithoutStopping) {
    Meta meta(static_cast<Meta::NameSpace>(9));
    EXPECT_EQ(meta.nameSpace(), -1);
    EXPECT_FALSE(meta.pb().has_ns());
    EXPECT_NE(meta.metaId(), 0u);

    EXPECT_TRUE(meta.setRouteType(Meta::ROUTE_ONLINE));
    EXPECT_FALSE(meta.setRouteType(static_cast<Meta::RouteType>(2)));
    EXPECT_FALSE(meta.setRouteType(static_cast<Meta::RouteType>(-1)));
    // The two refused calls left the earlier valid value in place.
    EXPECT_EQ(meta.routeType(), Meta::ROUTE_ONLINE);
}

TEST(MetaTest, AbsentFieldsReadAsDefaults) {
    // The braces matter: with parentheses this line would declare a function taking a function,
    // not an object.
    Meta meta{quorvel::pb::Meta()};
    EXPECT_EQ(meta.metaId(), 0u);  // a received item gets no generated id
    EXPECT_EQ(meta.nameSpace(), -1);
    EXPECT_EQ(meta.from().full(), "");
    EXPECT_EQ(meta.to().full(), "");
    EXPECT_EQ(meta.timestamp(), 0u);
    EXPECT_EQ(meta.payload(), "");
    // An absent route type reads the same as an explicit ROUTE_ALL; has_routetype() on the wire
    // message tells them apart.
    EXPECT_EQ(meta.routeType(), Meta::ROUTE_ALL);
    EXPECT_EQ(meta.payloadToString(), "");
    EXPECT_EQ(meta.toString(), "{  }");
    EXPECT_EQ(meta.serialize2String(), "");
}

TEST(MetaTest, FieldsRoundTripThroughTheWire) {
    Meta meta(Meta::CHAT);
    // Replaces the generated id, so that the expected text below can be a fixed string.
    meta.setMetaId(339);
    meta.setFrom(JID("u", "k", "d", "r"));
    JID to("v", "k", "d", "");
    meta.setTo(to);
    to.setUserName("changed");  // the item keeps its own copy
    // The length is given because the payload holds a zero byte; built from the bare literal, the
    // string would end after "a".
    meta.setPayload(std::string("a\0b", 3));
    meta.setRouteType(Meta::ROUTE_ONLINE);

    const std::string bytes = meta.serialize2String();
    // The timestamp was never set and the second address has an empty resource, so neither shows
    // up in the decoded text.
    EXPECT_EQ(protocDecode("quorvel.pb.Meta", bytes),
              "id: 339\n"
              "from {\n  app_key: \"k\"\n  name: \"u\"\n  domain: \"d\"\n  client_resource: \"r\"\n}\n"
              "to {\n  app_key: \"k\"\n  name: \"v\"\n  domain: \"d\"\n}\n"
              "ns: CHAT\n"
              "payload: \"a\\000b\"\n"
              "routetype: ROUTE_ONLINE\n");

    Meta back(parsed(bytes));
    EXPECT_EQ(back.metaId(), 339u);
    // The full form is app key, underscore, name, @, domain, slash, resource. An empty part takes
    // its separator with it, as the next line shows.
    EXPECT_EQ(back.from().full(), "k_u@d/r");
    EXPECT_EQ(back.to().full(), "k_v@d");
    EXPECT_EQ(back.nameSpace(), Meta::CHAT);
    EXPECT_EQ(back.payload(), std::string("a\0b", 3));
    EXPECT_EQ(back.routeType(), Meta::ROUTE_ONLINE);
    EXPECT_EQ(back.serialize2String(), bytes);

    // clone() returns a raw pointer that the caller owns, hence the unique_ptr.
    std::unique_ptr<quorvel::pb::Meta> cloned(back.clone());
    EXPECT_EQ(cloned->SerializeAsString(), bytes);
}

TEST(MetaTest, ReplacingAnAddressKeepsOnlyTheNewOne) {
    Meta meta(Meta::ROSTER);
    meta.setFrom(JID("a", "k", "d", "r"));
    // This address has a name only. If setFrom merged instead of replacing, the app key, domain
    // and resource of the first address would still be there.
    meta.setFrom(JID("b"));
    EXPECT_EQ(meta.from().full(), "b");
    EXPECT_EQ(protocDecode("quorvel.pb.Meta", meta.serialize2String()),
              "id: " + std::to_string(meta.metaId()) + "\nfrom {\n  name: \"b\"\n}\nns: ROSTER\n");
}

TEST(MetaTest, EmptyPayloadIsPresentUntilCleared) {
    Meta meta(Meta::MUC);
    meta.setPayload("");
    EXPECT_TRUE(meta.pb().has_payload());
    const std::string withEmpty = meta.serialize2String();
    // 0x32 is the tag of field 6 with a length (6 * 8 + 2 = 50), and 0x00 is the length. An empty
    // payload thus costs two bytes, which clearPayload must take away again.
    EXPECT_EQ(withEmpty.substr(withEmpty.size() - 2), std::string("\x32\x00", 2));
    meta.clearPayload();
    EXPECT_FALSE(meta.pb().has_payload());
    EXPECT_EQ(meta.serialize2String().size(), withEmpty.size() - 2);
}

TEST(MetaTest, UnknownNamespaceAndFieldsSurvive) {
    // id 5, ns 9 (outside the enum), field 20 (outside the schema).
    const std::string received("\x08\x05\x28\x09\xa0\x01\x07", 7);
    // Read byte by byte: 08 05 is field 1 = 5, 28 09 is field 5 = 9, and a0 01 is the tag 160 = 20
    // * 8 for field 20, with value 7. A namespace the enum does not know is kept among the unknown
    // fields, so has no value to read.
    Meta meta(parsed(received));
    EXPECT_EQ(meta.nameSpace(), -1);
    EXPECT_EQ(meta.metaId(), 5u);
    // Written out again after the schema fields, unchanged.
    EXPECT_EQ(meta.serialize2String(), received);
    Meta copy(meta);
    EXPECT_EQ(copy.serialize2String(), received);
    meta.setRouteType(Meta::ROUTE_ONLINE);
    // The new 38 01, field 7 = 1, lands before 28 09 although 7 is above 5: known fields are
    // written first and the unknown ones follow in their received order.
    EXPECT_EQ(meta.serialize2String(), std::string("\x08\x05\x38\x01\x28\x09\xa0\x01\x07", 9));
}

TEST(MetaTest, Dump) {
    // id 5, from, to, timestamp, ns CHAT, route type 1; no payload.
    quorvel::pb::Meta wire;
    wire.set_id(5);
    *wire.mutable_from() = JID("u", "k", "d", "r").pb();
    *wire.mutable_to() = JID("g", "k", "conference.d", "").pb();
    wire.set_timestamp(1700000000123ULL);
    wire.set_ns(quorvel::pb::Meta::CHAT);
    wire.set_routetype(quorvel::pb::Meta::ROUTE_ONLINE);
    Meta meta(wire);
    // The namespace prints as its enum name but the route type as a number, and the unset payload
    // leaves no key behind.
    EXPECT_EQ(meta.toString(),
              "{ id : 5, from : k_u@d/r, to : k_g@conference.d, timestamp : 1700000000123, ns : CHAT, routeType : 1 }");
    EXPECT_EQ(meta.payloadToString(), "");  // CHAT without payload

    // Namespace outside the enum: no "ns", and the payload prints empty.
    Meta odd(parsed(std::string("\x08\x07\x28\x09\x32\x01x", 7)));
    // The payload is present with the byte "x", so its key is printed, but without a usable
    // namespace there is no body type to read it with.
    EXPECT_EQ(odd.toString(), "{ id : 7, payload :  }");
}

TEST(MetaTest, DumpEscapesPeerTexts) {
    quorvel::pb::Meta wire;
    // Printed raw, this name would break the dump into several lines, one of which looks like a
    // record of its own.
    wire.mutable_from()->set_name("u\r\nRECV:\n{ id : 1 }");
    Meta meta(wire);
    EXPECT_EQ(meta.toString(), "{ from : u\\r\\nRECV:\\n{ id : 1 } }");
}

// A Meta of no special kind has to pick the body type from its namespace when it prints its
// payload.
TEST(MetaTest, PlainItemPrintsTheBodyOfItsNamespace) {
    quorvel::pb::ConferenceBody body;
    body.set_session_id("s1\n");
    body.set_route_flag(2);
    quorvel::pb::Meta wire;
    wire.set_id(9);
    wire.set_ns(quorvel::pb::Meta::CONFERENCE);
    wire.set_payload(body.SerializeAsString());
    EXPECT_EQ(Meta(wire).toString(), "{ id : 9, ns : CONFERENCE, payload : { session_id : s1\\n, route_flag : 2 } }");

    // Each namespace reads the same bytes with its own body type.
    const std::string bytes = body.SerializeAsString();
    // The result of the parse is ignored on purpose of comparison only: what matters is that Meta
    // prints the same text as the body type itself does for these bytes.
    auto parsedDump = [&](auto& typed) {
        typed.parseFromString(bytes);
        return typed.toString();
    };
    MessageBody chat;
    MUCBody muc;
    RosterBody roster;
    ConferenceBody conference;
    // Expected texts come from the body types' own toString, so this checks which type is chosen
    // and not how each one formats its fields.
    const std::pair<quorvel::pb::Meta_NameSpace, std::string> cases[] = {
        {quorvel::pb::Meta::STATISTIC, StatisticsBody(bytes).toString()},
        {quorvel::pb::Meta::CHAT, parsedDump(chat)},
        {quorvel::pb::Meta::MUC, parsedDump(muc)},
        {quorvel::pb::Meta::ROSTER, parsedDump(roster)},
        {quorvel::pb::Meta::CONFERENCE, parsedDump(conference)},
    };
    for (const auto& [ns, expected] : cases) {
        wire.set_ns(ns);
        EXPECT_EQ(Meta(wire).payloadToString(), expected) << ns;
    }
}

// A kind prints its own body through the virtual slot.
class FakeKind : public Meta {
public:
    FakeKind() : Meta(Meta::CONFERENCE) {}
    std::string payloadToString() const override { return "{ content : x }"; }
};

TEST(MetaTest, KindsPrintTheirOwnBody) {
    FakeKind kind;
    kind.setMetaId(1);
    // A payload has to be present for the key to be printed at all; its bytes "raw" do not appear,
    // since the override supplies the text.
    kind.setPayload("raw");
    EXPECT_EQ(kind.toString(), "{ id : 1, ns : CONFERENCE, payload : { content : x } }");
}

TEST(MetaQueueTest, ReadsQueueAndCount) {
    quorvel::pb::MetaQueue wire;
    *wire.mutable_queue() = JID("g", "k", "d", "").pb();
    wire.set_n(12);
    MetaQueue queue(wire);
    EXPECT_EQ(queue.queue().full(), "k_g@d");
    EXPECT_EQ(queue.number(), 12u);
    // Clones the copy and not the original, so that one comparison covers both the copy
    // constructor and clone().
    MetaQueue copy(queue);
    std::unique_ptr<quorvel::pb::MetaQueue> cloned(copy.clone());
    EXPECT_EQ(cloned->SerializeAsString(), wire.SerializeAsString());

    MetaQueue empty{quorvel::pb::MetaQueue()};
    EXPECT_EQ(empty.number(), 0u);
    EXPECT_EQ(empty.queue().full(), "");
}

}  // namespace
}  // namespace quorvel::protocol
