/*
 * Sets up the REST clients for groups and rooms against a server in the same process. The
 * constructor's order matters: the host list must name the local server before the token is
 * requested, and the caller's own hosts replace it only afterwards. New groups and rooms are
 * created on the server first, and the returned id then goes through the creator for its model
 * object.
 */
#include "tests/group/group_test_env.h"

#include <chrono>

#include <gtest/gtest.h>

#include "src/core/qvdnsmanager.h"

namespace quorvel::test {

std::shared_ptr<QVGroup> TestCreator::createGroupWithId(const std::string& id) {
    std::lock_guard<std::mutex> g(mMutex);
    // An unknown id gets an empty weak pointer here, and lock() yields null for it just as for an
    // expired object, so both cases go on to create a new one.
    if (auto live = mGroups[id].lock()) return live;
    auto group = std::make_shared<QVGroup>(id);
    mGroups[id] = group;
    // Counts constructions, not ids: an object released and requested again counts twice.
    ++mCreated;
    return group;
}

std::shared_ptr<QVChatroom> TestCreator::createChatroomWithId(const std::string& id) {
    std::lock_guard<std::mutex> g(mMutex);
    if (auto live = mRooms[id].lock()) return live;
    auto room = std::make_shared<QVChatroom>(id);
    mRooms[id] = room;
    ++mCreated;
    return room;
}

size_t TestCreator::created() const {
    std::lock_guard<std::mutex> g(mMutex);
    return mCreated;
}

GroupEnv::GroupEnv(std::vector<DocHost> restHosts) {
    localserver::LocalServerOptions options;
    options.logSink = [](const std::string&) {};
    server = std::make_unique<localserver::LocalServer>(options);
    std::string error;
    EXPECT_TRUE(server->start(&error)) << error;
    for (const char* user : {"alice", "bob", "carol", "dave"}) server->createAccount(kApp, user, "secret");

    const std::string nowhere = "127.0.0.1:" + std::to_string(closed.port());
    useServiceEndpoints(nowhere, nowhere, closed.port());
    configs->dnsURL = "http://" + nowhere + "/none";
    init();
    setRestHosts({localHost()});
    manager->loginInfo().userName = "alice";
    manager->loginInfo().password = "secret";
    // The token is fetched once here, from the local server.
    EXPECT_FALSE(manager->token(false).empty());
    // An empty list keeps the local server as the REST host.
    if (!restHosts.empty()) setRestHosts(restHosts);
    groups = std::make_unique<QVMucManager>(manager, false, &creator);
    rooms = std::make_unique<QVMucManager>(manager, true, &creator);
}

GroupEnv::~GroupEnv() { server->stop(); }

void GroupEnv::setRestHosts(const std::vector<DocHost>& hosts) {
    ServerDoc doc;
    doc.im = loopbackHosts({5222});
    doc.rest = hosts;
    EXPECT_EQ(dns()->parseDnsServer(doc.json(), false)->mErrorCode, 0);
    // Requests start at the first host of the new list.
    dns()->setIndex(QVDNSManager::HOST_REST, 0);
    // Now plus 86,400,000 milliseconds, one day, so the list does not lapse during a test.
    dns()->config().validBefore =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        24LL * 3600 * 1000;
}

DocHost GroupEnv::localHost() const { return DocHost{"", "127.0.0.1", std::to_string(server->httpPort()), "http"}; }

std::shared_ptr<QVGroup> GroupEnv::newGroup(const std::vector<std::string>& members) {
    return creator.createGroupWithId(service().createGroup(kApp, false, "alice", members, "team"));
}

std::shared_ptr<QVChatroom> GroupEnv::newRoom(const std::vector<std::string>& members) {
    return creator.createChatroomWithId(service().createGroup(kApp, true, "alice", members, "lobby"));
}

}  // namespace quorvel::test
