// What the application's call delegates hear of a call that a logout ended: the call manager of the
// public interface over a client of the local server (its media scripted), the other party a
// client with a recording listener.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/Call/CallManager/QVCallManager.h"
#include "platform/dispatch.h"
#include "src/call/qvcallsession.h"
#include "tests/api/api_test_util.h"
#include "tests/call/call_env.h"
#include "tools/localserver/localserver.h"

namespace {

using quorvel::platform::DispatchQueue;

// The call delegate's events as "<event>:<call id>[:<reason>]", in order.
class LogoutCallEvents : public QVCallManagerDelegate {
public:
    void callDidReceive(std::shared_ptr<QVCallSession> s) override { journal.add("callDidReceive:" + s->callId()); }
    void callDidConnect(std::shared_ptr<QVCallSession> s) override { journal.add("callDidConnect:" + s->callId()); }
    void callDidAccept(std::shared_ptr<QVCallSession> s) override { journal.add("callDidAccept:" + s->callId()); }
    void callDidEnd(std::shared_ptr<QVCallSession> s, int reason, std::shared_ptr<QVError>) override {
        journal.add("callDidEnd:" + s->callId() + ":" + std::to_string(reason));
    }
    void didReceiveCallTerminated(std::shared_ptr<QVCallSession> s, int reason, std::shared_ptr<QVError>) override {
        journal.add("didReceiveCallTerminated:" + s->callId() + ":" + std::to_string(reason));
    }
    quorvel::calltest::Journal journal;
};

// A logout ends the login's call (the other party hears it end as hung up), and the application
// hears no callDidEnd for it: the call's events reach the delegates only while their login lasts,
// and the logout's return is the end of that login's calls. Whether the application placed or
// took the call, whether it rang or was answered, and also when the server ended the login; many
// times over, since an end that raced the end of the login was heard in some runs and not in others.
TEST(CallLogout, TheApplicationHearsNoEndOfTheCallItsLogoutEnded) {
    namespace qvcall = quorvel::qvcall;
    using quorvel::calltest::CallDevice;
    quorvel::localserver::LocalServerOptions serverOptions;
    serverOptions.logSink = [](const std::string&) {};
    quorvel::localserver::LocalServer server(serverOptions);
    std::string started;
    ASSERT_TRUE(server.start(&started)) << started;
    for (const char* user : {"alice", "bob"}) {
        ASSERT_TRUE(server.createAccount(quorvel::calltest::kApp, user, "pw"));
    }
    CallDevice alice(server, "alice");
    CallDevice bob(server, "bob");
    ASSERT_NE(alice.calls, nullptr);
    ASSERT_NE(bob.calls, nullptr);
    ASSERT_TRUE(bob.login());
    // The application's call manager over alice's client; the media stays the scripted one.
    auto calls = QVCallManager::initWithClient(alice.client.get(), nullptr);
    alice.calls->setRtcProxy(&alice.proxy);
    auto queue = DispatchQueue::createSerial("test.calllogout.delegate");
    auto heard = std::make_shared<LogoutCallEvents>();
    calls->addDelegate(heard, queue);

    struct Case {
        const char* name;
        bool applicationCalls;  // else bob calls the application's user
        bool answered;          // else it still rings at the logout
        bool byServer;          // the server ends the login (the account is removed), else a logout
    } cases[] = {{"placed, ringing", true, false, false},
                 {"placed, answered", true, true, false},
                 {"taken, ringing", false, false, false},
                 {"taken, answered", false, true, false},
                 {"placed, answered, the server removes the account", true, true, true}};
    constexpr int kRuns = 10;
    for (const Case& c : cases) {
        for (int run = 0; run < kRuns; ++run) {
            SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
            ASSERT_TRUE(alice.login());
            std::string id;
            if (c.applicationCalls) {
                auto placed = std::make_shared<std::promise<std::string>>();
                calls->startCall(0, "bob", "", [placed](std::shared_ptr<QVCallSession> s, std::shared_ptr<QVError> e) {
                    placed->set_value(s && !e ? s->callId() : "error " + std::to_string(e ? e->code() : -1));
                });
                auto result = placed->get_future();
                ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
                id = result.get();
                ASSERT_EQ(id.rfind("error", 0), std::string::npos) << id;
                ASSERT_TRUE(bob.listener.journal.waitFor("incoming:" + id));
            } else {
                quorvel::QVError made(-1);
                auto session = bob.calls->asyncMakeCall("alice", qvcall::VOICE, "", made);
                ASSERT_EQ(made.mErrorCode, 0);
                ASSERT_TRUE(session);
                id = session->getCallId();
                // While the login lasts its call events reach the delegate.
                ASSERT_TRUE(heard->journal.waitFor("callDidReceive:" + id));
            }
            ASSERT_TRUE(heard->journal.waitFor("callDidConnect:" + id));
            if (c.answered) {
                if (c.applicationCalls) {
                    ASSERT_TRUE(bob.listener.journal.waitFor("connected:" + id));
                    quorvel::QVError answered(-1);
                    bob.calls->asyncAnswerCall(id, answered);
                    ASSERT_EQ(answered.mErrorCode, 0);
                } else {
                    ASSERT_EQ(calls->answerIncomingCall(id), nullptr);
                }
                ASSERT_TRUE(heard->journal.waitFor("callDidAccept:" + id));
            }

            if (c.byServer) {
                ASSERT_TRUE(server.removeUser(quorvel::calltest::kApp, "alice"));
                // The core's listeners heard the end.
                ASSERT_TRUE(alice.listener.journal.waitFor("ended:" + id + ":0"));
                ASSERT_TRUE(server.createAccount(quorvel::calltest::kApp, "alice", "pw"));
                // Bob's side ends on its own bounds unless the terminate went out before the link
                // closed: it is ended here, and the next run's call waits until it has (a call that
                // came while bob still had this one would find him busy).
                bob.calls->asyncEndCall(id, qvcall::HANGUP);
                ASSERT_TRUE(bob.listener.journal.waitForPrefix("ended:" + id + ":"));
            } else {
                alice.client->logout();
                // The call ended: bob was told, and the core's listeners heard the end.
                ASSERT_TRUE(bob.listener.journal.waitFor("ended:" + id + ":0"));
                ASSERT_TRUE(alice.listener.journal.waitFor("ended:" + id + ":0"));
            }
            // Everything the core raised has been handed to the delegate's queue, and has run there.
            ASSERT_TRUE(alice.calls->waitForPostedEvents(5000));
            ASSERT_TRUE(apitest::drain(queue));
            EXPECT_EQ(heard->journal.countPrefix("callDidEnd:" + id), 0u) << "the logout's end was reported";
            EXPECT_EQ(heard->journal.countPrefix("didReceiveCallTerminated:" + id), 0u);
            EXPECT_FALSE(alice.calls->isCurrentCall(id));
        }
    }
    calls->removeDelegate(heard);
}

}  // namespace
