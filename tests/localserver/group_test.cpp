// The local server's groups and chat rooms: a user holds one role in one (owner, admin or member),
// whichever way into it he takes again, and so is listed once, counted once and sent each text of
// the group once on every device. A banned user takes no way in, and a muted member's texts go
// nowhere until the mute ends.

#include <gtest/gtest.h>
#include <httplib.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "messagebody.pb.h"
#include "mucbody.pb.h"
#include "tests/localserver/raw_chat_client.h"
#include "tools/localserver/groupservice.h"
#include "tools/localserver/localserver.h"

namespace quorvel::test::groupmembership {
namespace {

using localserver::LocalServer;
using localserver::LocalServerOptions;

constexpr const char* kGroupApp = "org#app";

// A started local server with the users alice, bob, carol and dave, their tokens and the REST
// calls of the group endpoints.
struct GroupServer {
    std::unique_ptr<LocalServer> server;
    std::unique_ptr<httplib::Client> http;
    std::map<std::string, std::string> tokens;

    GroupServer() {
        LocalServerOptions options;
        options.logSink = [](const std::string&) {};
        server = std::make_unique<LocalServer>(options);
        std::string error;
        EXPECT_TRUE(server->start(&error)) << error;
        http = std::make_unique<httplib::Client>("127.0.0.1", server->httpPort());
        for (const char* user : {"alice", "bob", "carol", "dave"}) {
            EXPECT_TRUE(server->createAccount(kGroupApp, user, "pw"));
            auto res = http->Post("/org/app/token",
                                  std::string(R"({"grant_type":"password","username":")") + user +
                                      R"(","password":"pw"})",
                                  "application/json");
            rapidjson::Document doc;
            if (res) doc.Parse(res->body.c_str());
            EXPECT_TRUE(doc.IsObject() && doc.HasMember("access_token")) << user;
            if (doc.IsObject() && doc.HasMember("access_token")) tokens[user] = doc["access_token"].GetString();
        }
    }

    // One group request as `user`, whose answer may be a refusal: its status (0 when none came),
    // its text and that text parsed.
    struct Answer {
        int status = 0;
        std::string body;
        rapidjson::Document doc;
    };
    Answer attempt(const std::string& user, const std::string& method, const std::string& path,
                   const std::string& body = "{}") {
        httplib::Headers headers{{"Authorization", "Bearer " + tokens[user]}};
        const std::string target = "/org/app/" + path;
        httplib::Result res = method == "GET"    ? http->Get(target.c_str(), headers)
                              : method == "POST" ? http->Post(target.c_str(), headers, body, "application/json")
                              : method == "PUT"  ? http->Put(target.c_str(), headers, body, "application/json")
                                                 : http->Delete(target.c_str(), headers);
        Answer answer;
        if (!res) return answer;
        answer.status = res->status;
        answer.body = res->body;
        answer.doc.Parse(res->body.c_str());
        return answer;
    }

    // One group request as `user`; the parsed answer (null when it is not 200 JSON).
    rapidjson::Document call(const std::string& user, const std::string& method, const std::string& path,
                             const std::string& body = "{}") {
        Answer answer = attempt(user, method, path, body);
        EXPECT_EQ(answer.status, 200) << method << " " << path << ": "
                                      << (answer.status ? answer.body : std::string("no answer"));
        return answer.status == 200 ? std::move(answer.doc) : rapidjson::Document();
    }

    std::string create(const std::string& kind, const std::string& flags, const std::string& members) {
        const auto doc = call("alice", "POST", kind, R"({"name":"club",)" + flags + R"(,"members":)" + members + "}");
        return doc.IsObject() && doc.HasMember("data") ? doc["data"]["id"].GetString() : std::string();
    }
};

// The "result" of an answer: of its data object, or of the first element of its data array.
bool resultOf(const rapidjson::Document& doc) {
    if (!doc.IsObject() || !doc.HasMember("data")) return false;
    const rapidjson::Value& data = doc["data"];
    const rapidjson::Value* item = data.IsArray() ? (data.Size() > 0 ? &data[0] : nullptr) : &data;
    return item && item->IsObject() && item->HasMember("result") && (*item)["result"].IsBool() &&
           (*item)["result"].GetBool();
}

pb::Meta groupText(uint64_t id, const std::string& to, bool room, const std::string& text) {
    return textItem(kGroupApp, id, to, room ? pb::MessageBody::CHATROOM : pb::MessageBody::GROUPCHAT, text);
}

std::unique_ptr<RawChatClient> device(GroupServer& s, const std::string& user, const std::string& uuid) {
    auto client = std::make_unique<RawChatClient>(s.server->chatPort());
    LoginRequest r;
    r.user = user;
    r.password = "pw";
    r.deviceUuid = uuid;
    const pb::Provision answer = client->login(r);
    EXPECT_TRUE(answer.has_status() && answer.status().error_code() == pb::Status::OK) << user << " " << uuid;
    return client;
}

// The texts of the CHAT items a device reads from the user's queue to its end (a device reads
// each item once).
std::vector<std::string> textsRead(RawChatClient& client, const std::string& user) {
    std::vector<std::string> texts;
    uint64_t key = 0;
    for (int page = 0; page < 100; ++page) {
        pb::CommSyncUL upload;
        *upload.mutable_queue() = jid(kGroupApp, user, "lumatrine.example");
        if (key != 0) upload.set_key(key);
        EXPECT_TRUE(client.sendCommand(pb::REdud::SYNC, upload.SerializeAsString()));
        const std::optional<RawFrame> frame = client.readCommand(pb::REdud::SYNC);
        EXPECT_TRUE(frame);
        if (!frame) break;
        const auto download = frame->as<pb::CommSyncDL>();
        for (const pb::Meta& meta : download.metas()) {
            pb::MessageBody body;
            if (meta.ns() == pb::Meta::CHAT && body.ParseFromString(meta.payload()) && body.contents_size() > 0) {
                texts.push_back(body.contents(0).text());
            }
        }
        if (download.is_last() || download.next_key() == 0) break;
        key = download.next_key();
    }
    return texts;
}

// The copies of `text` in the user's queue as one device reads it to its end.
int copiesRead(RawChatClient& client, const std::string& user, const std::string& text) {
    const std::vector<std::string> texts = textsRead(client, user);
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

// The items waiting in the user's queue for the device, as the device is told.
uint64_t unreadCount(RawChatClient& client, const std::string& user) {
    EXPECT_TRUE(client.sendCommand(pb::REdud::UNREAD, ""));
    const std::optional<RawFrame> frame = client.readCommand(pb::REdud::UNREAD);
    EXPECT_TRUE(frame);
    uint64_t n = 0;
    if (frame) {
        const auto counts = frame->as<pb::CommUnreadDL>();
        for (const auto& queue : counts.unread()) {
            if (queue.queue().name() == user) n += queue.n();
        }
    }
    return n;
}

// One way back into a group or room by a user who is in it already.
struct Rejoin {
    const char* name;
    bool room;
    // Creates the group or room, puts `target` in with his role, and makes everything up to the
    // last step of the way back in; returns the id.
    std::function<std::string(GroupServer&)> prepare;
    // The last step; its answer.
    std::function<rapidjson::Document(GroupServer&, const std::string& id)> rejoin;
    bool answered;               // the last step's "result"
    std::string target;          // who comes back
    std::string role;            // his role before and after
    std::string sender;          // a member who sends a text to the group afterwards
    int count;                   // the group's members, owner included
};

const char* const kConfirmed = R"("public":false,"invite_need_confirm":true,"allowinvites":false)";
const char* const kOpenAdd = R"("public":true,"membersonly":true,"invite_need_confirm":false)";

std::string promote(GroupServer& s, const std::string& kind, const std::string& id, const std::string& user) {
    EXPECT_TRUE(s.call("alice", "POST", kind + "/" + id + "/admin", R"({"newadmin":")" + user + R"("})").IsObject());
    return id;
}

rapidjson::Document acceptInvitation(GroupServer& s, const std::string& id, const std::string& user) {
    return s.call(user, "POST", "chatgroups/" + id + "/invite_verify",
                  R"({"invitee":")" + user + R"(","verifyResult":true})");
}

const std::vector<Rejoin>& rejoins() {
    static const std::vector<Rejoin> cases = {
        {"an admin invited again (invitations to be confirmed) accepts", false,
         [](GroupServer& s) {
             const std::string id = promote(s, "chatgroups", s.create("chatgroups", kConfirmed, R"(["bob","dave"])"),
                                            "bob");
             s.call("alice", "POST", "chatgroups/" + id + "/invite", R"({"usernames":["bob"]})");
             return id;
         },
         [](GroupServer& s, const std::string& id) { return acceptInvitation(s, id, "bob"); }, true, "bob", "admin",
         "dave", 3},
        {"the owner, invited by an admin, accepts", false,
         [](GroupServer& s) {
             const std::string id = promote(s, "chatgroups", s.create("chatgroups", kConfirmed, R"(["bob","dave"])"),
                                            "bob");
             s.call("bob", "POST", "chatgroups/" + id + "/invite", R"({"usernames":["alice"]})");
             return id;
         },
         [](GroupServer& s, const std::string& id) { return acceptInvitation(s, id, "alice"); }, true, "alice",
         "owner", "dave", 3},
        {"a member invited again accepts", false,
         [](GroupServer& s) {
             const std::string id = promote(s, "chatgroups", s.create("chatgroups", kConfirmed, R"(["bob","dave"])"),
                                            "bob");
             s.call("bob", "POST", "chatgroups/" + id + "/invite", R"({"usernames":["dave"]})");
             return id;
         },
         [](GroupServer& s, const std::string& id) { return acceptInvitation(s, id, "dave"); }, true, "dave",
         "member", "bob", 3},
        {"an admin whose request to join, made before he was added, is approved", false,
         [](GroupServer& s) {
             const std::string id = s.create("chatgroups", kOpenAdd, R"(["dave"])");
             s.call("carol", "POST", "chatgroups/" + id + "/apply", R"({"message":"let me in"})");
             s.call("alice", "POST", "chatgroups/" + id + "/invite", R"({"usernames":["carol"]})");
             return promote(s, "chatgroups", id, "carol");
         },
         [](GroupServer& s, const std::string& id) {
             return s.call("alice", "POST", "chatgroups/" + id + "/apply_verify",
                           R"({"applicant":"carol","verifyResult":true})");
         },
         true, "carol", "admin", "dave", 3},
        {"an admin added again directly", false,
         [](GroupServer& s) {
             return promote(s, "chatgroups", s.create("chatgroups", kOpenAdd, R"(["bob","dave"])"), "bob");
         },
         [](GroupServer& s, const std::string& id) {
             return s.call("alice", "POST", "chatgroups/" + id + "/invite", R"({"usernames":["bob"]})");
         },
         true, "bob", "admin", "dave", 3},
        {"a chat room's admin joins again", true,
         [](GroupServer& s) {
             return promote(s, "chatrooms", s.create("chatrooms", R"("public":true)", R"(["bob","dave"])"), "bob");
         },
         [](GroupServer& s, const std::string& id) { return s.call("bob", "POST", "chatrooms/" + id + "/apply"); },
         false, "bob", "admin", "dave", 3},
    };
    return cases;
}

TEST(LocalServerGroupMembership, AUserAlreadyInAGroupWhoComesBackHoldsOneRoleAndGetsEachTextOnce) {
    uint64_t nextItem = 0x6000;
    for (const Rejoin& c : rejoins()) {
        SCOPED_TRACE(c.name);
        GroupServer s;
        const std::string kind = c.room ? "chatrooms" : "chatgroups";
        const std::string id = c.prepare(s);
        ASSERT_FALSE(id.empty());
        s.server->groups().clearNotices();

        EXPECT_EQ(resultOf(c.rejoin(s, id)), c.answered) << "the answer to the way back in";
        // Nothing changed, so nothing is announced: an acceptance would make the members' clients
        // list him as a plain member.
        EXPECT_TRUE(s.server->groups().notices().empty()) << s.server->groups().notices().size() << " notices";

        // Listed once, in his role, and counted once.
        const auto details = s.call(c.target, "GET", kind + "/" + id);
        ASSERT_TRUE(details.IsObject() && details["data"].IsArray() && details["data"].Size() == 1);
        const rapidjson::Value& group = details["data"][0];
        EXPECT_EQ(group["affiliations_count"].GetInt(), c.count);
        EXPECT_EQ(std::string(group["permission"].GetString()), c.role);
        int listed = 0;
        std::string listedAs;
        for (const auto& entry : group["roles"].GetArray()) {
            for (const auto& member : entry.GetObject()) {
                if (member.value.IsString() && c.target == member.value.GetString()) {
                    ++listed;
                    listedAs = member.name.GetString();
                }
            }
        }
        EXPECT_EQ(listed, 1);
        EXPECT_EQ(listedAs, c.role);
        const auto roles = s.call(c.target, "GET", kind + "/" + id + "/roles");
        int inRoles = 0;
        for (const auto& entry : roles["data"].GetArray()) inRoles += c.target == entry["username"].GetString();
        EXPECT_EQ(inRoles, 1);
        const auto plain = s.server->groups().members(kGroupApp, id);
        EXPECT_EQ(std::count(plain.begin(), plain.end(), c.target), c.role == "member" ? 1 : 0);

        // A text of the group reaches each of his devices once.
        auto phone = device(s, c.target, "uuid-phone");
        auto laptop = device(s, c.target, "uuid-laptop");
        ASSERT_TRUE(s.server->waitForDevices(kGroupApp, c.target, 2, 5000));
        // The notices of the set-up are read first.
        for (RawChatClient* d : {phone.get(), laptop.get()}) {
            copiesRead(*d, c.target, std::string());
            ASSERT_EQ(unreadCount(*d, c.target), 0u);
        }
        auto sender = device(s, c.sender, "uuid-sender");
        const std::string text = std::string("hello from ") + c.sender;
        pb::CommSyncUL upload;
        *upload.mutable_meta() = groupText(++nextItem, id, c.room, text);
        ASSERT_TRUE(sender->sendCommand(pb::REdud::SYNC, upload.SerializeAsString()));
        const std::optional<RawFrame> answer = sender->readCommand(pb::REdud::SYNC);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->as<pb::CommSyncDL>().status().error_code(), pb::Status::OK);
        for (RawChatClient* d : {phone.get(), laptop.get()}) {
            EXPECT_EQ(unreadCount(*d, c.target), 1u) << (d == phone.get() ? "phone" : "laptop");
            EXPECT_EQ(copiesRead(*d, c.target, text), 1) << (d == phone.get() ? "phone" : "laptop");
        }
        EXPECT_EQ(s.server->queuedItems(kGroupApp, c.target), 1u) << "his queue holds it once";
    }
}

// --- bans and mutes ---

// Sends one text as `client` and returns the status of its answer (-1 when none came).
int sendText(RawChatClient& client, const pb::Meta& item) {
    pb::CommSyncUL upload;
    *upload.mutable_meta() = item;
    if (!client.sendCommand(pb::REdud::SYNC, upload.SerializeAsString())) return -1;
    const std::optional<RawFrame> answer = client.readCommand(pb::REdud::SYNC);
    return answer ? static_cast<int>(answer->as<pb::CommSyncDL>().status().error_code()) : -1;
}

const char* const kOpenJoin = R"("public":true,"membersonly":false)";
const char* const kApproval = R"("public":true,"membersonly":true,"invite_need_confirm":true)";

void ban(GroupServer& s, const std::string& kind, const std::string& id, const std::string& user) {
    const auto answer = s.call("alice", "POST", kind + "/" + id + "/blocks/users", R"({"usernames":[")" + user + R"("]})");
    ASSERT_TRUE(resultOf(answer)) << "the ban of " << user;
}

void unban(GroupServer& s, const std::string& kind, const std::string& id, const std::string& user) {
    ASSERT_TRUE(resultOf(s.call("alice", "DELETE", kind + "/" + id + "/blocks/users/" + user))) << "the unban of " << user;
}

GroupServer::Answer accepts(GroupServer& s, const std::string& kind, const std::string& id) {
    return s.attempt("bob", "POST", kind + "/" + id + "/invite_verify", R"({"invitee":"bob","verifyResult":true})");
}

GroupServer::Answer approved(GroupServer& s, const std::string& id) {
    return s.attempt("alice", "POST", "chatgroups/" + id + "/apply_verify", R"({"applicant":"bob","verifyResult":true})");
}

// One way into a group or room, taken by bob after (or while) he is banned from it.
struct WayIn {
    const char* name;
    bool room;
    // Creates the group or room (carol and dave among its members) and takes every step before
    // the last one, bob's ban included; returns the id.
    std::function<std::string(GroupServer&)> prepare;
    // The last step.
    std::function<GroupServer::Answer(GroupServer&, const std::string& id)> enter;
    int status;            // of the last step's answer: 403, or 200 with "result": false
    bool banned = true;    // whether bob is on the ban list at the end
};

const std::vector<WayIn>& waysIn() {
    static const std::vector<WayIn> cases = {
        {"invited (invitations to be confirmed), banned, accepts", false,
         [](GroupServer& s) {
             const std::string id = s.create("chatgroups", kConfirmed, R"(["carol","dave"])");
             s.call("alice", "POST", "chatgroups/" + id + "/invite", R"({"usernames":["bob"]})");
             ban(s, "chatgroups", id, "bob");
             return id;
         },
         [](GroupServer& s, const std::string& id) { return accepts(s, "chatgroups", id); }, 403},
        {"a member invited again, banned, accepts", false,
         [](GroupServer& s) {
             const std::string id = s.create("chatgroups", kConfirmed, R"(["bob","carol","dave"])");
             s.call("alice", "POST", "chatgroups/" + id + "/invite", R"({"usernames":["bob"]})");
             ban(s, "chatgroups", id, "bob");
             return id;
         },
         [](GroupServer& s, const std::string& id) { return accepts(s, "chatgroups", id); }, 403},
        {"applied to a public group whose joins need approval, banned, approved", false,
         [](GroupServer& s) {
             const std::string id = s.create("chatgroups", kOpenAdd, R"(["carol","dave"])");
             s.call("bob", "POST", "chatgroups/" + id + "/apply", R"({"message":"let me in"})");
             ban(s, "chatgroups", id, "bob");
             return id;
         },
         [](GroupServer& s, const std::string& id) { return approved(s, id); }, 403},
        {"invited and applied, banned, unbanned: the invitation ended with the ban", false,
         [](GroupServer& s) {
             const std::string id = s.create("chatgroups", kApproval, R"(["carol","dave"])");
             s.call("bob", "POST", "chatgroups/" + id + "/apply", R"({"message":"let me in"})");
             s.call("alice", "POST", "chatgroups/" + id + "/invite", R"({"usernames":["bob"]})");
             ban(s, "chatgroups", id, "bob");
             unban(s, "chatgroups", id, "bob");
             return id;
         },
         [](GroupServer& s, const std::string& id) { return accepts(s, "chatgroups", id); }, 200, false},
        {"invited and applied, banned, unbanned: the request ended with the ban", false,
         [](GroupServer& s) {
             const std::string id = s.create("chatgroups", kApproval, R"(["carol","dave"])");
             s.call("bob", "POST", "chatgroups/" + id + "/apply", R"({"message":"let me in"})");
             s.call("alice", "POST", "chatgroups/" + id + "/invite", R"({"usernames":["bob"]})");
             ban(s, "chatgroups", id, "bob");
             unban(s, "chatgroups", id, "bob");
             return id;
         },
         [](GroupServer& s, const std::string& id) { return approved(s, id); }, 200, false},
        {"banned, invited (invitations to be confirmed), accepts", false,
         [](GroupServer& s) {
             const std::string id = s.create("chatgroups", kConfirmed, R"(["carol","dave"])");
             ban(s, "chatgroups", id, "bob");
             const auto invited = s.call("alice", "POST", "chatgroups/" + id + "/invite", R"({"usernames":["bob"]})");
             EXPECT_FALSE(resultOf(invited)) << "the invitation of a banned user";
             return id;
         },
         [](GroupServer& s, const std::string& id) { return accepts(s, "chatgroups", id); }, 403},
        {"banned, added directly (no confirmation)", false,
         [](GroupServer& s) {
             const std::string id = s.create("chatgroups", kOpenAdd, R"(["carol","dave"])");
             ban(s, "chatgroups", id, "bob");
             return id;
         },
         [](GroupServer& s, const std::string& id) {
             return s.attempt("alice", "POST", "chatgroups/" + id + "/invite", R"({"usernames":["bob"]})");
         },
         200},
        {"banned, joins a public open group", false,
         [](GroupServer& s) {
             const std::string id = s.create("chatgroups", kOpenJoin, R"(["bob","carol","dave"])");
             ban(s, "chatgroups", id, "bob");
             return id;
         },
         [](GroupServer& s, const std::string& id) { return s.attempt("bob", "POST", "chatgroups/" + id + "/apply"); },
         403},
        {"banned, asks to join a public group whose joins need approval", false,
         [](GroupServer& s) {
             const std::string id = s.create("chatgroups", kOpenAdd, R"(["carol","dave"])");
             ban(s, "chatgroups", id, "bob");
             return id;
         },
         [](GroupServer& s, const std::string& id) { return s.attempt("bob", "POST", "chatgroups/" + id + "/apply"); },
         403},
        {"a chat room's occupant banned joins again", true,
         [](GroupServer& s) {
             const std::string id = s.create("chatrooms", R"("public":true)", R"(["bob","carol","dave"])");
             ban(s, "chatrooms", id, "bob");
             return id;
         },
         [](GroupServer& s, const std::string& id) { return s.attempt("bob", "POST", "chatrooms/" + id + "/apply"); },
         403},
        {"invited to a chat room (invitations to be confirmed), banned, accepts", true,
         [](GroupServer& s) {
             const std::string id = s.create("chatrooms", kConfirmed, R"(["carol","dave"])");
             s.call("alice", "POST", "chatrooms/" + id + "/invite", R"({"usernames":["bob"]})");
             ban(s, "chatrooms", id, "bob");
             return id;
         },
         [](GroupServer& s, const std::string& id) { return accepts(s, "chatrooms", id); }, 403},
    };
    return cases;
}

TEST(LocalServerGroupBans, ABannedUserTakesNoWayInAndGetsNothingOfTheGroup) {
    uint64_t nextItem = 0x7000;
    for (const WayIn& c : waysIn()) {
        SCOPED_TRACE(c.name);
        GroupServer s;
        const std::string kind = c.room ? "chatrooms" : "chatgroups";
        const std::string id = c.prepare(s);
        ASSERT_FALSE(id.empty());
        // Bob's device has read everything of the steps before the last one (his ban included).
        auto bob = device(s, "bob", "uuid-bob");
        auto dave = device(s, "dave", "uuid-dave");
        ASSERT_TRUE(s.server->waitForDevices(kGroupApp, "bob", 1, 5000));
        ASSERT_TRUE(s.server->waitForDevices(kGroupApp, "dave", 1, 5000));
        copiesRead(*bob, "bob", std::string());
        ASSERT_EQ(unreadCount(*bob, "bob"), 0u);
        copiesRead(*dave, "dave", std::string());

        const GroupServer::Answer entered = c.enter(s, id);
        EXPECT_EQ(entered.status, c.status) << "the answer to the way in: " << entered.body;
        if (entered.status == 200) {
            EXPECT_FALSE(resultOf(entered.doc)) << "the answer to the way in";
        }

        // Not in the group, in any role; on its ban list while banned.
        auto& groups = s.server->groups();
        const auto members = groups.members(kGroupApp, id);
        const auto admins = groups.admins(kGroupApp, id);
        const auto bans = groups.bans(kGroupApp, id);
        EXPECT_EQ(std::count(members.begin(), members.end(), "bob"), 0);
        EXPECT_EQ(std::count(admins.begin(), admins.end(), "bob"), 0);
        EXPECT_EQ(std::count(bans.begin(), bans.end(), "bob"), c.banned ? 1 : 0);
        const auto details = s.call("bob", "GET", kind + "/" + id);
        ASSERT_TRUE(details.IsObject() && details["data"].IsArray() && details["data"].Size() == 1);
        EXPECT_EQ(std::string(details["data"][0]["permission"].GetString()), "none");

        // Something of the group for its members, then a text: they reach dave, and nothing
        // reaches bob.
        ASSERT_TRUE(resultOf(s.call("alice", "POST", kind + "/" + id + "/announcement", R"({"announcement":"news"})")));
        auto carol = device(s, "carol", "uuid-carol");
        const std::string text = "after the ban";
        ASSERT_EQ(sendText(*carol, groupText(++nextItem, id, c.room, text)), pb::Status::OK);
        EXPECT_EQ(copiesRead(*dave, "dave", text), 1) << "the marker: the text went to the members";
        EXPECT_EQ(unreadCount(*bob, "bob"), 0u) << "items of the group reached bob";
        EXPECT_EQ(textsRead(*bob, "bob"), std::vector<std::string>());
    }
}

// A muted member's text is answered USER_MUTED and reaches nobody until the mute ends by the
// server's clock; then his texts go to the members again. Another member's text meanwhile goes.
TEST(LocalServerGroupMutes, AMutedMembersTextGoesNowhereUntilTheMuteEnds) {
    uint64_t nextItem = 0x7800;
    for (bool room : {false, true}) {
        SCOPED_TRACE(room ? "chat room" : "group");
        GroupServer s;
        const std::string kind = room ? "chatrooms" : "chatgroups";
        const std::string id = s.create(kind, R"("public":true)", R"(["bob","carol","dave"])");
        ASSERT_FALSE(id.empty());
        const auto muted =
            s.call("alice", "POST", kind + "/" + id + "/mute", R"({"usernames":["carol"],"mute_duration":60000})");
        ASSERT_TRUE(resultOf(muted));
        auto bob = device(s, "bob", "uuid-bob");
        auto carol = device(s, "carol", "uuid-carol");
        auto dave = device(s, "dave", "uuid-dave");
        for (const char* user : {"bob", "carol", "dave"}) ASSERT_TRUE(s.server->waitForDevices(kGroupApp, user, 1, 5000));
        copiesRead(*bob, "bob", std::string());
        ASSERT_EQ(unreadCount(*bob, "bob"), 0u);

        EXPECT_EQ(sendText(*carol, groupText(++nextItem, id, room, "muted")), pb::Status::USER_MUTED);
        ASSERT_EQ(sendText(*dave, groupText(++nextItem, id, room, "not muted")), pb::Status::OK);
        // Dave's text came after carol's and reached bob: carol's did not, nor did it reach dave.
        EXPECT_EQ(unreadCount(*bob, "bob"), 1u);
        EXPECT_EQ(textsRead(*bob, "bob"), std::vector<std::string>({"not muted"}));
        EXPECT_EQ(textsRead(*dave, "dave"), std::vector<std::string>());

        // A minute later by the server's clock the mute has ended.
        s.server->groups().advanceClock(60000);
        EXPECT_EQ(sendText(*carol, groupText(++nextItem, id, room, "heard again")), pb::Status::OK);
        EXPECT_EQ(textsRead(*bob, "bob"), std::vector<std::string>({"heard again"}));
        EXPECT_EQ(textsRead(*dave, "dave"), std::vector<std::string>({"heard again"}));
    }
}

// --- names in any letter case ---

// Members named at creation join at once.
const char* const kDirect = R"("public":false,"invite_need_confirm":false,"allowinvites":false)";

// One operation of the group service that names bob, spelt as an application may pass a typed name.
struct NamedOperation {
    const char* name;
    bool room;
    const char* flags;    // of the group or room alice creates
    const char* members;  // its members at creation (a JSON list); "$" is bob as spelt
    // The operation and the steps before it, naming bob as `bob` spells him; checks the answers.
    std::function<void(GroupServer&, const std::string& kind, const std::string& id, const std::string& bob)> act;
    std::string role;  // bob's role afterwards, "none" when he is out
    bool banned;       // whether bob is on the ban list afterwards
    int bobSends;      // the answer to bob's own text to the group
};

// The elements of an answer's "data" array whose "result" is true and whose "user" is `user`.
int doneFor(const rapidjson::Document& doc, const std::string& user) {
    int n = 0;
    if (!doc.IsObject() || !doc.HasMember("data") || !doc["data"].IsArray()) return 0;
    for (const auto& item : doc["data"].GetArray()) {
        n += item.IsObject() && item.HasMember("result") && item["result"].IsBool() && item["result"].GetBool() &&
             item.HasMember("user") && item["user"].IsString() && user == item["user"].GetString();
    }
    return n;
}

std::string spelt(const std::string& text, const std::string& bob) {
    std::string out;
    for (char c : text) out += c == '$' ? bob : std::string(1, c);
    return out;
}

const std::vector<NamedOperation>& namedOperations() {
    using Act = std::function<void(GroupServer&, const std::string&, const std::string&, const std::string&)>;
    const Act nothing = [](GroupServer&, const std::string&, const std::string&, const std::string&) {};
    // The answer names the user as the request did: the library matches it to what it asked.
    const Act invite = [](GroupServer& s, const std::string& kind, const std::string& id, const std::string& bob) {
        EXPECT_EQ(doneFor(s.call("alice", "POST", kind + "/" + id + "/invite", R"({"usernames":[")" + bob + R"("]})"),
                          bob),
                  1);
    };
    const Act banBob = [](GroupServer& s, const std::string& kind, const std::string& id, const std::string& bob) {
        EXPECT_EQ(doneFor(s.call("alice", "POST", kind + "/" + id + "/blocks/users", R"({"usernames":[")" + bob + R"("]})"),
                          bob),
                  1);
    };
    const Act muteBob = [](GroupServer& s, const std::string& kind, const std::string& id, const std::string& bob) {
        EXPECT_EQ(doneFor(s.call("alice", "POST", kind + "/" + id + "/mute",
                                 R"({"usernames":[")" + bob + R"("],"mute_duration":60000})"),
                          bob),
                  1);
        EXPECT_TRUE(s.server->groups().mutedNow(kGroupApp, id, bob));
    };
    static const std::vector<NamedOperation> cases = {
        {"created with him as a member", false, kDirect, R"(["$","carol"])", nothing, "member", false, pb::Status::OK},
        {"a chat room created with him as an occupant", true, R"("public":true)", R"(["$","carol"])", nothing, "member",
         false, pb::Status::OK},
        {"added directly", false, kOpenAdd, R"(["carol"])", invite, "member", false, pb::Status::OK},
        {"invited, accepts naming himself so", false, kConfirmed, "[]",
         [](GroupServer& s, const std::string& kind, const std::string& id, const std::string& bob) {
             const auto invited =
                 s.call("alice", "POST", kind + "/" + id + "/invite", R"({"usernames":["carol",")" + bob + R"("]})");
             EXPECT_EQ(doneFor(invited, bob), 1);
             EXPECT_TRUE(resultOf(acceptInvitation(s, id, "carol")));
             EXPECT_TRUE(resultOf(s.call("bob", "POST", kind + "/" + id + "/invite_verify",
                                         R"({"invitee":")" + bob + R"(","verifyResult":true})")));
         },
         "member", false, pb::Status::OK},
        {"asks to join, approved", false, kOpenAdd, R"(["carol"])",
         [](GroupServer& s, const std::string& kind, const std::string& id, const std::string& bob) {
             EXPECT_TRUE(resultOf(s.call("bob", "POST", kind + "/" + id + "/apply", R"({"message":"let me in"})")));
             EXPECT_TRUE(resultOf(s.call("alice", "POST", kind + "/" + id + "/apply_verify",
                                         R"({"applicant":")" + bob + R"(","verifyResult":true})")));
         },
         "member", false, pb::Status::OK},
        {"made an admin", false, kDirect, R"(["bob","carol"])",
         [](GroupServer& s, const std::string& kind, const std::string& id, const std::string& bob) {
             const auto answer = s.call("alice", "POST", kind + "/" + id + "/admin", R"({"newadmin":")" + bob + R"("})");
             ASSERT_TRUE(answer.IsObject() && answer["data"].IsObject() && answer["data"].HasMember("newadmin"));
             EXPECT_EQ(std::string(answer["data"]["newadmin"].GetString()), bob);
         },
         "admin", false, pb::Status::OK},
        {"an admin whose role is taken back", false, kDirect, R"(["bob","carol"])",
         [](GroupServer& s, const std::string& kind, const std::string& id, const std::string& bob) {
             promote(s, kind, id, "bob");
             const auto answer = s.call("alice", "DELETE", kind + "/" + id + "/admin/" + bob);
             ASSERT_TRUE(answer.IsObject() && answer["data"].IsObject() && answer["data"].HasMember("oldadmin"));
             EXPECT_EQ(std::string(answer["data"]["oldadmin"].GetString()), bob);
         },
         "member", false, pb::Status::OK},
        {"given the ownership", false, kDirect, R"(["bob","carol"])",
         [](GroupServer& s, const std::string& kind, const std::string& id, const std::string& bob) {
             s.call("alice", "PUT", kind + "/" + id, R"({"newowner":")" + bob + R"("})");
         },
         "owner", false, pb::Status::OK},
        {"removed", false, kDirect, R"(["bob","carol"])",
         [](GroupServer& s, const std::string& kind, const std::string& id, const std::string& bob) {
             EXPECT_EQ(doneFor(s.call("alice", "DELETE", kind + "/" + id + "/users/" + bob), bob), 1);
         },
         "none", false, pb::Status::FAIL},
        {"banned", false, kDirect, R"(["bob","carol"])", banBob, "none", true, pb::Status::FAIL},
        {"banned from a chat room", true, R"("public":true)", R"(["bob","carol"])", banBob, "none", true,
         pb::Status::PERMISSION_DENIED},
        {"banned, then let in again", false, kDirect, R"(["bob","carol"])",
         [](GroupServer& s, const std::string& kind, const std::string& id, const std::string& bob) {
             ban(s, kind, id, "bob");
             EXPECT_EQ(doneFor(s.call("alice", "DELETE", kind + "/" + id + "/blocks/users/" + bob), bob), 1);
         },
         "none", false, pb::Status::FAIL},
        {"muted", false, kDirect, R"(["bob","carol"])", muteBob, "member", false, pb::Status::USER_MUTED},
        {"muted, then heard again", false, kDirect, R"(["bob","carol"])",
         [muteBob](GroupServer& s, const std::string& kind, const std::string& id, const std::string& bob) {
             muteBob(s, kind, id, "bob");
             EXPECT_EQ(doneFor(s.call("alice", "DELETE", kind + "/" + id + "/mute/" + bob), bob), 1);
             EXPECT_FALSE(s.server->groups().mutedNow(kGroupApp, id, "bob"));
         },
         "member", false, pb::Status::OK},
    };
    return cases;
}

// Every name a group's lists show: its details' roles, its members, roles, bans and mutes.
std::vector<std::string> listedNames(GroupServer& s, const std::string& kind, const std::string& id) {
    std::vector<std::string> names;
    const auto details = s.call("alice", "GET", kind + "/" + id);
    if (details.IsObject() && details["data"].IsArray() && details["data"].Size() == 1) {
        names.push_back(details["data"][0]["owner"].GetString());
        for (const auto& entry : details["data"][0]["roles"].GetArray()) {
            for (const auto& role : entry.GetObject()) names.push_back(role.value.GetString());
        }
    }
    for (const char* list : {"/users", "/blocks/users"}) {
        const auto answer = s.call("alice", "GET", kind + "/" + id + list);
        if (answer.IsObject() && answer["data"].IsArray()) {
            for (const auto& name : answer["data"].GetArray()) names.push_back(name.GetString());
        }
    }
    for (const auto& [list, field] : {std::pair{"/roles", "username"}, std::pair{"/mute", "user"}}) {
        const auto answer = s.call("alice", "GET", kind + "/" + id + list);
        if (answer.IsObject() && answer["data"].IsArray()) {
            for (const auto& entry : answer["data"].GetArray()) names.push_back(entry[field].GetString());
        }
    }
    return names;
}

// A name in a request means the account it names whatever its letter case, as a login does: the
// operation changes bob's role, ban or mute, his groups are listed to him, the group's texts reach
// him or not by it, and every list shows him as his login's name.
TEST(LocalServerGroupNames, ANameInAnyLetterCaseMeansItsAccount) {
    uint64_t nextItem = 0x8000;
    for (const NamedOperation& c : namedOperations()) {
        for (const std::string bob : {"bob", "Bob", "BOB"}) {
            SCOPED_TRACE(std::string(c.name) + ", named " + bob);
            GroupServer s;
            const std::string kind = c.room ? "chatrooms" : "chatgroups";
            const std::string id = s.create(kind, c.flags, spelt(c.members, bob));
            ASSERT_FALSE(id.empty());
            c.act(s, kind, id, bob);

            const auto details = s.call("bob", "GET", kind + "/" + id);
            ASSERT_TRUE(details.IsObject() && details["data"].IsArray() && details["data"].Size() == 1);
            EXPECT_EQ(std::string(details["data"][0]["permission"].GetString()), c.role);
            EXPECT_EQ(s.server->groups().bans(kGroupApp, id),
                      c.banned ? std::vector<std::string>{"bob"} : std::vector<std::string>{});
            for (const std::string& name : listedNames(s, kind, id)) {
                EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](unsigned char ch) { return std::isupper(ch); }))
                    << "listed as " << name;
            }
            if (!c.room) {
                const auto joined = s.call("bob", "GET", "users/" + bob + "/joined_chatgroups");
                int listed = 0;
                if (joined.IsObject() && joined["data"].IsArray()) {
                    for (const auto& group : joined["data"].GetArray()) listed += id == group["id"].GetString();
                }
                EXPECT_EQ(listed, c.role == "none" ? 0 : 1) << "his joined groups";
            }

            // A text of alice reaches bob's device when he is in; carol's device is the marker.
            auto alice = device(s, "alice", "uuid-alice");
            auto bobDevice = device(s, "bob", "uuid-bob");
            auto carol = device(s, "carol", "uuid-carol");
            for (const char* user : {"alice", "bob", "carol"}) {
                ASSERT_TRUE(s.server->waitForDevices(kGroupApp, user, 1, 5000));
            }
            copiesRead(*bobDevice, "bob", std::string());
            copiesRead(*carol, "carol", std::string());
            ASSERT_EQ(sendText(*alice, groupText(++nextItem, id, c.room, "from alice")), pb::Status::OK);
            EXPECT_EQ(copiesRead(*carol, "carol", "from alice"), 1) << "the marker";
            EXPECT_EQ(copiesRead(*bobDevice, "bob", "from alice"), c.role == "none" ? 0 : 1);
            EXPECT_EQ(sendText(*bobDevice, groupText(++nextItem, id, c.room, "from bob")), c.bobSends);
            EXPECT_EQ(copiesRead(*carol, "carol", "from bob"), c.bobSends == pb::Status::OK ? 1 : 0);
        }
    }
}

}  // namespace
}  // namespace quorvel::test::groupmembership
