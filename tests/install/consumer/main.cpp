// One user of a program built only against the installed library: it includes nothing but
// <lumatrine/...> headers. Two of them run, one process each, against a local server (private
// deployment): both log in, alice sends three texts to herself (one stored row each, none heard as
// received), alice sends bob a text and bob answers, alice creates a group with bob (bob's client
// accepts the invitation by itself), bob writes to the group and tells alice once his send is
// complete, alice writes to the group and recalls it (bob hears the recall), alice destroys the
// group, alice calls bob through the client's call manager (no cast), bob answers, alice hangs up
// once the call is accepted. Bob blocks alice: her text is refused and never reaches him; once he
// lifts the block her next text does. Then bob logs out, alice sends him a friend request and
// three texts while he is away, then a backlog of texts from one thread while another creates
// groups with him, and bob logs in again in the same process: the request, every text and every
// group come with that login's first sync, each once. Last, alice sends bob pictures as they are
// and bob downloads each from the receive event with the default options (the automatic thumbnail
// download runs on the same message): each download's completion comes once and reports that
// download, an ok only with the file in place. Both log out. Every step waits for its
// completion or event on the main queue (this thread); the two processes tell each other of the
// steps the other side cannot see by marker files in MARKER_FOLDER.
//
//   consumer alice|bob APPKEY HOST CHAT_PORT REST_URL PASSWORD WORK_FOLDER MARKER_FOLDER

#include <lumatrine/api/Call/CallManager/IQVCallManager.h>
#include <lumatrine/api/ChatManager/QVChatManager.h>
#include <lumatrine/api/ContactManager/QVContactManager.h>
#include <lumatrine/api/GroupManager/QVGroupManager.h>
#include <lumatrine/api/QVClient.h>
#include <lumatrine/media.h>
#include <lumatrine/media/session/QMediaManager.h>
#include <lumatrine/platform/dispatch.h>
#include <lumatrine/version.h>

#include "consumer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace consumer;

namespace {

std::string user;

std::string textOf(const std::shared_ptr<QVMessage>& message) {
    auto body = message ? std::dynamic_pointer_cast<QVTextMessageBody>(message->body()) : nullptr;
    return body ? body->text() : std::string();
}

// Keeps what the delegates hear (on the main queue, the delegates' default).
struct Events : QVChatManagerDelegate, QVGroupManagerDelegate, QVContactManagerDelegate {
    struct Text {
        std::string from, to, text;
        int chatType;
    };
    std::vector<Text> texts;
    std::string joinedGroup;
    // Every group joined, with the number of times its join was heard.
    std::map<std::string, int> joins;
    std::vector<Text> recalled;
    std::vector<std::string> joinedUsers;
    std::vector<std::string> friendRequests;

    // Set while bob takes pictures: told of each picture that arrives.
    std::function<void(const std::shared_ptr<QVMessage>&)> onPicture;

    void messagesDidReceive(const MessageList& messages) override {
        for (const auto& m : messages) {
            if (onPicture && std::dynamic_pointer_cast<QVImageMessageBody>(m->body())) {
                onPicture(m);
                continue;
            }
            texts.push_back({m->from(), m->to(), textOf(m), m->chatType()});
            say("received \"" + textOf(m) + "\" from " + m->from());
        }
    }
    void messagesDidRecall(const MessageList& messages) override {
        for (const auto& m : messages) {
            recalled.push_back({m->from(), m->to(), textOf(m), m->chatType()});
            say("recall of \"" + textOf(m) + "\" by " + m->from());
        }
    }
    void didJoinGroup(Group group, const std::string& inviter, const std::string&) override {
        joinedGroup = group ? group->groupId().value_or("") : "";
        ++joins[joinedGroup];
        say("joined the group of " + inviter);
    }
    void groupInvitationDidAccept(Group, const std::string& username) override {
        joinedUsers.push_back(username);
        say(username + " accepted the invitation");
    }
    void userDidJoinGroup(Group, const std::string& username) override { say(username + " joined the group"); }
    void friendRequestDidReceiveFromUser(const std::string& username, const std::string& message) override {
        friendRequests.push_back(username + ": " + message);
        say("friend request from " + username + ": " + message);
    }
    int countText(const std::string& from, const std::string& text, int chatType) const {
        int count = 0;
        for (const auto& t : texts) {
            if (t.from == from && t.text == text && t.chatType == chatType) ++count;
        }
        return count;
    }
    bool hasText(const std::string& from, const std::string& text, int chatType) const {
        return countText(from, text, chatType) > 0;
    }
};

// What the call delegate hears (on the main queue).
struct CallEvents : QVCallManagerDelegate {
    std::shared_ptr<QVCallSession> incoming;
    bool accepted = false;
    int endReason = -1;

    void callDidReceive(std::shared_ptr<QVCallSession> session) override {
        incoming = session;
        say("call from " + (session ? session->remoteName() : std::string("?")));
    }
    void callDidAccept(std::shared_ptr<QVCallSession>) override {
        accepted = true;
        say("call accepted");
    }
    void callDidEnd(std::shared_ptr<QVCallSession>, int reason, std::shared_ptr<QVError>) override {
        endReason = reason;
        say("call ended, reason " + std::to_string(reason));
    }
};

std::shared_ptr<QVMessage> textTo(const std::string& to, const std::string& text, int chatType) {
    auto message = QVMessage::initWithConversationID(to, user, to, QVTextMessageBody::initWithText(text), std::nullopt);
    message->setChatType(chatType);
    return message;
}

// Sends a text and waits for its completion: false when none came; `error` is the completion's.
bool complete(IQVChatManager& chat, const std::shared_ptr<QVMessage>& message, std::shared_ptr<QVError>& error) {
    bool done = false;
    chat.sendMessage(message, nullptr, [&](std::shared_ptr<QVMessage>, std::shared_ptr<QVError> e) {
        error = e;
        done = true;
    });
    return waitFor([&] { return done; }, "completion of the text to " + message->to());
}

// Sends a text and waits for its completion, which must be a success.
bool send(IQVChatManager& chat, const std::string& to, const std::string& text, int chatType,
          std::shared_ptr<QVMessage>* sent = nullptr) {
    auto message = textTo(to, text, chatType);
    std::shared_ptr<QVError> error;
    if (!complete(chat, message, error)) return false;
    if (error) return fail("text to " + to + ": " + std::to_string(error->code()) + " " + error->errorDescription());
    say("sent \"" + text + "\" to " + to);
    if (sent) *sent = message;
    return true;
}

// The stored rows of a conversation, oldest first (at most 100).
std::vector<std::shared_ptr<QVMessage>> rowsOf(IQVChatManager& chat, const std::string& conversationId) {
    std::vector<std::shared_ptr<QVMessage>> rows;
    auto conversation = chat.getConversation(conversationId, 0, false);
    if (!conversation) return rows;
    bool loaded = false;
    conversation->loadMessagesStartFromId("", 100, SEARCH_DIRECTION_UP,
                                          [&](std::vector<std::shared_ptr<QVMessage>> messages, std::shared_ptr<QVError> e) {
                                              if (e) fail("loading the rows of " + conversationId + ": " +
                                                          std::to_string(e->code()));
                                              rows = std::move(messages);
                                              loaded = true;
                                          });
    waitFor([&] { return loaded; }, "rows of " + conversationId);
    return rows;
}

constexpr int kSelfTexts = 3;

// Alice writes to her own user from her only device: after each completion her conversation with
// herself holds exactly one row per text, under the id the message carries, each sent. Whether she
// heard any of them as received is checked once bob's answer came (see runAlice).
bool textsToSelf(IQVChatManager& chat) {
    std::vector<std::string> ids;
    for (int i = 1; i <= kSelfTexts; ++i) {
        std::shared_ptr<QVMessage> sent;
        if (!send(chat, user, "to myself " + std::to_string(i), CHAT_TYPE_CHAT, &sent)) return false;
        ids.push_back(sent->messageId());
        const auto rows = rowsOf(chat, user);
        std::string seen;
        bool ok = rows.size() == ids.size();
        for (size_t r = 0; r < rows.size(); ++r) {
            const auto& row = rows[r];
            seen += " [" + row->messageId() + " \"" + textOf(row) + "\" status " + std::to_string(row->status()) + "]";
            ok = ok && r < ids.size() && row->messageId() == ids[r] && textOf(row) == "to myself " + std::to_string(r + 1) &&
                 row->status() == MESSAGE_STATUS_SUCCEEDED;
        }
        check(ok, "after text " + std::to_string(i) + " to myself the conversation should hold " + std::to_string(i) +
                      " sent row(s), one per text; it holds" + seen);
    }
    return true;
}

bool heardFromMyself(const Events& events) {
    for (const auto& t : events.texts) {
        if (t.from == user) return true;
    }
    return false;
}

// Alice writes to the group and recalls the text; bob says (by a marker) when he heard the recall,
// or gave up on it because the recall was refused, before she destroys the group.
bool recallInGroup(IQVChatManager& chat, const std::string& groupId) {
    std::shared_ptr<QVMessage> sent;
    if (!send(chat, groupId, "take this back", CHAT_TYPE_GROUP_CHAT, &sent)) return false;
    std::shared_ptr<QVError> error;
    bool done = false;
    chat.recallMessage(sent, [&](std::shared_ptr<QVMessage>, std::shared_ptr<QVError> e) {
        error = e;
        done = true;
    });
    if (!waitFor([&] { return done; }, "completion of the recall")) return false;
    if (check(!error, "recall of the group text: " + (error ? std::to_string(error->code()) + " " +
                                                                  error->errorDescription()
                                                            : std::string()))) {
        say("recalled the group text");
        mark("alice-recalled");
    } else {
        mark("alice-recall-refused");
    }
    return waitForMarker("bob-recall-done", "bob's word on the recall");
}

bool hearRecall(Events& events) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(stepMs);
    while (!marked("alice-recalled") && !marked("alice-recall-refused")) {
        if (std::chrono::steady_clock::now() >= end) return fail("no word of alice on her recall");
        MainQueue::drainUntil([] { return false; }, 20);
    }
    if (marked("alice-recalled")) {
        const bool heard = waitFor(
            [&] {
                for (const auto& r : events.recalled) {
                    if (r.from == "alice" && r.text == "take this back" && r.chatType == CHAT_TYPE_GROUP_CHAT)
                        return true;
                }
                return false;
            },
            "recall of alice's group text");
        mark("bob-recall-done");
        return heard;
    }
    say("alice's recall was refused: no recall to hear");
    mark("bob-recall-done");
    return true;
}

bool runAlice(QVClient& client, Events& events) {
    auto chat = client.chatManager();
    auto groups = client.groupManager();
    if (!textsToSelf(*chat)) return false;
    if (!send(*chat, "bob", "hello bob", CHAT_TYPE_CHAT)) return false;
    if (!waitFor([&] { return events.hasText("bob", "hello alice", CHAT_TYPE_CHAT); }, "answer from bob")) return false;
    // Bob's answer was queued for alice after any copy of her texts to herself would have been,
    // and the copy comes by the same link: had she been handed one, she heard it by now.
    check(!heardFromMyself(events), "a text to myself was heard as received");

    // A new group asks its invitees to confirm: it holds alice alone until bob's client accepts
    // (the count printed depends on whether bob's client was quicker than this completion).
    std::shared_ptr<QVGroup> group;
    std::shared_ptr<QVError> error;
    bool created = false;
    groups->createGroupWithSubject("consumer group", "", {"bob"}, "join us", QVGroupOptions::init(),
                                   [&](std::shared_ptr<QVGroup> g, std::shared_ptr<QVError> e) {
                                       group = g;
                                       error = e;
                                       created = true;
                                   });
    if (!waitFor([&] { return created; }, "group")) return false;
    if (error || !group) return fail("group: " + std::to_string(error ? error->code() : -1));
    const std::string groupId = group->groupId().value_or("");
    say("created group " + groupId + " with " + std::to_string(group->occupantsCount()) + " member(s)");
    if (!waitFor([&] { return events.hasText("bob", "hello group", CHAT_TYPE_GROUP_CHAT); }, "group text from bob"))
        return false;
    // Bob says when his send is complete: a group destroyed before that would take his message
    // out of his store while it is still on its way (his send then ends with an error).
    if (!waitFor([&] { return events.hasText("bob", "group text sent", CHAT_TYPE_CHAT); }, "bob's word on his send"))
        return false;
    if (!recallInGroup(*chat, groupId)) return false;

    bool destroyed = false;
    groups->destroyGroupFinishCompletion(groupId, [&](std::shared_ptr<QVError> e) {
        error = e;
        destroyed = true;
    });
    if (!waitFor([&] { return destroyed; }, "destruction of the group")) return false;
    if (error) return fail("destroying the group: " + std::to_string(error->code()));
    return true;
}

// Alice calls bob through the interface the client hands out, and hangs up once he answered.
bool callBob(QVClient& client, CallEvents& calls) {
    std::shared_ptr<IQVCallManager> manager = client.callManager();
    std::shared_ptr<QVCallSession> session;
    std::shared_ptr<QVError> error;
    bool started = false;
    manager->startCall(1, "bob", "consumer", [&](std::shared_ptr<QVCallSession> s, std::shared_ptr<QVError> e) {
        session = s;
        error = e;
        started = true;
    });
    if (!waitFor([&] { return started; }, "start of the call")) return false;
    if (error || !session) return fail("call: " + std::to_string(error ? error->code() : -1));
    say("calling bob");
    if (!waitFor([&] { return calls.accepted; }, "answer of bob")) return false;
    if (auto e = manager->endCall(session->callId(), 0)) return fail("hang-up: " + std::to_string(e->code()));
    return waitFor([&] { return calls.endReason == 0; }, "end of the call");
}

// Bob answers alice's call and waits for her to hang up.
bool answerAlice(QVClient& client, CallEvents& calls) {
    if (!waitFor([&] { return calls.incoming != nullptr; }, "call from alice")) return false;
    if (auto e = client.callManager()->answerIncomingCall(calls.incoming->callId())) {
        return fail("answer: " + std::to_string(e->code()));
    }
    return waitFor([&] { return calls.endReason == 0; }, "end of the call");
}

bool runBob(QVClient& client, Events& events) {
    auto chat = client.chatManager();
    if (!waitFor([&] { return events.hasText("alice", "hello bob", CHAT_TYPE_CHAT); }, "text from alice")) return false;
    if (!send(*chat, "alice", "hello alice", CHAT_TYPE_CHAT)) return false;
    // The client accepts group invitations by itself (isAutoAcceptGroupInvitation, on by default).
    if (!waitFor([&] { return !events.joinedGroup.empty(); }, "invitation to alice's group")) return false;
    return send(*chat, events.joinedGroup, "hello group", CHAT_TYPE_GROUP_CHAT) &&
           send(*chat, "alice", "group text sent", CHAT_TYPE_CHAT) && hearRecall(events);
}

// Bob blocks alice, lifts the block once her text was refused, and then hears her next text: the
// refused one, which would have been queued for him before it, never reached him.
bool blockAlice(QVClient& client, Events& events) {
    auto contacts = client.contactManager();
    std::shared_ptr<QVError> error;
    bool done = false;
    contacts->addUserToBlackListCompletion("alice", [&](std::string, std::shared_ptr<QVError> e) {
        error = e;
        done = true;
    });
    if (!waitFor([&] { return done; }, "block of alice")) return false;
    if (error) return fail("block of alice: " + std::to_string(error->code()));
    say("blocked alice");
    mark("bob-blocks");
    if (!waitForMarker("alice-tried", "alice's text while blocked")) return false;
    done = false;
    contacts->removeUserFromBlackList("alice", [&](std::string, std::shared_ptr<QVError> e) {
        error = e;
        done = true;
    });
    if (!waitFor([&] { return done; }, "end of the block")) return false;
    if (error) return fail("end of the block: " + std::to_string(error->code()));
    say("lifted the block");
    mark("bob-unblocks");
    if (!waitFor([&] { return events.hasText("alice", "after the block", CHAT_TYPE_CHAT); }, "text after the block"))
        return false;
    check(!events.hasText("alice", "while blocked", CHAT_TYPE_CHAT), "the text sent while blocked reached bob");
    return true;
}

// Alice's text to bob while he blocks her is refused with 210; her next one, once he lifted the
// block, goes through.
bool writeToBlockingBob(QVClient& client) {
    auto chat = client.chatManager();
    if (!waitForMarker("bob-blocks", "bob's block")) return false;
    std::shared_ptr<QVError> error;
    if (!complete(*chat, textTo("bob", "while blocked", CHAT_TYPE_CHAT), error)) return false;
    if (check(error && error->code() == 210, "the text to bob while he blocks me should end with 210, it ended with " +
                                                 (error ? std::to_string(error->code()) : std::string("success")))) {
        say("the text while blocked was refused: 210");
    }
    mark("alice-tried");
    if (!waitForMarker("bob-unblocks", "end of bob's block")) return false;
    return send(*chat, "bob", "after the block", CHAT_TYPE_CHAT);
}

constexpr int kAwayTexts = 3;
// The backlog: texts from one thread while another creates groups with bob. Group creation goes
// through REST, the texts through the chat link: the server stores their items for bob from
// different threads at once.
constexpr int kBacklogTexts = 60;
constexpr int kBacklogGroups = 6;

std::string backlogText(int i) { return "backlog " + std::to_string(i); }

bool sendBacklog(QVClient& client) {
    auto chat = client.chatManager();
    auto groups = client.groupManager();
    // Kept on the main queue: the completions, and each thread's word that it is done (posted
    // there, so the wait sees it). The tasks hold it: one may still run during the logout after a
    // failed wait.
    struct Progress {
        int completed = 0, refused = 0;
        bool textsIssued = false, groupsDone = false;
    };
    auto progress = std::make_shared<Progress>();
    auto mainQueue = quorvel::platform::DispatchQueue::main();
    std::mutex mutex;
    std::vector<std::string> groupIds, groupErrors;
    std::thread texts([&] {
        for (int i = 1; i <= kBacklogTexts; ++i) {
            chat->sendMessage(textTo("bob", backlogText(i), CHAT_TYPE_CHAT), nullptr,
                              [progress](std::shared_ptr<QVMessage>, std::shared_ptr<QVError> e) {
                                  if (e) ++progress->refused;
                                  ++progress->completed;
                              });
        }
        mainQueue->async([progress] { progress->textsIssued = true; });
    });
    std::thread creator([&] {
        for (int i = 1; i <= kBacklogGroups; ++i) {
            std::shared_ptr<QVError> error;
            auto group = groups->createGroupWithSubject("backlog group " + std::to_string(i), "", {"bob"}, "backlog",
                                                        QVGroupOptions::init(), &error);
            std::lock_guard<std::mutex> lock(mutex);
            if (error || !group || !group->groupId()) {
                groupErrors.push_back(std::to_string(error ? error->code() : -1));
            } else {
                groupIds.push_back(*group->groupId());
            }
        }
        mainQueue->async([progress] { progress->groupsDone = true; });
    });
    const bool done = waitFor(
        [&] { return progress->textsIssued && progress->groupsDone && progress->completed == kBacklogTexts; },
        "completion of the backlog");
    texts.join();
    creator.join();
    if (!done) return false;
    if (progress->refused > 0) return fail(std::to_string(progress->refused) + " text(s) of the backlog failed");
    if (!groupErrors.empty()) return fail("a group of the backlog: " + groupErrors.front());
    say("sent " + std::to_string(kBacklogTexts) + " texts and created " + std::to_string(groupIds.size()) +
        " groups with bob");
    markWithLines("alice-groups", groupIds);
    return true;
}

// Alice, once bob is away: a friend request and three texts that wait for him at the server.
bool writeToAbsentBob(QVClient& client) {
    if (!waitForMarker("bob-away", "bob's logout")) return false;
    if (auto e = client.contactManager()->addContact("bob", "while you were away")) {
        return fail("friend request: " + std::to_string(e->code()));
    }
    say("asked bob to be a friend");
    for (int i = 1; i <= kAwayTexts; ++i) {
        if (!send(*client.chatManager(), "bob", "away " + std::to_string(i), CHAT_TYPE_CHAT)) return false;
    }
    if (!sendBacklog(client)) return false;
    mark("alice-sent");
    return true;
}

// Once bob is back he says so; alice's answer is queued for him after everything of the away
// step, so he counts that step's texts and groups once it came.
bool welcomeBack(QVClient& client, Events& events) {
    // Bob speaks once his count of the backlog ended, which may have waited out one bound of its
    // own for an item that never came (it then reports what is missing): two bounds here.
    if (!MainQueue::drainUntil([&] { return events.hasText("bob", "back", CHAT_TYPE_CHAT); }, 2 * stepMs))
        return fail("no word of bob that he is back within " + std::to_string(2 * stepMs / 1000) + " s");
    return send(*client.chatManager(), "bob", "welcome back", CHAT_TYPE_CHAT);
}

// Bob, back: every text of alice's backlog and a join of every group she created while he was away
// (his client accepts the invitations by itself), then, after a word with alice that comes behind
// all of them, each exactly once.
bool countBacklog(QVClient& client, Events& events) {
    const auto groupIds = linesOf("alice-groups");
    if (groupIds.size() != static_cast<size_t>(kBacklogGroups)) return fail("alice's list of backlog groups");
    auto missing = [&] {
        int texts = 0, groups = 0;
        for (int i = 1; i <= kBacklogTexts; ++i) texts += events.hasText("alice", backlogText(i), CHAT_TYPE_CHAT) ? 0 : 1;
        for (const auto& id : groupIds) groups += events.joins.count(id) ? 0 : 1;
        return std::make_pair(texts, groups);
    };
    // A lost item never comes: the wait is bounded, and what is missing is reported.
    MainQueue::drainUntil([&] { return missing() == std::make_pair(0, 0); }, stepMs);
    const auto [textsMissing, groupsMissing] = missing();
    check(textsMissing == 0 && groupsMissing == 0,
          "of the backlog, " + std::to_string(textsMissing) + " of " + std::to_string(kBacklogTexts) +
              " texts and " + std::to_string(groupsMissing) + " of " + std::to_string(kBacklogGroups) +
              " groups did not arrive within " + std::to_string(stepMs / 1000) + " s");
    if (!send(*client.chatManager(), "alice", "back", CHAT_TYPE_CHAT)) return false;
    if (!waitFor([&] { return events.hasText("alice", "welcome back", CHAT_TYPE_CHAT); }, "alice's welcome")) return false;
    int repeatedTexts = 0, repeatedGroups = 0;
    for (int i = 1; i <= kAwayTexts; ++i) repeatedTexts += events.countText("alice", "away " + std::to_string(i), CHAT_TYPE_CHAT) > 1;
    for (int i = 1; i <= kBacklogTexts; ++i) repeatedTexts += events.countText("alice", backlogText(i), CHAT_TYPE_CHAT) > 1;
    for (const auto& id : groupIds) repeatedGroups += events.joins.count(id) && events.joins.at(id) > 1;
    check(repeatedTexts == 0 && repeatedGroups == 0, std::to_string(repeatedTexts) + " text(s) and " +
                                                         std::to_string(repeatedGroups) +
                                                         " group join(s) of the away step came more than once");
    say("got the backlog: " + std::to_string(kBacklogTexts - textsMissing) + " texts, " +
        std::to_string(kBacklogGroups - groupsMissing) + " groups");
    return true;
}

// Bob logs out, and logs in again once alice has written: her request and texts come with the
// first sync of that login.
bool comeBack(QVClient& client, Events& events, const std::string& password) {
    bool done = false;
    std::shared_ptr<QVError> error;
    client.logout(false, [&](std::shared_ptr<QVError> e) {
        error = e;
        done = true;
    });
    if (!waitFor([&] { return done; }, "logout before the away step")) return false;
    if (error) return fail("logout before the away step: " + std::to_string(error->code()));
    mark("bob-away");
    say("away");
    if (!waitForMarker("alice-sent", "alice's word on her texts")) return false;
    done = false;
    client.loginWithUsernamePasswordCompletion(user, password, [&](const std::string&, std::shared_ptr<QVError> e) {
        error = e;
        done = true;
    });
    if (!waitFor([&] { return done; }, "second login")) return false;
    if (error) return fail("second login: " + std::to_string(error->code()) + " " + error->errorDescription());
    say("logged in again");
    if (!waitFor([&] { return !events.friendRequests.empty(); }, "friend request of the first sync")) return false;
    if (events.friendRequests.front() != "alice: while you were away") return fail("friend request text");
    if (!waitFor(
            [&] {
                for (int i = 1; i <= kAwayTexts; ++i) {
                    if (!events.hasText("alice", "away " + std::to_string(i), CHAT_TYPE_CHAT)) return false;
                }
                return true;
            },
            "texts of the first sync"))
        return false;
    return countBacklog(client, events);
}

// Pictures sent as they are (a 1x1 PNG), each downloaded by bob from messagesDidReceive with the
// default options, under which the automatic thumbnail download runs on the same message: every
// download's completion reports that download once, and an ok finds the file in place and the
// body's status succeeded.
constexpr int kPictures = 40;
const std::vector<uint8_t> kPicture = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
    0x0A, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0D, 0x0A, 0x2D,
    0xB4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

bool sendPictures(QVClient& client) {
    if (!waitForMarker("bob-takes-pictures", "bob's word that he takes pictures")) return false;
    for (int i = 0; i < kPictures; ++i) {
        auto body = QVImageMessageBody::initWithData(kPicture);
        body->setCompressionRatio(1.0);
        auto message = QVMessage::initWithConversationID("bob", user, "bob", body, std::nullopt);
        std::shared_ptr<QVError> error;
        if (!complete(*client.chatManager(), message, error)) return false;
        if (error) return fail("picture " + std::to_string(i) + ": " + std::to_string(error->code()));
    }
    say("sent " + std::to_string(kPictures) + " pictures as they are");
    return waitForMarker("bob-took-pictures", "bob's word on the pictures");
}

bool takePictures(QVClient& client, Events& events) {
    std::map<std::string, int> completions;
    int misreported = 0;
    events.onPicture = [&](const std::shared_ptr<QVMessage>& message) {
        const std::string id = message->messageId();
        completions.emplace(id, 0);
        client.chatManager()->downloadMessageAttachment(
            message, nullptr, [&, id](std::shared_ptr<QVMessage> m, std::shared_ptr<QVError> e) {
                ++completions[id];
                auto body = m ? std::dynamic_pointer_cast<QVImageMessageBody>(m->body()) : nullptr;
                if (e || !body) {
                    check(false, "the download of picture " + id + " failed: " + (e ? std::to_string(e->code()) : "?"));
                    return;
                }
                std::ifstream file(body->localPath(), std::ios::binary);
                const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
                if (body->downloadStatus() != DOWNLOAD_STATUS_SUCCEEDED || bytes != kPicture) {
                    ++misreported;
                    check(false, "the download of picture " + id + " completed ok with status " +
                                     std::to_string(body->downloadStatus()) + " and " + std::to_string(bytes.size()) +
                                     " bytes of the picture at its path");
                }
            });
    };
    mark("bob-takes-pictures");
    const bool all = waitFor(
        [&] {
            if (completions.size() < static_cast<size_t>(kPictures)) return false;
            for (const auto& entry : completions) {
                if (entry.second == 0) return false;
            }
            return true;
        },
        "completion of every picture's download");
    events.onPicture = nullptr;
    int repeated = 0;
    for (const auto& entry : completions) repeated += entry.second > 1;
    check(repeated == 0, std::to_string(repeated) + " download completion(s) ran more than once");
    mark("bob-took-pictures");
    if (!all) return false;
    say("downloaded " + std::to_string(completions.size()) + " pictures, " + std::to_string(misreported) +
        " reported ok before their file was in place");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    auto run = pairRun(argc, argv, "consumer");
    if (!run) return 2;
    user = run->user;
    auto options = run->options;
    auto client = QVClient::sharedClient();
    if (auto error = client->initializeSDKWithOptions(options)) return failed("start-up: " + describe(error));
    say("package " LUMATRINE_VERSION_STRING ", client version " + client->version() + ", media clock " +
        (get_timestamp_ms() > 0 ? "running" : "stopped"));
    if (std::string(reinterpret_cast<const char*>(LumatrineVersionString)) != "Lumatrine " LUMATRINE_VERSION_STRING) {
        return failed("the library in use is not the package of the headers");
    }
    // The media session API through its installed headers: the manager and its version, the
    // publish names, a ticket that is no JSON object refused.
    auto media = QMediaManager::shared();
    if (!media || media->getVersion().empty()) return failed("no media manager");
    if (QMediaPublishConfiguration::normalConfiguration()->name != "iOSNormal") return failed("publish names");
    if (media->newSessionWithTicket("[]", "", "", std::weak_ptr<QVMediaSessionDelegate>(), nullptr)) {
        return failed("a ticket that is no object made a session");
    }

    // The delegates before the login: the texts waiting on the server arrive with it.
    auto events = std::make_shared<Events>();
    client->chatManager()->addDelegate(events);
    client->groupManager()->addDelegate(events);
    client->contactManager()->addDelegate(events, nullptr);
    auto callEvents = std::make_shared<CallEvents>();
    client->callManager()->addDelegate(callEvents);
    if (!login(*client, user, run->password)) return 1;
    say("logged in");

    bool ok = user == "alice"
                  ? runAlice(*client, *events) && callBob(*client, *callEvents) && writeToBlockingBob(*client) &&
                        writeToAbsentBob(*client) && welcomeBack(*client, *events) && sendPictures(*client)
                  : runBob(*client, *events) && answerAlice(*client, *callEvents) && blockAlice(*client, *events) &&
                        comeBack(*client, *events, run->password) && takePictures(*client, *events);

    client->chatManager()->removeDelegate(events);
    client->groupManager()->removeDelegate(events);
    client->contactManager()->removeDelegate(events);
    client->callManager()->removeDelegate(callEvents);
    if (!logout(*client)) return 1;
    if (client->isLoggedIn()) return failed("still logged in after the logout");
    ok = ok && failedChecks == 0;
    say(ok ? "logged out, every step done" : "logged out after a failed step");
    return ok ? 0 : 1;
}
