// The per-request waits of the contact changes and the contact listener list, alone.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/clock.h"
#include "src/contact/qvcontactlistenerhandler.h"
#include "src/contact/qvrosterwaits.h"

namespace quorvel {
namespace {

// arm() gives out the ticket before the request would go out, so a confirmation that comes ahead
// of wait() is kept on the ticket. A finished wait drops its tickets, whether confirmed or timed
// out, which is why count() ends at 0.
TEST(RosterWaits, AConfirmationBeforeTheWaitIsKeptAndReleasesOnlyItsKey) {
    QVRosterWaits waits;
    auto mine = waits.arm(QVRosterWaits::answerKey(11));
    auto other = waits.arm(QVRosterWaits::answerKey(12));
    EXPECT_EQ(waits.confirm(QVRosterWaits::answerKey(11)), 1u);  // the answer overtakes the sender
    EXPECT_EQ(waits.wait({mine}, 20000), QVRosterWaits::CONFIRMED);
    // The scale is set only now, so just the wait meant to run out is shortened: 1000 nominal ms
    // become about 1 ms.
    platform::ScopedTimeScale fast(0.001);
    EXPECT_EQ(waits.wait({other}, 1000), QVRosterWaits::TIMED_OUT);
    EXPECT_EQ(waits.count(), 0u);
    EXPECT_EQ(waits.confirm(QVRosterWaits::answerKey(11)), 0u);  // nobody left: nothing kept
}

TEST(RosterWaits, EventKeysNameOperationAndUserWithoutLetterCase) {
    EXPECT_EQ(QVRosterWaits::eventKey(4, "Bob"), QVRosterWaits::eventKey(4, "bob"));
    EXPECT_NE(QVRosterWaits::eventKey(4, "bob"), QVRosterWaits::eventKey(6, "bob"));
    EXPECT_NE(QVRosterWaits::eventKey(4, "bob"), QVRosterWaits::eventKey(4, "carol"));
    // Operation 4 with user "1" and answer id 41 share their digits; keys that merely joined the
    // parts would collide here.
    EXPECT_NE(QVRosterWaits::eventKey(4, "1"), QVRosterWaits::answerKey(41));
}

TEST(RosterWaits, ASetOfTicketsNeedsEveryConfirmationAndCancelWins) {
    QVRosterWaits waits;
    auto bob = waits.arm(QVRosterWaits::eventKey(6, "bob"));
    auto carol = waits.arm(QVRosterWaits::eventKey(6, "carol"));
    std::thread confirmer([&] {
        waits.confirm(QVRosterWaits::eventKey(6, "bob"));
        waits.confirm(QVRosterWaits::eventKey(6, "carol"));
    });
    EXPECT_EQ(waits.wait({bob, carol}, 20000), QVRosterWaits::CONFIRMED);
    confirmer.join();

    auto a = waits.arm("x");
    auto b = waits.arm("y");
    waits.confirm("x");
    // Only "x" was confirmed, so the set is still incomplete when it is cancelled, and the wait
    // returns without using up its 20000 ms.
    waits.cancelAll();
    EXPECT_EQ(waits.wait({a, b}, 20000), QVRosterWaits::CANCELLED);

    // Two callers of the same change share its confirmation.
    auto first = waits.arm("4:bob");
    // A key may hold several tickets at once. confirm() returns how many it released: 0 for carol,
    // 2 for bob.
    auto second = waits.arm("4:bob");
    EXPECT_EQ(waits.confirm("4:carol"), 0u);
    EXPECT_EQ(waits.confirm("4:bob"), 2u);
    EXPECT_EQ(waits.wait({first}, 20000), QVRosterWaits::CONFIRMED);
    EXPECT_EQ(waits.wait({second}, 20000), QVRosterWaits::CONFIRMED);
}

// Recorders share one log, so it shows the order across listeners. onAdded runs after the entry is
// written, which lets a test change the list in mid-delivery.
class Recorder : public QVContactListener {
public:
    explicit Recorder(std::vector<std::string>& log, std::string name) : mLog(log), mName(std::move(name)) {}
    void onContactAdded(const std::string& user) override {
        mLog.push_back(mName + ":" + user);
        if (onAdded) onAdded();
    }
    std::function<void()> onAdded;

private:
    std::vector<std::string>& mLog;
    std::string mName;
};

TEST(ContactListenerHandler, ListenersMayChangeTheListFromInsideAnEvent) {
    std::vector<std::string> log;
    ContactListenerHandler handler;
    Recorder a(log, "a"), b(log, "b"), c(log, "c");
    handler.registerContactListener(&a);
    // The second registration of a and the null one are ignored, leaving a, b and c.
    handler.registerContactListener(&a);
    handler.registerContactListener(&b);
    handler.registerContactListener(&c);
    handler.registerContactListener(nullptr);
    EXPECT_EQ(handler.size(), 3u);
    handler.removeContactListener(nullptr);  // never registered: nothing happens
    EXPECT_EQ(handler.size(), 3u);

    // a removes itself and c; b still gets the event, c no longer.
    a.onAdded = [&] {
        // Both removals must count for the delivery in progress: b must not be skipped because the
        // list shrank before it, and c must not be called from an earlier copy.
        handler.removeContactListener(&a);
        handler.removeContactListener(&c);
    };
    handler.onContactAdded("bob");
    EXPECT_EQ(log, (std::vector<std::string>{"a:bob", "b:bob"}));
    log.clear();
    handler.onContactAdded("carol");
    EXPECT_EQ(log, (std::vector<std::string>{"b:carol"}));
}

}  // namespace
}  // namespace quorvel
