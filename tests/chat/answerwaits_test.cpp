// Answer waits armed before the request goes out.

#include <gtest/gtest.h>

#include <thread>

#include "platform/clock.h"
#include "src/chat/qvanswerwaits.h"

namespace quorvel::test {
namespace {

TEST(AnswerWaits, AnAnswerBeforeTheWaitIsKeptAndEveryOutcomeEndsTheSlot) {
    QVAnswerWaits waits;
    int code = -99;

    // Answered while the sender was still inside send(): the wait returns at once.
    auto early = waits.arm("1", 0);
    EXPECT_TRUE(waits.answer("1", 603));
    EXPECT_FALSE(waits.answer("1", 0));  // a second answer changes nothing
    EXPECT_EQ(waits.wait(early, 600000, code), QVAnswerWaits::ANSWERED);
    EXPECT_EQ(code, 603);
    EXPECT_EQ(waits.count(), 0u);
    EXPECT_FALSE(waits.answer("1", 0));  // nobody armed any more

    // Cancelled from another thread while waiting.
    auto cancelled = waits.arm("2", 1);
    EXPECT_EQ(waits.chatTypeOf("2"), 1);
    EXPECT_EQ(waits.chatTypeOf("3"), -1);
    std::thread canceller([&] { waits.cancelAll(-3); });
    EXPECT_EQ(waits.wait(cancelled, 600000, code), QVAnswerWaits::CANCELLED);
    EXPECT_EQ(code, -3);
    canceller.join();

    // Time runs out (nominal 30 s at a hundredth of the speed).
    platform::ScopedTimeScale fast(0.01);
    auto late = waits.arm("4", 0);
    EXPECT_EQ(waits.wait(late, 30000, code), QVAnswerWaits::TIMED_OUT);
    EXPECT_EQ(waits.count(), 0u);

    // Arming a key again cancels the older slot; disarming removes only one's own slot.
    auto first = waits.arm("5", 0);
    auto second = waits.arm("5", 0);
    EXPECT_EQ(waits.wait(first, 1000, code), QVAnswerWaits::CANCELLED);
    EXPECT_EQ(waits.count(), 1u);
    waits.disarm(first);
    EXPECT_EQ(waits.count(), 1u);
    waits.disarm(second);
    EXPECT_EQ(waits.count(), 0u);
}

// An answer being applied (a message taking its server id) claims its slot first: from then on
// the wait ends answered, whatever cancel or deadline comes meanwhile; an answer that comes after
// its waiter gave up claims nothing.
TEST(AnswerWaits, AClaimedSlotEndsAnsweredAndALateAnswerClaimsNothing) {
    platform::ScopedTimeScale fast(0.01);
    QVAnswerWaits waits;
    int code = -99;

    auto claimed = waits.arm("1", 0);
    ASSERT_TRUE(waits.claim("1"));
    waits.cancelAll(-3);  // the link went while the answer was being applied
    std::thread answerer([&] { EXPECT_TRUE(waits.answer("1", 0)); });
    EXPECT_EQ(waits.wait(claimed, 1000, code), QVAnswerWaits::ANSWERED);
    EXPECT_EQ(code, 0);
    answerer.join();

    // Claimed, and the wait has no time at all: it still waits for the answer.
    auto slow = waits.arm("2", 0);
    ASSERT_TRUE(waits.claim("2"));
    std::thread slowAnswerer([&] { EXPECT_TRUE(waits.answer("2", 7)); });
    EXPECT_EQ(waits.wait(slow, 0, code), QVAnswerWaits::ANSWERED);
    EXPECT_EQ(code, 7);
    slowAnswerer.join();

    // Cancelled first: the answer that follows claims nothing and settles nothing.
    auto cancelled = waits.arm("3", 0);
    waits.cancelAll(-3);
    EXPECT_FALSE(waits.claim("3"));
    EXPECT_FALSE(waits.answer("3", 0));
    EXPECT_EQ(waits.wait(cancelled, 1000, code), QVAnswerWaits::CANCELLED);
    // Nobody armed at all.
    EXPECT_FALSE(waits.claim("4"));
    EXPECT_EQ(waits.count(), 0u);
}

TEST(AnswerWaits, AfterCloseEveryWaitEndsAtOnceAlsoOneArmedLater) {
    // An owner going away closes its waits: a sender that arms only afterwards (it had passed its
    // checks just before) must not sit out its whole wait.
    QVAnswerWaits waits;
    int code = 0;
    auto before = waits.arm("1", 0);
    waits.close(-1);
    EXPECT_EQ(waits.wait(before, 600000, code), QVAnswerWaits::CANCELLED);
    EXPECT_EQ(code, -1);
    auto after = waits.arm("2", 0);
    code = 0;
    EXPECT_EQ(waits.wait(after, 600000, code), QVAnswerWaits::CANCELLED);
    EXPECT_EQ(code, -1);
    EXPECT_FALSE(waits.answer("2", 0));
    EXPECT_EQ(waits.count(), 0u);
}

// A "connected" report comes after the link is up: a wait armed on the new link keeps waiting
// (its answer will come), waits of older links end; the answer hands over the server's id and time.
TEST(AnswerWaits, AConnectedReportEndsOnlyTheWaitsOfOlderLinks) {
    QVAnswerWaits waits;
    auto old = waits.arm("1", 0, 4);
    auto unknown = waits.arm("2", 0);
    auto fresh = waits.arm("3", 0, 5);
    waits.cancelBeforeLink(-7, 5);
    int code = 0;
    EXPECT_EQ(waits.wait(old, 600000, code), QVAnswerWaits::CANCELLED);
    EXPECT_EQ(code, -7);
    EXPECT_EQ(waits.wait(unknown, 600000, code), QVAnswerWaits::CANCELLED);
    ASSERT_TRUE(waits.answer("3", 0, 9001, 1700000000123));
    EXPECT_EQ(waits.wait(fresh, 600000, code), QVAnswerWaits::ANSWERED);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(fresh->serverId, 9001u);
    EXPECT_EQ(fresh->serverTime, 1700000000123);
}

}  // namespace
}  // namespace quorvel::test
