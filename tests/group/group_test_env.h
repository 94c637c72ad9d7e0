#pragma once
// A configuration manager logged in as "alice" against an in-process local server, with the
// group and chat-room REST clients over it and a creator that keeps one live object per id.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/muc/qvgroup.h"
#include "src/group/qvmucmanager.h"
#include "tests/support/config_test_env.h"
#include "tests/support/http_test_server.h"
#include "tools/localserver/groupservice.h"
#include "tools/localserver/localserver.h"

namespace quorvel::test {

inline constexpr const char* kApp = "org#app";

class TestCreator : public QVMucCreator {
public:
    std::shared_ptr<QVGroup> createGroupWithId(const std::string& id) override;
    std::shared_ptr<QVChatroom> createChatroomWithId(const std::string& id) override;
    size_t created() const;

private:
    mutable std::mutex mMutex;
    std::map<std::string, std::weak_ptr<QVGroup>> mGroups;
    std::map<std::string, std::weak_ptr<QVChatroom>> mRooms;
    size_t mCreated = 0;
};

struct GroupEnv : ConfigTestEnv {
    // Starts the server with the accounts alice, bob, carol and dave, and points the server list
    // at it (or at `restHosts` when given; "local" stands for the local server).
    explicit GroupEnv(std::vector<DocHost> restHosts = {});
    ~GroupEnv();

    // Makes the REST hosts of the server list these, in order.
    void setRestHosts(const std::vector<DocHost>& hosts);
    DocHost localHost() const;
    localserver::GroupService& service() { return server->groups(); }
    std::vector<localserver::GroupRequest> requests() { return service().requests(); }
    // A fresh group (or room) on the server owned by alice, with the model object for it.
    std::shared_ptr<QVGroup> newGroup(const std::vector<std::string>& members);
    std::shared_ptr<QVChatroom> newRoom(const std::vector<std::string>& members);

    ClosedPort closed;
    std::unique_ptr<localserver::LocalServer> server;
    TestCreator creator;
    std::unique_ptr<QVMucManager> groups;
    std::unique_ptr<QVMucManager> rooms;
};

}  // namespace quorvel::test
