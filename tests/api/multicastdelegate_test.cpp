/*
 * Checks how a multicast delegate fans calls out to registered delegates, each on the dispatch
 * queue it was added with. A typical test creates serial queues and recorders, registers
 * delegates, sends a member-function pointer with its arguments, then waits or drains before
 * comparing what was recorded. Because delivery is asynchronous, a check that nothing more arrived
 * comes after a drain, or while a gate holds the queue. The multicast does not keep its delegates
 * alive, so the tests hold the shared pointers themselves and drop them to provoke pruning.
 */
#include "api/Helper/MulticastDelegate/QVMulticastDelegate.h"
#include "tests/api/client_delegates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace apitest;
using quorvel::platform::DispatchQueue;

namespace {

using Multicast = QVMulticastDelegate<QVClientDelegate>;

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// Sends the connection-state pair the way the bridges do: current name, then older name.
void sendState(Multicast& multicast, QVConnectionState state) {
    // Two sends per state: a delegate that records both names gets two calls, one that records
    // only the older name gets one. The expected counts of 100 and 50 for 50 states, and of 2 for
    // a single state, come from this.
    multicast.send(&QVClientDelegate::connectionStateDidChange, state);
    multicast.send(&QVClientDelegate::didConnectionStateChanged, state);
}

}  // namespace

TEST(QVMulticastDelegate, EachDelegateReceivesOnItsOwnQueueInOrder) {
    auto queueA = DispatchQueue::createSerial("delegate-a");
    auto queueB = DispatchQueue::createSerial("delegate-b");
    Recorder a(queueA), b(queueB);
    auto full = std::make_shared<FullClientDelegate>(a);
    auto old = std::make_shared<OldNamesClientDelegate>(b);
    Multicast multicast;
    multicast.addDelegate(full, queueA);
    multicast.addDelegate(old, queueB);

    // Sent from a thread that plays the core's callback thread.
    std::thread sender([&] {
        for (int i = 0; i < 50; ++i) sendState(multicast, i % 2 ? QVConnectionDisconnected : QVConnectionConnected);
    });
    // The lambda uses the local multicast by reference, so the thread must end before the test
    // does. After the join all 100 sends have been made, though their calls may still be queued.
    sender.join();
    ASSERT_TRUE(a.waitFor(100));
    ASSERT_TRUE(b.waitFor(50));
    // The waits end once the expected number is reached; draining both queues lets a surplus call
    // be recorded too, so that the exact comparisons below would catch it.
    ASSERT_TRUE(drain(queueA) && drain(queueB));

    std::vector<std::string> expectedA, expectedB;
    // Even i sends connected and odd i disconnected, whose recorded values are 0 and 1. So i = 1
    // adds "connectionStateDidChange 1" and "didConnectionStateChanged 1" for the full delegate,
    // and only the second for the old one.
    for (int i = 0; i < 50; ++i) {
        const std::string state = std::to_string(i % 2);
        expectedA.push_back("connectionStateDidChange " + state);
        expectedA.push_back("didConnectionStateChanged " + state);
        expectedB.push_back("didConnectionStateChanged " + state);
    }
    EXPECT_EQ(a.calls(), expectedA);
    EXPECT_EQ(b.calls(), expectedB);
    EXPECT_TRUE(a.wrongQueue().empty());
    EXPECT_TRUE(b.wrongQueue().empty());
}

TEST(QVMulticastDelegate, ReleasedDelegateGetsNothingAndIsPruned) {
    auto queue = DispatchQueue::createSerial("pruned");
    Recorder kept(queue), released(queue);
    auto stays = std::make_shared<FullClientDelegate>(kept);
    auto goes = std::make_shared<FullClientDelegate>(released);
    Multicast multicast;
    multicast.addDelegate(goes, queue);
    multicast.addDelegate(stays, queue);
    // This was the last strong reference, so the entry in the multicast now points at a dead
    // object.
    goes.reset();
    EXPECT_EQ(multicast.count(), 2u);  // still counted until a send finds it gone
    // Pruning happens within the send itself: the count is checked straight after it, without
    // waiting for the queue.
    multicast.send(&QVClientDelegate::userDidForbidByServer);
    EXPECT_EQ(multicast.count(), 1u);
    ASSERT_TRUE(kept.waitFor(1));
    ASSERT_TRUE(drain(queue));
    EXPECT_EQ(released.count(), 0);
    EXPECT_EQ(kept.calls(), std::vector<std::string>{"userDidForbidByServer"});
}

TEST(QVMulticastDelegate, AddedTwiceIsCalledTwiceAndRemovedEverywhere) {
    auto queueA = DispatchQueue::createSerial("twice-a");
    auto queueB = DispatchQueue::createSerial("twice-b");
    // One recorder takes calls from two queues here, so it is given no single queue to expect.
    Recorder recorder(nullptr);
    auto delegate = std::make_shared<FullClientDelegate>(recorder);
    Multicast multicast;
    multicast.addDelegate(delegate, queueA);
    multicast.addDelegate(delegate, queueB);
    // The entries are now A, B, A. Nothing is merged, so one send makes three calls; removing by
    // queue A takes out two entries and leaves the one on B.
    multicast.addDelegate(delegate, queueA);
    multicast.send(&QVClientDelegate::userDidForbidByServer);
    // All three calls must have arrived before entries are removed, so the result does not depend
    // on what removal does to calls still queued.
    ASSERT_TRUE(recorder.waitFor(3));

    multicast.removeDelegate(delegate, queueA);  // only the entries on queue A
    EXPECT_EQ(multicast.count(), 1u);
    multicast.removeDelegate(delegate);
    EXPECT_EQ(multicast.count(), 0u);
    multicast.send(&QVClientDelegate::userDidForbidByServer);
    ASSERT_TRUE(drain(queueA) && drain(queueB));
    EXPECT_EQ(recorder.count(), 3);
}

TEST(QVMulticastDelegate, MissingDelegateOrQueueAddsNothing) {
    Recorder recorder(nullptr);
    auto delegate = std::make_shared<FullClientDelegate>(recorder);
    Multicast multicast;
    // An entry needs both a delegate and a queue; with either one null the add is ignored and the
    // count stays 0.
    multicast.addDelegate(delegate, nullptr);
    multicast.addDelegate(nullptr, DispatchQueue::createSerial("unused"));
    EXPECT_EQ(multicast.count(), 0u);
    multicast.removeDelegate(nullptr);  // ignored
    multicast.send(&QVClientDelegate::userDidForbidByServer);  // reaches nobody, raises nothing
    EXPECT_EQ(multicast.count(), 0u);
}

namespace {

// Removes itself and adds another delegate from inside its own call.
class SelfRemovingDelegate : public QVClientDelegate {
public:
    SelfRemovingDelegate(Recorder& recorder, Multicast& multicast, std::shared_ptr<QVClientDelegate> other,
                         quorvel::platform::DispatchQueuePtr queue)
        : r(recorder), multicast_(multicast), other_(std::move(other)), queue_(std::move(queue)) {}
    void userDidForbidByServer() override {
        r.note("self");
        // The test must set self before the first send. Left empty, lock() would give null,
        // removeDelegate would ignore it, and this delegate would stay registered.
        multicast_.removeDelegate(self.lock());
        multicast_.addDelegate(other_, queue_);
    }
    // Weak because a strong pointer to itself would keep the object alive for ever. It is filled
    // in after make_shared, since the constructor has no shared pointer to hand out yet.
    std::weak_ptr<SelfRemovingDelegate> self;

private:
    Recorder& r;
    Multicast& multicast_;
    std::shared_ptr<QVClientDelegate> other_;
    quorvel::platform::DispatchQueuePtr queue_;
};

}  // namespace

TEST(QVMulticastDelegate, ChangesInsideACallDoNotDisturbThePass) {
    auto queue = DispatchQueue::createSerial("self-removing");
    Recorder selfRecorder(queue), laterRecorder(queue), addedRecorder(queue);
    auto added = std::make_shared<FullClientDelegate>(addedRecorder);
    Multicast multicast;
    auto remover = std::make_shared<SelfRemovingDelegate>(selfRecorder, multicast, added, queue);
    remover->self = remover;
    auto later = std::make_shared<FullClientDelegate>(laterRecorder);
    multicast.addDelegate(remover, queue);
    multicast.addDelegate(later, queue);

    multicast.send(&QVClientDelegate::userDidForbidByServer);
    // The remover notes its call before it changes the list, so this wait alone does not prove the
    // change was made. The later delegate's call follows on the same serial queue, so its arrival
    // does.
    ASSERT_TRUE(selfRecorder.waitFor(1));
    ASSERT_TRUE(laterRecorder.waitFor(1));  // the pass reached the delegate after the remover
    ASSERT_TRUE(drain(queue));
    EXPECT_EQ(addedRecorder.count(), 0);  // added during the pass: not part of it

    // The list is now later, added. This second pass therefore brings the totals to 1 for the
    // remover, 2 for later and 1 for added.
    multicast.send(&QVClientDelegate::userDidForbidByServer);
    ASSERT_TRUE(addedRecorder.waitFor(1));
    ASSERT_TRUE(drain(queue));
    EXPECT_EQ(selfRecorder.count(), 1);
    EXPECT_EQ(laterRecorder.count(), 2);
}

TEST(QVMulticastDelegate, NothingRunsOnTheSendersStack) {
    auto queue = DispatchQueue::createSerial("blocked");
    Gate gate;
    queue->async([&] { gate.pass(); });  // the delegate's queue is busy
    Recorder recorder(queue);
    auto delegate = std::make_shared<FullClientDelegate>(recorder);
    Multicast multicast;
    multicast.addDelegate(delegate, queue);
    multicast.send(&QVClientDelegate::userDidForbidByServer);  // returns although the call cannot run yet
    // A call made directly by send would already show as 1 here. EXPECT rather than ASSERT
    // matters: an early return would skip opening the gate and leave the queue's task blocked on a
    // local that is gone.
    EXPECT_EQ(recorder.count(), 0);
    gate.open();
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_TRUE(recorder.wrongQueue().empty());
}

TEST(QVMulticastDelegate, EnumeratorWorksOnItsOwnCopy) {
    auto queue = DispatchQueue::createSerial("enumerated");
    Recorder recorder(nullptr);
    auto first = std::make_shared<FullClientDelegate>(recorder);
    auto second = std::make_shared<OldNamesClientDelegate>(recorder);
    auto third = std::make_shared<FullClientDelegate>(recorder);
    Multicast multicast;
    multicast.addDelegate(first, queue);
    multicast.addDelegate(second, queue);
    multicast.addDelegate(third, queue);
    EXPECT_EQ(multicast.countOfClass<FullClientDelegate>(), 2u);
    // Matching is by derived type as well: asking for the base class counts all three, while
    // FullClientDelegate matches only first and third.
    EXPECT_EQ(multicast.countOfClass<QVClientDelegate>(), 3u);

    auto enumerator = multicast.delegateEnumerator();
    multicast.removeDelegate(first);  // still yielded: it lives
    third.reset();                    // skipped: it has gone
    std::vector<QVClientDelegate*> seen;
    std::shared_ptr<QVClientDelegate> delegate;
    quorvel::platform::DispatchQueuePtr delegateQueue;
    while (enumerator.getNextDelegate(&delegate, &delegateQueue)) {
        seen.push_back(delegate.get());
        EXPECT_EQ(delegateQueue, queue);
    }
    EXPECT_EQ(seen, (std::vector<QVClientDelegate*>{first.get(), second.get()}));
    // The count is that of the entries copied, including the expired one that was skipped, so it
    // is 3 although only two were yielded.
    EXPECT_EQ(enumerator.count(), 3u);

    auto byClass = multicast.delegateEnumerator();
    std::shared_ptr<OldNamesClientDelegate> old;
    // A fresh enumerator sees the current list, from which first has been removed. The queue
    // output may be null when the caller does not want it.
    EXPECT_TRUE(byClass.getNextDelegateOfClass<OldNamesClientDelegate>(&old, nullptr));
    EXPECT_EQ(old, second);
    EXPECT_FALSE(byClass.getNextDelegateOfClass<OldNamesClientDelegate>(&old, nullptr));
}

TEST(QVMulticastDelegate, ArgumentsAreCopiedNotReferenced) {
    auto queue = DispatchQueue::createSerial("copies");
    Gate gate;
    queue->async([&] { gate.pass(); });
    Recorder recorder(queue);
    auto delegate = std::make_shared<RecordingMultiDevicesDelegate>(recorder);
    QVMulticastDelegate<QVMultiDevicesDelegate> multicast;
    multicast.addDelegate(delegate, queue);
    {
        std::string target = "alice";
        std::vector<std::string> names = {"x", "y"};
        // The first text goes in as a bare char pointer, so copying just the pointer would leave
        // the queued call reading a buffer that is gone by the time the gate opens.
        multicast.send(&QVMultiDevicesDelegate::multiDevicesContactEventDidReceive, int64_t{1}, target.c_str(), target);
        multicast.send(&QVMultiDevicesDelegate::multiDevicesGroupEventDidReceive, int64_t{2}, target, names);
        target.assign(64, '#');  // the sender's buffers change and go before the calls run
        names.clear();
    }
    gate.open();
    ASSERT_TRUE(recorder.waitFor(2));
    EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"contact 1 [alice] [alice]", "group 2 [alice] 2:(x)(y)"}));
}

// A fan-out bound to a login drops, when it runs, every task sent under a login that has ended by
// then, and every task that belongs to no login; a task sent under the login still current runs,
// and so does everything when unbound.
TEST(QVMulticastDelegate, ATaskOfAnEndedLoginIsDroppedWhenItRuns) {
    struct Case {
        const char* name;
        bool bound;
        bool endLogin;
        // Calls expected from one sendState: 2 when both names get through, 0 when both are
        // dropped.
        size_t delivered;
        bool noLogin = false;  // the source knows no login for the event
    } cases[] = {{"login ended before the task ran", true, true, 0},
                 {"login still current", true, false, 2},
                 {"unbound fan-out", false, true, 2},
                 {"bound, the event belongs to no login", true, false, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto queue = DispatchQueue::createSerial("session-bound");
        Recorder recorder(queue);
        auto delegate = std::make_shared<FullClientDelegate>(recorder);
        Multicast multicast;
        multicast.addDelegate(delegate, queue);
        auto login = std::make_shared<std::atomic<bool>>(true);
        if (c.bound) {
            // The outer function supplies a check for the login, or null when the event has none.
            // The inner one reads the shared flag when called: in the first row the flag is true
            // at the send and false when the task runs, so only a check made at run time gives 0.
            multicast.bindToSession([login, none = c.noLogin]() -> Multicast::SessionCheck {
                if (none) return nullptr;
                return [login] { return login->load(); };
            });
        }
        Gate held;
        Counter holding;
        queue->async([&] {
            holding.add();
            held.pass();
        });
        // The queue is now known to be inside the blocking task, so both state tasks wait behind
        // it while the flag is changed.
        ASSERT_TRUE(holding.waitFor(1));
        sendState(multicast, QVConnectionConnected);
        if (c.endLogin) login->store(false);
        held.open();
        // Drained rather than waited on by count, because rows that expect 0 have no arrival to
        // wait for.
        ASSERT_TRUE(drain(queue));
        EXPECT_EQ(recorder.calls().size(), c.delivered);
    }
}
