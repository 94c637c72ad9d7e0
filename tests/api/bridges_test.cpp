/*
 * Feeds core events into the listener bridges and checks which delegate calls come out, on which
 * queue and under which login. FakeCore raises events one after another on a thread of its own,
 * and delegates write what they hear into a Recorder. Delivery to a delegate's queue is
 * asynchronous, so the tests drain that queue before they compare. The last test wraps six bridges
 * in one interface and runs them through the same table, with Logins as the login state and gates
 * that hold an event back while the login changes.
 */
#include "api/Call/CallManager/QVCallManagerListener.h"
#include "api/Call/ConferenceManager/QVConferenceManager.h"
#include "api/Call/ConferenceManager/qvconferencemedia.h"
#include "api/ChatManager/QVChatManagerListener.h"
#include "api/ChatroomManager/QVChatroomManagerListener.h"
#include "api/ContactManager/QVContactManagerListener.h"
#include "api/GroupManager/QVGroupManagerListener.h"
#include "api/Helper/MulticastDelegate/QVSessionBinding.h"
#include "api/QVConnectionListener.h"
#include "api/QVMultiDevicesListener.h"
#include "media/session/QVMediaRecords.h"
#include "platform/qvvalue.h"
#include "src/call/qvcallsession.h"
#include "src/core/qvsessiontoken.h"
#include "src/muc/qvmuc.h"
#include "src/runtime/qverror.h"
#include "src/runtime/qvtaskqueue.h"
#include "tests/api/client_delegates.h"

#include <gtest/gtest.h>

using namespace apitest;
using quorvel::platform::DispatchQueue;
using quorvel::platform::DispatchQueuePtr;

namespace {

// Plays the core: raises listener events one at a time on a thread like its callback thread.
class FakeCore {
public:
    FakeCore() : thread_("CallbackTaskQueue") {}
    // Waits for the event to have run before returning, so raises happen in the order written and
    // a test can go on to drain the delegate's queue.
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

// The text is derived from the code, so an expected string can be built from the code alone: 202
// carries "text of 202".
std::shared_ptr<quorvel::QVError> coreError(int code) {
    return std::make_shared<quorvel::QVError>(code, "text of " + std::to_string(code));
}

}  // namespace

// Runs each core event past two delegates on separate queues, one with the full set of methods and
// one with only the old names, and compares both call lists with the table.
TEST(ConnectionBridge, EveryCoreEventAsDelegateCalls) {
    struct Case {
        const char* event;
        int code;  // -1: onConnect, -2: onDisconnect without error, -3: onPong
        std::vector<std::string> full;
        std::vector<std::string> old;
    };
    // Losses without a meaning of their own are reported as plain state 1, first under the new
    // name and then under the old one.
    const std::vector<std::string> down = {"connectionStateDidChange 1", "didConnectionStateChanged 1"};
    const std::vector<std::string> downOld = {"didConnectionStateChanged 1"};
    // Builds the single call expected for a forced logout: forced(213) is
    // "userAccountDidForcedToLogout 213 text of 213". The old names have no counterpart, so those
    // rows leave `old` empty.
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
    // Each recorder knows the queue its delegate was registered with and notes any call that runs
    // elsewhere.
    Recorder a(queueA), b(queueB);
    auto full = std::make_shared<FullClientDelegate>(a);
    auto old = std::make_shared<OldNamesClientDelegate>(b);
    bridge.addDelegate(full, queueA);
    bridge.addDelegate(old, queueB);

    for (const auto& c : cases) {
        // Each case starts from the other connection state (a repeated state is not reported).
        core.raise([&] {
            // Calls go through the core's interface, the type by which the core knows its
            // listener.
            quorvel::QVConnectionListener& listener = bridge;
            // The connect row is prepared with a loss and the other rows with a connect; otherwise
            // the event under test might repeat the current state and be swallowed.
            if (c.code == -1) {
                listener.onDisconnect(nullptr);
            } else {
                listener.onConnect();
            }
        });
        // Draining must come before clear(): a call of the preparation still waiting on a queue
        // would otherwise be recorded as part of the case.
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
    // clear() empties only the list of calls, so this covers all rows, including the events that
    // prepared them.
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
    // Expands the shorthand of the table: "0" and "1" become the two state calls, old and new
    // name, and anything else is taken as a literal call. heard({"0", "1"}) gives four entries.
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
    // In the first row the connect is heard as 0 and the first loss as 1; 300 and 303 find the
    // state already at 1 and stay silent; the last connect is heard as 0 again.
    const std::vector<Case> cases = {
        {"one outage with three failed tries", {-1, -2, 300, 303, -1}, heard({"0", "1", "0"})},
        // A second connect means a link came up again (after a cut the core did not report).
        {"connected twice", {-1, -1, -2, -2}, heard({"0", "0", "1"})},
        {"a new login after a reset", {-1, -2, -4, -2}, heard({"0", "1", "1"})},
        {"a forced logout between", {-1, 217, -1}, heard({"0", "userAccountDidForcedToLogout 217 text of 217", "0"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bridge per row, so that no row starts with the state the one before it left
        // behind.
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
                    // Raised on the core thread like the events, which fixes its place between
                    // them.
                    bridge.resetState();
                } else {
                    listener.onDisconnect(coreError(event));
                }
            });
        }
        // One drain at the end is enough here, since the whole sequence is compared and not its
        // single steps.
        ASSERT_TRUE(drain(queue));
        EXPECT_EQ(recorder.calls(), c.heard);
    }
}

// Shows that events are dropped, not stored, while no delegate is registered.
TEST(ConnectionBridge, EventsBeforeTheFirstDelegateReachNobody) {
    FakeCore core;
    qvsdk::QVConnectionListener bridge;
    core.raise([&] { bridge.onConnect(); });
    core.raise([&] { bridge.onDisconnect(coreError(206)); });
    // The multicast object does not exist until a delegate has been added, and events alone do not
    // create it.
    EXPECT_EQ(bridge.multicastDelegate(), nullptr);

    auto queue = DispatchQueue::createSerial("late");
    Recorder recorder(queue);
    auto delegate = std::make_shared<FullClientDelegate>(recorder);
    bridge.addDelegate(delegate, queue);
    // Had the earlier events been kept, they would have been delivered before this one, so a list
    // holding only the marker shows that they are gone.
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
    // One event with the same delegate registered twice gives two calls.
    ASSERT_TRUE(recorder.waitFor(2));
    EXPECT_TRUE(recorder.wrongQueue().empty());

    bridge.removeDelegate(delegate);
    // One removal drops both registrations. The multicast object itself stays, now empty, unlike
    // the null before the first registration.
    EXPECT_EQ(bridge.multicastDelegate()->count(), 0u);
    core.raise([&] { bridge.onConnect(); });
    ASSERT_TRUE(drain(DispatchQueue::main()));
    // The count is still the 2 from before the removal, so the connect reached nobody.
    EXPECT_EQ(recorder.count(), 2);
}

TEST(MultiDevicesBridge, EventsAndTheirEmptyCases) {
    FakeCore core;
    qvsdk::QVMultiDevicesListener bridge;
    // If this event were stored, "early" would appear at the head of the list compared below.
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
        // Names must arrive in the given order, with the empty one kept: only an empty group id
        // stops an event, not an empty member.
        bridge.onGroupMultiDevicesEvent(12, "g2", {"b", "a", ""});
        // An unusual event number such as -1 is passed on unchanged.
        bridge.onGroupMultiDevicesEvent(-1, "g3", {"z"});
    });
    // Seven events are raised and two have an empty target, which leaves five. The drain after it
    // would bring out a sixth.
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

namespace {

// The logins of a client: one current at a time, ended before the next one begins.
class Logins {
public:
    // Returns a shared reference, so whoever took the token can still ask it about its login after
    // the next one has begun.
    std::shared_ptr<quorvel::QVSessionToken> current() {
        std::lock_guard<std::mutex> lock(mutex_);
        return current_;
    }
    void begin() {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = std::make_shared<quorvel::QVSessionToken>();
    }
    void end() {
        std::lock_guard<std::mutex> lock(mutex_);
        // The token is ended before it is dropped: an event that still holds it can then tell that
        // its login is over, which losing this reference alone would not show.
        if (current_) current_->end();
        current_.reset();
    }
    // Gives a bridge the means to ask for the login when it needs it. The function keeps a pointer
    // to this object, so the object must outlive the bridge bound to it.
    std::function<std::function<bool()>()> source() {
        return qvsdk::loginSessionSource([this] { return current(); });
    }

private:
    std::mutex mutex_;
    std::shared_ptr<quorvel::QVSessionToken> current_;
};

// One bridge with one recording delegate of its own; raise() plays one core event at it.
class BridgeUnderTest {
public:
    // Needed because the test deletes the bridges through this base type.
    virtual ~BridgeUnderTest() = default;
    virtual void raise() = 0;
};

// The pattern of the wrappers that follow: a delegate overriding a single method notes that call,
// the constructor binds the bridge to the login source before adding the delegate, and raise()
// triggers that one method.
class CallBridge : public BridgeUnderTest {
    struct Heard : QVCallManagerDelegate {
        explicit Heard(Recorder& r) : r(r) {}
        void callDidEnd(std::shared_ptr<QVCallSession>, int reason, std::shared_ptr<QVError>) override {
            r.note("callDidEnd " + std::to_string(reason));
        }
        // Only a reference, so the recorder has to live longer than the bridge; the test declares
        // it first.
        Recorder& r;
    };

public:
    CallBridge(Logins& logins, DispatchQueuePtr queue, Recorder& r) : heard_(std::make_shared<Heard>(r)) {
        bridge_.bindToSession(logins.source());
        bridge_.addDelegate(heard_, std::move(queue));
    }
    void raise() override {
        // The ids and the zero error code are just filler: the test asks whether the call is
        // heard, not what is in it.
        bridge_.onRecvCallEnded(std::make_shared<quorvel::QVCallSession>("call-1", "alice", "bob", true, quorvel::qvcall::VOICE),
                                quorvel::qvcall::HANGUP, std::make_shared<quorvel::QVError>(0));
    }

private:
    qvsdk::QVCallManagerListener bridge_;
    // The wrapper keeps its own reference to the delegate, so the delegate's life does not depend
    // on how the bridge holds it.
    std::shared_ptr<Heard> heard_;
};

class ChatBridge : public BridgeUnderTest {
    struct Heard : QVChatManagerDelegate {
        explicit Heard(Recorder& r) : r(r) {}
        void conversationListDidUpdate(const ConversationList&) override { r.note("conversationListDidUpdate"); }
        Recorder& r;
    };

public:
    ChatBridge(Logins& logins, DispatchQueuePtr queue, Recorder& r) : heard_(std::make_shared<Heard>(r)) {
        bridge_.delegates().bindToSession(logins.source());
        bridge_.addDelegate(heard_, std::move(queue));
    }
    // An empty list is enough, because the delegate notes the call itself; rows that expect to be
    // heard rely on the bridge passing even an empty list on.
    void raise() override { bridge_.onUpdateConversationList({}); }

private:
    qvsdk::QVChatManagerListener bridge_;
    std::shared_ptr<Heard> heard_;
};

class ContactBridge : public BridgeUnderTest {
    struct Heard : QVContactManagerDelegate {
        explicit Heard(Recorder& r) : r(r) {}
        void friendshipDidAddByUser(const std::string& user) override { r.note("friendshipDidAddByUser " + user); }
        Recorder& r;
    };

public:
    ContactBridge(Logins& logins, DispatchQueuePtr queue, Recorder& r) : heard_(std::make_shared<Heard>(r)) {
        // This bridge takes the login source directly, as the call bridge does, while the chat,
        // group and chat room wrappers reach it through the bridge's multicast object.
        bridge_.bindToSession(logins.source());
        bridge_.addDelegate(heard_, std::move(queue));
    }
    void raise() override { bridge_.onContactAdded("bob"); }

private:
    qvsdk::QVContactManagerListener bridge_;
    std::shared_ptr<Heard> heard_;
};

class GroupBridge : public BridgeUnderTest {
    struct Heard : QVGroupManagerDelegate {
        explicit Heard(Recorder& r) : r(r) {}
        void joinGroupRequestDidDecline(const std::string& group, const std::string&) override {
            r.note("joinGroupRequestDidDecline " + group);
        }
        Recorder& r;
    };

public:
    GroupBridge(Logins& logins, DispatchQueuePtr queue, Recorder& r) : heard_(std::make_shared<Heard>(r)) {
        // The multicast object is used before any delegate is added, so this bridge has one from
        // the start, unlike the connection bridge.
        bridge_.multicastDelegate()->bindToSession(logins.source());
        bridge_.addDelegate(heard_, std::move(queue));
    }
    void raise() override { bridge_.onReceiveRejectionFromGroup("group-1", "full"); }

private:
    qvsdk::QVGroupManagerListener bridge_;
    std::shared_ptr<Heard> heard_;
};

class ChatroomBridge : public BridgeUnderTest {
    struct Heard : QVChatroomManagerDelegate {
        explicit Heard(Recorder& r) : r(r) {}
        void userDidJoinChatroom(Room, const std::string& user) override { r.note("userDidJoinChatroom " + user); }
        Recorder& r;
    };

public:
    ChatroomBridge(Logins& logins, DispatchQueuePtr queue, Recorder& r) : heard_(std::make_shared<Heard>(r)) {
        bridge_.multicastDelegate()->bindToSession(logins.source());
        bridge_.addDelegate(heard_, std::move(queue));
    }
    // The room is built from an id alone, without any core or server behind it.
    void raise() override { bridge_.onMemberJoinedChatroom(std::make_shared<quorvel::QVChatroom>("room-1"), "bob"); }

private:
    qvsdk::QVChatroomManagerListener bridge_;
    std::shared_ptr<Heard> heard_;
};

// The media side of a conference manager: a session from any ticket, joins that succeed at once,
// nothing else.
class JoiningMedia : public qvsdk::QVConferenceMedia {
public:
    void start(std::weak_ptr<QVMediaLoggerDelegate>) override {}
    void stop() override {}
    std::shared_ptr<QVMediaSession> newSession(const std::string& ticket, std::weak_ptr<QVMediaSessionDelegate>,
                                               DispatchQueuePtr) override {
        using quorvel::platform::QVValue;
        // The ticket's content does not matter: each session gets the same fixed data, so the "{}"
        // passed by ConferenceBridge is enough.
        return QVMediaSession::initWithManager(nullptr, ticket,
                                               QVValue(QVValue::Dictionary{{"tktId", QVValue("session-1")}}), "");
    }
    void join(std::shared_ptr<QVMediaSession>, std::shared_ptr<QVMediaPubConfig>, QVMediaDone onDone) override {
        // Reports success before join() returns, which lets the manager finish joining without a
        // network. An empty callback is allowed.
        if (onDone) onDone(QVMediaObject(), nullptr);
    }
    // From here on the operations do nothing and do not call their callbacks, so a test that
    // waited for one of them would run into its time limit.
    void exit(std::shared_ptr<QVMediaSession>, QVMediaDone) override {}
    void publish(std::shared_ptr<QVMediaSession>, std::shared_ptr<QVMediaPubConfig>, QVMediaDone) override {}
    void unpublish(std::shared_ptr<QVMediaSession>, const std::string&, QVMediaDone) override {}
    void subscribe(std::shared_ptr<QVMediaSession>, const std::string&,
                   std::shared_ptr<quorvel::media::QVCallRemoteView>, QVMediaDone) override {}
    void updateSubscribe(std::shared_ptr<QVMediaSession>, const std::string&,
                         std::shared_ptr<quorvel::media::QVCallRemoteView>, QVMediaDone) override {}
    void unsubscribe(std::shared_ptr<QVMediaSession>, const std::string&, QVMediaDone) override {}
    void setAudioTalker(std::shared_ptr<QVMediaSession>, int64_t, QVMediaDone) override {}
    void switchCamera(std::shared_ptr<QVMediaSession>, QVMediaDone) override {}
    void setMute(std::shared_ptr<QVMediaSession>, bool, QVMediaDone) override {}
    void setVideo(std::shared_ptr<QVMediaSession>, bool, QVMediaDone) override {}
    void updateSession(std::shared_ptr<QVMediaSession>, int32_t, QVMediaDone) override {}
    void inputVideoSampleBuffer(std::shared_ptr<QVMediaSession>, const std::string&,
                                std::shared_ptr<quorvel::media::SampleBuffer>, int32_t, int32_t, QVMediaDone) override {}
    void inputVideoPixelBuffer(std::shared_ptr<QVMediaSession>, const std::string&,
                               std::shared_ptr<quorvel::engine::PixelBuffer>, int32_t, int32_t, QVMediaDone) override {}
    void inputVideoData(std::shared_ptr<QVMediaSession>, const std::string&, std::vector<uint8_t>, uint64_t, uint64_t,
                        int32_t, int32_t, QVMediaDone) override {}
    void setFixedVideoResolution(bool) override {}
    void setMinVideoKbps(int32_t) override {}
};

// The conference manager joins a conference under the login current when the row begins (the
// login that produces the conference's events). The media raises those events on the main queue,
// where the core names no login.
class ConferenceBridge : public BridgeUnderTest {
    struct Heard : QVConferenceManagerDelegate {
        explicit Heard(Recorder& r) : r(r) {}
        void userDidJoin(std::shared_ptr<QVCallConference>, const std::string& user) override {
            r.note("userDidJoin " + user);
        }
        Recorder& r;
    };

public:
    ConferenceBridge(Logins& logins, DispatchQueuePtr queue, Recorder& r) : heard_(std::make_shared<Heard>(r)) {
        // The replacement is in place only while the manager is created and is taken back at once,
        // so that managers made later do not get it.
        qvsdk::setConferenceMedia(std::make_shared<JoiningMedia>());
        manager_ = QVConferenceManager::initWithClient(nullptr, nullptr);
        qvsdk::setConferenceMedia(nullptr);
        // Has to precede the join, because the conference belongs to the login that is current at
        // that moment. `logins` is held by reference and must outlive the manager.
        qvsdk::QVConferenceLoginSeam::setLoginSource(*manager_, [&logins] { return logins.current(); });
        manager_->addDelegate(heard_, std::move(queue));
        Counter joined;
        manager_->joinConferenceWithTicket(
            "{}", [&](std::shared_ptr<QVCallConference> conference, std::shared_ptr<QVError> error) {
                EXPECT_EQ(error, nullptr);
                // On a failed join there is no conference and session_ stays empty, which the last
                // check of the constructor reports.
                if (conference) session_ = conference->getMediaSession();
                // Comes last in the callback, so that session_ is set by the time the constructor
                // goes on.
                joined.add();
            });
        // EXPECT_ and not ASSERT_, which cannot be used in a constructor.
        EXPECT_TRUE(joined.waitFor(1));
        EXPECT_TRUE(session_);
    }
    void raise() override {
        Counter raised;
        // Moves the event to the main queue and waits for it there. A login named on the calling
        // thread is therefore not named where the event is raised, and calling raise() from the
        // main queue itself would block for good.
        DispatchQueue::main()->async([&] {
            manager_->onQMediaSessionJoinMember(session_, QVMediaMember::initWithMemberName("app_bob", "m-2", ""));
            raised.add();
        });
        EXPECT_TRUE(raised.waitFor(1));
    }

private:
    std::shared_ptr<Heard> heard_;
    std::shared_ptr<QVConferenceManager> manager_;
    std::shared_ptr<QVMediaSession> session_;
};

}  // namespace

// Whichever bridge carries it, an event belongs to the login it was produced under: held in the
// core's callback queue or on the application's queue while that login ends and the next one
// begins, it is never heard by the next login's application; one produced while nobody was
// logged in is heard by nobody; one of the login still current is heard.
TEST(SessionBoundBridges, AnEventOfAnEndedLoginNeverReachesTheNextLogin) {
    using Make = std::function<std::unique_ptr<BridgeUnderTest>(Logins&, DispatchQueuePtr, Recorder&)>;
    // Factories, not finished bridges: each combination of bridge and row gets a new one, created
    // under that row's login state.
    const std::vector<std::pair<const char*, Make>> bridges = {
        {"call", [](Logins& l, DispatchQueuePtr q, Recorder& r) { return std::make_unique<CallBridge>(l, q, r); }},
        {"chat", [](Logins& l, DispatchQueuePtr q, Recorder& r) { return std::make_unique<ChatBridge>(l, q, r); }},
        {"contact", [](Logins& l, DispatchQueuePtr q, Recorder& r) { return std::make_unique<ContactBridge>(l, q, r); }},
        {"group", [](Logins& l, DispatchQueuePtr q, Recorder& r) { return std::make_unique<GroupBridge>(l, q, r); }},
        {"chat room", [](Logins& l, DispatchQueuePtr q, Recorder& r) { return std::make_unique<ChatroomBridge>(l, q, r); }},
        {"conference", [](Logins& l, DispatchQueuePtr q, Recorder& r) { return std::make_unique<ConferenceBridge>(l, q, r); }},
    };
    // Where the event waits while the logins change.
    enum class Held { CoreQueue, DelegateQueue };
    // The rows differ in who is logged in at production, whether the core names that login, where
    // the event waits and whether the login changes meanwhile; `heard` is the outcome required of
    // all the bridges.
    struct Case {
        const char* name;
        bool producedLoggedIn;  // alice is logged in when the core produces the event
        bool namedByCore;       // the core names the event's login (else the bridge reads the current one)
        Held held;
        bool nextLogin;  // alice logs out and carol logs in while the event waits
        bool heard;
    } cases[] = {
        {"held in the core's queue across a logout and the next login", true, true, Held::CoreQueue, true, false},
        {"held on the delegate's queue across a logout and the next login", true, true, Held::DelegateQueue, true, false},
        {"produced while nobody was logged in, delivered after the next login", false, true, Held::CoreQueue, true, false},
        {"raised with no login named while nobody is logged in", false, false, Held::CoreQueue, false, false},
        {"held in the core's queue while the login lasts", true, true, Held::CoreQueue, false, true},
        {"raised with no login named while the login lasts", true, false, Held::DelegateQueue, false, true},
    };
    for (const auto& [bridgeName, make] : bridges) {
        for (const Case& c : cases) {
            // Six bridges times six rows make 36 runs, so a failure has to name both.
            SCOPED_TRACE(std::string(bridgeName) + ": " + c.name);
            // Declared before the bridge and so destroyed after it, as the bridge keeps asking it
            // for the current login.
            Logins logins;
            if (c.producedLoggedIn) logins.begin();
            quorvel::QVTaskQueue::QVTaskQueueThread core("CallbackTaskQueue");
            auto queue = DispatchQueue::createSerial("test.bridges.login");
            Recorder recorder(queue);
            // Made after the login begins, since the conference bridge already joins its
            // conference in its constructor.
            auto bridge = make(logins, queue, recorder);

            // Both queues are held by a task that waits for the test.
            Gate coreHeld, queueHeld;
            Counter holding;
            core.executeTask([&] {
                holding.add();
                coreHeld.pass();
            });
            queue->async([&] {
                holding.add();
                queueHeld.pass();
            });
            // Both blocking tasks must be running before anything is raised; only then is it
            // certain that later tasks line up behind them.
            ASSERT_TRUE(holding.waitFor(2));
            // Produced now: the core takes the login current (as its managers do when they post).
            Counter raised;
            // The initialiser runs here, at posting time, and not when the task is run. In the
            // rows with a change of login, asking inside the task would give carol's token instead
            // of alice's.
            core.executeTask([&, login = logins.current()] {
                if (c.namedByCore) {
                    // Names the login for the duration of raise(). With nobody logged in the token
                    // is null, and naming "nobody" is a different case from naming no login at
                    // all, which the other branch covers.
                    quorvel::QVEventLogin scope(login);
                    bridge->raise();
                } else {
                    bridge->raise();
                }
                raised.add();
            });
            // Lets the core run the event while alice is still logged in; what the bridge posts
            // then waits behind the blocked task on the delegate's queue.
            if (c.held == Held::DelegateQueue) {
                coreHeld.open();
                ASSERT_TRUE(raised.waitFor(1));
            }
            if (c.nextLogin) {
                // alice's token is ended before carol's is created, the order Logins expects.
                logins.end();
                logins.begin();  // carol
            }
            // In the rows held on the delegate's queue the gate is open and the event raised
            // already, so this and the next line pass at once.
            coreHeld.open();
            ASSERT_TRUE(raised.waitFor(1));
            // Opened only after the raise has finished, so that anything the bridge posted is
            // ahead of the task drain() adds, and an empty list really means that nothing was
            // delivered.
            queueHeld.open();
            ASSERT_TRUE(drain(queue));
            if (c.heard) {
                // The bridges note different texts, so the common test only asks that something
                // was heard.
                EXPECT_FALSE(recorder.calls().empty());
            } else {
                // Comparing with an empty list, and not just testing for emptiness, prints the
                // calls that got through when this fails.
                EXPECT_EQ(recorder.calls(), std::vector<std::string>{});
            }
        }
    }
}
