/*
 * Checks that a callback runs its functions while the handle it was built on exists and stays
 * silent afterwards, and that list results keep their items. The callback tests bind lambdas to a
 * handle and record what arrives. Destroying the handle is the switch; the callback object itself
 * may live on in a shared_ptr and still be called. One test throws that switch while four threads
 * keep calling. The result test builds cursor and page results directly and recovers a page
 * through a base pointer.
 */
#include "src/runtime/qvcallback.h"
#include "src/runtime/qvresult.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using quorvel::QVBaseObject;
using quorvel::QVCallback;
using quorvel::QVCallbackObserverHandle;
using quorvel::QVError;

TEST(Callback, DeliversWhileTheHandleLives) {
    // onSuccess and onFail hand back the bool of the bound function, so both answers are tried; a
    // callback that returned a constant would pass with one of them alone.
    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer);
        QVCallbackObserverHandle handle;
        int successes = 0;
        std::shared_ptr<QVError> received;
        std::vector<int> progress;
        QVCallback callback(
            handle,
            [&] {
                ++successes;
                return answer;
            },
            [&](std::shared_ptr<QVError> error) {
                received = std::move(error);
                return answer;
            },
            [&](int value) { progress.push_back(value); });

        EXPECT_EQ(callback.onSuccess(), answer);
        EXPECT_EQ(successes, 1);
        const auto error = std::make_shared<QVError>(QVError::SERVER_TIMEOUT, "");
        EXPECT_EQ(callback.onFail(error), answer);
        // Comparing shared_ptrs compares addresses: the very same error object must arrive, not an
        // equal copy.
        EXPECT_EQ(received, error);
        callback.onProgress(0);
        callback.onProgress(250);
        callback.onProgress(-1);  // passed on as the caller reports it
        EXPECT_EQ(progress, (std::vector<int>{0, 250, -1}));
    }
}

TEST(Callback, FallsSilentOnceTheHandleIsGone) {
    int calls = 0;
    // Both callbacks are declared outside the inner block so that they outlive the handle, which
    // is destroyed at its closing brace.
    std::shared_ptr<QVCallback> callback;
    std::shared_ptr<QVCallback> withoutProgress;
    {
        QVCallbackObserverHandle handle;
        callback = std::make_shared<QVCallback>(
            handle,
            [&] {
                ++calls;
                return true;
            },
            [&](std::shared_ptr<QVError>) {
                ++calls;
                return true;
            },
            [&](int) { ++calls; });
        withoutProgress = std::make_shared<QVCallback>(handle, [] { return true; },
                                                       [](std::shared_ptr<QVError>) { return true; });
        withoutProgress->onProgress(50);  // no progress function: nothing happens
        EXPECT_TRUE(withoutProgress->onSuccess());
    }
    EXPECT_FALSE(callback->onSuccess());
    EXPECT_FALSE(callback->onFail(std::make_shared<QVError>(QVError::GENERAL_ERROR, "")));
    callback->onProgress(10);
    // onProgress returns nothing, so the counter is the only sign that it was silenced too.
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(withoutProgress->onSuccess());
}

TEST(Callback, EmptyFunctionsReportNoDelivery) {
    QVCallbackObserverHandle handle;
    // The handle is alive here, so the false results below come from the missing functions and not
    // from a lost handle.
    QVCallback callback(handle, nullptr, nullptr);
    EXPECT_FALSE(callback.onSuccess());
    EXPECT_FALSE(callback.onFail(nullptr));
    callback.onProgress(1);
}

TEST(Callback, LateCallsFromSeveralThreadsAreSilenced) {
    constexpr int kThreads = 4;
    auto handle = std::make_unique<QVCallbackObserverHandle>();
    std::atomic<bool> handleGone{false};
    std::atomic<int> deliveredAfterGone{0};
    std::atomic<int> lateCalls{0};
    std::atomic<int> lateReportedDelivery{0};
    std::atomic<int> earlyDeliveries{0};
    // Each thread has its own copy, and the lambdas use it without capturing it. A function run on
    // the calling thread therefore sees the flag set just before that same call.
    thread_local bool callStartedAfterGone = false;

    auto callback = std::make_shared<QVCallback>(
        *handle,
        [&] {
            if (callStartedAfterGone) ++deliveredAfterGone;
            return true;
        },
        [&](std::shared_ptr<QVError>) {
            if (callStartedAfterGone) ++deliveredAfterGone;
            return true;
        },
        [&](int) {
            if (callStartedAfterGone) ++deliveredAfterGone;
        });

    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            int late = 0;
            // The loop counts late calls, not rounds: a worker goes on until 2000 of its calls
            // have begun after the handle was gone, which makes 8000 for four threads.
            for (int i = 0; late < 2000; ++i) {
                callStartedAfterGone = handleGone.load();
                bool delivered = false;
                // Adding t staggers the threads: in round 0, threads 0 and 3 call onSuccess,
                // thread 1 onFail and thread 2 onProgress.
                switch ((i + t) % 3) {
                case 0: delivered = callback->onSuccess(); break;
                case 1: delivered = callback->onFail(std::make_shared<QVError>(QVError::GENERAL_ERROR, "")); break;
                default: callback->onProgress(i); break;
                }
                if (callStartedAfterGone) {
                    ++late;
                    ++lateCalls;
                    if (delivered) ++lateReportedDelivery;
                } else if (delivered) {
                    ++earlyDeliveries;
                }
            }
        });
    }
    while (ready.load() < kThreads || earlyDeliveries.load() < 100) std::this_thread::yield();
    // The flag must be raised after reset() returns. The other way round, a call could count as
    // late while the handle still existed, and its rightful delivery would fail the test.
    handle.reset();
    handleGone = true;
    for (auto& thread : threads) thread.join();

    EXPECT_GE(earlyDeliveries.load(), 100);
    EXPECT_EQ(lateCalls.load(), kThreads * 2000);
    EXPECT_EQ(deliveredAfterGone.load(), 0);
    EXPECT_EQ(lateReportedDelivery.load(), 0);
}

TEST(ListResults, KeepItemsInOrderWithCursorOrCount) {
    const quorvel::QVCursorResultRaw<std::string> empty({}, "");
    EXPECT_TRUE(empty.mItems.empty());
    EXPECT_EQ(empty.mCursor, "");

    const quorvel::QVCursorResultRaw<std::string> cursor({"c", "a", "b"}, "next-7");
    EXPECT_EQ(cursor.mItems, (std::vector<std::string>{"c", "a", "b"}));
    EXPECT_EQ(cursor.mCursor, "next-7");

    const auto item = std::make_shared<QVError>(QVError::GROUP_NOT_EXIST, "");
    std::shared_ptr<QVBaseObject> page =
        std::make_shared<quorvel::QVPageResultRaw<std::shared_ptr<QVBaseObject>>>(
            std::vector<std::shared_ptr<QVBaseObject>>{item}, 42);
    // Results travel as base objects and are recovered by their type.
    const auto recovered = std::dynamic_pointer_cast<quorvel::QVPageResultRaw<std::shared_ptr<QVBaseObject>>>(page);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->mCount, 42);
    ASSERT_EQ(recovered->mItems.size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<QVError>(recovered->mItems[0])->mErrorCode, 605);
    // The item type is the same, but a page result is not a cursor result, so the cast yields
    // null.
    EXPECT_FALSE(std::dynamic_pointer_cast<quorvel::QVCursorResultRaw<std::shared_ptr<QVBaseObject>>>(page));
}
