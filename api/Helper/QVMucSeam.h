#pragma once
// How the library makes the application's group, room and shared-file objects over the core's
// (inside the library and its tests, not installed).

#include <functional>
#include <memory>
#include <string>

#include "api/ChatroomManager/QVChatroom.h"
#include "api/GroupManager/QVGroup.h"

namespace quorvel {
class QVMucSetting;
}

namespace qvsdk {

class QVMucSeam {
public:
    // Whether pushes of a group id are on; an empty lookup reads every group as on.
    using PushLookup = std::function<bool(const std::string& groupId)>;

    // A room view over the core room, also over an empty pointer.
    static std::shared_ptr<QVChatroom> chatroomWithCoreImpl(std::shared_ptr<quorvel::QVChatroom> impl);
    // A group view over the core group, also over an empty pointer.
    static std::shared_ptr<QVGroup> groupInitWithCoreImpl(std::shared_ptr<quorvel::QVGroup> impl,
                                                          PushLookup pushEnabled = {});
    // The same; none for an empty pointer.
    static std::shared_ptr<QVGroup> groupWithCoreImpl(std::shared_ptr<quorvel::QVGroup> impl,
                                                      PushLookup pushEnabled = {});
    // A file object over the record, also over an empty pointer.
    static std::shared_ptr<QVGroupSharedFile> initWithSharedFilePtr(std::shared_ptr<quorvel::QVMucSharedFile> ptr);
    // The same; none for an empty pointer.
    static std::shared_ptr<QVGroupSharedFile> fileWithSharedFilePtr(std::shared_ptr<quorvel::QVMucSharedFile> ptr);
    static const std::shared_ptr<quorvel::QVMucSharedFile>& getSharedFilePtr(const QVGroupSharedFile& file) {
        return file._ptr;
    }
    // The core settings for a group to create; no options give the defaults of QVGroupOptions.
    static quorvel::QVMucSetting translateGroupSetting(const std::shared_ptr<QVGroupOptions>& options);
};

}  // namespace qvsdk
