/*
 * Declares the chat-room interface that callers hold and the class that implements it. A
 * synchronous call passes through syncForm, which gets the core manager and an Operation value
 * that selects the error rule. A completion call goes through one of the three private helpers,
 * which move the work to the global queue and bring the outcome back. The deprecated async names
 * live in the interface itself and reduce to the completion forms through adapter, so an
 * implementer has nothing to write for them. Events come the other way, through the listener that
 * the manager owns.
 */
#pragma once
// QVChatroomManager: the application's manager of chat rooms. A thin blocking layer over the core
// chat-room manager: each synchronous form checks the login state (201) and the room id (700),
// makes one core call and turns the core's error into a QVError. Completion forms complete on the
// main queue, in one of three kinds:
//   A  the synchronous form run on the global queue (the manager held weakly);
//   B  the core call run directly on the global queue, without the API's checks;
//   C  a room request run directly on the global queue, without the API's checks, 701 exempt.
// A synchronous form and its completion form share a name; `nullptr` as the last argument
// selects the synchronous one.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/ChatroomManager/QVChatroom.h"
#include "api/ChatroomManager/QVChatroomManagerDelegate.h"
#include "api/Helper/QVCursorResult.h"
#include "api/Helper/QVError.h"
#include "api/Helper/QVManager.h"
#include "api/Helper/QVPageResult.h"
#include "include/lumatrine/export.h"
#include "platform/dispatch.h"

// The fan-out behind the delegates (inside the library).
template <class Delegate>
class QVMulticastDelegate;

namespace qvsdk {
// A declaration is enough here. The manager holds this type through a shared_ptr, which fixes its
// deleter when the pointer is made, so no code in this header needs the complete type.
struct QVClientView;
// Also only declared, but held through a unique_ptr, which does need the complete type wherever
// the manager is destroyed. The manager's destructor is therefore declared without a body.
class QVChatroomManagerListener;
}
namespace quorvel {
// Named below only as a reference or pointer, so code that includes this header needs no
// definition of the core interface.
class QVChatroomManagerInterface;
// Distinct from the global QVError used in the signatures for callers. Core calls fill this one by
// reference, while callers receive the other one by shared_ptr. Inside namespace quorvel the bare
// name means this class, so keep the qualification in the private helpers.
class QVError;
}  // namespace quorvel

// What the client object hands out as its chatroom manager.
class QV_EXPORT IQVChatroomManager {
public:
    using Room = std::shared_ptr<QVChatroom>;
    using Rooms = std::vector<Room>;
    using Names = std::vector<std::string>;
    using ErrorOut = std::shared_ptr<QVError>*;
    using Error = std::shared_ptr<QVError>;
    using RoomPage = std::shared_ptr<QVPageResult<Room>>;
    using NameCursor = std::shared_ptr<QVCursorResult<std::string>>;
    using RoomCompletion = std::function<void(Room, Error)>;
    using RoomsCompletion = std::function<void(Rooms, Error)>;
    using PageCompletion = std::function<void(RoomPage, Error)>;
    using CursorCompletion = std::function<void(NameCursor, Error)>;
    using NamesCompletion = std::function<void(Names, Error)>;
    using TextCompletion = std::function<void(std::string, Error)>;
    using ErrorCompletion = std::function<void(Error)>;
    using Failure = std::function<void(Error)>;

    // Virtual, so an implementation deleted through a pointer to the interface runs its own
    // destructor.
    virtual ~IQVChatroomManager() = default;

    // --- delegates (a null queue is the main queue) ---
    virtual void addDelegate(const std::shared_ptr<QVChatroomManagerDelegate>& aDelegate,
                             quorvel::platform::DispatchQueuePtr aQueue = nullptr) = 0;
    // Takes no queue, so a delegate is named for removal by its pointer alone, whatever queue it
    // was added with.
    virtual void removeDelegate(const std::shared_ptr<QVChatroomManagerDelegate>& aDelegate) = 0;

    // --- rooms ---
    virtual Rooms getAllChatroomsFromServerWithError(ErrorOut pError = nullptr) = 0;
    // This pair has two different names, so the choice between blocking and completing is made by
    // name here, not by the type of the last argument.
    virtual void getAllChatroomsFromServerWithCompletion(RoomsCompletion aCompletionBlock) = 0;
    virtual RoomPage getChatroomsFromServerWithPage(int64_t aPageNum, int64_t aPageSize, ErrorOut pError = nullptr) = 0;
    // Overload resolution separates this from the form above. A lambda converts to std::function
    // but not to ErrorOut, so it lands here. A literal nullptr fits both, but the pointer
    // conversion is a standard one and beats the user-defined conversion to std::function, so it
    // lands on the synchronous form. An omitted argument does the same, since only that form has a
    // default.
    virtual void getChatroomsFromServerWithPage(int64_t aPageNum, int64_t aPageSize, PageCompletion aCompletionBlock) = 0;
    // Subject, description and message are all plain strings, so the compiler does not notice when
    // two of them change places; only the list between description and message breaks the run.
    virtual Room createChatroomWithSubject(const std::string& aSubject, const std::string& aDescription,
                                           const Names& aInvitees, const std::string& aMessage,
                                           int64_t aMaxMembersCount, ErrorOut pError = nullptr) = 0;
    // The strings and the list arrive by reference while the work runs later on another queue. An
    // implementation must copy them into the queued work, because the caller's objects, often
    // temporaries, may be gone when it runs.
    virtual void createChatroomWithSubject(const std::string& aSubject, const std::string& aDescription,
                                           const Names& aInvitees, const std::string& aMessage,
                                           int64_t aMaxMembersCount, RoomCompletion aCompletionBlock) = 0;
    virtual Room joinChatroom(const std::string& aChatroomId, ErrorOut pError = nullptr) = 0;
    virtual void joinChatroom(const std::string& aChatroomId, RoomCompletion aCompletionBlock) = 0;
    // Returns nothing, so pError is the only way to learn that leaving failed. A call with the
    // default null pointer discards that knowledge.
    virtual void leaveChatroom(const std::string& aChatroomId, ErrorOut pError = nullptr) = 0;
    // Carries an error and no room, unlike the completion of joinChatroom. The older leave form
    // below has to supply a null room for this reason.
    virtual void leaveChatroom(const std::string& aChatroomId, ErrorCompletion aCompletionBlock) = 0;
    // The error is the return value, not an out parameter. This synchronous form therefore takes
    // the room id alone, and any second argument, even nullptr, selects the completion form.
    virtual Error destroyChatroom(const std::string& aChatroomId) = 0;
    virtual void destroyChatroom(const std::string& aChatroomId, ErrorCompletion aCompletionBlock) = 0;
    virtual Room getChatroomSpecificationFromServerWithId(const std::string& aChatroomId,
                                                          ErrorOut pError = nullptr) = 0;
    // Has no flag for the member list; the variant that takes one is
    // getChatroomSpecificationFromServerByID.
    virtual void getChatroomSpecificationFromServerWithId(const std::string& aChatroomId,
                                                          RoomCompletion aCompletionBlock) = 0;
    virtual Room fetchChatroomInfo(const std::string& aChatroomId, bool aIncludeMembersList,
                                   ErrorOut pError = nullptr) = 0;
    // The completion counterpart of fetchChatroomInfo, with the same arguments under another name.
    // The ending ByID, as opposed to WithId, is what tells it from the variant without the member
    // flag.
    virtual void getChatroomSpecificationFromServerByID(const std::string& aChatroomId, bool aIncludeMembersList,
                                                        RoomCompletion aCompletionBlock) = 0;
    // Members are read by cursor, not by page number. The result is an object of its own, not a
    // bare list, unlike the two lists that follow.
    virtual NameCursor getChatroomMemberListFromServerWithId(const std::string& aChatroomId,
                                                             const std::string& aCursor, int64_t aPageSize,
                                                             ErrorOut pError = nullptr) = 0;
    virtual void getChatroomMemberListFromServerWithId(const std::string& aChatroomId, const std::string& aCursor,
                                                       int64_t aPageSize, CursorCompletion aCompletionBlock) = 0;
    // Paged by number and size, and the result is the bare names. No cursor or total comes back,
    // so a caller that wants the whole list must keep the page number itself.
    virtual Names getChatroomBlacklistFromServerWithId(const std::string& aChatroomId, int64_t aPageNum,
                                                       int64_t aPageSize, ErrorOut pError = nullptr) = 0;
    virtual void getChatroomBlacklistFromServerWithId(const std::string& aChatroomId, int64_t aPageNum,
                                                      int64_t aPageSize, NamesCompletion aCompletionBlock) = 0;
    // Gives names only; the signature has no place for how long each mute still lasts.
    virtual Names getChatroomMuteListFromServerWithId(const std::string& aChatroomId, int64_t aPageNum,
                                                      int64_t aPageSize, ErrorOut pError = nullptr) = 0;
    virtual void getChatroomMuteListFromServerWithId(const std::string& aChatroomId, int64_t aPageNum,
                                                     int64_t aPageSize, NamesCompletion aCompletionBlock) = 0;
    // A string has no null state to stand for a failure, so pass pError and test that instead of
    // judging by whether the text is empty.
    virtual std::string getChatroomAnnouncementWithId(const std::string& aChatroomId, ErrorOut pError = nullptr) = 0;
    virtual void getChatroomAnnouncementWithId(const std::string& aChatroomId, TextCompletion aCompletionBlock) = 0;

    // --- administration: each returns the room (also with an error) ---
    virtual Room updateSubject(const std::string& aSubject, const std::string& aChatroomId,
                               ErrorOut pError = nullptr) = 0;
    // Because a room may accompany an error in this group, the outcome is to be read from the
    // error and not from whether the room is null.
    virtual void updateSubject(const std::string& aSubject, const std::string& aChatroomId,
                               RoomCompletion aCompletionBlock) = 0;
    virtual Room updateDescription(const std::string& aDescription, const std::string& aChatroomId,
                                   ErrorOut pError = nullptr) = 0;
    virtual void updateDescription(const std::string& aDescription, const std::string& aChatroomId,
                                   RoomCompletion aCompletionBlock) = 0;
    // The member operations take a list first and the room id last. The differing types let the
    // compiler catch a swap here, which it cannot do for the operations on two strings.
    virtual Room removeMembers(const Names& aMembers, const std::string& aChatroomId, ErrorOut pError = nullptr) = 0;
    virtual void removeMembers(const Names& aMembers, const std::string& aChatroomId,
                               RoomCompletion aCompletionBlock) = 0;
    virtual Room blockMembers(const Names& aMembers, const std::string& aChatroomId, ErrorOut pError = nullptr) = 0;
    virtual void blockMembers(const Names& aMembers, const std::string& aChatroomId,
                              RoomCompletion aCompletionBlock) = 0;
    virtual Room unblockMembers(const Names& aMembers, const std::string& aChatroomId, ErrorOut pError = nullptr) = 0;
    virtual void unblockMembers(const Names& aMembers, const std::string& aChatroomId,
                                RoomCompletion aCompletionBlock) = 0;
    // The room id comes first here, whereas addAdmin and removeAdmin take it last. Both arguments
    // are strings, so a call written in the other order compiles and sends the owner's name as the
    // room id.
    virtual Room updateChatroomOwner(const std::string& aChatroomId, const std::string& aNewOwner,
                                     ErrorOut pError = nullptr) = 0;
    virtual void updateChatroomOwner(const std::string& aChatroomId, const std::string& aNewOwner,
                                     RoomCompletion aCompletionBlock) = 0;
    // Takes a single name, not a list, with the room id last; several administrators need one call
    // each.
    virtual Room addAdmin(const std::string& aAdmin, const std::string& aChatroomId, ErrorOut pError = nullptr) = 0;
    virtual void addAdmin(const std::string& aAdmin, const std::string& aChatroomId,
                          RoomCompletion aCompletionBlock) = 0;
    virtual Room removeAdmin(const std::string& aAdmin, const std::string& aChatroomId, ErrorOut pError = nullptr) = 0;
    virtual void removeAdmin(const std::string& aAdmin, const std::string& aChatroomId,
                             RoomCompletion aCompletionBlock) = 0;
    // The duration is a single value for the whole list, so members who need different durations
    // need separate calls.
    virtual Room muteMembers(const Names& aMuteMembers, int64_t aMuteMilliseconds, const std::string& aChatroomId,
                             ErrorOut pError = nullptr) = 0;
    virtual void muteMembers(const Names& aMuteMembers, int64_t aMuteMilliseconds, const std::string& aChatroomId,
                             RoomCompletion aCompletionBlock) = 0;
    virtual Room unmuteMembers(const Names& aMembers, const std::string& aChatroomId, ErrorOut pError = nullptr) = 0;
    virtual void unmuteMembers(const Names& aMembers, const std::string& aChatroomId,
                               RoomCompletion aCompletionBlock) = 0;
    // Room id first, as in updateChatroomOwner and opposite to updateSubject and
    // updateDescription. Both are strings, so the order is not checked by the compiler.
    virtual Room updateChatroomAnnouncementWithId(const std::string& aChatroomId, const std::string& aAnnouncement,
                                                  ErrorOut pError = nullptr) = 0;
    virtual void updateChatroomAnnouncementWithId(const std::string& aChatroomId, const std::string& aAnnouncement,
                                                  RoomCompletion aCompletionBlock) = 0;

    // --- older names: success with the result, or failure with the error ---
    [[deprecated]] void asyncGetAllChatroomsFromServer(std::function<void(Rooms)> aSuccessBlock, Failure aFailureBlock) {
        // Both blocks are moved into one completion, which then owns them until it runs. The call
        // is virtual, so this older name follows whatever the implementing class does.
        getAllChatroomsFromServerWithCompletion(adapter<Rooms>(std::move(aSuccessBlock), std::move(aFailureBlock)));
    }
    [[deprecated]] void asyncJoinChatroom(const std::string& aChatroomId, std::function<void(Room)> aSuccessBlock,
                                          Failure aFailureBlock) {
        // The adapter's return type is exactly RoomCompletion, so this call resolves to the
        // completion form and does not block.
        joinChatroom(aChatroomId, adapter<Room>(std::move(aSuccessBlock), std::move(aFailureBlock)));
    }
    // The success block receives none.
    [[deprecated]] void asyncLeaveChatroom(const std::string& aChatroomId, std::function<void(Room)> aSuccessBlock,
                                           Failure aFailureBlock) {
        auto adapted = adapter<Room>(std::move(aSuccessBlock), std::move(aFailureBlock));
        // The leave completion has no room, so null fills the adapter's first argument. Without an
        // error this ends in success(nullptr); with one it ends in failure(error), and the null is
        // dropped.
        leaveChatroom(aChatroomId, ErrorCompletion([adapted](Error error) { adapted(nullptr, error); }));
    }
    // Ends in getChatroomSpecificationFromServerByID, not in the synchronous fetchChatroomInfo
    // whose name it resembles.
    [[deprecated]] void asyncFetchChatroomInfo(const std::string& aChatroomId, bool aIncludeMembersList,
                                               std::function<void(Room)> aSuccessBlock, Failure aFailureBlock) {
        getChatroomSpecificationFromServerByID(aChatroomId, aIncludeMembersList,
                                               adapter<Room>(std::move(aSuccessBlock), std::move(aFailureBlock)));
    }

protected:
    // The one adapter of the older forms; it runs where the completion runs (the main queue).
    template <class Result>
    static std::function<void(Result, Error)> adapter(std::function<void(Result)> success, Failure failure) {
        // The closure owns both blocks, so they outlive the call that started the request. At most
        // one of them runs for each completion.
        return [success = std::move(success), failure = std::move(failure)](Result result, Error error) {
            // The error alone decides. A result that comes with an error is dropped, and a
            // completion with neither a result nor an error counts as success, so a success block
            // must be ready for a null room or an empty list.
            if (error) {
                // Either block may be empty. Calling an empty std::function throws
                // std::bad_function_call, hence the test; an error without a failure block goes
                // unreported.
                if (failure) failure(error);
            } else if (success) {
                // The result is this call's own copy and is not used again, so moving it spares a
                // second copy of a whole list.
                success(std::move(result));
            }
        };
    }
};

// Inherits enable_shared_from_this so that queued work can hold the manager weakly. That works
// only for an object owned by a shared_ptr; one on the stack or held by a bare pointer has no
// valid weak reference to give.
class QV_EXPORT QVChatroomManager : public QVManager,
                                    public IQVChatroomManager,
                                    public std::enable_shared_from_this<QVChatroomManager> {
public:
    // Must be defined where QVChatroomManagerListener is complete, since destroying
    // chatroomListener_ deletes that object. A defaulted body in this header would not compile for
    // code that sees only the declaration.
    ~QVChatroomManager() override;
    // Unregisters the event bridge from the core (it stays alive).
    void removeChatroomListener();
    // The template is only declared in this header, so code without its definition can keep and
    // pass on the pointer but cannot call through it.
    std::shared_ptr<QVMulticastDelegate<QVChatroomManagerDelegate>> delegates() const;
    // The room of the id from the core's one-object-per-id store; null before login or for an
    // empty id, without an error.
    Room _getCharroomWithId(const std::string& aChatroomId);

    // Default arguments come from the static type of the object, not from the override that runs.
    // They are repeated here so that a call through this class and one through the interface mean
    // the same; change both together.
    void addDelegate(const std::shared_ptr<QVChatroomManagerDelegate>& aDelegate,
                     quorvel::platform::DispatchQueuePtr aQueue = nullptr) override;
    void removeDelegate(const std::shared_ptr<QVChatroomManagerDelegate>& aDelegate) override;

    // Every overload of the interface is declared again in this class. Overriding just one form of
    // a shared name would hide the other from callers who hold the concrete type.
    Rooms getAllChatroomsFromServerWithError(ErrorOut pError = nullptr) override;
    void getAllChatroomsFromServerWithCompletion(RoomsCompletion aCompletionBlock) override;
    RoomPage getChatroomsFromServerWithPage(int64_t aPageNum, int64_t aPageSize, ErrorOut pError = nullptr) override;
    void getChatroomsFromServerWithPage(int64_t aPageNum, int64_t aPageSize, PageCompletion aCompletionBlock) override;
    Room createChatroomWithSubject(const std::string& aSubject, const std::string& aDescription,
                                   const Names& aInvitees, const std::string& aMessage, int64_t aMaxMembersCount,
                                   ErrorOut pError = nullptr) override;
    void createChatroomWithSubject(const std::string& aSubject, const std::string& aDescription,
                                   const Names& aInvitees, const std::string& aMessage, int64_t aMaxMembersCount,
                                   RoomCompletion aCompletionBlock) override;
    Room joinChatroom(const std::string& aChatroomId, ErrorOut pError = nullptr) override;
    void joinChatroom(const std::string& aChatroomId, RoomCompletion aCompletionBlock) override;
    void leaveChatroom(const std::string& aChatroomId, ErrorOut pError = nullptr) override;
    void leaveChatroom(const std::string& aChatroomId, ErrorCompletion aCompletionBlock) override;
    Error destroyChatroom(const std::string& aChatroomId) override;
    void destroyChatroom(const std::string& aChatroomId, ErrorCompletion aCompletionBlock) override;
    Room getChatroomSpecificationFromServerWithId(const std::string& aChatroomId, ErrorOut pError = nullptr) override;
    void getChatroomSpecificationFromServerWithId(const std::string& aChatroomId,
                                                  RoomCompletion aCompletionBlock) override;
    Room fetchChatroomInfo(const std::string& aChatroomId, bool aIncludeMembersList,
                           ErrorOut pError = nullptr) override;
    // asyncFetchChatroomInfo, inherited from the interface, arrives here as well, so a change in
    // what this completes with also reaches users of the older name.
    void getChatroomSpecificationFromServerByID(const std::string& aChatroomId, bool aIncludeMembersList,
                                                RoomCompletion aCompletionBlock) override;
    NameCursor getChatroomMemberListFromServerWithId(const std::string& aChatroomId, const std::string& aCursor,
                                                     int64_t aPageSize, ErrorOut pError = nullptr) override;
    void getChatroomMemberListFromServerWithId(const std::string& aChatroomId, const std::string& aCursor,
                                               int64_t aPageSize, CursorCompletion aCompletionBlock) override;
    Names getChatroomBlacklistFromServerWithId(const std::string& aChatroomId, int64_t aPageNum, int64_t aPageSize,
                                               ErrorOut pError = nullptr) override;
    void getChatroomBlacklistFromServerWithId(const std::string& aChatroomId, int64_t aPageNum, int64_t aPageSize,
                                              NamesCompletion aCompletionBlock) override;
    Names getChatroomMuteListFromServerWithId(const std::string& aChatroomId, int64_t aPageNum, int64_t aPageSize,
                                              ErrorOut pError = nullptr) override;
    void getChatroomMuteListFromServerWithId(const std::string& aChatroomId, int64_t aPageNum, int64_t aPageSize,
                                             NamesCompletion aCompletionBlock) override;
    std::string getChatroomAnnouncementWithId(const std::string& aChatroomId, ErrorOut pError = nullptr) override;
    void getChatroomAnnouncementWithId(const std::string& aChatroomId, TextCompletion aCompletionBlock) override;

    Room updateSubject(const std::string& aSubject, const std::string& aChatroomId,
                       ErrorOut pError = nullptr) override;
    void updateSubject(const std::string& aSubject, const std::string& aChatroomId,
                       RoomCompletion aCompletionBlock) override;
    Room updateDescription(const std::string& aDescription, const std::string& aChatroomId,
                           ErrorOut pError = nullptr) override;
    void updateDescription(const std::string& aDescription, const std::string& aChatroomId,
                           RoomCompletion aCompletionBlock) override;
    Room removeMembers(const Names& aMembers, const std::string& aChatroomId, ErrorOut pError = nullptr) override;
    void removeMembers(const Names& aMembers, const std::string& aChatroomId, RoomCompletion aCompletionBlock) override;
    Room blockMembers(const Names& aMembers, const std::string& aChatroomId, ErrorOut pError = nullptr) override;
    void blockMembers(const Names& aMembers, const std::string& aChatroomId, RoomCompletion aCompletionBlock) override;
    Room unblockMembers(const Names& aMembers, const std::string& aChatroomId, ErrorOut pError = nullptr) override;
    void unblockMembers(const Names& aMembers, const std::string& aChatroomId,
                        RoomCompletion aCompletionBlock) override;
    Room updateChatroomOwner(const std::string& aChatroomId, const std::string& aNewOwner,
                             ErrorOut pError = nullptr) override;
    void updateChatroomOwner(const std::string& aChatroomId, const std::string& aNewOwner,
                             RoomCompletion aCompletionBlock) override;
    Room addAdmin(const std::string& aAdmin, const std::string& aChatroomId, ErrorOut pError = nullptr) override;
    void addAdmin(const std::string& aAdmin, const std::string& aChatroomId, RoomCompletion aCompletionBlock) override;
    Room removeAdmin(const std::string& aAdmin, const std::string& aChatroomId, ErrorOut pError = nullptr) override;
    void removeAdmin(const std::string& aAdmin, const std::string& aChatroomId,
                     RoomCompletion aCompletionBlock) override;
    Room muteMembers(const Names& aMuteMembers, int64_t aMuteMilliseconds, const std::string& aChatroomId,
                     ErrorOut pError = nullptr) override;
    void muteMembers(const Names& aMuteMembers, int64_t aMuteMilliseconds, const std::string& aChatroomId,
                     RoomCompletion aCompletionBlock) override;
    Room unmuteMembers(const Names& aMembers, const std::string& aChatroomId, ErrorOut pError = nullptr) override;
    void unmuteMembers(const Names& aMembers, const std::string& aChatroomId, RoomCompletion aCompletionBlock) override;
    Room updateChatroomAnnouncementWithId(const std::string& aChatroomId, const std::string& aAnnouncement,
                                          ErrorOut pError = nullptr) override;
    void updateChatroomAnnouncementWithId(const std::string& aChatroomId, const std::string& aAnnouncement,
                                          RoomCompletion aCompletionBlock) override;

    // The operations, in the order of the rule table of the source.
    enum class Operation {
        // One value for each pair of synchronous and completion forms, in the order in which the
        // interface declares them. No value is given explicitly, so position is the number:
        // AllRooms is 0, Announcement 11 and UpdateAnnouncement 22. An insertion or a swap shifts
        // the values and needs the same change in the rule table. The enum is scoped, which keeps
        // Operation::RoomPage apart from the inherited alias RoomPage.
        AllRooms, RoomPage, Create, Join, Leave, Destroy, Details, Info, Members, Bans, Mutes,
        Announcement, UpdateSubject, UpdateDescription, RemoveMembers, BlockMembers, UnblockMembers, TransferOwner,
        AddAdmin, RemoveAdmin, MuteMembers, UnmuteMembers, UpdateAnnouncement,
    };

private:
    // Made by the client object (qvsdk::QVManagerSeam) over its core client: creates the event
    // bridge and registers it with the core manager.
    friend class qvsdk::QVManagerSeam;
    // Private, so std::make_shared cannot reach it; the friend has to construct the object and
    // hand it to a shared_ptr. Until that has happened the weak self reference is empty, so
    // nothing in the constructor can rely on shared_from_this or weak_from_this. The client comes
    // as a raw pointer, which does not keep it alive.
    QVChatroomManager(quorvel::QVChatClient* client, std::shared_ptr<QVReachability> reachability);
    // What the client object that made this manager tells of itself.
    std::shared_ptr<const qvsdk::QVClientView> _clientView;
    using Core = quorvel::QVChatroomManagerInterface;

    // Kind A: the synchronous form on the global queue; nothing (none, none) when the manager is
    // gone by then.
    template <class Result>
    void completeBySyncForm(Operation operation, std::function<Result(QVChatroomManager&, ErrorOut)> syncForm,
                            std::function<void(Result, Error)> completion);
    // Kind B: the core call itself on the global queue; the result only without an error.
    template <class Raw, class Result>
    void completeByCoreCall(Operation operation, std::function<Raw(Core&, quorvel::QVError&)> request,
                            std::function<Result(const Raw&)> convert, std::function<void(Result, Error)> completion);
    // Kind C: a room request on the global queue with the id as given; 701 is no error.
    void handleChatroom(Operation operation, const std::string& aChatroomId,
                        std::function<std::shared_ptr<quorvel::QVChatroom>(Core&, const std::string&,
                                                                           quorvel::QVError&)> request,
                        RoomCompletion completion);
    // The synchronous shape: checks, one core call, the error by the operation's rule.
    template <class Result>
    Result syncForm(Operation operation, const std::string& aChatroomId, ErrorOut pError,
                    const std::function<Result(Core&, quorvel::QVError&)>& call);
    // Gives a pointer that carries no ownership, and this class has no field that stores the core
    // manager. The helpers above pass the core on as a reference, so a null result has to be dealt
    // with before it is dereferenced.
    Core* core() const;

    // Sole owner of the event bridge, so the core's registration cannot keep it alive. The bridge
    // must be unregistered before this pointer is reset or destroyed, or the core would be left
    // with a dangling registration. Being a unique_ptr, it also makes the manager impossible to
    // copy.
    std::unique_ptr<qvsdk::QVChatroomManagerListener> chatroomListener_;
};
