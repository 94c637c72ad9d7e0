#include "api/QVConnectionListener.h"
#include "api/QVMultiDevicesListener.h"
#include "src/runtime/qverror.h"
#include "src/runtime/qvtaskqueue.h"
#include "tests/api/client_delegates.h"

#include <gtest/gtest.h>

using namespace apitest;
using quorvel::platform::DispatchQueue;

namespace {

// Plays the core: raises listener events one at a time on a thread like its callback thread.
class FakeCore {
public:
    FakeCore() : thread_("CallbackTaskQueue") {}
    void raise(std::function<void()> event) {
        Counter done;
        thread_.executeTask([&] {
            event();
            done.add();
        });
        ASSERT_TRUE(done.waitFor(1));
    }

private:
    quorvel::QVTaskQueue::QVTaskQueueThread thread_;
};

std::shared_ptr<quorvel::QVError> coreError(int code) {
    return std::make_shared<quorvel::QVError>(code, "text of " + std::to_string(code));
}

}  // namespace

TEST(ConnectionBridge, EveryCoreEventAsDelegateCalls) {
    struct Case {
        const char* event;
        int code;  // -1: onConnect, -2: onDisconnect without error, -3: onPong
        std::vector<std::string> full;
        std::vector<std::string> old;
    };
    const std::vector<std::string> down = {"connectionStateDidChange 1", "didConnectionStateChanged 1"};
    const std::vector<std::string> downOld = {"didConnectionStateChanged 1"};
    auto forced = [](int code) {
        return std::vector<std::string>{"userAccountDidForcedToLogout " + std::to_string(code) + " text of " +
                                        std::to_string(code)};
    };
    const std::vector<Case> cases = {
        {"connect", -1, {"connectionStateDidChange 0", "didConnectionStateChanged 0"}, {"didConnectionStateChanged 0"}},
        {"loss without error", -2, down, downOld},
        {"loss 0", 0, down, downOld},
        {"loss 1", 1, down, downOld},
        {"loss 300", 300, down, downOld},
        {"loss 303", 303, down, downOld},
        {"loss 306", 306, down, downOld},
        {"wrong credentials 202", 202, forced(202), {}},
        {"refused token refresh 204", 204, forced(204), {}},
        {"logged in elsewhere 213", 213, forced(213), {}},
        {"too many devices 214", 214, forced(214), {}},
        {"password changed 216", 216, forced(216), {}},
        {"kicked 217", 217, forced(217), {}},
        {"other device 206", 206, {"userAccountDidLoginFromOtherDevice", "didLoginFromOtherDevice"}, {"didLoginFromOtherDevice"}},
        {"removed 207", 207, {"userAccountDidRemoveFromServer", "didRemovedFromServer"}, {"didRemovedFromServer"}},
        {"banned 305", 305, {"userDidForbidByServer"}, {}},
        {"pong", -3, {}, {}},
    };

    FakeCore core;
    qvsdk::QVConnectionListener bridge;
    auto queueA = DispatchQueue::createSerial("client-a");
    auto queueB = DispatchQueue::createSerial("client-b");
    Recorder a(queueA), b(queueB);
    auto full = std::make_shared<FullClientDelegate>(a);
    auto old = std::make_shared<OldNamesClientDelegate>(b);
    bridge.addDelegate(full, queueA);
    bridge.addDelegate(old, queueB);

    for (const auto& c : cases) {
        // Each case starts from the other connection state (a repeated state is not reported).
        core.raise([&] {
            quorvel::QVConnectionListener& listener = bridge;
            if (c.code == -1) {
                listener.onDisconnect(nullptr);
            } else {
                listener.onConnect();
            }
        });
        ASSERT_TRUE(drain(queueA) && drain(queueB));
        a.clear();
        b.clear();
        core.raise([&] {
            quorvel::QVConnectionListener& listener = bridge;
            if (c.code == -1) {
                listener.onConnect();
            } else if (c.code == -2) {
                listener.onDisconnect(nullptr);
            } else if (c.code == -3) {
                listener.onPong();
            } else {
                listener.onDisconnect(coreError(c.code));
            }
        });
        ASSERT_TRUE(drain(queueA) && drain(queueB));
        EXPECT_EQ(a.calls(), c.full) << c.event;
        EXPECT_EQ(b.calls(), c.old) << c.event;
    }
    EXPECT_TRUE(a.wrongQueue().empty());
    EXPECT_TRUE(b.wrongQueue().empty());
}

// One outage brings one loss report per failed reconnect try: the delegates hear it once, when
// the state changes; every connect is a link that came up; a new login (a reset) hears its first
// state whatever the last one was.
TEST(ConnectionBridge, TheDelegatesHearAStateOnlyWhenItChanges) {
    struct Case {
        const char* name;
        std::vector<int> events;  // -1: connect, -2: loss without error, -4: reset, else a loss code
        std::vector<std::string> heard;
    };
    auto heard = [](std::initializer_list<const char*> calls) {
        std::vector<std::string> out;
        for (const char* call : calls) {
            if (call[0] == '0' || call[0] == '1') {
                out.push_back(std::string("connectionStateDidChange ") + call);
                out.push_back(std::string("didConnectionStateChanged ") + call);
            } else {
                out.push_back(call);
            }
        }
        return out;
    };
    const std::vector<Case> cases = {
        {"one outage with three failed tries", {-1, -2, 300, 303, -1}, heard({"0", "1", "0"})},
        // A second connect means a link came up again (after a cut the core did not report).
        {"connected twice", {-1, -1, -2, -2}, heard({"0", "0", "1"})},
        {"a new login after a reset", {-1, -2, -4, -2}, heard({"0", "1", "1"})},
        {"a forced logout between", {-1, 217, -1}, heard({"0", "userAccountDidForcedToLogout 217 text of 217", "0"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCore core;
        qvsdk::QVConnectionListener bridge;
        auto queue = DispatchQueue::createSerial("states");
        Recorder recorder(queue);
        auto delegate = std::make_shared<FullClientDelegate>(recorder);
        bridge.addDelegate(delegate, queue);
        for (int event : c.events) {
            core.raise([&] {
                quorvel::QVConnectionListener& listener = bridge;
                if (event == -1) {
                    listener.onConnect();
                } else if (event == -2) {
                    listener.onDisconnect(nullptr);
                } else if (event == -4) {
                    bridge.resetState();
                } else {
                    listener.onDisconnect(coreError(event));
                }
            });
        }
        ASSERT_TRUE(drain(queue));
        EXPECT_EQ(recorder.calls(), c.heard);
    }
}

TEST(ConnectionBridge, EventsBeforeTheFirstDelegateReachNobody) {
    FakeCore core;
    qvsdk::QVConnectionListener bridge;
    core.raise([&] { bridge.onConnect(); });
    core.raise([&] { bridge.onDisconnect(coreError(206)); });
    EXPECT_EQ(bridge.multicastDelegate(), nullptr);

    auto queue = DispatchQueue::createSerial("late");
    Recorder recorder(queue);
    auto delegate = std::make_shared<FullClientDelegate>(recorder);
    bridge.addDelegate(delegate, queue);
    core.raise([&] { bridge.onDisconnect(coreError(305)); });  // marker
    ASSERT_TRUE(recorder.waitFor(1));
    ASSERT_TRUE(drain(queue));
    EXPECT_EQ(recorder.calls(), std::vector<std::string>{"userDidForbidByServer"});
}

TEST(ConnectionBridge, MissingQueueMeansTheMainQueueAndRemovalStopsDelivery) {
    FakeCore core;
    qvsdk::QVConnectionListener bridge;
    Recorder recorder(DispatchQueue::main());
    auto delegate = std::make_shared<FullClientDelegate>(recorder);
    bridge.addDelegate(nullptr, nullptr);  // ignored
    bridge.addDelegate(delegate, nullptr);
    bridge.addDelegate(delegate, nullptr);  // held twice, called twice
    core.raise([&] { bridge.onDisconnect(coreError(305)); });
    ASSERT_TRUE(recorder.waitFor(2));
    EXPECT_TRUE(recorder.wrongQueue().empty());

    bridge.removeDelegate(delegate);
    EXPECT_EQ(bridge.multicastDelegate()->count(), 0u);
    core.raise([&] { bridge.onConnect(); });
    ASSERT_TRUE(drain(DispatchQueue::main()));
    EXPECT_EQ(recorder.count(), 2);
}

TEST(MultiDevicesBridge, EventsAndTheirEmptyCases) {
    FakeCore core;
    qvsdk::QVMultiDevicesListener bridge;
    core.raise([&] { bridge.onContactMultiDevicesEvent(2, "early", ""); });  // no delegate yet

    auto queue = DispatchQueue::createSerial("devices");
    Recorder recorder(queue);
    auto delegate = std::make_shared<RecordingMultiDevicesDelegate>(recorder);
    bridge.addDelegate(delegate, queue);
    core.raise([&] {
        bridge.onContactMultiDevicesEvent(2, "bob", "");
        bridge.onContactMultiDevicesEvent(3, "", "ignored");  // empty target reaches nobody
        bridge.onContactMultiDevicesEvent(4, "carol", "why");
        bridge.onGroupMultiDevicesEvent(10, "g1", {});
        bridge.onGroupMultiDevicesEvent(11, "", {"x"});  // empty group id reaches nobody
        bridge.onGroupMultiDevicesEvent(12, "g2", {"b", "a", ""});
        bridge.onGroupMultiDevicesEvent(-1, "g3", {"z"});
    });
    ASSERT_TRUE(recorder.waitFor(5));
    ASSERT_TRUE(drain(queue));
    EXPECT_EQ(recorder.calls(), (std::vector<std::string>{
                                    "contact 2 [bob] []",
                                    "contact 4 [carol] [why]",
                                    "group 10 [g1] 0:",
                                    "group 12 [g2] 3:(b)(a)()",
                                    "group -1 [g3] 1:(z)",
                                }));
    EXPECT_TRUE(recorder.wrongQueue().empty());

    bridge.removeDelegate(delegate);
    core.raise([&] { bridge.onContactMultiDevicesEvent(2, "after", ""); });
    ASSERT_TRUE(drain(queue));
    EXPECT_EQ(recorder.count(), 5);
}
