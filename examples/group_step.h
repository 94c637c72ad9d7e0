#pragma once
// The group step of two_users: the second user creates a group with the first, each sends a group
// message, and both print the group events they see.

#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "src/chat/qvchatmanager.h"
#include "src/core/qvchatclient.h"
#include "src/muc/qvgroup.h"
#include "src/message/qvtextmessagebody.h"

namespace group_step {

// Nominal milliseconds to wait for a group event or a send.
constexpr int64_t kWaitMs = 10000;

inline void say(const std::string& text) {
    std::printf("[two_users] %s\n", text.c_str());
    std::fflush(stdout);
}

// Prints the group events of one user and counts them.
class GroupPrinter : public quorvel::QVGroupManagerListener {
public:
    explicit GroupPrinter(std::string user) : mUser(std::move(user)) {}

    void onAutoAcceptInvitationFromGroup(GroupPtr group, const std::string& inviter, const std::string& message) override {
        note("joined group " + group->groupId() + " (\"" + group->groupSubject() + "\"), added by " + inviter +
             ", message \"" + message + "\"");
    }
    void onUpdateMyGroupList(const std::vector<GroupPtr>& groups) override {
        note("my groups: " + std::to_string(groups.size()));
    }
    void onLeaveGroup(GroupPtr group, int32_t reason) override {
        note("left group " + group->groupId() + ", reason " + std::to_string(reason));
    }
    void onMemberJoinedGroup(GroupPtr group, const std::string& member) override {
        note(member + " joined group " + group->groupId());
    }

    bool waitFor(int count) {
        std::unique_lock<std::mutex> lock(mMutex);
        return quorvel::platform::Clock::waitForMs(mChanged, lock, kWaitMs, [&] { return mEvents >= count; });
    }

private:
    void note(const std::string& text) {
        say(mUser + ": group event: " + text);
        std::lock_guard<std::mutex> lock(mMutex);
        ++mEvents;
        mChanged.notify_all();
    }

    std::string mUser;
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mEvents = 0;
};

// Sends one text to the group and waits for the server's verdict; the code (0 sent).
inline int sendToGroup(quorvel::QVChatClient& client, const std::string& from, const std::string& groupId,
                       const std::string& text) {
    auto* chat = dynamic_cast<quorvel::QVChatManager*>(client.getChatManager());
    if (!chat) return -1;
    quorvel::QVCallbackObserverHandle handle;
    auto done = std::make_shared<std::promise<int>>();
    auto future = done->get_future();
    auto message = quorvel::QVMessage::createSendMessage(from, groupId, std::make_shared<quorvel::QVTextMessageBody>(text),
                                                         quorvel::QVMessage::CHAT_TYPE_GROUP_CHAT);
    message->setCallback(std::make_shared<quorvel::QVCallback>(
        handle,
        [done] {
            done->set_value(0);
            return true;
        },
        [done](std::shared_ptr<quorvel::QVError> error) {
            done->set_value(error ? error->mErrorCode : -1);
            return true;
        }));
    chat->sendMessage(message);
    if (future.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) return -1;
    return future.get();
}

// `creator` creates a group with `member`; both send to it. True when every step worked.
inline bool run(quorvel::QVChatClient& creator, const std::string& creatorName, quorvel::QVChatClient& member,
                const std::string& memberName) {
    GroupPrinter creatorEvents(creatorName);
    GroupPrinter memberEvents(memberName);
    creator.getGroupManager()->addListener(&creatorEvents);
    member.getGroupManager()->addListener(&memberEvents);

    bool ok = false;
    quorvel::QVError error;
    auto group = creator.getGroupManager()->createGroup(
        "two_users group", "made by the example", "welcome",
        quorvel::QVMucSetting(quorvel::QVMucSetting::STYLE_PRIVATE_MEMBER_INVITE, 50, false, ""), {memberName}, error);
    if (!group || error.mErrorCode != 0) {
        say(creatorName + ": group not created, code " + std::to_string(error.mErrorCode));
    } else {
        say(creatorName + ": created group " + group->groupId() + " with " + std::to_string(group->groupMembersCount()) +
            " members");
        // The member hears of the group (the join and the new list).
        ok = memberEvents.waitFor(2) && creatorEvents.waitFor(1);
        const int fromCreator = sendToGroup(creator, creatorName, group->groupId(), "hello group");
        say(creatorName + ": group message " + (fromCreator == 0 ? "sent" : "failed, code " + std::to_string(fromCreator)));
        const int fromMember = sendToGroup(member, memberName, group->groupId(), "hello back");
        say(memberName + ": group message " + (fromMember == 0 ? "sent" : "failed, code " + std::to_string(fromMember)));
        ok = ok && fromCreator == 0 && fromMember == 0;
    }
    creator.getGroupManager()->removeListener(&creatorEvents);
    member.getGroupManager()->removeListener(&memberEvents);
    return ok;
}

}  // namespace group_step
