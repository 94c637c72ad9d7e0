#include "platform/listenerset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/platform/wait_util.h"

using quorvel::platform::ListenerSet;

namespace {

struct Listener {
    int calls = 0;
};

}  // namespace

TEST(ListenerSet, AddsOnceAndCallsInOrderOfRegistration) {
    ListenerSet<Listener*> set;
    Listener a, b;
    EXPECT_TRUE(set.add(&a));
    EXPECT_TRUE(set.add(&b));
    EXPECT_FALSE(set.add(&a));
    std::vector<Listener*> order;
    set.forEach([&](Listener* l) { order.push_back(l); });
    EXPECT_EQ(order, (std::vector<Listener*>{&a, &b}));
    EXPECT_FALSE(set.remove(nullptr));
    EXPECT_TRUE(set.remove(&a));
    EXPECT_FALSE(set.remove(&a));
    EXPECT_EQ(set.size(), 1u);
}

TEST(ListenerSet, ChangesDuringAWalk) {
    // A listener removing itself, removing a later one and adding a new one inside its callback:
    // the removed ones are not called again, the added one only from the next walk on.
    ListenerSet<Listener*> set;
    Listener a, b, c;
    set.add(&a);
    set.add(&b);
    set.forEach([&](Listener* l) {
        ++l->calls;
        if (l == &a) {
            EXPECT_TRUE(set.remove(&a));  // its own thread: returns at once
            EXPECT_TRUE(set.remove(&b));
            set.add(&c);
        }
    });
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 0);
    EXPECT_EQ(c.calls, 0);
    set.forEach([&](Listener* l) { ++l->calls; });
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(c.calls, 1);
}

TEST(ListenerSet, RemovalWaitsForACallbackRunningOnAnotherThread) {
    ListenerSet<Listener*> set;
    auto* listener = new Listener;
    set.add(listener);
    platformtest::Gate entered;
    platformtest::Gate release;
    std::atomic<bool> removeReturned{false};
    std::atomic<bool> returnedWhileRunning{false};

    std::thread caller([&] {
        set.forEach([&](Listener* l) {
            entered.open();
            release.pass();
            // Still inside the callback: the removal on the other thread must not have returned.
            returnedWhileRunning = removeReturned.load();
            ++l->calls;
        });
    });
    entered.pass();
    std::thread remover([&] {
        set.remove(listener);
        removeReturned = true;
        delete listener;  // what an application does right after removing it
    });
    // The remover has taken the listener out (it now waits for the running call).
    while (set.contains(listener)) std::this_thread::yield();
    release.open();
    caller.join();
    remover.join();
    EXPECT_FALSE(returnedWhileRunning.load());
    EXPECT_TRUE(removeReturned.load());
    EXPECT_TRUE(set.empty());
}

TEST(ListenerSet, AThrowingCallbackDoesNotLeaveTheListenerRunning) {
    ListenerSet<Listener*> set;
    Listener a;
    set.add(&a);
    EXPECT_THROW(set.forEach([](Listener*) { throw 1; }), int);
    // Would wait for ever if the throwing call were still counted as running on another thread.
    std::thread other([&] { EXPECT_TRUE(set.remove(&a)); });
    other.join();
}
