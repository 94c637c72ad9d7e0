/*
 * Declares the group API an application calls and the class that carries it out over the core
 * library. The abstract interface holds the shared aliases, the pure virtual operations and a
 * layer of older success and failure block forms, written inline, which end in the current
 * operations. The concrete class overrides the operations and keeps private helpers for them: a
 * synchronous call runs the checks chosen by its Operation value, makes its request on Core&, and
 * hands back wrapped groups and a shared error pointer in which none means success. Twin
 * completions hold the manager weakly, so the object has to be owned by a shared pointer.
 */
#pragma once
// QVGroupManager: the application's manager of groups. A thin blocking layer over the core group
// manager: each synchronous form checks the login state (201 "User not login") and the group id
// (600 "Group id is invalid") unless its rule says otherwise, makes one core call and turns the
// core's error into a QVError. Completion forms complete on the main queue, in one of three
// patterns:
//   twin     the synchronous form run on the global queue (the manager held weakly: none and
//            none when it is gone by then);
//   request  a group request through handleGroup (or a list request through
//            handleGroupsRequest) without the API's checks;
//   core     the core call made directly on the global queue without the API's checks.
// Each operation's checks, pattern, whether it runs without a completion and what its
// synchronous form returns with a core error are one row of the rule table in the source.
// A synchronous form and its completion form share a name; `nullptr` as the last argument
// selects the synchronous one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/GroupManager/QVGroup.h"
#include "api/GroupManager/QVGroupManagerDelegate.h"
#include "api/Helper/QVCursorResult.h"
#include "api/Helper/QVError.h"
#include "api/Helper/QVManager.h"
#include "include/lumatrine/export.h"
#include "platform/dispatch.h"

// A forward declaration is enough because delegates() just returns a shared_ptr to this template.
// Code that uses the returned object has to include the template's own header.
template <class Delegate>
class QVMulticastDelegate;

namespace qvsdk {
struct QVClientView;
// Left incomplete here because it is held only through a unique_ptr, which can be declared over an
// incomplete type but not destroyed over one. The constructor and the destructor of QVGroupManager
// therefore need the full definition in view where they are written.
class QVGroupManagerListener;
}
namespace quorvel {
class QVCallback;
class QVCallbackObserverHandle;
// This is not the QVGroup of the interface below. The global QVGroup is what applications receive,
// the one in this namespace belongs to the core, and wrapGroup leads from the second to the first.
// QVError is doubled in the same way: core calls fill a quorvel::QVError by reference, while
// callers get a shared pointer to the global one. Inside the manager, write the namespace out
// whenever the core type is meant.
class QVGroup;
class QVGroupManagerInterface;
class QVError;
}  // namespace quorvel

// What the client object hands out as its group manager.
class QV_EXPORT IQVGroupManager {
public:
    using Group = std::shared_ptr<QVGroup>;
    using Groups = std::vector<Group>;
    using Names = std::vector<std::string>;
    using File = std::shared_ptr<QVGroupSharedFile>;
    using Files = std::vector<File>;
    using ErrorOut = std::shared_ptr<QVError>*;
    using Error = std::shared_ptr<QVError>;
    using GroupCursor = std::shared_ptr<QVCursorResult<Group>>;
    using NameCursor = std::shared_ptr<QVCursorResult<std::string>>;
    using GroupCompletion = std::function<void(Group, Error)>;
    using GroupsCompletion = std::function<void(Groups, Error)>;
    using GroupCursorCompletion = std::function<void(GroupCursor, Error)>;
    using NameCursorCompletion = std::function<void(NameCursor, Error)>;
    using NamesCompletion = std::function<void(Names, Error)>;
    using FilesCompletion = std::function<void(Files, Error)>;
    using FileCompletion = std::function<void(File, Error)>;
    using TextCompletion = std::function<void(std::string, Error)>;
    using ErrorCompletion = std::function<void(Error)>;
    using Progress = std::function<void(int)>;
    using Failure = std::function<void(Error)>;

    // Virtual because an owner may hold the manager through this interface alone. Without it,
    // deleting through an interface pointer would be undefined behaviour and the members of the
    // concrete class would not be released.
    virtual ~IQVGroupManager() = default;

    // --- delegates (a null queue is the main queue) ---
    virtual void addDelegate(const std::shared_ptr<QVGroupManagerDelegate>& aDelegate,
                             quorvel::platform::DispatchQueuePtr aQueue = nullptr) = 0;
    virtual void removeDelegate(const std::shared_ptr<QVGroupManagerDelegate>& aDelegate) = 0;

    // --- local lookups ---
    // The joined groups from the core's cache; none before login or when the core fails.
    virtual std::optional<Groups> getJoinedGroups() = 0;

    // --- queries and creation ---
    virtual Groups getJoinedGroupsFromServerWithPage(int64_t aPageNum, int64_t aPageSize,
                                                     ErrorOut pError = nullptr) = 0;
    // The two overloads differ in the last parameter alone. A literal `nullptr` converts to the
    // ErrorOut pointer by a standard conversion, which beats the user-defined conversion to
    // std::function, so it picks the blocking form. Leaving the argument out does the same, since
    // ErrorOut alone has a default. To call this form without a callback, pass an empty
    // GroupsCompletion object.
    virtual void getJoinedGroupsFromServerWithPage(int64_t aPageNum, int64_t aPageSize,
                                                   GroupsCompletion aCompletionBlock) = 0;
    // The result is a shared pointer, so it can be none, unlike the plain list of the paged query
    // above. Test it before reading the page.
    virtual GroupCursor getPublicGroupsFromServerWithCursor(const std::string& aCursor, int64_t aPageSize,
                                                            ErrorOut pError = nullptr) = 0;
    virtual void getPublicGroupsFromServerWithCursor(const std::string& aCursor, int64_t aPageSize,
                                                     GroupCursorCompletion aCompletionBlock) = 0;
    // A Group result can be none, and the reason for that is reported through `pError` alone. A
    // caller that passes no `pError` can't tell a failed check from a failed request.
    virtual Group searchPublicGroupWithId(const std::string& aGroupId, ErrorOut pError = nullptr) = 0;
    virtual void searchPublicGroupWithId(const std::string& aGroupId, GroupCompletion aCompletionBlock) = 0;
    // Creates a group owned by the logged-in user and invites `aInvitees`. By default
    // (QVGroupOptions::IsInviteNeedConfirm) each invitee is asked to confirm, and the group returned
    // holds the owner alone: it reads one member until the invitees accept.
    virtual Group createGroupWithSubject(const std::string& aSubject, const std::string& aDescription,
                                         const Names& aInvitees, const std::string& aMessage,
                                         const std::shared_ptr<QVGroupOptions>& aSetting,
                                         ErrorOut pError = nullptr) = 0;
    // The four text and list arguments and the options come before the completion, and subject,
    // description and message are all plain strings. Swapping two of them compiles without a
    // warning, so check the order at the call.
    virtual void createGroupWithSubject(const std::string& aSubject, const std::string& aDescription,
                                        const Names& aInvitees, const std::string& aMessage,
                                        const std::shared_ptr<QVGroupOptions>& aSetting,
                                        GroupCompletion aCompletionBlock) = 0;
    // The last argument again decides whether the caller's thread waits: with one argument this is
    // the blocking form, so code on the main queue should pass a completion.
    virtual Group getGroupSpecificationFromServerWithId(const std::string& aGroupId, ErrorOut pError = nullptr) = 0;
    virtual void getGroupSpecificationFromServerWithId(const std::string& aGroupId,
                                                       GroupCompletion aCompletionBlock) = 0;
    // Returns a plain list, which has no separate value for failure. An empty list may be a page
    // without names or a call that went wrong, so pass `pError` when the difference matters.
    virtual Names getGroupBlacklistFromServerWithId(const std::string& aGroupId, int64_t aPageNumber,
                                                    int64_t aPageSize, ErrorOut pError = nullptr) = 0;
    virtual void getGroupBlacklistFromServerWithId(const std::string& aGroupId, int64_t aPageNumber,
                                                   int64_t aPageSize, NamesCompletion aCompletionBlock) = 0;
    // An empty cursor asks for the first page.
    virtual NameCursor getGroupMemberListFromServerWithId(const std::string& aGroupId, const std::string& aCursor,
                                                          int64_t aPageSize, ErrorOut pError = nullptr) = 0;
    // Pages by a text cursor, while the blacklist, the mute list and the file list page by number.
    // A loop written for one kind can't be reused for the other: here the second argument is a
    // string that leads to the page, there it is a number.
    virtual void getGroupMemberListFromServerWithId(const std::string& aGroupId, const std::string& aCursor,
                                                    int64_t aPageSize, NameCursorCompletion aCompletionBlock) = 0;
    virtual Names getGroupMuteListFromServerWithId(const std::string& aGroupId, int64_t aPageNumber,
                                                   int64_t aPageSize, ErrorOut pError = nullptr) = 0;
    virtual void getGroupMuteListFromServerWithId(const std::string& aGroupId, int64_t aPageNumber,
                                                  int64_t aPageSize, NamesCompletion aCompletionBlock) = 0;
    virtual Files getGroupFileListWithId(const std::string& aGroupId, int64_t aPageNumber, int64_t aPageSize,
                                         ErrorOut pError = nullptr) = 0;
    virtual void getGroupFileListWithId(const std::string& aGroupId, int64_t aPageNumber, int64_t aPageSize,
                                        FilesCompletion aCompletionBlock) = 0;
    // As with the lists, the type has no room for failure: an empty string can stand for an empty
    // announcement or for an error, and `pError` is what separates them.
    virtual std::string getGroupAnnouncementWithId(const std::string& aGroupId, ErrorOut pError = nullptr) = 0;
    virtual void getGroupAnnouncementWithId(const std::string& aGroupId, TextCompletion aCompletionBlock) = 0;

    // --- membership and attributes: the group comes back also with an error ---
    virtual Group addOccupants(const Names& aOccupants, const std::string& aGroupId,
                               const std::string& aWelcomeMessage, ErrorOut pError = nullptr) = 0;
    // The completion form has a name of its own here, so there is no overload to choose from.
    // Passing `nullptr` makes an empty completion and the call stays asynchronous, unlike
    // createGroupWithSubject, where the same argument selects the blocking form. The pairs for
    // removing, blocking and unblocking members and for changing subject and description work the
    // same way.
    virtual void addMembers(const Names& aMembers, const std::string& aGroupId, const std::string& aMessage,
                            GroupCompletion aCompletionBlock) = 0;
    // Because a group may come back together with an error, a group that isn't none doesn't prove
    // success in this section. Read `pError` to decide whether the change took place, and treat
    // the returned group as its present state.
    virtual Group removeOccupants(const Names& aOccupants, const std::string& aGroupId,
                                  ErrorOut pError = nullptr) = 0;
    virtual void removeMembers(const Names& aMembers, const std::string& aGroupId,
                               GroupCompletion aCompletionBlock) = 0;
    virtual Group blockOccupants(const Names& aOccupants, const std::string& aGroupId,
                                 ErrorOut pError = nullptr) = 0;
    virtual void blockMembers(const Names& aMembers, const std::string& aGroupId,
                              GroupCompletion aCompletionBlock) = 0;
    virtual Group unblockOccupants(const Names& aOccupants, const std::string& aGroupId,
                                   ErrorOut pError = nullptr) = 0;
    virtual void unblockMembers(const Names& aMembers, const std::string& aGroupId,
                                GroupCompletion aCompletionBlock) = 0;
    // The new text comes first and the group id second. Both are strings, so a swapped pair
    // compiles and the subject would then be used as the id. The announcement and extension
    // updates further down take the id first.
    virtual Group changeGroupSubject(const std::string& aSubject, const std::string& aGroupId,
                                     ErrorOut pError = nullptr) = 0;
    virtual void updateGroupSubject(const std::string& aSubject, const std::string& aGroupId,
                                    GroupCompletion aCompletionBlock) = 0;
    virtual Group changeDescription(const std::string& aDescription, const std::string& aGroupId,
                                    ErrorOut pError = nullptr) = 0;
    virtual void updateDescription(const std::string& aDescription, const std::string& aGroupId,
                                   GroupCompletion aCompletionBlock) = 0;

    // --- administration ---
    virtual void leaveGroup(const std::string& aGroupId, ErrorOut pError = nullptr) = 0;
    // Leaving yields no group, so the completion carries the error alone and none in it means
    // success. The older asyncLeaveGroup has to supply the missing group argument itself.
    virtual void leaveGroup(const std::string& aGroupId, ErrorCompletion aCompletionBlock) = 0;
    // The error is the return value, not an out parameter. None means the group was destroyed, so
    // a test such as `if (destroyGroup(id))` is true on failure.
    virtual Error destroyGroup(const std::string& aGroupId) = 0;
    // Named apart from destroyGroup, so a `nullptr` completion doesn't turn this into the blocking
    // form. destroyGroupCompletion below is the older variant, whose completion also has a group
    // parameter.
    virtual void destroyGroupFinishCompletion(const std::string& aGroupId, ErrorCompletion aCompletionBlock) = 0;
    virtual Group blockGroup(const std::string& aGroupId, ErrorOut pError = nullptr) = 0;
    virtual void blockGroup(const std::string& aGroupId, GroupCompletion aCompletionBlock) = 0;
    virtual Group unblockGroup(const std::string& aGroupId, ErrorOut pError = nullptr) = 0;
    virtual void unblockGroup(const std::string& aGroupId, GroupCompletion aCompletionBlock) = 0;
    // Here the group id comes first and the user second, the reverse of addAdmin and removeAdmin
    // just below. Since both are strings the compiler can't catch a mix-up.
    virtual Group updateGroupOwner(const std::string& aGroupId, const std::string& aNewOwner,
                                   ErrorOut pError = nullptr) = 0;
    virtual void updateGroupOwner(const std::string& aGroupId, const std::string& aNewOwner,
                                  GroupCompletion aCompletionBlock) = 0;
    // The user comes first and the group id second. For a user "ann" and a group "g1" the call is
    // addAdmin("ann", "g1"), while the owner change is updateGroupOwner("g1", "ann").
    virtual Group addAdmin(const std::string& aAdmin, const std::string& aGroupId, ErrorOut pError = nullptr) = 0;
    virtual void addAdmin(const std::string& aAdmin, const std::string& aGroupId,
                          GroupCompletion aCompletionBlock) = 0;
    virtual Group removeAdmin(const std::string& aAdmin, const std::string& aGroupId, ErrorOut pError = nullptr) = 0;
    virtual void removeAdmin(const std::string& aAdmin, const std::string& aGroupId,
                             GroupCompletion aCompletionBlock) = 0;
    // The duration stands between the names and the group id and is named in milliseconds, so ten
    // minutes is 10 * 60 * 1000 = 600000. Passing 600 for ten minutes would be read as little more
    // than half a second. One duration applies to the whole list of names.
    virtual Group muteMembers(const Names& aMuteMembers, int64_t aMuteMilliseconds, const std::string& aGroupId,
                              ErrorOut pError = nullptr) = 0;
    virtual void muteMembers(const Names& aMuteMembers, int64_t aMuteMilliseconds, const std::string& aGroupId,
                             GroupCompletion aCompletionBlock) = 0;
    virtual Group unmuteMembers(const Names& aMembers, const std::string& aGroupId, ErrorOut pError = nullptr) = 0;
    virtual void unmuteMembers(const Names& aMembers, const std::string& aGroupId,
                               GroupCompletion aCompletionBlock) = 0;
    // The group id comes first in the announcement and extension updates, unlike the subject and
    // description changes, which take the text first.
    virtual Group updateGroupAnnouncementWithId(const std::string& aGroupId, const std::string& aAnnouncement,
                                                ErrorOut pError = nullptr) = 0;
    virtual void updateGroupAnnouncementWithId(const std::string& aGroupId, const std::string& aAnnouncement,
                                               GroupCompletion aCompletionBlock) = 0;
    virtual Group updateGroupExtWithId(const std::string& aGroupId, const std::string& aExt,
                                       ErrorOut pError = nullptr) = 0;
    virtual void updateGroupExtWithId(const std::string& aGroupId, const std::string& aExt,
                                      GroupCompletion aCompletionBlock) = 0;

    // --- shared files: progress and completion on the main queue ---
    virtual void uploadGroupSharedFileWithId(const std::string& aGroupId, const std::string& aFilePath,
                                             Progress aProgressBlock, FileCompletion aCompletionBlock) = 0;
    // Three strings stand in a row: group id, local path, shared file id. Uploading has no file id
    // yet and so takes the first two. Neither transfer has a blocking form, so `nullptr` as the
    // last argument is simply an empty completion. Downloading completes with a group, uploading
    // with the file.
    virtual void downloadGroupSharedFileWithId(const std::string& aGroupId, const std::string& aFilePath,
                                               const std::string& aSharedFileId, Progress aProgressBlock,
                                               GroupCompletion aCompletionBlock) = 0;
    // Takes the id of the shared file, not a path. The id is the same kind of value that
    // downloadGroupSharedFileWithId takes as its third argument.
    virtual Group removeGroupSharedFileWithId(const std::string& aGroupId, const std::string& aSharedFileId,
                                              ErrorOut pError = nullptr) = 0;
    virtual void removeGroupSharedFileWithId(const std::string& aGroupId, const std::string& aSharedFileId,
                                             GroupCompletion aCompletionBlock) = 0;

    // --- joining, applications and invitations ---
    virtual Group joinPublicGroup(const std::string& aGroupId, ErrorOut pError = nullptr) = 0;
    virtual void joinPublicGroup(const std::string& aGroupId, GroupCompletion aCompletionBlock) = 0;
    virtual Group applyJoinPublicGroup(const std::string& aGroupId, const std::string& aMessage,
                                       ErrorOut pError = nullptr) = 0;
    // The completion form of applyJoinPublicGroup under another name, so `nullptr` as the last
    // argument leaves it asynchronous. joinPublicGroup, by contrast, has both forms under one
    // name.
    virtual void requestToJoinPublicGroup(const std::string& aGroupId, const std::string& aMessage,
                                          GroupCompletion aCompletionBlock) = 0;
    // Returns just the error, with none for success, while the completion form
    // approveJoinGroupRequest also delivers a group. Moving a caller from one to the other
    // therefore changes what it has to read.
    virtual Error acceptJoinApplication(const std::string& aGroupId, const std::string& aUsername) = 0;
    virtual void approveJoinGroupRequest(const std::string& aGroupId, const std::string& aUsername,
                                         GroupCompletion aCompletionBlock) = 0;
    virtual Error declineJoinApplication(const std::string& aGroupId, const std::string& aUsername,
                                         const std::string& aReason) = 0;
    // The user comes before the reason, and both are strings, so their order has to be watched.
    // The completion has a group parameter here, although the synchronous declineJoinApplication
    // returns no group.
    virtual void declineJoinGroupRequest(const std::string& aGroupId, const std::string& aUsername,
                                         const std::string& aReason, GroupCompletion aCompletionBlock) = 0;
    virtual Group acceptInvitationFromGroup(const std::string& aGroupId, const std::string& aInviter,
                                            ErrorOut pError = nullptr) = 0;
    virtual void acceptInvitationFromGroup(const std::string& aGroupId, const std::string& aInviter,
                                           GroupCompletion aCompletionBlock) = 0;
    virtual Error declineInvitationFromGroup(const std::string& aGroupId, const std::string& aInviter,
                                             const std::string& aReason) = 0;
    // Completes with an error alone, unlike declineJoinGroupRequest, which has a group in its
    // completion. That difference is why asyncDeclineInvitationFromGroup needs an extra lambda and
    // asyncDeclineJoinApplication doesn't.
    virtual void declineGroupInvitation(const std::string& aGroupId, const std::string& aInviter,
                                        const std::string& aReason, ErrorCompletion aCompletionBlock) = 0;

    // --- push ---
    // The stored list of groups without push; none while nothing is stored.
    virtual std::optional<Names> getGroupsWithoutPushNotification(ErrorOut pError = nullptr) = 0;
    // True turns push off for the group. The flag has the opposite sense of the one in
    // updatePushServiceForGroup, so negate it when moving a call from one to the other.
    virtual Error ignoreGroupPush(const std::string& aGroupId, bool aIsIgnore) = 0;
    virtual Error ignoreGroupsPush(const Names& aGroupIds, bool aIsIgnore) = 0;
    // True turns push on. To silence group "g1", pass false here or true to ignoreGroupPush: the
    // two calls ask for the same state with opposite flags.
    virtual void updatePushServiceForGroup(const std::string& aGroupId, bool aIsPushEnabled,
                                           GroupCompletion aCompletionBlock) = 0;
    // The plural form completes with a list of groups, and the singular one with a single group.
    // The ids are taken by reference but used after the call has returned, so an implementation
    // has to copy them before it queues the work.
    virtual void updatePushServiceForGroups(const Names& aGroupIds, bool aIsPushEnabled,
                                            GroupsCompletion aCompletionBlock) = 0;

    // --- older names of the queries ---
    [[deprecated]] virtual Groups getMyGroupsFromServerWithError(ErrorOut pError = nullptr) = 0;
    // Takes no page number or page size, unlike getJoinedGroupsFromServerWithPage, so the caller
    // has no say over how much is fetched at a time.
    [[deprecated]] virtual void getJoinedGroupsFromServerWithCompletion(GroupsCompletion aCompletionBlock) = 0;
    // The extra flag has no counterpart in getGroupSpecificationFromServerWithId, so a caller that
    // moves to the newer name loses that choice and has to look at what it relied on.
    [[deprecated]] virtual Group fetchGroupInfo(const std::string& aGroupId, bool aIncludeMembersList,
                                                ErrorOut pError = nullptr) = 0;
    [[deprecated]] virtual void getGroupSpecificationFromServerByID(const std::string& aGroupId,
                                                                    bool aIncludeMembersList,
                                                                    GroupCompletion aCompletionBlock) = 0;
    // Has no page arguments, unlike getGroupBlacklistFromServerWithId. Its completion form is
    // getGroupBlackListFromServerByID, spelled with a capital L, which is easily confused with the
    // paged name.
    [[deprecated]] virtual Names fetchGroupBansList(const std::string& aGroupId, ErrorOut pError = nullptr) = 0;
    [[deprecated]] virtual void getGroupBlackListFromServerByID(const std::string& aGroupId,
                                                                NamesCompletion aCompletionBlock) = 0;
    // Always none; the error of destroyGroup goes to `pError`.
    [[deprecated]] virtual Group destroyGroupError(const std::string& aGroupId, ErrorOut pError = nullptr) = 0;
    // The group is always none.
    [[deprecated]] virtual void destroyGroupCompletion(const std::string& aGroupId,
                                                       GroupCompletion aCompletionBlock) = 0;
    // Reloads the joined groups from the local database; none before login.
    [[deprecated]] virtual std::optional<Groups> loadAllMyGroupsFromDB() = 0;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // --- older names: forwarders to the current operations ---
    [[deprecated]] std::optional<Groups> getAllGroups() { return getJoinedGroups(); }
    // The error is dropped, so none is all a caller sees when no list comes back. Code that needs
    // the reason should call getGroupsWithoutPushNotification with a `pError`. The forwarders in
    // this section aren't virtual: they call virtual operations, so another implementation of the
    // interface gets the older names without writing them again.
    [[deprecated]] std::optional<Names> getAllIgnoredGroupIds() { return getGroupsWithoutPushNotification(nullptr); }
    [[deprecated]] void asyncGetMyGroupsFromServer(std::function<void(Groups)> aSuccessBlock, Failure aFailureBlock) {
        getJoinedGroupsFromServerWithCompletion(adapter<Groups>(std::move(aSuccessBlock), std::move(aFailureBlock)));
    }
    [[deprecated]] void asyncGetPublicGroupsFromServerWithCursor(const std::string& aCursor, int64_t aPageSize,
                                                                 std::function<void(GroupCursor)> aSuccessBlock,
                                                                 Failure aFailureBlock) {
        // The adapter returns a std::function, which can't convert to an ErrorOut pointer, so the
        // completion overload is the one chosen and the call doesn't block. The adapted completion
        // is never empty, even when both blocks are; in that case it runs and does nothing.
        getPublicGroupsFromServerWithCursor(aCursor, aPageSize,
                                            adapter<GroupCursor>(std::move(aSuccessBlock), std::move(aFailureBlock)));
    }
    [[deprecated]] void asyncSearchPublicGroupWithId(const std::string& aGroupId,
                                                     std::function<void(Group)> aSuccessBlock, Failure aFailureBlock) {
        searchPublicGroupWithId(aGroupId, adapter<Group>(std::move(aSuccessBlock), std::move(aFailureBlock)));
    }
    [[deprecated]] void asyncCreateGroupWithSubject(const std::string& aSubject, const std::string& aDescription,
                                                    const Names& aInvitees, const std::string& aMessage,
                                                    const std::shared_ptr<QVGroupOptions>& aSetting,
                                                    std::function<void(Group)> aSuccessBlock, Failure aFailureBlock) {
        // Both blocks are moved into the adapter because they arrive by value and aren't used
        // again in this method.
        createGroupWithSubject(aSubject, aDescription, aInvitees, aMessage, aSetting,
                               adapter<Group>(std::move(aSuccessBlock), std::move(aFailureBlock)));
    }
    [[deprecated]] void asyncFetchGroupInfo(const std::string& aGroupId, bool aIncludeMembersList,
                                            std::function<void(Group)> aSuccessBlock, Failure aFailureBlock) {
        // The flag is passed on unchanged. This is why the forwarder goes to the older completion
        // form: getGroupSpecificationFromServerWithId has no parameter for it.
        getGroupSpecificationFromServerByID(aGroupId, aIncludeMembersList,
                                            adapter<Group>(std::move(aSuccessBlock), std::move(aFailureBlock)));
    }
    [[deprecated]] void asyncFetchGroupBansList(const std::string& aGroupId, std::function<void(Names)> aSuccessBlock,
                                                Failure aFailureBlock) {
        // Goes to the older form because this signature has no page number or size to hand to
        // getGroupBlacklistFromServerWithId.
        getGroupBlackListFromServerByID(aGroupId, adapter<Names>(std::move(aSuccessBlock), std::move(aFailureBlock)));
    }
    [[deprecated]] void asyncAddOccupants(const Names& aOccupants, const std::string& aGroupId,
                                          const std::string& aWelcomeMessage, std::function<void(Group)> aSuccessBlock,
                                          Failure aFailureBlock) {
        // The welcome message goes in as `aMessage`, and the order of names, group id and message
        // is the same in both methods, so nothing has to be rearranged.
        addMembers(aOccupants, aGroupId, aWelcomeMessage,
                   adapter<Group>(std::move(aSuccessBlock), std::move(aFailureBlock)));
    }
    [[deprecated]] void asyncRemoveOccupants(const Names& aOccupants, const std::string& aGroupId,
                                             std::function<void(Group)> aSuccessBlock, Failure aFailureBlock) {
        removeMembers(aOccupants, aGroupId, adapter<Group>(std::move(aSuccessBlock), std::move(aFailureBlock)));
    }
    [[deprecated]] void asyncBlockOccupants(const Names& aOccupants, const std::string& aGroupId,
                                            std::function<void(Group)> aSuccessBlock, Failure aFailureBlock) {
        blockMembers(aOccupants, aGroupId, adapter<Group>(std::move(aSuccessBlock), std::move(aFailureBlock)));
    }
    [[deprecated]] void asyncUnblockOccupants(const Names& aOccupants, const std::string& aGroupId,
                                              std::function<void(Group)> aSuccessBlock, Failure aFailureBlock) {
        unblockMembers(aOccupants, aGroupId, adapter<Group>(std::move(aSuccessBlock), std::move(aFailureBlock)));
    }
    [[deprecated]] void asyncChangeGroupSubject(const std::string& aSubject, const std::string& aGroupId,
                                                std::function<void(Group)> aSuccessBlock, Failure aFailureBlock) {
        // The text stays in front of the group id, as in updateGroupSubject. Keep this order in
        // the description forwarder below too.
        updateGroupSubject(aSubject, aGroupId, adapter<Group>(std::move(aSuccessBlock), std::move(aFailureBlock)));
    }
    [[deprecated]] void asyncChangeDescription(const std::string& aDescription, const std::string& aGroupId,
                                               std::function<void(Group)> aSuccessBlock, Failure aFailureBlock) {
        updateDescription(aDescription, aGroupId, adapter<Group>(std::move(aSuccessBlock), std::move(aFailureBlock)));
    }
    // The success block receives none.
    [[deprecated]] void asyncLeaveGroup(const std::string& aGroupId, std::function<void(Group)> aSuccessBlock,
                                        Failure aFailureBlock) {
        // Built as a completion of a group and an error, because that is the one shape the adapter
        // makes. leaveGroup reports just an error, so the next line bridges the two.
        auto adapted = adapter<Group>(std::move(aSuccessBlock), std::move(aFailureBlock));
        // The capture is a copy because the completion runs after this method has returned, when a
        // reference to the local would dangle. With no error, adapted(nullptr, none) calls the
        // success block with none; with an error, the failure block gets it and the success block
        // is skipped.
        leaveGroup(aGroupId, ErrorCompletion([adapted](Error error) { adapted(nullptr, std::move(error)); }));
    }
    // The success block receives the result of destroyGroupCompletion, always none.
    [[deprecated]] void asyncDestroyGroup(const std::string& aGroupId, std::function<void(Group)> aSuccessBlock,
                                          Failure aFailureBlock) {
        destroyGroupCompletion(aGroupId, adapter<Group>(std::move(aSuccessBlock), std::move(aFailureBlock)));
    }
    [[deprecated]] void asyncBlockGroup(const std::string& aGroupId, std::function<void(Group)> aSuccessBlock,
                                        Failure aFailureBlock) {
        // Reaches the completion overload of blockGroup, as the argument is a std::function.
        // Writing `nullptr` here instead would select the blocking form and drop both blocks.
        blockGroup(aGroupId, adapter<Group>(std::move(aSuccessBlock), std::move(aFailureBlock)));
    }
    [[deprecated]] void asyncUnblockGroup(const std::string& aGroupId, std::function<void(Group)> aSuccessBlock,
                                          Failure aFailureBlock) {
        unblockGroup(aGroupId, adapter<Group>(std::move(aSuccessBlock), std::move(aFailureBlock)));
    }
    [[deprecated]] void asyncJoinPublicGroup(const std::string& aGroupId, std::function<void(Group)> aSuccessBlock,
                                             Failure aFailureBlock) {
        joinPublicGroup(aGroupId, adapter<Group>(std::move(aSuccessBlock), std::move(aFailureBlock)));
    }
    [[deprecated]] void asyncApplyJoinPublicGroup(const std::string& aGroupId, const std::string& aMessage,
                                                  std::function<void(Group)> aSuccessBlock, Failure aFailureBlock) {
        // The forwarder follows the renamed completion form, since applyJoinPublicGroup is the
        // blocking one and has no overload that takes a completion.
        requestToJoinPublicGroup(aGroupId, aMessage,
                                 adapter<Group>(std::move(aSuccessBlock), std::move(aFailureBlock)));
    }
    // The success block takes no argument.
    [[deprecated]] void asyncAcceptJoinApplication(const std::string& aGroupId, const std::string& aUsername,
                                                   std::function<void()> aSuccessBlock, Failure aFailureBlock) {
        // Two wrappers are needed. dropResult turns a block without arguments into one that takes
        // a group and ignores it, and adapter joins that with the failure block. If the success
        // block is empty, dropResult hands back an empty function, and the adapter's own test then
        // skips it.
        approveJoinGroupRequest(aGroupId, aUsername, adapter<Group>(dropResult<Group>(std::move(aSuccessBlock)),
                                                                    std::move(aFailureBlock)));
    }
    [[deprecated]] void asyncDeclineJoinApplication(const std::string& aGroupId, const std::string& aUsername,
                                                    const std::string& aReason, std::function<void()> aSuccessBlock,
                                                    Failure aFailureBlock) {
        // The same double wrapping as for accepting an application; the reason is passed through
        // between the user and the completion.
        declineJoinGroupRequest(aGroupId, aUsername, aReason,
                                adapter<Group>(dropResult<Group>(std::move(aSuccessBlock)), std::move(aFailureBlock)));
    }
    [[deprecated]] void asyncAcceptInvitationFromGroup(const std::string& aGroupId, const std::string& aInviter,
                                                       std::function<void(Group)> aSuccessBlock,
                                                       Failure aFailureBlock) {
        acceptInvitationFromGroup(aGroupId, aInviter,
                                  adapter<Group>(std::move(aSuccessBlock), std::move(aFailureBlock)));
    }
    [[deprecated]] void asyncDeclineInvitationFromGroup(const std::string& aGroupId, const std::string& aInviter,
                                                        const std::string& aReason,
                                                        std::function<void()> aSuccessBlock, Failure aFailureBlock) {
        // Three shapes are bridged here. The block takes nothing, the adapter works with a group
        // and an error, and declineGroupInvitation reports an error alone. dropResult closes the
        // first gap, and the lambda below closes the second.
        auto adapted = adapter<Group>(dropResult<Group>(std::move(aSuccessBlock)), std::move(aFailureBlock));
        // The lambda supplies none as the group, which dropResult ignores anyway, and moves the
        // error on. As in asyncLeaveGroup, `adapted` is captured by copy so that it outlives this
        // method.
        declineGroupInvitation(aGroupId, aInviter, aReason,
                               ErrorCompletion([adapted](Error error) { adapted(nullptr, std::move(error)); }));
    }
    // Ignoring push means push is not enabled.
    [[deprecated]] void asyncIgnoreGroupPush(const std::string& aGroupId, bool aIsIgnore,
                                             std::function<void()> aSuccessBlock, Failure aFailureBlock) {
        // The negation translates between the two flags. asyncIgnoreGroupPush with true becomes
        // updatePushServiceForGroup with false, which turns push off. Without it, a request to
        // silence a group would enable push.
        updatePushServiceForGroup(aGroupId, !aIsIgnore,
                                  adapter<Group>(dropResult<Group>(std::move(aSuccessBlock)), std::move(aFailureBlock)));
    }
#pragma GCC diagnostic pop

protected:
    // The one adapter of the older forms: the failure block with the error, else the success
    // block with the result. It runs where the completion runs (the main queue).
    template <class Result>
    static std::function<void(Result, Error)> adapter(std::function<void(Result)> success, Failure failure) {
        // Both blocks move into the lambda, which then owns them for as long as the completion is
        // kept. The lambda has to stay copyable because std::function requires it, so don't
        // capture a move-only object here.
        return [success = std::move(success), failure = std::move(failure)](Result result, Error error) {
            if (error) {
                // The error alone decides which block runs; a result that arrives together with an
                // error is discarded. At most one block runs for a completion, and if the failure
                // block is empty the error goes unreported.
                if (failure) failure(std::move(error));
            } else if (success) {
                // Reached with no error, whatever the result is. The result may be none, as it is
                // after leaving or destroying a group, so a success block must not assume that it
                // holds a group.
                success(std::move(result));
            }
        };
    }
    // A success block without an argument as one that ignores the result (none stays none).
    template <class Result>
    static std::function<void(Result)> dropResult(std::function<void()> success) {
        // Without this test the lambda below would be a non-empty function around an empty block.
        // The adapter would take it for a real success block, and calling it would throw
        // std::bad_function_call.
        if (!success) return nullptr;
        // The parameter has no name because its value isn't used. It has to be there so that the
        // signature fits the one adapter expects.
        return [success = std::move(success)](Result) { success(); };
    }
};

// The one class here that implements the interface. enable_shared_from_this lets queued work hold
// the manager weakly, and that works only if the object is owned by a shared_ptr: without such an
// owner weak_from_this() is empty, and queued work would find the manager gone. The base has to
// stay public, since otherwise shared_ptr can't set up that link.
class QV_EXPORT QVGroupManager : public QVManager,
                                 public IQVGroupManager,
                                 public std::enable_shared_from_this<QVGroupManager> {
public:
    using CoreGroup = std::shared_ptr<quorvel::QVGroup>;
    using GroupRequest = std::function<CoreGroup(const std::string&, quorvel::QVError&)>;
    using GroupsRequest = std::function<std::vector<CoreGroup>(quorvel::QVError&)>;

    // Declared without a body because the class owns its listener and callback handle through
    // unique_ptr over types that are incomplete here. A destructor generated in this header would
    // have to delete them without knowing their definitions, which doesn't compile.
    ~QVGroupManager() override;
    // Unregisters the event bridge from the core (it stays alive).
    void removeGroupListener();
    // The caller shares ownership of the delegate list, so the list can outlive the manager for as
    // long as someone keeps the pointer.
    std::shared_ptr<QVMulticastDelegate<QVGroupManagerDelegate>> delegates() const;

    // The group of the id from the core's one-object-per-id store; none before login or for an
    // empty id. No request, no error.
    Group _getGroupWithId(const std::string& aGroupId);
    // A file object that carries only the id; none before login or for an empty id.
    File _getSharedFileWithId(const std::string& aFileId);
    // The group request and the list request: `request` runs on the global queue (also without a
    // completion), the completion on the main queue with the result only when there is no error.
    void handleGroup(const std::string& aGroupId, GroupRequest request, GroupCompletion aCompletionBlock);
    // GroupsRequest receives an error to fill and no id, unlike GroupRequest. A request about
    // certain groups must carry their ids in its closure, and by value, because it runs on the
    // global queue when the caller's arguments may be gone. It returns core groups, which have to
    // be wrapped before the completion sees them.
    void handleGroupsRequest(GroupsRequest request, GroupsCompletion aCompletionBlock);

    // The default for the queue is repeated from the interface because default arguments come from
    // the static type of the object in the call. If the two ever differed, the same call would
    // behave differently through IQVGroupManager and through QVGroupManager.
    void addDelegate(const std::shared_ptr<QVGroupManagerDelegate>& aDelegate,
                     quorvel::platform::DispatchQueuePtr aQueue = nullptr) override;
    void removeDelegate(const std::shared_ptr<QVGroupManagerDelegate>& aDelegate) override;
    std::optional<Groups> getJoinedGroups() override;

    // `pError` repeats its default for the same reason as the queue above; keep the two
    // declarations alike in the overrides that follow.
    Groups getJoinedGroupsFromServerWithPage(int64_t aPageNum, int64_t aPageSize, ErrorOut pError = nullptr) override;
    // Both overloads have to be declared here. Declaring just one in this class would hide the
    // other from calls made on a QVGroupManager, and as both are pure virtual the class could not
    // be created either.
    void getJoinedGroupsFromServerWithPage(int64_t aPageNum, int64_t aPageSize,
                                           GroupsCompletion aCompletionBlock) override;
    GroupCursor getPublicGroupsFromServerWithCursor(const std::string& aCursor, int64_t aPageSize,
                                                    ErrorOut pError = nullptr) override;
    void getPublicGroupsFromServerWithCursor(const std::string& aCursor, int64_t aPageSize,
                                             GroupCursorCompletion aCompletionBlock) override;
    Group searchPublicGroupWithId(const std::string& aGroupId, ErrorOut pError = nullptr) override;
    void searchPublicGroupWithId(const std::string& aGroupId, GroupCompletion aCompletionBlock) override;
    Group createGroupWithSubject(const std::string& aSubject, const std::string& aDescription, const Names& aInvitees,
                                 const std::string& aMessage, const std::shared_ptr<QVGroupOptions>& aSetting,
                                 ErrorOut pError = nullptr) override;
    void createGroupWithSubject(const std::string& aSubject, const std::string& aDescription, const Names& aInvitees,
                                const std::string& aMessage, const std::shared_ptr<QVGroupOptions>& aSetting,
                                GroupCompletion aCompletionBlock) override;
    Group getGroupSpecificationFromServerWithId(const std::string& aGroupId, ErrorOut pError = nullptr) override;
    void getGroupSpecificationFromServerWithId(const std::string& aGroupId, GroupCompletion aCompletionBlock) override;
    Names getGroupBlacklistFromServerWithId(const std::string& aGroupId, int64_t aPageNumber, int64_t aPageSize,
                                            ErrorOut pError = nullptr) override;
    void getGroupBlacklistFromServerWithId(const std::string& aGroupId, int64_t aPageNumber, int64_t aPageSize,
                                           NamesCompletion aCompletionBlock) override;
    NameCursor getGroupMemberListFromServerWithId(const std::string& aGroupId, const std::string& aCursor,
                                                  int64_t aPageSize, ErrorOut pError = nullptr) override;
    void getGroupMemberListFromServerWithId(const std::string& aGroupId, const std::string& aCursor, int64_t aPageSize,
                                            NameCursorCompletion aCompletionBlock) override;
    Names getGroupMuteListFromServerWithId(const std::string& aGroupId, int64_t aPageNumber, int64_t aPageSize,
                                           ErrorOut pError = nullptr) override;
    void getGroupMuteListFromServerWithId(const std::string& aGroupId, int64_t aPageNumber, int64_t aPageSize,
                                          NamesCompletion aCompletionBlock) override;
    Files getGroupFileListWithId(const std::string& aGroupId, int64_t aPageNumber, int64_t aPageSize,
                                 ErrorOut pError = nullptr) override;
    void getGroupFileListWithId(const std::string& aGroupId, int64_t aPageNumber, int64_t aPageSize,
                                FilesCompletion aCompletionBlock) override;
    std::string getGroupAnnouncementWithId(const std::string& aGroupId, ErrorOut pError = nullptr) override;
    void getGroupAnnouncementWithId(const std::string& aGroupId, TextCompletion aCompletionBlock) override;

    // The Operation list has a single value, AddMembers, for this method and addMembers below, so
    // changing that row of the rule table touches both forms. The other pairs with two names, such
    // as removeOccupants and removeMembers, share a value in the same way.
    Group addOccupants(const Names& aOccupants, const std::string& aGroupId, const std::string& aWelcomeMessage,
                       ErrorOut pError = nullptr) override;
    void addMembers(const Names& aMembers, const std::string& aGroupId, const std::string& aMessage,
                    GroupCompletion aCompletionBlock) override;
    Group removeOccupants(const Names& aOccupants, const std::string& aGroupId, ErrorOut pError = nullptr) override;
    void removeMembers(const Names& aMembers, const std::string& aGroupId, GroupCompletion aCompletionBlock) override;
    Group blockOccupants(const Names& aOccupants, const std::string& aGroupId, ErrorOut pError = nullptr) override;
    void blockMembers(const Names& aMembers, const std::string& aGroupId, GroupCompletion aCompletionBlock) override;
    Group unblockOccupants(const Names& aOccupants, const std::string& aGroupId, ErrorOut pError = nullptr) override;
    void unblockMembers(const Names& aMembers, const std::string& aGroupId, GroupCompletion aCompletionBlock) override;
    Group changeGroupSubject(const std::string& aSubject, const std::string& aGroupId,
                             ErrorOut pError = nullptr) override;
    void updateGroupSubject(const std::string& aSubject, const std::string& aGroupId,
                            GroupCompletion aCompletionBlock) override;
    Group changeDescription(const std::string& aDescription, const std::string& aGroupId,
                            ErrorOut pError = nullptr) override;
    void updateDescription(const std::string& aDescription, const std::string& aGroupId,
                           GroupCompletion aCompletionBlock) override;

    // Since the return type is void, a call without `pError` gives no sign of failure at all.
    void leaveGroup(const std::string& aGroupId, ErrorOut pError = nullptr) override;
    void leaveGroup(const std::string& aGroupId, ErrorCompletion aCompletionBlock) override;
    Error destroyGroup(const std::string& aGroupId) override;
    void destroyGroupFinishCompletion(const std::string& aGroupId, ErrorCompletion aCompletionBlock) override;
    Group blockGroup(const std::string& aGroupId, ErrorOut pError = nullptr) override;
    void blockGroup(const std::string& aGroupId, GroupCompletion aCompletionBlock) override;
    Group unblockGroup(const std::string& aGroupId, ErrorOut pError = nullptr) override;
    void unblockGroup(const std::string& aGroupId, GroupCompletion aCompletionBlock) override;
    Group updateGroupOwner(const std::string& aGroupId, const std::string& aNewOwner,
                           ErrorOut pError = nullptr) override;
    void updateGroupOwner(const std::string& aGroupId, const std::string& aNewOwner,
                          GroupCompletion aCompletionBlock) override;
    Group addAdmin(const std::string& aAdmin, const std::string& aGroupId, ErrorOut pError = nullptr) override;
    void addAdmin(const std::string& aAdmin, const std::string& aGroupId, GroupCompletion aCompletionBlock) override;
    Group removeAdmin(const std::string& aAdmin, const std::string& aGroupId, ErrorOut pError = nullptr) override;
    void removeAdmin(const std::string& aAdmin, const std::string& aGroupId, GroupCompletion aCompletionBlock) override;
    Group muteMembers(const Names& aMuteMembers, int64_t aMuteMilliseconds, const std::string& aGroupId,
                      ErrorOut pError = nullptr) override;
    void muteMembers(const Names& aMuteMembers, int64_t aMuteMilliseconds, const std::string& aGroupId,
                     GroupCompletion aCompletionBlock) override;
    Group unmuteMembers(const Names& aMembers, const std::string& aGroupId, ErrorOut pError = nullptr) override;
    void unmuteMembers(const Names& aMembers, const std::string& aGroupId, GroupCompletion aCompletionBlock) override;
    Group updateGroupAnnouncementWithId(const std::string& aGroupId, const std::string& aAnnouncement,
                                        ErrorOut pError = nullptr) override;
    void updateGroupAnnouncementWithId(const std::string& aGroupId, const std::string& aAnnouncement,
                                       GroupCompletion aCompletionBlock) override;
    Group updateGroupExtWithId(const std::string& aGroupId, const std::string& aExt,
                               ErrorOut pError = nullptr) override;
    void updateGroupExtWithId(const std::string& aGroupId, const std::string& aExt,
                              GroupCompletion aCompletionBlock) override;

    // The strings arrive by reference while the transfer runs later on the global queue, so their
    // values must be copied before this method returns. The private transfer helper takes its
    // Arguments by value, which fits that need.
    void uploadGroupSharedFileWithId(const std::string& aGroupId, const std::string& aFilePath, Progress aProgressBlock,
                                     FileCompletion aCompletionBlock) override;
    void downloadGroupSharedFileWithId(const std::string& aGroupId, const std::string& aFilePath,
                                       const std::string& aSharedFileId, Progress aProgressBlock,
                                       GroupCompletion aCompletionBlock) override;
    Group removeGroupSharedFileWithId(const std::string& aGroupId, const std::string& aSharedFileId,
                                      ErrorOut pError = nullptr) override;
    void removeGroupSharedFileWithId(const std::string& aGroupId, const std::string& aSharedFileId,
                                     GroupCompletion aCompletionBlock) override;

    Group joinPublicGroup(const std::string& aGroupId, ErrorOut pError = nullptr) override;
    void joinPublicGroup(const std::string& aGroupId, GroupCompletion aCompletionBlock) override;
    Group applyJoinPublicGroup(const std::string& aGroupId, const std::string& aMessage,
                               ErrorOut pError = nullptr) override;
    void requestToJoinPublicGroup(const std::string& aGroupId, const std::string& aMessage,
                                  GroupCompletion aCompletionBlock) override;
    Error acceptJoinApplication(const std::string& aGroupId, const std::string& aUsername) override;
    void approveJoinGroupRequest(const std::string& aGroupId, const std::string& aUsername,
                                 GroupCompletion aCompletionBlock) override;
    Error declineJoinApplication(const std::string& aGroupId, const std::string& aUsername,
                                 const std::string& aReason) override;
    void declineJoinGroupRequest(const std::string& aGroupId, const std::string& aUsername, const std::string& aReason,
                                 GroupCompletion aCompletionBlock) override;
    Group acceptInvitationFromGroup(const std::string& aGroupId, const std::string& aInviter,
                                    ErrorOut pError = nullptr) override;
    void acceptInvitationFromGroup(const std::string& aGroupId, const std::string& aInviter,
                                   GroupCompletion aCompletionBlock) override;
    Error declineInvitationFromGroup(const std::string& aGroupId, const std::string& aInviter,
                                     const std::string& aReason) override;
    void declineGroupInvitation(const std::string& aGroupId, const std::string& aInviter, const std::string& aReason,
                                ErrorCompletion aCompletionBlock) override;

    // The outer optional and the list say different things: none means that nothing is stored, and
    // an empty list means that a list is stored with no groups in it. Test the optional before
    // reading the list.
    std::optional<Names> getGroupsWithoutPushNotification(ErrorOut pError = nullptr) override;
    Error ignoreGroupPush(const std::string& aGroupId, bool aIsIgnore) override;
    Error ignoreGroupsPush(const Names& aGroupIds, bool aIsIgnore) override;
    void updatePushServiceForGroup(const std::string& aGroupId, bool aIsPushEnabled,
                                   GroupCompletion aCompletionBlock) override;
    void updatePushServiceForGroups(const Names& aGroupIds, bool aIsPushEnabled,
                                    GroupsCompletion aCompletionBlock) override;

    // The deprecated mark stands on the interface's declaration and isn't inherited by an
    // override. Calls through IQVGroupManager warn, while the same call on a QVGroupManager
    // compiles silently.
    Groups getMyGroupsFromServerWithError(ErrorOut pError = nullptr) override;
    void getJoinedGroupsFromServerWithCompletion(GroupsCompletion aCompletionBlock) override;
    Group fetchGroupInfo(const std::string& aGroupId, bool aIncludeMembersList, ErrorOut pError = nullptr) override;
    void getGroupSpecificationFromServerByID(const std::string& aGroupId, bool aIncludeMembersList,
                                             GroupCompletion aCompletionBlock) override;
    Names fetchGroupBansList(const std::string& aGroupId, ErrorOut pError = nullptr) override;
    void getGroupBlackListFromServerByID(const std::string& aGroupId, NamesCompletion aCompletionBlock) override;
    Group destroyGroupError(const std::string& aGroupId, ErrorOut pError = nullptr) override;
    void destroyGroupCompletion(const std::string& aGroupId, GroupCompletion aCompletionBlock) override;
    std::optional<Groups> loadAllMyGroupsFromDB() override;

    // The operations, in the order of the rule table of the source.
    enum class Operation {
        // The values follow from position: JoinedPage is 0, Create is 3, AddMembers is 10 and
        // BansList is 41. A new value put right after Announcement would move AddMembers to 11 and
        // shift the rest with it, so its row has to go into the rule table at the same place.
        // Appending a value at the end leaves the existing numbers alone.
        JoinedPage, PublicGroups, Search, Create, Specification, Blacklist, MemberList, MuteList, FileList,
        Announcement, AddMembers, RemoveMembers, BlockMembers, UnblockMembers, ChangeSubject, ChangeDescription,
        Leave, Destroy, BlockGroup, UnblockGroup, TransferOwner, AddAdmin, RemoveAdmin, Mute, Unmute,
        UpdateAnnouncement, UpdateExt, Upload, Download, RemoveFile, JoinPublic, Apply, AcceptApplication,
        DeclineApplication, AcceptInvitation, DeclineInvitation, WithoutPush, IgnorePush, IgnoresPush,
        MyGroups, GroupInfo, BansList,
    };

private:
    // Made by the client object (qvsdk::QVManagerSeam) over its core client: creates the event
    // bridge and registers it with the core manager.
    friend class qvsdk::QVManagerSeam;
    // Private, so creation goes through the friend. std::make_shared can't reach a private
    // constructor, so the friend has to hand a newly made object to a shared_ptr itself. Until
    // that has happened the weak link to the manager is still empty; code in the constructor must
    // not call shared_from_this() or expect a weak hold to find the object.
    QVGroupManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability);
    // What the client object that made this manager tells of itself.
    std::shared_ptr<const qvsdk::QVClientView> _clientView;
    using Core = quorvel::QVGroupManagerInterface;
    // An incomplete type is enough for the declarations below, including transfer, which takes it
    // by value. The definition has to come before the bodies and the calls of these helpers. check
    // and syncForm borrow it by reference because they finish before they return, while transfer
    // needs a copy of its own for work that starts later.
    struct Arguments;

    // Hands out a borrowed pointer: the caller must not delete it. The helpers below pass the core
    // on as a reference, so the pointer has to be known to be valid before it is dereferenced.
    Core* core() const;
    Error loginError() const;
    // The checks of the operation's rule in their order; the first failure, or none.
    Error check(Operation operation, const Arguments& arguments) const;
    // The synchronous shape: checks, one core call, the error by the rule, the result kept with a
    // core error when the rule says so.
    template <class Result>
    Result syncForm(Operation operation, const Arguments& arguments, ErrorOut pError,
                    const std::function<Result(Core&, quorvel::QVError&)>& call);
    // Twin: the synchronous form on the global queue.
    template <class Result>
    void completeByTwin(Operation operation, std::function<Result(QVGroupManager&, ErrorOut)> syncForm,
                        std::function<void(Result, Error)> completion);
    // Core: the core call itself on the global queue; the result only without an error.
    template <class Raw, class Result>
    void completeByCoreCall(Operation operation, std::function<Raw(Core&, quorvel::QVError&)> request,
                            std::function<Result(const Raw&)> convert, std::function<void(Result, Error)> completion);
    // Request: a group request by the rule of the operation.
    void completeByRequest(Operation operation, const std::string& aGroupId,
                           std::function<CoreGroup(Core&, const std::string&, quorvel::QVError&)> request,
                           GroupCompletion completion);
    // Upload and download: checks and the transfer on the global queue, progress and completion
    // on the main queue.
    template <class Result>
    void transfer(Operation operation, Arguments arguments, Progress progress,
                  std::function<Result(Core&, std::shared_ptr<quorvel::QVCallback>, quorvel::QVError&)> call,
                  std::function<void(Result, Error)> completion);
    // The stored list under the current user's name after a successful ignore operation.
    Error afterIgnore(const quorvel::QVError& coreError);
    // Supplies the name under which afterIgnore keeps the stored list, so that the groups one user
    // has silenced don't mix with those of another user of the same application.
    std::string currentUsername() const;
    // The application's group objects over the core's, each reading push through this manager
    // (held weakly).
    std::function<bool(const std::string& groupId)> pushLookup() const;
    // Core groups have to pass through here before they reach a caller, since the two QVGroup
    // types are unrelated. The wrapper gets its push state through the lookup made by pushLookup,
    // and because that holds the manager weakly, a group kept by the application doesn't keep the
    // manager alive.
    Group wrapGroup(const CoreGroup& group) const;
    Groups wrapGroups(const std::vector<CoreGroup>& groups) const;

    // The manager is the sole owner of the bridge, so the core's registration must be gone before
    // this pointer frees it. Members are destroyed in the reverse of their order here: handle_
    // goes first, which silences transfer callbacks while the bridge still exists. A member added
    // after handle_ would be destroyed before it, so put new ones above.
    std::unique_ptr<qvsdk::QVGroupManagerListener> groupListener_;
    // Silences the completion objects of transfers that outlive the manager (destroyed first).
    std::unique_ptr<quorvel::QVCallbackObserverHandle> handle_;
};
