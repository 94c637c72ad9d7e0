// The group and chat-room REST client against the local server: what goes out, what the model
// becomes, and how failures map to codes.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <functional>
#include <thread>

#include "src/group/qvrestkeys.h"
#include "tests/group/group_test_env.h"

namespace quorvel {
namespace {

using localserver::GroupFault;
using localserver::GroupRequest;
using test::GroupEnv;
using Names = std::vector<std::string>;

// Compares the parsed values, so member order and spacing do not count, while array order does. A
// text that does not parse makes the result false even against itself. An empty body is such a
// text, which is why the table loop below checks for an absent body with a plain string
// comparison.
bool sameJson(const std::string& a, const std::string& b) {
    rapidjson::Document da, db;
    da.Parse(a.c_str());
    db.Parse(b.c_str());
    return !da.HasParseError() && !db.HasParseError() && da == db;
}

// The path after "/org/app" as sent.
std::string tail(const GroupRequest& r) { return r.rawPath.substr(std::string("/org/app").size()); }

// One row is one call and the single request it must produce. The loop hands in an error object
// but does not look at it afterwards, so a row proves what is sent and not that the server agreed:
// the unmute row names a and b, who are not in the group.
struct RequestCase {
    const char* name;
    std::function<void(GroupEnv&, QVMucPrivate*, QVError&)> call;
    std::string method;
    std::string path;   // after /org/app; "K" stands for "/chatgroups/<id>"
    std::string query;  // as sent
    std::string body;   // JSON, or empty for none
};

// The rows run in table order in one environment. To cover another operation, add a row: the loop
// expands the short path and demands exactly one request, so an operation that looked something up
// first would fail here.
TEST(MucRest, EveryOperationSendsItsMethodPathQueryAndBody) {
    GroupEnv env;
    // Set before the rows run, because the resource is part of each expected query. "Phone 1" goes
    // out in lower case with its space as %20, giving phone%201. The tests below that set no
    // resource see no such parameter.
    env.manager->setDeviceResource("Phone 1");
    const std::string R = "&resource=phone%201";
    using M = QVMucManager;
    // The query is compared as raw text, so the order is part of the contract: version, then
    // resource, then paging. Swapping two parameters in the client fails rows even where the
    // meaning stays the same.
    const std::vector<RequestCase> cases = {
        {"details", [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->fetchMucSpecification(m, er); },
         "GET", "K", "version=v3" + R, ""},
        {"members first page",
         [](GroupEnv& e, QVMucPrivate* m, QVError& er) {
             // A variable, not a literal, since the call also writes the next position into it.
             // Starting empty asks for the first page, and then no cursor parameter is sent, just
             // limit=20.
             std::string cursor;
             Names out;
             e.groups->fetchMucMembersWithCursor(m, cursor, 20, out, er);
         },
         "GET", "K/users", "version=v3" + R + "&limit=20", ""},
        {"members by cursor",
         [](GroupEnv& e, QVMucPrivate* m, QVError& er) {
             // Left unescaped, the & would end the parameter and turn d into one of its own, so
             // c&d must go out as c%26d.
             std::string cursor = "c&d";
             Names out;
             e.groups->fetchMucMembersWithCursor(m, cursor, 20, out, er);
         },
         "GET", "K/users", "version=v3" + R + "&limit=20&cursor=c%26d", ""},
        {"members without page size",
         [](GroupEnv& e, QVMucPrivate* m, QVError& er) {
             // A page size of 0 switches paging off as a whole: the cursor c is dropped together
             // with the limit.
             std::string cursor = "c";
             Names out;
             e.groups->fetchMucMembersWithCursor(m, cursor, 0, out, er);
         },
         "GET", "K/users", "version=v3" + R, ""},
        {"bans page 2",
         [](GroupEnv& e, QVMucPrivate* m, QVError& er) {
             // The ban list is paged by number, with pagenum and pagesize, unlike the limit and
             // cursor of the member list.
             Names out;
             e.groups->fetchMucBans(m, 2, 10, out, er);
         },
         "GET", "K/blocks/users", "version=v3" + R + "&pagenum=2&pagesize=10", ""},
        {"mutes without paging",
         [](GroupEnv& e, QVMucPrivate* m, QVError& er) {
             // The same rule for numbered pages: with size 0, page number 1 is not sent either.
             std::vector<QVMucMute> out;
             e.groups->fetchMucMutes(m, 1, 0, out, er);
         },
         "GET", "K/mute", "version=v3" + R, ""},
        {"subject", [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->changeMucAttribute(m, M::MUC_ATTRIBUTE_SUBJECT, "s", er); },
         "PUT", "K", "version=v3" + R, R"({"name":"s"})"},
        {"description", [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->changeMucAttribute(m, M::MUC_ATTRIBUTE_DESCRIPTION, "d", er); },
         "PUT", "K", "version=v3" + R, R"({"description":"d"})"},
        {"extension", [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->changeMucAttribute(m, M::MUC_ATTRIBUTE_EXTENSION, "x", er); },
         "PUT", "K", "version=v3" + R, R"({"custom":"x"})"},
        {"add", [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->mucProcessOccupants(m, {"dave"}, M::MUC_LIST_ADD, er, "hi"); },
         "POST", "K/invite", "version=v3" + R, R"({"usernames":["dave"]})"},
        {"remove", [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->mucProcessOccupants(m, {"bob", "carol"}, M::MUC_LIST_REMOVE, er); },
         "DELETE", "K/users/bob,carol", "version=v3" + R, ""},
        {"unmute", [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->mucProcessOccupants(m, {"a", "b"}, M::MUC_LIST_UNMUTE, er); },
         "DELETE", "K/mute/a,b", "version=v3" + R, ""},
        {"block", [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->mucProcessOccupants(m, {"bob"}, M::MUC_LIST_BLOCK, er); },
         "POST", "K/blocks/users", "version=v3" + R, R"({"usernames":["bob"]})"},
        {"unblock", [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->mucProcessOccupants(m, {"bob"}, M::MUC_LIST_UNBLOCK, er); },
         "DELETE", "K/blocks/users/bob", "version=v3" + R, ""},
        {"mute", [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->muteOccupants(m, {"carol"}, 60000, er); },
         "POST", "K/mute", "version=v3" + R, R"({"usernames":["carol"],"mute_duration":60000})"},
        {"transfer owner", [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->mucRoleOperation(m, M::MUC_ROLE_TRANSFER_OWNER, "bob", er); },
         "PUT", "K", "version=v3" + R, R"({"newowner":"bob"})"},
        {"add admin", [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->mucRoleOperation(m, M::MUC_ROLE_ADD_ADMIN, "bob", er); },
         "POST", "K/admin", "version=v3" + R, R"({"newadmin":"bob"})"},
        {"remove admin", [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->mucRoleOperation(m, M::MUC_ROLE_REMOVE_ADMIN, "bob", er); },
         "DELETE", "K/admin/bob", "version=v3" + R, ""},
        {"destroy", [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->mucDestroy(m, er); },
         "DELETE", "K", "version=v3" + R, ""},
        {"get announcement",
         [](GroupEnv& e, QVMucPrivate* m, QVError& er) {
             std::string a;
             e.groups->fetchMucAnnouncement(m, a, er);
         },
         "GET", "K/announcement", "version=v3" + R, ""},
        {"update announcement", [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->updateMucAnnouncement(m, "news", er); },
         "POST", "K/announcement", "version=v3" + R, R"({"announcement":"news"})"},
        {"role status", [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->mucFetchRoleStatus(m, er); },
         "GET", "K/roles", "version=v3" + R, ""},
        {"block messages", [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->mucBlockMessageOperation(m, true, er); },
         "POST", "K/shield", "version=v3" + R, ""},
        {"unblock messages", [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->mucBlockMessageOperation(m, false, er); },
         "DELETE", "K/shield", "version=v3" + R, ""},
        {"accept invitation, reason not sent",
         [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->mucInviteDisposeOperation(m, true, er, "why"); },
         "POST", "K/invite_verify", "version=v3" + R, R"({"invitee":"alice","verifyResult":true})"},
        {"decline invitation with reason",
         [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->mucInviteDisposeOperation(m, false, er, "busy"); },
         "POST", "K/invite_verify", "version=v3" + R, R"({"invitee":"alice","verifyResult":false,"reason":"busy"})"},
        {"decline invitation, empty reason",
         [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->mucInviteDisposeOperation(m, false, er, ""); },
         "POST", "K/invite_verify", "version=v3" + R, R"({"invitee":"alice","verifyResult":false})"},
        {"decline application",
         [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->mucJoinApplicationOperation(m, "dave", false, er, "no"); },
         "POST", "K/apply_verify", "version=v3" + R, R"({"applicant":"dave","verifyResult":false,"reason":"no"})"},
        {"quit", [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->mucQuit(m, er); },
         "DELETE", "K/quit", "version=v3" + R, ""},
        {"apply", [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->mucApply(m, "Al", "let me in", er); },
         "POST", "K/apply", "version=v3" + R, R"({"nickname":"Al","message":"let me in"})"},
        {"apply without texts", [](GroupEnv& e, QVMucPrivate* m, QVError& er) { e.groups->mucApply(m, "", "", er); },
         "POST", "K/apply", "version=v3" + R, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new group for each row, because rows change or end their group: destroy deletes it and
        // transfer owner gives it to bob. bob and carol are members for the rows that remove,
        // block, mute or promote them.
        auto group = env.newGroup({"bob", "carol"});
        // Requests add up in the service until they are cleared. Without this, the count of one
        // below would fail from the second row on.
        env.service().clearRequests();
        QVError error;
        c.call(env, group->mucPrivate(), error);
        const auto requests = env.requests();
        // Ends the whole test, later rows included, before requests[0] could be read from an empty
        // list.
        ASSERT_EQ(requests.size(), 1u);
        const GroupRequest& r = requests[0];
        std::string path = c.path;
        // With start 0, rfind can match at the front alone, so this is a prefix test. For a group
        // with id 7, K/users becomes /chatgroups/7/users.
        if (path.rfind("K", 0) == 0) path = "/chatgroups/" + group->groupId() + path.substr(1);
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(tail(r), path);
        EXPECT_EQ(r.rawQuery, c.query);
        if (c.body.empty()) {
            EXPECT_EQ(r.body, "");
        } else {
            EXPECT_TRUE(sameJson(r.body, c.body)) << r.body;
        }
        // The manager's token is read after the call, so the request must have carried the token
        // that is still in force then.
        EXPECT_EQ(r.authorization, "Bearer " + env.manager->token(false));
    }
}

// The order of the six calls fixes the indices used below: r[0] and r[1] are the creates, r[2] the
// joined groups, r[3] the public groups, r[4] and r[5] the room lists. No resource is set, so the
// queries lack it.
TEST(MucRest, CreateAndListRequests) {
    GroupEnv env;
    std::string id;
    QVError error;
    // The style decides the flags in the body. Public with join approval becomes public and
    // membersonly true, while the private member-invite style of the room becomes public false
    // with allowinvites true. The extension ext is sent as custom; the group has no extension and
    // its body no such member.
    env.groups->mucCreate("team", "desc", QVMucSetting(QVMucSetting::STYLE_PUBLIC_JOIN_APPROVAL, 50, true, ""),
                          {"bob", "carol"}, "welcome", id, error);
    ASSERT_EQ(error.mErrorCode, 0);
    // Looked up before the room is created, since that call gets the same id variable for its
    // result.
    EXPECT_TRUE(env.service().exists(test::kApp, id));
    env.rooms->mucCreate("lobby", "", QVMucSetting(QVMucSetting::STYLE_PRIVATE_MEMBER_INVITE, 10, false, "ext"), {},
                         "", id, error);
    ASSERT_EQ(error.mErrorCode, 0);
    std::vector<std::shared_ptr<QVBaseObject>> out;
    int total = -1;
    std::string next;
    // The boolean selects the list: false reads the groups the user has joined, true the public
    // ones.
    env.groups->fetchMucsByPage(1, 20, false, out, total, error);
    // Page 0 turns paging off even with a size of 20, so r[3] carries just version=v3.
    env.groups->fetchMucsByPage(0, 20, true, out, total, error);
    env.rooms->fetchMucsByCursor("x&y", 5, false, out, next, error);
    // Size 0 again drops the cursor, so x does not appear in r[5].
    env.rooms->fetchMucsByCursor("x", 0, false, out, next, error);

    const auto r = env.requests();
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0].method, "POST");
    EXPECT_EQ(tail(r[0]), "/chatgroups");
    EXPECT_TRUE(sameJson(r[0].body, R"({"name":"team","description":"desc","maxusers":50,"welcome":"welcome",
        "public":true,"membersonly":true,"invite_need_confirm":true,"owner":"alice","members":["bob","carol"]})"))
        << r[0].body;
    EXPECT_EQ(tail(r[1]), "/chatrooms");
    EXPECT_TRUE(sameJson(r[1].body, R"({"name":"lobby","description":"","maxusers":10,"welcome":"",
        "public":false,"allowinvites":true,"invite_need_confirm":false,"custom":"ext","owner":"alice","members":[]})"))
        << r[1].body;
    EXPECT_EQ(tail(r[2]), "/users/alice/joined_chatgroups");
    EXPECT_EQ(r[2].rawQuery, "detail=true&version=v3&pagenum=1&pagesize=20");
    EXPECT_EQ(tail(r[3]), "/publicchatgroups");
    EXPECT_EQ(r[3].rawQuery, "version=v3");
    EXPECT_EQ(tail(r[4]), "/chatrooms");
    EXPECT_EQ(r[4].rawQuery, "version=v3&limit=5&cursor=x%26y");
    EXPECT_EQ(r[5].rawQuery, "version=v3");
}

// The client itself must refuse each of these calls, with the code set and nothing sent. newGroup
// leaves no entry in the request log, so the log can be tested for emptiness without clearing it
// first.
TEST(MucRest, ChecksBeforeAnyRequest) {
    GroupEnv env;
    auto group = env.newGroup({});
    std::string id;
    struct Check {
        const char* name;
        std::function<void(QVError&)> call;
        int code;
    };
    // Three members against a maxUsers of 2 give 604; the other refusals give 205. Style 4 is made
    // with a cast. The NUL name is built with an explicit length of 3, because from the bare
    // literal the string would end at b and be an ordinary name.
    const std::vector<Check> checks = {
        {"more members than maxUsers",
         [&](QVError& e) { env.groups->mucCreate("s", "", QVMucSetting(QVMucSetting::STYLE_PRIVATE_OWNER_INVITE, 2, false, ""), {"a", "b", "c"}, "", id, e); },
         604},
        {"style 4",
         [&](QVError& e) { env.groups->mucCreate("s", "", QVMucSetting(static_cast<QVMucSetting::QVMucStyle>(4), 20, false, ""), {}, "", id, e); },
         205},
        {"announcement of 513 bytes", [&](QVError& e) { env.groups->updateMucAnnouncement(group->mucPrivate(), std::string(513, 'a'), e); }, 205},
        {"mute through the list operation",
         [&](QVError& e) { env.groups->mucProcessOccupants(group->mucPrivate(), {"bob"}, QVMucManager::MUC_LIST_MUTE, e); }, 205},
        {"name with a line feed",
         [&](QVError& e) { env.groups->mucProcessOccupants(group->mucPrivate(), {"bob\nx"}, QVMucManager::MUC_LIST_REMOVE, e); }, 205},
        {"admin name with a NUL",
         [&](QVError& e) { env.groups->mucRoleOperation(group->mucPrivate(), QVMucManager::MUC_ROLE_REMOVE_ADMIN, std::string("b\0c", 3), e); }, 205},
        {"no group", [&](QVError& e) { env.groups->fetchMucSpecification(nullptr, e); }, 205},
        {"cursor with a CR",
         [&](QVError& e) {
             std::vector<std::shared_ptr<QVBaseObject>> out;
             std::string next;
             env.groups->fetchMucsByCursor("a\rb", 10, false, out, next, e);
         },
         205},
    };
    for (const auto& c : checks) {
        SCOPED_TRACE(c.name);
        // New for each check, so that a code cannot be left over from the one before.
        QVError error;
        c.call(error);
        EXPECT_EQ(error.mErrorCode, c.code);
    }
    // Covers all checks at once, so a failure here means that at least one call got as far as the
    // network. It has to stay ahead of the call below, which does send a request.
    EXPECT_TRUE(env.requests().empty());
    QVError ok;
    // The other side of the 513-byte check: 512 bytes are accepted, and the model takes over the
    // text.
    env.groups->updateMucAnnouncement(group->mucPrivate(), std::string(512, 'a'), ok);
    EXPECT_EQ(ok.mErrorCode, 0);
    EXPECT_EQ(group->groupAnnouncement(), std::string(512, 'a'));
}

TEST(MucRest, NamesWithReservedCharactersArriveAsTheirOwnSegments) {
    GroupEnv env;
    // Each name holds a character with a meaning in a URL or in the name list, such as a slash, a
    // question mark or a comma. None of them may split a segment, start the query or separate two
    // names.
    const Names names = {"a/b", "c?d&e", "f#g", "h,i", "j k", "l%m"};
    for (const auto& n : names) env.server->createAccount(test::kApp, n, "x");  // refused names stay unknown
    auto group = env.newGroup(names);
    QVError error;
    // The result of this call and of the next is not checked; they are made for their requests.
    // error is read after the third call.
    env.groups->mucProcessOccupants(group->mucPrivate(), names, QVMucManager::MUC_LIST_REMOVE, error);
    env.groups->mucRoleOperation(group->mucPrivate(), QVMucManager::MUC_ROLE_REMOVE_ADMIN, "x/y?z", error);
    auto odd = env.creator.createGroupWithId("g/1?x=#y");
    env.groups->fetchMucSpecification(odd->mucPrivate(), error);
    EXPECT_EQ(error.mErrorCode, QVError::GROUP_INVALID_ID);  // no such group, asked under its own id

    const auto r = env.requests();
    ASSERT_EQ(r.size(), 3u);
    // The four segments are chatgroups, the group id, users and the whole name list. A slash of
    // a/b sent as it is would add a fifth.
    ASSERT_EQ(r[0].segments.size(), 4u) << r[0].target;
    EXPECT_EQ(r[0].segments[1], group->groupId());
    EXPECT_EQ(r[0].segments[2], "users");
    // The list is split at its literal commas first, then each name decoded.
    Names arrived;
    size_t start = 0;
    // Cutting at the last slash is enough because the slash inside a/b arrives as %2F.
    const std::string raw = r[0].rawPath.substr(r[0].rawPath.rfind('/') + 1);
    while (true) {
        const size_t comma = raw.find(',', start);
        std::string piece = raw.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::string decoded;
        for (size_t i = 0; i < piece.size(); ++i) {
            if (piece[i] == '%') {
                // For %2F this reads the hex text 2F, which is 47, a slash. i then moves on by two
                // here and by one in the loop header, past all three characters.
                decoded.push_back(static_cast<char>(std::stoi(piece.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                decoded.push_back(piece[i]);
            }
        }
        // Stored before the end test, so the last name, which has no comma after it, is kept: five
        // literal commas give six names. Decoding before the split would cut h,i in two and give
        // seven.
        arrived.push_back(decoded);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    EXPECT_EQ(arrived, names);
    EXPECT_EQ(r[0].rawQuery, "version=v3");
    ASSERT_EQ(r[1].segments.size(), 4u);
    EXPECT_EQ(r[1].segments[3], "x/y?z");
    ASSERT_EQ(r[2].segments.size(), 2u);
    // Sent plainly, the question mark in the id would end the path after g/1, and the rest would
    // no longer be part of this segment.
    EXPECT_EQ(r[2].segments[1], "g/1?x=#y");
    EXPECT_EQ(r[2].rawQuery, "version=v3");
}

}  // namespace
}  // namespace quorvel
