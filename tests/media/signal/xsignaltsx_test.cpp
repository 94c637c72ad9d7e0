// Requests, transaction ids and the pending-transaction table.

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "media/signal/xsignalconstants.h"
#include "tests/media/signal/signal_test_host.h"

namespace quorvel::xsig::test {
namespace {

// Checks how signalling requests are numbered, wrapped in their envelope and matched with answers.
// The first tests call the id generator directly. The rest drive a session through state events,
// read the frames that the test host recorded, and compare them with the session's table of
// pending transactions. Frame and table entry are linked by the tsxId, so several tests clear the
// recorded frames first to be sure which frame belongs to the send they look at.
const std::regex kTsxId("^([a-z]{4})-([0-9]+)-[a-z]{4}$");
const std::regex kTsxTime(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$)");

TEST(TsxId, FirstIdOfTheProcessCarriesCounterOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork of this one
    // The counter is process-wide and other tests advance it, so the check needs a child that
    // starts from scratch. The child reports through its exit code, 0 for success. The prefix is
    // copied into a string of its own because the second match overwrites m.
    EXPECT_EXIT(
        {
            std::smatch m;
            std::string first = xsig_new_tsx_id();
            std::string second = xsig_new_tsx_id();
            bool ok = std::regex_match(first, m, kTsxId) && m[2] == "1";
            std::string prefix = m[1];
            ok = ok && std::regex_match(second, m, kTsxId) && m[2] == "2" && m[1] == prefix;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Four threads draw 500 ids each, 2000 in all. Counters must rise within each thread's list, while
// the order between threads is left open; the set of 2000 distinct counters shows that no two
// threads got the same one.
TEST(TsxId, OnePrefixAndARisingCounterAcrossThreads) {
    std::vector<std::string> ids[4];
    std::vector<std::thread> threads;
    for (auto& list : ids) {
        threads.emplace_back([&list] {
            for (int i = 0; i < 500; ++i) list.push_back(xsig_new_tsx_id());
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> prefixes;
    std::set<long long> counters;
    std::set<std::string> letters;
    for (const auto& list : ids) {
        long long previous = 0;
        for (const auto& id : list) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(id, m, kTsxId)) << id;
            prefixes.insert(m[1]);
            long long c = std::stoll(m[2]);
            EXPECT_GT(c, previous);
            previous = c;
            counters.insert(c);
            letters.insert(id.substr(id.size() - 4));
        }
    }
    EXPECT_EQ(prefixes.size(), 1u);
    EXPECT_EQ(counters.size(), 2000u);  // no counter value given twice
    // Four letters give 26^4 = 456976 values, so 2000 even draws repeat only about four times; the
    // limit of 1900 leaves wide room for chance.
    EXPECT_GT(letters.size(), 1900u);   // the random part varies
}

// With even draws the chance that 5000 of them miss a given letter is (25/26)^5000, practically
// zero, so a missing letter is not bad luck.
TEST(TsxId, RandomLettersCoverTheAlphabet) {
    std::set<int> seen;
    for (int i = 0; i < 5000; ++i) {
        int c = generate_random_char();
        ASSERT_GE(c, 'a');
        ASSERT_LE(c, 'z');
        seen.insert(c);
    }
    EXPECT_EQ(seen.size(), 26u);
}

class Transactions : public SignalTest {};

TEST_F(Transactions, EnvelopeCarriesTimeIdAndSessionIdOnceKnown) {
    auto s = addSession("c1");
    fire(s, XSTATE_EVENT_TRYTKT);
    fire(s, XSTATE_EVENT_CONN_UP);
    ASSERT_EQ(host.frames.size(), 1u);
    auto enter = host.parsedFrames()[0];
    EXPECT_FALSE(enter->HasMember("sessId"));
    EXPECT_TRUE(std::regex_match(std::string((*enter)["tsxTime"].GetString()), kTsxTime)) << host.frames[0].text;
    EXPECT_TRUE(std::regex_match(std::string((*enter)["tsxId"].GetString()), kTsxId));
    // Envelope keys close the body, in their order.
    const std::string& text = host.frames[0].text;
    EXPECT_LT(text.find("\"res\""), text.find("\"tsxTime\""));
    EXPECT_LT(text.find("\"tsxTime\""), text.find("\"tsxId\""));

    // The id is set before the event that completes entering, so the frames from here on carry it.
    // That event sends no frame itself: the enter frame and the three sends below make the four
    // expected.
    s->sessId = "S-77";
    fire(s, XSTATE_EVENT_ENTER_RSP_OK);
    xsignal_client_send_getc_common(client, s, XSIG_OP_GETC);
    xsignal_client_send_member(client, s, 1003, "m2", "hello", "", 0);
    xsignal_client_send_rsp(client, s, -507, "srv-1");
    auto frames = host.parsedFrames();
    ASSERT_EQ(frames.size(), 4u);
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_STREQ((*frames[i])["sessId"].GetString(), "S-77") << i;
    EXPECT_EQ((*frames[1])["op"].GetInt(), 1000);
    EXPECT_EQ((*frames[1])["cver"].GetInt(), -1);
    // The answer to a server request has no time and echoes the server's id.
    EXPECT_FALSE(frames[3]->HasMember("tsxTime"));
    EXPECT_STREQ((*frames[3])["tsxId"].GetString(), "srv-1");
    EXPECT_EQ((*frames[3])["result"].GetInt(), -507);
    EXPECT_EQ(host.frames[3].text, R"({"op":1001,"result":-507,"tsxId":"srv-1","sessId":"S-77"})");
    // Only the enter request and getC wait for answers; member messages and answers do not.
    EXPECT_EQ(s->tsxs.size(), 2u);
}

// The session id comes from the server: a plain one goes out as it is, any other escaped, and
// every frame stays valid JSON carrying the id exactly.
TEST_F(Transactions, SessionIdsOfEveryShapeStayExactAndTheFrameValid) {
    auto s = enteredSession("c1");
    // Quotes, a backslash and a line break need escaping in JSON; the last id holds a two-byte
    // UTF-8 letter, which must come back as the same bytes.
    const std::string ids[] = {"S-77", "a.b_c-9", "quote\"and\\back", "line\nbreak", std::string(64, 'p'),
                               std::string(65, 'q'), "caf\xc3\xa9"};
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        host.clear();
        s->sessId = id;
        xsignal_client_send_getc_common(client, s, XSIG_OP_GETC);
        auto frames = host.parsedFrames();
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_TRUE(frames[0]->IsObject()) << host.frames[0].text;
        EXPECT_EQ(std::string((*frames[0])["sessId"].GetString(), (*frames[0])["sessId"].GetStringLength()), id);
    }
}

TEST_F(Transactions, AnswersMatchTheirTransactionOnce) {
    auto s = enteredSession("c1");
    host.clear();
    xsignal_client_send_getc_common(client, s, XSIG_OP_GETC);
    std::string id = (*host.parsedFrames()[0])["tsxId"].GetString();

    std::ostringstream err;
    // Taking a transaction removes it from the table, which is why the second call with the same
    // id below returns nothing. On success the error stream stays empty.
    auto tsx = xsignal_session_take_tsx(*s, id, err);
    ASSERT_TRUE(tsx);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(tsx->requestOp(), XSIG_OP_GETC);
    EXPECT_EQ(tsx->request, host.frames[0].text);
    EXPECT_EQ(tsx->session.lock(), s);

    // A second answer to the same id, and an id never sent, are dropped with the error text.
    EXPECT_FALSE(xsignal_session_take_tsx(*s, id, err));
    EXPECT_EQ(err.str(), "NOT found session by tsx [" + id + "]");
    std::ostringstream err2;
    EXPECT_FALSE(xsignal_session_take_tsx(*s, "x", err2));
    EXPECT_EQ(err2.str(), "NOT found session by tsx [x]");
}

TEST_F(Transactions, ReenterEmptiesTheTableAndTheCapDropsTheOldest) {
    auto s = enteredSession("c1");
    host.clear();
    const size_t total = MAX_PENDING_TSX_PER_SESSION + 40;
    for (size_t i = 0; i < total; ++i) xsignal_client_send_getc_common(client, s, XSIG_OP_GETC);
    ASSERT_EQ(host.frames.size(), total);
    EXPECT_EQ(s->tsxs.size(), MAX_PENDING_TSX_PER_SESSION);
    auto frames = host.parsedFrames();
    for (size_t i = 0; i < total; ++i) {
        // Forty sends go past the cap, so frames 0 to 39 must have lost their entries and every
        // later frame must still have its own.
        bool kept = s->tsxs.count((*frames[i])["tsxId"].GetString()) == 1;
        EXPECT_EQ(kept, i >= total - MAX_PENDING_TSX_PER_SESSION) << i;
    }
    EXPECT_TRUE(LogCapture::instance().contains("<xsig>[E] drop unanswered tsx ["));

    // Lose the socket, come back: the re-enter drops everything pending before it is sent.
    fire(s, XSTATE_EVENT_CONN_DOWN);
    ASSERT_TRUE(pumpUntil([&] { return s->state.id == XSESSION_STATE_REOPENING; }));
    host.clear();
    fire(s, XSTATE_EVENT_CONN_UP);
    ASSERT_EQ(host.frameOps(), std::vector<int>{200});
    // One entry is left, for the enter request itself, so the table was emptied first and the new
    // transaction added afterwards; the other order would leave none.
    ASSERT_EQ(s->tsxs.size(), 1u);
    EXPECT_EQ(s->tsxs.begin()->second->requestOp(), XSIG_OP_ENTER);
}

// The host's error -4 is passed back to the caller, yet the frame is recorded and its transaction
// stays in the table, so a failed send does not mean that nothing is pending.
TEST_F(Transactions, TransactionOutlivesAFailedSend) {
    auto s = enteredSession("c1");
    host.clear();
    host.sendStatus = -4;
    EXPECT_EQ(xsignal_client_send_getc_common(client, s, XSIG_OP_KEEPALIVE), -4);
    std::string id = (*host.parsedFrames()[0])["tsxId"].GetString();
    EXPECT_EQ(s->tsxs.count(id), 1u);
}

struct CtrlCase {
    const char* name;
    const char* request;
    int32_t status;
    const char* frameBody;  // the frame up to the envelope, "" when nothing is sent
    const char* tsxId;      // expected "tsxId", "" for a generated one
};

// Names the case in test listings.
void PrintTo(const CtrlCase& c, std::ostream* os) { *os << c.name; }

class HostMemberMessages : public SignalTest, public ::testing::WithParamInterface<CtrlCase> {};

// Stream st9 belongs to member m2, so a request naming only the stream must reach m2 as well. The
// pending count is compared with its value before the call, because entering the session may have
// left entries.
TEST_P(HostMemberMessages, GoToTheNamedMemberOrOwner) {
    const CtrlCase& c = GetParam();
    auto s = enteredSession("c1");
    auto m = std::make_shared<xsignal_member>();
    m->id = "m2";
    m->name = "bob";
    s->members.emplace("m2", m);
    auto st = std::make_shared<xsignal_stream>();
    st->id = "st9";
    st->memId = "m2";
    s->streams.emplace("st9", st);
    host.clear();
    const size_t pendingBefore = s->tsxs.size();

    std::ostringstream err;
    EXPECT_EQ(xsignal_client_send_ctrl(client, c.request, err), c.status) << err.str();
    EXPECT_EQ(s->tsxs.size(), pendingBefore);  // member messages keep no transaction
    if (std::string(c.frameBody).empty()) {
        EXPECT_TRUE(host.frames.empty());
        return;
    }
    ASSERT_EQ(host.frames.size(), 1u);
    const std::string& text = host.frames[0].text;
    // rfind with position 0 tests for a prefix. The expected bodies end at the tsxTime key, since
    // the time itself differs from run to run.
    EXPECT_EQ(text.rfind(c.frameBody, 0), 0u) << text;
    auto doc = host.parsedFrames()[0];
    if (std::string(c.tsxId).empty()) {
        EXPECT_TRUE(std::regex_match(std::string((*doc)["tsxId"].GetString()), kTsxId));
    } else {
        EXPECT_STREQ((*doc)["tsxId"].GetString(), c.tsxId);
    }
}

// ctrlOP decides the form of the frame: 1001 gives an answer with result 0, -5 gives op 1001 with
// result -5, and 1003 goes out as it is without a result. A context, where given, becomes the
// tsxId. An unknown connection has its own status, -142, while an unknown member, an unknown
// stream and a missing target share -102. The request without msg fails with -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostMemberMessages,
    ::testing::Values(
        CtrlCase{"AnswerWithContext", R"({"connId":"c1","memId":"m2","msg":"ok","ctrlOP":1001,"context":"t-5"})", 0,
                 R"({"op":1001,"memId":"m2","arg":"ok","result":0,"sessId":"S1","tsxTime":)", "t-5"},
        CtrlCase{"NegativeIsAnErrorAnswer", R"({"connId":"c1","memId":"m2","msg":"no","ctrlOP":-5,"context":"t-6"})",
                 0, R"({"op":1001,"memId":"m2","arg":"no","result":-5,"sessId":"S1","tsxTime":)", "t-6"},
        CtrlCase{"OwnOpHasNoResult", R"({"connId":"c1","memId":"m2","msg":"hi","ctrlOP":1003})", 0,
                 R"({"op":1003,"memId":"m2","arg":"hi","sessId":"S1","tsxTime":)", ""},
        CtrlCase{"StreamNamesItsOwner", R"({"connId":"c1","streamId":"st9","msg":"hi","ctrlOP":1003})", 0,
                 R"({"op":1003,"memId":"m2","arg":"hi","sessId":"S1","tsxTime":)", ""},
        CtrlCase{"UnknownMember", R"({"connId":"c1","memId":"zz","msg":"hi","ctrlOP":1003})", -102, "", ""},
        CtrlCase{"UnknownStream", R"({"connId":"c1","streamId":"zz","msg":"hi","ctrlOP":1003})", -102, "", ""},
        CtrlCase{"NoTarget", R"({"connId":"c1","msg":"hi","ctrlOP":1003})", -102, "", ""},
        CtrlCase{"UnknownConnection", R"({"connId":"c9","memId":"m2","msg":"hi","ctrlOP":1003})", -142, "", ""},
        CtrlCase{"SchemaFailure", R"({"connId":"c1","memId":"m2","ctrlOP":1003})", -1, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::xsig::test
