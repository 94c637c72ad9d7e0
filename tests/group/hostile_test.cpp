// The group manager tried as a hostile or buggy server would: notices about ids the user never
// joined, unreadable and repeated list pages, answers that do not match the request, and notices
// whose sender is not who the change concerns.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <set>

#include "src/muc/qvgroupconstants.h"
#include "src/group/qvmucjson.h"
#include "src/message/qvtextmessagebody.h"
#include "tests/group/group_manager_env.h"
#include "tests/support/chat_recorder.h"
#include "tools/localserver/groupservice.h"

namespace quorvel::test {
namespace {

using protocol::MUCBody;

// Adds to the group manager fixture what these tests share: a group alice has joined, a one-to-one
// chat to lose, a count of REST requests and hand-made list pages. The two using declarations make
// the notice helpers public because the case tables call them through a GroupHostileTest
// reference, which a derived test class may not do with protected members.
class GroupHostileTest : public GroupManagerFixture {
public:
    using GroupManagerFixture::item;
    using GroupManagerFixture::otherDevice;

protected:
    // A group of carol's with alice and bob as members, joined by alice.
    std::string joinedGroup() {
        // The group is made on the server side first, and the details fetch then files it with
        // alice's manager. Tests that queue a faulty answer must do so after this call, or this
        // fetch would use it up.
        const std::string id = service().createGroup(kChatApp, false, "carol", {"alice", "bob"}, "club");
        QVError e;
        groups().fetchGroupSpecification(id, e, false);
        EXPECT_EQ(e.mErrorCode, 0);
        EXPECT_TRUE(groups().joinedGroupById(id));
        // Draining has to come before clearing. A callback still queued would otherwise write its
        // event into the log after it was emptied and show up in the test's own results.
        alice.drainCallbacks();
        aliceEvents.clear();
        return id;
    }
    // A one-to-one conversation of alice's with `peer`, holding one message.
    void chatWith(const std::string& peer) {
        // The message is stored straight through the chat manager under the peer's name, so no
        // second account has to be logged in.
        auto message = QVMessage::createReceiveMessage(peer, "alice", std::make_shared<QVTextMessageBody>("hi"),
                                                       QVMessage::CHAT_TYPE_CHAT, "");
        message->setConversationId(peer);
        ASSERT_TRUE(alice.chat().insertMessages({message}));
    }
    std::string messagesOf(const std::string& conversation) {
        return aliceSql("SELECT count(*) FROM message WHERE conversation='" + conversation + "'");
    }
    size_t requestsFor(const std::string& segment) {
        // Counts requests and not segments: the break stops at the first match, so a path that
        // holds the segment twice still adds one.
        size_t n = 0;
        for (const auto& r : service().requests()) {
            for (const auto& s : r.segments) {
                if (s == segment) {
                    ++n;
                    break;
                }
            }
        }
        return n;
    }
    // A page of the joined-group list with the ids `from`..`from + count - 1`, "p<n>".
    static std::string page(int from, int count, const std::string& extra = std::string()) {
        std::string body = "{\"data\":[";
        for (int i = 0; i < count; ++i) {
            if (i) body += ",";
            body += R"({"id":"p)" + std::to_string(from + i) + R"(","name":"n","permission":"member"})";
        }
        // The extra text goes in as raw JSON, so it can be an element that is no object. page(0,
        // 199, "5") gives p0 to p198 followed by a bare 5, which makes 200 elements. The comma is
        // left out when there are no groups before it.
        if (!extra.empty()) body += (count ? "," : "") + extra;
        return body + "]}";
    }
};

TEST_F(GroupHostileTest, ALeaveNoticeForAnIdNeverJoinedDeletesNothingEvenAOneToOneChat) {
    // Each case brings its notice as a function of the fixture and an id, so the four kinds run
    // through the same steps and checks.
    struct Case {
        const char* name;
        std::function<void(GroupHostileTest&, const std::string&)> notice;
    } cases[] = {
        {"destroy", [](GroupHostileTest& t, const std::string& id) { t.item(id, MUCBody::DESTROY, "bob", {}); }},
        {"kick", [](GroupHostileTest& t, const std::string& id) { t.item(id, MUCBody::KICK, "bob", {"alice"}); }},
        {"leave on another device",
         [](GroupHostileTest& t, const std::string& id) { t.otherDevice(MUCBody::LEAVE, id, {}); }},
        {"destroy on another device",
         [](GroupHostileTest& t, const std::string& id) { t.otherDevice(MUCBody::DESTROY, id, {}); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A numeric user name: the same text as a group id.
        const std::string peer = std::to_string(900100 + n++);
        // Every case has its own peer, 900100 to 900103, so messages lost in one case can't be
        // hidden or caused by another.
        chatWith(peer);
        ASSERT_EQ(messagesOf(peer), "1");
        aliceEvents.clear();
        c.notice(*this, peer);
        // Two drains, since handling a notice on the callback thread may queue a further turn
        // there, and the checks must come after both.
        alice.drainCallbacks();
        alice.drainCallbacks();
        EXPECT_EQ(messagesOf(peer), "1") << "the one-to-one chat keeps its messages";
        EXPECT_TRUE(aliceEvents.matching("left:").empty()) << ::testing::PrintToString(aliceEvents.events());
    }
}

TEST_F(GroupHostileTest, AFullPageWithAnUnreadableElementFailsTheFetchAndDeletesNothing) {
    const std::string kept = joinedGroup();
    // 199 groups and one element that is no object: the page is full by its element count.
    service().queueFault(localserver::GroupFault::answer(200, page(0, 199, "5")));
    // The second answer holds the group alice is really in. A fetch that took the first page for
    // the whole list would find the group missing and delete its row.
    service().queueFault(localserver::GroupFault::answer(
        200, R"({"data":[{"id":")" + kept + R"(","name":"club","permission":"member"}]})"));
    QVError e;
    // The unreadable element has to fail the whole fetch. Skipping it would leave 199 groups,
    // which could pass for a short last page.
    groups().fetchAllMyGroups(e);
    EXPECT_NE(e.mErrorCode, 0);
    EXPECT_EQ(groupRow(kept, "count(*)"), "1") << "a group on a later page is not counted as left";
    EXPECT_TRUE(groups().joinedGroupById(kept));
}

TEST_F(GroupHostileTest, ARepeatedFullPageEndsTheFetchWithoutDuplicatesOrDeletions) {
    const std::string kept = joinedGroup();
    // Clears the requests made by joinedGroup, so the count below covers the list fetch alone.
    service().clearRequests();
    // Six copies of the same full page are ready, so the page size never signals an end. The
    // manager has to notice by itself that the second page brings no new id.
    for (int i = 0; i < 6; ++i) service().queueFault(localserver::GroupFault::answer(200, page(0, 200)));
    QVError e;
    auto list = groups().fetchAllMyGroups(e);
    EXPECT_LE(requestsFor("joined_chatgroups"), 2u) << "a page that adds no new id ends the fetch";
    std::set<std::string> ids;
    for (const auto& g : list) ids.insert(g->groupId());
    EXPECT_EQ(ids.size(), 200u);
    // The set removes duplicates and the list does not, so equal sizes mean that no group was
    // returned twice.
    EXPECT_EQ(list.size(), ids.size()) << "no group twice";
    EXPECT_EQ(groupRow(kept, "count(*)"), "1") << "a fetch that did not reach the end deletes nothing";
}

TEST_F(GroupHostileTest, NoticesAboutGroupsNotJoinedRaiseNoEventsAndNoRequests) {
    // Requests from the set-up are cleared, so any request found at the end was caused by the
    // notices.
    service().clearRequests();
    for (int i = 0; i < 4; ++i) {
        const std::string id = "stranger-" + std::to_string(i);
        item(id, MUCBody::PRESENCE, "bob", {});
        item(id, MUCBody::ADD_ADMIN, "bob", {"alice"});
        item(id, MUCBody::ADD_MUTE, "bob", {"carol"});
        item(id, MUCBody::UPDATE_ANNOUNCEMENT, "bob", {}, "hello");
        // This body is well formed and would raise a file event for a joined group. The silence
        // below is therefore due to the unknown group and not to a rejected body.
        item(id, MUCBody::UPLOAD_FILE, "bob", {},
             R"({"data":{"file_id":"f1","file_name":"n","file_owner":"bob","created":5,"file_size":0}})");
    }
    alice.drainCallbacks();
    alice.drainCallbacks();
    // Twenty notices, five for each of four ids, must leave no trace. If each one caused a lookup,
    // a server could make the client send requests at will.
    EXPECT_TRUE(aliceEvents.events().empty()) << ::testing::PrintToString(aliceEvents.events());
    EXPECT_TRUE(service().requests().empty()) << service().requests().size() << " requests";
}

TEST_F(GroupHostileTest, AnOwnerChangeKeepsTheRecordedOwnerAsTheOldOneAndStoresNoEmptyName) {
    const std::string id = joinedGroup();
    item(id, MUCBody::ASSIGN_OWNER, "", {"bob"});  // sent by the service, not by the owner
    alice.drainCallbacks();
    // The notice names no sender, so carol as the old owner can come only from the group's own
    // record.
    EXPECT_EQ(aliceEvents.events(), (std::vector<std::string>{"owner:" + id + ":bob:carol"}));
    auto group = groups().joinedGroupById(id);
    ASSERT_TRUE(group);
    const auto members = group->groupMembers();
    EXPECT_NE(std::find(members.begin(), members.end(), "carol"), members.end()) << "the old owner stays a member";
    // Taking the old owner from the sender would have put an empty name into the member list.
    EXPECT_EQ(std::find(members.begin(), members.end(), ""), members.end());
    EXPECT_EQ(groupRow(id, "groupowner"), "bob");
}

// An owner change is applied at once only when the owner on record sent it; one sent by another
// member is checked against the group's details on the server first.
TEST_F(GroupHostileTest, AnOwnerChangeFromAMemberWhoIsNotTheOwnerNeedsTheServersWord) {
    // The three cases vary who sent the notice and what the server says. The event column also
    // tells whether the change holds, so it decides both the member list and the event expected
    // below.
    struct Case {
        const char* name;
        const char* sender;
        bool serverChanged;  // the details fetched next name bob as the owner
        const char* owner;   // the owner afterwards
        bool event;
    } cases[] = {{"from a plain member, the server unchanged", "bob", false, "carol", false},
                 {"from the owner on record", "carol", false, "bob", true},
                 {"from a plain member, the server changed", "bob", true, "bob", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = joinedGroup();
        if (c.serverChanged) {
            // Queued after joinedGroup and before the notice, so that the check caused by the
            // notice is the request that gets this answer. In the other two cases the local server
            // still has carol as the owner.
            service().queueFault(localserver::GroupFault::answer(
                200, R"({"data":[{"id":")" + id +
                         R"(","name":"club","description":"","owner":"bob","public":false,"membersonly":true,)"
                         R"("allowinvites":false,"invite_need_confirm":false,"maxusers":200,"custom":"",)"
                         R"("affiliations_count":3,"permission":"member","shieldgroup":false,)"
                         R"("roles":[{"owner":"bob"},{"member":"alice"},{"member":"carol"}]}]})"));
        }
        item(id, MUCBody::ASSIGN_OWNER, c.sender, {"bob"});
        drainGroupWork();
        drainGroupWork();
        auto group = groups().joinedGroupById(id);
        ASSERT_TRUE(group);
        EXPECT_EQ(group->groupOwner(), c.owner);
        EXPECT_EQ(groupRow(id, "groupowner"), c.owner);
        // Ownership moves between carol and bob at most, so alice's own role must stay as it was
        // in each case.
        EXPECT_EQ(group->groupMemberType(), QVMuc::MEMBER_TYPE_MEMBER);
        const auto members = group->groupMembers();
        const bool carolListed = std::find(members.begin(), members.end(), "carol") != members.end();
        EXPECT_EQ(carolListed, c.event) << "the old owner joins the members only when the change holds";
        EXPECT_EQ(aliceEvents.matching("owner:"),
                  c.event ? std::vector<std::string>{"owner:" + id + ":bob:carol"} : std::vector<std::string>{});
    }
}

TEST_F(GroupHostileTest, NoticeChangesOfMembersReachTheRow) {
    const std::string id = joinedGroup();
    // For presence and absence the sender is the member concerned, and the list of names is empty.
    // The checks read the database row, because a change made in memory alone would be lost at the
    // next load.
    item(id, MUCBody::PRESENCE, "dave", {});
    alice.drainCallbacks();
    EXPECT_NE(groupRow(id, "members").find("dave"), std::string::npos);
    item(id, MUCBody::ABSENCE, "bob", {});
    alice.drainCallbacks();
    EXPECT_EQ(groupRow(id, "members").find("bob"), std::string::npos);
}

TEST_F(GroupHostileTest, MemberChangeAnswersAreCheckedAgainstTheRequest) {
    const std::string id = joinedGroup();
    // The request below asks for dave alone. An answer that refuses him must surface as an error,
    // while an extra name such as mallory is ignored without failing the call.
    struct Case {
        const char* name;
        std::string answer;
        bool fails;
    } cases[] = {
        {"every name refused", R"({"data":[{"result":false,"user":"dave"}]})", true},
        {"a name not asked for", R"({"data":[{"result":true,"user":"dave"},{"result":true,"user":"mallory"}]})",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service().queueFault(localserver::GroupFault::answer(200, c.answer));
        QVError e;
        auto group = groups().addGroupMembers(id, {"dave"}, "", e);
        EXPECT_EQ(e.mErrorCode != 0, c.fails);
        // The group is returned even when the call fails, so callers have to look at the error and
        // not at the pointer.
        ASSERT_TRUE(group);
        const auto members = group->groupMembers();
        EXPECT_EQ(std::find(members.begin(), members.end(), "mallory"), members.end());
    }
}

TEST_F(GroupHostileTest, AGroupCreatedElsewhereIsStoredOnlyWithItsDetails) {
    // The details request caused by the notice gets this error. Filing the group anyway would
    // leave a row with an id and nothing else known about it.
    service().queueFault(localserver::GroupFault::error(500, "internal_error", "down"));
    otherDevice(MUCBody::CREATE, "made-elsewhere", {});
    alice.drainCallbacks();
    alice.drainCallbacks();
    EXPECT_EQ(groupRow("made-elsewhere", "count(*)"), "0");
    // The group must be missing from memory as well as from the table, or the two would disagree
    // until the next load.
    EXPECT_FALSE(groups().joinedGroupById("made-elsewhere"));
}

TEST_F(GroupHostileTest, AnUploadOfAMissingOrEmptyFileCallsTheCompletion) {
    const std::string id = joinedGroup();
    const std::string empty = alice.dir.path() + "/empty.bin";
    { std::ofstream(empty).flush(); }
    for (const std::string& path : {alice.dir.path() + "/missing.bin", empty}) {
        SCOPED_TRACE(path);
        QVCallbackObserverHandle handle;
        // The callback holds this promise by reference, so it must run before the loop body ends;
        // the drain below sees to that. Setting a promise twice throws, so a completion called a
        // second time would not go unnoticed.
        std::promise<int> failed;
        auto callback = std::make_shared<QVCallback>(
            handle, [] { return true; },
            [&failed](std::shared_ptr<QVError> error) {
                failed.set_value(error ? error->mErrorCode : -1);
                return true;
            });
        QVError e;
        groups().uploadGroupSharedFile(id, path, callback, e);
        EXPECT_NE(e.mErrorCode, 0);
        auto outcome = failed.get_future();
        alice.drainCallbacks();
        // The drain has already run the completion, so a wait of zero is enough. A completion that
        // was not called fails the test here and does not hang it in get().
        ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "no completion";
        // The error comes back in two ways, through the completion and through the out parameter,
        // and both must carry the same code.
        EXPECT_EQ(outcome.get(), e.mErrorCode);
    }
}

TEST_F(GroupHostileTest, AnEmptyNameInAListAnswerIsDropped) {
    const std::string id = joinedGroup();
    auto group = groups().joinedGroupById(id);
    std::string cursor;
    std::vector<std::string> members;
    // The answer is handed straight to the parser, without a request, so the test sees exactly
    // what it makes of the body. The empty name is dropped while the answer as a whole still
    // counts as a success.
    ASSERT_EQ(groups().mucManager()->processFetchCursorMembersResponse(group->mucPrivate(), R"({"data":["","dave"]})",
                                                                        cursor, members, true),
              0);
    EXPECT_EQ(members, std::vector<std::string>{"dave"});
    std::vector<std::string> bans;
    ASSERT_EQ(groups().mucManager()->processFetchBansResponse(group->mucPrivate(), R"({"data":["","erin"]})", bans,
                                                               true),
              0);
    EXPECT_EQ(bans, std::vector<std::string>{"erin"});
}

}  // namespace
}  // namespace quorvel::test

namespace quorvel::test {
namespace {

TEST_F(GroupHostileTest, TheLocalServersListFaultsEndTheFetchWithoutDeletions) {
    const std::string kept = joinedGroup();
    // Three pages of alice's groups.
    for (int i = 0; i < 2 * kGroupFetchPageSize; ++i) service().createGroup(kChatApp, false, "carol", {"alice"});
    // Faults are used up in order, one for each request. In the second case the first page passes
    // untouched and the next request gets that page again, which must end the fetch without an
    // error.
    struct Case {
        const char* name;
        std::vector<localserver::GroupFault> faults;
        bool fails;
    } cases[] = {
        {"an element of the wrong type", {localserver::GroupFault::wrongElement()}, true},
        {"a page repeated", {localserver::GroupFault::pass(), localserver::GroupFault::repeatPage()}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the rows filed by the previous case directly in the database, so each case
        // starts with the kept group as the one row that could be lost.
        aliceSql("DELETE FROM 'group' WHERE groupid != '" + kept + "'");
        service().clearRequests();
        for (const auto& fault : c.faults) service().queueFault(fault);
        QVError e;
        auto list = groups().fetchAllMyGroups(e);
        EXPECT_EQ(e.mErrorCode != 0, c.fails);
        EXPECT_LE(requestsFor("joined_chatgroups"), 2u);
        std::set<std::string> ids;
        for (const auto& g : list) ids.insert(g->groupId());
        EXPECT_EQ(ids.size(), list.size());
        EXPECT_EQ(groupRow(kept, "count(*)"), "1") << "nothing counts as left";
    }
    // Without a fault the whole list arrives and a group no longer listed is left.
    QVError e;
    // Two full pages of new groups and the one kept from the start: a third request is needed for
    // that last group, so this also proves that paging goes on after a full page.
    EXPECT_EQ(groups().fetchAllMyGroups(e).size(), static_cast<size_t>(2 * kGroupFetchPageSize + 1));
    EXPECT_EQ(e.mErrorCode, 0);
}

TEST_F(GroupHostileTest, ReleasedGroupObjectsDoNotPileUpInTheIdentityMap) {
    // The returned pointer is dropped at once, so each object dies while its map entry may remain.
    // The limit of 1000 leaves the map free to choose when it clears out dead entries, as long as
    // 5000 of them don't stay.
    for (int i = 0; i < 5000; ++i) groups().groupWithId("released-" + std::to_string(i));
    EXPECT_LT(groups().identityCount(), 1000u);
    auto held = groups().groupWithId("held");
    EXPECT_EQ(groups().groupWithId("held"), held) << "a live object stays the one object of its id";
}

}  // namespace
}  // namespace quorvel::test

namespace quorvel::test {
namespace {

TEST_F(GroupHostileTest, ABurstOfJoinsIsWrittenTogetherAndReportedOnce) {
    // The gate blocks the callback thread until all the joins are queued. Without it the thread
    // could handle them one at a time and report the list more than once, depending on timing.
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    alice.session()->callbackThread()->executeTask([open] { open.wait(); });
    const int joins = 300;
    // The local server has no groups with these ids. The rows must appear all the same, so an echo
    // of the user's own join is enough to file a group.
    for (int i = 0; i < joins; ++i) item("burst-" + std::to_string(i), MUCBody::JOIN, "alice", {});
    gate.set_value();
    alice.drainCallbacks();
    alice.drainCallbacks();
    EXPECT_EQ(aliceSql("SELECT count(*) FROM 'group'"), std::to_string(joins));
    // One list event stands for all 300 joins; a report for each would hand the listeners 300
    // growing lists.
    EXPECT_EQ(aliceEvents.matching("list").size(), 1u);
}

}  // namespace
}  // namespace quorvel::test

namespace quorvel::test {
namespace {

TEST_F(GroupHostileTest, AListLongerThanTheCapIsCutBeforeItIsBuilt) {
    std::string body = "{\"data\":[";
    // Five elements more than the cap, so the cut has something to remove.
    const size_t total = kMucMaxItemsPerAnswer + 5;
    for (size_t i = 0; i < total; ++i) body += (i ? ",{\"id\":\"x" : "{\"id\":\"x") + std::to_string(i) + "\"}";
    body += "],\"count\":7}";
    std::string cut;
    ASSERT_TRUE(mucjson::capTopLevelArray(body, "data", kMucMaxItemsPerAnswer, cut));
    // The ids start at x0, so with x9999 last there are 10000 elements left. The array and the
    // object are closed right after it, and the count that followed the array is gone, so nothing
    // after the cut can be relied on.
    EXPECT_EQ(cut.substr(cut.size() - 10), "\"x9999\"}]}");
    std::vector<std::shared_ptr<QVBaseObject>> out;
    std::string cursor;
    int count = 0;
    QVMucManager::ListReading reading;
    // The uncut body goes in here, so the parser has to apply the cap by itself.
    ASSERT_EQ(groups().mucManager()->processFetchMucsResponse(body, out, QVMucManager::MUC_FETCH_PAGE, true, cursor,
                                                              count, &reading),
              0);
    EXPECT_EQ(out.size(), kMucMaxItemsPerAnswer);
    // The flag lets a caller tell a cut list from a complete one. Elements removed by the cap are
    // not counted as unreadable, which would mean a faulty page.
    EXPECT_TRUE(reading.capped);
    EXPECT_EQ(reading.unreadable, 0u);
}

}  // namespace
}  // namespace quorvel::test

namespace quorvel::test {
namespace {

TEST_F(GroupHostileTest, AGroupMessageOfAnUnknownGroupIsLookedUpOffTheCallbackThread) {
    ChatDevice bob(*server, "uuid-b");
    ASSERT_EQ(bob.client->login("bob", "pw")->mErrorCode, 0);
    // A group alice is in that none of her managers has heard of yet.
    const std::string id = service().createGroup(kChatApp, false, "bob", {"alice"}, "quiet");
    ChatRecorder inbox;
    alice.chat().addListener(&inbox);
    // Must be queued before the message is sent, as the details request follows from its arrival
    // and may come at any moment after that.
    service().queueFault(localserver::GroupFault::hold());
    SendOutcome outcome;
    auto message = QVMessage::createSendMessage("bob", id, std::make_shared<QVTextMessageBody>("hello"),
                                                QVMessage::CHAT_TYPE_GROUP_CHAT);
    message->setCallback(outcome.callback());
    bob.chat().sendMessage(message);
    // Bob's send completes while alice's lookup is still held, so the sender does not depend on
    // the receiver's lookup.
    EXPECT_EQ(outcome.wait(), 0);
    ASSERT_TRUE(service().waitForHeld(1, 20000)) << "the group's details are asked for";
    // While the details request waits, the callback thread serves other work.
    std::promise<void> marker;
    // This task can run only if the callback thread is free. If the lookup were made on that
    // thread, the task would sit behind it and the wait below would time out.
    alice.session()->callbackThread()->executeTask([&marker] { marker.set_value(); });
    const bool served = marker.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The request is released before the result is checked, so the lookup can finish and the
    // message be delivered whether or not the check holds.
    service().releaseHeld();
    EXPECT_TRUE(served) << "the callback thread waited for a REST answer";
    // The message was kept while its group was looked up and is delivered once, in the group's
    // conversation.
    const auto received = inbox.messages(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0]->conversationId(), id);
    EXPECT_TRUE(groups().joinedGroupById(id)) << "the looked-up group is filed";
    // The recorder lives on the stack, so it must be taken off the listeners before the test
    // returns and destroys it.
    alice.chat().removeListener(&inbox);
}

}  // namespace
}  // namespace quorvel::test
