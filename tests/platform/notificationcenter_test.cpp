/*
 * Each test registers lambdas on its own NotificationCenter, posts to them and compares what they
 * recorded in local variables. The single-threaded cases pin down matching, call order and the
 * effect of adding or removing observers in the middle of a post. The last case holds an observer
 * open on a posting thread while another thread removes it, to show that removeObserver returns
 * only after the running call has ended.
 */
#include "platform/notificationcenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using quorvel::platform::Notification;
using quorvel::platform::NotificationCenter;
using quorvel::platform::QVValue;

TEST(NotificationCenter, MatchesByNameAndSenderOnThePostingThread) {
    NotificationCenter center;
    int a = 0, b = 0;
    std::vector<std::string> calls;
    const auto anySender = center.addObserver("changed", nullptr, [&](const Notification& n) {
        calls.push_back("any:" + n.userInfo.text());
    });
    center.addObserver("changed", &a, [&](const Notification& n) {
        EXPECT_EQ(n.sender, &a);
        calls.push_back("a");
    });
    center.addObserver("other", nullptr, [&](const Notification&) { calls.push_back("other"); });
    EXPECT_NE(anySender, 0u);

    std::thread::id observedOn;
    center.addObserver("thread", nullptr, [&](const Notification&) { observedOn = std::this_thread::get_id(); });

    // The post from &a reaches the any-sender observer and then the one bound to &a, in order of
    // registration. The post from &b reaches only the first, which gives "any:1", "a", "any:2".
    center.post("changed", &a, QVValue("1"));
    center.post("changed", &b, QVValue("2"));
    EXPECT_EQ(calls, (std::vector<std::string>{"any:1", "a", "any:2"}));

    std::thread poster([&] { center.post("thread", nullptr); });
    // The id has to be taken before join, because a joined std::thread reports the id of no
    // thread.
    const auto posterId = poster.get_id();
    poster.join();
    EXPECT_EQ(observedOn, posterId);
}

TEST(NotificationCenter, RemovalDuringAPostIsHonoured) {
    NotificationCenter center;
    std::vector<std::string> calls;
    // Declared ahead of the first lambda, which captures it by reference. Both tokens are assigned
    // before the first post, so the callback reads their final values.
    NotificationCenter::Token second = 0;
    NotificationCenter::Token first = center.addObserver("n", nullptr, [&](const Notification&) {
        calls.push_back("first");
        center.removeObserver(second);  // the later observer must not run any more
        center.removeObserver(first);   // removing oneself inside the call is safe
        center.addObserver("n", nullptr, [&](const Notification&) { calls.push_back("added"); });
    });
    second = center.addObserver("n", nullptr, [&](const Notification&) { calls.push_back("second"); });
    center.post("n", nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
    // By now "first" and "second" are both gone, so only "added" runs and it alone remains in the
    // count.
    center.post("n", nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "added"}));
    EXPECT_EQ(center.observerCount(), 1u);
}

TEST(NotificationCenter, EmptyNameOrObserverRegistersNothing) {
    NotificationCenter center;
    EXPECT_EQ(center.addObserver("", nullptr, [](const Notification&) {}), 0u);
    EXPECT_EQ(center.addObserver("n", nullptr, nullptr), 0u);
    // A token that was never handed out is ignored.
    center.removeObserver(12345);
    EXPECT_EQ(center.observerCount(), 0u);
}

TEST(NotificationCenter, RemovalWaitsForTheObserverRunningOnAnotherThread) {
    NotificationCenter center;
    // What the observer works on; the test frees it once removeObserver has returned.
    auto* state = new std::vector<std::string>;
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    std::atomic<bool> removeReturned{false};
    std::atomic<bool> returnedWhileRunning{false};
    const auto token = center.addObserver("n", nullptr, [&](const Notification&) {
        {
            // The wait releases the mutex while it blocks, so the test thread can see entered and
            // later set open.
            std::unique_lock<std::mutex> lock(mutex);
            entered = true;
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
        }
        returnedWhileRunning = removeReturned.load();
        state->push_back("ran");
    });
    std::thread poster([&] { center.post("n", nullptr); });
    {
        // Removal must not start before the observer is inside its call. Otherwise the post could
        // find nothing to run, and nothing would be tested.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    std::atomic<bool> freed{false};
    std::thread remover([&] {
        center.removeObserver(token);
        // Set before the delete, so an observer still running after a premature return would see
        // it.
        removeReturned = true;
        delete state;
        freed = true;
    });
    // A removal that does not wait has freed the state within moments; one that waits cannot.
    for (int i = 0; i < 300 && !freed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        std::lock_guard<std::mutex> g(mutex);
        open = true;
        changed.notify_all();
    }
    poster.join();
    remover.join();
    EXPECT_FALSE(returnedWhileRunning.load());
    EXPECT_EQ(center.observerCount(), 0u);
}
