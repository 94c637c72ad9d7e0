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
#include <ostream>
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

// The same organisation and application appear twice in these tests: in this "#" form for the
// server's C++ calls, and as "/org/app/" in the REST paths built by the GroupServer constructor,
// attempt() and privateGroup(). The two spellings must be changed together, or the accounts made
// through one are not found through the other.
constexpr const char* kGroupApp = "org#app";

// A started local server with the users alice, bob, carol, dave, erin and frank, their tokens and
// the REST calls of the group endpoints.
struct GroupServer {
    // Declared before the HTTP client so that it is destroyed after it: members are torn down in
    // reverse order, and the client's connection should not outlive the server it talks to.
    std::unique_ptr<LocalServer> server;
    // One connection object serves all the users; who is asking is decided per request by the
    // bearer token that attempt() puts in the header.
    std::unique_ptr<httplib::Client> http;
    // Bearer tokens by user name, filled by the constructor. A user whose token request failed has
    // no entry, and the lookup in attempt() then inserts an empty string, so his requests go out
    // with a bare "Bearer " header.
    std::map<std::string, std::string> tokens;

    // Starts the server, then makes the accounts and fetches a token for each over REST. The
    // checks are EXPECTs because gtest's ASSERT macros return from the function and cannot be used
    // in a constructor; after a failure the object still exists, and the calls made through it
    // fail in turn.
    GroupServer() {
        LocalServerOptions options;
        // The sink drops the server's log lines, so a failing case's trace is not buried in them.
        options.logSink = [](const std::string&) {};
        server = std::make_unique<LocalServer>(options);
        std::string error;
        EXPECT_TRUE(server->start(&error)) << error;
        // Made after start(), since the port is read from the running server.
        http = std::make_unique<httplib::Client>("127.0.0.1", server->httpPort());
        // These six are the whole cast. A test that needs another user must have him added to this
        // list, as both the REST calls and the chat logins rely on an account with the password
        // "pw".
        for (const char* user : {"alice", "bob", "carol", "dave", "erin", "frank"}) {
            EXPECT_TRUE(server->createAccount(kGroupApp, user, "pw"));
            auto res = http->Post("/org/app/token",
                                  std::string(R"({"grant_type":"password","username":")") + user +
                                      R"(","password":"pw"})",
                                  "application/json");
            rapidjson::Document doc;
            // Without an HTTP answer there is no body to read, and doc stays null. The check and
            // the guarded read below both ask IsObject() first, so a null document is reported as
            // a failure instead of being indexed.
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
        // A rapidjson Document owns the memory of its values and cannot be copied, so an Answer
        // can be moved but not copied. References taken into doc are good for as long as the
        // Answer lives.
        rapidjson::Document doc;
    };
    // Sends the request and leaves the judgement of the status to the caller, unlike call(), which
    // expects 200. The path comes without "/org/app/" and without a leading slash. The body goes
    // out with POST and PUT; GET ignores it, and so does DELETE, which is what a method other than
    // the three named in the chain becomes.
    Answer attempt(const std::string& user, const std::string& method, const std::string& path,
                   const std::string& body = "{}") {
        httplib::Headers headers{{"Authorization", "Bearer " + tokens[user]}};
        const std::string target = "/org/app/" + path;
        httplib::Result res = method == "GET"    ? http->Get(target.c_str(), headers)
                              : method == "POST" ? http->Post(target.c_str(), headers, body, "application/json")
                              : method == "PUT"  ? http->Put(target.c_str(), headers, body, "application/json")
                                                 : http->Delete(target.c_str(), headers);
        Answer answer;
        // With no answer the defaults go back: status 0, an empty body and a null document, which
        // resultOf() reads as false.
        if (!res) return answer;
        answer.status = res->status;
        answer.body = res->body;
        // A body that is not JSON leaves the document null, so a caller can tell it by IsObject()
        // while the raw text is still there for the failure message.
        answer.doc.Parse(res->body.c_str());
        return answer;
    }

    // One group request as `user`; the parsed answer (null when it is not 200 JSON).
    rapidjson::Document call(const std::string& user, const std::string& method, const std::string& path,
                             const std::string& body = "{}") {
        // The strict form of attempt(), used for set-up steps and for operations whose refusal is
        // reported inside a 200 answer. A wrong status is recorded as a failure with the body's
        // text, but the test goes on, so a caller that needs the data checks the document before
        // it indexes it.
        Answer answer = attempt(user, method, path, body);
        EXPECT_EQ(answer.status, 200) << method << " " << path << ": "
                                      << (answer.status ? answer.body : std::string("no answer"));
        // The move is required because a Document cannot be copied.
        return answer.status == 200 ? std::move(answer.doc) : rapidjson::Document();
    }

    // Alice creates it and so becomes its owner. The flags are a raw JSON fragment without braces
    // or outer commas, and the members a complete JSON list: "chatrooms", "public":true and
    // ["bob"] give {"name":"club","public":true,"members":["bob"]}. The id comes back, or an empty
    // string when the creation failed, which the tests assert on. The name "club" is compared
    // again in the reads test.
    std::string create(const std::string& kind, const std::string& flags, const std::string& members) {
        const auto doc = call("alice", "POST", kind, R"({"name":"club",)" + flags + R"(,"members":)" + members + "}");
        return doc.IsObject() && doc.HasMember("data") ? doc["data"]["id"].GetString() : std::string();
    }

    // A group or room of alice's with the named members in it: where its invitations need an
    // answer, each accepts the one the creation sent him.
    std::string createJoined(const std::string& kind, const std::string& flags, const std::string& members) {
        const std::string id = create(kind, flags, members);
        rapidjson::Document names;
        // The list sent with the creation is parsed again here, so that the names invited and the
        // names accepting cannot drift apart.
        names.Parse(members.c_str());
        // A failed creation has no invitations to accept; the empty id goes back for the caller to
        // report.
        if (id.empty() || !names.IsArray()) return id;
        for (const auto& name : names.GetArray()) {
            const std::string user = name.GetString();
            // Asked afresh for each name. With kConfirmed an invitee is not in the group yet and
            // posts his acceptance with his own token; where the settings made him a member at
            // once he is found in this list and skipped, since he has no invitation to answer.
            const auto in = server->groups().members(kGroupApp, id);
            if (std::count(in.begin(), in.end(), user) > 0) continue;
            call(user, "POST", kind + "/" + id + "/invite_verify",
                 R"({"invitee":")" + user + R"(","verifyResult":true})");
        }
        return id;
    }
};

// The "result" of an answer: of its data object, or of the first element of its data array.
bool resultOf(const rapidjson::Document& doc) {
    // A refusal, a missing answer, a "result" that is absent and one that is not a boolean all
    // read as false. So a false from here does not tell why the step failed, and the tests that
    // care compare the status too. Members are looked for with HasMember() first because indexing
    // an absent one trips an assertion in rapidjson.
    if (!doc.IsObject() || !doc.HasMember("data")) return false;
    const rapidjson::Value& data = doc["data"];
    // An operation on a list of users answers with an array, and this reads its first element,
    // which is enough where the request named one user. Requests naming several are checked with
    // doneFor().
    const rapidjson::Value* item = data.IsArray() ? (data.Size() > 0 ? &data[0] : nullptr) : &data;
    return item && item->IsObject() && item->HasMember("result") && (*item)["result"].IsBool() &&
           (*item)["result"].GetBool();
}

// The chat type must agree with the kind of target, hence the flag. The item id is chosen by the
// caller: each test counts upwards from a start of its own, so no two texts of a test share an id.
pb::Meta groupText(uint64_t id, const std::string& to, bool room, const std::string& text) {
    return textItem(kGroupApp, id, to, room ? pb::MessageBody::CHATROOM : pb::MessageBody::GROUPCHAT, text);
}

// Opens a connection of its own to the chat port and logs in. The uuid is what makes it a separate
// device: two uuids of one user count as two in waitForDevices(), which callers use before they
// rely on deliveries. The client is returned even when the login failed, as a function with a
// return value cannot use ASSERT. Callers declare it after their GroupServer, so it is closed
// before the server goes.
std::unique_ptr<RawChatClient> device(GroupServer& s, const std::string& user, const std::string& uuid) {
    auto client = std::make_unique<RawChatClient>(s.server->chatPort());
    LoginRequest r;
    r.user = user;
    r.password = "pw";
    r.deviceUuid = uuid;
    const pb::Provision answer = client->login(r);
    // An absent status would read as a default value of its field, so its presence is checked
    // before the code.
    EXPECT_TRUE(answer.has_status() && answer.status().error_code() == pb::Status::OK) << user << " " << uuid;
    return client;
}

// The texts of the CHAT items a device reads from the user's queue to its end (a device reads
// each item once).
std::vector<std::string> textsRead(RawChatClient& client, const std::string& user) {
    // Pages through the queue: the first request names the queue alone, and each later one adds
    // the key the previous answer gave. Reading uses the items up for this device, so a second
    // call returns what has come since the first.
    std::vector<std::string> texts;
    uint64_t key = 0;
    // The limit of 100 pages ends the loop if the answers keep offering a further key.
    for (int page = 0; page < 100; ++page) {
        pb::CommSyncUL upload;
        *upload.mutable_queue() = jid(kGroupApp, user, "lumatrine.example");
        // Zero stands for "no key yet", so the first request leaves the field unset.
        if (key != 0) upload.set_key(key);
        EXPECT_TRUE(client.sendCommand(pb::REdud::SYNC, upload.SerializeAsString()));
        const std::optional<RawFrame> frame = client.readCommand(pb::REdud::SYNC);
        EXPECT_TRUE(frame);
        // The EXPECT above records the failure without stopping, so the loop has to end before the
        // empty optional is read.
        if (!frame) break;
        const auto download = frame->as<pb::CommSyncDL>();
        for (const pb::Meta& meta : download.metas()) {
            pb::MessageBody body;
            // Group notices and other kinds of item are passed over in the result, but they have
            // been read from the queue all the same. That is why this function also serves to
            // clear a queue before a count.
            if (meta.ns() == pb::Meta::CHAT && body.ParseFromString(meta.payload()) && body.contents_size() > 0) {
                texts.push_back(body.contents(0).text());
            }
        }
        // Either sign ends the reading. Going on with a key of 0 would leave the field unset in
        // the next request and ask for the start of the queue again.
        if (download.is_last() || download.next_key() == 0) break;
        key = download.next_key();
    }
    return texts;
}

// The copies of `text` in the user's queue as one device reads it to its end.
int copiesRead(RawChatClient& client, const std::string& user, const std::string& text) {
    // Because it reads to the end, the count covers what arrived since the device last read.
    // Called with an empty text and its result dropped, it serves the tests as a way to empty the
    // queue of set-up notices.
    const std::vector<std::string> texts = textsRead(client, user);
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

// The items waiting in the user's queue for the device, as the device is told.
uint64_t unreadCount(RawChatClient& client, const std::string& user) {
    // Asks for the counts without reading the items, so it has to come before textsRead() or
    // copiesRead() when a test wants to see what is waiting. Notices count as well as texts, which
    // makes it the stricter check that nothing at all arrived.
    EXPECT_TRUE(client.sendCommand(pb::REdud::UNREAD, ""));
    const std::optional<RawFrame> frame = client.readCommand(pb::REdud::UNREAD);
    EXPECT_TRUE(frame);
    uint64_t n = 0;
    if (frame) {
        const auto counts = frame->as<pb::CommUnreadDL>();
        for (const auto& queue : counts.unread()) {
            // The answer may list several queues; those under the user's own name are added up,
            // and a queue that is not listed counts as 0.
            if (queue.queue().name() == user) n += queue.n();
        }
    }
    return n;
}

// One way back into a group or room by a user who is in it already.
struct Rejoin {
    // Shown by SCOPED_TRACE with each failure, as the cases share one test body.
    const char* name;
    // Picks the REST collection and the chat type of the text sent later, so it must match what
    // prepare creates.
    bool room;
    // Creates the group or room, puts `target` in with his role, and makes everything up to the
    // last step of the way back in; returns the id.
    std::function<std::string(GroupServer&)> prepare;
    // The last step; its answer.
    std::function<rapidjson::Document(GroupServer&, const std::string& id)> rejoin;
    // The repeated join of a chat room is expected to answer false; the accepted invitations, the
    // approval and the direct adding answer true although the user was in already.
    bool answered;               // the last step's "result"
    std::string target;          // who comes back
    std::string role;            // his role before and after
    std::string sender;          // a member who sends a text to the group afterwards
    // Three in each case: alice and two others. A user entered a second time under another role
    // would make it 4.
    int count;                   // the group's members, owner included
};

// Invitations wait for an answer and plain members may not invite, so the cases that use this let
// alice or an admin do the inviting.
const char* const kConfirmed = R"("public":false,"invite_need_confirm":true,"allowinvites":false)";
// A request to join waits for approval, while an invitation adds the user at once. The two
// settings together let a case leave a request pending and still put the same user in by another
// way.
const char* const kOpenAdd = R"("public":true,"membersonly":true,"invite_need_confirm":false)";

// Alice must own the group, and the callers have put the user in beforehand. The id is handed back
// so that a prepare step can end with this call.
std::string promote(GroupServer& s, const std::string& kind, const std::string& id, const std::string& user) {
    EXPECT_TRUE(s.call("alice", "POST", kind + "/" + id + "/admin", R"({"newadmin":")" + user + R"("})").IsObject());
    return id;
}

// Sent with the invitee's own token, and the body names him again. For groups alone; accepts()
// below takes the kind as an argument.
rapidjson::Document acceptInvitation(GroupServer& s, const std::string& id, const std::string& user) {
    return s.call(user, "POST", "chatgroups/" + id + "/invite_verify",
                  R"({"invitee":")" + user + R"(","verifyResult":true})");
}

// Built on the first call and kept for the rest of the run. The steps hold no state of their own:
// they work on the server passed to them, so a case can run against a fresh one.
const std::vector<Rejoin>& rejoins() {
    static const std::vector<Rejoin> cases = {
        {"an admin invited again (invitations to be confirmed) accepts", false,
         [](GroupServer& s) {
             // The order matters: bob accepts the creation's invitation inside createJoined(),
             // becomes an admin, and is invited again after that. The last step then finds an
             // invitation pending for someone who holds a higher role than an acceptance would
             // normally give.
             const std::string id =
                 promote(s, "chatgroups", s.createJoined("chatgroups", kConfirmed, R"(["bob","dave"])"), "bob");
             s.call("alice", "POST", "chatgroups/" + id + "/invite", R"({"usernames":["bob"]})");
             return id;
         },
         [](GroupServer& s, const std::string& id) { return acceptInvitation(s, id, "bob"); }, true, "bob", "admin",
         "dave", 3},
        {"the owner, invited by an admin, accepts", false,
         [](GroupServer& s) {
             // Bob has to be an admin first, because kConfirmed keeps plain members from inviting
             // and the owner needs someone else to invite him.
             const std::string id =
                 promote(s, "chatgroups", s.createJoined("chatgroups", kConfirmed, R"(["bob","dave"])"), "bob");
             s.call("bob", "POST", "chatgroups/" + id + "/invite", R"({"usernames":["alice"]})");
             return id;
         },
         [](GroupServer& s, const std::string& id) { return acceptInvitation(s, id, "alice"); }, true, "alice",
         "owner", "dave", 3},
        {"a member invited again accepts", false,
         [](GroupServer& s) {
             // The roles are turned round from the first case: bob, the admin, does the inviting
             // and the plain member dave comes back. The count stays at alice, bob and dave.
             const std::string id =
                 promote(s, "chatgroups", s.createJoined("chatgroups", kConfirmed, R"(["bob","dave"])"), "bob");
             s.call("bob", "POST", "chatgroups/" + id + "/invite", R"({"usernames":["dave"]})");
             return id;
         },
         [](GroupServer& s, const std::string& id) { return acceptInvitation(s, id, "dave"); }, true, "dave",
         "member", "bob", 3},
        {"an admin whose request to join, made before he was added, is approved", false,
         [](GroupServer& s) {
             // Carol is left out of the creation so that the request to join is made from outside.
             // The invitation then adds carol at once, as kOpenAdd asks for no confirmation, and
             // the request stays behind unanswered until the last step approves it.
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
             // With kOpenAdd an invitation needs no acceptance, so the invitation itself is the
             // last step.
             return promote(s, "chatgroups", s.create("chatgroups", kOpenAdd, R"(["bob","dave"])"), "bob");
         },
         [](GroupServer& s, const std::string& id) {
             return s.call("alice", "POST", "chatgroups/" + id + "/invite", R"({"usernames":["bob"]})");
         },
         true, "bob", "admin", "dave", 3},
        {"a chat room's admin joins again", true,
         [](GroupServer& s) {
             // Occupants named at a room's creation are in at once, so plain create() is enough
             // and the promotion can follow directly.
             return promote(s, "chatrooms", s.create("chatrooms", R"("public":true)", R"(["bob","dave"])"), "bob");
         },
         [](GroupServer& s, const std::string& id) { return s.call("bob", "POST", "chatrooms/" + id + "/apply"); },
         false, "bob", "admin", "dave", 3},
    };
    return cases;
}

TEST(LocalServerGroupMembership, AUserAlreadyInAGroupWhoComesBackHoldsOneRoleAndGetsEachTextOnce) {
    // Kept outside the loop and raised before use, so the first text has the id 0x6001 and the
    // numbers go on from case to case.
    uint64_t nextItem = 0x6000;
    for (const Rejoin& c : rejoins()) {
        SCOPED_TRACE(c.name);
        // A server of its own for each case keeps the roles, invitations and queues of one from
        // reaching the next.
        GroupServer s;
        const std::string kind = c.room ? "chatrooms" : "chatgroups";
        const std::string id = c.prepare(s);
        ASSERT_FALSE(id.empty());
        // Drops the notices of the set-up, so that the check for an empty list after the last step
        // sees what that step alone sent out.
        s.server->groups().clearNotices();

        EXPECT_EQ(resultOf(c.rejoin(s, id)), c.answered) << "the answer to the way back in";
        // Nothing changed, so nothing is announced: an acceptance would make the members' clients
        // list him as a plain member.
        EXPECT_TRUE(s.server->groups().notices().empty()) << s.server->groups().notices().size() << " notices";

        // Listed once, in his role, and counted once.
        const auto details = s.call(c.target, "GET", kind + "/" + id);
        // The shape is asserted before anything is indexed, as rapidjson stops the program on an
        // absent member or a wrong type instead of returning an error.
        ASSERT_TRUE(details.IsObject() && details["data"].IsArray() && details["data"].Size() == 1);
        const rapidjson::Value& group = details["data"][0];
        EXPECT_EQ(group["affiliations_count"].GetInt(), c.count);
        EXPECT_EQ(std::string(group["permission"].GetString()), c.role);
        // The roles are a list of objects with the role as the key and the user as the value, such
        // as {"admin":"bob"}. Counting by value across all keys finds a user listed twice under
        // different roles: {"admin":"bob"} together with {"member":"bob"} would give 2.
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
        // The roles endpoint builds a list of its own with a "username" field, so a double entry
        // could show here even if the details were right.
        const auto roles = s.call(c.target, "GET", kind + "/" + id + "/roles");
        int inRoles = 0;
        for (const auto& entry : roles["data"].GetArray()) inRoles += c.target == entry["username"].GetString();
        EXPECT_EQ(inRoles, 1);
        const auto plain = s.server->groups().members(kGroupApp, id);
        // The service's member list is expected to hold plain members alone, so an admin or the
        // owner must be missing from it, and a plain member must appear once.
        EXPECT_EQ(std::count(plain.begin(), plain.end(), c.target), c.role == "member" ? 1 : 0);

        // A text of the group reaches each of his devices once.
        auto phone = device(s, c.target, "uuid-phone");
        // Two devices are needed because a text could be right on one and doubled on the other,
        // for instance if it were sent once for each role and once for each device.
        auto laptop = device(s, c.target, "uuid-laptop");
        ASSERT_TRUE(s.server->waitForDevices(kGroupApp, c.target, 2, 5000));
        // The notices of the set-up are read first.
        for (RawChatClient* d : {phone.get(), laptop.get()}) {
            // The texts are not looked at; the read clears the queue for this device. The count of
            // 0 asserted next is what lets the later count of 1 stand for the new text.
            copiesRead(*d, c.target, std::string());
            ASSERT_EQ(unreadCount(*d, c.target), 0u);
        }
        auto sender = device(s, c.sender, "uuid-sender");
        const std::string text = std::string("hello from ") + c.sender;
        pb::CommSyncUL upload;
        *upload.mutable_meta() = groupText(++nextItem, id, c.room, text);
        // The sender waits for the answer to its upload before the queues are looked at; a count
        // taken earlier could come ahead of the text.
        ASSERT_TRUE(sender->sendCommand(pb::REdud::SYNC, upload.SerializeAsString()));
        const std::optional<RawFrame> answer = sender->readCommand(pb::REdud::SYNC);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->as<pb::CommSyncDL>().status().error_code(), pb::Status::OK);
        for (RawChatClient* d : {phone.get(), laptop.get()}) {
            // Counted before it is read, since copiesRead() uses the item up. The two checks
            // differ: the count would also show a stray notice, while the read compares the text
            // itself.
            EXPECT_EQ(unreadCount(*d, c.target), 1u) << (d == phone.get() ? "phone" : "laptop");
            EXPECT_EQ(copiesRead(*d, c.target, text), 1) << (d == phone.get() ? "phone" : "laptop");
        }
        // The queue belongs to the user and not to the device, so two devices still mean one item;
        // a copy per device would make this 2.
        EXPECT_EQ(s.server->queuedItems(kGroupApp, c.target), 1u) << "his queue holds it once";
    }
}

// --- bans and mutes ---

// Sends one text as `client` and returns the status of its answer (-1 when none came).
int sendText(RawChatClient& client, const pb::Meta& item) {
    // An upload with an item in it sends; the same message with a queue in it reads, as
    // textsRead() does. The status comes back as an int so that -1 can stand for "no answer"
    // beside the status codes.
    pb::CommSyncUL upload;
    *upload.mutable_meta() = item;
    if (!client.sendCommand(pb::REdud::SYNC, upload.SerializeAsString())) return -1;
    const std::optional<RawFrame> answer = client.readCommand(pb::REdud::SYNC);
    return answer ? static_cast<int>(answer->as<pb::CommSyncDL>().status().error_code()) : -1;
}

// Without "membersonly" a request to join takes effect at once, so it works as a direct way in.
const char* const kOpenJoin = R"("public":true,"membersonly":false)";
// Both ways in have a second step: a request waits for approval and an invitation for its
// acceptance. One user can therefore have both pending at the same time, which the two cases with
// an unban depend on.
const char* const kApproval = R"("public":true,"membersonly":true,"invite_need_confirm":true)";

// Alice does the banning, so she must own the group. A failed ASSERT in a helper returns from the
// helper and not from the test, so the caller's remaining steps still run after a failure.
void ban(GroupServer& s, const std::string& kind, const std::string& id, const std::string& user) {
    const auto answer = s.call("alice", "POST", kind + "/" + id + "/blocks/users", R"({"usernames":[")" + user + R"("]})");
    ASSERT_TRUE(resultOf(answer)) << "the ban of " << user;
}

// The user to be let in again is named in the path, whereas the ban names him in a list in the
// body.
void unban(GroupServer& s, const std::string& kind, const std::string& id, const std::string& user) {
    ASSERT_TRUE(resultOf(s.call("alice", "DELETE", kind + "/" + id + "/blocks/users/" + user))) << "the unban of " << user;
}

// Goes through attempt() because a 403 is among the expected answers; call() would count it as a
// failure.
GroupServer::Answer accepts(GroupServer& s, const std::string& kind, const std::string& id) {
    return s.attempt("bob", "POST", kind + "/" + id + "/invite_verify", R"({"invitee":"bob","verifyResult":true})");
}

// The approval comes from alice, so what is tested is the state of bob's request and ban, not the
// right to approve.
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
    // Three cases expect 200: the two in which the ban was lifted again, and the direct adding,
    // where the refusal is reported for the user named and not for the whole request.
    int status;            // of the last step's answer: 403, or 200 with "result": false
    // True unless a case says otherwise; the two cases that lift the ban before the last step set
    // it to false.
    bool banned = true;    // whether bob is on the ban list at the end
};

// Each case ends its preparation just before the step that would let bob in. Carol and dave are
// members in all of them because the test needs one to send and one to show that the text was
// delivered.
const std::vector<WayIn>& waysIn() {
    static const std::vector<WayIn> cases = {
        {"invited (invitations to be confirmed), banned, accepts", false,
         [](GroupServer& s) {
             // Bob is invited while nothing stands against him, and the ban comes after. The
             // invitation was therefore a good one when it was made, and the refusal has to come
             // from the ban.
             const std::string id = s.createJoined("chatgroups", kConfirmed, R"(["carol","dave"])");
             s.call("alice", "POST", "chatgroups/" + id + "/invite", R"({"usernames":["bob"]})");
             ban(s, "chatgroups", id, "bob");
             return id;
         },
         [](GroupServer& s, const std::string& id) { return accepts(s, "chatgroups", id); }, 403},
        {"a member invited again, banned, accepts", false,
         [](GroupServer& s) {
             // Bob is in the group and also holds a fresh invitation when he is banned, so the ban
             // has to take him out and the invitation must not bring him back.
             const std::string id = s.createJoined("chatgroups", kConfirmed, R"(["bob","carol","dave"])");
             s.call("alice", "POST", "chatgroups/" + id + "/invite", R"({"usernames":["bob"]})");
             ban(s, "chatgroups", id, "bob");
             return id;
         },
         [](GroupServer& s, const std::string& id) { return accepts(s, "chatgroups", id); }, 403},
        {"applied to a public group whose joins need approval, banned, approved", false,
         [](GroupServer& s) {
             // The request is pending when the ban falls. Alice's later approval is refused
             // although she owns the group: the ban stands until it is lifted, and approving a
             // request does not lift it.
             const std::string id = s.create("chatgroups", kOpenAdd, R"(["carol","dave"])");
             s.call("bob", "POST", "chatgroups/" + id + "/apply", R"({"message":"let me in"})");
             ban(s, "chatgroups", id, "bob");
             return id;
         },
         [](GroupServer& s, const std::string& id) { return approved(s, id); }, 403},
        {"invited and applied, banned, unbanned: the invitation ended with the ban", false,
         [](GroupServer& s) {
             // Bob has a request and an invitation open when he is banned. Lifting the ban removes
             // the reason for a 403, so the 200 with a false result shows that there is no
             // invitation left to accept.
             const std::string id = s.createJoined("chatgroups", kApproval, R"(["carol","dave"])");
             s.call("bob", "POST", "chatgroups/" + id + "/apply", R"({"message":"let me in"})");
             s.call("alice", "POST", "chatgroups/" + id + "/invite", R"({"usernames":["bob"]})");
             ban(s, "chatgroups", id, "bob");
             unban(s, "chatgroups", id, "bob");
             return id;
         },
         [](GroupServer& s, const std::string& id) { return accepts(s, "chatgroups", id); }, 200, false},
        {"invited and applied, banned, unbanned: the request ended with the ban", false,
         [](GroupServer& s) {
             // The same steps as in the case before, with the last one now answering the request.
             // Each of the two pending entries needs its own check, because one could be dropped
             // by the ban and the other kept.
             const std::string id = s.createJoined("chatgroups", kApproval, R"(["carol","dave"])");
             s.call("bob", "POST", "chatgroups/" + id + "/apply", R"({"message":"let me in"})");
             s.call("alice", "POST", "chatgroups/" + id + "/invite", R"({"usernames":["bob"]})");
             ban(s, "chatgroups", id, "bob");
             unban(s, "chatgroups", id, "bob");
             return id;
         },
         [](GroupServer& s, const std::string& id) { return approved(s, id); }, 200, false},
        {"banned, invited (invitations to be confirmed), accepts", false,
         [](GroupServer& s) {
             const std::string id = s.createJoined("chatgroups", kConfirmed, R"(["carol","dave"])");
             ban(s, "chatgroups", id, "bob");
             // Inviting a banned user is answered with 200 and a false result, so call() is right
             // for it. No invitation comes of it, and bob's acceptance then meets the ban itself
             // and gets 403.
             const auto invited = s.call("alice", "POST", "chatgroups/" + id + "/invite", R"({"usernames":["bob"]})");
             EXPECT_FALSE(resultOf(invited)) << "the invitation of a banned user";
             return id;
         },
         [](GroupServer& s, const std::string& id) { return accepts(s, "chatgroups", id); }, 403},
        {"banned, added directly (no confirmation)", false,
         [](GroupServer& s) {
             // Direct adding is an invitation by alice under kOpenAdd, so the last step is hers
             // and not bob's. Its refusal shows in the result for bob, with the status still 200.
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
             // Bob is a member from the creation and loses that with the ban. The group lets
             // others in on request, so the 403 can only be about him.
             const std::string id = s.create("chatgroups", kOpenJoin, R"(["bob","carol","dave"])");
             ban(s, "chatgroups", id, "bob");
             return id;
         },
         [](GroupServer& s, const std::string& id) { return s.attempt("bob", "POST", "chatgroups/" + id + "/apply"); },
         403},
        {"banned, asks to join a public group whose joins need approval", false,
         [](GroupServer& s) {
             // Bob was not in this group before the ban, so the ban covers an outsider, and
             // already the request to join is refused instead of being left to wait for an
             // approval.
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
             // Plain create() is enough for a room even with these flags: occupants named at the
             // creation are in at once, and the confirmation applies to bob's later invitation.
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
        // Dave's device is the control: what the group sends must show up there for bob's empty
        // queue to mean anything.
        auto dave = device(s, "dave", "uuid-dave");
        ASSERT_TRUE(s.server->waitForDevices(kGroupApp, "bob", 1, 5000));
        ASSERT_TRUE(s.server->waitForDevices(kGroupApp, "dave", 1, 5000));
        // Clears the notices of bob's set-up, his ban included, so that the count at the end
        // starts from 0.
        copiesRead(*bob, "bob", std::string());
        ASSERT_EQ(unreadCount(*bob, "bob"), 0u);
        copiesRead(*dave, "dave", std::string());

        const GroupServer::Answer entered = c.enter(s, id);
        EXPECT_EQ(entered.status, c.status) << "the answer to the way in: " << entered.body;
        // A refusal by status says enough; with 200 the answer still has to say that nothing was
        // done.
        if (entered.status == 200) {
            EXPECT_FALSE(resultOf(entered.doc)) << "the answer to the way in";
        }

        // Not in the group, in any role; on its ban list while banned.
        auto& groups = s.server->groups();
        // Members and admins are separate lists in the service, so both are asked: absence from
        // one alone would not show that bob is out.
        const auto members = groups.members(kGroupApp, id);
        const auto admins = groups.admins(kGroupApp, id);
        const auto bans = groups.bans(kGroupApp, id);
        EXPECT_EQ(std::count(members.begin(), members.end(), "bob"), 0);
        EXPECT_EQ(std::count(admins.begin(), admins.end(), "bob"), 0);
        EXPECT_EQ(std::count(bans.begin(), bans.end(), "bob"), c.banned ? 1 : 0);
        // Someone outside may still read the details, a private group's too, and "permission" then
        // gives his own standing as "none".
        const auto details = s.call("bob", "GET", kind + "/" + id);
        ASSERT_TRUE(details.IsObject() && details["data"].IsArray() && details["data"].Size() == 1);
        EXPECT_EQ(std::string(details["data"][0]["permission"].GetString()), "none");

        // Something of the group for its members, then a text: they reach dave, and nothing
        // reaches bob.
        ASSERT_TRUE(resultOf(s.call("alice", "POST", kind + "/" + id + "/announcement", R"({"announcement":"news"})")));
        // Carol sends, being a member in each case, which leaves dave's device as a plain
        // receiver.
        auto carol = device(s, "carol", "uuid-carol");
        const std::string text = "after the ban";
        ASSERT_EQ(sendText(*carol, groupText(++nextItem, id, c.room, text)), pb::Status::OK);
        // Without this check the two that follow would also pass if the text had reached nobody.
        EXPECT_EQ(copiesRead(*dave, "dave", text), 1) << "the marker: the text went to the members";
        // The announcement was made before the text, so a count of 0 rules out its notice as well
        // as the text. It has to be taken before the read that follows.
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
        // The duration is in milliseconds, one minute, and the clock is moved on by the same 60000
        // further down.
        const auto muted =
            s.call("alice", "POST", kind + "/" + id + "/mute", R"({"usernames":["carol"],"mute_duration":60000})");
        ASSERT_TRUE(resultOf(muted));
        auto bob = device(s, "bob", "uuid-bob");
        auto carol = device(s, "carol", "uuid-carol");
        auto dave = device(s, "dave", "uuid-dave");
        for (const char* user : {"bob", "carol", "dave"}) ASSERT_TRUE(s.server->waitForDevices(kGroupApp, user, 1, 5000));
        // Bob's queue is emptied because a count is taken of it, and notices would add to that.
        // Dave's is left as it is, since textsRead() passes over whatever is not a text.
        copiesRead(*bob, "bob", std::string());
        ASSERT_EQ(unreadCount(*bob, "bob"), 0u);

        EXPECT_EQ(sendText(*carol, groupText(++nextItem, id, room, "muted")), pb::Status::USER_MUTED);
        ASSERT_EQ(sendText(*dave, groupText(++nextItem, id, room, "not muted")), pb::Status::OK);
        // Dave's text came after carol's and reached bob: carol's did not, nor did it reach dave.
        EXPECT_EQ(unreadCount(*bob, "bob"), 1u);
        EXPECT_EQ(textsRead(*bob, "bob"), std::vector<std::string>({"not muted"}));
        // Empty for two reasons: carol's text was refused, and dave's own text is not handed back
        // to the device that sent it.
        EXPECT_EQ(textsRead(*dave, "dave"), std::vector<std::string>());

        // A minute later by the server's clock the mute has ended.
        s.server->groups().advanceClock(60000);
        // The service's clock was moved instead of waiting a minute, so the end of the mute is
        // reached without the test slowing down.
        EXPECT_EQ(sendText(*carol, groupText(++nextItem, id, room, "heard again")), pb::Status::OK);
        EXPECT_EQ(textsRead(*bob, "bob"), std::vector<std::string>({"heard again"}));
        EXPECT_EQ(textsRead(*dave, "dave"), std::vector<std::string>({"heard again"}));
    }
}

// --- who reads, invites and acts on whom ---

// The MUC items a device reads from the user's queue to its end: operation, actor and targets.
struct MucItem {
    int operation;
    std::string actor;
    std::vector<std::string> targets;
    // Needed to compare whole vectors in EXPECT_EQ. The targets are compared in order, so an
    // expected item must name them in the order in which they were sent.
    bool operator==(const MucItem& o) const {
        return operation == o.operation && actor == o.actor && targets == o.targets;
    }
};

// Lets gtest print an item in a failure message instead of its raw bytes. A removal of bob by
// alice shows as its operation number followed by "by alice on bob"; an item without targets ends
// after "on".
std::ostream& operator<<(std::ostream& out, const MucItem& item) {
    out << "{" << item.operation << " by " << item.actor << " on";
    for (const auto& t : item.targets) out << " " << t;
    return out << "}";
}

// Pages like textsRead(), but keeps the group notices and passes over the texts. Both use up the
// same queue, so a notice passed over by one is no longer there for the other on that device.
std::vector<MucItem> mucRead(RawChatClient& client, const std::string& user) {
    std::vector<MucItem> items;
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
            pb::MUCBody body;
            // A payload that does not parse is passed over as if it were of another kind, so it
            // shows up as a missing item in the comparison.
            if (meta.ns() != pb::Meta::MUC || !body.ParseFromString(meta.payload())) continue;
            MucItem item{body.operation(), body.from().name(), {}};
            for (const auto& to : body.to()) item.targets.push_back(to.name());
            items.push_back(item);
        }
        if (download.is_last() || download.next_key() == 0) break;
        key = download.next_key();
    }
    return items;
}

// The operations of the MUC items sent to `user` so far.
std::vector<int> noticesTo(GroupServer& s, const std::string& user) {
    // Read from the service's own record and not from a device, so the user need not be logged in.
    // The record goes back to the last clearNotices(), or to the server's start if there was none.
    std::vector<int> out;
    for (const auto& n : s.server->groups().notices()) {
        pb::MUCBody body;
        if (n.recipient == user && body.ParseFromString(n.body)) out.push_back(body.operation());
    }
    return out;
}

// True for any role. The owner, the admins and the plain members are kept apart by the service, so
// all three are asked. The names are compared letter by letter, so the user has to be passed as
// his login spells it.
bool inGroup(GroupServer& s, const std::string& id, const std::string& user) {
    auto& groups = s.server->groups();
    const auto members = groups.members(kGroupApp, id);
    const auto admins = groups.admins(kGroupApp, id);
    return groups.owner(kGroupApp, id) == user || std::count(members.begin(), members.end(), user) > 0 ||
           std::count(admins.begin(), admins.end(), user) > 0;
}

// Plain members may invite, and the invitee still has to accept. An invited user therefore stays
// outside until he does, which is what privateGroup() needs for dave.
const char* const kPrivateMembersInvite = R"("public":false,"allowinvites":true,"invite_need_confirm":true)";

// A private group whose members may invite: alice owns it, bob is its admin, carol a member, dave
// holds an invitation he has not answered, carol is muted, frank banned, a file shared and an
// announcement made. Erin has nothing to do with it.
std::string privateGroup(GroupServer& s, const std::string& flags) {
    // Bob and carol accept inside createJoined(); dave is invited afterwards and does not answer.
    // The flags must ask for confirmation, or dave would become a member and the reads test would
    // stop at its check of that.
    const std::string id = s.createJoined("chatgroups", flags, R"(["bob","carol"])");
    promote(s, "chatgroups", id, "bob");
    s.call("alice", "POST", "chatgroups/" + id + "/invite", R"({"usernames":["dave"]})");
    s.call("alice", "POST", "chatgroups/" + id + "/mute", R"({"usernames":["carol"],"mute_duration":60000})");
    s.call("alice", "POST", "chatgroups/" + id + "/blocks/users", R"({"usernames":["frank"]})");
    s.call("alice", "POST", "chatgroups/" + id + "/announcement", R"({"announcement":"for members"})");
    // The upload is multipart, which attempt() cannot send, so it goes straight through the HTTP
    // client with alice's token. The words "minutes" and "for members" are searched for in the
    // answers given to outsiders, so a change to either must be made there too.
    httplib::MultipartFormDataItems parts{{"file", "minutes", "minutes.txt", "text/plain"}};
    httplib::Headers headers{{"Authorization", "Bearer " + s.tokens["alice"]}, {"restrict-access", "true"}};
    const auto uploaded = s.http->Post(("/org/app/chatgroups/" + id + "/share_files").c_str(), headers, parts);
    EXPECT_TRUE(uploaded && uploaded->status == 200);
    return id;
}

// What one outside a private group (its invitee included) reads of it: the details without its
// admins and members, nothing of its members, presence, bans, mutes, announcement or files. Its
// members read everything.
TEST(LocalServerGroupReads, APrivateGroupsInsidesAreReadByItsMembersOnly) {
    GroupServer s;
    const std::string id = privateGroup(s, kPrivateMembersInvite);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(inGroup(s, id, "carol"));
    ASSERT_FALSE(inGroup(s, id, "dave"));
    // Each entry is added to the group's path. The empty one is the details, which outsiders may
    // read in part; the other six are open to members alone.
    const std::vector<std::string> reads = {"", "/users", "/roles", "/blocks/users", "/mute", "/announcement",
                                            "/share_files"};
    // The outsiders differ in how they stand to the group: dave holds an unanswered invitation,
    // erin has no tie to it and frank is banned.
    const struct {
        const char* caller;
        bool member;
    } callers[] = {{"alice", true}, {"bob", true}, {"carol", true}, {"dave", false}, {"erin", false}, {"frank", false}};
    for (const auto& c : callers) {
        for (const std::string& read : reads) {
            SCOPED_TRACE(std::string(c.caller) + " reads chatgroups/<id>" + read);
            const GroupServer::Answer answer = s.attempt(c.caller, "GET", "chatgroups/" + id + read);
            if (read.empty()) {
                // The details are public: the owner and the count, and the members' names only to them.
                ASSERT_EQ(answer.status, 200) << answer.body;
                // The reference points into the answer's document, which lives until the end of
                // this pass of the loop.
                const rapidjson::Value& group = answer.doc["data"][0];
                EXPECT_EQ(std::string(group["owner"].GetString()), "alice");
                EXPECT_EQ(std::string(group["name"].GetString()), "club");
                // Alice, bob and carol. Dave's pending invitation and frank's ban add nothing to
                // the count, and an outsider is given the same number.
                EXPECT_EQ(group["affiliations_count"].GetInt(), 3);
                // A member gets an entry each for alice, bob and carol; an outsider gets the
                // owner's alone.
                EXPECT_EQ(group["roles"].Size(), c.member ? 3u : 1u) << answer.body;
                // The quotes are part of the search, so a name is found as a complete JSON string
                // and not as a piece of another word.
                for (const char* inside : {"\"bob\"", "\"carol\""}) {
                    EXPECT_EQ(answer.body.find(inside) != std::string::npos, c.member)
                        << inside << " in " << answer.body;
                }
                continue;
            }
            EXPECT_EQ(answer.status, c.member ? 200 : 403) << answer.body;
            if (!c.member) {
                // The set-up left one of these words behind each of the closed reads, for example
                // frank in the bans and carol in the mutes. They must be missing from the
                // refusal's text as well, which would otherwise give away what the status denies.
                for (const char* inside : {"carol", "frank", "for members", "minutes"}) {
                    EXPECT_EQ(answer.body.find(inside), std::string::npos) << inside << " in " << answer.body;
                }
            }
        }
    }
    // A public group's details and members stay readable by anyone.
    const std::string open = s.createJoined("chatgroups", kOpenJoin, R"(["bob","carol"])");
    // The same outsider, erin, gets the names here, so the refusals above come from the group
    // being private and not from who is asking.
    for (const char* read : {"", "/users"}) {
        const GroupServer::Answer answer = s.attempt("erin", "GET", "chatgroups/" + open + read);
        EXPECT_EQ(answer.status, 200) << read << ": " << answer.body;
        EXPECT_NE(answer.body.find("\"carol\""), std::string::npos) << read << ": " << answer.body;
    }
}

// Who may invite whom into a private group, by its settings: members where it lets them, managers
// always, nobody outside it (himself included, and whether or not invitations need an answer).
TEST(LocalServerGroupInvitations, OnlyMembersInviteAndOnlyWhereTheGroupLetsThem) {
    // Members may invite, and the invitee is in at once, so here an invitation let through by
    // mistake would make an outsider a member directly.
    const char* const membersInviteDirect = R"("public":false,"allowinvites":true,"invite_need_confirm":false)";
    // Plain members may not invite, although an admin still may; the cases with carol and bob show
    // the two sides of that.
    const char* const ownerInvites = R"("public":false,"allowinvites":false,"invite_need_confirm":true)";
    const struct {
        const char* name;
        const char* flags;
        const char* inviter;
        const char* invitee;
        int status;
        // Compared as text below. "invited" and "out" both mean not being in the group, and the
        // attempt to accept at the end tells them apart.
        const char* outcome;  // the invitee afterwards: "member", "invited" or "out"
    } cases[] = {
        {"an outsider invites himself (invitations need an answer)", kPrivateMembersInvite, "erin", "erin", 403, "out"},
        {"an outsider invites himself (members added at once)", membersInviteDirect, "erin", "erin", 403, "out"},
        {"an outsider invites another outsider", membersInviteDirect, "erin", "frank", 403, "out"},
        {"an invitee who has not answered invites another", kPrivateMembersInvite, "dave", "erin", 403, "out"},
        {"a member invites (invitations need an answer)", kPrivateMembersInvite, "carol", "erin", 200, "invited"},
        {"a member invites (members added at once)", membersInviteDirect, "carol", "erin", 200, "member"},
        {"a member of a group where only the owner invites", ownerInvites, "carol", "erin", 403, "out"},
        {"an admin of a group where only the owner invites", ownerInvites, "bob", "erin", 200, "invited"},
        {"an outsider of a group where only the owner invites", ownerInvites, "erin", "erin", 403, "out"},
    };
    uint64_t nextItem = 0x8000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GroupServer s;
        const std::string id = s.createJoined("chatgroups", c.flags, R"(["bob","carol"])");
        ASSERT_FALSE(id.empty());
        promote(s, "chatgroups", id, "bob");
        // Taken from the text of the flags, so it depends on their exact spelling, without a space
        // after the colon.
        const bool confirm = std::string(c.flags).find(R"("invite_need_confirm":true)") != std::string::npos;
        // Left out where invitations add at once, since dave would then be a member and no longer
        // the invitee who has not answered.
        if (confirm) s.call("alice", "POST", "chatgroups/" + id + "/invite", R"({"usernames":["dave"]})");

        const GroupServer::Answer invited =
            s.attempt(c.inviter, "POST", "chatgroups/" + id + "/invite", std::string(R"({"usernames":[")") +
                                                                             c.invitee + R"("]})");
        EXPECT_EQ(invited.status, c.status) << invited.body;
        const std::string outcome = c.outcome;
        EXPECT_EQ(inGroup(s, id, c.invitee), outcome == "member");
        // An outsider gets none of the group's texts, nor its files.
        auto invitee = device(s, c.invitee, "uuid-invitee");
        ASSERT_TRUE(s.server->waitForDevices(kGroupApp, c.invitee, 1, 5000));
        // Clears the notices of the set-up and of the invitation before carol's text is sent.
        copiesRead(*invitee, c.invitee, std::string());
        auto carol = device(s, "carol", "uuid-carol");
        ASSERT_EQ(sendText(*carol, groupText(++nextItem, id, false, "members only")), pb::Status::OK);
        EXPECT_EQ(copiesRead(*invitee, c.invitee, "members only"), outcome == "member" ? 1 : 0);
        // The file list serves as a second test of membership: the group shares no file here, yet
        // a member is answered 200 and an outsider 403.
        EXPECT_EQ(s.attempt(c.invitee, "GET", "chatgroups/" + id + "/share_files").status,
                  outcome == "member" ? 200 : 403);
        // Only an invitation holds an acceptance.
        const auto accepted = s.attempt(c.invitee, "POST", "chatgroups/" + id + "/invite_verify",
                                        std::string(R"({"invitee":")") + c.invitee + R"(","verifyResult":true})");
        // True for a user who was invited and has not answered. One who was added at once has
        // nothing to accept, and one whose invitation was refused must not find one after all.
        EXPECT_EQ(resultOf(accepted.doc), outcome == "invited") << accepted.body;
    }
}

// Members named at a group's creation while its invitations need an answer are invited, as by an
// invitation made later: the group holds its owner alone, they are sent INVITE (not DIRECT_JOINED)
// and get no text of the group until they accept. Without confirmation, and in chat rooms, they
// are members at once.
TEST(LocalServerGroupCreation, MembersNamedAtCreationAreInvitedWhereInvitationsNeedAnAnswer) {
    // The last case sets the confirmation flag on a chat room and still expects the users to be in
    // at once, so the flag alone does not decide; the kind does too.
    const struct {
        const char* name;
        const char* kind;
        const char* flags;
        bool invited;
    } cases[] = {
        {"a private group whose invitations need an answer", "chatgroups", kPrivateMembersInvite, true},
        {"a public group whose invitations need an answer", "chatgroups", kApproval, true},
        {"a private group without confirmation", "chatgroups", R"("public":false,"invite_need_confirm":false)", false},
        {"a chat room", "chatrooms", R"("public":true,"invite_need_confirm":true)", false},
    };
    uint64_t nextItem = 0x8800;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GroupServer s;
        const bool room = std::string(c.kind) == "chatrooms";
        // The devices log in before the creation, so the notices it sends are made while their
        // users are present.
        auto bob = device(s, "bob", "uuid-bob");
        auto carol = device(s, "carol", "uuid-carol");
        auto alice = device(s, "alice", "uuid-alice");
        for (const char* user : {"alice", "bob", "carol"}) {
            ASSERT_TRUE(s.server->waitForDevices(kGroupApp, user, 1, 5000));
        }
        const std::string id = s.create(c.kind, c.flags, R"(["bob","carol"])");
        ASSERT_FALSE(id.empty());

        EXPECT_EQ(inGroup(s, id, "bob"), !c.invited);
        EXPECT_EQ(inGroup(s, id, "carol"), !c.invited);
        const auto details = s.call("alice", "GET", std::string(c.kind) + "/" + id);
        ASSERT_TRUE(details.IsObject() && details["data"].IsArray());
        // One is alice alone, as invitees are not counted; three is alice with bob and carol.
        EXPECT_EQ(details["data"][0]["affiliations_count"].GetInt(), c.invited ? 1 : 3);
        if (!room) {
            const int expected = c.invited ? pb::MUCBody::INVITE : pb::MUCBody::DIRECT_JOINED;
            // The whole list is compared, so a second notice, such as a join sent along with the
            // invitation, would fail here as well as a wrong one.
            EXPECT_EQ(noticesTo(s, "bob"), std::vector<int>({expected}));
            EXPECT_EQ(noticesTo(s, "carol"), std::vector<int>({expected}));
        }
        copiesRead(*bob, "bob", std::string());
        copiesRead(*carol, "carol", std::string());

        // Alice sends because she is in the group in both outcomes.
        ASSERT_EQ(sendText(*alice, groupText(++nextItem, id, room, "first")), pb::Status::OK);
        EXPECT_EQ(textsRead(*bob, "bob"), c.invited ? std::vector<std::string>() : std::vector<std::string>({"first"}));
        // What follows concerns the acceptance, and users who are in already have nothing to
        // accept.
        if (!c.invited) continue;

        // Bob accepts; the next text reaches him, and not carol, who has not.
        ASSERT_TRUE(resultOf(acceptInvitation(s, id, "bob")));
        ASSERT_EQ(sendText(*alice, groupText(++nextItem, id, room, "second")), pb::Status::OK);
        // The text sent before bob accepted is not delivered afterwards, so "second" stands alone.
        EXPECT_EQ(textsRead(*bob, "bob"), std::vector<std::string>({"second"}));
        // Carol's device has not read since its queue was cleared before the first text, so an
        // empty result covers both texts.
        EXPECT_EQ(textsRead(*carol, "carol"), std::vector<std::string>());
    }
}

// An admin acts on plain members only: his removal, ban, mute or unmute of the owner or of another
// admin answers "result": false and changes nothing; the owner acts on anyone but himself.
TEST(LocalServerGroupRoles, AnAdminActsOnPlainMembersOnly) {
    // The target's role decides: bob is an admin, carol another admin, dave a plain member. The
    // same operations against different targets show where an admin's power stops, and the last
    // three rows show that the owner cannot turn them on himself.
    const struct {
        const char* operation;
        const char* actor;
        const char* target;
        bool done;
    } cases[] = {
        {"remove", "bob", "alice", false}, {"ban", "bob", "alice", false},  {"mute", "bob", "alice", false},
        {"remove", "bob", "carol", false}, {"ban", "bob", "carol", false},  {"mute", "bob", "carol", false},
        {"unmute", "bob", "carol", false}, {"remove", "bob", "dave", true}, {"ban", "bob", "dave", true},
        {"mute", "bob", "dave", true},     {"unmute", "bob", "dave", true}, {"remove", "alice", "carol", true},
        {"ban", "alice", "carol", true},   {"mute", "alice", "carol", true}, {"unmute", "alice", "carol", true},
        {"remove", "alice", "alice", false}, {"ban", "alice", "alice", false}, {"mute", "alice", "alice", false},
    };
    for (const char* kind : {"chatgroups", "chatrooms"}) {
        for (const auto& c : cases) {
            const std::string op = c.operation;
            SCOPED_TRACE(std::string(kind) + ": " + c.actor + " " + op + "s " + c.target);
            GroupServer s;
            // Alice owns it, bob and carol are its admins, dave a plain member.
            const std::string id = s.create(kind, R"("public":false,"invite_need_confirm":false)",
                                            R"(["bob","carol","dave"])");
            ASSERT_FALSE(id.empty());
            promote(s, kind, id, "bob");
            promote(s, kind, id, "carol");
            const std::string path = std::string(kind) + "/" + id;
            const std::string target = c.target;
            // There has to be a mute to lift. Alice sets it, because bob as an admin could not
            // mute carol, and a refused unmute must then leave it in place.
            if (op == "unmute") {
                ASSERT_TRUE(resultOf(s.call("alice", "POST", path + "/mute",
                                            R"({"usernames":[")" + target + R"("],"mute_duration":60000})")));
            }
            // Comes after the extra mute, so that the check of a refused operation does not see
            // that mute's notice.
            s.server->groups().clearNotices();
            // Kept to compare with the list after a refused operation, which must not take the
            // role from carol or bob.
            const auto admins = s.server->groups().admins(kGroupApp, id);

            // One of the four branches below fills it. A refusal is still answered with 200 here,
            // so call() fits both outcomes and the result tells them apart.
            rapidjson::Document answer;
            // Removing and unmuting name the target in the path; banning and muting take a list in
            // the body.
            if (op == "remove") answer = s.call(c.actor, "DELETE", path + "/users/" + target);
            if (op == "ban") {
                answer = s.call(c.actor, "POST", path + "/blocks/users", R"({"usernames":[")" + target + R"("]})");
            }
            if (op == "mute") {
                answer = s.call(c.actor, "POST", path + "/mute",
                                R"({"usernames":[")" + target + R"("],"mute_duration":60000})");
            }
            if (op == "unmute") answer = s.call(c.actor, "DELETE", path + "/mute/" + target);
            EXPECT_EQ(resultOf(answer), c.done);

            const bool out = op == "remove" || op == "ban";
            // The target is gone only if the operation takes a user out and was also carried out;
            // a mute, or a refused ban, leaves him in.
            EXPECT_EQ(inGroup(s, id, target), !(out && c.done));
            if (!c.done) {
                EXPECT_EQ(s.server->groups().admins(kGroupApp, id), admins);
                EXPECT_EQ(s.server->groups().owner(kGroupApp, id), "alice");
                // After a refusal the mute stands as it did before: set in the unmute cases, where
                // alice had made one, and absent in the others.
                EXPECT_EQ(s.server->groups().mutedNow(kGroupApp, id, target), op == "unmute");
                EXPECT_TRUE(s.server->groups().notices().empty()) << s.server->groups().notices().size() << " notices";
            } else if (op == "mute" || op == "unmute") {
                // Removal and ban need nothing more, as inGroup() has shown their effect; a mute
                // does not change who is in.
                EXPECT_EQ(s.server->groups().mutedNow(kGroupApp, id, target), op == "mute");
            }
        }
    }
}

// A mute's duration is a number of ms, 0 or more: anything else is refused and mutes nobody.
TEST(LocalServerGroupMutes, AMuteOfANegativeOrNonNumberDurationIsRefused) {
    for (const char* kind : {"chatgroups", "chatrooms"}) {
        GroupServer s;
        const std::string id = s.create(kind, R"("public":false,"invite_need_confirm":false)", R"(["bob"])");
        ASSERT_FALSE(id.empty());
        const std::string path = std::string(kind) + "/" + id + "/mute";
        s.server->groups().clearNotices();
        // Each entry is the rest of the request's body after the user list. The last is empty and
        // leaves the duration out altogether, giving {"usernames":["bob"]}, which is refused like
        // a wrong value.
        for (const char* duration : {R"(,"mute_duration":-1)", R"(,"mute_duration":-60000)",
                                     R"(,"mute_duration":"60000")", R"(,"mute_duration":1.5)",
                                     R"(,"mute_duration":null)", ""}) {
            SCOPED_TRACE(std::string(kind) + " duration" + duration);
            const auto answer =
                s.attempt("alice", "POST", path, std::string(R"({"usernames":["bob"])") + duration + "}");
            EXPECT_EQ(answer.status, 400) << answer.body;
            EXPECT_FALSE(s.server->groups().mutedNow(kGroupApp, id, "bob"));
        }
        // Looked at once after the six requests, so a notice sent by any of them would show.
        EXPECT_TRUE(s.server->groups().notices().empty()) << s.server->groups().notices().size() << " notices";
        // The marker: a sound duration mutes.
        EXPECT_TRUE(resultOf(s.call("alice", "POST", path, R"({"usernames":["bob"],"mute_duration":60000})")));
        EXPECT_TRUE(s.server->groups().mutedNow(kGroupApp, id, "bob")) << kind;
    }
}

// The mute list holds the mutes that last; a mute ends with the membership, so one who comes back
// speaks.
TEST(LocalServerGroupMutes, AMuteEndsAtItsExpiryAndWithTheMembership) {
    {
        // The two mutes differ in length, so moving the clock by 60000 ends bob's and leaves
        // carol's with half of its 120000 to run. The list then has to hold carol and not bob.
        GroupServer s;
        const std::string id = s.create("chatgroups", R"("public":false,"invite_need_confirm":false)",
                                        R"(["bob","carol"])");
        ASSERT_TRUE(resultOf(s.call("alice", "POST", "chatgroups/" + id + "/mute",
                                    R"({"usernames":["bob"],"mute_duration":60000})")));
        ASSERT_TRUE(resultOf(s.call("alice", "POST", "chatgroups/" + id + "/mute",
                                    R"({"usernames":["carol"],"mute_duration":120000})")));
        s.server->groups().advanceClock(60000);
        const auto list = s.call("alice", "GET", "chatgroups/" + id + "/mute");
        ASSERT_TRUE(list.IsObject() && list["data"].IsArray());
        std::vector<std::string> listed;
        for (const auto& item : list["data"].GetArray()) listed.push_back(item["user"].GetString());
        EXPECT_EQ(listed, std::vector<std::string>({"carol"})) << "an ended mute is listed";
    }
    // The ways out and back in. Groups are re-entered by alice's invitation, which adds at once
    // under this test's flags, and rooms by bob's own request.
    const struct {
        const char* name;
        const char* kind;
        std::function<void(GroupServer&, const std::string& path)> outAndBack;
    } ways[] = {
        {"removed and added again", "chatgroups",
         [](GroupServer& s, const std::string& path) {
             s.call("alice", "DELETE", path + "/users/bob");
             s.call("alice", "POST", path + "/invite", R"({"usernames":["bob"]})");
         }},
        {"banned, unbanned and added again", "chatgroups",
         [](GroupServer& s, const std::string& path) {
             // The ban has to be lifted before the invitation, because a banned user is not added.
             s.call("alice", "POST", path + "/blocks/users", R"({"usernames":["bob"]})");
             s.call("alice", "DELETE", path + "/blocks/users/bob");
             s.call("alice", "POST", path + "/invite", R"({"usernames":["bob"]})");
         }},
        {"left and added again", "chatgroups",
         [](GroupServer& s, const std::string& path) {
             s.call("bob", "DELETE", path + "/quit");
             s.call("alice", "POST", path + "/invite", R"({"usernames":["bob"]})");
         }},
        {"removed from a chat room and joined again", "chatrooms",
         [](GroupServer& s, const std::string& path) {
             s.call("alice", "DELETE", path + "/users/bob");
             s.call("bob", "POST", path + "/apply");
         }},
        {"left a chat room and joined again", "chatrooms",
         [](GroupServer& s, const std::string& path) {
             s.call("bob", "DELETE", path + "/quit");
             s.call("bob", "POST", path + "/apply");
         }},
    };
    uint64_t nextItem = 0x9000;
    for (const auto& w : ways) {
        SCOPED_TRACE(w.name);
        GroupServer s;
        const bool room = std::string(w.kind) == "chatrooms";
        // These flags leave both ways back open: an invitation needs no answer, and a request to
        // join needs no approval.
        const std::string id = s.create(w.kind, R"("public":true,"membersonly":false,"invite_need_confirm":false)",
                                        R"(["bob","carol"])");
        const std::string path = std::string(w.kind) + "/" + id;
        ASSERT_TRUE(
            resultOf(s.call("alice", "POST", path + "/mute", R"({"usernames":["bob"],"mute_duration":60000})")));
        // The clock is not moved in this part, so the mute of 60000 would still hold if it had
        // survived. That bob can speak again is due to the membership having ended.
        w.outAndBack(s, path);
        // Asserted first, as someone who had not come back would also be shown as not muted.
        ASSERT_TRUE(inGroup(s, id, "bob"));
        EXPECT_FALSE(s.server->groups().mutedNow(kGroupApp, id, "bob"));
        auto bob = device(s, "bob", "uuid-bob");
        auto carol = device(s, "carol", "uuid-carol");
        ASSERT_TRUE(s.server->waitForDevices(kGroupApp, "carol", 1, 5000));
        copiesRead(*carol, "carol", std::string());
        EXPECT_EQ(sendText(*bob, groupText(++nextItem, id, room, "back")), pb::Status::OK);
        // The accepted status tells what the server answered; this tells that the text really went
        // out to another member.
        EXPECT_EQ(textsRead(*carol, "carol"), std::vector<std::string>({"back"}));
        const auto list = s.call("alice", "GET", path + "/mute");
        EXPECT_TRUE(list.IsObject() && list["data"].IsArray() && list["data"].Empty());
    }
}

// A chat room's occupant taken out by a ban is told as one removed is (KICK naming him), and the
// occupants present hear of his absence.
TEST(LocalServerChatroomBans, TheBannedOccupantAndThoseLeftAreTold) {
    // Both ways run against the same expected notices, which is how the ban is held to what a
    // removal does.
    for (const char* way : {"removed", "banned"}) {
        SCOPED_TRACE(way);
        GroupServer s;
        const std::string id = s.create("chatrooms", R"("public":true)", R"(["bob","carol"])");
        ASSERT_FALSE(id.empty());
        auto bob = device(s, "bob", "uuid-bob");
        auto carol = device(s, "carol", "uuid-carol");
        ASSERT_TRUE(s.server->waitForDevices(kGroupApp, "bob", 1, 5000));
        ASSERT_TRUE(s.server->waitForDevices(kGroupApp, "carol", 1, 5000));
        // The result is dropped; this clears what came from the creation and the logins, so that
        // the comparisons below can name the complete list.
        mucRead(*bob, "bob");
        mucRead(*carol, "carol");
        if (std::string(way) == "banned") {
            ASSERT_TRUE(
                resultOf(s.call("alice", "POST", "chatrooms/" + id + "/blocks/users", R"({"usernames":["bob"]})")));
        } else {
            ASSERT_TRUE(resultOf(s.call("alice", "DELETE", "chatrooms/" + id + "/users/bob")));
        }
        // The entire list is compared: one notice, from alice, with bob as its target. Bob gets no
        // notice of his own absence besides.
        EXPECT_EQ(mucRead(*bob, "bob"), std::vector<MucItem>({{pb::MUCBody::KICK, "alice", {"bob"}}}));
        // For the occupants who stay, the notice comes from bob himself and names no target, so it
        // does not say who took him out.
        EXPECT_EQ(mucRead(*carol, "carol"), std::vector<MucItem>({{pb::MUCBody::ABSENCE, "bob", {}}}));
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
    // OK while he is in and may speak, USER_MUTED under a mute, FAIL when he is outside a group
    // and PERMISSION_DENIED when he is banned from a room.
    int bobSends;      // the answer to bob's own text to the group
};

// The elements of an answer's "data" array whose "result" is true and whose "user" is `user`.
int doneFor(const rapidjson::Document& doc, const std::string& user) {
    // The name is compared letter by letter on purpose of the check: for a request that named
    // "BOB", an answer naming "bob" counts 0. All elements are looked at, so it also suits
    // requests that name several users.
    int n = 0;
    if (!doc.IsObject() || !doc.HasMember("data") || !doc["data"].IsArray()) return 0;
    for (const auto& item : doc["data"].GetArray()) {
        n += item.IsObject() && item.HasMember("result") && item["result"].IsBool() && item["result"].GetBool() &&
             item.HasMember("user") && item["user"].IsString() && user == item["user"].GetString();
    }
    return n;
}

// Puts the spelling under test in place of each "$": ["$","carol"] with BOB becomes
// ["BOB","carol"]. A text without the sign comes back unchanged.
std::string spelt(const std::string& text, const std::string& bob) {
    std::string out;
    for (char c : text) out += c == '$' ? bob : std::string(1, c);
    return out;
}

const std::vector<NamedOperation>& namedOperations() {
    using Act = std::function<void(GroupServer&, const std::string&, const std::string&, const std::string&)>;
    // For the cases in which the creation itself names bob, so that no further step is needed.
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
        // The service is asked with the spelling under test, so its own lookup has to accept it as
        // well as the REST call.
        EXPECT_TRUE(s.server->groups().mutedNow(kGroupApp, id, bob));
    };
    // Kept for the whole run, while the steps defined above are locals of the first call. They are
    // copied into the list, and the case that reuses muteBob captures it by value; a captured
    // reference would be left dangling once that call returned.
    static const std::vector<NamedOperation> cases = {
        {"created with him as a member", false, kDirect, R"(["$","carol"])", nothing, "member", false, pb::Status::OK},
        {"a chat room created with him as an occupant", true, R"("public":true)", R"(["$","carol"])", nothing, "member",
         false, pb::Status::OK},
        {"added directly", false, kOpenAdd, R"(["carol"])", invite, "member", false, pb::Status::OK},
        {"invited, accepts naming himself so", false, kConfirmed, "[]",
         [](GroupServer& s, const std::string& kind, const std::string& id, const std::string& bob) {
             // Two users are named with carol first, so resultOf() would read carol's entry;
             // doneFor() finds bob's. Carol accepts next, because the test needs another member to
             // show that texts arrive.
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
             // The request comes from bob's token and does not spell his name. The spelling enters
             // with alice's approval, which has to find the request made under the login's name.
             EXPECT_TRUE(resultOf(s.call("bob", "POST", kind + "/" + id + "/apply", R"({"message":"let me in"})")));
             EXPECT_TRUE(resultOf(s.call("alice", "POST", kind + "/" + id + "/apply_verify",
                                         R"({"applicant":")" + bob + R"(","verifyResult":true})")));
         },
         "member", false, pb::Status::OK},
        {"made an admin", false, kDirect, R"(["bob","carol"])",
         [](GroupServer& s, const std::string& kind, const std::string& id, const std::string& bob) {
             const auto answer = s.call("alice", "POST", kind + "/" + id + "/admin", R"({"newadmin":")" + bob + R"("})");
             // This ASSERT returns from the step and not from the test, which goes on to check
             // bob's role.
             ASSERT_TRUE(answer.IsObject() && answer["data"].IsObject() && answer["data"].HasMember("newadmin"));
             EXPECT_EQ(std::string(answer["data"]["newadmin"].GetString()), bob);
         },
         "admin", false, pb::Status::OK},
        {"an admin whose role is taken back", false, kDirect, R"(["bob","carol"])",
         [](GroupServer& s, const std::string& kind, const std::string& id, const std::string& bob) {
             // The promotion uses the login's spelling, so that taking the role back is the one
             // step under test here.
             promote(s, kind, id, "bob");
             const auto answer = s.call("alice", "DELETE", kind + "/" + id + "/admin/" + bob);
             ASSERT_TRUE(answer.IsObject() && answer["data"].IsObject() && answer["data"].HasMember("oldadmin"));
             EXPECT_EQ(std::string(answer["data"]["oldadmin"].GetString()), bob);
         },
         "member", false, pb::Status::OK},
        {"given the ownership", false, kDirect, R"(["bob","carol"])",
         [](GroupServer& s, const std::string& kind, const std::string& id, const std::string& bob) {
             // The answer's content is not looked at; call() checks the status, and the test then
             // reads bob's role as "owner". Alice stays in the group, as her text is still
             // expected to be accepted.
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
             // The ban names him as his login does, and the lifting uses the spelling under test.
             // His role stays "none", since lifting a ban does not bring him back in.
             ban(s, kind, id, "bob");
             EXPECT_EQ(doneFor(s.call("alice", "DELETE", kind + "/" + id + "/blocks/users/" + bob), bob), 1);
         },
         "none", false, pb::Status::FAIL},
        {"muted", false, kDirect, R"(["bob","carol"])", muteBob, "member", false, pb::Status::USER_MUTED},
        {"muted, then heard again", false, kDirect, R"(["bob","carol"])",
         [muteBob](GroupServer& s, const std::string& kind, const std::string& id, const std::string& bob) {
             // Again the first step uses the plain spelling and the second the one under test, so
             // a mute stored under one form has to be found by the other.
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
    // Asked with alice's token, as she is in the group in each case. A list whose answer is
    // missing adds no names, but call() has then already recorded the failure. Names may repeat,
    // which does not matter to the caller, who looks at their letters alone.
    std::vector<std::string> names;
    const auto details = s.call("alice", "GET", kind + "/" + id);
    if (details.IsObject() && details["data"].IsArray() && details["data"].Size() == 1) {
        names.push_back(details["data"][0]["owner"].GetString());
        for (const auto& entry : details["data"][0]["roles"].GetArray()) {
            for (const auto& role : entry.GetObject()) names.push_back(role.value.GetString());
        }
    }
    // These two lists are plain arrays of names.
    for (const char* list : {"/users", "/blocks/users"}) {
        const auto answer = s.call("alice", "GET", kind + "/" + id + list);
        if (answer.IsObject() && answer["data"].IsArray()) {
            for (const auto& name : answer["data"].GetArray()) names.push_back(name.GetString());
        }
    }
    // These two are arrays of objects, and the field with the name differs between them, so each
    // path is paired with its field.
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
        // The plain "bob" is the control: if it fails along with the others, the operation is at
        // fault and not the letter case.
        for (const std::string bob : {"bob", "Bob", "BOB"}) {
            SCOPED_TRACE(std::string(c.name) + ", named " + bob);
            GroupServer s;
            const std::string kind = c.room ? "chatrooms" : "chatgroups";
            const std::string id = s.create(kind, c.flags, spelt(c.members, bob));
            ASSERT_FALSE(id.empty());
            c.act(s, kind, id, bob);

            // Bob's login is spelt the plain way throughout, so his own view shows whether the
            // operation reached his account.
            const auto details = s.call("bob", "GET", kind + "/" + id);
            ASSERT_TRUE(details.IsObject() && details["data"].IsArray() && details["data"].Size() == 1);
            EXPECT_EQ(std::string(details["data"][0]["permission"].GetString()), c.role);
            EXPECT_EQ(s.server->groups().bans(kGroupApp, id),
                      c.banned ? std::vector<std::string>{"bob"} : std::vector<std::string>{});
            for (const std::string& name : listedNames(s, kind, id)) {
                // The character is taken as unsigned because isupper() is undefined for negative
                // values.
                EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](unsigned char ch) { return std::isupper(ch); }))
                    << "listed as " << name;
            }
            if (!c.room) {
                // The spelling under test goes into the path, with the token still bob's, so the
                // server has to see that both mean the same account. Rooms are not part of this
                // list and are left out.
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
            // Depends on the role alone: a muted member is still sent the group's texts, as a mute
            // stops what he sends and not what he receives.
            EXPECT_EQ(copiesRead(*bobDevice, "bob", "from alice"), c.role == "none" ? 0 : 1);
            EXPECT_EQ(sendText(*bobDevice, groupText(++nextItem, id, c.room, "from bob")), c.bobSends);
            // Carol's queue has to agree with the answer bob got: a refused text must not arrive,
            // and an accepted one arrives once.
            EXPECT_EQ(copiesRead(*carol, "carol", "from bob"), c.bobSends == pb::Status::OK ? 1 : 0);
        }
    }
}

}  // namespace
}  // namespace quorvel::test::groupmembership
