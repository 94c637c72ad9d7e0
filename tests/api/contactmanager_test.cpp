// The contact manager over the recording core contact manager: checks, error rules, the names
// sent and echoed, the completion forms' threads, and the event bridge.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/Helper/QVManagerSeam.h"
#include "api/ContactManager/QVContactManager.h"
#include "api/ContactManager/QVContactManagerListener.h"
#include "src/runtime/qverror.h"
#include "src/runtime/qvtaskqueue.h"
#include "tests/api/api_test_util.h"
#include "tests/support/core_test_env.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using apitest::Counter;
using apitest::Recorder;
using quorvel::platform::DispatchQueue;
using quorvel::test::CoreTestEnv;
using Names = std::vector<std::string>;

namespace {

// Flattens an error into one string so that a single comparison covers code and text, and a failed
// check prints both. An error of code 306 with the text "core said no" gives "306 core said no"; a
// null pointer gives "none".
std::string describe(const std::shared_ptr<QVError>& error) {
    return error ? std::to_string(error->code()) + " " + error->errorDescription() : "none";
}

// A logged-in core client whose contact manager records and answers from a script.
class ContactManagerTest : public ::testing::Test {
protected:
    // The environment starts first because the manager is built on its client. Nobody is logged in
    // at this point, so a test that needs a login has to call login() itself.
    void SetUp() override {
        env.start();
        manager = qvsdk::QVManagerSeam::make<QVContactManager>(env.client.get(), nullptr);
    }
    // Lets go of the core in two steps: first the listener is unregistered, then the requests
    // still under way are waited for, since their tasks use fakes that die with the fixture.
    void TearDown() override {
        if (!manager) return;
        // The event bridge test has already removed the listener by itself, so this call also has
        // to work a second time.
        manager->removeContactListener();
        // A request made without a completion may still be inside the core fakes on the global
        // queue; its task holds the manager until it ends. The fakes go with the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (manager.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        // A count of 1 means that only the fixture's own pointer is left. The deadline above turns
        // a request that hangs into this failure instead of an endless wait.
        EXPECT_EQ(manager.use_count(), 1) << "a request of the test is still running";
    }
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on and
    // reports its own failures as well.
    void login() { ASSERT_EQ(env.login()->mErrorCode, 0); }
    // Looks up the recorded core calls of one operation. The colon closes the operation name, so a
    // longer name that starts the same way is not picked up.
    std::vector<std::string> calls(const std::string& operation) {
        return env.events->matching("contact." + operation + ":");
    }
    // Hands out the script by reference: names and failures that a test sets here shape the core's
    // answers from then on, until the script is cleared or changed.
    quorvel::test::ManagerScript& script() { return *env.factory->contactScript; }

    CoreTestEnv env;
    std::shared_ptr<QVContactManager> manager;
};

// A completion's outcome and the queue it ran on.
struct Outcome {
    std::string name;
    std::string error;
    // Optional, to keep "no list was given" apart from "an empty list was given"; the forms under
    // test differ in just that.
    std::optional<Names> list;
    bool onMain = false;
    // Raised last by the completion. A test reads the other fields only after waiting on it, since
    // the completion may run on another thread.
    Counter done;
};

// Builds a completion that copies its arguments into the given outcome. It holds a reference, so
// the outcome has to live until the completion has run; the tests see to that by waiting on its
// counter before they leave the scope.
IQVContactManager::NameCompletion nameInto(Outcome& out) {
    return [&out](std::string name, std::shared_ptr<QVError> error) {
        out.name = name;
        out.error = describe(error);
        out.onMain = DispatchQueue::main()->isCurrent();
        // Must stay the last statement: the waiting test may read the fields, or destroy the
        // outcome, as soon as the count is reached.
        out.done.add();
    };
}

// The counterpart of nameInto for completions that carry a list; the same rules on lifetime and on
// counting last hold here.
IQVContactManager::ListCompletion listInto(Outcome& out) {
    return [&out](std::optional<Names> list, std::shared_ptr<QVError> error) {
        out.list = list;
        out.error = describe(error);
        out.onMain = DispatchQueue::main()->isCurrent();
        out.done.add();
    };
}

// One name operation: its synchronous and completion forms, the core operation they reach and
// the arguments after the name that each sends.
struct NameCase {
    // Serves twice: as the key under which the script makes the operation fail, and as the name
    // looked up among the recorded calls.
    const char* core;
    std::function<std::shared_ptr<QVError>(QVContactManager&, const std::string&)> sync;
    // The recorded text that follows the user name. For the message " hi " it is "| hi ", which
    // shows that the message keeps its spaces although the name is trimmed.
    std::string syncTail;
    std::function<void(QVContactManager&, const std::string&, IQVContactManager::NameCompletion)> async;
    // Kept apart from the synchronous tail because a row may pair forms that send different
    // arguments, as the two blacklist rows do with "|both" against "|one".
    std::string asyncTail;
};

// Builds the table that one test walks through. An operation has several rows where an argument or
// an older method name changes what is sent: deleteContact with false records "|keep", while true
// and the forms without the flag record "|drop".
std::vector<NameCase> nameCases() {
    using M = QVContactManager;
    using C = IQVContactManager::NameCompletion;
    return {
        {"inviteContact", [](M& m, const std::string& n) { return m.addContact(n, " hi "); }, "| hi ",
         [](M& m, const std::string& n, C c) { m.addContact(n, " hi ", std::move(c)); }, "| hi "},
        {"inviteContact", [](M& m, const std::string& n) { return m.addContact(n, ""); }, "|",
         [](M& m, const std::string& n, C c) { m.addContact(n, "", std::move(c)); }, "|"},
        {"deleteContact", [](M& m, const std::string& n) { return m.deleteContactIsDeleteConversation(n, false); },
         "|keep", [](M& m, const std::string& n, C c) { m.deleteContact(n, false, std::move(c)); }, "|keep"},
        {"deleteContact", [](M& m, const std::string& n) { return m.deleteContactIsDeleteConversation(n, true); },
         "|drop", [](M& m, const std::string& n, C c) { m.deleteContact(n, true, std::move(c)); }, "|drop"},
        {"deleteContact", [](M& m, const std::string& n) { return m.deleteContact(n); }, "|drop",
         [](M& m, const std::string& n, C c) { m.deleteContactCompletion(n, std::move(c)); }, "|drop"},
        {"addToBlackList", [](M& m, const std::string& n) { return m.addUserToBlackListRelationshipBoth(n, true); },
         "|both", [](M& m, const std::string& n, C c) { m.addUserToBlackListCompletion(n, std::move(c)); }, "|one"},
        {"addToBlackList", [](M& m, const std::string& n) { return m.addUserToBlackListRelationshipBoth(n, false); },
         "|one",
         [](M& m, const std::string& n, C c) {
             // The older form takes separate success and failure callbacks, so both are mapped
             // onto the one completion. It passes no name back, which is why an empty one is
             // filled in and why the loop below does not compare names.
             m.asyncAddUserToBlackList(n, true, [c] { c("", nullptr); }, [c](std::shared_ptr<QVError> e) { c("", e); });
         },
         "|both"},
        {"removeFromBlackList", [](M& m, const std::string& n) { return m.removeUserFromBlackList(n); }, "",
         [](M& m, const std::string& n, C c) { m.removeUserFromBlackList(n, std::move(c)); }, ""},
        {"acceptInvitation", [](M& m, const std::string& n) { return m.acceptInvitationForUsername(n); }, "",
         [](M& m, const std::string& n, C c) { m.approveFriendRequestFromUser(n, std::move(c)); }, ""},
        {"declineInvitation", [](M& m, const std::string& n) { return m.declineInvitationForUsername(n); }, "",
         [](M& m, const std::string& n, C c) { m.declineFriendRequestFromUser(n, std::move(c)); }, ""},
    };
}

}  // namespace

// Runs the same sequence for each row on one fixture. The login made in the first row stays, so
// the logged-out checks run only there; the later rows start at the name check.
TEST_F(ContactManagerTest, NameOperationsCheckTrimAndReportTheCoreErrorByTheirForm) {
    int index = 0;
    for (const auto& c : nameCases()) {
        // Several rows share a core operation, so the running index is needed to tell from a
        // failure message which row it belongs to.
        SCOPED_TRACE(std::string(c.core) + " case " + std::to_string(index++));
        // Not logged in: 201 before anything else, even before the name check; the core is not asked.
        if (!env.client->isLoggedIn()) {
            EXPECT_EQ(describe(c.sync(*manager, "   ")), "201 User not login");
            EXPECT_EQ(describe(c.sync(*manager, "bob")), "201 User not login");
            EXPECT_TRUE(calls(c.core).empty());
            login();
        }
        // Rows for the same operation follow each other, so without this the calls of the row
        // before would be counted in the sizes and indexes checked below.
        env.events->clear();
        script().clear();

        // Only white space and line breaks: 101 without a core call.
        EXPECT_EQ(describe(c.sync(*manager, " \n\t ")), "101 User name is illegal.");
        EXPECT_EQ(describe(c.sync(*manager, "")), "101 User name is illegal.");
        EXPECT_TRUE(calls(c.core).empty());

        // A core code outside the public list: as is here, 1 through the completion.
        script().fail(c.core, 306, "core said no");
        // The surrounding spaces and the line break are dropped before the core is asked: "
        // bob\n" is recorded as "bob" followed by the row's tail.
        EXPECT_EQ(describe(c.sync(*manager, "  bob\n")), "306 core said no");
        ASSERT_EQ(calls(c.core).size(), 1u);
        EXPECT_EQ(calls(c.core)[0], std::string("contact.") + c.core + ":bob" + c.syncTail);

        Outcome out;
        c.async(*manager, "  bob\n", nameInto(out));
        ASSERT_TRUE(out.done.waitFor(1));
        EXPECT_EQ(out.error, "1 core said no");
        EXPECT_TRUE(out.onMain);
        // The list holds the synchronous call at index 0 and the completion form's call at index
        // 1, which may end in a different tail.
        ASSERT_EQ(calls(c.core).size(), 2u);
        EXPECT_EQ(calls(c.core)[1], std::string("contact.") + c.core + ":bob" + c.asyncTail);

        // Success: no error; the completion form makes no checks of its own and still calls the core
        // when given no completion.
        script().clear();
        EXPECT_EQ(c.sync(*manager, "carol"), nullptr);
        Outcome ok;
        // The blank name is trimmed to nothing but not refused. In the first row the core
        // therefore receives "contact.inviteContact:| hi ", with nothing between the colon and the
        // bar.
        c.async(*manager, " ", nameInto(ok));
        ASSERT_TRUE(ok.done.waitFor(1));
        EXPECT_EQ(ok.error, "none");
        EXPECT_EQ(calls(c.core).back(), std::string("contact.") + c.core + ":" + c.asyncTail);
        c.async(*manager, "dave", nullptr);
        // With no completion to wait for, the recorded call is the only sign of the request.
        // Waiting for it also keeps it from arriving after the next row has cleared the events,
        // where it would spoil the counts.
        EXPECT_TRUE(env.events->waitFor(std::string("contact.") + c.core + ":dave", 1, 20000));
    }
}

TEST_F(ContactManagerTest, TheCompletionEchoesTheNameExactlyAsPassed) {
    login();
    Outcome out;
    manager->addContact("  Bob \n", "", nameInto(out));
    ASSERT_TRUE(out.done.waitFor(1));
    EXPECT_EQ(out.name, "  Bob \n");
    // Only the edges are trimmed and the capital letter stays. Nothing follows the bar because the
    // message is empty.
    EXPECT_EQ(calls("inviteContact"), Names({"contact.inviteContact:Bob|"}));
}

TEST_F(ContactManagerTest, ServerListsBeforeLoginOnFailureAndOnSuccess) {
    std::shared_ptr<QVError> error;
    // Before login: the contact form answers an empty list, the blacklist form none; both 201.
    EXPECT_EQ(manager->getContactsFromServerWithError(&error), Names());
    EXPECT_EQ(describe(error), "201 User not login");
    // The pointer is reset between calls so that the next check cannot pass on an error left
    // behind by the call before.
    error.reset();
    EXPECT_EQ(manager->getBlackListFromServerWithError(&error), std::nullopt);
    EXPECT_EQ(describe(error), "201 User not login");
    EXPECT_EQ(manager->getContacts(), std::nullopt);
    EXPECT_EQ(manager->getBlackList(), std::nullopt);
    EXPECT_EQ(manager->getContactsFromDB(), std::nullopt);
    EXPECT_EQ(manager->getBlackListFromDB(), std::nullopt);
    // The prefix covers both server fetches at once; the cached contact list has a core name of
    // its own and is checked separately.
    EXPECT_TRUE(env.events->matching("contact.get").empty());
    EXPECT_TRUE(env.events->matching("contact.allContacts:").empty());

    login();
    env.events->clear();
    // Failure with names left in the core's answer: empty list versus none; the code as is.
    script().setNames("getContactsFromServer", {"x"});
    // Names are scripted together with a failure to show that they are dropped: "x" and "y" must
    // not appear in any result while the core reports 306.
    script().setNames("getBlackListFromServer", {"y"});
    script().fail("getContactsFromServer", 306, "down");
    script().fail("getBlackListFromServer", 306, "down");
    EXPECT_EQ(manager->getContactsFromServerWithError(&error), Names());
    EXPECT_EQ(describe(error), "306 down");
    error.reset();
    EXPECT_EQ(manager->getBlackListFromServerWithError(&error), std::nullopt);
    EXPECT_EQ(describe(error), "306 down");
    // The completion forms filter the code and give no list.
    for (auto form : {&IQVContactManager::getContactsFromServerWithCompletion,
                      &IQVContactManager::getBlackListFromServerWithCompletion}) {
        // A fresh outcome for each form, so that its counter starts at zero and no value of the
        // form before is left over.
        Outcome out;
        ((*manager).*form)(listInto(out));
        ASSERT_TRUE(out.done.waitFor(1));
        EXPECT_EQ(out.error, "1 down");
        EXPECT_EQ(out.list, std::nullopt);
        EXPECT_TRUE(out.onMain);
    }

    // Success: lists in core order; the cached lists ignore the core's error.
    script().clear();
    // Given out of alphabetical order on purpose: a result of {"a", "b"} would show that the list
    // was sorted on the way.
    script().setNames("getContactsFromServer", {"b", "a"});
    script().setNames("getBlackListFromServer", {"z"});
    script().setNames("allContacts", {"c1"});
    script().setNames("blacklist", {"k1"});
    // The cached contact list has no error argument to report through, so the failure has to leave
    // the result {"c1"} untouched.
    script().fail("allContacts", 3);
    EXPECT_EQ(manager->getContactsFromServerWithError(&error), Names({"b", "a"}));
    // The pointer still held "306 down" from the failing part above, so null here shows that a
    // successful call clears the caller's error.
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(manager->getBlackListFromServerWithError(), Names({"z"}));
    EXPECT_EQ(manager->getContacts(), Names({"c1"}));
    EXPECT_EQ(manager->getBlackList(), Names({"k1"}));
    Outcome out;
    manager->getContactsFromServerWithCompletion(listInto(out));
    ASSERT_TRUE(out.done.waitFor(1));
    EXPECT_EQ(out.list, Names({"b", "a"}));
    EXPECT_EQ(out.error, "none");
}

TEST_F(ContactManagerTest, AListFormWithoutCompletionAsksNothingWhileANameFormStillSends) {
    login();
    env.events->clear();
    // Nobody could receive the list, so these two calls are expected to send nothing, unlike the
    // name form after them, which changes something on the server.
    manager->getContactsFromServerWithCompletion(nullptr);
    manager->getBlackListFromServerWithCompletion(nullptr);
    manager->addContact("bob", "hi", IQVContactManager::NameCompletion());
    // The marker: the name form's core call arrives; the list forms never queued anything.
    ASSERT_TRUE(env.events->waitFor("contact.inviteContact:bob|hi", 1, 20000));
    Outcome out;
    manager->getContactsFromServerWithCompletion(listInto(out));
    ASSERT_TRUE(out.done.waitFor(1));
    // Exactly one fetch, the one with a completion. Had the earlier call without one been sent
    // too, the count would be 2.
    EXPECT_EQ(calls("getContactsFromServer").size(), 1u);
    EXPECT_TRUE(calls("getBlackListFromServer").empty());
}

TEST_F(ContactManagerTest, OwnIdsOnOtherPlatformsAreFilteredAndNeverNone) {
    // No login check: the core answers (its 201 passes the filter).
    script().fail("getSelfIdsOnOtherPlatform", 201, "not in");
    std::shared_ptr<QVError> error;
    // Unlike the contact and blacklist fetches, this one reaches the core while logged out, as the
    // recorded call below confirms, and a failure still gives a list, here an empty one.
    EXPECT_EQ(manager->getSelfIdsOnOtherPlatformWithError(&error), Names());
    EXPECT_EQ(describe(error), "201 not in");
    EXPECT_EQ(calls("getSelfIdsOnOtherPlatform").size(), 1u);

    login();
    script().clear();
    // The second entry is four bytes long and ends in 0xff, which is not valid UTF-8. It comes
    // back as an empty string in its own place, so the list keeps three entries and the order
    // stays.
    script().setNames("getSelfIdsOnOtherPlatform", {"alice/ios", std::string("bad\xff", 4), "alice/web"});
    // Names and an error at once: this operation hands over both, where the other server lists
    // drop the names on failure. The code 306 is turned into 1 even in the synchronous form.
    script().fail("getSelfIdsOnOtherPlatform", 306, "odd");
    EXPECT_EQ(manager->getSelfIdsOnOtherPlatformWithError(&error), Names({"alice/ios", "", "alice/web"}));
    EXPECT_EQ(describe(error), "1 odd");

    Names ids;
    std::string described;
    bool onMain = false;
    Counter done;
    // The list parameter is a plain vector, so this form has no way to say "none". The locals are
    // captured by reference and may be read only after the counter has been waited for.
    manager->getSelfIdsOnOtherPlatformWithCompletion([&](Names list, std::shared_ptr<QVError> e) {
        ids = list;
        described = describe(e);
        onMain = DispatchQueue::main()->isCurrent();
        done.add();
    });
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(ids, Names({"alice/ios", "", "alice/web"}));
    EXPECT_EQ(described, "1 odd");
    EXPECT_TRUE(onMain);
}

TEST_F(ContactManagerTest, OlderSuccessFailureFormsSplitTheOutcome) {
    login();
    Counter done;
    std::vector<std::string> seen;
    // The callbacks need not run on the test's thread, so additions to the list of outcomes are
    // guarded.
    std::mutex m;
    auto note = [&](const std::string& s) {
        {
            std::lock_guard<std::mutex> g(m);
            seen.push_back(s);
        }
        // Counted after the lock is released: the test may end (and `m` go) once the count is reached.
        done.add();
    };
    script().setNames("getContactsFromServer", {"b"});
    // Reading the first element throws on an empty list, so this relies on the name scripted just
    // above.
    manager->asyncGetContactsFromServer([&](Names list) { note("ok " + list.at(0)); },
                                        [&](std::shared_ptr<QVError> e) { note("fail " + describe(e)); });
    ASSERT_TRUE(done.waitFor(1));
    // The code 300 passes the filter of the completion forms and arrives unchanged, where 306
    // would have become 1.
    script().fail("acceptInvitation", 300, "offline");
    // Started only after the first outcome was counted, which fixes the order of the two entries.
    // The counter is never reset, so the second wait asks for a total of 2.
    manager->asyncAcceptInvitationForUsername("bob", [&] { note("ok"); },
                                              [&](std::shared_ptr<QVError> e) { note("fail " + describe(e)); });
    ASSERT_TRUE(done.waitFor(2));
    EXPECT_EQ(seen, Names({"ok b", "fail 300 offline"}));
}

// --- the event bridge ---

namespace {

// Turns each callback into one line, the method name followed by its arguments, so that a whole
// run of events can be compared as a list. The current and the older callback for one event are
// both recorded, which makes their order visible.
class ContactDelegate : public QVContactManagerDelegate {
public:
    explicit ContactDelegate(Recorder& recorder) : r(recorder) {}
    void friendshipDidAddByUser(const std::string& u) override { r.note("friendshipDidAddByUser " + u); }
    void friendshipDidRemoveByUser(const std::string& u) override { r.note("friendshipDidRemoveByUser " + u); }
    void friendRequestDidReceiveFromUser(const std::string& u, const std::string& m) override {
        r.note("friendRequestDidReceiveFromUser " + u + " " + m);
    }
    void friendRequestDidApproveByUser(const std::string& u) override { r.note("friendRequestDidApproveByUser " + u); }
    void friendRequestDidDeclineByUser(const std::string& u) override { r.note("friendRequestDidDeclineByUser " + u); }
    void didReceiveAddedFromUsername(const std::string& u) override { r.note("didReceiveAddedFromUsername " + u); }
    void didReceiveDeletedFromUsername(const std::string& u) override { r.note("didReceiveDeletedFromUsername " + u); }
    void didReceiveFriendInvitationFromUsername(const std::string& u, const std::string& m) override {
        r.note("didReceiveFriendInvitationFromUsername " + u + " " + m);
    }
    void didReceiveAgreedFromUsername(const std::string& u) override { r.note("didReceiveAgreedFromUsername " + u); }
    void didReceiveDeclinedFromUsername(const std::string& u) override {
        r.note("didReceiveDeclinedFromUsername " + u);
    }
    // Held by reference: the recorder has to outlive the delegate. It is bound to a queue and also
    // notes calls that arrive on another one.
    Recorder& r;
};

// Raises core events one at a time on a thread named like the core's callback thread.
void raise(quorvel::QVTaskQueue::QVTaskQueueThread& thread, std::function<void()> event) {
    Counter done;
    // Waits until the event has been handled before returning. That keeps the events in order and
    // lets the task refer to the local counter and to the event by reference.
    thread.executeTask([&] {
        event();
        done.add();
    });
    ASSERT_TRUE(done.waitFor(1));
}

}  // namespace

TEST_F(ContactManagerTest, EachEventReachesEveryDelegateOnItsQueueCurrentNameFirst) {
    login();  // an event belongs to a login: with nobody logged in, no delegate hears it
    quorvel::QVTaskQueue::QVTaskQueueThread thread("CallbackTaskQueue");
    // The bridge that the manager registered with the core. It is there before any delegate was
    // added, which is what makes the early event below possible.
    quorvel::QVContactListener* core = env.factory->mContactListener.load();
    ASSERT_NE(core, nullptr);

    // Before the first delegate, events are lost.
    raise(thread, [&] { core->onContactAdded("early"); });

    auto queueA = DispatchQueue::createSerial("contacts-a");
    // Two recorders on different queues, so that delivery on a delegate's own queue can be told
    // apart from delivery on the main one.
    Recorder a(queueA), b(DispatchQueue::main());
    auto first = std::make_shared<ContactDelegate>(a);
    auto second = std::make_shared<ContactDelegate>(b);
    manager->addDelegate(first, queueA);
    manager->addDelegate(second);  // the main queue
    ASSERT_NE(manager->delegates(), nullptr);

    // One core event and the two lines that each delegate must record for it, in this order.
    struct Case {
        std::function<void()> event;
        Names calls;
    };
    std::string message = "let us talk";
    const std::vector<Case> cases = {
        {[&] { core->onContactAdded("bob"); }, {"friendshipDidAddByUser bob", "didReceiveAddedFromUsername bob"}},
        {[&] { core->onContactDeleted("bob"); },
         {"friendshipDidRemoveByUser bob", "didReceiveDeletedFromUsername bob"}},
        {[&] { core->onContactInvited("carol", message); },
         {"friendRequestDidReceiveFromUser carol let us talk", "didReceiveFriendInvitationFromUsername carol let us talk"}},
        {[&] { core->onContactAgreed("dave"); },
         {"friendRequestDidApproveByUser dave", "didReceiveAgreedFromUsername dave"}},
        {[&] { core->onContactRefused("erin"); },
         {"friendRequestDidDeclineByUser erin", "didReceiveDeclinedFromUsername erin"}},
    };
    Names expected;
    // Five events with two callbacks each make ten expected lines for each delegate. The "early"
    // event is not among them, so its delivery would break the comparison.
    for (const auto& c : cases) {
        raise(thread, c.event);
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    }
    ASSERT_TRUE(a.waitFor(static_cast<int>(expected.size())));
    ASSERT_TRUE(b.waitFor(static_cast<int>(expected.size())));
    // Reaching the count does not rule out more calls. Draining both queues first lets surplus
    // ones arrive, so that the comparison below would catch them.
    ASSERT_TRUE(apitest::drain(queueA));
    ASSERT_TRUE(apitest::drain(DispatchQueue::main()));
    EXPECT_EQ(a.calls(), expected);
    EXPECT_EQ(b.calls(), expected);
    EXPECT_TRUE(a.wrongQueue().empty());
    EXPECT_TRUE(b.wrongQueue().empty());

    // A removed delegate hears nothing more; the other still does.
    manager->removeDelegate(first);
    raise(thread, [&] { core->onContactAdded("frank"); });
    // The remaining delegate's twelfth line marks that the event was passed on. Only after that,
    // and after draining the other queue, does the unchanged ten of the removed delegate mean
    // anything.
    ASSERT_TRUE(b.waitFor(static_cast<int>(expected.size()) + 2));
    ASSERT_TRUE(apitest::drain(queueA));
    EXPECT_EQ(a.calls().size(), expected.size());

    // Unregistered from the core: the core no longer holds the bridge.
    manager->removeContactListener();
    EXPECT_EQ(env.factory->mContactListener.load(), nullptr);
}
