// The lookups by id of the public objects: each asks the shared client object's manager, so
// they live with the client object and not with the objects they make.

#include "api/ChatroomManager/QVChatroom.h"
#include "api/ChatroomManager/QVChatroomManager.h"
#include "api/GroupManager/QVGroup.h"
#include "api/GroupManager/QVGroupManager.h"
#include "api/QVClient.h"

namespace {

std::shared_ptr<QVGroupManager> sharedGroupManager() {
    auto client = QVClient::sharedClient();
    return client ? std::dynamic_pointer_cast<QVGroupManager>(client->groupManager()) : nullptr;
}

}  // namespace

std::shared_ptr<QVChatroom> QVChatroom::chatroomWithId(const std::string& aChatroomId) {
    auto client = QVClient::sharedClient();
    auto manager = client ? std::dynamic_pointer_cast<QVChatroomManager>(client->roomManager()) : nullptr;
    return manager ? manager->_getCharroomWithId(aChatroomId) : nullptr;
}

std::shared_ptr<QVGroup> QVGroup::groupWithId(const std::string& aGroupId) {
    auto manager = sharedGroupManager();
    return manager ? manager->_getGroupWithId(aGroupId) : nullptr;
}

std::shared_ptr<QVGroupSharedFile> QVGroupSharedFile::sharedFileWithId(const std::string& aFileId) {
    auto manager = sharedGroupManager();
    return manager ? manager->_getSharedFileWithId(aFileId) : nullptr;
}
