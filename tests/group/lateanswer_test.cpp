// One session rule for the group, chat-room, contact and push managers: an answer that arrives
// after a logout and the next login (here the same user's, so that no user-name compare can tell
// the two sessions apart) completes with 205 and touches neither cache, row nor listener.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>

#include "src/chatroom/qvchatroommanager.h"
#include "src/contact/qvcontactmanager.h"
#include "src/push/qvpushmanager.h"
#include "tests/group/group_manager_env.h"
#include "tests/support/chat_recorder.h"
#include "tools/localserver/pushservice.h"
#include "tools/localserver/rosterservice.h"
#include "tests/support/test_env.h"

namespace quorvel::test {
namespace {

class LateAnswerTest : public GroupManagerFixture {
public:
    LateAnswerTest() { alice.chat().addListener(&inbox); }
    ~LateAnswerTest() override { alice.chat().removeListener(&inbox); }

    using GroupManagerFixture::alice;
    using GroupManagerFixture::aliceSql;
    using GroupManagerFixture::groupRow;
    using GroupManagerFixture::groups;
    using GroupManagerFixture::server;
    using GroupManagerFixture::service;

    QVChatroomManager& rooms() { return *dynamic_cast<QVChatroomManager*>(alice.client->getChatroomManager()); }
    QVContactManager& contacts() { return *dynamic_cast<QVContactManager*>(alice.client->getContactManager()); }
    QVPushManager& push() { return *dynamic_cast<QVPushManager*>(alice.client->getPushManager()); }
    void drainLeaves() {
        std::promise<void> done;
        rooms().leaveThread().executeTask([&done] { done.set_value(); });
        done.get_future().wait();
    }
    // Waits until alice's client has handled every item the server queued for her so far (the
    // echoes of her own joins and leaves among them): a command message queued now comes after
    // them, in queue order.
    void handledSoFar() {
        ASSERT_EQ(server->chat().sendCommandMessage(kChatApp, "alice", "carol", "marker"), 0);
        ++markers;
        ASSERT_EQ(inbox.commands(markers).size(), markers);
    }
    ChatRecorder inbox{ChatRecorder::kReceiving};
    size_t markers = 0;

    void joinRoom(const std::string& id) {
        QVError e;
        rooms().joinChatroom(id, e);
        ASSERT_EQ(e.mErrorCode, 0);
    }

    // The shared file of the download case, where it is saved, and what its completion saw
    // ("success" or the failure's code).
    std::string fileId;
    std::string savePath() { return alice.dir.path() + "/saved.bin"; }
    std::mutex outcomesMutex;
    std::vector<std::string> outcomes;
    QVCallbackObserverHandle handle;
    std::shared_ptr<QVCallback> recordingCallback() {
        return std::make_shared<QVCallback>(
            handle,
            [this] {
                std::lock_guard<std::mutex> g(outcomesMutex);
                outcomes.push_back("success");
                return true;
            },
            [this](std::shared_ptr<QVError> e) {
                std::lock_guard<std::mutex> g(outcomesMutex);
                outcomes.push_back(std::to_string(e ? e->mErrorCode : -1));
                return true;
            });
    }
};

TEST_F(LateAnswerTest, AnAnswerOfAnEndedSessionCompletesWith205AndChangesNothing) {
    struct Case {
        const char* name;
        // Prepares the state and queues the hold of the one request that will be late.
        std::function<void(LateAnswerTest&, std::string&)> arrange;
        std::function<void(LateAnswerTest&, const std::string&, QVError&)> operation;
        // Runs in the new session before the held answer is let go.
        std::function<void(LateAnswerTest&, const std::string&)> renew;
        std::function<void(LateAnswerTest&, const std::string&)> verify;
        // 0: the group service holds the request, 1: the roster service, 2: the push service.
        int service;
        // For the group service: the answer the held request gets instead of being carried out
        // (empty: carried out normally once released).
        std::string lateAnswer;
    };
    const Case cases[] = {
        {"group details",
         [](LateAnswerTest& t, std::string& id) {
             id = t.service().createGroup(kChatApp, false, "carol", {"alice", "bob"}, "held");
         },
         [](LateAnswerTest& t, const std::string& id, QVError& e) { t.groups().fetchGroupSpecification(id, e, false); },
         [](LateAnswerTest&, const std::string&) {},
         [](LateAnswerTest& t, const std::string& id) {
             EXPECT_FALSE(t.groups().joinedGroupById(id));
             EXPECT_EQ(t.groupRow(id, "count(*)"), "0");
         },
         0, ""},
        {"chat-room leave",
         [](LateAnswerTest& t, std::string& id) {
             id = t.service().createGroup(kChatApp, true, "bob", {"carol"}, "room");
             t.joinRoom(id);
         },
         [](LateAnswerTest& t, const std::string& id, QVError& e) { t.rooms().leaveChatroom(id, e); },
         [](LateAnswerTest& t, const std::string& id) {
             t.drainLeaves();
             t.joinRoom(id);
             // The echo of the new session's own leave of the room (the leave-all of the login)
             // may still be on its way and take the room off until the join's echo follows:
             // both have come before the late answer is let go.
             t.handledSoFar();
         },
         [](LateAnswerTest& t, const std::string& id) {
             EXPECT_NE(t.rooms().joinedChatroomById(id), nullptr) << "the new session's room stays";
             EXPECT_EQ(t.aliceSql("SELECT count(*) FROM chatroom WHERE chatroomid='" + id + "'"), "1");
         },
         0, R"({"data":{"result":true}})"},
        {"chat-room destroy",
         [](LateAnswerTest& t, std::string& id) {
             id = t.service().createGroup(kChatApp, true, "alice", {"carol"}, "room");
             QVError e;
             t.rooms().fetchChatroomSpecification(id, e, false);
             ASSERT_EQ(e.mErrorCode, 0);
         },
         [](LateAnswerTest& t, const std::string& id, QVError& e) { t.rooms().destroyChatroom(id, e); },
         [](LateAnswerTest& t, const std::string& id) {
             t.drainLeaves();
             QVError e;
             t.rooms().fetchChatroomSpecification(id, e, false);
             ASSERT_EQ(e.mErrorCode, 0);
         },
         [](LateAnswerTest& t, const std::string& id) {
             EXPECT_NE(t.rooms().joinedChatroomById(id), nullptr) << "the new session's room stays";
         },
         0, "destroy"},
        {"contact list",
         [](LateAnswerTest& t, std::string&) { t.server->rosters().setRoster(kChatApp, "alice", {"bob"}); },
         [](LateAnswerTest& t, const std::string&, QVError& e) { t.contacts().getContactsFromServer(e); },
         [](LateAnswerTest&, const std::string&) {},
         [](LateAnswerTest& t, const std::string&) {
             EXPECT_EQ(t.aliceSql("SELECT count(*) FROM contact"), "0");
             QVError e;
             EXPECT_TRUE(t.contacts().getContactsFromDB(e).empty());
         },
         1, ""},
        {"push settings",
         [](LateAnswerTest& t, std::string&) {
             localserver::PushSettings stored;
             stored.nickname = "Al";
             t.server->push().setSettings(kChatApp, "alice", stored);
         },
         [](LateAnswerTest& t, const std::string&, QVError& e) { t.push().getUserConfigsFromServer(e); },
         [](LateAnswerTest&, const std::string&) {},
         [](LateAnswerTest& t, const std::string&) { EXPECT_EQ(t.push().getPushConfigs(), nullptr); },
         2, ""},
        {"shared-file download",
         [](LateAnswerTest& t, std::string& id) {
             id = t.service().createGroup(kChatApp, false, "carol", {"alice", "bob"}, "files");
             QVError e;
             t.groups().fetchGroupSpecification(id, e, false);
             ASSERT_EQ(e.mErrorCode, 0);
             const std::string local = t.alice.dir.path() + "/upload.bin";
             ASSERT_TRUE(writeFile(local, "the old session's file"));
             auto file = t.groups().uploadGroupSharedFile(id, local, nullptr, e);
             ASSERT_EQ(e.mErrorCode, 0);
             ASSERT_NE(file, nullptr);
             t.fileId = file->fileId();
         },
         [](LateAnswerTest& t, const std::string& id, QVError& e) {
             t.groups().downloadGroupSharedFile(id, t.savePath(), t.fileId, t.recordingCallback(), e);
         },
         [](LateAnswerTest& t, const std::string&) {
             ASSERT_TRUE(writeFile(t.savePath(), "the new session's own file"));
         },
         [](LateAnswerTest& t, const std::string&) {
             EXPECT_EQ(readFile(t.savePath()), "the new session's own file") << "the save path is left alone";
             EXPECT_FALSE(std::filesystem::exists(t.alice.dir.path() + "/tmp_saved.bin")) << "no partial file stays";
             t.alice.drainCallbacks();
             std::lock_guard<std::mutex> g(t.outcomesMutex);
             EXPECT_EQ(t.outcomes, std::vector<std::string>{std::to_string(QVError::FILE_DOWNLOAD_FAILED)})
                 << "the completion is called once, with a failure";
         },
         0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id;
        c.arrange(*this, id);
        drainLeaves();
        switch (c.service) {
            case 0:
                if (c.lateAnswer.empty()) {
                    service().queueFault(localserver::GroupFault::hold());
                } else {
                    const std::string body =
                        c.lateAnswer == "destroy" ? R"({"data":{"success":true,"id":")" + id + "\"}}" : c.lateAnswer;
                    service().queueFault(localserver::GroupFault::holdThenAnswer(200, body));
                }
                break;
            case 1:
                server->rosters().queueFault(localserver::RosterFault::hold());
                break;
            default:
                server->push().queueHold();
                break;
        }
        QVError late;
        auto running = std::async(std::launch::async, [&] { c.operation(*this, id, late); });
        bool held = false;
        switch (c.service) {
            case 0:
                held = service().waitForHeld(1, 20000);
                break;
            case 1:
                held = server->rosters().waitForHeld(1, 20000);
                break;
            default:
                held = server->push().waitForHeld(1, 20000);
                break;
        }
        ASSERT_TRUE(held);
        alice.client->logout();
        ASSERT_EQ(alice.client->login("alice", "pw")->mErrorCode, 0);
        c.renew(*this, id);
        service().releaseHeld();
        server->rosters().releaseHeld();
        server->push().releaseHeld();
        running.get();
        EXPECT_EQ(late.mErrorCode, QVError::USER_ILLEGAL_ARGUMENT);
        c.verify(*this, id);
    }
}

}  // namespace
}  // namespace quorvel::test
