/*
 * Wraps core groups, rooms and shared files in the application's objects, and turns group options
 * into core settings. The two "init" forms wrap whatever pointer they get, while groupWithCoreImpl
 * and fileWithSharedFilePtr first turn an empty pointer into null and then go through them.
 * Callers that need to see a missing object as null take the checking forms.
 */
#include "api/Helper/QVMucSeam.h"

#include "src/muc/qvgroup.h"
#include "src/muc/qvmucsetting.h"

namespace qvsdk {

std::shared_ptr<QVChatroom> QVMucSeam::chatroomWithCoreImpl(std::shared_ptr<quorvel::QVChatroom> impl) {
    // With a plain new this class itself calls the constructor; make_shared would call it from
    // library code, which needs a public constructor.
    return std::shared_ptr<QVChatroom>(new QVChatroom(std::move(impl)));
}

std::shared_ptr<QVGroup> QVMucSeam::groupInitWithCoreImpl(std::shared_ptr<quorvel::QVGroup> impl,
                                                          PushLookup pushEnabled) {
    return std::shared_ptr<QVGroup>(new QVGroup(std::move(impl), std::move(pushEnabled)));
}

std::shared_ptr<QVGroup> QVMucSeam::groupWithCoreImpl(std::shared_ptr<quorvel::QVGroup> impl,
                                                      PushLookup pushEnabled) {
    if (!impl) return nullptr;
    return groupInitWithCoreImpl(std::move(impl), std::move(pushEnabled));
}

std::shared_ptr<QVGroupSharedFile> QVMucSeam::initWithSharedFilePtr(std::shared_ptr<quorvel::QVMucSharedFile> ptr) {
    return std::shared_ptr<QVGroupSharedFile>(new QVGroupSharedFile(std::move(ptr)));
}

std::shared_ptr<QVGroupSharedFile> QVMucSeam::fileWithSharedFilePtr(std::shared_ptr<quorvel::QVMucSharedFile> ptr) {
    if (!ptr) return nullptr;
    return initWithSharedFilePtr(std::move(ptr));
}

quorvel::QVMucSetting QVMucSeam::translateGroupSetting(const std::shared_ptr<QVGroupOptions>& options) {
    if (!options) {
        return quorvel::QVMucSetting(quorvel::QVMucSetting::STYLE_PRIVATE_OWNER_INVITE,
                                     static_cast<int32_t>(QVGroupOptions::kDefaultMaxUsersCount), true, "");
    }
    // The style is cast by number, so the API's style values must stay equal to the core's. An
    // absent extension text is passed on as an empty one.
    return quorvel::QVMucSetting(static_cast<quorvel::QVMucSetting::QVMucStyle>(options->style()),
                                 static_cast<int32_t>(options->maxUsersCount()), options->IsInviteNeedConfirm(),
                                 options->ext().value_or(""));
}

}  // namespace qvsdk
